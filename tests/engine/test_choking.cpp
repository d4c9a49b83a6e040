// Choking passes over hand-made torrents of connected peers whose rates,
// interest and choke ages are set by the test.
#include "engine/choking.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "engine/peer.h"
#include "engine/ratecontrol.h"
#include "engine/torrent.h"
#include "tests/support/eventually.h"
#include "tests/support/make_torrent.h"

namespace {

struct peer_spec {
    const char *name;
    bool interested;
    bool unchoked;
    int lastChokeAgo;  // ms; 0: never choked or unchoked
    float rate;        // KiB/s the peer sends to this node
    bool optimistic;
};

class ChokingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        h = std::make_unique<tr_handle_t>();
        for (auto &t : torrents) {
            t = std::make_unique<tr_torrent_t>();
            tr_lockInit(&t->lock);
        }
        choking = tr_chokingInit(h.get());
    }
    void TearDown() override
    {
        tr_chokingClose(choking);
        for (auto &t : torrents) {
            for (int i = 0; i < t->peerCount; i++) {
                t->peers[i]->status = PEER_STATUS_IDLE;  // no transport to release
                tr_peerDestroy(nullptr, t->peers[i]);
            }
            tr_lockClose(&t->lock);
        }
    }
    // Opens `count` torrents in the handle's table.
    void open_torrents(int count)
    {
        h->torrentCount = count;
        for (int i = 0; i < count; i++)
            h->torrents[i] = torrents[i].get();
    }
    tr_peer_t *add(const peer_spec &s, int torrent = 0)
    {
        tr_torrent_t *t = torrents[torrent].get();
        tr_peer_t *p = tr_peerInit(0, 0, -1);
        p->status = PEER_STATUS_CONNECTED;
        p->peerInterested = s.interested;
        p->amChoking = !s.unchoked;
        p->optimistic = s.optimistic;
        p->lastChoke = s.lastChokeAgo ? kest_now_ms() - (uint64_t)s.lastChokeAgo : 0;
        // The rate is the last 30 s of received bytes.
        if (s.rate > 0)
            tr_rcTransferred(p->download, (int)(s.rate * 1024 * 30));
        t->peers[t->peerCount++] = p;
        names[p] = s.name;
        return p;
    }
    // Names of the peers that are unchoked after the pass, in table order.
    std::vector<std::string> unchoked()
    {
        std::vector<std::string> out;
        for (int t = 0; t < h->torrentCount; t++)
            for (int i = 0; i < torrents[t]->peerCount; i++)
                if (tr_peerIsUnchoked(torrents[t]->peers[i]))
                    out.push_back(names[torrents[t]->peers[i]]);
        return out;
    }

    std::unique_ptr<tr_handle_t> h;
    std::unique_ptr<tr_torrent_t> torrents[2];
    tr_choking_t *choking = nullptr;
    std::map<tr_peer_t *, std::string> names;
};

const int RIPE = 11000;   // last choke 11 s ago
const int YOUNG = 5000;   // 5 s ago

}  // namespace

TEST(ChokingLimit, SlotsFollowTheUploadLimit)
{
    tr_choking_t *c = tr_chokingInit(nullptr);
    EXPECT_EQ(c->slots, TR_CHOKING_NO_LIMIT_SLOTS);
    struct Case {
        int limit, slots;
    } cases[] = {{20, 6}, {1, 1}, {0, 0}, {2, 2}, {8, 4}, {100, 14}, {-1, 4242}, {-7, 4242}};
    for (const Case &k : cases) {
        tr_chokingSetLimit(c, k.limit);
        EXPECT_EQ(c->slots, k.slots) << k.limit;
    }
    tr_chokingClose(c);
}

TEST_F(ChokingTest, WithoutLimitEveryRipeInterestedPeerIsUnchoked)
{
    open_torrents(2);
    add({"a", true, false, RIPE, 5, false});
    add({"b", true, false, 0, 0, false});
    add({"young", true, false, YOUNG, 9, false});
    add({"bored", false, false, RIPE, 9, false});
    add({"c", true, false, RIPE, 0.05f, false}, 1);
    add({"d", true, true, RIPE, 1, false}, 1);
    tr_chokingPulse(choking);
    EXPECT_EQ(unchoked(), (std::vector<std::string>{"a", "b", "c", "d"}));
    // Exactly one of the newly unchoked holds the optimistic mark.
    int optimistic = 0;
    for (auto &kv : names)
        optimistic += tr_peerIsOptimistic(kv.first);
    EXPECT_EQ(optimistic, 1);
}

TEST_F(ChokingTest, NoSlotsLeaveOnlyTheOptimisticUnchoke)
{
    open_torrents(1);
    tr_chokingSetLimit(choking, 0);
    add({"a", true, true, RIPE, 5, false});
    add({"b", true, true, RIPE, 0.01f, false});
    add({"c", true, true, RIPE, 2, false});
    add({"young", true, true, YOUNG, 2, false});  // counted, not yet choked
    tr_peer_t *waiting = add({"waiting", true, false, RIPE, 0, false});
    tr_chokingPulse(choking);
    EXPECT_EQ(unchoked(), (std::vector<std::string>{"young", "waiting"}));
    EXPECT_TRUE(tr_peerIsOptimistic(waiting));
}

TEST_F(ChokingTest, YoungUnchokeIsCountedButNotMoved)
{
    open_torrents(1);
    tr_chokingSetLimit(choking, 1);  // 1 slot
    add({"opt", true, true, 1000, 0, true});  // an optimistic unchoke 1 s old
    add({"young", true, true, YOUNG, 0, false});
    add({"fast", true, false, RIPE, 50, false});
    tr_chokingPulse(choking);
    // "young" fills the slot and is no candidate, so "fast" waits.
    EXPECT_EQ(unchoked(), (std::vector<std::string>{"opt", "young"}));
}

TEST_F(ChokingTest, OptimisticUnchokeLastsThirtySecondsThenCompetes)
{
    open_torrents(1);
    tr_chokingSetLimit(choking, 0);
    tr_peer_t *opt = add({"opt", true, true, 20000, 0, true});
    tr_peer_t *other = add({"other", true, false, RIPE, 0, false});
    tr_chokingPulse(choking);
    EXPECT_EQ(unchoked(), (std::vector<std::string>{"opt"}));
    EXPECT_TRUE(tr_peerIsOptimistic(opt));

    opt->lastChoke = kest_now_ms() - 31000;
    tr_chokingPulse(choking);
    // Its mark is gone and, with no slots, it is choked; the other takes over.
    EXPECT_EQ(unchoked(), (std::vector<std::string>{"other"}));
    EXPECT_FALSE(tr_peerIsOptimistic(opt));
    EXPECT_TRUE(tr_peerIsOptimistic(other));
}

TEST_F(ChokingTest, LostInterestIsChokedAtOnce)
{
    open_torrents(1);
    tr_peer_t *p = add({"p", false, true, 1000, 5, true});
    tr_chokingPulse(choking);
    EXPECT_FALSE(tr_peerIsUnchoked(p));
    EXPECT_FALSE(tr_peerIsOptimistic(p));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p->outMessages), (size_t)p->outMessagesPos),
              std::string("\0\0\0\x01\0", 5));
    // Unconnected peers are not looked at.
    tr_peer_t *q = add({"q", false, true, RIPE, 0, false});
    q->status = PEER_STATUS_HANDSHAKE;
    tr_chokingPulse(choking);
    EXPECT_TRUE(tr_peerIsUnchoked(q));
}

// Slots 2; P1 (5 KiB/s) and P2 unchoked, P3 choked and interested, all
// ripe; with or without a fourth peer that holds a young optimistic unchoke.
TEST_F(ChokingTest, TradesIdleAndSlowPeersForFasterOnes)
{
    struct Case {
        const char *name;
        float p2, p3;
        bool youngOptimistic;
        std::vector<std::string> unchoked;
        bool p3Optimistic;
    } cases[] = {
        {"idle P2 gives way to P3", 0.05f, 8, true, {"P1", "P3", "P4"}, false},
        {"P3 becomes the optimistic unchoke", 0.05f, 8, false, {"P1", "P2", "P3"}, true},
        {"equal rates trade", 3, 3, true, {"P1", "P3", "P4"}, false},
        {"a slower P3 waits", 3, 2.9f, true, {"P1", "P2", "P4"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        names.clear();
        SetUp();
        open_torrents(2);
        tr_chokingSetLimit(choking, 2);
        add({"P1", true, true, RIPE, 5, false});
        add({"P2", true, true, RIPE, c.p2, false});
        tr_peer_t *p3 = add({"P3", true, false, RIPE, c.p3, false}, 1);
        if (c.youngOptimistic)
            add({"P4", true, true, 2000, 0, true}, 1);
        tr_chokingPulse(choking);
        EXPECT_EQ(unchoked(), c.unchoked);
        EXPECT_EQ(tr_peerIsOptimistic(p3), c.p3Optimistic);
    }
}

// The engine handle makes the choking state, its upload limit sets the
// slots, and the accept thread runs the passes.
TEST(ChokingInEngine, HandleLimitsItAndTheAcceptThreadRunsIt)
{
    kest_test::temp_dir home, dir;
    setenv("HOME", home.path.c_str(), 1);
    tr_handle_t *h = tr_init();
    ASSERT_NE(h->choking, nullptr);
    EXPECT_EQ(h->choking->slots, TR_CHOKING_NO_LIMIT_SLOTS);
    tr_setUploadLimit(h, 20);
    EXPECT_EQ(h->choking->slots, 6);
    tr_setUploadLimit(h, -1);
    EXPECT_EQ(h->choking->slots, TR_CHOKING_NO_LIMIT_SLOTS);

    kest_test::torrent_spec spec;
    spec.files.push_back({"", kest_test::random_bytes(1000, 9)});
    ASSERT_EQ(tr_torrentInit(h, kest_test::write_torrent(dir.path, "t.torrent", spec).c_str()), TR_INIT_OK);
    tr_torrent_t *tor = h->torrents[0];
    tr_lockLock(&tor->lock);
    tr_peer_t *p = tr_peerAddOld(tor, "127.0.0.1", TR_PEER_MARKER_PORT);
    p->status = PEER_STATUS_CONNECTED;
    p->peerInterested = 1;
    tr_lockUnlock(&tor->lock);
    auto unchoked = [&] {
        tr_lockLock(&tor->lock);
        bool u = tr_peerIsUnchoked(p);
        tr_lockUnlock(&tor->lock);
        return u;
    };
    EXPECT_TRUE(kest_test::eventually(unchoked, 3000, 20));
    tr_lockLock(&tor->lock);
    p->status = PEER_STATUS_IDLE;  // it never had a transport
    tr_lockUnlock(&tor->lock);
    tr_torrentClose(h, 0);
    tr_close(h);
}
