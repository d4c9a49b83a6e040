// The engine's accept thread: it accepts TCP peers, keeps the handle's list
// of pending peers (accepted, no torrent named yet) and matches them to
// their torrents, and runs the choking pass every 2000 ms. The pending list
// is touched only under the handle lock. When a peer table or the
// descriptor budget is full, a newcomer whose whole handshake is in may take
// the place of a peer that has been idle long enough (turnover; the rule is
// in docs/ownership.md).
#pragma once
#include <netinet/in.h>

#include <atomic>

struct tr_handle_t;
struct tr_torrent_t;
struct tr_peer_t;

enum {
    TR_ACCEPT_CYCLE_MS = 20,       // one accept cycle
    TR_CHOKING_PERIOD_MS = 2000,   // choking pass of the accept thread
    // A pending TCP peer that has sent nothing at all within this is dropped
    // (one that has begun its handshake keeps TR_PENDING_TIMEOUT_MS): silent
    // connections must not hold the pending list against real peers.
    TR_PENDING_SILENT_MS = 5000,
    TR_PENDING_PER_ADDRESS = 4,    // pending TCP peers from one remote address
    // Newcomers accepted beyond the descriptor budget at once, each to take
    // the place of a peer idle for TR_PEER_TURNOVER_IDLE_MS (turnover).
    TR_TURNOVER_OVER = 2,
};

// The engine handle of the accept thread, for ks_acceptLoop (library thread).
extern std::atomic<tr_handle_t *> gg_h;
// Body of the handle's accept thread: accepts TCP peers, matches pending
// peers to torrents, runs choking every 2000 ms. Holds the handle lock except
// while it sleeps; ends when acceptStop is set.
void tr_acceptThread(void *handle);

// Hands pending peer `index`, whose handshake has named an info hash
// (tr_peerHash is not null), to the open torrent with that hash: under that
// torrent's lock, on_match (when given) runs and then the peer is attached.
// With no such torrent the peer is destroyed. A full table takes it only by
// turnover: once its whole handshake is in, the table's longest-idle peer
// (TR_PEER_TURNOVER_IDLE_MS at least) is marked to go at its torrent's next
// pulse, and this peer is destroyed (its place is for the next newcomer:
// this caller cannot keep it waiting). Either way it leaves the pending
// list. The caller holds the handle lock. Returns the torrent, or null.
tr_torrent_t *tr_peerMatchPending(tr_handle_t *h, int index, void (*on_match)(tr_torrent_t *, tr_peer_t *, void *),
                                  void *arg);
// Results of tr_peerAcceptChunk.
enum {
    TR_ACCEPT_LINKED = 1,     // matched to an open torrent (on_match ran)
    TR_ACCEPT_NO_ROOM = 0,    // no pending peer could be made now (list full, no descriptor)
    TR_ACCEPT_REFUSED = -1,   // never: a bad handshake start, no info hash in it, or no such torrent
};
// The first data of a passive connection of the library (its socket and
// remote address): a pending peer is made for it (a descriptor reserved),
// the data appended and its handshake start checked; once the chunk names
// an info hash the peer gets the carrier and is matched to the open torrent
// with that hash (on_match then runs under the torrent's lock). Later chunks
// of the connection never reach a pending peer, so a first chunk that does
// not name the torrent is refused. The caller holds the handle lock.
int tr_peerAcceptChunk(tr_handle_t *h, int sock, const struct sockaddr_in *remote, const char *data, int length,
                       const struct tr_carrier_t *carrier, void (*on_match)(tr_torrent_t *, tr_peer_t *, void *),
                       void *arg);
// Destroys pending peer `index` and closes the gap. Handle lock held.
void tr_peerDropPending(tr_handle_t *h, int index);
