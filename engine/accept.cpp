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

// ---- turnover ----------------------------------------------------------------
// A full table or descriptor budget makes room for a newcomer whose whole
// handshake is in: the peer that has gone longest (and at least
// TR_PEER_TURNOVER_IDLE_MS) without sending or asking for a block is marked
// failed, and its own torrent thread removes it at the next pulse; this
// thread never removes a table peer itself (docs/ownership.md).

bool has_leaving(const tr_torrent_t *tor)
{
    for (int i = 0; i < tor->peerCount; i++)
        if (tor->peers[i]->connecting == PEER_CONNECT_FAILED)
            return true;
    return false;
}

// Marks tor's longest-idle peer to go. Torrent lock held.
bool turn_over(tr_torrent_t *tor, bool withTransport, uint64_t now)
{
    tr_peer_t *idle = tr_peerLongestIdle(tor, now, withTransport);
    if (!idle)
        return false;
    tr_peerLog(idle, "no block sent or asked for in %d s: a newcomer takes its place",
               (int)((now - idle->tradeDate) / 1000));
    idle->connecting = PEER_CONNECT_FAILED;
    return true;
}

// Whether some torrent has a peer that holds a descriptor and has been idle
// long enough; with mark, the longest-idle of them is marked to go. Torrent
// locks are taken one at a time, under the handle lock.
bool turn_over_anywhere(tr_handle_t *h, uint64_t now, bool mark)
{
    tr_torrent_t *where = nullptr;
    uint64_t since = 0;
    for (int t = 0; t < h->torrentCount; t++) {
        tr_torrent_t *tor = h->torrents[t];
        tr_lockLock(&tor->lock);
        const tr_peer_t *idle = tr_peerLongestIdle(tor, now, 1);
        if (idle && (!where || idle->tradeDate < since)) {
            where = tor;
            since = idle->tradeDate;
        }
        tr_lockUnlock(&tor->lock);
    }
    if (!where || !mark)
        return where != nullptr;
    tr_lockLock(&where->lock);
    const bool marked = turn_over(where, true, now);
    tr_lockUnlock(&where->lock);
    return marked;
}

// What became of a pending peer offered its torrent.
enum offer_result { OFFER_ATTACHED, OFFER_WAITING, OFFER_DROPPED };

// The open torrent with that info hash, or null. Handle lock held.
tr_torrent_t *torrent_with(tr_handle_t *h, const uint8_t *hash)
{
    for (int t = 0; t < h->torrentCount; t++)
        if (memcmp(h->torrents[t]->info.hash, hash, 20) == 0)
            return h->torrents[t];
    return nullptr;
}

// Offers pending peer `index`, whose handshake names an info hash, a place
// in that torrent (see tr_peerMatchPending). With can_wait a newcomer that
// waits for a place (or for the rest of its handshake) stays pending.
offer_result offer_place(tr_handle_t *h, int index, bool can_wait,
                         void (*on_match)(tr_torrent_t *, tr_peer_t *, void *), void *arg, tr_torrent_t **attached)
{
    tr_peer_t *peer = h->pendingPeers[index];
    tr_torrent_t *tor = torrent_with(h, tr_peerHash(peer));
    if (!tor) {
        tr_peerLog(peer, "no torrent with that info hash");
        tr_peerDropPending(h, index);
        return OFFER_DROPPED;
    }
    const uint64_t now = tr_peerNow();
    const bool whole = peer->pos >= TR_HANDSHAKE_SIZE;
    const char *refused = nullptr;
    // Accepted beyond the descriptor budget: a peer idle long enough gives
    // back its descriptor first, or the newcomer goes. With the table full
    // too, that peer is one of this torrent's, so one departure makes both
    // kinds of room.
    if (peer->overBudget && whole) {
        tr_lockLock(&tor->lock);
        const bool full = tor->peerCount >= TR_MAX_PEER_COUNT;
        bool marked = full && turn_over(tor, true, now);
        tr_lockUnlock(&tor->lock);
        if (!full)
            marked = turn_over_anywhere(h, now, true);
        if (!marked)
            refused = "no descriptor, and no peer idle long enough to make room";
        peer->overBudget = 0;
    }
    bool waits = !refused && peer->overBudget;  // the rest of its handshake first
    tr_lockLock(&tor->lock);
    if (!refused && !waits) {
        if (tor->peerCount < TR_MAX_PEER_COUNT) {
            if (on_match)
                on_match(tor, peer, arg);
            remove_pending(h, index);
            tr_peerAttach(tor, peer);
            tr_lockUnlock(&tor->lock);
            *attached = tor;
            return OFFER_ATTACHED;
        }
        if (!whole || has_leaving(tor) || turn_over(tor, false, now))
            waits = true;
        else
            refused = "peer table full, and no peer idle long enough to make room";
    }
    tr_lockUnlock(&tor->lock);
    if (waits && can_wait)
        return OFFER_WAITING;
    tr_peerLog(peer, "%s", refused ? refused : "peer table full");
    tr_peerDropPending(h, index);
    return OFFER_DROPPED;
}

// At most one new TCP connection per cycle, while the pending list has room
// and the descriptor cache grants a socket. A remote address that already
// has its share of pending connections gets the new one closed at once.
// With the budget spent, a newcomer may still come in beyond it, to contend
// for the place of a peer that has been idle long enough.
void accept_one(tr_handle_t *h)
{
    if (h->listenSocket < 0 || h->pendingPeerCount >= TR_MAX_PEER_COUNT)
        return;
    bool over = false;
    if (tr_fdSocketWillCreate(h->fdCache, 0) != 0) {
        if (!turn_over_anywhere(h, tr_peerNow(), false) || tr_fdSocketWillCreateOver(h->fdCache, TR_TURNOVER_OVER) != 0)
            return;
        over = true;
    }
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
    peer->overBudget = over;
    h->pendingPeers[h->pendingPeerCount++] = peer;
}

// Why a pending peer is dropped now, or null to keep it. keepAlive still
// holds the creation time: pending peers are sent nothing.
const char *pending_expired(const tr_peer_t *peer, uint64_t now)
{
    if (peer->pos == 0 && now > peer->keepAlive + TR_PENDING_SILENT_MS)
        return "nothing sent within 5 s";
    if (now > peer->keepAlive + TR_PENDING_TIMEOUT_MS)
        return tr_peerHash(peer) ? "no place in its torrent within 30 s" : "no handshake within 30 s";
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
        tr_torrent_t *attached = nullptr;
        if (tr_peerHash(peer) && offer_place(h, i, true, nullptr, nullptr, &attached) != OFFER_WAITING)
            continue;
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
    tr_torrent_t *attached = nullptr;
    offer_place(h, index, false, on_match, arg, &attached);
    return attached;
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
