// The peer wire protocol: the 68-byte handshake and the length-prefixed
// messages, parsed out of a peer's receive buffer; interest upkeep; and the
// per-peer debug log. Everything runs under the owning torrent's lock.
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

// "%08x:%04x " (addr, port as stored) + the text cut to 241 characters, to
// tr_msg at level 4.
void tr_peerLog(const tr_peer_t *peer, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
