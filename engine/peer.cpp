/*
 * Holds the life of a peer record: it is made zero-filled, enters the torrent's table as an idle
 * known address or as an already connected arrival, and is destroyed on removal. In between,
 * received bytes gather in a growing buffer, while outgoing messages and the remote's requests
 * wait in separate queues. Sending itself is left to the peer's carrier. A queue that cannot take
 * a message does not remove the peer but marks it failed through the connecting field, so table
 * indexes stay stable until tr_peerRem runs.
 */
#include "engine/peer.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/clock.h"
#include "engine/blame.h"
#include "engine/completion.h"
#include "engine/fdcache.h"
#include "engine/net.h"
#include "engine/peer_test.h"
#include "engine/platform.h"
#include "engine/ratecontrol.h"
#include "engine/torrent.h"

namespace {

// Test seams only; the wall clock and no sink otherwise.
std::atomic<uint64_t (*)(void)> clock_override{nullptr};
std::atomic<void (*)(const char *)> g_log_sink{nullptr};

uint64_t now_ms()
{
    // Loaded once into a local, so that a test clearing the override between the check and the
    // call cannot lead to a call through null.
    uint64_t (*now)(void) = clock_override.load(std::memory_order_acquire);
    return now ? now() : kest_now_ms();
}

bool is_marker_port(in_port_t port)
{
    // The port arrives in network order while the constant is in host order, hence the ntohs.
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
    // With 262144-byte pieces and 16384-byte blocks there are 16 blocks to a piece, so index 2
    // with begin 32768 gives 2 + 2 * 16 = 34.
    return r.begin / tor->blockSize + r.index * (tor->info.pieceSize / tor->blockSize);
}

// Queues a one-byte message (length 1 and the id).
void queue_bare_message(tr_peer_t *peer, uint8_t id)
{
    const uint8_t msg[5] = {0, 0, 0, 1, id};
    tr_peerQueueMessage(peer, msg, sizeof msg);
}

// Room for need bytes in the queue, grown by doubling so that a stream of
// small messages does not copy the queue each time.
bool reserve_messages(tr_peer_t *peer, int need)
{
    if (need <= peer->outMessagesSize)
        return true;
    int size = peer->outMessagesSize > 0 ? peer->outMessagesSize : 64;
    // From 64 bytes, a need of 200 goes through 128 to 256. Above INT32_MAX / 2 doubling would
    // overflow the int, so the size jumps straight to need.
    while (size < need)
        size = size > INT32_MAX / 2 ? need : size * 2;
    auto *grown = static_cast<uint8_t *>(realloc(peer->outMessages, (size_t)size));
    // A failed realloc leaves the old block alive, so the queue and its size stay as they were.
    if (!grown)
        return false;
    peer->outMessages = grown;
    peer->outMessagesSize = size;
    return true;
}

}  // namespace

void tr_peerSetLogForTest(void (*sink)(const char *line))
{
    g_log_sink.store(sink);
}

void tr_peerLog(const tr_peer_t *peer, const char *fmt, ...)
{
    // 14 characters of address and port, then at most 241 of text.
    char line[14 + 241 + 1];
    int n = snprintf(line, sizeof line, "%08x:%04x ", peer->addr, peer->port);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line + n, sizeof line - (size_t)n, fmt, ap);
    va_end(ap);
    // The finished line goes through "%s" because its text may contain percent signs that must not
    // be read as a format.
    tr_msg(4, "%s", line);
    if (void (*sink)(const char *) = g_log_sink.load())
        sink(line);
}

tr_peer_t *tr_peerInit(uint32_t addr, uint16_t port, int socket)
{
    // calloc supplies the starting value of every field not set below: no buffers, empty queues,
    // no bitfield, and zero for dates such as connectDate that mean "none".
    tr_peer_t *peer = static_cast<tr_peer_t *>(calloc(1, sizeof(tr_peer_t)));
    if (!peer)
        return nullptr;
    peer->addr = addr;
    peer->port = port;
    peer->socket = socket;
    peer->status = PEER_STATUS_CONNECTING;
    peer->amChoking = 1;
    peer->peerChoking = 1;
    peer->date = peer->keepAlive = peer->tradeDate = now_ms();
    peer->download = tr_rcInit();
    peer->carrier = nullptr;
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
    // Marker-port peers are told apart by id, not by address and port, so an equal pair does not
    // prove a duplicate and the lookup is skipped.
    if (!marker) {
        tr_peer_t *known = find_by_address(tor, addr.s_addr, port);
        if (known)
            return known;
    }
    const tr_carrier_t *carrier = marker ? tor->idCarrier : tor->addrCarrier;
    if (!carrier || tor->peerCount >= TR_MAX_PEER_COUNT)
        return nullptr;
    tr_peer_t *peer = tr_peerInit(addr.s_addr, port, -1);
    if (!peer)
        return nullptr;
    // tr_peerInit starts at CONNECTING, which tr_peerDestroy takes to mean that a descriptor is
    // reserved. This peer has no transport yet, so it must drop back to IDLE or its removal would
    // give back a reservation never taken.
    peer->status = PEER_STATUS_IDLE;
    peer->carrier = carrier;
    tor->peers[tor->peerCount++] = peer;
    return peer;
}

// Takes over the peer in either case. When the table is full the pointer is already freed on
// return, and no result says so.
void tr_peerAttach(tr_torrent_t *tor, tr_peer_t *peer)
{
    if (tor->peerCount >= TR_MAX_PEER_COUNT) {
        tr_peerDestroy(tor->fdCache, peer);
        return;
    }
    tor->peers[tor->peerCount++] = peer;
}

void tr_peerSetCarrier(tr_peer_t *peer, const tr_carrier_t *carrier)
{
    if (peer)
        peer->carrier = carrier;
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
    // Besides the node's own id, an id that tr_blameBannedId reports is refused in the same way as
    // a duplicate.
    if (memcmp(id, tor->peerId, 20) == 0 || tr_blameBannedId(tor, id))
        return 1;
    for (int i = 0; i < tor->peerCount; i++)
        if (memcmp(id, tor->peers[i]->id, 20) == 0)
            return 1;
    return 0;
}

void tr_peerNodeName(const uint8_t *id, char *out)
{
    // Each round writes two characters and a separator. The last, k = 5, copies id[18] and id[19]
    // to out[15] and out[16] and ends the string at out[17].
    for (int k = 0; k < 6; k++) {
        out[3 * k] = (char)id[8 + 2 * k];
        out[3 * k + 1] = (char)id[9 + 2 * k];
        out[3 * k + 2] = k < 5 ? ':' : '\0';
    }
}

// Later peers move down one place, so a loop over the table must look at the same index again
// after a removal. An index outside the table is ignored.
void tr_peerRem(tr_torrent_t *tor, int index)
{
    if (index < 0 || index >= tor->peerCount)
        return;
    tr_peer_t *peer = tor->peers[index];
    // Each request still outstanding was counted as a downloader of its block; the counts are
    // given back while the request list still exists.
    for (int k = 0; k < peer->inRequestCount; k++)
        tr_cpDownloaderRem(tor->completion, block_of(tor, peer->inRequests[k]));
    // Read before the destroy, which frees the record.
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
    // The carrier closes its transport while the record still exists, but the buffers above are
    // already freed by then.
    if (peer->carrier)
        peer->carrier->close(peer);
    // Balances the reservation taken when the transport was set up.
    if (peer->status > PEER_STATUS_IDLE)
        tr_fdSocketClosed(cache, 0);
    tr_rcClose(peer->download);
    free(peer);
}

const uint8_t *tr_peerHash(const tr_peer_t *peer)
{
    // The 20 hash bytes follow the first 28 bytes of the handshake, so they are complete at 28 +
    // 20 = 48.
    return peer->pos >= 48 ? peer->buf + 28 : nullptr;
}

tr_peer_t *tr_peerLongestIdle(tr_torrent_t *tor, uint64_t now, int withTransport)
{
    tr_peer_t *longest = nullptr;
    for (int i = 0; i < tor->peerCount; i++) {
        tr_peer_t *peer = tor->peers[i];
        if (peer->connecting == PEER_CONNECT_FAILED || (withTransport && peer->status == PEER_STATUS_IDLE))
            continue;
        // Written as a sum because the times are unsigned: if the clock steps back behind
        // tradeDate, a subtraction would wrap to a huge idle time. A tradeDate of 100000 qualifies
        // from 160000 on.
        if (now < peer->tradeDate + TR_PEER_TURNOVER_IDLE_MS)
            continue;
        if (!longest || peer->tradeDate < longest->tradeDate)
            longest = peer;
    }
    return longest;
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
    peer->chokedRequests = 0;
    tr_peerLog(peer, "SEND %schoke", "");
    peer->lastChoke = now_ms();
}

void tr_peerUnchoke(tr_peer_t *peer)
{
    queue_bare_message(peer, 1);
    peer->amChoking = 0;
    // Only the count is reset; the array keeps its capacity for the requests that follow.
    peer->outRequestCount = 0;
    peer->chokedRequests = 0;
    tr_peerLog(peer, "SEND %schoke", "un");
    peer->lastChoke = now_ms();
}

int tr_peerGrowBuffer(tr_peer_t *peer, int more)
{
    // The test on buf makes even a request for 0 bytes allocate on first use, so success means a
    // buffer exists.
    if (peer->size - peer->pos >= more && peer->buf)
        return 0;
    int64_t size = peer->size > 0 ? peer->size : TR_PEER_BUF_INITIAL;
    while (size - peer->pos < more)
        size *= 2;
    // Computed in 64 bits, so the doubling cannot overflow before this limit is checked. On
    // refusal the old buffer is untouched.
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
    // Fewer than 4 bytes pass as valid so far. The literal is split after \x13 because B is a hex
    // digit and would otherwise be read as part of the escape.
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
    return peer->carrier ? peer->carrier->maxOutRequests : TR_PEER_MAX_OUT_REQUESTS;
}

int tr_peerQueueRequest(tr_peer_t *peer, const tr_request_t &r)
{
    const int most = tr_peerMaxOutRequests(peer);
    if (peer->outRequestCount >= most)
        return -1;
    if (peer->outRequestCount == peer->outRequestSize) {
        // Library peers get their 32 at once; TCP peers grow by doubling.
        int size = peer->outRequestSize > 0 ? peer->outRequestSize * 2 : TR_PEER_MAX_OUT_REQUESTS;
        // A carrier's limit need not be a doubling of 32, so the last step is cut to it. With a
        // limit of 512 the sizes run 32, 64, 128, 256, 512.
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

int tr_peerQueueMessage(tr_peer_t *peer, const uint8_t *head, int headLength, const uint8_t *body, int bodyLength)
{
    // Bad arguments are turned away before anything changes, so here the peer is not marked
    // failed.
    if (headLength < 0 || bodyLength < 0 || (bodyLength > 0 && !body))
        return -1;
    const int64_t length = (int64_t)headLength + bodyLength;
    if (length == 0)
        return 0;
    const int64_t need = (int64_t)peer->outMessagesPos + length;
    // The limit binds only when something already waits: 65000 queued bytes plus 600 exceed 65536
    // and are refused, while a single 100000-byte message still enters an empty queue.
    const bool over = peer->outMessagesPos > 0 && need > TR_PEER_OUT_MESSAGES_MAX;
    if (over || need > INT32_MAX / 2 || !reserve_messages(peer, (int)need)) {
        if (over)
            tr_peerLog(peer, "%d bytes of messages wait: the peer reads nothing", peer->outMessagesPos);
        peer->connecting = PEER_CONNECT_FAILED;
        return -1;
    }
    memcpy(peer->outMessages + peer->outMessagesPos, head, (size_t)headLength);
    if (bodyLength > 0)
        memcpy(peer->outMessages + peer->outMessagesPos + headLength, body, (size_t)bodyLength);
    peer->outMessagesPos += (int)length;
    return 0;
}

int tr_peerHasPiece(const uint8_t *bitfield, int piece)
{
    // The highest bit of a byte is the lowest piece: piece 10 is in byte 1 under mask 0x80 >> 2 =
    // 0x20. The caller must pass a non-null bitfield and a piece within it.
    return (bitfield[piece / 8] & (0x80 >> (piece % 8))) != 0;
}

int tr_peerAppend(tr_peer_t *peer, const char *data, int length)
{
    if (length < 0 || tr_peerGrowBuffer(peer, length) != 0)
        return 1;
    if (length > 0)
        memcpy(peer->buf + peer->pos, data, (size_t)length);
    peer->pos += length;
    // An empty delivery stamps date as well.
    peer->date = tr_peerNow();
    return 0;
}

int tr_peerIndex(const tr_torrent_t *tor, const tr_peer_t *peer)
{
    for (int i = 0; i < tor->peerCount; i++)
        if (tor->peers[i] == peer)
            return i;
    return -1;
}

int tr_peerWantsExchange(const tr_peer_t *peer)
{
    if (peer->connecting == PEER_CONNECT_FAILED)
        return 0;
    // During the handshake, received bytes also count as work, not just queued output, since they
    // may still need an answer.
    if (peer->status == PEER_STATUS_HANDSHAKE)
        return peer->outMessagesPos > 0 || peer->pos > 0;
    if (peer->status != PEER_STATUS_CONNECTED)
        return 0;
    // Any one reason is enough: queued messages, a loaded block, a request we may serve because
    // the peer is unchoked, or a free request slot at a peer that interests us and does not choke
    // us. With a depth of 8 and 7 requests outstanding, the last one holds.
    return peer->outMessagesPos > 0 || peer->outBlockLoaded || (!peer->amChoking && peer->outRequestCount > 0) ||
           (peer->amInterested && !peer->peerChoking && peer->inRequestCount < tr_peerRequestDepth(peer));
}

int tr_peerRequestDepth(const tr_peer_t *peer)
{
    if (!peer->carrier || !peer->carrier->requestDepth)
        return TR_PEER_MAX_IN_REQUESTS;
    int depth = peer->carrier->requestDepth(peer);
    // Kept within 1 and 32: a depth of 0 would stop requests to the peer altogether, and more than
    // 32 would not fit the inRequests array.
    if (depth < 1)
        return 1;
    return depth > TR_PEER_MAX_IN_REQUESTS_LIMIT ? TR_PEER_MAX_IN_REQUESTS_LIMIT : depth;
}

void tr_peerWake(tr_peer_t *peer)
{
    if (peer->carrier && peer->carrier->wake)
        peer->carrier->wake(peer);
}

uint64_t tr_peerNow(void)
{
    return now_ms();
}

void tr_peerSetClockForTest(uint64_t (*now)(void))
{
    // The release store pairs with the acquire load in now_ms, so a thread that sees the new clock
    // also sees what the test set up before installing it. Null brings back the wall clock.
    clock_override.store(now, std::memory_order_release);
}
