// Test-only seams of the peer pulse: the block choice and the node name
// built from a peer id (its clock is the peer table's, engine/peer_test.h). Not part of the engine's API; only tests
// and benchmarks include this.
#pragma once
#include <stdint.h>

#include "engine/peerpulse.h"

// The block the exchange step would request from the peer next, or -1.
int tr_peerChooseBlock(tr_torrent_t *tor, tr_peer_t *peer);

// "aa:bb:cc:dd:ee:ff" from characters 8..19 of a 20-byte peer id; out holds
// at least 18 bytes.
void tr_peerNodeName(const uint8_t *id, char *out);
