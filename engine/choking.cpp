#include "engine/choking.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "common/clock.h"
#include "engine/peer.h"
#include "engine/torrent.h"

namespace {

typedef std::vector<tr_peer_t *> peer_list;

// The candidate lists of one pass. "Choked"/"unchoked" name the peer's
// state at the start of the pass; the lists hold only ripe peers.
struct pass_lists {
    peer_list chokeCandidates;    // interested, unchoked
    peer_list unchokeCandidates;  // interested, choked
    peer_list idleUnchoked, activeUnchoked, idleChoked, activeChoked;
    int unchoked = 0;             // unchoked by rate (the optimistic one aside)
    bool optimisticHeld = false;  // an optimistic unchoke is younger than 30 s
};

float rate(tr_peer_t *peer)
{
    return tr_peerDownloadRate(peer);
}

bool is_idle(tr_peer_t *peer)
{
    return rate(peer) < TR_CHOKING_IDLE_RATE;
}

// Bubble sort that stops after a pass without exchange; equal rates keep
// their order. Rates are read afresh at every comparison.
void sort_by_rate(peer_list &v, bool highestFirst)
{
    for (size_t n = v.size(); n > 1; n--) {
        bool exchanged = false;
        for (size_t i = 0; i + 1 < n; i++) {
            float a = rate(v[i]), b = rate(v[i + 1]);
            if (highestFirst ? a < b : a > b) {
                std::swap(v[i], v[i + 1]);
                exchanged = true;
            }
        }
        if (!exchanged)
            break;
    }
}

// Moves the first tr_rand(size) entries to the end, keeping their order.
void rotate_randomly(peer_list &v)
{
    if (v.empty())
        return;
    std::rotate(v.begin(), v.begin() + tr_rand((int)v.size()), v.end());
}

tr_peer_t *pop_last(peer_list &v)
{
    tr_peer_t *peer = v.back();
    v.pop_back();
    return peer;
}

void classify(tr_peer_t *peer, uint64_t now, pass_lists &l)
{
    if (!tr_peerIsConnected(peer))
        return;
    bool unchoked = tr_peerIsUnchoked(peer);
    if (!tr_peerIsInterested(peer)) {
        if (unchoked) {
            tr_peerChoke(peer);
            tr_peerSetOptimistic(peer, 0);
        }
        return;
    }
    bool ripe = now > tr_peerLastChoke(peer) + TR_CHOKING_RIPE_MS;
    if (!unchoked) {
        if (ripe)
            l.unchokeCandidates.push_back(peer);
        return;
    }
    if (tr_peerIsOptimistic(peer)) {
        if (now <= tr_peerLastChoke(peer) + TR_CHOKING_OPTIMISTIC_MS) {
            l.optimisticHeld = true;
            return;
        }
        tr_peerSetOptimistic(peer, 0);  // from now on it competes like the others
    }
    l.unchoked++;
    if (ripe)
        l.chokeCandidates.push_back(peer);
}

void split_by_rate(const peer_list &from, peer_list &idle, peer_list &active)
{
    for (tr_peer_t *peer : from)
        (is_idle(peer) ? idle : active).push_back(peer);
}

void optimistic_unchoke(pass_lists &l)
{
    peer_list &from = !l.idleChoked.empty() ? l.idleChoked : l.activeChoked;
    if (from.empty())
        return;
    tr_peer_t *peer = pop_last(from);
    tr_peerUnchoke(peer);
    tr_peerSetOptimistic(peer, 1);
}

void choke_extra(pass_lists &l, int slots)
{
    while (l.unchoked > slots) {
        peer_list &from = !l.idleUnchoked.empty() ? l.idleUnchoked : l.activeUnchoked;
        if (from.empty())
            return;
        tr_peerChoke(pop_last(from));
        l.unchoked--;
    }
}

void fill_slots(pass_lists &l, int slots)
{
    while (l.unchoked < slots) {
        peer_list &from = !l.activeChoked.empty() ? l.activeChoked : l.idleChoked;
        if (from.empty())
            return;
        tr_peerUnchoke(pop_last(from));
        l.unchoked++;
    }
}

void trade(peer_list &unchoked, peer_list &choked)
{
    tr_peerChoke(pop_last(unchoked));
    tr_peerUnchoke(pop_last(choked));
}

// Idle unchoked peers give their slots to active choked ones; when those
// run out, to idle choked ones. True when the pass ends here.
bool trade_idle(pass_lists &l)
{
    while (!l.idleUnchoked.empty() && !l.activeChoked.empty())
        trade(l.idleUnchoked, l.activeChoked);
    if (l.idleUnchoked.empty())
        return false;
    while (!l.idleUnchoked.empty() && !l.idleChoked.empty())
        trade(l.idleUnchoked, l.idleChoked);
    return true;
}

// The slowest unchoked peer gives way to the fastest choked one while that
// one is at least as fast.
void trade_slow_for_fast(pass_lists &l)
{
    while (!l.activeUnchoked.empty() && !l.activeChoked.empty()) {
        if (rate(l.activeChoked.back()) < rate(l.activeUnchoked.back()))
            return;
        trade(l.activeUnchoked, l.activeChoked);
    }
}

void run_pass(tr_handle_t *h, int slots, uint64_t now)
{
    pass_lists l;
    size_t total = 0;
    for (int t = 0; t < h->torrentCount; t++)
        total += (size_t)h->torrents[t]->peerCount;
    l.chokeCandidates.reserve(total);
    l.unchokeCandidates.reserve(total);
    for (int t = 0; t < h->torrentCount; t++) {
        tr_torrent_t *tor = h->torrents[t];
        for (int i = 0; i < tor->peerCount; i++)
            classify(tor->peers[i], now, l);
    }

    split_by_rate(l.chokeCandidates, l.idleUnchoked, l.activeUnchoked);
    rotate_randomly(l.idleUnchoked);
    sort_by_rate(l.activeUnchoked, true);
    split_by_rate(l.unchokeCandidates, l.idleChoked, l.activeChoked);
    rotate_randomly(l.idleChoked);
    sort_by_rate(l.activeChoked, false);

    if (!l.optimisticHeld)
        optimistic_unchoke(l);
    choke_extra(l, slots);
    fill_slots(l, slots);
    if (!trade_idle(l))
        trade_slow_for_fast(l);
}

}  // namespace

tr_choking_t *tr_chokingInit(tr_handle_t *h)
{
    tr_choking_t *c = static_cast<tr_choking_t *>(calloc(1, sizeof(tr_choking_t)));
    if (!c)
        return nullptr;
    c->handle = h;
    c->slots = TR_CHOKING_NO_LIMIT_SLOTS;
    tr_lockInit(&c->lock);
    return c;
}

void tr_chokingSetLimit(tr_choking_t *c, int limit)
{
    tr_lockLock(&c->lock);
    c->slots = limit < 0 ? TR_CHOKING_NO_LIMIT_SLOTS : (int)(sqrt(2.0 * limit) + 0.5);
    tr_lockUnlock(&c->lock);
}

void tr_chokingPulse(tr_choking_t *c)
{
    uint64_t now = kest_now_ms();
    tr_lockLock(&c->lock);
    tr_handle_t *h = c->handle;
    for (int t = 0; t < h->torrentCount; t++)
        tr_lockLock(&h->torrents[t]->lock);
    run_pass(h, c->slots, now);
    for (int t = 0; t < h->torrentCount; t++)
        tr_lockUnlock(&h->torrents[t]->lock);
    tr_lockUnlock(&c->lock);
}

void tr_chokingClose(tr_choking_t *c)
{
    if (!c)
        return;
    tr_lockClose(&c->lock);
    free(c);
}
