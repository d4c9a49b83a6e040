// TCP peers beside the connection library: whether they are served (setting
// KEST_TCP_PEERS), the outgoing connect to an address given with "peer", and
// the torrent thread's wait between two passes, which reads TCP peers and
// runs their exchange step as their sockets become ready. Every function is
// called on the torrent's thread with the torrent's lock held.
#pragma once

struct tr_torrent_t;

enum {
    TR_TCP_READ_BUDGET = 256 * 1024,  // bytes read from one TCP peer per call of tr_peerRead
};

// 1 while TCP peers are served; 0 keeps them as the library-only node does
// (accepted and sent a handshake, never read; "peer" addresses never connected).
int tr_peerTcpEnabled(void);

// The pulse's step for idle TCP peer i: one non-blocking connect to its
// address within the descriptor budget (a refused reservation waits for a
// later pulse). A connect that cannot even start removes the peer. 1 when
// the peer is still at index i, 0 when it was removed. Does nothing while TCP
// peers are not served.
int tr_peerTcpConnect(tr_torrent_t *tor, int i);

// Reads every TCP peer that has been sent our handshake (tr_peerRead with
// the torrent) and runs the exchange step for the connected ones; removes
// (or marks failed, while storage has the lock released) those that closed
// or broke the protocol.
void tr_peerTcpExchange(tr_torrent_t *tor);

// Waits about ms milliseconds with the torrent lock released, serving TCP
// peers whenever one of their sockets is ready to read (or to write while
// something waits to be sent). Returns early when the torrent is to die.
void tr_peerTcpWait(tr_torrent_t *tor, int ms);
