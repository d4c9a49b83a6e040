// Test-only seams of the peer pulse: its clock, the block choice and the
// node name built from a peer id. Not part of the engine's API; only tests
// and benchmarks include this.
#pragma once
#include <stdint.h>

#include "engine/peerpulse.h"

// The peer code reads now() instead of the wall clock until this is called
// again; null restores the wall clock. Set it while no pulse runs.
void tr_peerSetClockForTest(uint64_t (*now)(void));

// The block the exchange step would request from the peer next, or -1.
int tr_peerChooseBlock(tr_torrent_t *tor, tr_peer_t *peer);

// "aa:bb:cc:dd:ee:ff" from characters 8..19 of a 20-byte peer id; out holds
// at least 18 bytes.
void tr_peerNodeName(const uint8_t *id, char *out);
