// Peers over the connection library: their carrier (ks_peerCarrier), the
// link record that ties a connection to its torrent and peer, the callbacks
// the library calls (connection events, data, close), the driver entry of a
// delivery, and the receive function that buffers delivered data for the
// wire parser. The library's event loop thread is every library peer's one
// driver: it alone runs their exchange step (docs/ownership.md).
//
// Lifetimes. The library's threads call back with a link long after its
// peer may have been removed or its torrent closed, so the engine keeps
// every link it makes in a registry under one small leaf lock:
//   - a peer's destruction detaches it from its links (link->peer = null)
//     before its connection is disconnected;
//   - a torrent's close detaches it from its links (link->tor = null) and
//     waits until no callback is inside it;
//   - a callback reads link->tor and link->peer only under that lock, enters
//     the torrent (counted) before it takes the torrent's lock, and trusts a
//     peer only while it holds the torrent's lock and the link still names it;
//   - the link is freed by the close callback, or, for connections the
//     library releases without one at its shutdown, by ks_bridgeRelease.
// Lock order: handle lock, torrent lock, library lock, then the link lock.
#pragma once

#include "engine/peer.h"

struct tr_torrent_t;
struct tr_handle_t;
struct zel_connect_t;

// The carrier of peers reached through the connection library, by node id:
// sends go through ks_netSend in messages of at most 1024 bytes (and wait
// while the transport holds two windows unacknowledged), a wake is an empty
// delivery on the event loop thread (zel_wake), 32 requests may be queued,
// blocks come in the order asked.
extern const tr_carrier_t ks_peerCarrier;

// Scrambles data in place (the caller's buffer holds the scrambled bytes
// afterwards) and hands it to the connection library's send for conn.
// The count taken; TR_NET_AGAIN, with nothing taken and the bytes plain
// again, while the transport holds as much as it may (ZEL_SEND_FULL: the
// library bounds its send queue); or TR_NET_CLOSED when the library took
// nothing (no connection, no transport, length 0) or reported an error.
uint32_t ks_netSend(zel_connect_t *conn, uint8_t *data, int length);

// Gives the connection library this node's id (the MAC text).
void ks_bridgeSetNodeId(const char *id);

// Sets the peer's connection (a null peer is ignored).
void ks_set_zel(tr_peer_t *peer, zel_connect_t *conn);

// Attached to a connection as its user data. Made by the connect step of the
// peer pulse (active side) or by ks_acceptLoop (passive side).
struct ks_peerlink_t {
    tr_torrent_t *tor;  // null once the torrent is closed
    tr_peer_t *peer;    // null once the peer is destroyed
    // 1 once somebody disconnects the connection (the peer's destruction, or
    // a callback that found the peer gone), so that nobody does it twice.
    int closing;
};

// Library callbacks -----------------------------------------------------------

// Connection events (library threads, never under the library lock; it
// takes no engine lock but the link lock). ZEL_EVENT_CONNECTED installs
// ks_recv_data and ks_close_connect on the connection and gives the linked
// peer its connection. A failure or loss (16, 32, 64, 256) prints "connect
// fail!" and marks the linked peer failed (connecting 2, zel set), so the
// next pulse removes it and disconnects the connection. A linked connection
// whose peer is gone is disconnected right here; one without a link (a
// passive one nobody holds yet) is left to the library, which closes it.
// Other events are ignored.
void ks_conn_callback(zel_connect_t *conn, int event, void *link);

// Data callback (event loop thread). Unscrambles the delivery in place. With
// a link: under the torrent's lock, hands it to the linked peer and runs its
// exchange step (ks_peerPulse); data for a peer that is gone is dropped. An
// empty delivery (the idle tick, or a wake) drives the peer all the same.
// Without a link: the first chunk of a passive connection, which must start
// with byte 19 and "Bit", goes to ks_acceptLoop; anything else is dropped.
// Always 0.
int ks_recv_data(zel_connect_t *conn, void *link, char *data, int length);

// Close callback: the connection is gone (conn is usually null). A peer that
// still held it (the library closed it on its own) loses it and is marked
// failed, so it is removed at its next pulse. Frees the link.
void ks_close_connect(zel_connect_t *conn, void *link);

// Engine side -------------------------------------------------------------------

// Under the torrent's lock, on the event loop thread: unless the torrent is
// stopping, hands data (possibly none) to the peer when it is in the table
// as a library peer at HANDSHAKE or above (ks_peerRead; a nonzero result
// removes it), then runs that peer's exchange step (tr_peerExchangeOne).
void ks_peerPulse(tr_torrent_t *tor, tr_peer_t *peer, char *data, int length);

// Appends a delivery to the peer's receive buffer (growing it by doubling
// from 1024 bytes) and stamps date. With a torrent (its lock held) the bytes
// are metered on the peer's, the torrent's and the global download meters
// and parsed: the parser's result, 0 to keep the peer, nonzero to remove it.
// Without a torrent (a pending incoming peer) only the start of the
// handshake is checked: 0 while valid, 1 when not (or memory is short).
// data is the unscrambled delivery.
int ks_peerRead(tr_torrent_t *tor, tr_peer_t *peer, const char *data, int length);

// First data of a passive library connection without a link (event loop
// thread): makes a pending peer for it under the handle lock and, once its
// handshake names an open torrent, links the connection to the peer and
// attaches it (library carrier). A connection that cannot be linked ever is
// disconnected. 0 linked, -1 otherwise.
int ks_acceptLoop(zel_connect_t *conn, ks_peerlink_t *link, char *data, int length);

// The link registry (module-internal to the engine) -----------------------------

// A new registered link {tor, peer}, or null when memory is short.
ks_peerlink_t *ks_linkNew(tr_torrent_t *tor, tr_peer_t *peer);
// Unregisters and frees a link that no connection holds (a connect that did
// not start). Null is ignored.
void ks_linkFree(ks_peerlink_t *link);
// A peer is being destroyed: detaches it from every link and takes its
// connection (peer->zel, cleared; the link is then marked closing). The
// caller disconnects what it returns.
zel_connect_t *ks_bridgePeerGone(tr_peer_t *peer);
// A torrent is about to be freed (its peers are gone): detaches it from every
// link and waits until no callback is inside it. Holds no torrent lock.
void ks_bridgeTorrentGone(tr_torrent_t *tor);
// The handle is about to be freed: ks_acceptLoop stops using it (gg_h is
// cleared) and this waits until no call is inside it. Accept thread joined.
void ks_bridgeHandleGone(tr_handle_t *h);
// Frees every link still registered. Only once no library context can call
// back any more (after zel_shutdown): those are the links of connections the
// library released without a close callback.
void ks_bridgeRelease(void);
// Links registered now (tests).
int ks_bridgeLinkCount(void);
