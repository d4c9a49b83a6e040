// What keeps a torrent's peers going: the torrent pulse (time-outs,
// keep-alives, connects through the connection library, our handshake),
// the exchange step (send queued messages and blocks, request blocks, pick
// blocks), and the receive function of TCP peers. All under the torrent's
// lock.
#pragma once
#include <stdint.h>

struct tr_torrent_t;
struct tr_peer_t;

// At most once a second: walks the peer table (torrent thread). Drops peers
// that failed or timed out, queues keep-alives, starts library connects and
// sends our handshake.
void tr_peerPulse(tr_torrent_t *tor);

// The exchange step, run whenever a library connection delivers data for
// the torrent (after the delivery has been handed to its peer). For every
// connected library peer: sends queued messages and requested blocks (under
// the upload limit, 1024 bytes per send) and keeps up to 8 requests
// outstanding. Does nothing while the torrent is stopping or its storage is
// closed.
void tr_peerExchange(tr_torrent_t *tor);

// Reads what is available from a TCP peer's socket into its buffer, at most
// TR_TCP_READ_BUDGET bytes per call so that one fast peer cannot hold the
// thread (the rest waits in the socket). With a torrent the bytes are
// metered and parsed; without one (a pending incoming peer) only the
// handshake is read, and its start checked. 0 keeps the peer, nonzero ends it.
int tr_peerRead(tr_torrent_t *tor, tr_peer_t *peer);

// Module-internal to the peer side of the engine ------------------------

// The exchange step for peer i alone (TCP peers, from engine/peertcp): sends
// what is queued and requested, requests blocks, and sends those requests at
// once. Nothing for a peer that is not connected or is marked failed. 1 when
// the peer is still at index i, 0 when it was removed.
int tr_peerExchangeOne(tr_torrent_t *tor, int i);

// Removes peer i; but while storage has the torrent lock released (another
// thread then holds pointers into the table), only marks it failed, and the
// next pulse removes it. 1 when removed, 0 when marked.
int tr_peerDrop(tr_torrent_t *tor, int i);

// Set while some thread is starting a connection-library connect; guarded
// by the descriptor cache's lock (kest_connecting_lockLock).
extern int kest_thread_run;
