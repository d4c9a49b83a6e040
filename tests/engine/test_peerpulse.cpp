#include "engine/peerpulse.h"

#include <fcntl.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "engine/bridge.h"
#include "engine/completion.h"
#include "engine/peer_test.h"
#include "engine/peerpulse_test.h"
#include "engine/ratecontrol_test.h"
#include "tests/common/slack.h"
#include "engine/peertcp.h"
#include "tests/engine/wire_fixture.h"
#include "tests/support/wire_end.h"

using kest_test::be32;
using kest_test::capture_conn;
using kest_test::conn_of;
using kest_test::handshake;
using kest_test::log_capture;
using kest_test::msg;
using kest_test::msg_ints;
using kest_test::OUR_ID;
using kest_test::wire_torrent;
using Lines = std::vector<std::string>;

namespace {

const int PIECE = 32768;
const size_t SIZE = 8 * 32768 + 20000;  // 9 pieces, 18 blocks, the last one 3616 bytes
const char THEIR_ID[] = "-VI0005-aabbccddeeff";

std::atomic<uint64_t> g_now{0};
uint64_t fake_now(void) { return g_now.load(); }

// The peer code's clock, and the rate controllers', under the test's hand.
struct fake_clock {
    fake_clock()
    {
        g_now = kest_now_ms();
        tr_peerSetClockForTest(fake_now);
        tr_rcSetClockForTest(fake_now);
    }
    ~fake_clock()
    {
        tr_peerSetClockForTest(nullptr);
        tr_rcSetClockForTest(nullptr);
    }
    void advance(uint64_t ms) { g_now += ms; }
    uint64_t now() const { return g_now.load(); }
};

class PeerPulse : public ::testing::Test {
protected:
    fake_clock clock;
    log_capture logs;
    wire_torrent w{PIECE, SIZE, false};
    tr_torrent_t *tor = w.tor;

    // Runs one pulse (the last one is 1000 ms old or more), as the torrent
    // thread does; what it printed.
    std::string pulse()
    {
        testing::internal::CaptureStdout();
        w.lock();
        tr_peerPulse(tor);
        w.unlock();
        return testing::internal::GetCapturedStdout();
    }
    std::string exchange()
    {
        testing::internal::CaptureStdout();
        w.lock();
        tr_peerExchange(tor);
        w.unlock();
        return testing::internal::GetCapturedStdout();
    }
    // A connected peer with the given pieces that has unchoked us.
    tr_peer_t *source(std::initializer_list<int> pieces, const char *id = THEIR_ID)
    {
        tr_peer_t *p = w.add_peer(PEER_STATUS_CONNECTED, id);
        p->bitfield = static_cast<uint8_t *>(calloc(2, 1));
        std::string bf = w.bitfield_of(pieces);
        memcpy(p->bitfield, bf.data(), 2);
        p->peerChoking = 0;
        tr_peerUpdateInterest(tor, p);
        p->outMessagesPos = 0;  // forget the interested message
        log_capture::lines().clear();
        return p;
    }
    std::vector<int> requested(const tr_peer_t *p) const
    {
        std::vector<int> blocks;
        for (int k = 0; k < p->inRequestCount; k++)
            blocks.push_back(p->inRequests[k].begin / tor->blockSize + p->inRequests[k].index * w.blocksPerPiece());
        return blocks;
    }
    int normal_sockets() const { return tor->fdCache->normalCount; }
};

// ---- the torrent pulse ----------------------------------------------------------

TEST_F(PeerPulse, RunsAtMostOnceASecond)
{
    tor->date = clock.now() - 2000;
    tr_peer_t *a = w.add_peer(PEER_STATUS_CONNECTING);
    EXPECT_EQ("SEND handshake ing!\nSEND handshake\n", pulse());
    EXPECT_EQ(PEER_STATUS_HANDSHAKE, a->status);
    EXPECT_EQ("", conn_of(a).sent);  // queued: the peer's owner sends it
    exchange();
    EXPECT_EQ(handshake(tor->info.hash, OUR_ID), conn_of(a).sent);

    tr_peer_t *b = w.add_peer(PEER_STATUS_CONNECTING);
    clock.advance(500);
    EXPECT_EQ("", pulse());
    EXPECT_EQ(PEER_STATUS_CONNECTING, b->status);
    clock.advance(501);
    pulse();
    EXPECT_EQ(PEER_STATUS_HANDSHAKE, b->status);
}

TEST_F(PeerPulse, HandshakeWaitsForTheConnectionAndAFailedSendEndsThePeer)
{
    tr_peer_t *waiting = w.add_peer(PEER_STATUS_CONNECTING, nullptr, false);
    tr_peer_t *refused = w.add_peer(PEER_STATUS_CONNECTING);
    conn_of(refused).closed = true;
    const int sockets = normal_sockets();
    EXPECT_EQ("SEND handshake ing!\nSEND handshake\n", pulse());
    EXPECT_EQ("SEND handshake fail!\n", exchange());
    EXPECT_EQ(1, tor->peerCount);
    EXPECT_EQ(waiting, tor->peers[0]);
    EXPECT_EQ(PEER_STATUS_CONNECTING, waiting->status);
    EXPECT_EQ(sockets - 1, normal_sockets());  // the removed peer's reservation is returned
}

TEST_F(PeerPulse, TrackerPeersWithoutAUsableIdAreRemovedWithoutAConnect)
{
    // With TCP peers not served, an idle TCP peer is not connected either.
    kest_test::tcp_serving off(0);
    const int sockets = normal_sockets();
    struct Case {
        const char *what;
        std::string id;
        int tcp;
        bool removed;
    } cases[] = {
        {"shorter than 20 characters", std::string("-VI0005-0a0b0c", 14) + std::string(6, '\0'), 0, true},
        {"no id at all", std::string(20, '\0'), 0, true},
        {"our own id", OUR_ID, 0, true},
        {"a zero byte in the middle", std::string("-VI0005-0a0b\0c0d0e0f", 20), 0, true},
        {"a TCP peer is left alone", std::string(20, '\0'), 1, false},
    };
    for (const auto &c : cases) {
        tr_peer_t *p = w.add_peer(PEER_STATUS_IDLE, c.id.data(), false);
        tr_peerSetCarrier(p, c.tcp ? &tr_tcpCarrier : &ks_peerCarrier);
    }
    pulse();
    ASSERT_EQ(1, tor->peerCount);
    EXPECT_EQ(&tr_tcpCarrier, tor->peers[0]->carrier);
    EXPECT_EQ(PEER_STATUS_IDLE, tor->peers[0]->status);
    EXPECT_EQ(0, tor->connectcount);
    EXPECT_EQ(sockets, normal_sockets());
}

TEST_F(PeerPulse, ConnectGoesThroughTheLibraryAndAFailedStartEndsThePeer)
{
    const int sockets = normal_sockets();
    tr_peer_t *p = w.add_peer(PEER_STATUS_IDLE, THEIR_ID, false);
    // Without a library context the connect cannot start: the peer is
    // counted and marked failed, and the next pulse removes it.
    EXPECT_NE(std::string::npos, pulse().find("connect aa:bb:cc:dd:ee:ff not started (1)"));
    EXPECT_EQ(PEER_STATUS_CONNECTING, p->status);
    EXPECT_EQ(PEER_CONNECT_FAILED, p->connecting.load());
    EXPECT_EQ(1, p->connectCounted);
    EXPECT_EQ(1, tor->connectcount);
    EXPECT_EQ(sockets + 1, normal_sockets());
    EXPECT_EQ(0, kest_thread_run);
    clock.advance(1001);
    pulse();
    EXPECT_EQ(0, tor->peerCount);
    EXPECT_EQ(0, tor->connectcount);
    EXPECT_EQ(sockets, normal_sockets());
}

TEST_F(PeerPulse, ConnectGuardAndDescriptorBudget)
{
    const int sockets = normal_sockets();
    w.add_peer(PEER_STATUS_IDLE, THEIR_ID, false);
    // Another thread is starting a connect: the peer goes, its reservation too.
    kest_connecting_lockLock(tor->fdCache);
    kest_thread_run = 1;
    kest_connecting_lockUnlock(tor->fdCache);
    pulse();
    kest_thread_run = 0;
    EXPECT_EQ(0, tor->peerCount);
    EXPECT_EQ(sockets, normal_sockets());

    // No descriptor to spare: the peer waits for a later pulse.
    tr_peer_t *p = w.add_peer(PEER_STATUS_IDLE, THEIR_ID, false);
    const int limit = tor->fdCache->normalLimit;
    tor->fdCache->normalLimit = normal_sockets();
    clock.advance(1001);
    pulse();
    tor->fdCache->normalLimit = limit;
    EXPECT_EQ(1, tor->peerCount);
    EXPECT_EQ(PEER_STATUS_IDLE, p->status);
    EXPECT_EQ(0, tor->connectcount);
}

// ---- outgoing TCP connects ("peer" addresses) ----------------------------------

// A loopback listener that the test accepts from, or closes to refuse.
struct listener {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    listener()
    {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
        listen(fd, 4);
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~listener() { close(fd); }
    // The next connection, or -1 when none comes within 2 s.
    int accept_one()
    {
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, (int)kest_slack_ms(2000)) == 1 ? accept(fd, nullptr, nullptr) : -1;
    }
};

class TcpConnect : public PeerPulse {
protected:
    kest_test::tcp_serving on{1};

    tr_peer_t *idle_tcp_peer(int port)
    {
        struct in_addr a;
        a.s_addr = htonl(INADDR_LOOPBACK);
        return tr_peerAddCompact(tor, a, htons((uint16_t)port));
    }
    void tcp_exchange()
    {
        w.lock();
        tr_peerTcpExchange(tor);
        w.unlock();
    }
    // Pulses (a second apart), each followed by the TCP thread's turn,
    // until the peer is gone; false after `most`.
    bool gone_within(int most)
    {
        for (int k = 0; k < most && tor->peerCount > 0; k++) {
            clock.advance(1001);
            pulse();
            tcp_exchange();
        }
        return tor->peerCount == 0;
    }
};

TEST_F(TcpConnect, AnIdleTcpPeerIsConnectedAndSentOurHandshake)
{
    listener l;
    const int sockets = normal_sockets();
    tr_peer_t *p = idle_tcp_peer(l.port);
    pulse();
    // The handshake goes in the same pulse if the connect is done by then.
    EXPECT_TRUE(p->status == PEER_STATUS_CONNECTING || p->status == PEER_STATUS_HANDSHAKE) << p->status;
    EXPECT_GE(p->socket, 0);
    EXPECT_EQ(sockets + 1, normal_sockets());
    EXPECT_EQ(0, tor->connectcount);  // counts library connects only
    kest_test::wire_end remote(l.accept_one());
    ASSERT_GE(remote.fd(), 0);
    if (p->status != PEER_STATUS_HANDSHAKE) {
        clock.advance(1001);
        pulse();
    }
    tcp_exchange();  // the TCP thread sends what the pulse queued
    EXPECT_EQ(handshake(tor->info.hash, OUR_ID), remote.read_bytes(TR_HANDSHAKE_SIZE, 2000));
    ASSERT_TRUE(remote.send_bytes(handshake(tor->info.hash, THEIR_ID)));
    EXPECT_EQ(msg(5, std::string(2, '\0')), remote.read_message(2000, [&] {
        w.lock();
        tr_peerTcpExchange(tor);
        w.unlock();
    }));
    EXPECT_EQ(PEER_STATUS_CONNECTED, p->status);
    // Still there when 10 s have passed: it answered.
    clock.advance(10001);
    pulse();
    EXPECT_EQ(1, tor->peerCount);
}

TEST_F(TcpConnect, FailedOrUnansweredConnectsRemoveThePeer)
{
    const int sockets = normal_sockets();
    {
        int port;
        {
            listener closed;
            port = closed.port;
        }
        SCOPED_TRACE("refused");
        idle_tcp_peer(port);
        EXPECT_TRUE(gone_within(3));
        EXPECT_EQ(sockets, normal_sockets());
    }
    {
        SCOPED_TRACE("accepted, never answered");
        listener l;
        tr_peer_t *p = idle_tcp_peer(l.port);
        clock.advance(1001);
        pulse();
        kest_test::wire_end remote(l.accept_one());
        ASSERT_GE(remote.fd(), 0);
        clock.advance(10000);
        EXPECT_EQ("", pulse());
        EXPECT_EQ(PEER_STATUS_HANDSHAKE, p->status);
        clock.advance(1001);  // the next pulse
        EXPECT_EQ("tcp connect timeout\n", pulse());
        EXPECT_EQ(0, tor->peerCount);
        EXPECT_EQ(sockets, normal_sockets());
        EXPECT_TRUE(remote.closed_by_peer(1000));
    }
}

TEST_F(TcpConnect, NoDescriptorToSpareOrTcpPeersOffLeavesThePeerIdle)
{
    listener l;
    tr_peer_t *p = idle_tcp_peer(l.port);
    const int limit = tor->fdCache->normalLimit;
    tor->fdCache->normalLimit = normal_sockets();
    pulse();
    tor->fdCache->normalLimit = limit;
    EXPECT_EQ(PEER_STATUS_IDLE, p->status);
    {
        kest_test::tcp_serving off(0);
        clock.advance(1001);
        pulse();
        EXPECT_EQ(PEER_STATUS_IDLE, p->status);
    }
    clock.advance(1001);
    pulse();
    EXPECT_NE(PEER_STATUS_IDLE, p->status);  // budget and switch allow it now
}

TEST(PeerNodeName, SixPairsJoinedByColons)
{
    char name[18];
    tr_peerNodeName(reinterpret_cast<const uint8_t *>("-VI0005-0a1b2c3d4e5f"), name);
    EXPECT_STREQ("0a:1b:2c:3d:4e:5f", name);
}

TEST_F(PeerPulse, TimeOuts)
{
    struct Case {
        const char *what;
        int status;
        int tcp;
        bool asking;
        uint64_t silence;
        const char *printed;  // "" when the peer stays
    } cases[] = {
        {"handshake under way", PEER_STATUS_HANDSHAKE, 0, false, 90000, ""},
        {"handshake under way", PEER_STATUS_HANDSHAKE, 0, false, 90001, "connection timeout\n"},
        {"connecting", PEER_STATUS_CONNECTING, 0, false, 90001, "connection timeout\n"},
        {"idle TCP peer", PEER_STATUS_IDLE, 1, false, 90001, "connection timeout\n"},
        {"connected", PEER_STATUS_CONNECTED, 0, false, 180000, ""},
        {"connected", PEER_STATUS_CONNECTED, 0, false, 180001, "read timeout\n"},
        {"connected, one request out", PEER_STATUS_CONNECTED, 0, true, 60000, ""},
        {"connected, one request out", PEER_STATUS_CONNECTED, 0, true, 60001, "bad uploader\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << ", silent for " << c.silence << " ms");
        tr_peer_t *p = w.add_peer(c.status, THEIR_ID, false);
        tr_peerSetCarrier(p, c.tcp ? &tr_tcpCarrier : &ks_peerCarrier);
        if (c.asking)
            w.ask(p, 0);
        clock.advance(1001);
        p->date = clock.now() - c.silence;
        p->keepAlive = clock.now();
        EXPECT_EQ(c.printed, pulse());
        EXPECT_EQ(c.printed[0] ? 0 : 1, tor->peerCount);
        w.remove(p);
        EXPECT_EQ(0, tor->completion->blockDownloaders[0]);
    }
}

TEST_F(PeerPulse, KeepAliveOrCompletionMarker)
{
    struct Case {
        const char *what;
        bool seeding;
        std::string id;
        std::string queued;
        Lines logLines;
    } cases[] = {
        {"downloading", false, THEIR_ID, be32(0), {"SEND keep-alive"}},
        {"seeding, a node of our kind", true, THEIR_ID, be32(255), {}},
        {"seeding, our prefix later in the id", true, "xx-VI0005-aabbccddee", be32(255), {}},
        {"seeding, another client", true, "-AZ2306-aabbccddeeff", be32(0), {"SEND keep-alive"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tor->status = c.seeding ? TR_STATUS_SEED : TR_STATUS_DOWNLOAD;
        tr_peer_t *p = w.add_peer(PEER_STATUS_CONNECTED, c.id.data());
        clock.advance(1001);
        p->date = clock.now();
        p->keepAlive = clock.now() - 120000;
        log_capture::lines().clear();
        pulse();
        EXPECT_EQ("", wire_torrent::queued(p));  // not yet due
        clock.advance(1001);
        p->date = clock.now();
        pulse();
        EXPECT_EQ(c.queued, wire_torrent::queued(p));
        EXPECT_EQ(c.logLines, log_capture::lines());
        EXPECT_EQ(clock.now(), p->keepAlive);
        w.remove(p);
    }
}

TEST_F(PeerPulse, PeersAreNotDestroyedWhileStorageHasTheLockReleased)
{
    tr_peer_t *p = w.add_peer(PEER_STATUS_CONNECTED, THEIR_ID);
    p->connecting = PEER_CONNECT_FAILED;
    w.lock();
    tor->io->busy = 1;  // as while an exchange step writes a block
    w.unlock();
    pulse();
    EXPECT_EQ(1, tor->peerCount);
    w.lock();
    tor->io->busy = 0;
    w.unlock();
    clock.advance(1001);
    pulse();
    EXPECT_EQ(0, tor->peerCount);
}

// The torrent thread pulses while the library thread receives blocks, whose
// storage drops the torrent lock; peers that fail meanwhile, the receiving
// one included, go only while nobody holds them.
TEST_F(PeerPulse, PulseAndExchangeOnTwoThreads)
{
    const int sockets = normal_sockets();
    tr_peer_t *p = source({0, 1, 2, 3, 4, 5, 6, 7, 8});
    std::atomic<bool> stop{false};
    std::thread library([&] {
        const uint64_t deadline = kest_now_ms() + kest_slack_ms(20000);
        while (!stop && kest_now_ms() < deadline) {
            w.lock();
            if (w.index_of(p) < 0) {
                w.unlock();
                break;
            }
            tr_peerExchange(tor);
            if (w.index_of(p) >= 0 && p->inRequestCount > 0) {
                const tr_request_t r = p->inRequests[0];
                const int b = r.begin / 16384 + r.index * 2;
                std::string m = msg(7, be32((uint32_t)r.index) + be32((uint32_t)r.begin) +
                                           w.content.substr((size_t)b * 16384, (size_t)r.length));
                if (ks_peerRead(tor, p, m.data(), (int)m.size()) != 0)
                    tr_peerRem(tor, w.index_of(p));
            }
            if (w.complete()) {  // start again, so the threads keep meeting
                tr_cpReset(tor->completion);
                for (int k = 0; k < tor->peerCount; k++)
                    tor->peers[k]->inRequestCount = 0;
            }
            w.unlock();
        }
    });
    testing::internal::CaptureStdout();
    for (int round = 0; round < 300; round++) {
        w.lock();
        if (tr_peer_t *failed = w.add_peer(PEER_STATUS_CONNECTED, nullptr))
            failed->connecting = PEER_CONNECT_FAILED;
        clock.advance(1001);
        if (w.index_of(p) >= 0) {
            p->date = clock.now();  // the receiving peer never times out here
            if (round == 250)
                p->connecting = PEER_CONNECT_FAILED;
        }
        tr_peerPulse(tor);
        w.unlock();
        std::this_thread::yield();
    }
    stop = true;
    library.join();
    testing::internal::GetCapturedStdout();
    clock.advance(1001);
    pulse();
    EXPECT_EQ(0, tor->peerCount);
    EXPECT_EQ(sockets, normal_sockets());  // every reservation came back, p's too
}

// ---- requests and block choice ------------------------------------------------------

TEST_F(PeerPulse, EightRequestsOutstandingAndNoNinth)
{
    tr_peer_t *p = source({0, 1, 2, 3, 4, 5, 6, 7, 8});
    exchange();
    EXPECT_EQ(8, p->inRequestCount);
    std::vector<int> first = requested(p);
    EXPECT_EQ(8u, std::set<int>(first.begin(), first.end()).size());
    exchange();  // sends the eight; asks for nothing more
    EXPECT_EQ(8, p->inRequestCount);
    std::string sent = conn_of(p).sent;
    EXPECT_EQ(8u * 17, sent.size());

    // One block arrives: the next exchange step asks for one more.
    const int b = first[0];
    ASSERT_EQ(0, w.feed(p, msg(7, be32((uint32_t)(b / 2)) + be32((uint32_t)(b % 2 * 16384)) + w.block_data(b))));
    EXPECT_EQ(7, p->inRequestCount);
    exchange();
    EXPECT_EQ(8, p->inRequestCount);
    std::vector<int> now = requested(p);
    EXPECT_EQ(0, std::count(now.begin(), now.end(), b));
}

int g_depth;
int test_depth(const tr_peer_t *) { return g_depth; }

TEST_F(PeerPulse, RequestsOutstandingFollowTheCarriersDepth)
{
    static tr_carrier_t deep = ks_peerCarrier;
    deep.requestDepth = test_depth;
    tr_peer_t *p = source({0, 1, 2, 3, 4, 5, 6, 7, 8});
    tr_peerSetCarrier(p, &deep);
    g_depth = 12;
    exchange();
    EXPECT_EQ(12, p->inRequestCount);
    std::vector<int> asked = requested(p);
    EXPECT_EQ(12u, std::set<int>(asked.begin(), asked.end()).size());
    // The depth is bounded by the request array on either side.
    struct Case {
        int depth, want;
    } cases[] = {{100, TR_PEER_MAX_IN_REQUESTS_LIMIT}, {0, 1}, {-5, 1}};
    for (const Case &c : cases) {
        g_depth = c.depth;
        EXPECT_EQ(c.want, tr_peerRequestDepth(p)) << c.depth;
    }
}

TEST_F(PeerPulse, NearlyCompleteFirstThenRarest)
{
    // A = piece 1, B = piece 2, both 2 blocks missing; X has both.
    tr_peer_t *x = source({1, 2}, "-VI0005-00000000000x");
    source({1}, "-VI0005-00000000000y");
    source({1, 5}, "-VI0005-00000000000z");
    // A is held by 3 peers, B by 1: B is rarer.
    EXPECT_EQ(4, tr_peerChooseBlock(tor, x));
    // With A at 1 missing block, nearly complete comes first.
    tr_cpBlockAdd(tor->completion, 2);
    EXPECT_EQ(3, tr_peerChooseBlock(tor, x));
    // A requested block no longer counts as missing.
    tr_cpDownloaderAdd(tor->completion, 3);
    EXPECT_EQ(4, tr_peerChooseBlock(tor, x));
    tr_cpDownloaderRem(tor->completion, 3);

    // Equals are picked at random.
    tr_peer_t *r = source({6, 7}, "-VI0005-00000000000r");
    std::set<int> picked;
    for (int k = 0; k < 200; k++)
        picked.insert(tr_peerChooseBlock(tor, r));
    EXPECT_EQ(std::set<int>({12, 14}), picked);
}

TEST_F(PeerPulse, RarestAmongManyCandidates)
{
    // Nine candidates (more than the bitfield has bytes): the counts are
    // taken for the whole table at once. Pieces 0-3 are held by 3 peers,
    // 4-8 by 2.
    tr_peer_t *x = source({0, 1, 2, 3, 4, 5, 6, 7, 8}, "-VI0005-00000000000x");
    source({0, 1, 2, 3, 4, 5, 6, 7}, "-VI0005-00000000000y");
    source({0, 1, 2, 3, 8}, "-VI0005-00000000000z");
    w.add_peer(PEER_STATUS_CONNECTED, "-VI0005-00000000000n");  // no bitfield: not counted
    std::set<int> picked;
    for (int k = 0; k < 300; k++)
        picked.insert(tr_peerChooseBlock(tor, x));
    EXPECT_EQ(std::set<int>({8, 10, 12, 14, 16}), picked);
}

TEST_F(PeerPulse, EndPhaseAsksForTheLeastRequestedBlock)
{
    tr_cpPieceAdd(tor->completion, 0);
    tr_cpPieceAdd(tor->completion, 1);
    for (int b = 4; b < tor->blockCount; b++) {
        tr_cpDownloaderAdd(tor->completion, b);
        if (b != 9 && b != 12)
            tr_cpDownloaderAdd(tor->completion, b);
    }
    tr_peer_t *p = source({0, 1, 2, 3, 4, 5, 6, 7, 8});
    exchange();
    std::vector<int> asked = requested(p);
    ASSERT_GE(asked.size(), 3u);
    // Fewest requests first, the lowest piece on a tie.
    EXPECT_EQ(9, asked[0]);
    EXPECT_EQ(12, asked[1]);
    EXPECT_EQ(4, asked[2]);
    w.remove(p);

    // The least-requested block is already asked of this very peer: nothing goes out.
    tr_peer_t *q = source({0, 1, 2, 3, 4, 5, 6, 7, 8}, "-VI0005-00000000000q");
    for (int b = 4; b < tor->blockCount; b++)
        while (tor->completion->blockDownloaders[b] < 2)
            tr_cpDownloaderAdd(tor->completion, b);
    w.ask(q, 9);  // 9 at 3, with q's own request; every other block at 4
    for (int b = 4; b < tor->blockCount; b++) {
        if (b != 9) {
            tr_cpDownloaderAdd(tor->completion, b);
            tr_cpDownloaderAdd(tor->completion, b);
        }
    }
    exchange();
    EXPECT_EQ(std::vector<int>{9}, requested(q));
}

TEST_F(PeerPulse, LastBlockIsAskedForWithItsShortLength)
{
    tr_peer_t *p = source({8});
    exchange();
    EXPECT_EQ(msg_ints(6, {8, 0, 16384}) + msg_ints(6, {8, 16384, 3616}), conn_of(p).sent);
    EXPECT_EQ(Lines({"SEND request 8/0 (16384 bytes)", "SEND request 8/16384 (3616 bytes)"}), log_capture::lines());
}

TEST_F(PeerPulse, UninterestingPeerGoesWhenTheTableIsCrowded)
{
    for (int k = 0; k < 58; k++) {
        char id[21];
        snprintf(id, sizeof id, "-VI0005-%012d", k);
        w.add_peer(PEER_STATUS_CONNECTED, id);
    }
    tr_peer_t *first = tor->peers[0];
    EXPECT_EQ("", exchange());  // 58 peers: all stay
    EXPECT_EQ(58, tor->peerCount);
    w.add_peer(PEER_STATUS_CONNECTED, THEIR_ID);
    EXPECT_EQ("not interesting\n", exchange());  // 59: the first one goes, then there is room
    EXPECT_EQ(58, tor->peerCount);
    EXPECT_NE(first, tor->peers[0]);
}

// ---- serving blocks ---------------------------------------------------------------

class Serving : public PeerPulse {
protected:
    wire_torrent seeder{PIECE, SIZE, true, 5};
    tr_peer_t *asker = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(TR_STATUS_SEED, seeder.tor->status);
        asker = seeder.add_peer(PEER_STATUS_CONNECTED, THEIR_ID);
        tr_peerUnchoke(asker);
        tr_peerQueueRequest(asker, {1, 16384, 16384});
        // The resume file of an earlier test of this process may carry a count.
        seeder.tor->uploaded = 0;
    }
    std::string serve()
    {
        testing::internal::CaptureStdout();
        seeder.lock();
        tr_peerExchange(seeder.tor);
        seeder.unlock();
        return testing::internal::GetCapturedStdout();
    }
    std::string block_message() { return msg(7, be32(1) + be32(16384) + seeder.block_data(3)); }
};

TEST_F(Serving, BlocksGoOutIn1024ByteSends)
{
    serve();
    capture_conn &c = conn_of(asker);
    std::vector<int> expected = {5};  // the unchoke
    for (int k = 0; k < 16; k++)
        expected.push_back(1024);
    expected.push_back(13);
    EXPECT_EQ(expected, c.sends);
    EXPECT_EQ(msg(1) + block_message(), c.sent);
    EXPECT_EQ(16397u, seeder.tor->uploaded);
    EXPECT_EQ(0, asker->outBlockLoaded);
    EXPECT_EQ(0, asker->outRequestCount);
}

TEST_F(Serving, PartialSendsKeepTheRestInPlace)
{
    conn_of(asker).takeAtMost = 700;
    serve();
    EXPECT_EQ(msg(1) + block_message(), conn_of(asker).sent);
    EXPECT_EQ(16397u, seeder.tor->uploaded);
}

TEST_F(Serving, UploadLimiterPausesAndResumesABlock)
{
    tr_rcSetLimit(seeder.tor->globalUpload, 1);  // 1 KiB/s: one send per second
    serve();
    capture_conn &c = conn_of(asker);
    EXPECT_EQ(5u + 1024, c.sent.size());
    EXPECT_EQ(1, asker->outBlockSending);
    // A message queued meanwhile waits until the block is done.
    tr_peerQueueMessage(asker, reinterpret_cast<const uint8_t *>(msg_ints(4, {2}).data()), 9);
    serve();
    EXPECT_EQ(5u + 1024, c.sent.size());
    int rounds = 1;
    while (asker->outBlockLoaded && rounds < 40) {
        clock.advance(1001);
        serve();
        rounds++;
    }
    EXPECT_EQ(17, rounds);
    EXPECT_EQ(msg(1) + block_message() + msg_ints(4, {2}), c.sent);
}

TEST_F(Serving, RefusedSendsEndThePeer)
{
    conn_of(asker).closed = true;
    EXPECT_EQ("tr_netSend!\n", serve());
    EXPECT_EQ(0, seeder.tor->peerCount);

    // Refused in the middle of a block.
    tr_peer_t *p = seeder.add_peer(PEER_STATUS_CONNECTED, "-VI0005-000000000001");
    p->amChoking = 0;
    tr_peerQueueRequest(p, {0, 0, 16384});
    tr_rcSetLimit(seeder.tor->globalUpload, 1);
    serve();
    ASSERT_EQ(1, p->outBlockSending);
    conn_of(p).closed = true;
    tr_rcSetLimit(seeder.tor->globalUpload, -1);
    EXPECT_EQ("tr_netSend1111!\n", serve());
    EXPECT_EQ(0, seeder.tor->peerCount);
}

TEST_F(PeerPulse, RequestForAPieceNotHeldIsDropped)
{
    // The downloader w holds nothing; a request reaches it all the same.
    tr_peer_t *p = w.add_peer(PEER_STATUS_CONNECTED, THEIR_ID);
    p->amChoking = 0;
    tr_peerQueueRequest(p, {0, 0, 16384});
    exchange();
    EXPECT_EQ(0, p->outRequestCount);
    EXPECT_EQ("", conn_of(p).sent);
}

// Bytes that cannot be read are never sent in their place: the block does
// not go, the piece is no longer offered, storage shows why, and the task
// goes on.
TEST_F(Serving, FailedReadSendsNothingAndForgetsThePiece)
{
    const std::string file = seeder.data.path + "/" + seeder.spec.name;
    ASSERT_EQ(0, truncate(file.c_str(), 0));
    serve();
    EXPECT_EQ(msg(1), conn_of(asker).sent);
    EXPECT_EQ(0u, seeder.tor->wait_time);
    EXPECT_EQ(0, asker->outRequestCount);
    EXPECT_FALSE(tr_cpPieceIsComplete(seeder.tor->completion, 1));
    EXPECT_TRUE(tr_cpPieceIsComplete(seeder.tor->completion, 0));
    EXPECT_EQ(ENODATA, seeder.tor->io->failed);
    EXPECT_EQ("Data missing from " + file, std::string(seeder.tor->io->reason));
}

// ---- two engines ----------------------------------------------------------------------

// A library connection whose transport keeps what it is given, scrambled, for
// the test to carry over a socket pair.
struct pipe_conn {
    zel_connect_t conn{};
    std::string outbox;
    pipe_conn() { conn.transport_send = &pipe_conn::send; }
    static int64_t send(zel_connect_t *c, const char *data, int length, void *)
    {
        reinterpret_cast<pipe_conn *>(c)->outbox.append(data, (size_t)length);
        return length;
    }
};

struct node {
    wire_torrent &w;
    tr_peer_t *peer;
    pipe_conn &conn;
    int fd;

    // What the bridge does with a delivery: unscramble, hand it to the peer,
    // remove the peer on a parser error, run the exchange step.
    void deliver(char *data, int n)
    {
        w.lock();
        int i = w.index_of(peer);
        if (n > 0 && i >= 0 && peer->status >= PEER_STATUS_HANDSHAKE) {
            ks_scramble(reinterpret_cast<uint8_t *>(data), n);
            if (ks_peerRead(w.tor, peer, data, n) != 0)
                tr_peerRem(w.tor, i);
        }
        tr_peerExchange(w.tor);
        w.unlock();
    }
    void flush()
    {
        while (!conn.outbox.empty()) {
            ssize_t n = write(fd, conn.outbox.data(), conn.outbox.size());
            if (n <= 0)
                break;
            conn.outbox.erase(0, (size_t)n);
        }
    }
    void pulse()
    {
        w.lock();
        tr_peerPulse(w.tor);
        w.unlock();
    }
};

TEST(TwoEngines, AWholeTorrentMovesByteForByte)
{
    fake_clock clock;
    // 17 pieces of 64 KiB, the last one 1424 bytes: 65 blocks.
    const size_t size = 16 * 65536 + 1424;
    pipe_conn seedConn, leechConn;  // outlive the torrents, whose peers point at them
    wire_torrent seed(65536, size, true, 11, "-VI0005-000000000001");
    wire_torrent leech(65536, size, false, 11, "-VI0005-000000000002");
    ASSERT_TRUE(seed.complete());
    ASSERT_EQ(0, leech.tor->completion->completeBlocks);
    seed.tor->uploaded = leech.tor->downloaded = 0;

    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    for (int fd : fds)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    // Each side's peer is the other node, with its connection up.
    tr_peer_t *toLeech = seed.add_peer(PEER_STATUS_CONNECTING, nullptr, false);
    tr_peer_t *toSeed = leech.add_peer(PEER_STATUS_CONNECTING, nullptr, false);
    toLeech->zel = &seedConn.conn;
    toSeed->zel = &leechConn.conn;
    node nodes[2] = {{seed, toLeech, seedConn, fds[0]}, {leech, toSeed, leechConn, fds[1]}};

    std::mt19937 rng(3);
    std::vector<char> buf(8192);
    const uint64_t deadline = kest_now_ms() + kest_slack_ms(60000);
    testing::internal::CaptureStdout();
    int round = 0;
    for (; round < 200000 && !leech.complete() && kest_now_ms() < deadline; round++) {
        if (round % 25 == 0) {
            clock.advance(1001);
            for (node &n : nodes)
                n.pulse();
        }
        // Stands in for choking: the seeder unchokes an interested peer.
        seed.lock();
        if (seed.index_of(toLeech) >= 0 && toLeech->peerInterested && toLeech->amChoking)
            tr_peerUnchoke(toLeech);
        seed.unlock();
        for (node &n : nodes)
            n.flush();
        for (node &n : nodes) {
            ssize_t got = read(n.fd, buf.data(), rng() % buf.size() + 1);
            n.deliver(buf.data(), got > 0 ? (int)got : 0);
        }
    }
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(leech.complete()) << "after " << round << " rounds; printed:\n" << printed;
    EXPECT_EQ(1, seed.tor->peerCount);
    EXPECT_EQ(1, leech.tor->peerCount);
    EXPECT_EQ(size, leech.tor->downloaded);
    EXPECT_GE(seed.tor->uploaded, size);

    leech.t->close();  // flushes the data file
    std::ifstream in(leech.data.path + "/" + leech.spec.name, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_TRUE(got.str() == seed.content) << "the downloaded file differs";
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
