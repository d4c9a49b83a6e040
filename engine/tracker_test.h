// Test-only seams of the tracker client: its clock, and the numwant status
// word it announces. Not part of the engine's API; only tests include this.
#pragma once
#include <stdint.h>

#include "engine/tracker.h"

// Every client reads now() instead of the wall clock until this is called
// again; null restores the wall clock.
void tr_trackerSetClockForTest(uint64_t (*now)(void));

// The numwant word that an announce of the torrent carries now.
int32_t tr_trackerNumwant(const tr_torrent_t *tor);
