// Test-only seam of the peer table: the clock that stamps new peers and
// chokes and that times out pending peers. Not part of the engine's API.
#pragma once
#include <stdint.h>

#include "engine/peer.h"

// The peer code reads now() instead of the wall clock until this is called
// again; null restores the wall clock.
void tr_peerSetClockForTest(uint64_t (*now)(void));
