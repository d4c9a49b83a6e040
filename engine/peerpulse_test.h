// Test-only seams of the peer pulse: every driver at once, and the block
// choice (its clock is the peer table's, engine/peer_test.h). Not part of
// the engine's API; only tests, fuzzers and benchmarks include this.
#pragma once
#include <stdint.h>

#include "engine/peerpulse.h"

// Every peer's exchange step, on the calling thread: for single-threaded
// tests and fuzzing, which play every driver at once.
void tr_peerExchange(tr_torrent_t *tor);

// The block the exchange step would request from the peer next, or -1.
int tr_peerChooseBlock(tr_torrent_t *tor, tr_peer_t *peer);

