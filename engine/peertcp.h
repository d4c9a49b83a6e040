// TCP peers beside the connection library: their carrier (a socket), whether
// they are served (setting KEST_TCP_PEERS), the outgoing connect to an
// address given with "peer", the receive function, and the torrent thread's
// wait between two passes, which reads TCP peers and runs their exchange
// step as their sockets become ready: the torrent thread is every TCP peer's
// one driver. Every function is called with the torrent's lock held (the
// accept thread reads pending peers under the handle lock).
#pragma once

#include "engine/peer.h"

struct tr_torrent_t;

enum {
    TR_TCP_READ_BUDGET = 256 * 1024,  // bytes read from one TCP peer per call of tr_peerRead
};

// The carrier of peers reached over TCP (standard clients): sends offer
// everything (the kernel takes what fits), 512 requests may be queued, blocks
// come in any order. Its wake does nothing: the torrent thread's wait
// watches every TCP peer that has something to send.
extern const tr_carrier_t tr_tcpCarrier;

// Makes the peer a TCP peer (its carrier: tr_tcpCarrier); a null peer is
// ignored. Returns 1.
int tr_set_peeropen(tr_peer_t *peer);

// Reads what is available from a TCP peer's socket into its buffer, at most
// TR_TCP_READ_BUDGET bytes per call so that one fast peer cannot hold the
// thread (the rest waits in the socket). With a torrent the bytes are
// metered and parsed; without one (a pending incoming peer) only the
// handshake is read, and its start checked. 0 keeps the peer, nonzero ends it.
int tr_peerRead(tr_torrent_t *tor, tr_peer_t *peer);

// 1 while TCP peers are served; 0 keeps them as the library-only node does
// (accepted and sent a handshake, never read; "peer" addresses never connected).
int tr_peerTcpEnabled(void);

// The pulse's step for idle TCP peer i: one non-blocking connect to its
// address within the descriptor budget (a refused reservation waits for a
// later pulse). A connect that cannot even start removes the peer. 1 when
// the peer is still at index i, 0 when it was removed. Does nothing while TCP
// peers are not served.
int tr_peerTcpConnect(tr_torrent_t *tor, int i);

// Reads every TCP peer whose handshake is queued or sent (tr_peerRead with
// the torrent) and runs its exchange step; removes (or marks failed, while
// storage has the lock released) those that closed or broke the protocol.
void tr_peerTcpExchange(tr_torrent_t *tor);

// Waits about ms milliseconds with the torrent lock released, serving TCP
// peers whenever one of their sockets is ready to read (or to write while
// something waits to be sent). Returns early when the torrent is to die.
void tr_peerTcpWait(tr_torrent_t *tor, int ms);
