// Peers over the connection library: the link record that ties a connection
// to its torrent and peer, the connection event callback that learns whether
// a connect succeeded, and the receive function that buffers delivered data
// for the wire parser.
#pragma once

struct tr_torrent_t;
struct tr_peer_t;
struct zel_connect_t;

// Attached to a connection as its user data. Made by the connect step of the
// peer pulse (active side) or by ks_acceptLoop (passive side).
struct ks_peerlink_t {
    tr_torrent_t *tor;
    tr_peer_t *peer;
};

// Event callback of library connections (library threads, no engine lock
// held). ZEL_EVENT_CONNECTED gives the linked peer its connection; a failure
// or loss (16, 32, 64, 256) prints "connect fail!" and marks the linked peer
// failed (connecting 2), so the next pulse removes it. Writes only the
// peer's atomic words zel and connecting.
void ks_conn_callback(zel_connect_t *conn, int event, void *link);

// Appends a delivery to the peer's receive buffer (growing it by doubling
// from 1024 bytes) and stamps date. With a torrent (its lock held) the bytes
// are metered on the peer's, the torrent's and the global download meters
// and parsed: the parser's result, 0 to keep the peer, nonzero to remove it.
// Without a torrent (a pending incoming peer) only the start of the
// handshake is checked: 0 while valid, 1 when not (or memory is short).
// data is the unscrambled delivery.
int ks_peerRead(tr_torrent_t *tor, tr_peer_t *peer, const char *data, int length);
