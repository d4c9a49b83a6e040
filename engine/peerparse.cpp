#include "engine/peerparse.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "engine/blame.h"
#include "engine/clients.h"
#include "engine/completion.h"
#include "engine/io.h"
#include "engine/peer.h"
#include "engine/platform.h"
#include "engine/torrent.h"

namespace {

enum {
    MSG_CHOKE = 0,
    MSG_UNCHOKE = 1,
    MSG_INTERESTED = 2,
    MSG_NOT_INTERESTED = 3,
    MSG_HAVE = 4,
    MSG_BITFIELD = 5,
    MSG_REQUEST = 6,
    MSG_PIECE = 7,
    MSG_CANCEL = 8,
    MSG_PORT = 9,
};

const uint32_t MARKER_LENGTH = 255;
const int MAX_REQUEST_LENGTH = 16384;

int get_int(const uint8_t *p)
{
    return (int)tr_peerGetInt(p);
}

int bitfield_bytes(const tr_torrent_t *tor)
{
    return (tor->info.pieceCount + 7) / 8;
}

int64_t piece_length(const tr_torrent_t *tor, int index)
{
    int64_t start = (int64_t)index * tor->info.pieceSize;
    int64_t rest = (int64_t)tor->info.totalSize - start;
    return rest < tor->info.pieceSize ? rest : tor->info.pieceSize;
}

bool piece_in_torrent(const tr_torrent_t *tor, int index)
{
    return index >= 0 && index < tor->info.pieceCount;
}

// The range lies inside one piece of the torrent and is not empty.
bool range_in_torrent(const tr_torrent_t *tor, int index, int begin, int length)
{
    return piece_in_torrent(tor, index) && begin >= 0 && length > 0 &&
           (int64_t)begin + length <= piece_length(tor, index);
}

void set_bit(uint8_t *bits, int i)
{
    bits[i / 8] |= (uint8_t)(0x80 >> (i % 8));
}

// Head and payload go in as one: a payload that could not follow its head
// would break the stream.
void queue_message(tr_peer_t *peer, uint8_t id, const uint8_t *payload, int payloadLength)
{
    uint8_t head[5];
    tr_peerPutInt(head, (uint32_t)payloadLength + 1);
    head[4] = id;
    tr_peerQueueMessage(peer, head, 5, payload, payloadLength);
}

bool ensure_bitfield(const tr_torrent_t *tor, tr_peer_t *peer)
{
    if (!peer->bitfield)
        peer->bitfield = static_cast<uint8_t *>(calloc((size_t)bitfield_bytes(tor), 1));
    return peer->bitfield != nullptr;
}

// Drops entry k of a request array of count entries; later entries move up.
void drop_request(tr_request_t *requests, int *count, int k)
{
    memmove(&requests[k], &requests[k + 1], (size_t)(*count - k - 1) * sizeof requests[0]);
    (*count)--;
}

// A length prefix of 255 on a torrent whose bitfield message also has
// L = 255 (2025 to 2032 pieces) is told apart by the byte that follows: the
// bitfield id, or the 0 that starts the length prefix after a marker.
enum marker_answer { IS_MARKER, IS_MESSAGE, NEED_MORE };

marker_answer classify_255(const tr_torrent_t *tor, const uint8_t *p, int left)
{
    if (bitfield_bytes(tor) + 1 != (int)MARKER_LENGTH)
        return IS_MARKER;
    if (left < 5)
        return NEED_MORE;
    return p[4] == MSG_BITFIELD ? IS_MESSAGE : IS_MARKER;
}

// ---- handshake ---------------------------------------------------------

enum { HS_DONE = 0, HS_CLOSE = 1, HS_WAIT = 2 };

// The connected peer other than peer that has its id, or null.
tr_peer_t *other_with_id(const tr_torrent_t *tor, const tr_peer_t *peer)
{
    for (int i = 0; i < tor->peerCount; i++) {
        tr_peer_t *other = tor->peers[i];
        if (other != peer && other->status == PEER_STATUS_CONNECTED && memcmp(other->id, peer->id, 20) == 0)
            return other;
    }
    return nullptr;
}

// A node reached by id whose connection this node opened: the tracker's
// placeholder (a passive one carries the remote's address).
bool opened_here(const tr_peer_t *peer)
{
    return peer->carrier && peer->carrier->byNodeId && peer->addr == htonl(INADDR_LOOPBACK) &&
           peer->port == htons(TR_PEER_MARKER_PORT);
}

bool by_node_id(const tr_peer_t *peer)
{
    return peer->carrier && peer->carrier->byNodeId;
}

// Two nodes that connect to each other at the same time hold two
// connections, one opened by each. Both ends must keep the same one, or each
// closes the one the other keeps and both are lost (and their next tries
// meet again): the one opened by the node with the lower peer id stays.
// Otherwise the newer connection goes.
bool newer_stays(const tr_torrent_t *tor, const tr_peer_t *newer, const tr_peer_t *older)
{
    if (!by_node_id(newer) || !by_node_id(older) || opened_here(newer) == opened_here(older))
        return false;
    const bool we_are_lower = memcmp(tor->peerId, newer->id, 20) < 0;
    return opened_here(newer) == we_are_lower;
}

int check_handshake(tr_torrent_t *tor, tr_peer_t *peer, const uint8_t *p, int left)
{
    if (memcmp(p, "\x13" "Bit", 4) != 0) {
        tr_peerLog(peer, "GET  handshake, invalid");
        return HS_CLOSE;
    }
    if (left < TR_HANDSHAKE_SIZE)
        return HS_WAIT;
    if (memcmp(p + 4, "Torrent protocol", 16) != 0) {
        tr_peerLog(peer, "GET  handshake, invalid");
        return HS_CLOSE;
    }
    if (memcmp(p + 28, tor->info.hash, 20) != 0) {
        printf("GET  handshake, wrong torrent hash\n");
        return HS_CLOSE;
    }
    if (memcmp(p + 48, tor->peerId, 20) == 0) {
        printf("GET  handshake, that is us\n");
        return HS_CLOSE;
    }
    peer->status = PEER_STATUS_CONNECTED;
    peer->connectedDate = tr_peerNow();
    memcpy(peer->id, p + 48, 20);
    if (tr_blameBanned(tor, peer)) {
        tr_peerLog(peer, "GET  handshake, banned peer");
        return HS_CLOSE;
    }
    if (tr_peer_t *other = other_with_id(tor, peer)) {
        if (!newer_stays(tor, peer, other))
            return HS_CLOSE;
        other->connecting = PEER_CONNECT_FAILED;  // removed at its next pulse
    }
    free(tr_clientForId(peer->id));
    queue_message(peer, MSG_BITFIELD, tr_cpPieceBitfield(tor->completion), bitfield_bytes(tor));
    tr_peerLog(peer, "SEND bitfield");
    return HS_DONE;
}

// ---- message handlers ----------------------------------------------------
// Each gets the length prefix L and the payload (L - 1 bytes after the id);
// 0 keeps the peer, 1 ends the connection.

int on_choke(tr_torrent_t *tor, tr_peer_t *peer, uint32_t len, bool choke)
{
    const char *un = choke ? "" : "un";
    if (len != 1) {
        tr_peerLog(peer, "GET  %schoke, invalid", un);
        return 1;
    }
    tr_peerLog(peer, "GET  %schoke", un);
    if (!choke) {
        peer->peerChoking = 0;
        return 0;
    }
    peer->peerChoking = 1;
    for (int k = 0; k < peer->inRequestCount; k++)
        tr_cpDownloaderRem(tor->completion, tr_peerBlockOf(tor, peer->inRequests[k].index, peer->inRequests[k].begin));
    peer->inRequestCount = 0;
    return 0;
}

int on_interest(tr_peer_t *peer, uint32_t len, bool interested)
{
    const char *un = interested ? "" : "un";
    if (len != 1) {
        tr_peerLog(peer, "GET  %sinterested, invalid", un);
        return 1;
    }
    tr_peerLog(peer, "GET  %sinterested", un);
    peer->peerInterested = interested ? 1 : 0;
    return 0;
}

int on_have(tr_torrent_t *tor, tr_peer_t *peer, uint32_t len, const uint8_t *payload)
{
    if (len != 5) {
        tr_peerLog(peer, "GET  have, invalid");
        return 1;
    }
    int index = get_int(payload);
    if (!piece_in_torrent(tor, index)) {
        tr_peerLog(peer, "GET  have %d, out of range", index);
        return 1;
    }
    if (!ensure_bitfield(tor, peer))
        return 1;
    set_bit(peer->bitfield, index);
    tr_peerUpdateInterest(tor, peer);
    return 0;
}

int on_bitfield(tr_torrent_t *tor, tr_peer_t *peer, uint32_t len, const uint8_t *payload)
{
    const int bytes = bitfield_bytes(tor);
    if (len != (uint32_t)bytes + 1) {
        tr_peerLog(peer, "GET  bitfield, wrong size");
        return 1;
    }
    const int spare = tor->info.pieceCount % 8;
    if (spare != 0 && (payload[bytes - 1] & ((1u << (8 - spare)) - 1)) != 0) {
        tr_peerLog(peer, "GET  bitfield, spare bits set");
        return 1;
    }
    tr_peerLog(peer, "GET  bitfield, ok");
    if (!ensure_bitfield(tor, peer))
        return 1;
    memcpy(peer->bitfield, payload, (size_t)bytes);
    tr_peerUpdateInterest(tor, peer);
    return 0;
}

int on_request(tr_torrent_t *tor, tr_peer_t *peer, uint32_t len, const uint8_t *payload)
{
    if (len != 13) {
        tr_peerLog(peer, "GET  request, invalid");
        return 1;
    }
    tr_request_t r = {get_int(payload), get_int(payload + 4), get_int(payload + 8)};
    if (!range_in_torrent(tor, r.index, r.begin, r.length)) {
        tr_peerLog(peer, "GET  request %d/%d (%d bytes), out of range", r.index, r.begin, r.length);
        return 1;
    }
    if (peer->amChoking) {
        // Requests in flight when our choke left are answered with one more
        // choke at most; a remote that keeps asking regardless is flooding.
        if (++peer->chokedRequests > TR_PEER_CHOKED_REQUESTS_FACTOR * tr_peerMaxOutRequests(peer)) {
            tr_peerLog(peer, "GET  request while choked, %d of them", peer->chokedRequests);
            return 1;
        }
        if (!peer->chokeQueued) {
            const uint8_t choke[5] = {0, 0, 0, 1, MSG_CHOKE};
            if (tr_peerQueueMessage(peer, choke, sizeof choke) != 0)
                return 1;
            peer->chokeQueued = 1;
            tr_peerLog(peer, "SEND %schoke", "");
        }
        return 0;
    }
    tr_peerLog(peer, "GET  request %d/%d (%d bytes)", r.index, r.begin, r.length);
    if (r.length > MAX_REQUEST_LENGTH || tr_peerQueueRequest(peer, r) != 0)
        return 1;
    peer->tradeDate = tr_peerNow();  // it trades: not a turnover candidate
    return 0;
}

int on_cancel(tr_peer_t *peer, uint32_t len, const uint8_t *payload)
{
    if (len != 13) {
        tr_peerLog(peer, "GET  cancel, invalid");
        return 1;
    }
    tr_request_t r = {get_int(payload), get_int(payload + 4), get_int(payload + 8)};
    tr_peerLog(peer, "GET  cancel %d/%d (%d bytes)", r.index, r.begin, r.length);
    for (int k = 0; k < peer->outRequestCount; k++) {
        const tr_request_t &q = peer->outRequests[k];
        if (q.index == r.index && q.begin == r.begin && q.length == r.length) {
            drop_request(peer->outRequests, &peer->outRequestCount, k);
            break;
        }
    }
    return 0;
}

int on_port(tr_peer_t *peer, uint32_t len, const uint8_t *payload)
{
    if (len != 3) {
        tr_peerLog(peer, "GET  port, invalid");
        return 1;
    }
    tr_peerLog(peer, "GET  port %d", payload[0] << 8 | payload[1]);
    return 0;
}

// Other peers that also asked for this block, beyond their first request,
// are told to cancel it.
void cancel_duplicates(tr_torrent_t *tor, int block)
{
    for (int i = 0; i < tor->peerCount; i++) {
        tr_peer_t *other = tor->peers[i];
        if (other->inRequestCount < 2)
            continue;
        for (int k = 1; k < other->inRequestCount; k++) {
            tr_request_t r = other->inRequests[k];
            if (tr_peerBlockOf(tor, r.index, r.begin) != block)
                continue;
            tr_peerQueueInts(other, MSG_CANCEL, 3, r.index, r.begin, r.length);
            tr_peerLog(other, "SEND cancel %d/%d (%d bytes)", r.index, r.begin, r.length);
            drop_request(other->inRequests, &other->inRequestCount, k);
            tr_cpDownloaderRem(tor->completion, block);
            break;
        }
    }
}

void announce_piece(tr_torrent_t *tor, int index)
{
    for (int i = 0; i < tor->peerCount; i++) {
        tr_peer_t *other = tor->peers[i];
        if (other->status != PEER_STATUS_CONNECTED)
            continue;
        tr_peerQueueInts(other, MSG_HAVE, 1, index, 0, 0);
        tr_peerLog(other, "SEND have %d", index);
        tr_peerUpdateInterest(tor, other);
    }
}

// Marks the block held and stores it. False when it could not be stored: the
// block is then not held. It is asked for again once storage works: while
// storage has failed, no block is requested (engine/peerpulse), and the
// failure is logged once by storage, not here per block.
bool store_block(tr_torrent_t *tor, tr_peer_t *peer, int block, int index, int begin, int n,
                 const uint8_t *data)
{
    tr_cpBlockAdd(tor->completion, block);
    tr_blameBlock(tor, block, peer);
    // tr_ioWrite drops the torrent lock around the file write.
    if (tor->io && tr_ioWrite(tor->io, index, begin, n, data) == 0)
        return true;
    tr_cpBlockRem(tor->completion, block);
    if (!tor->io || !tor->io->failed)
        tr_peerLog(peer, "could not store block %d/%d", index, begin);
    return false;
}

int on_piece(tr_torrent_t *tor, tr_peer_t *peer, uint32_t len, const uint8_t *payload)
{
    if (len < 9) {
        tr_peerLog(peer, "GET  piece, invalid");
        return 1;
    }
    const int index = get_int(payload), begin = get_int(payload + 4);
    const int n = (int)len - 9;
    const uint8_t *data = payload + 8;
    tr_peerLog(peer, "GET  piece %d/%d (%d bytes)", index, begin, n);
    if (peer->inRequestCount == 0) {
        tr_peerLog(peer, "not expecting a block");
        return 0;
    }
    if (peer->inRequests[0].index != index || peer->inRequests[0].begin != begin) {
        int k = 1;
        while (k < peer->inRequestCount && (peer->inRequests[k].index != index || peer->inRequests[k].begin != begin))
            k++;
        if (k == peer->inRequestCount) {
            tr_peerLog(peer, "wrong block (expecting %d/%d)", peer->inRequests[0].index, peer->inRequests[0].begin);
            return 0;
        }
        if (peer->carrier && peer->carrier->blocksAnyOrder) {
            // Standard clients answer requests in any order (their disk reads
            // finish out of order): the block moves to the front, and the
            // requests before it stay outstanding.
            const tr_request_t hit = peer->inRequests[k];
            memmove(&peer->inRequests[1], &peer->inRequests[0], (size_t)k * sizeof(tr_request_t));
            peer->inRequests[0] = hit;
        } else {
            tr_peerLog(peer, "block was expected later");
            for (int j = 0; j < k; j++)
                tr_cpDownloaderRem(tor->completion,
                                   tr_peerBlockOf(tor, peer->inRequests[j].index, peer->inRequests[j].begin));
            memmove(&peer->inRequests[0], &peer->inRequests[k], (size_t)(peer->inRequestCount - k) * sizeof(tr_request_t));
            peer->inRequestCount -= k;
        }
    }
    if (n != peer->inRequests[0].length) {
        tr_peerLog(peer, "wrong size (expecting %d)", peer->inRequests[0].length);
        return 1;
    }
    // Bytes count as downloaded once their piece is stored and checked
    // (engine/io), not on arrival: a block thrown away is no progress.
    peer->tradeDate = tr_peerNow();  // it trades: not a turnover candidate
    // The request was made by this node, so index and begin lie in the torrent.
    const int block = tr_peerBlockOf(tor, index, begin);
    if (tr_cpBlockIsComplete(tor->completion, block)) {
        tr_peerLog(peer, "have this block already");
    } else if (store_block(tor, peer, block, index, begin, n, data)) {
        cancel_duplicates(tor, block);
        if (tr_cpPieceIsComplete(tor->completion, index))
            announce_piece(tor, index);
    }
    // Our own request is done either way: its count is released.
    tr_cpDownloaderRem(tor->completion, block);
    drop_request(peer->inRequests, &peer->inRequestCount, 0);
    return 0;
}

int handle_message(tr_torrent_t *tor, tr_peer_t *peer, uint32_t len, const uint8_t *msg)
{
    const uint8_t id = msg[0];
    const uint8_t *payload = msg + 1;
    switch (id) {
    case MSG_CHOKE:
        return on_choke(tor, peer, len, true);
    case MSG_UNCHOKE:
        return on_choke(tor, peer, len, false);
    case MSG_INTERESTED:
        return on_interest(peer, len, true);
    case MSG_NOT_INTERESTED:
        return on_interest(peer, len, false);
    case MSG_HAVE:
        return on_have(tor, peer, len, payload);
    case MSG_BITFIELD:
        return on_bitfield(tor, peer, len, payload);
    case MSG_REQUEST:
        return on_request(tor, peer, len, payload);
    case MSG_PIECE:
        return on_piece(tor, peer, len, payload);
    case MSG_CANCEL:
        return on_cancel(peer, len, payload);
    case MSG_PORT:
        return on_port(peer, len, payload);
    }
    tr_peerLog(peer, "Unknown message '%d'", id);
    return 1;
}

}  // namespace

uint32_t tr_peerGetInt(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void tr_peerPutInt(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

int tr_peerBlocksPerPiece(const tr_torrent_t *tor)
{
    return tor->info.pieceSize / tor->blockSize;
}

int tr_peerBlockOf(const tr_torrent_t *tor, int index, int begin)
{
    return begin / tor->blockSize + index * tr_peerBlocksPerPiece(tor);
}

void tr_peerQueueInts(tr_peer_t *peer, uint8_t id, int count, int a, int b, int c)
{
    uint8_t payload[12];
    tr_peerPutInt(payload, (uint32_t)a);
    tr_peerPutInt(payload + 4, (uint32_t)b);
    tr_peerPutInt(payload + 8, (uint32_t)c);
    queue_message(peer, id, payload, 4 * count);
}

int tr_peerParse(tr_torrent_t *tor, tr_peer_t *peer)
{
    int done = 0;  // bytes of buf consumed
    while (peer->pos - done >= 4) {
        const uint8_t *p = peer->buf + done;
        const int left = peer->pos - done;
        if (peer->status == PEER_STATUS_HANDSHAKE) {
            int rc = check_handshake(tor, peer, p, left);
            if (rc == HS_WAIT)
                break;
            if (rc == HS_CLOSE)
                return TR_PARSE_CLOSE;
            done += TR_HANDSHAKE_SIZE;
            continue;
        }
        const uint32_t len = tr_peerGetInt(p);
        if (len == MARKER_LENGTH) {
            marker_answer a = classify_255(tor, p, left);
            if (a == NEED_MORE)
                break;
            if (a == IS_MARKER) {
                done += 4;
                if (tor->status & TR_STATUS_SEED) {
                    printf("peer completion!\n");
                    return TR_PARSE_COMPLETE;
                }
                continue;
            }
        }
        if (len > (uint32_t)tor->blockSize + 9)
            return TR_PARSE_CLOSE;
        if (len == 0) {
            done += 4;
            continue;
        }
        if ((uint32_t)(left - 4) < len)
            break;
        done += 4 + (int)len;
        // handle_message may drop the torrent lock (piece storage); nobody
        // else touches this peer's receive buffer meanwhile.
        if (handle_message(tor, peer, len, p + 4) != 0)
            return TR_PARSE_CLOSE;
    }
    if (done > 0) {
        memmove(peer->buf, peer->buf + done, (size_t)(peer->pos - done));
        peer->pos -= done;
    }
    return TR_PARSE_KEEP;
}

void tr_peerUpdateInterest(tr_torrent_t *tor, tr_peer_t *peer)
{
    bool interesting = false;
    if (peer->bitfield) {
        const uint8_t *ours = tr_cpPieceBitfield(tor->completion);
        for (int i = 0, n = bitfield_bytes(tor); i < n && !interesting; i++)
            interesting = (peer->bitfield[i] & ~ours[i]) != 0;
    }
    if (interesting == (peer->amInterested != 0))
        return;
    const uint8_t msg[5] = {0, 0, 0, 1, (uint8_t)(interesting ? MSG_INTERESTED : MSG_NOT_INTERESTED)};
    tr_peerQueueMessage(peer, msg, sizeof msg);
    peer->amInterested = interesting ? 1 : 0;
    tr_peerLog(peer, "SEND %sinterested", interesting ? "" : "un");
}
