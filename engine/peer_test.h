// Test-only seams of the peer table: the clock that stamps new peers and
// chokes and that times out pending peers, and a sink for the peer log. Not
// part of the engine's API.
#pragma once
#include <stdint.h>

#include "engine/peer.h"

// The peer code reads now() instead of the wall clock until this is called
// again; null restores the wall clock.
void tr_peerSetClockForTest(uint64_t (*now)(void));

// Every line tr_peerLog writes is also handed to sink (the whole line,
// "%08x:%04x " and the text), whatever TR_DEBUG says; null removes it. Set
// it while no peer code runs on another thread.
void tr_peerSetLogForTest(void (*sink)(const char *line));
