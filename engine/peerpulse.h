// What keeps a torrent's peers going: the torrent pulse (time-outs,
// keep-alives, connects through the connection library, our handshake),
// the exchange step (send queued messages and blocks, request blocks, pick
// blocks), and the receive function of TCP peers. All under the torrent's
// lock.
#pragma once

struct tr_torrent_t;
struct tr_peer_t;

// At most once a second: walks the peer table (torrent thread).
void tr_peerPulse(tr_torrent_t *tor);

// Reads everything available from a TCP peer's socket into its buffer.
// With a torrent the bytes are metered and parsed; without one (a pending
// incoming peer) only the start of the handshake is checked. 0 keeps the
// peer, nonzero ends it.
int tr_peerRead(tr_torrent_t *tor, tr_peer_t *peer);
