#include "engine/torrent.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "engine/completion.h"
#include "engine/platform_test.h"
#include "engine/torrent_test.h"
#include "engine/stat.h"
#include "tests/support/lab_tracker.h"
#include "tests/support/make_torrent.h"
#include "tests/support/process.h"

using kest_test::temp_dir;
using kest_test::torrent_spec;

namespace {

class HandleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("HOME", home.path.c_str(), 1);
        tr_resetPrefsDirectoryForTest();
        h = tr_init();
    }
    void TearDown() override
    {
        while (h->torrentCount > 0) {
            tr_torrentStop(h, 0);
            tr_torrentClose(h, 0);
        }
        tr_close(h);
    }

    // A small single-file torrent whose content depends on seed, so that
    // each seed gives another info hash.
    std::string make(unsigned seed, torrent_spec spec = {})
    {
        if (spec.files.empty())
            spec.files.push_back({"", kest_test::random_bytes(100000, seed)});
        return kest_test::write_torrent(dir.path, "t" + std::to_string(seed) + ".torrent", spec);
    }

    int status(int i)
    {
        tr_stat_t *s = nullptr;
        int n = tr_torrentStat(h, &s);
        int st = i < n ? s[i].status : -1;
        free(s);
        return st;
    }

    temp_dir home;
    temp_dir dir;
    tr_handle_t *h = nullptr;
};

}  // namespace

TEST_F(HandleTest, PeerIdIsPrefixAndMacDigits)
{
    EXPECT_EQ(std::string(h->peerId, 8), "-VI0005-");
    std::string mac = kest_mac_buffer();
    std::string digits;
    for (char c : mac)
        if (c != ':')
            digits += c;
    // Without a MAC (no interface but loopback) the digits are zero bytes.
    if (digits.empty())
        digits.assign(12, '\0');
    ASSERT_EQ(digits.size(), 12u) << mac;
    EXPECT_EQ(std::string(h->peerId + 8, 12), digits);
    EXPECT_EQ(h->peerId[20], '\0');
    EXPECT_EQ(strlen(h->announceKey), 20u);
    for (int i = 0; i < 20; i++)
        EXPECT_TRUE(isdigit((unsigned char)h->announceKey[i]) || islower((unsigned char)h->announceKey[i]));
    EXPECT_EQ(h->listenPort, TR_DEFAULT_PORT);
    EXPECT_GE(h->listenSocket, 0);
}

TEST_F(HandleTest, TableHoldsThreeAndRefusesDuplicates)
{
    std::string a = make(1), b = make(2), c = make(3), d = make(4);
    EXPECT_EQ(tr_torrentInit(h, nullptr), TR_INIT_NO_PATH);
    EXPECT_EQ(tr_torrentInit(h, (dir.path + "/missing.torrent").c_str()), TR_INIT_BAD_METAINFO);
    EXPECT_EQ(tr_torrentInit(h, a.c_str()), TR_INIT_OK);
    EXPECT_EQ(tr_torrentInit(h, a.c_str()), TR_INIT_DUPLICATE);
    EXPECT_EQ(tr_torrentInit(h, b.c_str()), TR_INIT_OK);
    EXPECT_EQ(tr_torrentInit(h, c.c_str()), TR_INIT_OK);
    EXPECT_EQ(tr_torrentInit(h, d.c_str()), TR_INIT_TABLE_FULL);
    EXPECT_EQ(h->torrentCount, 3);

    // Closing the first moves the others down, and frees a slot.
    tr_torrentClose(h, 0);
    ASSERT_EQ(h->torrentCount, 2);
    EXPECT_STREQ(h->torrents[0]->info.torrentPath, b.c_str());
    EXPECT_STREQ(h->torrents[1]->info.torrentPath, c.c_str());
    EXPECT_EQ(h->torrents[2], nullptr);
    EXPECT_EQ(tr_torrentInit(h, d.c_str()), TR_INIT_OK);
    EXPECT_EQ(h->torrents[2]->status, TR_STATUS_INACTIVE);
}

TEST_F(HandleTest, TrackerRewriteScrapePathAndHashString)
{
    const kest_settings_t *s = kest_settings();
    struct Case {
        std::string announce;
        const char *host;
        const char *path;
        const char *scrape;
    } cases[] = {
        {std::string("http://") + s->tracker_hosts[0] + ":80/announce", s->tracker_hosts[0], "/announce", "/scrape"},
        {"http://elsewhere.example/x/announce.php?k=1", s->tracker_hosts[1], "/x/announce.php?k=1",
         "/x/scrape.php?k=1"},
        {"udp://elsewhere.example:1234/x/notannounce", s->tracker_hosts[1], "/x/notannounce", ""},
    };
    unsigned seed = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.announce);
        torrent_spec spec;
        spec.announce = c.announce;
        ASSERT_EQ(tr_torrentInit(h, make(seed++, spec).c_str()), TR_INIT_OK);
        tr_torrent_t *tor = h->torrents[h->torrentCount - 1];
        EXPECT_STREQ(tor->info.trackerHost, c.host);
        EXPECT_EQ(tor->info.trackerPort, TR_TRACKER_PORT);
        EXPECT_STREQ(tor->info.announcePath, c.path);
        EXPECT_STREQ(tor->scrape, c.scrape);
        char expect[61];
        for (int i = 0; i < 20; i++)
            snprintf(expect + 3 * i, 4, "%%%02x", tor->info.hash[i]);
        EXPECT_STREQ(tor->hashString, expect);
        tr_torrentClose(h, h->torrentCount - 1);
    }
}

TEST_F(HandleTest, BlockGeometry)
{
    struct Case {
        int pieceSize;
        size_t total;
        int blockSize;
        int blockCount;
    } cases[] = {
        {16384, 16385, 16384, 2},
        {8192, 20000, 8192, 3},
        {65536, 65536 * 3, 16384, 12},
        {65536, 65536 * 3 + 1, 16384, 13},
    };
    unsigned seed = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pieceSize);
        torrent_spec spec;
        spec.pieceSize = c.pieceSize;
        spec.files.push_back({"", kest_test::random_bytes(c.total, seed)});
        ASSERT_EQ(tr_torrentInit(h, make(seed++, spec).c_str()), TR_INIT_OK);
        tr_torrent_t *tor = h->torrents[0];
        EXPECT_EQ(tor->blockSize, c.blockSize);
        EXPECT_EQ(tor->blockCount, c.blockCount);
        tr_torrentClose(h, 0);
    }
    // Pieces that are no whole number of blocks cannot be tracked.
    torrent_spec odd;
    odd.pieceSize = 16385 * 2;
    odd.files.push_back({"", kest_test::random_bytes(16385 * 2, seed)});
    EXPECT_EQ(tr_torrentInit(h, make(seed, odd).c_str()), TR_INIT_BAD_METAINFO);
    EXPECT_EQ(h->torrentCount, 0);
}

TEST_F(HandleTest, StartStopCycleReachesInactiveAndRestarts)
{
    // The tracker's answer to "stopped" confirms the stop.
    kest_test::lab_tracker tracker;
    ASSERT_TRUE(tracker.ok());
    memcpy(h->peerId, "-VI0005-020000000001", 20);
    ASSERT_EQ(tr_torrentInit(h, make(30).c_str()), TR_INIT_OK);
    tr_torrentSetFolder(h, 0, dir.path.c_str());
    EXPECT_STREQ(h->torrents[0]->destination, dir.path.c_str());
    tr_torrentStart(h, 0);
    for (int i = 0; i < 100 && (status(0) & TR_STATUS_CHECK); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(status(0) & (TR_STATUS_DOWNLOAD | TR_STATUS_SEED));

    tr_torrentStop(h, 0);
    int st = 0;
    for (int i = 0; i < 200 && !((st = status(0)) & TR_STATUS_INACTIVE); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(st, TR_STATUS_INACTIVE);

    // A start on a stopping torrent ends the old thread first.
    tr_torrentStart(h, 0);
    tr_torrentStop(h, 0);
    tr_torrentStart(h, 0);
    EXPECT_FALSE(status(0) & (TR_STATUS_STOPPING | TR_STATUS_INACTIVE));
}

TEST_F(HandleTest, StatusSnapshotAndBookkeeping)
{
    tr_stat_t *s = reinterpret_cast<tr_stat_t *>(1);
    EXPECT_EQ(tr_torrentStat(h, &s), 0);
    EXPECT_EQ(s, nullptr);

    torrent_spec three;
    three.pieceSize = 32768;
    three.files.push_back({"", kest_test::random_bytes(32768 * 3, 40)});
    ASSERT_EQ(tr_torrentInit(h, make(40, three).c_str()), TR_INIT_OK);
    ASSERT_EQ(tr_torrentInit(h, make(41).c_str()), TR_INIT_OK);
    uint8_t unknown[20] = {1};
    EXPECT_EQ(kest_check_sha1(h, h->torrents[0]->info.hash), -1);
    EXPECT_EQ(kest_check_sha1(h, h->torrents[1]->info.hash), 1);
    EXPECT_EQ(kest_check_sha1(h, unknown), 0);
    EXPECT_EQ(kest_check_sha1(nullptr, unknown), -2);
    EXPECT_EQ(kest_find_torrent(h, h->torrents[1]->info.hash), h->torrents[1]);
    EXPECT_EQ(kest_find_torrent(h, unknown), nullptr);

    // A held piece shows -1 over its third of the map; missing ones 0.
    tr_cpPieceAdd(h->torrents[0]->completion, 1);
    kest_set_natinfo(h, 7);
    ASSERT_EQ(tr_torrentStat(h, &s), 2);
    for (int j = 0; j < TR_STAT_MAP_SIZE; j++)
        EXPECT_EQ(s[0].pieces[j], (j >= 40 && j < 80) ? -1 : 0) << j;
    EXPECT_FLOAT_EQ(s[0].progress, 1.0f / 3.0f);
    EXPECT_EQ(s[0].eta, -1);
    EXPECT_EQ(s[0].status, TR_STATUS_INACTIVE);
    EXPECT_EQ(memcmp(s[1].info.hash, h->torrents[1]->info.hash, 20), 0);
    EXPECT_EQ(h->torrents[1]->natinfo, 7);
    free(s);
}

TEST_F(HandleTest, TaskTimeOutsCountDownInTableOrder)
{
    ASSERT_EQ(tr_torrentInit(h, make(50).c_str()), TR_INIT_OK);
    ASSERT_EQ(tr_torrentInit(h, make(51).c_str()), TR_INIT_OK);
    ASSERT_EQ(tr_torrentInit(h, make(52).c_str()), TR_INIT_OK);
    kest_set_time(h, 0, 0);
    kest_set_time(h, 1, 2);
    kest_set_time(h, 2, 1);
    kest_set_time(h, 7, 1);  // no such slot: ignored
    // Torrent 2 runs out first; torrent 1 is counted down on the same pass.
    EXPECT_EQ(kest_check_outtime(h), 2);
    EXPECT_EQ(kest_check_outtime(h), 1);
    // Neither was reset, so each pass reports the first one again.
    EXPECT_EQ(kest_check_outtime(h), 1);
    kest_set_time(h, 1, 0);
    kest_set_time(h, 2, 0);
    EXPECT_EQ(kest_check_outtime(h), -1);
}

namespace {

// Join hook of the test below: counts completions per call and notes
// whether the handle lock was free at that moment.
std::atomic<int> g_joins{0};
std::atomic<int> g_joins_under_handle_lock{0};
tr_handle_t *g_hook_handle;

void count_join(tr_torrent_t *)
{
    g_joins++;
    // Only this thread holding the handle lock counts: the accept thread
    // holds it for its whole cycle, so a failed trylock proves nothing.
    // glibc keeps the owner's thread id in the mutex.
    if (g_hook_handle->lock.__data.__owner == (int)syscall(SYS_gettid))
        g_joins_under_handle_lock++;
    // A slow join: every racing caller arrives while this one runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

// Status reads ("ask", the supervision loop) and a close race to complete
// the same stop: it happens once, and never while the handle lock is held,
// so no "ask" or admission waits for a torrent thread to end.
TEST_F(HandleTest, StopCompletesOnceAndNeverUnderTheHandleLock)
{
    // The tracker's answer to "stopped" confirms the stops.
    kest_test::lab_tracker tracker;
    ASSERT_TRUE(tracker.ok());
    memcpy(h->peerId, "-VI0005-020000000001", 20);
    g_hook_handle = h;
    tr_torrentSetJoinHookForTest(count_join);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        g_joins = 0;
        g_joins_under_handle_lock = 0;
        ASSERT_EQ(tr_torrentInit(h, make(60 + (unsigned)round).c_str()), TR_INIT_OK);
        tr_torrentSetFolder(h, 0, dir.path.c_str());
        tr_torrentStart(h, 0);
        tr_torrentStop(h, 0);
        // Wait until the thread has confirmed the stop, without completing it.
        for (int i = 0; i < 500 && !(h->torrents[0]->status & TR_STATUS_STOPPED); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(h->torrents[0]->status & TR_STATUS_STOPPED);

        std::atomic<bool> go{false};
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; r++)
            readers.emplace_back([&] {
                while (!go)
                    std::this_thread::yield();
                const uint8_t unknown[20] = {};
                for (int i = 0; i < 20; i++) {
                    tr_stat_t *st = nullptr;
                    tr_torrentStat(h, &st);
                    free(st);
                    kest_find_torrent(h, unknown);
                }
            });
        go = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 20));
        tr_torrentClose(h, 0);
        for (auto &r : readers)
            r.join();
        EXPECT_EQ(g_joins, 1);
        EXPECT_EQ(g_joins_under_handle_lock, 0);
        EXPECT_EQ(h->torrentCount, 0);
    }
    tr_torrentSetJoinHookForTest(nullptr);
}

// An error set on the torrent thread (tracker failure, storage) outlives a
// stop and the thread's end, text and bit; only a new start clears it.
TEST_F(HandleTest, ErrorOutlivesStopAndThreadExit)
{
    ASSERT_EQ(tr_torrentInit(h, make(70).c_str()), TR_INIT_OK);
    tr_torrentSetFolder(h, 0, dir.path.c_str());
    tr_torrentStart(h, 0);
    for (int i = 0; i < 200 && (status(0) & TR_STATUS_CHECK); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tr_torrent_t *tor = h->torrents[0];
    tr_lockLock(&tor->lock);
    tor->status = tor->status | TR_STATUS_ERROR;
    snprintf(tor->error, sizeof tor->error, "tracker said no");
    tr_lockUnlock(&tor->lock);

    tr_torrentStop(h, 0);
    EXPECT_EQ(status(0) & (TR_STATUS_STOPPING | TR_STATUS_ERROR), TR_STATUS_STOPPING | TR_STATUS_ERROR);
    // No tracker answers here: the stop is one that has lasted too long, so
    // the next status read ends the thread and completes it.
    tr_lockLock(&tor->lock);
    tor->stopDate -= TR_STOP_FORCE_MS + 1000;
    tr_lockUnlock(&tor->lock);
    EXPECT_EQ(status(0), TR_STATUS_INACTIVE | TR_STATUS_ERROR);
    tr_stat_t *s = nullptr;
    ASSERT_EQ(tr_torrentStat(h, &s), 1);
    EXPECT_STREQ(s[0].error, "tracker said no");
    free(s);

    tr_torrentStart(h, 0);
    EXPECT_FALSE(status(0) & TR_STATUS_ERROR);
}

// A test that makes a handle cannot run while TCP 9090 is taken: it fails,
// it never passes silently.
TEST(Harness, HandleTestsFailWhileTcp9090IsTaken)
{
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    // Address reuse, as the handle has it: connections of earlier tests
    // left in TIME_WAIT must not keep this bind from taking the port.
    int one = 1;
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(TR_DEFAULT_PORT);
    // Taken by us, or already by someone else: either way it is taken.
    bool ours = bind(holder, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 && listen(holder, 1) == 0;
    temp_dir out;
    // The child ends without its destructors: its folders go inside ours.
    kest_test::child_process p({std::string(KEST_BINARY_DIR) + "/tests/test_engine",
                                "--gtest_filter=HandleTest.PeerIdIsPrefixAndMacDigits"},
                               {"TMPDIR=" + out.path}, out.path);
    int status = p.wait((int)kest_slack_ms(20000));
    close(holder);
    EXPECT_NE(status, 0) << (ours ? "" : "(9090 was held by another program)");
    EXPECT_EQ(p.out().find("[  PASSED  ] 1 test"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("Could not bind port 9090"), std::string::npos) << p.out();
}

TEST(StatEta, EstimatedTime)
{
    struct Case {
        float progress;
        uint64_t total;
        float rate;
        int eta;
    } cases[] = {
        {0.0f, 1024 * 1024, 0.0f, -1},
        {0.0f, 1024 * 1024, 0.09f, -1},
        {0.0f, 1024 * 1024, 1.0f, 1024},
        {0.5f, 1024 * 1024, 2.0f, 256},
        {0.0f, 1ull << 30, 1.0f, -1},  // over 100 hours
    };
    for (const Case &c : cases)
        EXPECT_EQ(tr_statEstimateEta(c.progress, c.total, c.rate), c.eta) << c.rate;
}

TEST(Mac, TextHasSixLowercaseBytes)
{
    char out[32] = "unchanged";
    ASSERT_EQ(kest_get_mac(out), 0);
    if (strcmp(out, "unchanged") == 0)
        GTEST_SKIP() << "no non-loopback interface";
    ASSERT_EQ(strlen(out), 17u);
    for (int i = 0; i < 17; i++) {
        if (i % 3 == 2)
            EXPECT_EQ(out[i], ':');
        else
            EXPECT_TRUE(isxdigit((unsigned char)out[i]) && !isupper((unsigned char)out[i]));
    }
}
