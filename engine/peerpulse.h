// What keeps a torrent's peers going: the torrent pulse (time-outs,
// keep-alives, transports set up through the peers' carriers, our
// handshake), the torrent pass that wakes every peer's driver, and the
// exchange step (send queued messages and blocks, request blocks, pick
// blocks) that a peer's driver runs. All under the torrent's lock.
//
// One driver per peer (docs/ownership.md): a library peer's exchange runs
// only on the connection library's event loop thread (engine/bridge), a TCP
// peer's only on its torrent's thread (engine/peertcp). Other threads queue
// messages and wake the driver; they never send.
#pragma once
#include <stdint.h>

struct tr_torrent_t;
struct tr_peer_t;

// At most once a second: walks the peer table (torrent thread). Drops peers
// that failed, timed out or stalled, queues keep-alives, sets up transports
// through the peers' carriers and queues our handshake once a transport is
// ready.
void tr_peerPulse(tr_torrent_t *tor);

// The torrent thread's share of every pass: the pulse, then a wake for each
// peer whose driver has something to send or to ask for (what choking, a
// keep-alive or another peer's piece queued meanwhile).
void tr_peerPass(tr_torrent_t *tor);

// The exchange step for peer i, run by its driver: sends what is queued
// (our handshake included) and, once connected, requested blocks (under the
// upload limit), keeps up to 8 requests outstanding and sends those requests
// at once. Nothing while the torrent stops or has no storage, or for a peer
// marked failed. 1 when the peer is still at index i, 0 when it was removed.
int tr_peerExchangeOne(tr_torrent_t *tor, int i);

// Module-internal to the peer side of the engine ------------------------

// The end of a driver's turn, after it handed the peer what arrived (its
// torrent's lock held): a peer the parser refused (broken) is dropped,
// otherwise its exchange step runs; a peer no longer in the table is left.
void tr_peerEndTurn(tr_torrent_t *tor, tr_peer_t *peer, int broken);

// Removes peer i; but while storage has the torrent lock released (another
// thread then holds pointers into the table), only marks it failed, and the
// next pulse removes it. 1 when removed, 0 when marked.
int tr_peerDrop(tr_torrent_t *tor, int i);

// Set while some thread is starting a connection-library connect; guarded
// by the descriptor cache's lock (kest_connecting_lockLock).
extern int kest_thread_run;
