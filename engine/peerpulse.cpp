#include "engine/peerpulse.h"

#include <stdlib.h>

#include "common/clock.h"
#include "engine/net.h"
#include "engine/peer.h"
#include "engine/peerparse.h"
#include "engine/ratecontrol.h"
#include "engine/torrent.h"

int tr_peerRead(tr_torrent_t *tor, tr_peer_t *peer)
{
    for (;;) {
        if (tr_peerGrowBuffer(peer, 1) != 0)
            return 1;
        uint32_t ret = tr_netRecv(peer->socket, peer->buf + peer->pos, peer->size - peer->pos);
        if (ret & TR_NET_CLOSED) {
            tr_peerLog(peer, "connection closed");
            return 1;
        }
        if (ret & TR_NET_AGAIN)
            return 0;
        peer->pos += (int)ret;
        peer->date = kest_now_ms();
        if (tor) {
            tr_rcTransferred(peer->download, (int)ret);
            tr_rcTransferred(tor->download, (int)ret);
            tr_rcTransferred(tor->globalDownload, (int)ret);
            if (tr_peerParse(tor, peer) != 0)
                return 1;
        } else if (tr_peerCheckIncomingHandshake(peer) != 0) {
            return 1;
        }
    }
}
