#include "engine/accept.h"

#include <string.h>
#include <unistd.h>

#include "common/clock.h"
#include "engine/choking.h"
#include "engine/fdcache.h"
#include "engine/net.h"
#include "engine/peer.h"
#include "engine/peertcp.h"
#include "engine/platform.h"
#include "engine/torrent.h"

std::atomic<tr_handle_t *> gg_h{nullptr};

namespace {

void remove_pending(tr_handle_t *h, int index)
{
    h->pendingPeerCount--;
    memmove(&h->pendingPeers[index], &h->pendingPeers[index + 1],
            (size_t)(h->pendingPeerCount - index) * sizeof(h->pendingPeers[0]));
    h->pendingPeers[h->pendingPeerCount] = nullptr;
}

int pending_from(const tr_handle_t *h, uint32_t addr)
{
    int n = 0;
    for (int i = 0; i < h->pendingPeerCount; i++)
        if (h->pendingPeers[i]->addr == addr && h->pendingPeers[i]->carrier == &tr_tcpCarrier)
            n++;
    return n;
}

// At most one new TCP connection per cycle, while the pending list has room
// and the descriptor cache grants a socket. A remote address that already
// has its share of pending connections gets the new one closed at once.
void accept_one(tr_handle_t *h)
{
    if (h->listenSocket < 0 || h->pendingPeerCount >= TR_MAX_PEER_COUNT
        || tr_fdSocketWillCreate(h->fdCache, 0) != 0)
        return;
    struct in_addr addr;
    in_port_t port;
    int s = tr_netAccept(h->listenSocket, &addr, &port);
    if (s < 0) {
        tr_fdSocketClosed(h->fdCache, 0);
        return;
    }
    tr_peer_t *peer = pending_from(h, addr.s_addr) < TR_PENDING_PER_ADDRESS ? tr_peerInit(addr.s_addr, port, s) : nullptr;
    if (!peer) {
        tr_netClose(s);
        tr_fdSocketClosed(h->fdCache, 0);
        return;
    }
    // A TCP peer from the start, so that dropping it while it is pending
    // closes its socket.
    tr_set_peeropen(peer);
    tr_netSetNoDelay(s);
    h->pendingPeers[h->pendingPeerCount++] = peer;
}

// Why a pending peer is dropped now, or null to keep it. keepAlive still
// holds the creation time: pending peers are sent nothing.
const char *pending_expired(const tr_peer_t *peer, uint64_t now)
{
    if (peer->pos == 0 && now > peer->keepAlive + TR_PENDING_SILENT_MS)
        return "nothing sent within 5 s";
    if (now > peer->keepAlive + TR_PENDING_TIMEOUT_MS)
        return "no handshake within 30 s";
    return nullptr;
}

// Reads every pending TCP peer, hands those whose handshake names an info
// hash to their torrent, and drops the failed, the closed and the silent.
void match_pending(tr_handle_t *h)
{
    uint64_t now = tr_peerNow();
    for (int i = 0; i < h->pendingPeerCount;) {
        tr_peer_t *peer = h->pendingPeers[i];
        // A library peer pending here got fewer than 48 bytes in its first
        // chunk; its later chunks never reach it, so it could only wait.
        if (peer->carrier != &tr_tcpCarrier || tr_peerRead(nullptr, peer) != 0) {
            tr_peerDropPending(h, i);
            continue;
        }
        if (tr_peerHash(peer)) {
            tr_peerMatchPending(h, i, nullptr, nullptr);
            continue;
        }
        if (const char *why = pending_expired(peer, now)) {
            tr_peerLog(peer, "%s", why);
            tr_peerDropPending(h, i);
            continue;
        }
        i++;
    }
}

}  // namespace

void tr_peerDropPending(tr_handle_t *h, int index)
{
    tr_peer_t *peer = h->pendingPeers[index];
    remove_pending(h, index);
    tr_peerDestroy(h->fdCache, peer);
}

tr_torrent_t *tr_peerMatchPending(tr_handle_t *h, int index, void (*on_match)(tr_torrent_t *, tr_peer_t *, void *),
                                  void *arg)
{
    tr_peer_t *peer = h->pendingPeers[index];
    remove_pending(h, index);
    const uint8_t *hash = tr_peerHash(peer);
    for (int t = 0; hash && t < h->torrentCount; t++) {
        tr_torrent_t *tor = h->torrents[t];
        tr_lockLock(&tor->lock);
        if (memcmp(tor->info.hash, hash, 20) == 0) {
            if (on_match)
                on_match(tor, peer, arg);
            tr_peerAttach(tor, peer);
            tr_lockUnlock(&tor->lock);
            return tor;
        }
        tr_lockUnlock(&tor->lock);
    }
    tr_peerLog(peer, "no torrent with that info hash");
    tr_peerDestroy(h->fdCache, peer);
    return nullptr;
}

int tr_peerAcceptChunk(tr_handle_t *h, int sock, const struct sockaddr_in *remote, const char *data, int length,
                       const tr_carrier_t *carrier, void (*on_match)(tr_torrent_t *, tr_peer_t *, void *), void *arg)
{
    if (h->listenSocket < 0 || h->pendingPeerCount >= TR_MAX_PEER_COUNT || tr_fdSocketWillCreate(h->fdCache, 0) != 0)
        return TR_ACCEPT_NO_ROOM;
    tr_peer_t *peer = sock >= 0 && remote ? tr_peerInit(remote->sin_addr.s_addr, remote->sin_port, sock) : nullptr;
    if (!peer) {
        tr_fdSocketClosed(h->fdCache, 0);
        return TR_ACCEPT_NO_ROOM;
    }
    const int index = h->pendingPeerCount++;
    h->pendingPeers[index] = peer;
    if (tr_peerAppend(peer, data, length) != 0 || tr_peerCheckIncomingHandshake(peer) != 0) {
        tr_peerDropPending(h, index);
        return TR_ACCEPT_REFUSED;
    }
    if (!tr_peerHash(peer)) {
        tr_peerLog(peer, "GET  handshake, %d bytes in the first chunk", length);
        tr_peerDropPending(h, index);
        return TR_ACCEPT_REFUSED;
    }
    // Carried by this connection, whatever torrent it names.
    tr_peerSetCarrier(peer, carrier);
    return tr_peerMatchPending(h, index, on_match, arg) ? TR_ACCEPT_LINKED : TR_ACCEPT_REFUSED;
}

void tr_acceptThread(void *handle)
{
    tr_handle_t *h = static_cast<tr_handle_t *>(handle);
    gg_h = h;
    tr_msg(4, "Accept thread started");
    tr_lockLock(&h->lock);
    uint64_t lastChoking = 0;
    bool choked = false;
    while (!h->acceptStop) {
        // Cycle timing reads the wall clock itself; the test clock only moves
        // peer ages.
        uint64_t start = kest_now_ms();
        accept_one(h);
        match_pending(h);
        uint64_t now = kest_now_ms();
        // A clock set back counts as a period passed, or choking would wait for it.
        if (!choked || now > lastChoking + TR_CHOKING_PERIOD_MS || now < lastChoking) {
            if (h->choking)
                tr_chokingPulse(h->choking);
            lastChoking = kest_now_ms();
            choked = true;
        }
        uint64_t spent = kest_now_ms() - start;
        if (spent < TR_ACCEPT_CYCLE_MS) {
            tr_lockUnlock(&h->lock);
            usleep((useconds_t)(TR_ACCEPT_CYCLE_MS - spent) * 1000);
            tr_lockLock(&h->lock);
        }
    }
    tr_lockUnlock(&h->lock);
    tr_msg(4, "Accept thread exited");
}
