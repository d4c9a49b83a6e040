#include "engine/peer.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/clock.h"
#include "engine/bridge.h"
#include "engine/completion.h"
#include "engine/fdcache.h"
#include "engine/net.h"
#include "engine/choking.h"
#include "engine/peer_test.h"
#include "engine/peerparse.h"
#include "engine/peerpulse.h"
#include "engine/platform.h"
#include "engine/ratecontrol.h"
#include "engine/torrent.h"
#include "zelconnect/ks_public.h"

std::atomic<tr_handle_t *> gg_h{nullptr};

namespace {

// Test seam only; the wall clock otherwise.
std::atomic<uint64_t (*)(void)> clock_override{nullptr};

uint64_t now_ms()
{
    uint64_t (*now)(void) = clock_override.load(std::memory_order_acquire);
    return now ? now() : kest_now_ms();
}

bool is_marker_port(in_port_t port)
{
    return ntohs(port) == TR_PEER_MARKER_PORT;
}

tr_peer_t *find_by_address(tr_torrent_t *tor, uint32_t addr, uint16_t port)
{
    for (int i = 0; i < tor->peerCount; i++)
        if (tor->peers[i]->addr == addr && tor->peers[i]->port == port)
            return tor->peers[i];
    return nullptr;
}

// The block number of a request, in the torrent's block geometry.
int block_of(const tr_torrent_t *tor, const tr_request_t &r)
{
    return r.begin / tor->blockSize + r.index * (tor->info.pieceSize / tor->blockSize);
}

// Queues a one-byte message (length 1 and the id).
void queue_bare_message(tr_peer_t *peer, uint8_t id)
{
    const uint8_t msg[5] = {0, 0, 0, 1, id};
    tr_peerQueueMessage(peer, msg, sizeof msg);
}

}  // namespace

tr_peer_t *tr_peerInit(uint32_t addr, uint16_t port, int socket)
{
    tr_peer_t *peer = static_cast<tr_peer_t *>(calloc(1, sizeof(tr_peer_t)));
    if (!peer)
        return nullptr;
    peer->addr = addr;
    peer->port = port;
    peer->socket = socket;
    peer->status = PEER_STATUS_CONNECTING;
    peer->amChoking = 1;
    peer->peerChoking = 1;
    peer->date = peer->keepAlive = now_ms();
    peer->download = tr_rcInit();
    peer->tcp = 0;
    peer->connecting = PEER_CONNECT_NONE;
    peer->zel = nullptr;
    return peer;
}

tr_peer_t *tr_peerAddOld(tr_torrent_t *tor, const char *host, int port)
{
    struct in_addr addr;
    if (tr_netResolve(host, &addr) != 0)
        return nullptr;
    return tr_peerAddCompact(tor, addr, htons((uint16_t)port));
}

tr_peer_t *tr_peerAddCompact(tr_torrent_t *tor, struct in_addr addr, in_port_t port)
{
    bool marker = is_marker_port(port);
    if (!marker) {
        tr_peer_t *known = find_by_address(tor, addr.s_addr, port);
        if (known)
            return known;
    }
    tr_peer_t *peer = tr_peerInit(addr.s_addr, port, -1);
    if (!peer)
        return nullptr;
    peer->status = PEER_STATUS_IDLE;
    peer->tcp = marker ? 0 : 1;
    if (tor->peerCount >= TR_MAX_PEER_COUNT) {
        tr_peerDestroy(tor->fdCache, peer);
        return nullptr;
    }
    tor->peers[tor->peerCount++] = peer;
    return peer;
}

void tr_peerAttach(tr_torrent_t *tor, tr_peer_t *peer)
{
    if (tor->peerCount >= TR_MAX_PEER_COUNT) {
        tr_peerDestroy(tor->fdCache, peer);
        return;
    }
    tor->peers[tor->peerCount++] = peer;
}

int tr_set_peeropen(tr_peer_t *peer)
{
    if (peer)
        peer->tcp = 1;
    return 1;
}

void kest_add_addr(tr_peer_t *peer, const uint8_t *id)
{
    if (peer && id)
        memcpy(peer->id, id, sizeof peer->id);
}

int kest_check_addr(tr_torrent_t *tor, const uint8_t *id)
{
    if (!id)
        return 1;
    if (memcmp(id, tor->peerId, 20) == 0)
        return 1;
    for (int i = 0; i < tor->peerCount; i++)
        if (memcmp(id, tor->peers[i]->id, 20) == 0)
            return 1;
    return 0;
}

void ks_set_zel(tr_peer_t *peer, zel_connect_t *conn)
{
    if (peer)
        peer->zel = conn;
}

void tr_peerRem(tr_torrent_t *tor, int index)
{
    if (index < 0 || index >= tor->peerCount)
        return;
    tr_peer_t *peer = tor->peers[index];
    for (int k = 0; k < peer->inRequestCount; k++)
        tr_cpDownloaderRem(tor->completion, block_of(tor, peer->inRequests[k]));
    int counted = peer->connectCounted;
    tr_peerDestroy(tor->fdCache, peer);
    tor->peerCount--;
    if (counted)
        tor->connectcount--;
    memmove(&tor->peers[index], &tor->peers[index + 1], (size_t)(tor->peerCount - index) * sizeof(tor->peers[0]));
    tor->peers[tor->peerCount] = nullptr;
}

void tr_peerDestroy(tr_fd_t *cache, tr_peer_t *peer)
{
    if (!peer)
        return;
    free(peer->bitfield);
    free(peer->buf);
    free(peer->outMessages);
    free(peer->outBlock);
    free(peer->outRequests);
    // Library callbacks that still hold a link to this peer must not reach it.
    zel_connect_t *conn = ks_bridgePeerGone(peer);
    if (peer->status > PEER_STATUS_IDLE) {
        if (conn)
            zel_disconnect(conn);
        else if (peer->tcp && peer->socket >= 0)
            tr_netClose(peer->socket);
        // Balances the reservation taken when the transport was set up.
        tr_fdSocketClosed(cache, 0);
    }
    tr_rcClose(peer->download);
    free(peer);
}

const uint8_t *tr_peerHash(const tr_peer_t *peer)
{
    return peer->pos >= 48 ? peer->buf + 28 : nullptr;
}

int tr_peerIsConnected(const tr_peer_t *peer) { return peer->status == PEER_STATUS_CONNECTED; }
int tr_peerIsUploading(const tr_peer_t *peer) { return peer->inRequestCount > 0; }
int tr_peerIsDownloading(const tr_peer_t *peer) { return peer->outBlockSending; }
uint8_t *tr_peerBitfield(tr_peer_t *peer) { return peer->bitfield; }
float tr_peerDownloadRate(tr_peer_t *peer) { return tr_rcRate(peer->download); }
int tr_peerIsUnchoked(const tr_peer_t *peer) { return !peer->amChoking; }
int tr_peerIsInterested(const tr_peer_t *peer) { return peer->peerInterested; }
int tr_peerIsOptimistic(const tr_peer_t *peer) { return peer->optimistic; }
void tr_peerSetOptimistic(tr_peer_t *peer, int optimistic) { peer->optimistic = optimistic; }
uint64_t tr_peerLastChoke(const tr_peer_t *peer) { return peer->lastChoke; }

void tr_peerChoke(tr_peer_t *peer)
{
    queue_bare_message(peer, 0);
    peer->amChoking = 1;
    tr_peerLog(peer, "SEND %schoke", "");
    peer->lastChoke = now_ms();
}

void tr_peerUnchoke(tr_peer_t *peer)
{
    queue_bare_message(peer, 1);
    peer->amChoking = 0;
    peer->outRequestCount = 0;
    tr_peerLog(peer, "SEND %schoke", "un");
    peer->lastChoke = now_ms();
}

int tr_peerGrowBuffer(tr_peer_t *peer, int more)
{
    if (peer->size - peer->pos >= more && peer->buf)
        return 0;
    int64_t size = peer->size > 0 ? peer->size : TR_PEER_BUF_INITIAL;
    while (size - peer->pos < more)
        size *= 2;
    if (size > INT32_MAX / 2)
        return -1;
    uint8_t *grown = static_cast<uint8_t *>(realloc(peer->buf, (size_t)size));
    if (!grown)
        return -1;
    peer->buf = grown;
    peer->size = (int)size;
    return 0;
}

int tr_peerCheckIncomingHandshake(tr_peer_t *peer)
{
    bool bad = (peer->pos >= 4 && memcmp(peer->buf, "\x13" "Bit", 4) != 0) ||
               (peer->pos >= TR_HANDSHAKE_SIZE && memcmp(peer->buf + 4, "Torrent protocol", 16) != 0);
    if (bad) {
        tr_peerLog(peer, "GET  handshake, invalid");
        return 1;
    }
    return 0;
}

int tr_peerMaxOutRequests(const tr_peer_t *peer)
{
    return peer->tcp ? TR_PEER_TCP_MAX_OUT_REQUESTS : TR_PEER_MAX_OUT_REQUESTS;
}

int tr_peerQueueRequest(tr_peer_t *peer, const tr_request_t &r)
{
    const int most = tr_peerMaxOutRequests(peer);
    if (peer->outRequestCount >= most)
        return -1;
    if (peer->outRequestCount == peer->outRequestSize) {
        // Library peers get their 32 at once; TCP peers grow by doubling.
        int size = peer->outRequestSize > 0 ? peer->outRequestSize * 2 : TR_PEER_MAX_OUT_REQUESTS;
        if (size > most)
            size = most;
        void *grown = realloc(peer->outRequests, (size_t)size * sizeof(tr_request_t));
        if (!grown)
            return -1;
        peer->outRequests = static_cast<tr_request_t *>(grown);
        peer->outRequestSize = size;
    }
    peer->outRequests[peer->outRequestCount++] = r;
    return 0;
}

void tr_peerQueueMessage(tr_peer_t *peer, const uint8_t *data, int length)
{
    if (length <= 0)
        return;
    int need = peer->outMessagesPos + length;
    if (need > peer->outMessagesSize) {
        uint8_t *grown = static_cast<uint8_t *>(realloc(peer->outMessages, (size_t)need));
        if (!grown)
            return;  // the message is lost; the peer times out like a silent one
        peer->outMessages = grown;
        peer->outMessagesSize = need;
    }
    memcpy(peer->outMessages + peer->outMessagesPos, data, (size_t)length);
    peer->outMessagesPos += length;
}

uint64_t tr_peerNow(void)
{
    return now_ms();
}

void tr_peerSetClockForTest(uint64_t (*now)(void))
{
    clock_override.store(now, std::memory_order_release);
}

// Pending peers and the accept thread ----------------------------------------

namespace {

void remove_pending(tr_handle_t *h, int index)
{
    h->pendingPeerCount--;
    memmove(&h->pendingPeers[index], &h->pendingPeers[index + 1],
            (size_t)(h->pendingPeerCount - index) * sizeof(h->pendingPeers[0]));
    h->pendingPeers[h->pendingPeerCount] = nullptr;
}

// At most one new TCP connection per cycle, while the pending list has room
// and the descriptor cache grants a socket.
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
    tr_peer_t *peer = tr_peerInit(addr.s_addr, port, s);
    if (!peer) {
        tr_netClose(s);
        tr_fdSocketClosed(h->fdCache, 0);
        return;
    }
    // Marked as a TCP peer from the start, so that dropping it while it is
    // pending closes its socket.
    tr_set_peeropen(peer);
    tr_netSetNoDelay(s);
    h->pendingPeers[h->pendingPeerCount++] = peer;
}

// Reads every pending TCP peer, hands those whose handshake names an info
// hash to their torrent, and drops the failed, the closed and the silent.
void match_pending(tr_handle_t *h)
{
    uint64_t now = now_ms();
    for (int i = 0; i < h->pendingPeerCount;) {
        tr_peer_t *peer = h->pendingPeers[i];
        // A library peer pending here got fewer than 48 bytes in its first
        // chunk; its later chunks never reach it, so it could only wait.
        if (!peer->tcp || tr_peerRead(nullptr, peer) != 0) {
            tr_peerDropPending(h, i);
            continue;
        }
        if (tr_peerHash(peer)) {
            tr_peerMatchPending(h, i, nullptr, nullptr);
            continue;
        }
        // keepAlive still holds the creation time: pending peers are sent nothing.
        if (now > peer->keepAlive + TR_PENDING_TIMEOUT_MS) {
            tr_peerLog(peer, "no handshake within 30 s");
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
