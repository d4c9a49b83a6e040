#include "engine/peerpulse.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <atomic>
#include <vector>

#include "engine/blame.h"
#include "engine/completion.h"
#include "engine/io.h"
#include "engine/net.h"
#include "engine/peer.h"
#include "engine/peerparse.h"
#include "engine/peerpulse_test.h"
#include "engine/ratecontrol.h"
#include "engine/tasktime.h"
#include "engine/torrent.h"

int kest_thread_run;

namespace {

enum {
    PULSE_INTERVAL_MS = 1000,
    CONNECT_TIMEOUT_MS = 90000,
    READ_TIMEOUT_MS = 180000,
    UPLOADER_TIMEOUT_MS = 60000,
    KEEPALIVE_MS = 120000,
    TCP_CONNECT_TIMEOUT_MS = 10000,
    CROWDED_PEER_COUNT = 59,
    RARITY_START = TR_MAX_PEER_COUNT + 1,
    END_PHASE_START = 255,
};

const char NODE_PREFIX[] = "-VI0005-";  // peer ids of nodes of our own kind

int block_of(const tr_torrent_t *tor, const tr_request_t &r)
{
    return tr_peerBlockOf(tor, r.index, r.begin);
}

bool torrent_complete(const tr_torrent_t *tor)
{
    return tor->completion->completeBlocks == tor->blockCount;
}

// Storage drops the torrent lock around file transfers. While an exchange
// step is inside such a transfer (or waiting to start one) it still holds
// pointers to a peer, so the pulse must not destroy peers then.
bool storage_in_flight(const tr_torrent_t *tor)
{
    return tor->io && (tor->io->busy || tor->io->waiters > 0);
}

bool drop_peer(tr_torrent_t *tor, int i)
{
    return tr_peerDrop(tor, i) != 0;
}

// ---- torrent pulse ---------------------------------------------------------

// A tracker peer is reached by the node name in its id, so the id must be a
// whole 20 characters and not our own.
bool id_is_usable(const tr_torrent_t *tor, const tr_peer_t *peer)
{
    return memcmp(peer->id, tor->peerId, 20) != 0 && memchr(peer->id, 0, 20) == nullptr;
}

void queue_keepalive(tr_torrent_t *tor, tr_peer_t *peer, uint64_t now)
{
    // A seeding node tells nodes of its own kind that it is complete instead.
    bool marker = (tor->status & TR_STATUS_SEED) && memmem(peer->id, 20, NODE_PREFIX, 8) != nullptr;
    const uint8_t msg[4] = {0, 0, 0, (uint8_t)(marker ? 255 : 0)};
    tr_peerQueueMessage(peer, msg, sizeof msg);
    if (!marker)
        tr_peerLog(peer, "SEND keep-alive");
    peer->keepAlive = now;
}

// Queues our handshake in front of anything queued and wakes the peer's
// driver, which sends it. The remote's handshake is checked from now on.
void queue_handshake(tr_torrent_t *tor, tr_peer_t *peer)
{
    uint8_t hs[TR_HANDSHAKE_SIZE];
    hs[0] = 19;
    memcpy(hs + 1, "BitTorrent protocol", 19);
    memset(hs + 20, 0, 8);
    memcpy(hs + 28, tor->info.hash, 20);
    memcpy(hs + 48, tor->peerId, 20);
    printf("SEND handshake ing!\n");
    const int queued = peer->outMessagesPos;
    if (tr_peerQueueMessage(peer, hs, sizeof hs) != 0)
        return;  // marked failed: the next pulse removes it
    if (queued > 0) {
        memmove(peer->outMessages + sizeof hs, peer->outMessages, (size_t)queued);
        memcpy(peer->outMessages, hs, sizeof hs);
    }
    printf("SEND handshake\n");
    peer->status = PEER_STATUS_HANDSHAKE;
    tr_peerWake(peer);
}

// One peer's share of the pulse. False when the peer was removed.
bool pulse_peer(tr_torrent_t *tor, int i, uint64_t now)
{
    tr_peer_t *peer = tor->peers[i];
    if (!peer->carrier)
        return !drop_peer(tor, i);
    if (peer->carrier->byNodeId && peer->status == PEER_STATUS_IDLE && !id_is_usable(tor, peer))
        return !drop_peer(tor, i);
    if (peer->connecting == PEER_CONNECT_FAILED)
        return !drop_peer(tor, i);
    const char *timeout = nullptr;
    if (peer->status != PEER_STATUS_CONNECTED && now > peer->date + CONNECT_TIMEOUT_MS)
        timeout = "connection timeout";
    else if (now > peer->date + READ_TIMEOUT_MS)
        timeout = "read timeout";
    else if (peer->inRequestCount > 0 && now > peer->date + UPLOADER_TIMEOUT_MS)
        timeout = "bad uploader";
    // Our own TCP connect gets 10 s for the remote's handshake.
    else if (peer->connectDate && peer->status != PEER_STATUS_CONNECTED && now > peer->connectDate + TCP_CONNECT_TIMEOUT_MS)
        timeout = "tcp connect timeout";
    // Its transport has taken nothing of ours for a minute: a remote that
    // reads (or acknowledges) nothing must not hold our queues.
    else if (peer->sendStalledSince && now > peer->sendStalledSince + TR_PEER_SEND_STALL_MS)
        timeout = "send stalled";
    if (timeout) {
        printf("%s\n", timeout);
        return !drop_peer(tor, i);
    }
    if (peer->status == PEER_STATUS_CONNECTED && now > peer->keepAlive + KEEPALIVE_MS)
        queue_keepalive(tor, peer, now);
    if (peer->status == PEER_STATUS_IDLE && !peer->carrier->connect(tor, i))
        return false;
    if (peer->status == PEER_STATUS_CONNECTING && peer->carrier->ready(peer))
        queue_handshake(tor, peer);
    return true;
}

// ---- block choice ------------------------------------------------------------

// Bitfield byte v spread over 8 counter bytes, one per piece in wire order:
// counter byte j (in memory) is 1 when bit 7 - j of v is set.
uint64_t spread(uint8_t v)
{
    static const std::array<uint64_t, 256> table = [] {
        std::array<uint64_t, 256> t{};
        for (int v = 0; v < 256; v++) {
            uint8_t bytes[8];
            for (int j = 0; j < 8; j++)
                bytes[j] = (uint8_t)((v >> (7 - j)) & 1);
            memcpy(&t[(size_t)v], bytes, 8);
        }
        return t;
    }();
    return table[v];
}

// How many peers of the table have each piece: one counter byte per piece
// (at most 60 peers, so no byte overflows into the next), 8 pieces added
// per step. Byte p of the result is piece p's count.
std::vector<uint64_t> availability(const tr_torrent_t *tor)
{
    const size_t bytes = (size_t)(tor->info.pieceCount + 7) / 8;
    std::vector<uint64_t> counts(bytes);
    for (int k = 0; k < tor->peerCount; k++) {
        const uint8_t *bf = tor->peers[k]->bitfield;
        if (!bf)
            continue;
        for (size_t i = 0; i < bytes; i++)
            if (bf[i])
                counts[i] += spread(bf[i]);
    }
    return counts;
}

// How many peers have the piece, counted until it exceeds enough.
int rarity(const tr_torrent_t *tor, int piece, int enough)
{
    int count = 0;
    for (int k = 0; k < tor->peerCount && count <= enough; k++) {
        const uint8_t *bf = tor->peers[k]->bitfield;
        if (bf && tr_peerHasPiece(bf, piece))
            count++;
    }
    return count;
}

// Among the pieces that the peer has and that have blocks nobody holds or
// requests: those with the fewest such blocks, then the rarest of those,
// then one of them at random.
int choose_nearly_complete(tr_torrent_t *tor, const tr_peer_t *peer, const uint8_t *bf)
{
    const tr_completion_t *cp = tor->completion;
    const bool suspects = tr_blameSuspectCount(tor) > 0;
    const uint64_t now = suspects ? tr_peerNow() : 0;
    std::vector<int> fewest;
    int least = tr_peerBlocksPerPiece(tor) + 1;
    for (int p = 0; p < tor->info.pieceCount; p++) {
        const int missing = cp->missingBlocks[p];
        if (missing <= 0 || missing > least || !tr_peerHasPiece(bf, p))
            continue;
        if (suspects && !tr_blameMayAsk(tor, peer, p, now))
            continue;
        if (missing < least) {
            least = missing;
            fewest.clear();
        }
        fewest.push_back(p);
    }
    if (fewest.empty())
        return -1;
    // With many candidates, counting every piece at once is cheaper than
    // counting each candidate; both give the same counts.
    std::vector<uint64_t> counts;
    if (fewest.size() > (size_t)(tor->info.pieceCount + 7) / 8)
        counts = availability(tor);
    const uint8_t *count_of = reinterpret_cast<const uint8_t *>(counts.data());
    std::vector<int> rarest;
    int lowest = RARITY_START;
    for (int p : fewest) {
        const int count = count_of ? count_of[p] : rarity(tor, p, lowest);
        if (count > lowest)
            continue;
        if (count < lowest) {
            lowest = count;
            rarest.clear();
        }
        rarest.push_back(p);
    }
    return tr_cpMissingBlockInPiece(cp, rarest[(size_t)tr_rand((int)rarest.size())]);
}

// End phase: the least-requested missing block among the pieces the peer
// has, the lowest piece winning ties. It runs only when none of those pieces
// has a missing block that nobody requests, so no count is below 1 and the
// first block found with 1 request is the answer.
int choose_end_phase(tr_torrent_t *tor, const tr_peer_t *peer, const uint8_t *bf)
{
    const tr_completion_t *cp = tor->completion;
    const bool suspects = tr_blameSuspectCount(tor) > 0;
    const uint64_t now = suspects ? tr_peerNow() : 0;
    int best = -1, fewest = END_PHASE_START;
    for (int p = 0; p < tor->info.pieceCount && fewest > 1; p++) {
        if (!tr_peerHasPiece(bf, p) || tr_cpPieceIsComplete(cp, p))
            continue;
        if (suspects && !tr_blameMayAsk(tor, peer, p, now))
            continue;
        int count = 0;
        const int block = tr_cpMostMissingBlockInPiece(cp, p, &count);
        if (block >= 0 && count < fewest) {
            best = block;
            fewest = count;
        }
    }
    return best;
}

// ---- exchange step -------------------------------------------------------------

// PEER_FAILED: the peer should go but storage has the lock released, so it
// is marked failed and left in the table for the pulse.
enum send_state { SENT_ALL, SEND_LATER, PEER_REMOVED, PEER_FAILED };

// One send through the peer's carrier; a refusal (the transport has no
// room) starts the stall clock, progress stops it.
uint32_t send_chunk(tr_peer_t *peer, const uint8_t *data, int length)
{
    const uint32_t ret = peer->carrier->send(peer, data, length);
    if (ret & TR_NET_AGAIN) {
        if (!peer->sendStalledSince)
            peer->sendStalledSince = tr_peerNow();
    } else if (!(ret & TR_NET_CLOSED)) {
        peer->sendStalledSince = 0;
    }
    return ret;
}

send_state send_messages(tr_torrent_t *tor, int i, const char *failure = "tr_netSend!")
{
    tr_peer_t *peer = tor->peers[i];
    int sent = 0;
    send_state state = SENT_ALL;
    while (sent < peer->outMessagesPos) {
        const uint32_t ret = send_chunk(peer, peer->outMessages + sent, peer->outMessagesPos - sent);
        if (ret & TR_NET_CLOSED) {
            printf("%s\n", failure);
            return drop_peer(tor, i) ? PEER_REMOVED : PEER_FAILED;
        }
        if (ret & TR_NET_AGAIN) {
            state = SEND_LATER;
            break;
        }
        sent += (int)ret;
    }
    if (sent > 0) {
        memmove(peer->outMessages, peer->outMessages + sent, (size_t)(peer->outMessagesPos - sent));
        peer->outMessagesPos -= sent;
    }
    // Our choke answering a request has left: the next such request may be
    // answered again.
    if (peer->outMessagesPos == 0)
        peer->chokeQueued = 0;
    return state;
}

// Puts the piece message for the peer's first queued request into outBlock.
// False when nothing was loaded (choked, no request, piece not held).
bool load_block(tr_torrent_t *tor, tr_peer_t *peer)
{
    if (peer->amChoking || peer->outRequestCount == 0 || !tor->io)
        return false;
    const tr_request_t r = peer->outRequests[0];
    memmove(&peer->outRequests[0], &peer->outRequests[1], (size_t)(peer->outRequestCount - 1) * sizeof(tr_request_t));
    peer->outRequestCount--;
    if (!tr_cpPieceIsComplete(tor->completion, r.index))
        return false;
    if (!peer->outBlock)
        peer->outBlock = static_cast<uint8_t *>(malloc(TR_PEER_OUT_BLOCK_SIZE));
    if (!peer->outBlock)
        return false;
    uint8_t *msg = peer->outBlock;
    tr_peerPutInt(msg, (uint32_t)r.length + 9);
    msg[4] = 7;
    tr_peerPutInt(msg + 5, (uint32_t)r.index);
    tr_peerPutInt(msg + 9, (uint32_t)r.begin);
    // tr_ioRead drops the torrent lock around the file read. A block that
    // could not be read is not sent: storage shows the failure (and forgets
    // a piece it cannot read), the task goes on.
    if (tr_ioRead(tor->io, r.index, r.begin, r.length, msg + 13) != 0)
        return false;
    peer->outBlockSize = r.length + 13;
    peer->outBlockStart = 0;
    peer->outBlockLoaded = 1;
    return true;
}

send_state send_block_part(tr_torrent_t *tor, int i)
{
    tr_peer_t *peer = tor->peers[i];
    if (!tr_rcCanTransfer(tor->globalUpload))
        return SEND_LATER;
    const uint32_t ret = send_chunk(peer, peer->outBlock + peer->outBlockStart, peer->outBlockSize);
    if (ret & TR_NET_CLOSED) {
        printf("tr_netSend1111!\n");
        peer->connecting = PEER_CONNECT_FAILED;
        return drop_peer(tor, i) ? PEER_REMOVED : PEER_FAILED;
    }
    if (ret & TR_NET_AGAIN)
        return SEND_LATER;
    const int n = (int)ret;
    peer->outBlockStart += n;
    peer->outBlockSize -= n;
    if (peer->outBlockSize == 0) {
        peer->outBlockLoaded = 0;
        peer->outBlockSending = 0;
    } else {
        peer->outBlockSending = 1;
    }
    tr_rcTransferred(tor->upload, n);
    tr_rcTransferred(tor->globalUpload, n);
    tor->uploaded += (uint64_t)n;
    return SENT_ALL;
}

// Sends queued messages and requested blocks until something stops it:
// SEND_LATER, or what became of the peer.
send_state send_to_peer(tr_torrent_t *tor, int i)
{
    tr_peer_t *peer = tor->peers[i];
    for (;;) {
        if (!peer->outBlockSending) {
            send_state s = send_messages(tor, i);
            if (s != SENT_ALL)
                return s;
            if (!peer->outBlockLoaded && !load_block(tor, peer))
                return SEND_LATER;
        }
        send_state s = send_block_part(tor, i);
        if (s != SENT_ALL)
            return s;
    }
}

bool already_requested(const tr_torrent_t *tor, const tr_peer_t *peer, int block)
{
    for (int k = 0; k < peer->inRequestCount; k++)
        if (block_of(tor, peer->inRequests[k]) == block)
            return true;
    return false;
}

void request_block(tr_torrent_t *tor, tr_peer_t *peer, int block)
{
    const int bpp = tr_peerBlocksPerPiece(tor);
    tr_request_t r = {block / bpp, (block % bpp) * tor->blockSize, tor->blockSize};
    const int tail = (int)(tor->info.totalSize % (uint64_t)tor->blockSize);
    if (block == tor->blockCount - 1 && tail != 0)
        r.length = tail;
    peer->inRequests[peer->inRequestCount++] = r;
    tr_peerQueueInts(peer, 6, 3, r.index, r.begin, r.length);
    tr_cpDownloaderAdd(tor->completion, block);
    tr_peerLog(peer, "SEND request %d/%d (%d bytes)", r.index, r.begin, r.length);
}

// While storage has failed, the requests out at the peer are cancelled:
// their blocks could not be stored, and asking again at once would fetch
// them again and again.
void withdraw_requests(tr_torrent_t *tor, tr_peer_t *peer)
{
    for (int k = 0; k < peer->inRequestCount; k++) {
        const tr_request_t &r = peer->inRequests[k];
        tr_peerQueueInts(peer, 8, 3, r.index, r.begin, r.length);
        tr_cpDownloaderRem(tor->completion, block_of(tor, r));
    }
    if (peer->inRequestCount > 0)
        tr_peerLog(peer, "SEND cancel of %d requests: storage has failed", peer->inRequestCount);
    peer->inRequestCount = 0;
}

// Keeps the peer's request depth outstanding at it; none while storage has
// failed. False when the peer was removed to make room (it may also be left
// marked failed).
bool request_from_peer(tr_torrent_t *tor, int i)
{
    tr_peer_t *peer = tor->peers[i];
    if (tor->io && tor->io->failed) {
        withdraw_requests(tor, peer);
        return true;
    }
    if (!peer->amInterested) {
        if (torrent_complete(tor) || tor->peerCount < CROWDED_PEER_COUNT)
            return true;
        printf("not interesting\n");
        return !drop_peer(tor, i);
    }
    const int depth = tr_peerRequestDepth(peer);
    while (!peer->peerChoking && peer->inRequestCount < depth) {
        const int block = tr_peerChooseBlock(tor, peer);
        if (block < 0 || already_requested(tor, peer, block))
            break;
        request_block(tor, peer, block);
    }
    return true;
}

// The exchange for connected peer i. False when it is gone from the table.
bool exchange_with(tr_torrent_t *tor, int i)
{
    send_state s = send_to_peer(tor, i);
    if (s == PEER_REMOVED || s == PEER_FAILED)
        return s == PEER_FAILED;
    if (!request_from_peer(tor, i))
        return false;
    // The requests just made leave at once, rather than with the next exchange.
    if (tor->peers[i]->outMessagesPos == 0 || tor->peers[i]->connecting == PEER_CONNECT_FAILED)
        return true;
    return send_to_peer(tor, i) != PEER_REMOVED;
}

// Whether the peer has a piece that the torrent still lacks: without one,
// a block choice for it can find nothing.
bool has_wanted_piece(const tr_torrent_t *tor, const tr_peer_t *peer)
{
    const uint8_t *theirs = peer->bitfield;
    const uint8_t *ours = tor->completion ? tor->completion->pieceBitfield : nullptr;
    if (!theirs || !ours)
        return false;
    const int bytes = (tor->info.pieceCount + 7) / 8;
    for (int k = 0; k < bytes; k++)
        if (theirs[k] & ~ours[k])
            return true;
    return false;
}

// The pass wakes a peer's driver when it has something to send, or room
// to ask for blocks that it can give: a wake costs its driver an empty
// read, the torrent lock and a block choice.
bool worth_waking(const tr_torrent_t *tor, const tr_peer_t *peer)
{
    if (!tr_peerWantsExchange(peer))
        return false;
    const bool only_to_ask = peer->status == PEER_STATUS_CONNECTED && peer->outMessagesPos == 0
                             && !peer->outBlockLoaded && (peer->amChoking || peer->outRequestCount == 0);
    return !only_to_ask || has_wanted_piece(tor, peer);
}

}  // namespace

int tr_peerChooseBlock(tr_torrent_t *tor, tr_peer_t *peer)
{
    if (!peer->bitfield)
        return -1;
    const int block = choose_nearly_complete(tor, peer, peer->bitfield);
    return block >= 0 ? block : choose_end_phase(tor, peer, peer->bitfield);
}

void tr_peerPulse(tr_torrent_t *tor)
{
    const uint64_t now = tr_peerNow();
    if (now <= tor->date + PULSE_INTERVAL_MS)
        return;
    tor->date = now;
    for (int i = 0; i < tor->peerCount;)
        if (pulse_peer(tor, i, now))
            i++;
}

void tr_peerPass(tr_torrent_t *tor)
{
    tr_peerPulse(tor);
    if ((tor->status & TR_STATUS_STOPPING) || !tor->io)
        return;
    for (int i = 0; i < tor->peerCount; i++)
        if (worth_waking(tor, tor->peers[i]))
            tr_peerWake(tor->peers[i]);
}

void tr_peerExchange(tr_torrent_t *tor)
{
    for (int i = 0; i < tor->peerCount;)
        i += tr_peerExchangeOne(tor, i);
}

int tr_peerExchangeOne(tr_torrent_t *tor, int i)
{
    if ((tor->status & TR_STATUS_STOPPING) || !tor->io)
        return 1;
    tr_peer_t *peer = tor->peers[i];
    if (!peer->carrier || peer->connecting == PEER_CONNECT_FAILED)
        return 1;
    // Our handshake (and what the parser queued after it) goes as soon as
    // it is queued; blocks and requests only once the remote's is checked.
    if (peer->status == PEER_STATUS_HANDSHAKE)
        return send_messages(tor, i, "SEND handshake fail!") == PEER_REMOVED ? 0 : 1;
    if (peer->status != PEER_STATUS_CONNECTED)
        return 1;
    return exchange_with(tor, i) ? 1 : 0;
}

void tr_peerEndTurn(tr_torrent_t *tor, tr_peer_t *peer, int broken)
{
    // Storage may have released the lock while the parser stored blocks, so
    // the table may have moved: the peer is looked up again.
    int i = tr_peerIndex(tor, peer);
    if (i < 0)
        return;
    if (broken)
        tr_peerDrop(tor, i);
    else
        tr_peerExchangeOne(tor, i);
}

int tr_peerDrop(tr_torrent_t *tor, int i)
{
    if (storage_in_flight(tor)) {
        tor->peers[i]->connecting = PEER_CONNECT_FAILED;
        return 0;
    }
    tr_peerRem(tor, i);
    return 1;
}
