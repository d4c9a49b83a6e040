#include "engine/peertcp.h"

#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "common/clock.h"
#include "common/settings.h"
#include "engine/fdcache.h"
#include "engine/net.h"
#include "engine/peer.h"
#include "engine/peerparse.h"
#include "engine/peerpulse.h"
#include "engine/peertcp_test.h"
#include "engine/platform.h"
#include "engine/ratecontrol.h"
#include "engine/torrent.h"

namespace {

// While the upload limiter holds a block back, the wait wakes this often to
// try again (writability says nothing about the limiter).
const int LIMITED_WAKE_MS = 20;

// Test seam only: -1 follows the setting.
std::atomic<int> enabled_override{-1};

bool is_tcp(const tr_peer_t *peer)
{
    return peer->carrier == &tr_tcpCarrier;
}

// A TCP peer that is read: our handshake is queued or out and it has not failed.
bool is_served(const tr_peer_t *peer)
{
    return is_tcp(peer) && peer->socket >= 0 && peer->connecting != PEER_CONNECT_FAILED &&
           (peer->status == PEER_STATUS_HANDSHAKE || peer->status == PEER_STATUS_CONNECTED);
}

// Reads peer i and runs its exchange step.
void serve(tr_torrent_t *tor, tr_peer_t *peer)
{
    // An accepted peer's handshake came in before ours went out; it waits in
    // the buffer, and nothing more may come until it is answered.
    bool broken = peer->status == PEER_STATUS_HANDSHAKE && peer->pos > 0 && tr_peerParse(tor, peer) != 0;
    broken = broken || tr_peerRead(tor, peer) != 0;
    // Only this thread removes TCP peers, but others may have left the
    // table shorter while storage had the lock released.
    tr_peerEndTurn(tor, peer, broken ? 1 : 0);
}

// What the wait watches for one peer: its data, and room to send while
// something waits to be sent and the upload limiter lets it go.
short events_for(const tr_torrent_t *tor, const tr_peer_t *peer, bool *limited)
{
    short events = POLLIN;
    // Our handshake waits for the connect to finish.
    if (peer->status == PEER_STATUS_HANDSHAKE)
        return peer->outMessagesPos > 0 ? (short)(events | POLLOUT) : events;
    if (peer->status != PEER_STATUS_CONNECTED)
        return events;
    // Queued messages can go while no block is part sent; a block only
    // when the limiter lets it.
    const bool messages = peer->outMessagesPos > 0 && !peer->outBlockSending;
    bool block = peer->outBlockLoaded != 0;
    if (block && !tr_rcCanTransfer(tor->globalUpload)) {
        *limited = true;
        block = false;
    }
    if (messages || block)
        events |= POLLOUT;
    return events;
}

// Whether the torrent's TCP peers are read and served now: not while the
// torrent stops (like its library peers) or has no storage.
bool serving(const tr_torrent_t *tor)
{
    return tr_peerTcpEnabled() && !(tor->status & TR_STATUS_STOPPING) && tor->io;
}

// ---- the carrier -----------------------------------------------------------

uint32_t tcp_send(tr_peer_t *peer, const uint8_t *data, int length)
{
    return tr_netSend(peer->socket, data, length);
}

int tcp_ready(const tr_peer_t *peer)
{
    return peer->socket >= 0;
}

void tcp_close(tr_peer_t *peer)
{
    if (peer->socket >= 0)
        tr_netClose(peer->socket);
    peer->socket = -1;
}

}  // namespace

const tr_carrier_t tr_tcpCarrier = {
    "tcp",
    tcp_send,
    tr_peerTcpConnect,
    tcp_ready,
    nullptr,
    tcp_close,
    TR_PEER_TCP_MAX_OUT_REQUESTS,
    1,
    0,
    nullptr,
};

int tr_set_peeropen(tr_peer_t *peer)
{
    if (peer)
        peer->carrier = &tr_tcpCarrier;
    return 1;
}


void tr_peerTcpSetEnabledForTest(int on)
{
    enabled_override.store(on);
}

int tr_peerTcpEnabled(void)
{
    const int on = enabled_override.load();
    return on >= 0 ? on : kest_settings()->tcp_peers;
}

int tr_peerTcpConnect(tr_torrent_t *tor, int i)
{
    tr_peer_t *peer = tor->peers[i];
    // An idle TCP peer is connected only while TCP peers are served.
    if (!tr_peerTcpEnabled())
        return 1;
    if (tr_fdSocketWillCreate(tor->fdCache, 0) != 0)
        return 1;  // no descriptor now; a later pulse tries again
    struct in_addr addr;
    addr.s_addr = peer->addr;
    const int s = tr_netOpen(addr, peer->port);
    if (s < 0) {
        tr_fdSocketClosed(tor->fdCache, 0);
        tr_peerLog(peer, "tcp connect failed");
        return tr_peerDrop(tor, i) ? 0 : 1;
    }
    tr_netSetNoDelay(s);
    peer->socket = s;
    peer->status = PEER_STATUS_CONNECTING;
    peer->connectDate = tr_peerNow();
    return 1;
}

void tr_peerTcpExchange(tr_torrent_t *tor)
{
    if (!serving(tor))
        return;
    // Collected first: serving one peer may remove another from the table.
    std::vector<tr_peer_t *> served;
    for (int i = 0; i < tor->peerCount; i++)
        if (is_served(tor->peers[i]))
            served.push_back(tor->peers[i]);
    for (tr_peer_t *peer : served)
        if (tr_peerIndex(tor, peer) >= 0)
            serve(tor, peer);
}

void tr_peerTcpWait(tr_torrent_t *tor, int ms)
{
    const uint64_t end = kest_now_ms() + (uint64_t)ms;
    // Messages queued since the last wait (haves, chokes, keep-alives) go now.
    tr_peerTcpExchange(tor);
    std::vector<struct pollfd> fds;
    std::vector<tr_peer_t *> who;
    for (;;) {
        const uint64_t now = kest_now_ms();
        if (now >= end || now + (uint64_t)ms < end || tor->die)
            return;
        int left = (int)(end - now);
        fds.clear();
        who.clear();
        bool limited = false;
        for (int i = 0; serving(tor) && i < tor->peerCount; i++) {
            tr_peer_t *peer = tor->peers[i];
            if (!is_served(peer))
                continue;
            fds.push_back({peer->socket, events_for(tor, peer, &limited), 0});
            who.push_back(peer);
        }
        if (limited && left > LIMITED_WAKE_MS)
            left = LIMITED_WAKE_MS;
        tr_lockUnlock(&tor->lock);
        // The sockets stay open meanwhile: only this thread closes TCP peers.
        const int ready = fds.empty() ? (usleep((useconds_t)left * 1000), 0) : poll(fds.data(), fds.size(), left);
        tr_lockLock(&tor->lock);
        if (ready <= 0) {
            if (limited)
                tr_peerTcpExchange(tor);
            continue;
        }
        for (size_t k = 0; k < fds.size(); k++)
            if (fds[k].revents != 0 && tr_peerIndex(tor, who[k]) >= 0 && is_served(who[k]))
                serve(tor, who[k]);
    }
}

int tr_peerRead(tr_torrent_t *tor, tr_peer_t *peer)
{
    for (int budget = TR_TCP_READ_BUDGET; budget > 0;) {
        // A pending peer is read only as far as its handshake: that is all
        // the accept thread needs, and a sender that goes on cannot make its
        // buffer grow without bound before it is matched.
        const int want = tor ? 1 : TR_HANDSHAKE_SIZE - peer->pos;
        if (want <= 0)
            return 0;
        if (tr_peerGrowBuffer(peer, want) != 0)
            return 1;
        const int room = tor ? peer->size - peer->pos : want;
        uint32_t ret = tr_netRecv(peer->socket, peer->buf + peer->pos, room < budget ? room : budget);
        if (ret & TR_NET_CLOSED) {
            tr_peerLog(peer, "connection closed");
            return 1;
        }
        if (ret & TR_NET_AGAIN) {
            // Part of a message is in: its sender may be holding the rest
            // back until this much is acknowledged (Nagle), so acknowledge now
            // instead of after the usual delay.
            if (tor && peer->pos > 0)
                tr_netQuickAck(peer->socket);
            return 0;
        }
        peer->pos += (int)ret;
        peer->date = tr_peerNow();
        budget -= (int)ret;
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
    return 0;
}
