// The peer wire protocol: the 68-byte handshake and the length-prefixed
// messages, parsed out of a peer's receive buffer, and interest upkeep.
// Everything runs under the owning torrent's lock.
#pragma once
#include <stdint.h>

struct tr_torrent_t;
struct tr_peer_t;

// Results of tr_peerParse.
enum {
    TR_PARSE_KEEP = 0,      // keep the peer
    TR_PARSE_CLOSE = 1,     // end the connection
    TR_PARSE_COMPLETE = 255 // end the connection: both sides are complete
};

// Consumes every complete item in peer->buf. The caller removes the peer
// (tr_peerRem) on a nonzero result.
int tr_peerParse(tr_torrent_t *tor, tr_peer_t *peer);

// Queues interested / not interested when the answer changed.
void tr_peerUpdateInterest(tr_torrent_t *tor, tr_peer_t *peer);

// Wire helpers shared with the pulse (module-internal) ---------------------

// 32-bit big-endian integers of the wire.
uint32_t tr_peerGetInt(const uint8_t *p);
void tr_peerPutInt(uint8_t *p, uint32_t v);
int tr_peerBlocksPerPiece(const tr_torrent_t *tor);
// The block number of (index, begin) in the torrent's geometry.
int tr_peerBlockOf(const tr_torrent_t *tor, int index, int begin);
// Queues the message `id` with `count` 32-bit integers of payload (have: 1;
// request and cancel: 3).
void tr_peerQueueInts(tr_peer_t *peer, uint8_t id, int count, int a, int b, int c);

