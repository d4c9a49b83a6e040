#include "engine/blame.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <new>
#include <unordered_map>
#include <vector>

#include "engine/peer.h"
#include "engine/sha1.h"
#include "engine/torrent.h"

namespace {

enum { RECORDS_PER_BLOCK = 4 };

// A peer as the blame knows it: by node id when it is reached by id (its
// address is a NAT's, shared by many), else by address.
struct peer_key {
    uint8_t id[20];
    uint32_t addr;
    bool byId;
    bool operator==(const peer_key &o) const
    {
        return byId == o.byId && (byId ? memcmp(id, o.id, 20) == 0 : addr == o.addr);
    }
};

struct known_peer {
    peer_key key;
    int strikes;
    bool banned;
};

// What a failed piece's blocks held, and who sent them.
struct block_record {
    int who;
    std::array<uint8_t, 20> digest;
};

struct retry_state {
    uint64_t until = 0;  // no requests before this
    int keeper = -1;     // the one peer that fetches it again
    std::vector<std::vector<block_record>> blocks;
    std::vector<int> struck;  // one entry per strike this piece still costs
    bool supplied_by(int who) const
    {
        for (const auto &records : blocks)
            for (const block_record &r : records)
                if (r.who == who)
                    return true;
        return false;
    }
};

peer_key key_of(const tr_peer_t *peer)
{
    peer_key k = {};
    k.byId = !peer->carrier || peer->carrier->byNodeId;
    memcpy(k.id, peer->id, 20);
    k.addr = peer->addr;
    return k;
}

std::array<uint8_t, 20> digest_of(const uint8_t *data, int size)
{
    SHA1_CTX ctx;
    std::array<uint8_t, 20> d;
    sha1_init(&ctx);
    sha1_update(&ctx, data, (size_t)size);
    sha1_finish(&ctx, d.data());
    return d;
}

}  // namespace

struct tr_blame_t {
    int blocksPerPiece;
    std::vector<known_peer> peers;
    std::unordered_map<int, std::vector<int>> suppliers;  // piece -> who sent each block
    std::unordered_map<int, retry_state> retries;         // failed pieces

    int find(const peer_key &k) const
    {
        for (size_t i = 0; i < peers.size(); i++)
            if (peers[i].key == k)
                return (int)i;
        return -1;
    }
    int index_of(const tr_peer_t *peer)
    {
        const peer_key k = key_of(peer);
        int i = find(k);
        if (i < 0) {
            peers.push_back({k, 0, false});
            i = (int)peers.size() - 1;
        }
        return i;
    }
};

namespace {

// Whether a peer of the table, still in it, is the one known as `who`.
bool present(const tr_torrent_t *tor, const tr_blame_t *b, int who)
{
    for (int i = 0; i < tor->peerCount; i++) {
        const tr_peer_t *p = tor->peers[i];
        if (p->connecting != PEER_CONNECT_FAILED && b->find(key_of(p)) == who)
            return true;
    }
    return false;
}

// Whether a peer of the table that did not supply the failed piece has it.
bool other_source(const tr_torrent_t *tor, const tr_blame_t *b, const retry_state &r, int piece)
{
    for (int i = 0; i < tor->peerCount; i++) {
        const tr_peer_t *p = tor->peers[i];
        if (p->connecting == PEER_CONNECT_FAILED || !p->bitfield || !tr_peerHasPiece(p->bitfield, piece))
            continue;
        const int who = b->find(key_of(p));
        if (who < 0 || !r.supplied_by(who))
            return true;
    }
    return false;
}

void take_back(tr_blame_t *b, retry_state &r, size_t at)
{
    known_peer &p = b->peers[(size_t)r.struck[at]];
    if (p.strikes > 0)
        p.strikes--;
    r.struck.erase(r.struck.begin() + (long)at);
}

// Once a peer is banned, the failures it shared with others are laid on it:
// their strikes for those pieces are taken back, and the digests kept decide
// when the piece passes.
void ban(tr_blame_t *b, int who)
{
    b->peers[(size_t)who].banned = true;
    for (auto &entry : b->retries) {
        retry_state &r = entry.second;
        if (!r.supplied_by(who))
            continue;
        for (size_t i = r.struck.size(); i-- > 0;)
            if (r.struck[i] != who)
                take_back(b, r, i);
    }
}

// Banned peers still in the table go at their next pulse.
void drop_banned(tr_torrent_t *tor)
{
    tr_blame_t *b = tor->blame;
    for (int i = 0; i < tor->peerCount; i++) {
        tr_peer_t *p = tor->peers[i];
        const int who = b->find(key_of(p));
        if (who >= 0 && b->peers[(size_t)who].banned && p->connecting != PEER_CONNECT_FAILED) {
            tr_peerLog(p, "banned: sent data that failed the hash");
            p->connecting = PEER_CONNECT_FAILED;
        }
    }
}

void piece_failed(tr_torrent_t *tor, int piece, const std::vector<int> &sent, const uint8_t *data, int size)
{
    tr_blame_t *b = tor->blame;
    std::vector<int> who;
    for (int w : sent)
        if (w >= 0 && std::find(who.begin(), who.end(), w) == who.end())
            who.push_back(w);
    if (who.empty())
        return;
    retry_state &r = b->retries[piece];
    r.until = tr_peerNow() + TR_BLAME_RETRY_PAUSE_MS;
    r.keeper = -1;
    r.blocks.resize((size_t)b->blocksPerPiece);
    for (size_t k = 0; k < sent.size() && data; k++) {
        const int at = (int)k * tor->blockSize;
        if (sent[k] < 0 || at >= size || r.blocks[k].size() >= RECORDS_PER_BLOCK)
            continue;
        const int n = size - at < tor->blockSize ? size - at : tor->blockSize;
        r.blocks[k].push_back({sent[k], digest_of(data + at, n)});
    }
    // A banned supplier already explains the failure; the others are judged
    // by their digests when the piece passes.
    const bool explained = std::any_of(who.begin(), who.end(), [&](int w) { return b->peers[(size_t)w].banned; });
    if (!explained)
        for (int w : who) {
            b->peers[(size_t)w].strikes++;
            r.struck.push_back(w);
        }
    // Decided before any ban, which takes strikes back from the others.
    std::vector<int> guilty;
    for (int w : who)
        if (!b->peers[(size_t)w].banned && (who.size() == 1 || b->peers[(size_t)w].strikes >= TR_BLAME_STRIKES_MAX))
            guilty.push_back(w);
    for (int w : guilty)
        ban(b, w);
    drop_banned(tor);
}

// The piece passed after failing: whoever sent a block unlike the good one
// lied; the others' strikes for it are taken back.
void piece_passed_after_failure(tr_torrent_t *tor, int piece, const uint8_t *data, int size)
{
    tr_blame_t *b = tor->blame;
    auto it = b->retries.find(piece);
    if (it == b->retries.end())
        return;
    for (size_t k = 0; k < it->second.blocks.size() && data; k++) {
        const int at = (int)k * tor->blockSize;
        if (at >= size)
            break;
        const int n = size - at < tor->blockSize ? size - at : tor->blockSize;
        const std::array<uint8_t, 20> good = digest_of(data + at, n);
        for (const block_record &r : it->second.blocks[k])
            if (r.digest != good && !b->peers[(size_t)r.who].banned)
                ban(b, r.who);
    }
    retry_state &r = it->second;
    for (size_t i = r.struck.size(); i-- > 0;)
        if (!b->peers[(size_t)r.struck[i]].banned)
            take_back(b, r, i);
    b->retries.erase(it);
    drop_banned(tor);
}

}  // namespace

tr_blame_t *tr_blameNew(int pieceCount, int blocksPerPiece)
{
    if (pieceCount <= 0 || blocksPerPiece <= 0)
        return nullptr;
    auto *b = new (std::nothrow) tr_blame_t();
    if (b)
        b->blocksPerPiece = blocksPerPiece;
    return b;
}

void tr_blameFree(tr_blame_t *blame) { delete blame; }

void tr_blameBlock(tr_torrent_t *tor, int block, const tr_peer_t *peer)
{
    tr_blame_t *b = tor->blame;
    if (!b || block < 0 || block >= tor->blockCount)
        return;
    std::vector<int> &sent = b->suppliers[block / b->blocksPerPiece];
    if (sent.empty())
        sent.assign((size_t)b->blocksPerPiece, -1);
    sent[(size_t)(block % b->blocksPerPiece)] = b->index_of(peer);
}

void tr_blamePieceChecked(tr_torrent_t *tor, int piece, int good, const uint8_t *data, int size)
{
    tr_blame_t *b = tor->blame;
    if (!b)
        return;
    std::vector<int> sent;
    auto it = b->suppliers.find(piece);
    if (it != b->suppliers.end()) {
        sent.swap(it->second);
        b->suppliers.erase(it);
    }
    if (good)
        piece_passed_after_failure(tor, piece, data, size);
    else
        piece_failed(tor, piece, sent, data, size);
}

int tr_blameBannedId(const tr_torrent_t *tor, const uint8_t id[20])
{
    const tr_blame_t *b = tor->blame;
    if (!b)
        return 0;
    for (const known_peer &p : b->peers)
        if (p.banned && p.key.byId && memcmp(p.key.id, id, 20) == 0)
            return 1;
    return 0;
}

int tr_blameBanned(const tr_torrent_t *tor, const tr_peer_t *peer)
{
    const tr_blame_t *b = tor->blame;
    if (!b)
        return 0;
    const int who = b->find(key_of(peer));
    return who >= 0 && b->peers[(size_t)who].banned;
}

int tr_blameMayAsk(const tr_torrent_t *tor, const tr_peer_t *peer, int piece, uint64_t now)
{
    tr_blame_t *b = tor->blame;
    if (!b || b->retries.empty())
        return 1;
    auto it = b->retries.find(piece);
    if (it == b->retries.end())
        return 1;
    retry_state &r = it->second;
    if (now < r.until)
        return 0;
    const int who = b->index_of(peer);
    if (r.keeper == who)
        return 1;
    if (r.keeper >= 0 && present(tor, b, r.keeper))
        return 0;
    if (r.supplied_by(who) && other_source(tor, b, r, piece))
        return 0;
    r.keeper = who;
    return 1;
}

int tr_blameSuspectCount(const tr_torrent_t *tor)
{
    return tor->blame ? (int)tor->blame->retries.size() : 0;
}
