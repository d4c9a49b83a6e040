#include "engine/bridge.h"

#include <stdio.h>
#include <string.h>

#include "engine/peer.h"
#include "engine/peerparse.h"
#include "engine/peerpulse.h"
#include "engine/ratecontrol.h"
#include "engine/torrent.h"
#include "zelconnect/ks_zelconnect.h"

namespace {

// Events of a failed connect or a lost connection. 256 is not among the
// library's named events but is taken as a failure all the same.
bool is_failure_event(int event)
{
    return event == ZEL_EVENT_ERROR || event == ZEL_EVENT_REFUSED || event == ZEL_EVENT_TIMEOUT || event == 256;
}

// NOT BUILT YET (the bridge): on ZEL_EVENT_CONNECTED the data and close
// callbacks (ks_recv_data, ks_close_connect) are installed on conn with
// zel_event_setcb, and a failed passive connection without a link is
// disconnected on a thread of its own (ks_connect_free). Until then a
// connected library peer gets its handshake but receives nothing, and links
// are not freed when connections close.
void bridge_connection_event(zel_connect_t *, int, ks_peerlink_t *) {}

}  // namespace

void ks_conn_callback(zel_connect_t *conn, int event, void *usrdata)
{
    ks_peerlink_t *link = static_cast<ks_peerlink_t *>(usrdata);
    tr_peer_t *peer = link ? link->peer : nullptr;
    if (event == ZEL_EVENT_CONNECTED) {
        if (link)
            ks_set_zel(peer, conn);
        bridge_connection_event(conn, event, link);
    } else if (is_failure_event(event)) {
        printf("connect fail!\n");
        if (peer) {
            zel_connect_t *none = nullptr;
            peer->zel.compare_exchange_strong(none, conn);
            peer->connecting = PEER_CONNECT_FAILED;
        }
        bridge_connection_event(conn, event, link);
    }
}

int ks_peerRead(tr_torrent_t *tor, tr_peer_t *peer, const char *data, int length)
{
    if (length < 0)
        return 1;
    if (tr_peerGrowBuffer(peer, length) != 0)
        return 1;
    if (length > 0)
        memcpy(peer->buf + peer->pos, data, (size_t)length);
    peer->pos += length;
    peer->date = tr_peerNow();
    if (!tor)
        return tr_peerCheckIncomingHandshake(peer);
    tr_rcTransferred(peer->download, length);
    tr_rcTransferred(tor->download, length);
    tr_rcTransferred(tor->globalDownload, length);
    return tr_peerParse(tor, peer);
}
