// Torrents announcing to real trackers on 127.0.0.1:6969: the lab's
// kest-tracker (events, interval, port change, a swarm of two nodes) and
// Debian's opentracker, a tracker written elsewhere.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "engine/peer.h"
#include "engine/sha1.h"
#include "engine/stat.h"
#include "engine/torrent.h"
#include "engine/tracker.h"
#include "engine/tracker_test.h"
#include "tests/common/slack.h"
#include "tests/support/eventually.h"
#include "tests/support/lab_tracker.h"
#include "tests/support/make_torrent.h"
#include "tests/support/process.h"
#include "tests/support/signal_server.h"

using namespace kest_test;

namespace {

const char kIdA[] = "-VI0005-02000000000a";
std::atomic<uint64_t> g_offset{0};
uint64_t shifted_now() { return kest_now_ms() + g_offset.load(); }

int free_tcp_port() { return free_port(SOCK_STREAM); }

// A node of the swarm inside the test process: its handle, with a known
// peer id, and one started torrent.
class LiveTracker : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("HOME", home.path.c_str(), 1);
        g_offset = 0;
        tr_trackerSetClockForTest(shifted_now);
        spec.files.push_back({"", random_bytes(100000, 21)});
        torrent = write_torrent(dir.path, "t.torrent", spec);
    }
    void TearDown() override
    {
        if (h) {
            while (h->torrentCount > 0) {
                tr_torrentStop(h, 0);
                tr_torrentClose(h, 0);
            }
            tr_close(h);
        }
        tr_trackerSetClockForTest(nullptr);
    }
    // Makes the handle (on TCP 9090, or moved to `port`) and starts the torrent.
    void start_node(int port = 0)
    {
        h = tr_init();
        memcpy(h->peerId, kIdA, 20);
        if (port)
            tr_setBindPort(h, port);
        ASSERT_EQ(tr_torrentInit(h, torrent.c_str()), TR_INIT_OK);
        tr_torrentSetFolder(h, 0, dir.path.c_str());
        tr_torrentStart(h, 0);
    }
    tr_torrent_t *tor() { return h->torrents[0]; }
    // Reads fields of the running torrent under its lock.
    template <typename F> auto locked(F f)
    {
        tr_lockLock(&tor()->lock);
        auto v = f();
        tr_lockUnlock(&tor()->lock);
        return v;
    }
    std::vector<std::string> peer_ids()
    {
        return locked([&] {
            std::vector<std::string> ids;
            for (int i = 0; i < tor()->peerCount; i++)
                ids.emplace_back(reinterpret_cast<char *>(tor()->peers[i]->id), 20);
            return ids;
        });
    }
    uint64_t date_ok() { return locked([&] { return tor()->tracker->dateOk; }); }
    // Waits until an answer newer than `before` has been read.
    bool answered_after(uint64_t before)
    {
        return eventually([&] { return date_ok() != before; }, 3000);
    }
    int status()
    {
        tr_stat_t *s = nullptr;
        int n = tr_torrentStat(h, &s);
        int st = n > 0 ? s[0].status : -1;
        free(s);
        return st;
    }

    temp_dir home, dir, out;
    torrent_spec spec;
    std::string torrent;
    tr_handle_t *h = nullptr;
};

// One announce as another client, with a plain HTTP request.
std::string raw_announce(const std::string &query)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(6969);
    std::string answer;
    if (connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0) {
        std::string req = "GET /announce?" + query + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        send(s, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[4096];
        struct pollfd p = {s, POLLIN, 0};
        ssize_t n;
        while (poll(&p, 1, 3000) == 1 && (n = recv(s, buf, sizeof buf, 0)) > 0)
            answer.append(buf, (size_t)n);
    }
    close(s);
    return answer;
}

void info_hash(const torrent_spec &spec, uint8_t out[20])
{
    std::string info = info_value(spec);
    SHA1_CTX ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, info.data(), info.size());
    sha1_finish(&ctx, out);
}

std::string url_escape(const uint8_t *bytes, int n)
{
    std::string out;
    char e[4];
    for (int i = 0; i < n; i++) {
        snprintf(e, sizeof e, "%%%02x", bytes[i]);
        out += e;
    }
    return out;
}

}  // namespace

TEST_F(LiveTracker, StartedThenIntervalThenPortChangeThenStopped)
{
    lab_tracker tracker(10);
    ASSERT_TRUE(tracker.ok()) << "kest-tracker did not start (port 6969 taken?)";
    start_node();
    ASSERT_TRUE(tracker.wait_for_line({std::string("peer_id=") + kIdA, "event=started", "port=9090"}, 3000))
        << tracker.log();
    ASSERT_TRUE(answered_after(0));
    EXPECT_EQ(locked([&] { return tor()->tracker->interval; }), 10);

    // Nothing more until the interval has passed; then a plain announce.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(tracker.lines_with({"announce "}).size(), 1u) << tracker.log();
    uint64_t ok = date_ok();
    g_offset += 10500;
    ASSERT_TRUE(tracker.wait_for_line({kIdA, "event=none", "port=9090"}, 3000)) << tracker.log();
    // The port change comes after that answer was read.
    ASSERT_TRUE(answered_after(ok));

    // A new listening port: "stopped" with the old one, then "started" with the new one.
    int port = free_tcp_port();
    tr_setBindPort(h, port);
    g_offset += 5000;  // at least 5 s after the last attempt
    ASSERT_TRUE(tracker.wait_for_line({kIdA, "event=stopped", "port=9090"}, 3000)) << tracker.log();
    g_offset += 5000;
    ASSERT_TRUE(tracker.wait_for_line({kIdA, "event=started", "port=" + std::to_string(port)}, 3000))
        << tracker.log();
    EXPECT_TRUE(status() & TR_STATUS_DOWNLOAD);

    // The stop's answer ends the torrent's thread.
    tr_torrentStop(h, 0);
    ASSERT_TRUE(tracker.wait_for_line({kIdA, "event=stopped", "port=" + std::to_string(port)}, 3000))
        << tracker.log();
    EXPECT_TRUE(eventually([&] { return status() == TR_STATUS_INACTIVE; }, 2000)) << status();
}

TEST_F(LiveTracker, TwoNodesLearnEachOthersIdsAndNeverTheirOwn)
{
    lab_tracker tracker(10);
    ASSERT_TRUE(tracker.ok()) << "kest-tracker did not start (port 6969 taken?)";
    // This node leaves TCP 9090 to the other one, which binds it first.
    start_node(free_tcp_port());
    ASSERT_TRUE(tracker.wait_for_line({kIdA, "event=started", "peers=0"}, 3000)) << tracker.log();
    ASSERT_TRUE(answered_after(0));

    temp_dir bhome, bdir;
    const std::string idB = "-VI0005-02000000000b";
    // A node with torrents connects to the signaling server at start.
    kest_test::signal_server signaling;
    ASSERT_TRUE(signaling.start());
    child_process b({std::string(KEST_BINARY_DIR) + "/daemon/kestd", "-e", "-d", bdir.path, "-p",
                     std::to_string(free_tcp_port()), torrent},
                    {"HOME=" + bhome.path, "KEST_COMMAND_PORT=" + std::to_string(free_udp_port()),
                     "KEST_MAC=02:00:00:00:00:0b", "KEST_SIGNAL_PORT=" + std::to_string(signaling.port())},
                    out.path);
    ASSERT_TRUE(tracker.wait_for_line({"peer_id=" + idB, "event=started", "peers=1"}, 10000)) << tracker.log();

    // This node's next announce brings the other one.
    g_offset += 10500;
    ASSERT_TRUE(eventually([&] { return !peer_ids().empty(); }, 3000)) << tracker.log();
    EXPECT_EQ(peer_ids(), std::vector<std::string>{idB});
    EXPECT_TRUE(tracker.wait_for_line({kIdA, "event=none", "peers=1"}, 1000));
    for (const auto &line : tracker.lines_with({"announce "}))
        EXPECT_EQ(line.find("peers=2"), std::string::npos) << line;

    b.signal(SIGINT);
    EXPECT_EQ(b.wait((int)kest_slack_ms(20000)), 0) << b.out();
    EXPECT_NE(b.out().find("Tracker: got 1 peers"), std::string::npos) << b.out();
    EXPECT_TRUE(tracker.wait_for_line({"peer_id=" + idB, "event=stopped"}, 1000));
}

TEST_F(LiveTracker, OpentrackerAnswersAreParsedIntoIds)
{
    const char *ot = "/usr/bin/opentracker";
    if (access(ot, X_OK) != 0)
        GTEST_SKIP() << "opentracker is not installed (Debian package opentracker, see scripts/setup)";
    // opentracker takes only listed info hashes; it chroots into its folder
    // and drops to "nobody", so the folder and the list must be readable.
    temp_dir otdir;
    chmod(otdir.path.c_str(), 0755);
    uint8_t hash[20];
    info_hash(spec, hash);
    std::string hex;
    for (uint8_t b : hash) {
        char d[3];
        snprintf(d, sizeof d, "%02x", b);
        hex += d;
    }
    write_file(otdir.path + "/wl.txt", hex + "\n");
    chmod((otdir.path + "/wl.txt").c_str(), 0644);
    child_process tracker({ot, "-i", "127.0.0.1", "-p", "6969", "-P", "6969", "-d", otdir.path, "-w", "/wl.txt"}, {},
                          out.path, false);
    // Another client of the swarm, at 127.0.0.1:7000.
    std::string other;
    ASSERT_TRUE(eventually(
        [&] {
            other = raw_announce("info_hash=" + url_escape(hash, 20) +
                                 "&peer_id=-XX0000-000000000001&port=7000&uploaded=0&downloaded=0&left=5"
                                 "&compact=1&event=started");
            return other.find("d8:complete") != std::string::npos;
        },
        5000))
        << "opentracker does not answer: " << other << tracker.err();

    start_node();
    ASSERT_TRUE(answered_after(0)) << tracker.err();
    EXPECT_EQ(locked([&] { return tor()->tracker->interval; }), 300);  // its ~30 minutes, limited
    EXPECT_EQ(locked([&] { return tor()->tracker->seeders; }), 0);
    EXPECT_GE(locked([&] { return tor()->tracker->leechers; }), 1);
    // 127.0.0.1:7000 in the compact form: port bytes 1b 58, address 7f 00 00 01.
    std::vector<std::string> ids = peer_ids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), "-VI0005-581b0100007f"), ids.end());
    for (const auto &id : ids) {
        EXPECT_EQ(id.size(), 20u);
        EXPECT_EQ(id.substr(0, 8), "-VI0005-");
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 8), std::string::npos) << id;
    }

    tr_torrentStop(h, 0);
    EXPECT_TRUE(eventually([&] { return status() == TR_STATUS_INACTIVE; }, 3000)) << status();
    tracker.signal(SIGTERM);
    tracker.wait(5000);
}
