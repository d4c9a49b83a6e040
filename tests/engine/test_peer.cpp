// The peer table of a torrent (adding, attaching, removing, destroying,
// the id check, choke messages) and the accept thread with its pending
// list, over real TCP connections to the engine's port 9090.
#include "engine/accept.h"
#include "engine/bridge.h"
#include "engine/peer.h"
#include "engine/peertcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "engine/completion.h"
#include "engine/fdcache.h"
#include "engine/peer_test.h"
#include "engine/stat.h"
#include "engine/torrent.h"
#include "tests/common/slack.h"
#include "tests/support/eventually.h"
#include "tests/support/fds.h"
#include "tests/support/make_torrent.h"

using kest_test::temp_dir;

namespace {

// Milliseconds added to the real clock. Atomic, because a test moves it while the engine's threads
// may be asking for the time.
std::atomic<uint64_t> g_offset{0};
// Time keeps running under the offset, so tests compare with a range or leave a margin, not an
// exact instant.
uint64_t shifted_now() { return kest_now_ms() + g_offset.load(); }

// The predicates used here take the engine's locks themselves through the fixture's helpers, so
// call this with none of those locks held.
bool eventually(const std::function<bool()> &pred, int timeout_ms = 2000)
{
    return kest_test::eventually(pred, timeout_ms, 5);
}

// Tells only whether the number is in use: a closed descriptor whose number has been handed out
// again would look open.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Gives each test a fresh engine with one torrent that is not started: 100000 bytes in 32768-byte
// pieces, so three full pieces and a last one of 1696 bytes. TearDown closes it all and checks
// that the process holds as many descriptors as before.
class PeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before tr_init, so that whatever is looked up through HOME from then on lands in the
        // temporary directory.
        setenv("HOME", home.path.c_str(), 1);
        // The offset is a global that outlives a test, so it is reset before the engine can read
        // the clock.
        g_offset = 0;
        tr_peerSetClockForTest(shifted_now);
        // Taken before tr_init: all that the engine opens must be closed again by the end of
        // TearDown for the two counts to match.
        fds_before = kest_test::count_open_fds();
        h = tr_init();
        kest_test::torrent_spec spec;
        spec.pieceSize = 32768;
        spec.files.push_back({"", kest_test::random_bytes(100000, 3)});
        ASSERT_EQ(tr_torrentInit(h, kest_test::write_torrent(dir.path, "t.torrent", spec).c_str()), TR_INIT_OK);
        tor = h->torrents[0];
        normal_before = normal_count();
    }
    void TearDown() override
    {
        // A test may have closed the torrent itself and put a new, empty handle in h.
        if (h->torrentCount > 0)
            tr_torrentClose(h, 0);
        tr_close(h);
        // The real clock comes back only after tr_close, so this handle does not see time jump
        // backwards.
        tr_peerSetClockForTest(nullptr);
        EXPECT_EQ(kest_test::count_open_fds(), fds_before) << "a descriptor leaked";
    }
    // Reservations in the descriptor cache, not open descriptors: tr_fdSocketWillCreate adds one
    // and tr_fdSocketClosed gives it back. Tests compare it with normal_before.
    int normal_count()
    {
        tr_lockLock(&h->fdCache->lock);
        int n = h->fdCache->normalCount;
        tr_lockUnlock(&h->fdCache->lock);
        return n;
    }
    // The table and the pending list are read under their locks; the accept
    // thread and choking run meanwhile.
    template <typename F> auto with_torrent(F f)
    {
        tr_lockLock(&tor->lock);
        // The result is stored, so f must return a value; lambdas with nothing to report return 0.
        // For the same reason gtest's ASSERT macros, which return void, cannot be used inside f,
        // only EXPECT.
        auto v = f();
        tr_lockUnlock(&tor->lock);
        return v;
    }
    int pending()
    {
        // The pending list belongs to the handle and has its own lock, apart from the torrent's. A
        // pending() and a peer_count() read together are therefore not one snapshot.
        kest_torrent_lockLock(h);
        int n = h->pendingPeerCount;
        kest_torrent_lockUnlock(h);
        return n;
    }
    int peer_count()
    {
        return with_torrent([&] { return tor->peerCount; });
    }
    // The marker port is exempt from the search for a known address, so every call makes a new
    // peer, or returns null when the table is full. A non-empty id must hold at least 20 bytes, as
    // only its pointer is passed on.
    tr_peer_t *add_marker_peer(const std::string &id = "")
    {
        return with_torrent([&] {
            tr_peer_t *p = tr_peerAddOld(tor, "127.0.0.1", TR_PEER_MARKER_PORT);
            if (p && !id.empty())
                kest_add_addr(p, reinterpret_cast<const uint8_t *>(id.data()));
            return p;
        });
    }

    // As fixture members, the directories outlive TearDown and are still there while the engine
    // closes.
    temp_dir home, dir;
    tr_handle_t *h = nullptr;
    tr_torrent_t *tor = nullptr;
    int fds_before = 0;
    int normal_before = 0;
};

// A client of the engine's listening port.
struct client {
    // from: the local loopback address to connect from.
    explicit client(const char *from = "127.0.0.1")
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in local = {};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        // Fixes the source address before connecting. The port was left at 0, so the kernel picks
        // a free one and many clients can share an address.
        bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(TR_DEFAULT_PORT);
        // Success means only that the kernel has completed the connection. The accept thread may
        // not have taken it yet, so tests poll for its effects.
        connected = connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    }
    ~client() { close(fd); }
    // The engine may have closed the connection already. MSG_NOSIGNAL turns the SIGPIPE that would
    // end the test program into an error, which is ignored.
    void send_bytes(const std::string &b) { send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
    // True once the engine has closed the connection.
    bool closed_by_engine(int timeout_ms = 2000)
    {
        struct pollfd p = {fd, POLLIN, 0};
        char c;
        // End of stream gives 0 and a reset gives -1; both count as closed. A timeout or a
        // received byte gives false, so a short timeout serves to check that the connection still
        // stands.
        return poll(&p, 1, (int)kest_slack_ms((uint64_t)timeout_ms)) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
    }
    int fd;
    bool connected;
};

// Lays out 1 length byte, 19 of protocol text, 8 reserved, 20 of hash and 20 of peer id. The hash
// thus ends at byte 48 and the whole is 68 bytes long, which is where the tests cut it.
std::string handshake(const uint8_t hash[20], const char *protocol = "Torrent protocol")
{
    // The literal is split after \x13 because B is a hex digit and would be read as part of the
    // escape.
    std::string hs = std::string("\x13") + "Bit" + protocol;
    hs.append(8, '\0');
    hs.append(reinterpret_cast<const char *>(hash), 20);
    hs += "-VI0005-02000000000c";
    return hs;
}

}  // namespace

TEST_F(PeerTest, AddingFindsKnownAddressesButNotMarkerPeers)
{
    with_torrent([&] {
        tr_peer_t *a = tr_peerAddOld(tor, "10.0.0.1", 6881);
        EXPECT_EQ(tr_peerAddOld(tor, "10.0.0.1", 6881), a);
        struct in_addr addr;
        inet_pton(AF_INET, "10.0.0.1", &addr);
        // This call takes the port in network order, while tr_peerAddOld takes it in host order;
        // both must arrive at the same record.
        EXPECT_EQ(tr_peerAddCompact(tor, addr, htons(6881)), a);
        EXPECT_NE(tr_peerAddOld(tor, "10.0.0.1", 6882), a);
        EXPECT_EQ(a->addr, addr.s_addr);
        EXPECT_EQ(a->port, htons(6881));
        EXPECT_EQ(a->status, PEER_STATUS_IDLE);
        EXPECT_EQ(a->carrier, &tr_tcpCarrier);
        EXPECT_EQ(a->amChoking, 1);
        EXPECT_EQ(a->peerChoking, 1);
        EXPECT_EQ(a->socket, -1);

        tr_peer_t *m1 = tr_peerAddOld(tor, "127.0.0.1", TR_PEER_MARKER_PORT);
        tr_peer_t *m2 = tr_peerAddOld(tor, "127.0.0.1", TR_PEER_MARKER_PORT);
        EXPECT_NE(m1, m2);
        EXPECT_EQ(m1->carrier, &ks_peerCarrier);
        EXPECT_EQ(tor->peerCount, 4);
        return 0;
    });
    EXPECT_EQ(normal_count(), normal_before);  // idle peers hold no descriptor
}

TEST_F(PeerTest, FullTableRefusesAndDestroysTheNewPeer)
{
    for (int i = 0; i < TR_MAX_PEER_COUNT; i++)
        ASSERT_NE(add_marker_peer(), nullptr);
    EXPECT_EQ(add_marker_peer(), nullptr);
    EXPECT_EQ(peer_count(), TR_MAX_PEER_COUNT);

    // An attached peer with a transport: its socket and reservation go.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Reserved by hand, as for a real connection, so that the refused attach has something to give
    // back.
    ASSERT_EQ(tr_fdSocketWillCreate(h->fdCache, 0), 0);
    tr_peer_t *extra = tr_peerInit(0, 0, sv[0]);
    tr_set_peeropen(extra);
    with_torrent([&] {
        // The full table makes this destroy the peer, so neither extra nor sv[0] may be used as
        // its owner afterwards; the test closes only sv[1].
        tr_peerAttach(tor, extra);
        return 0;
    });
    EXPECT_EQ(peer_count(), TR_MAX_PEER_COUNT);
    EXPECT_FALSE(is_open(sv[0]));
    EXPECT_EQ(normal_count(), normal_before);
    close(sv[1]);
}

TEST_F(PeerTest, IdCheckCoversNullOwnAndKnownIds)
{
    memcpy(h->peerId, "-VI0005-02000000000a", 20);
    add_marker_peer("-VI0005-02000000000b");
    struct Case {
        const char *id;
        int known;
    } cases[] = {
        {nullptr, 1},
        {"-VI0005-02000000000a", 1},
        {"-VI0005-02000000000b", 1},
        {"-VI0005-02000000000c", 0},
        {"-VI0005-02000000000b\x01", 1},  // only 20 bytes count
    };
    // A null id is expected to count as known, just like the handle's own id and that of a peer in
    // the table.
    for (const Case &c : cases)
        EXPECT_EQ(with_torrent([&] { return kest_check_addr(tor, reinterpret_cast<const uint8_t *>(c.id)); }), c.known)
            << (c.id ? c.id : "null");
    // Ignored for a null peer.
    kest_add_addr(nullptr, reinterpret_cast<const uint8_t *>("-VI0005-02000000000d"));
    ks_set_zel(nullptr, nullptr);
    EXPECT_EQ(tr_set_peeropen(nullptr), 1);
}

TEST_F(PeerTest, RemovingTheMiddlePeerKeepsOrderAndReleasesItsRequests)
{
    tr_peer_t *p0 = add_marker_peer(), *p1 = add_marker_peer(), *p2 = add_marker_peer(), *p3 = add_marker_peer();
    with_torrent([&] {
        // Two requests of p1, in pieces 0 and 2 (2 blocks of 16384 per piece).
        p1->inRequests[0] = {0, 16384, 16384};
        // Piece 2 at offset 0 is block 2 * 2 + 0 = 4, and the request before it, piece 0 at offset
        // 16384, is block 1. Those are the two counters raised below.
        p1->inRequests[1] = {2, 0, 16384};
        p1->inRequestCount = 2;
        tr_cpDownloaderAdd(tor->completion, 1);
        tr_cpDownloaderAdd(tor->completion, 4);
        tr_cpDownloaderAdd(tor->completion, 4);  // also requested from another peer
        p1->connectCounted = 1;
        p2->connectCounted = 1;
        tor->connectcount = 2;

        // Block 1 goes from one downloader to none, block 4 from two to one, and connectcount from
        // 2 to 1 because p1 was counted.
        tr_peerRem(tor, 1);
        EXPECT_EQ(tor->peerCount, 3);
        EXPECT_EQ(tor->peers[0], p0);
        EXPECT_EQ(tor->peers[1], p2);
        EXPECT_EQ(tor->peers[2], p3);
        EXPECT_EQ(tor->completion->blockDownloaders[1], 0);
        EXPECT_EQ(tor->completion->blockDownloaders[4], 1);
        EXPECT_EQ(tor->connectcount, 1);

        // After the shift, index 2 is p3, whose connectCounted was not set.
        tr_peerRem(tor, 2);  // not counted
        EXPECT_EQ(tor->connectcount, 1);
        tr_peerRem(tor, 7);  // no such index
        EXPECT_EQ(tor->peerCount, 2);
        return 0;
    });
}

TEST_F(PeerTest, UnchokeEmptiesTheRequestQueueAndChokeKeepsIt)
{
    g_offset = 5000;
    tr_peer_t *p = add_marker_peer();
    with_torrent([&] {
        p->outRequestCount = 3;
        uint64_t before = shifted_now();
        tr_peerUnchoke(p);
        EXPECT_EQ(p->outRequestCount, 0);
        EXPECT_TRUE(tr_peerIsUnchoked(p));
        EXPECT_GE(tr_peerLastChoke(p), before);
        EXPECT_LE(tr_peerLastChoke(p), shifted_now());
        p->outRequestCount = 2;
        // Moves the clock on by 15 seconds, so a time left over from the unchoke would fail the
        // check after tr_peerChoke.
        g_offset = 20000;
        before = shifted_now();
        tr_peerChoke(p);
        EXPECT_EQ(p->outRequestCount, 2);
        EXPECT_FALSE(tr_peerIsUnchoked(p));
        EXPECT_GE(tr_peerLastChoke(p), before);
        // Two five-byte messages in the order of the calls, each a four-byte length of 1 and an
        // id: 1 for unchoke, then 0 for choke. The explicit length of 10 is needed because the
        // text contains zero bytes.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(p->outMessages), (size_t)p->outMessagesPos),
                  std::string("\0\0\0\x01\x01\0\0\0\x01\0", 10));
        return 0;
    });
}

TEST_F(PeerTest, DestroyReleasesWhatTheTransportHeld)
{
    // The first and last rows share a carrier and differ in status: an idle peer gives back
    // nothing, while one in handshake returns its reservation but leaves the socket number alone.
    // Only the TCP peer closes the socket itself.
    struct Case {
        const char *name;
        int status, tcp;
        bool socket_closed;
        bool reservation_returned;
    } cases[] = {
        {"tracker peer, no transport", PEER_STATUS_IDLE, 0, false, false},
        {"TCP peer", PEER_STATUS_CONNECTING, 1, true, true},
        {"library peer without its connection", PEER_STATUS_HANDSHAKE, 0, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(tr_fdSocketWillCreate(h->fdCache, 0), 0);
        tr_peer_t *p = tr_peerInit(0, 0, sv[0]);
        p->status = c.status;
        tr_peerSetCarrier(p, c.tcp ? &tr_tcpCarrier : &ks_peerCarrier);
        tr_peerGrowBuffer(p, 10);
        tr_peerQueueMessage(p, reinterpret_cast<const uint8_t *>("abcd"), 4);
        tr_peerDestroy(h->fdCache, p);
        EXPECT_EQ(!is_open(sv[0]), c.socket_closed);
        EXPECT_EQ(normal_count(), normal_before + (c.reservation_returned ? 0 : 1));
        if (is_open(sv[0]))
            close(sv[0]);
        // Gives back what the destroy rightly left, so the next row starts from the same count.
        if (!c.reservation_returned)
            tr_fdSocketClosed(h->fdCache, 0);
        close(sv[1]);
    }
}

TEST_F(PeerTest, HandshakeHashOnceFortyEightBytesAreIn)
{
    tr_peer_t *p = tr_peerInit(0, 0, -1);
    ASSERT_EQ(tr_peerGrowBuffer(p, 68), 0);
    std::string hs = handshake(tor->info.hash);
    memcpy(p->buf, hs.data(), hs.size());
    // The buffer already holds all 68 bytes; pos alone says how many count as received. The hash
    // ends at 1 + 19 + 8 + 20 = 48, so 47 is one short.
    p->pos = 47;
    EXPECT_EQ(tr_peerHash(p), nullptr);
    p->pos = 48;
    ASSERT_NE(tr_peerHash(p), nullptr);
    EXPECT_EQ(memcmp(tr_peerHash(p), tor->info.hash, 20), 0);
    // As the table in the test above shows, an idle peer returns no reservation, and none was made
    // for this one.
    p->status = PEER_STATUS_IDLE;
    tr_peerDestroy(h->fdCache, p);
}

// What the accept thread makes of what an incoming connection sends.
TEST_F(PeerTest, AcceptThreadMatchesDropsAndKeepsWaiting)
{
    uint8_t unknown[20];
    memset(unknown, 0x5a, sizeof unknown);
    std::string good = handshake(tor->info.hash);
    struct Case {
        const char *name;
        std::vector<std::string> chunks;  // sent one after the other, 100 ms apart
        enum { ATTACHED, DROPPED, PENDING } outcome;
    } cases[] = {
        {"whole handshake", {good}, Case::ATTACHED},
        {"first 48 bytes", {good.substr(0, 48)}, Case::ATTACHED},
        {"47 bytes wait", {good.substr(0, 47)}, Case::PENDING},
        {"unknown hash at 48", {handshake(unknown).substr(0, 48)}, Case::DROPPED},
        {"wrong start", {"\x13" "Bix"}, Case::DROPPED},
        {"wrong protocol text waits for byte 68",
         {handshake(tor->info.hash, "Torrent protocoL").substr(0, 47),
          handshake(tor->info.hash, "Torrent protocoL").substr(47)},
         Case::DROPPED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        client cl;
        ASSERT_TRUE(cl.connected);
        for (size_t k = 0; k < c.chunks.size(); k++) {
            cl.send_bytes(c.chunks[k]);
            // Between chunks the peer must be on the pending list and stay connected, which shows
            // that the first chunk alone did not decide its fate.
            if (k + 1 < c.chunks.size()) {
                // Not dropped before its 68th byte.
                ASSERT_TRUE(eventually([&] { return pending() == 1; }));
                EXPECT_FALSE(cl.closed_by_engine(100));
            }
        }
        switch (c.outcome) {
        case Case::ATTACHED:
            ASSERT_TRUE(eventually([&] { return peer_count() == 1; }));
            // The peer has moved from one list to the other and is not in both.
            EXPECT_EQ(pending(), 0);
            with_torrent([&] {
                EXPECT_EQ(tor->peers[0]->carrier, &tr_tcpCarrier);
                EXPECT_EQ(tor->peers[0]->status, PEER_STATUS_CONNECTING);
                EXPECT_EQ(tor->peers[0]->addr, htonl(INADDR_LOOPBACK));
                // Empties the table for the next case; the client then sees its connection close.
                tr_peerRem(tor, 0);
                return 0;
            });
            EXPECT_TRUE(cl.closed_by_engine());
            break;
        case Case::DROPPED:
            EXPECT_TRUE(cl.closed_by_engine());
            EXPECT_EQ(pending(), 0);
            EXPECT_EQ(peer_count(), 0);
            break;
        case Case::PENDING:
            ASSERT_TRUE(eventually([&] { return pending() == 1; }));
            EXPECT_FALSE(cl.closed_by_engine(200));
            // It goes once the client gives up.
            shutdown(cl.fd, SHUT_WR);
            // The half-close reaches the engine as end of stream, though the client's descriptor
            // stays open until cl is destroyed.
            EXPECT_TRUE(eventually([&] { return pending() == 0; }));
            break;
        }
        // Whatever the outcome, the reservation made for the connection must come back.
        EXPECT_TRUE(eventually([&] { return normal_count() == normal_before; }));
    }
}

// Silent connections from one address cannot fill the pending list against
// peers from elsewhere.
TEST_F(PeerTest, PendingPeersAreCappedPerRemoteAddress)
{
    // Each has begun its handshake, so none meets the short deadline of
    // silent peers, however slowly this runs (under an emulator).
    const std::string begun = handshake(tor->info.hash).substr(0, 20);
    // Held by pointer because a client closes its descriptor when destroyed: copies made as the
    // vector grows would close connections still in use.
    std::vector<std::unique_ptr<client>> crowd;
    for (int k = 0; k < TR_PENDING_PER_ADDRESS + 2; k++) {
        crowd.push_back(std::make_unique<client>());
        crowd.back()->send_bytes(begun);
    }
    ASSERT_TRUE(eventually([&] { return pending() == TR_PENDING_PER_ADDRESS; }));
    int refused = 0;
    // Counts how many were refused, not which. Each connection still open costs the full wait.
    for (auto &c : crowd)
        refused += c->closed_by_engine(300) ? 1 : 0;
    EXPECT_EQ(2, refused);
    // Another loopback address counts as another remote, so it gets in although the first address
    // has used up its share.
    client other("127.0.0.2");
    ASSERT_TRUE(other.connected);
    other.send_bytes(begun);
    EXPECT_TRUE(eventually([&] { return pending() == TR_PENDING_PER_ADDRESS + 1; }));
}

TEST_F(PeerTest, SilentPendingPeerGoesAfterFiveSecondsAndATricklingOneAfterThirty)
{
    client quiet;
    ASSERT_TRUE(quiet.connected);
    ASSERT_TRUE(eventually([&] { return pending() == 1; }));
    client talking;
    talking.send_bytes(handshake(tor->info.hash).substr(0, 20));
    // Both peers must be listed before the offset moves; one accepted later would be timed from
    // the shifted clock.
    ASSERT_TRUE(eventually([&] { return pending() == 2; }));

    // The second of margin absorbs the real time that passes as well. The sleep then gives the
    // accept thread a chance to drop a peer too early.
    g_offset = TR_PENDING_SILENT_MS - 1000;  // not yet
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(pending(), 2);
    g_offset = TR_PENDING_SILENT_MS + 1;  // the silent one goes
    EXPECT_TRUE(quiet.closed_by_engine());
    EXPECT_TRUE(eventually([&] { return pending() == 1; }));

    g_offset = TR_PENDING_TIMEOUT_MS - 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(pending(), 1);
    // The offset equals the limit exactly; the real time since the connection came in carries it
    // past.
    g_offset = TR_PENDING_TIMEOUT_MS;
    EXPECT_TRUE(talking.closed_by_engine());  // a trickle does not keep it either
    EXPECT_EQ(pending(), 0);
    EXPECT_TRUE(eventually([&] { return normal_count() == normal_before; }));
}

TEST_F(PeerTest, LibraryPeerLeftPendingIsDropped)
{
    // What a library connection whose first chunk held fewer than 48 bytes
    // would leave: a pending peer that is no TCP peer.
    ASSERT_EQ(tr_fdSocketWillCreate(h->fdCache, 0), 0);
    // 77 is just a number here, as the test opens no such socket. The clock is not shifted either,
    // so the peer should go for what it is and not for its age.
    tr_peer_t *p = tr_peerInit(htonl(INADDR_LOOPBACK), htons(4000), 77);
    ASSERT_EQ(tr_peerGrowBuffer(p, 10), 0);
    memcpy(p->buf, "\x13" "Bit", 4);
    p->pos = 4;
    kest_torrent_lockLock(h);
    // The list now owns the peer and the accept thread may destroy it as soon as the lock is
    // released, so p is not used again.
    h->pendingPeers[h->pendingPeerCount++] = p;
    kest_torrent_lockUnlock(h);
    EXPECT_TRUE(eventually([&] { return pending() == 0; }));
    EXPECT_EQ(normal_count(), normal_before);
}

TEST_F(PeerTest, CloseDestroysPendingPeersAndAttachedOnesOfIdleTorrents)
{
    client waiting, attached;
    waiting.send_bytes(handshake(tor->info.hash).substr(0, 10));
    attached.send_bytes(handshake(tor->info.hash));
    ASSERT_TRUE(eventually([&] { return pending() == 1 && peer_count() == 1; }));
    // From here tor no longer points to a live torrent, so the helpers that lock it must not be
    // called.
    tr_torrentClose(h, 0);  // never started: its attached peer still goes
    EXPECT_TRUE(attached.closed_by_engine());
    // The one still counted belongs to the waiting peer, which hangs on the handle and not on the
    // torrent.
    EXPECT_EQ(normal_count(), normal_before + 1);
    tr_close(h);
    h = tr_init();  // for TearDown
    EXPECT_TRUE(waiting.closed_by_engine());
}

// The status read counts connected peers from the table, and the pieces
// that peers hold.
TEST_F(PeerTest, StatusCountsConnectedPeersAndWhatTheyHold)
{
    // 100000 bytes in 32768-byte pieces: 4 pieces.
    tr_peer_t *idle = add_marker_peer(), *sending = add_marker_peer(), *fetching = add_marker_peer(),
              *both = add_marker_peer();
    with_torrent([&] {
        for (tr_peer_t *p : {sending, fetching, both})
            p->status = PEER_STATUS_CONNECTED;
        // One peer has only requests open, one only a block going out, and the last has both and
        // is counted twice. That makes 2 for each direction but 3 peers in total.
        sending->inRequestCount = 1;
        fetching->outBlockSending = 1;
        both->inRequestCount = 2;
        both->outBlockSending = 1;
        // One byte covers the four pieces, with the highest bit for piece 0. This peer is not
        // connected and stays out of the total, yet its pieces count in the map.
        idle->bitfield = static_cast<uint8_t *>(calloc(1, 1));
        idle->bitfield[0] = 0xc0;  // pieces 0 and 1
        both->bitfield = static_cast<uint8_t *>(calloc(1, 1));
        both->bitfield[0] = 0x50;  // pieces 1 and 3
        // One connected peer has piece 3 too, but a piece held here shows as -1 whatever the peers
        // have.
        tr_cpPieceAdd(tor->completion, 3);
        return 0;
    });
    tr_stat_t *s = nullptr;
    ASSERT_EQ(tr_torrentStat(h, &s), 1);
    EXPECT_EQ(s[0].peersTotal, 3);
    EXPECT_EQ(s[0].peersUploading, 2);
    EXPECT_EQ(s[0].peersDownloading, 2);
    // 30 map entries per piece: 1 peer has piece 0, 2 have piece 1, none piece 2, piece 3 is held.
    for (int j = 0; j < TR_STAT_MAP_SIZE; j++)
        EXPECT_EQ(s[0].pieces[j], j < 30 ? 1 : j < 60 ? 2 : j < 90 ? 0 : -1) << j;
    EXPECT_EQ(s[0].seeders, 0);  // inactive
    free(s);
}
