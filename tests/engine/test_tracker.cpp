// The tracker client against a scripted tracker on 127.0.0.1:6969 that the
// test drives step by step: exact requests, the answer parser, the timing
// rules on an injected clock, stops and port changes.
#include "engine/tracker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "engine/fdcache.h"
#include "engine/net.h"
#include "engine/bridge.h"
#include "engine/peer.h"
#include "engine/peertcp.h"
#include "engine/torrent.h"
#include "engine/tracker_test.h"
#include "tests/support/make_torrent.h"

using kest_test::temp_dir;

namespace {

std::string repeat(const char *piece, int times)
{
    std::string out;
    for (int i = 0; i < times; i++)
        out += piece;
    return out;
}

std::atomic<uint64_t> g_now{1000000000};
uint64_t fake_now() { return g_now.load(); }

const char kOwnId[] = "-VI0005-02000000000a";

// The tracker side, driven by the test: listens on 127.0.0.1:6969.
class scripted_tracker {
public:
    scripted_tracker()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(6969);
        ok_ = bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 5) == 0;
    }
    ~scripted_tracker() { stop(); }
    bool ok() const { return ok_; }
    void stop()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    // The next connection, or -1 after timeout_ms.
    int accept_one(int timeout_ms = 2000)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return -1;
        return accept(fd_, nullptr, nullptr);
    }
    // The request up to its blank line.
    static std::string read_request(int c)
    {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            struct pollfd p = {c, POLLIN, 0};
            if (poll(&p, 1, 2000) != 1)
                break;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            req.append(buf, (size_t)n);
        }
        return req;
    }
    // True when the client closed its side (EOF) within timeout_ms.
    static bool closed_by_client(int c, int timeout_ms = 2000)
    {
        struct pollfd p = {c, POLLIN, 0};
        char b;
        return poll(&p, 1, timeout_ms) == 1 && recv(c, &b, 1, 0) <= 0;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

void write_all(int c, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += (size_t)n;
    }
}

std::string compact(const std::vector<std::string> &ids)
{
    // The 6-byte entry whose id is "-VI0005-" + 12 digits "PPPPAAAAAAAA".
    std::string out;
    for (const auto &id : ids) {
        unsigned long long digits = strtoull(id.substr(8).c_str(), nullptr, 16);
        uint32_t A = (uint32_t)digits;
        uint16_t P = (uint16_t)(digits >> 32);
        char e[6] = {(char)A, (char)(A >> 8), (char)(A >> 16), (char)(A >> 24), (char)P, (char)(P >> 8)};
        out.append(e, 6);
    }
    return out;
}

std::string good_answer(int interval, const std::string &peers, const std::string &extra = "")
{
    using kest_test::bstr;
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nd8:completei3e10:incompletei4e" + extra +
           "8:intervali" + std::to_string(interval) + "e5:peers" + bstr(peers) + "e";
}

class TrackerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!server.ok())
            GTEST_SKIP() << "port 6969 is taken; run the suite in its own network namespace";
        setenv("HOME", home.path.c_str(), 1);
        tr_trackerSetClockForTest(fake_now);
        h = tr_init();
        // A known id, also on a machine without a MAC address.
        memcpy(h->peerId, kOwnId, 20);
        kest_test::torrent_spec spec;
        spec.files.push_back({"", kest_test::random_bytes(100000, 7)});
        ASSERT_EQ(tr_torrentInit(h, kest_test::write_torrent(dir.path, "t.torrent", spec).c_str()), TR_INIT_OK);
        tor = h->torrents[0];
        tor->status = TR_STATUS_DOWNLOAD;  // a running torrent, without its thread
        renew();
    }
    void TearDown() override
    {
        if (!h)
            return;
        tr_lockLock(&tor->lock);
        tr_trackerClose(tor->tracker);
        tor->tracker = nullptr;
        while (tor->peerCount > 0)
            tr_peerRem(tor, 0);
        tor->status = TR_STATUS_INACTIVE;
        tr_lockUnlock(&tor->lock);
        tr_torrentClose(h, 0);
        tr_close(h);
        tr_trackerSetClockForTest(nullptr);
    }
    // A fresh client, as a new start makes one.
    void renew()
    {
        tr_lockLock(&tor->lock);
        tr_trackerClose(tor->tracker);
        tor->tracker = tc = tr_trackerInit(h, tor);
        tr_lockUnlock(&tor->lock);
    }
    void pulse()
    {
        tr_lockLock(&tor->lock);
        tr_trackerPulse(tc);
        tr_lockUnlock(&tor->lock);
    }
    // Pulses until the client is idle again (bounded).
    void pulse_until_idle()
    {
        for (int i = 0; i < 20000; i++) {
            pulse();
            if (tc->state == TRACKER_IDLE)
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ADD_FAILURE() << "client never became idle";
    }
    // One pulse opens the connection and sends the request; the server
    // answers with `answer` and closes; the client reads and parses it.
    // Returns the request, or "" when no connection came.
    std::string announce(const std::string &answer)
    {
        pulse();
        int c = server.accept_one();
        if (c < 0)
            return "";
        std::string req = scripted_tracker::read_request(c);
        write_all(c, answer);
        close(c);
        pulse_until_idle();
        return req;
    }
    std::vector<std::string> peer_ids()
    {
        std::vector<std::string> ids;
        for (int i = 0; i < tor->peerCount; i++)
            ids.emplace_back(reinterpret_cast<char *>(tor->peers[i]->id), 20);
        return ids;
    }
    void add_known_peer(const std::string &id)
    {
        tr_peer_t *p = tr_peerAddOld(tor, "127.0.0.1", TR_PEER_MARKER_PORT);
        ASSERT_NE(p, nullptr);
        kest_add_addr(p, reinterpret_cast<const uint8_t *>(id.c_str()));
    }

    scripted_tracker server;
    temp_dir home, dir;
    tr_handle_t *h = nullptr;
    tr_torrent_t *tor = nullptr;
    tr_tracker_t *tc = nullptr;
};

std::string event_of(const std::string &req)
{
    size_t e = req.find("&event=");
    if (e == std::string::npos)
        return "none";
    return req.substr(e + 7, req.find(' ', e) - e - 7);
}

std::string port_of(const std::string &req)
{
    size_t p = req.find("&port=");
    return req.substr(p + 6, req.find('&', p + 1) - p - 6);
}

}  // namespace

TEST(TrackerNumwant, StatusWordCarriesStateCountAndNatType)
{
    struct Case {
        int status, peers, nat;
        uint32_t word;
    } cases[] = {
        {TR_STATUS_DOWNLOAD, 0, 0, 0x80340003u},
        {TR_STATUS_SEED, 3, 2, 0x80343203u},
        {TR_STATUS_STOPPING, 17, 0x1f, 0x80041f00u},  // count and type keep their low 4 bits
        {TR_STATUS_STOPPING | TR_STATUS_ERROR, 0, 0, 0x80040000u},  // a kept error bit is no state
        {TR_STATUS_CHECK, 15, -1, 0x8034ff03u},
    };
    for (const Case &c : cases) {
        auto tor = std::make_unique<tr_torrent_t>();
        tor->status = c.status;
        tor->peerCount = c.peers;
        tor->natinfo = c.nat;
        EXPECT_EQ(tr_trackerNumwant(tor.get()), (int32_t)c.word) << c.status << " " << c.peers;
        EXPECT_LT(tr_trackerNumwant(tor.get()), 0);
    }
}

TEST_F(TrackerTest, FirstAnnounceIsStartedWithTheExactRequest)
{
    testing::internal::CaptureStdout();
    std::string req = announce(good_answer(60, ""));
    std::string out = testing::internal::GetCapturedStdout();
    char numwant[16];
    snprintf(numwant, sizeof numwant, "%d", (int)tr_trackerNumwant(tor));
    std::string host = kest_settings()->tracker_hosts[1];  // "tracker.example" is not the first host
    EXPECT_EQ(req, std::string("GET /announce?info_hash=") + tor->hashString + "&peer_id=" + kOwnId +
                       "&port=9090&uploaded=0&downloaded=0&left=100000&compact=1&numwant=" + numwant +
                       "&key=" + h->announceKey + "&event=started HTTP/1.1\r\nHost: " + host +
                       "\r\nUser-Agent: Zuroruvareve/0.5\r\nConnection: close\r\n\r\n");
    EXPECT_NE(out.find("Tracker: connecting to " + host + ":6969 (sending 'started')\n"), std::string::npos) << out;
    EXPECT_EQ(tc->eventStarted, 0);
    EXPECT_EQ(tc->interval, 60);
    EXPECT_EQ(tc->dateOk, g_now.load());
    EXPECT_EQ(tr_trackerSeeders(tor), 3);
    EXPECT_EQ(tr_trackerLeechers(tor), 4);
    EXPECT_STREQ(get_tracker_id(tc), kOwnId);

    // The next plain announce carries no event and the bytes counted since.
    tor->uploaded = 5000000000ull;
    tor->downloaded = 12345;
    g_now += 60001;
    req = announce(good_answer(60, ""));
    EXPECT_EQ(event_of(req), "none");
    EXPECT_NE(req.find("&uploaded=5000000000&downloaded=12345&"), std::string::npos) << req;

    // An inactive torrent shows no counts.
    tor->status = TR_STATUS_INACTIVE;
    EXPECT_EQ(tr_trackerSeeders(tor), 0);
    EXPECT_EQ(tr_trackerLeechers(tor), 0);
}

TEST_F(TrackerTest, PathWithQueryAndLongPathsGiveWholeRequests)
{
    snprintf(tor->info.announcePath, sizeof tor->info.announcePath, "/announce?passkey=k1");
    std::string req = announce(good_answer(60, ""));
    EXPECT_EQ(req.rfind("GET /announce?passkey=k1&info_hash=", 0), 0u) << req;

    std::string longPath = "/" + std::string(1000, 'p');
    snprintf(tor->info.announcePath, sizeof tor->info.announcePath, "%s", longPath.c_str());
    renew();
    req = announce(good_answer(60, ""));
    EXPECT_EQ(req.rfind("GET " + longPath + "?info_hash=", 0), 0u);
    EXPECT_NE(req.find("Connection: close\r\n\r\n"), std::string::npos);
}

// Each answer goes to a fresh client ("started" pending); what it leaves.
TEST_F(TrackerTest, AnswerParsingTable)
{
    using kest_test::bstr;
    const std::string http = "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n";
    const std::string twelve = std::string("\x01\x02\x03\x04\x05\x06", 6) + "\xaa\xbb\xcc\xdd\xee\xff";
    struct Case {
        const char *name;
        std::string answer;
        bool good;                     // dateOk set, "started" no longer pending
        std::vector<std::string> ids;  // the table afterwards, in order
        std::string message;           // printed on standard output
    } cases[] = {
        {"18 bytes", "d8:intervali5e5:pe", false, {}, "Tracker: answer without an HTTP status line!\n"},
        {"no status line", "d8:intervali60e5:peers0:e", false, {}, "Tracker: answer without an HTTP status line!\n"},
        {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\nd8:intervali60e5:peers0:e", false, {},
         "Tracker: answer without an HTTP status line!\n"},
        {"status only in a header", "HTTP/1.1\r\nX: 200 OK\r\n\r\nd8:intervali60e5:peers0:e", false, {},
         "Tracker: answer without an HTTP status line!\n"},
        {"not found", "HTTP/1.1 404 Not Found\r\n\r\nd8:intervali60e5:peers0:e", false, {},
         "Tracker: HTTP status 404!\n"},
        {"server error with a failure reason", "HTTP/1.0 500 Oops\r\n\r\nd14:failure reason4:oopse", false, {},
         "Tracker: HTTP status 500!\n"},
        {"redirect", "HTTP/1.1 302 Found\r\nLocation: http://x/d8:intervali60e5:peers0:e\r\n\r\n", false, {},
         "Tracker: HTTP status 302!\n"},
        {"headers never end", "HTTP/1.1 200 OK\r\nX: d8:intervali60e5:peers0:e", false, {},
         "Tracker: answer without a body!\n"},
        // A dictionary in a header is not the answer; the body's is.
        {"dictionary in a header", "HTTP/1.1 200 OK\r\nX: d8:intervali60e5:peers6:abcdefe\r\n\r\nnone", false, {},
         "Tracker: no dictionary in answer!\n"},
        {"lines ending in LF", "HTTP/1.0 200 OK\nContent-Type: text/plain\n\nd8:intervali60e5:peers0:e", true, {},
         "Tracker: got 0 peers\n"},
        {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n19\r\nd8:intervali60e5:peers0:e\r\n0\r\n\r\n",
         true, {}, "Tracker: got 0 peers\n"},
        {"empty lists and dictionaries", http + "d8:intervali60e5:peerslledellee" + "ldeeee", true, {}, "Tracker: got 4 peers!\n"},
        // A megabyte of empty lists would cost 20 times its size in nodes:
        // the parse is refused at its memory bound instead.
        {"a megabyte of empty lists", http + "d8:intervali10e5:peersl" + repeat("le", 524188) + "ee", false, {},
         "Tracker: error parsing bencoded data!\n"},
        {"a megabyte of empty dictionaries", http + "d8:intervali10e5:peersl" + repeat("de", 524188) + "ee", false,
         {}, "Tracker: error parsing bencoded data!\n"},
        {"19 bytes, no dictionary", "HTTP/1.1 200 OK\r\n\r\n", false, {}, "Tracker: no dictionary in answer!\n"},
        {"text only", http + "no bencode in here at all, none", false, {}, "Tracker: no dictionary in answer!\n"},
        {"cut dictionary", http + "d8:intervali5e5:peers12:abc", false, {},
         "Tracker: error parsing bencoded data!\n"},
        {"no interval", http + "d8:completei1e5:peers0:e", false, {}, "Tracker: no 'interval' field\n"},
        {"interval not an integer", http + "d8:completei1e8:interval2:605:peers0:e", false, {},
         "Tracker: no 'interval' field\n"},
        {"no peers", http + "d8:completei1e8:intervali60ee", false, {}, "Tracker: no \"peers\" field\n"},
        // The dictionary is looked for only where 19 bytes are left.
        {"short dictionary", http + "d8:intervali60ee", false, {}, "Tracker: no dictionary in answer!\n"},
        {"12-byte compact", http + "d8:intervali60e5:peers" + bstr(twelve) + "e", true,
         {"-VI0005-060504030201", "-VI0005-ffeeddccbbaa"}, "Tracker: got 2 peers\n"},
        {"13-byte compact", http + "d8:intervali60e5:peers" + bstr(twelve + "x") + "e", false, {},
         "Tracker: \"peers\" of size 13\n"},
        {"list peers", http + "d8:intervali60e5:peersl" + "d2:ip8:10.0.0.74:porti9090ee" +
                           "d2:ip3:foo4:porti1ee" + "d4:porti5ee" + "d2:ip7:1.2.3.44:porti70000ee" + "i3e" +
                           "d2:ip9:127.0.0.14:porti6881eeee",
         true, {"-VI0005-82230700000a", "-VI0005-e11a0100007f"}, "Tracker: got 6 peers!\n"},
        {"peers of another type", http + "d8:intervali60e5:peersi7ee", true, {}, ""},
        {"our own id and a repeat", http + "d8:intervali60e5:peers" +
                                        bstr(compact({kOwnId, "-VI0005-020000000002", "-VI0005-020000000002"})) + "e",
         true, {"-VI0005-020000000002"}, "Tracker: got 3 peers\n"},
        {"dictionary after other text", "HTTP/1.1 200 OK\r\nX: d8:complet\r\n\r\nd8:completei1e8:intervali60e5:peers0:e",
         true, {}, "Tracker: got 0 peers\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        while (tor->peerCount > 0)
            tr_peerRem(tor, 0);
        g_now += 10000;
        testing::internal::CaptureStdout();
        std::string req = announce(c.answer);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(event_of(req), "started");
        EXPECT_EQ(tc->dateOk, c.good ? g_now.load() : 0u);
        EXPECT_EQ(tc->eventStarted, c.good ? 0 : 1);
        EXPECT_EQ(peer_ids(), c.ids);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        for (int i = 0; i < tor->peerCount; i++) {
            EXPECT_EQ(tor->peers[i]->port, htons(TR_PEER_MARKER_PORT));
            EXPECT_EQ(tor->peers[i]->carrier, &ks_peerCarrier);
            EXPECT_EQ(tor->peers[i]->status, PEER_STATUS_IDLE);
        }
    }
}

TEST_F(TrackerTest, FailureReasonSetsAndThenClearsTheErrorBit)
{
    testing::internal::CaptureStdout();
    announce("HTTP/1.1 200 OK\r\n\r\nd14:failure reason12:unknown hashe");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Tracker: unknown hash!\n"), std::string::npos);
    EXPECT_EQ(tor->status, TR_STATUS_DOWNLOAD | TR_STATUS_ERROR);
    EXPECT_STREQ(tor->error, "unknown hash");
    EXPECT_EQ(tc->eventStarted, 1);  // announced again on the next attempt
    EXPECT_EQ(tc->dateOk, 0u);

    // Nothing before the 5-second gap; then "started" again.
    pulse();
    EXPECT_EQ(tc->state, TRACKER_IDLE);
    g_now += 5000;
    // A long reason is cut to the field.
    std::string longReason(300, 'r');
    std::string req = announce("HTTP/1.1 200 OK\r\n\r\nd14:failure reason300:" + longReason + "e");
    EXPECT_EQ(event_of(req), "started");
    EXPECT_EQ(std::string(tor->error), longReason.substr(0, 127));

    g_now += 5000;
    announce(good_answer(60, ""));
    EXPECT_EQ(tor->status, TR_STATUS_DOWNLOAD);
}

TEST_F(TrackerTest, FullTableTakesWhatFits)
{
    for (int i = 0; i < TR_MAX_PEER_COUNT - 1; i++) {
        char id[21];
        snprintf(id, sizeof id, "-VI0005-0300%08x", i);
        add_known_peer(id);
    }
    announce(good_answer(60, compact({"-VI0005-040000000001", "-VI0005-040000000002", "-VI0005-040000000003"})));
    EXPECT_EQ(tor->peerCount, TR_MAX_PEER_COUNT);
    EXPECT_EQ(peer_ids().back(), "-VI0005-040000000001");
    EXPECT_EQ(tc->dateOk, g_now.load());
}

TEST_F(TrackerTest, AnswerOverOneMebibyteIsAFailedAnnounce)
{
    struct Case {
        size_t size;
        bool parsed;
    } cases[] = {{TR_TRACKER_ANSWER_MAX, true}, {TR_TRACKER_ANSWER_MAX + 1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        renew();
        g_now += 10000;
        std::string body = "d8:intervali60e5:peers0:e";
        std::string head = "HTTP/1.1 200 OK\r\nX-Pad: ";
        std::string tail = "\r\n\r\n" + body;
        std::string answer = head + std::string(c.size - head.size() - tail.size(), 'p') + tail;
        ASSERT_EQ(answer.size(), c.size);
        pulse();
        int conn = server.accept_one();
        ASSERT_GE(conn, 0);
        scripted_tracker::read_request(conn);
        // The client reads on its pulses while the server writes.
        std::thread writer([&] {
            write_all(conn, answer);
            close(conn);
        });
        testing::internal::CaptureStdout();
        pulse_until_idle();
        std::string out = testing::internal::GetCapturedStdout();
        writer.join();
        EXPECT_EQ(tc->dateOk, c.parsed ? g_now.load() : 0u);
        EXPECT_EQ(out.find("Tracker: answer larger than 1048576 bytes!") != std::string::npos, !c.parsed) << out;
        EXPECT_LE(tc->answerSize, TR_TRACKER_ANSWER_MAX + 1);
    }
}

TEST_F(TrackerTest, IntervalIsLimitedAndFewPeersAskEveryMinute)
{
    struct Case {
        int answered, interval;
        int peers;               // known peers in the table
        uint64_t nextAnnounce;   // ms after the good answer
    } cases[] = {
        {5, 10, 3, 10001},
        {3600, 300, 3, 300001},
        {3600, 300, 2, 60001},   // fewer than 3 peers: every 60 s counted from the last try
        {120, 120, 0, 60001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answered);
        renew();
        while (tor->peerCount > 0)
            tr_peerRem(tor, 0);
        for (int i = 0; i < c.peers; i++) {
            char id[21];
            snprintf(id, sizeof id, "-VI0005-0500%08x", i);
            add_known_peer(id);
        }
        g_now += 10000;
        announce(good_answer(c.answered, ""));
        ASSERT_EQ(tc->interval, c.interval);
        uint64_t ok = tc->dateOk;
        // Later answers keep the first interval.
        g_now = ok + c.nextAnnounce - 1;
        pulse();
        EXPECT_EQ(tc->state, TRACKER_IDLE) << "announced early";
        g_now = ok + c.nextAnnounce;
        std::string req = announce(good_answer(7, ""));
        EXPECT_EQ(event_of(req), "none");
        EXPECT_EQ(tc->interval, c.interval);
    }
}

TEST_F(TrackerTest, FailedConnectWaitsFiveSecondsAndSilenceTimesOut)
{
    server.stop();
    pulse();  // refused: at once, or on the first send
    pulse();
    EXPECT_EQ(tc->state, TRACKER_IDLE);
    uint64_t tried = tc->dateTry;
    EXPECT_NE(tried, 0u);
    g_now = tried + 4999;
    pulse();
    EXPECT_EQ(tc->dateTry, tried);

    // A tracker that accepts and never answers is dropped after 60 s.
    scripted_tracker silent;
    ASSERT_TRUE(silent.ok());
    g_now = tried + 5000;
    pulse();
    int conn = silent.accept_one();
    ASSERT_GE(conn, 0);
    scripted_tracker::read_request(conn);
    EXPECT_EQ(tc->state, TRACKER_RECV);
    g_now = tc->dateTry + 60000;
    pulse();
    EXPECT_EQ(tc->state, TRACKER_RECV);
    testing::internal::CaptureStdout();
    g_now += 1;
    pulse();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(tc->state, TRACKER_IDLE);
    EXPECT_NE(out.find("Tracker: timeout reached (60 s)!\n"), std::string::npos);
    EXPECT_TRUE(scripted_tracker::closed_by_client(conn));
    close(conn);
    EXPECT_EQ(tc->eventStarted, 1);
}

TEST_F(TrackerTest, StopIsAnnouncedAtOnceAndItsAnswerStopsTheTorrent)
{
    g_now += 1;
    announce(good_answer(60, ""));

    // A stop while an answer is awaited abandons it and goes out at once.
    g_now += 60001;
    pulse();
    int conn = server.accept_one();
    ASSERT_GE(conn, 0);
    scripted_tracker::read_request(conn);
    ASSERT_EQ(tc->state, TRACKER_RECV);
    tor->status = TR_STATUS_STOPPING;
    tr_trackerStopped(tc);
    EXPECT_EQ(tc->state, TRACKER_IDLE);
    EXPECT_EQ(tc->dateTry, 0u);
    EXPECT_TRUE(scripted_tracker::closed_by_client(conn));
    close(conn);

    // An answer without peers does not confirm the stop.
    std::string req = announce("HTTP/1.1 200 OK\r\n\r\nd8:completei0e8:intervali60ee");
    EXPECT_EQ(event_of(req), "stopped");
    EXPECT_EQ(tor->status, TR_STATUS_STOPPING);
    pulse();
    EXPECT_EQ(tc->state, TRACKER_IDLE);  // 5 s gap
    g_now += 5000;
    req = announce(good_answer(60, compact({"-VI0005-060000000001"})));
    EXPECT_EQ(event_of(req), "stopped");
    EXPECT_NE(req.find("&numwant=" + std::to_string((int)0x80040000u) + "&"), std::string::npos) << req;
    EXPECT_EQ(tor->status, TR_STATUS_STOPPED);
    EXPECT_EQ(tc->eventStopped, 0);
}

TEST_F(TrackerTest, StopWhileSendingRidesOnThatRequest)
{
    // A connection whose request has not gone out yet.
    ASSERT_EQ(tr_fdSocketWillCreate(tor->fdCache, 1), 0);
    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    tc->sock = tr_netOpen(lo, htons(6969));
    ASSERT_GE(tc->sock, 0);
    tc->state = TRACKER_SEND;
    tc->dateTry = g_now;
    int conn = server.accept_one();
    ASSERT_GE(conn, 0);
    tr_trackerStopped(tc);
    EXPECT_EQ(tc->state, TRACKER_SEND);
    pulse();
    std::string req = scripted_tracker::read_request(conn);
    EXPECT_EQ(event_of(req), "stopped");
    write_all(conn, good_answer(60, ""));
    close(conn);
    pulse_until_idle();
    EXPECT_EQ(tor->status, TR_STATUS_STOPPED);
}

TEST_F(TrackerTest, CompletedAndPortChangeEvents)
{
    g_now += 1;
    announce(good_answer(60, ""));
    tr_trackerCompleted(tc);
    g_now += 5000;
    EXPECT_EQ(event_of(announce(good_answer(60, ""))), "completed");

    // A port change: "stopped" with the old port, then "started" with the new one.
    tr_trackerChangePort(tc, 9191);
    g_now += 5000;
    testing::internal::CaptureStdout();
    std::string req = announce(good_answer(60, ""));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("(sending 'stopped' to change port)"), std::string::npos) << out;
    EXPECT_EQ(event_of(req), "stopped");
    EXPECT_EQ(port_of(req), "9090");
    EXPECT_EQ(tor->status, TR_STATUS_DOWNLOAD);  // not a stop of the torrent
    EXPECT_EQ(tc->eventStarted, 1);
    pulse();
    EXPECT_EQ(tc->state, TRACKER_IDLE);  // the 5 s gap again
    g_now += 5000;
    req = announce(good_answer(60, ""));
    EXPECT_EQ(event_of(req), "started");
    EXPECT_EQ(port_of(req), "9191");
    EXPECT_EQ(tc->pendingPort, -1);
    EXPECT_EQ(tc->announcePort, 9191);
    g_now += 60001;
    EXPECT_EQ(port_of(announce(good_answer(60, ""))), "9191");
}

TEST_F(TrackerTest, AddressFromOutsideTheTrackerEntersTheTable)
{
    struct in_addr a;
    inet_pton(AF_INET, "10.0.0.7", &a);
    kest_from_dht_addr(tor, a.s_addr, 9090);
    kest_from_dht_addr(tor, a.s_addr, 9090);  // known: not added twice
    ASSERT_EQ(tor->peerCount, 1);
    EXPECT_EQ(tor->peers[0]->addr, a.s_addr);
    EXPECT_EQ(tor->peers[0]->port, htons(9090));
    EXPECT_EQ(tor->peers[0]->carrier, &tr_tcpCarrier);
    EXPECT_EQ(tor->peers[0]->status, PEER_STATUS_IDLE);
}
