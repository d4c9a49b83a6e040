// TCP peers: their exchange over real sockets (serving, downloading, the
// wait between passes), the pending peer's bounded read, and a whole engine
// that drops hostile TCP peers while a good one carries on.
#include "engine/peertcp.h"

#include <fcntl.h>
#include <stdio.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "engine/completion.h"
#include "engine/fdcache.h"
#include "engine/peer_test.h"
#include "engine/peerpulse.h"
#include "engine/peertcp_test.h"
#include "engine/ratecontrol.h"
#include "tests/engine/wire_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/fds.h"
#include "tests/support/wire_end.h"

using namespace kest_test;

namespace {

const int PIECE = 32768;
const size_t SIZE = 8 * 32768 + 20000;  // 9 pieces, 18 blocks, the last one 3616 bytes
const char THEIR_ID[] = "-LT2080-abcdefghijkl";

// A TCP peer of the torrent on one end of a socket pair; the test holds the
// other end. Our handshake counts as sent.
struct tcp_pair {
    tr_peer_t *peer = nullptr;
    std::unique_ptr<wire_end> remote;

    tcp_pair(wire_torrent &w, int status = PEER_STATUS_HANDSHAKE)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            abort();
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        remote = std::make_unique<wire_end>(sv[1]);
        EXPECT_EQ(0, tr_fdSocketWillCreate(w.tor->fdCache, 0));
        peer = tr_peerInit(htonl(INADDR_LOOPBACK), htons(6881), sv[0]);
        tr_peerSetCarrier(peer, &tr_tcpCarrier);
        peer->status = status;
        w.lock();
        tr_peerAttach(w.tor, peer);
        w.unlock();
    }
};

std::string request_of(const wire_torrent &w, int block)
{
    const int bpp = w.blocksPerPiece();
    return msg_ints(6, {block / bpp, (block % bpp) * w.tor->blockSize, w.block_length(block)});
}

std::string piece_of(const wire_torrent &w, int block)
{
    const int bpp = w.blocksPerPiece();
    return msg(7, be32((uint32_t)(block / bpp)) + be32((uint32_t)((block % bpp) * w.tor->blockSize)) +
                      w.block_data(block).substr(0, (size_t)w.block_length(block)));
}

class TcpPeer : public ::testing::Test {
protected:
    tcp_serving on{1};
    log_capture logs;

    // One pass over the TCP peers, as the torrent thread makes between pulses.
    static void exchange(wire_torrent &w)
    {
        w.lock();
        tr_peerTcpExchange(w.tor);
        w.unlock();
    }
};

TEST_F(TcpPeer, ASeederAnswersHandshakeInterestAndFortyRequests)
{
    wire_torrent w{PIECE, SIZE, true};
    tcp_pair c(w);
    auto pump = [&] { exchange(w); };

    // Their handshake completes ours; our bitfield goes at once.
    ASSERT_TRUE(c.remote->send_bytes(handshake(w.tor->info.hash, THEIR_ID)));
    EXPECT_EQ(msg(5, w.all_pieces()), c.remote->read_message(2000, pump));
    EXPECT_EQ(PEER_STATUS_CONNECTED, c.peer->status);

    ASSERT_TRUE(c.remote->send_bytes(msg(2)));
    ASSERT_TRUE(eventually([&] { pump(); return c.peer->peerInterested == 1; }, 2000));
    w.lock();
    tr_peerUnchoke(c.peer);  // what choking does for an interested peer
    w.unlock();
    EXPECT_EQ(msg(1), c.remote->read_message(2000, pump));

    // More than a library peer may queue, all in one write, and more than a
    // socket buffer holds when answered.
    std::string asks, expected;
    for (int k = 0; k < 40; k++) {
        asks += request_of(w, (k * 7) % w.tor->blockCount);
        expected += piece_of(w, (k * 7) % w.tor->blockCount);
    }
    ASSERT_TRUE(c.remote->send_bytes(asks));
    EXPECT_TRUE(expected == c.remote->read_bytes(expected.size(), 5000, pump));
    EXPECT_EQ(1, w.tor->peerCount);
    EXPECT_EQ((uint64_t)expected.size(), w.tor->uploaded);  // piece messages whole
}

TEST_F(TcpPeer, ALeecherTakesBlocksInAnyOrderUntilComplete)
{
    wire_torrent w{PIECE, SIZE, false};
    ASSERT_FALSE(w.complete());
    tcp_pair c(w);
    auto pump = [&] { exchange(w); };
    ASSERT_TRUE(c.remote->send_bytes(handshake(w.tor->info.hash, THEIR_ID) + msg(5, w.all_pieces()) + msg(1)));
    EXPECT_EQ(msg(5, std::string(2, '\0')), c.remote->read_message(2000, pump));
    EXPECT_EQ(msg(2), c.remote->read_message(2000, pump));

    // Answer each batch of requests last first, as a client whose disk reads
    // finish out of order may.
    for (int round = 0; round < 40 && !w.complete(); round++) {
        std::vector<int> asked;
        for (std::string m; !(m = c.remote->read_message(200, pump)).empty();) {
            if (m[4] == 4)
                continue;  // a have for a piece just completed
            ASSERT_EQ(request_of(w, 0).size(), m.size());
            ASSERT_EQ(6, m[4]);
            const int index = (int)tr_peerGetInt((const uint8_t *)m.data() + 5);
            const int begin = (int)tr_peerGetInt((const uint8_t *)m.data() + 9);
            asked.push_back(index * w.blocksPerPiece() + begin / w.tor->blockSize);
            if (asked.size() == TR_PEER_MAX_IN_REQUESTS)
                break;
        }
        ASSERT_FALSE(asked.empty()) << "no requests in round " << round;
        std::string answers;
        for (auto b = asked.rbegin(); b != asked.rend(); ++b)
            answers += piece_of(w, *b);
        ASSERT_TRUE(c.remote->send_bytes(answers));
        eventually([&] { pump(); return c.peer->inRequestCount == 0 || w.complete(); }, 2000, 1);
    }
    EXPECT_TRUE(w.complete());
    EXPECT_EQ(SIZE, w.tor->downloaded);  // nothing was fetched twice
}

TEST_F(TcpPeer, APendingPeerIsReadOnlyAsFarAsItsHandshake)
{
    wire_torrent w{PIECE, SIZE, true};
    struct Case {
        const char *what;
        std::string sent;
        int rc;
        int pos;
    } cases[] = {
        {"handshake and more", handshake(w.tor->info.hash, THEIR_ID) + std::string(5000, 'x'), 0, 68},
        {"part of a handshake", handshake(w.tor->info.hash, THEIR_ID).substr(0, 30), 0, 30},
        {"no handshake", "GET / HTTP/1.1\r\n\r\n", 1, 18},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        wire_end remote(sv[1]);
        tr_peer_t *p = tr_peerInit(0, 0, sv[0]);
        tr_peerSetCarrier(p, &tr_tcpCarrier);
        ASSERT_TRUE(remote.send_bytes(k.sent));
        EXPECT_EQ(k.rc, tr_peerRead(nullptr, p));
        EXPECT_EQ(k.pos, p->pos);
        EXPECT_LE(p->size, 1024);  // the rest stays in the socket
        p->status = PEER_STATUS_IDLE;  // holds no reservation here
        tr_peerDestroy(w.tor->fdCache, p);
        close(sv[0]);
    }
}

TEST_F(TcpPeer, TheWaitBetweenPassesServesDataAsItArrives)
{
    wire_torrent w{PIECE, SIZE, true};
    tcp_pair c(w);
    std::atomic<bool> waited{false};
    const uint64_t start = kest_now_ms();
    std::thread torrent_thread([&] {
        w.lock();
        tr_peerTcpWait(w.tor, 1500);
        w.unlock();
        waited = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(c.remote->send_bytes(handshake(w.tor->info.hash, THEIR_ID)));
    // Answered within the wait, not after it.
    EXPECT_EQ(msg(5, w.all_pieces()), c.remote->read_message(1000));
    EXPECT_FALSE(waited);
    torrent_thread.join();
    EXPECT_GE(kest_now_ms() - start, 1500u);
}

// CPU time of the calling thread, in milliseconds.
uint64_t thread_cpu_ms()
{
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return (uint64_t)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000 +
           (uint64_t)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
}

TEST_F(TcpPeer, AnUploadLimitHoldsBlocksBackWithoutSpinning)
{
    wire_torrent w{PIECE, SIZE, true};
    tcp_pair c(w);
    ASSERT_TRUE(c.remote->send_bytes(handshake(w.tor->info.hash, THEIR_ID)));
    ASSERT_EQ(msg(5, w.all_pieces()), c.remote->read_message(2000, [&] { exchange(w); }));
    w.lock();
    tr_peerUnchoke(c.peer);
    w.unlock();
    ASSERT_EQ(msg(1), c.remote->read_message(2000, [&] { exchange(w); }));
    tr_rcSetLimit(w.tor->globalUpload, 0);
    ASSERT_TRUE(c.remote->send_bytes(request_of(w, 0)));

    // Held back for a whole wait, which sleeps rather than polls a socket
    // that is always writable.
    const uint64_t cpu = thread_cpu_ms();
    w.lock();
    tr_peerTcpWait(w.tor, 600);
    w.unlock();
    EXPECT_LT(thread_cpu_ms() - cpu, 300u);
    EXPECT_EQ(1, c.peer->outBlockLoaded);
    EXPECT_EQ("", c.remote->read_bytes(1, 50));

    tr_rcSetLimit(w.tor->globalUpload, -1);
    std::thread torrent_thread([&] {
        w.lock();
        tr_peerTcpWait(w.tor, 300);
        w.unlock();
    });
    EXPECT_EQ(piece_of(w, 0), c.remote->read_message(2000));
    torrent_thread.join();
}

TEST_F(TcpPeer, WithTcpPeersOffNothingIsReadOrSent)
{
    tcp_serving off(0);
    wire_torrent w{PIECE, SIZE, true};
    tcp_pair c(w);
    ASSERT_TRUE(c.remote->send_bytes(handshake(w.tor->info.hash, THEIR_ID)));
    w.lock();
    tr_peerTcpWait(w.tor, 100);
    w.unlock();
    EXPECT_EQ("", c.remote->read_bytes(1, 100));
    EXPECT_EQ(PEER_STATUS_HANDSHAKE, c.peer->status);
    EXPECT_EQ(0, c.peer->pos);
}

// ---- a whole engine and hostile peers ---------------------------------------

std::atomic<uint64_t> g_offset{0};
uint64_t shifted_now() { return kest_now_ms() + g_offset.load(); }

class HostilePeers : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("HOME", home.path.c_str(), 1);
        g_offset = 0;
        tr_peerSetClockForTest(shifted_now);
        fds_before = count_open_fds();
        spec.pieceSize = PIECE;
        spec.files = {{"", random_bytes(SIZE, 9)}};
        write_data(dir.path, spec);
        h = tr_init();
        ASSERT_EQ(TR_INIT_OK, tr_torrentInit(h, write_torrent(dir.path, "t.torrent", spec).c_str()));
        tor = h->torrents[0];
        tr_torrentSetFolder(h, 0, dir.path.c_str());
        tr_torrentStart(h, 0);
        ASSERT_TRUE(eventually([&] { return tor->status == TR_STATUS_SEED; }, 5000));
    }
    void TearDown() override
    {
        if (h) {
            tr_torrentStop(h, 0);
            tr_torrentClose(h, 0);  // ends the thread without waiting for a tracker
            tr_close(h);
        }
        tr_peerSetClockForTest(nullptr);
        EXPECT_EQ(fds_before, count_open_fds()) << "a descriptor leaked";
    }
    int peer_count()
    {
        tr_lockLock(&tor->lock);
        int n = tor->peerCount;
        tr_lockUnlock(&tor->lock);
        return n;
    }
    // Connects, handshakes and waits for our bitfield. False when that fails.
    bool join(wire_end &c, const char *id)
    {
        return c.connect_local(TR_DEFAULT_PORT) && c.send_bytes(handshake(tor->info.hash, id)) &&
               c.read_bytes(TR_HANDSHAKE_SIZE, 3000).size() == TR_HANDSHAKE_SIZE && !c.read_message(3000).empty();
    }
    // Says it is interested and waits for the unchoke of the next choking pass.
    bool unchoked(wire_end &c)
    {
        if (!c.send_bytes(msg(2)))
            return false;
        for (std::string m; !(m = c.read_message(5000)).empty();)
            if (m == msg(1))
                return true;
        return false;
    }

    temp_dir home, dir;
    torrent_spec spec;
    tr_handle_t *h = nullptr;
    tr_torrent_t *tor = nullptr;
    int fds_before = 0;
};

TEST_F(HostilePeers, AreDroppedWhileAGoodPeerDownloadsEverything)
{
    // The good peer: downloads every block, then keeps the line alive.
    wire_end good;
    ASSERT_TRUE(join(good, "-LT2080-goodgoodgood"));
    ASSERT_TRUE(unchoked(good));

    wire_end before_handshake, huge_length, unknown_id, flood, silent_pending, silent;
    ASSERT_TRUE(before_handshake.connect_local(TR_DEFAULT_PORT));
    before_handshake.send_bytes("GET /announce HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(join(huge_length, "-XX0000-hugehugehuge"));
    huge_length.send_bytes(be32(0x7fffffff) + std::string(100, 'x'));
    ASSERT_TRUE(join(unknown_id, "-XX0000-unknownunkno"));
    unknown_id.send_bytes(msg(77, "zz"));
    ASSERT_TRUE(join(flood, "-XX0000-floodfloodfl"));
    ASSERT_TRUE(unchoked(flood));
    std::string asks;
    for (int k = 0; k < 2000; k++)
        asks += msg_ints(6, {0, 0, 16384});
    flood.send_bytes(asks);  // and never reads what comes back
    ASSERT_TRUE(silent_pending.connect_local(TR_DEFAULT_PORT));
    ASSERT_TRUE(join(silent, "-XX0000-silentsilent"));

    EXPECT_TRUE(before_handshake.closed_by_peer(3000));
    EXPECT_TRUE(huge_length.closed_by_peer(3000));
    EXPECT_TRUE(unknown_id.closed_by_peer(3000));
    EXPECT_TRUE(flood.closed_by_peer(5000));

    // Meanwhile the good peer gets every block, byte for byte.
    const std::string content = spec.files[0].content;
    const int blocks = (int)((SIZE + 16383) / 16384);
    for (int b = 0; b < blocks; b++) {
        const int length = b == blocks - 1 ? (int)(SIZE % 16384) : 16384;
        ASSERT_TRUE(good.send_bytes(msg_ints(6, {b / 2, (b % 2) * 16384, length})));
        const std::string expected =
            msg(7, be32((uint32_t)(b / 2)) + be32((uint32_t)((b % 2) * 16384)) + content.substr((size_t)b * 16384, (size_t)length));
        ASSERT_EQ(expected, good.read_message(3000)) << "block " << b;
    }

    // The silent ones go with the clock: pending after 30 s, connected after
    // 180 s without a byte. The good peer speaks after the first step, so
    // only the silent one has been quiet for 180 s after the second.
    g_offset = 100000;
    EXPECT_TRUE(silent_pending.closed_by_peer(3000));
    EXPECT_FALSE(silent.closed_by_peer(200));
    const uint64_t spoken = shifted_now();
    ASSERT_TRUE(good.send_bytes(be32(0)));
    ASSERT_TRUE(eventually([&] {
        tr_lockLock(&tor->lock);
        bool read = tor->peerCount > 0 && tor->peers[0]->date >= spoken;
        tr_lockUnlock(&tor->lock);
        return read;
    }, 2000));
    g_offset = 181000;
    EXPECT_TRUE(silent.closed_by_peer(3000));
    EXPECT_FALSE(good.closed_by_peer(300));
    EXPECT_EQ(1, peer_count());
}

// Turnover: idle peers that handshake and then only hold their line fill the
// peer table (or the descriptor budget). Until they have been idle a minute
// a newcomer gets no place; then each newcomer takes the place of the peer
// idle longest, and an honest one gets its block.
struct turnover_case {
    const char *name;
    int idle;          // idle peers that try to join
    int budget;        // descriptors the engine may still take (0: as many as it has)
    int held;          // idle peers that get in
    bool early_waits;  // an early newcomer waits unaccepted (else it is turned away)
};

class Turnover : public HostilePeers, public ::testing::WithParamInterface<turnover_case> {
protected:
    // Whether a peer gets our handshake and bitfield within timeout_ms.
    static bool admitted(wire_end &c, int timeout_ms)
    {
        return c.read_bytes(TR_HANDSHAKE_SIZE, timeout_ms).size() == TR_HANDSHAKE_SIZE && !c.read_message(timeout_ms).empty();
    }
    void limit_descriptors(int more)
    {
        tr_lockLock(&tor->fdCache->lock);
        tor->fdCache->normalLimit = tor->fdCache->normalCount + more;
        tr_lockUnlock(&tor->fdCache->lock);
    }
};

TEST_P(Turnover, IdlePeersGiveWayToNewcomersAfterAMinute)
{
    const turnover_case c = GetParam();
    if (c.budget)
        limit_descriptors(c.budget);
    // Each from its own loopback address: four may be pending from one.
    std::vector<std::unique_ptr<wire_end>> idle;
    for (int k = 0; k < c.idle; k++) {
        idle.push_back(std::make_unique<wire_end>());
        char id[32];
        snprintf(id, sizeof id, "-XX0000-idle%08d", k % 100000000);
        ASSERT_TRUE(idle.back()->connect_local(TR_DEFAULT_PORT, 0x7f000102 + (uint32_t)k));
        ASSERT_TRUE(idle.back()->send_bytes(handshake(tor->info.hash, id)));
        std::this_thread::sleep_for(std::chrono::milliseconds(25));  // the accept thread takes one a cycle
    }
    int in = 0;
    for (int k = 0; k < c.idle; k++) {
        if (in < c.held ? admitted(*idle[(size_t)k], 5000) : admitted(*idle[(size_t)k], 200)) {
            in++;
        } else {
            EXPECT_TRUE(idle[(size_t)k]->closed_by_peer(1000)) << k;  // turned away
        }
    }
    ASSERT_EQ(in, c.held);
    ASSERT_EQ(peer_count(), c.held);

    // Not idle long enough yet: a newcomer gets no place.
    wire_end early;
    ASSERT_TRUE(early.connect_local(TR_DEFAULT_PORT));
    ASSERT_TRUE(early.send_bytes(handshake(tor->info.hash, "-LT2080-earlyearlyea")));
    EXPECT_FALSE(admitted(early, 1500));
    EXPECT_EQ(early.closed_by_peer(100), !c.early_waits);

    g_offset = TR_PEER_TURNOVER_IDLE_MS + 1000;
    if (c.early_waits) {
        EXPECT_TRUE(admitted(early, 8000));
    }
    wire_end good;
    ASSERT_TRUE(good.connect_local(TR_DEFAULT_PORT));
    ASSERT_TRUE(good.send_bytes(handshake(tor->info.hash, "-LT2080-honesthonest")));
    ASSERT_TRUE(admitted(good, 8000));
    ASSERT_TRUE(unchoked(good));
    ASSERT_TRUE(good.send_bytes(msg_ints(6, {0, 0, 16384})));
    EXPECT_EQ(msg(7, be32(0) + be32(0) + spec.files[0].content.substr(0, 16384)), good.read_message(3000));

    // The ones idle longest made room, one for each newcomer; the others
    // keep their places.
    const size_t made_room = c.early_waits ? 2 : 1;
    for (size_t k = 0; k < made_room; k++)
        EXPECT_TRUE(idle[k]->closed_by_peer(3000)) << k;
    EXPECT_FALSE(idle[made_room]->closed_by_peer(200));
    EXPECT_EQ(peer_count(), c.held);
}

INSTANTIATE_TEST_SUITE_P(Full, Turnover,
                         ::testing::Values(turnover_case{"PeerTable", 100, 0, TR_MAX_PEER_COUNT, false},
                                           turnover_case{"Descriptors", 20, 20, 20, true}),
                         [](const ::testing::TestParamInfo<turnover_case> &info) { return info.param.name; });

}  // namespace
