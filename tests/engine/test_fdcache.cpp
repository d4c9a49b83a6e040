/*
 * Drives the descriptor cache through its public calls and also reads and writes its slot table
 * directly, so the tests can see which slot a file landed in and set last-use times by hand. The
 * fixture gives each of its tests a scratch folder and a fresh cache, then compares the process's
 * open descriptor count at the end with the one at the start. Blocking behaviour is tested by
 * making the call on a second thread, checking after a pause that it has not returned, and then
 * removing what held it up. Further tests cover the two socket counters and the limit that
 * initialisation works out for one of them.
 */
#include "engine/fdcache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/fds.h"
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace {

// A fatal assertion returns from this helper only, so the calling test runs on after a failed
// open.
void write_file(const std::string &path, const std::string &content)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

// Reads through a stream of its own, so it sees only what the cache has already flushed to the
// file. A file that cannot be opened gives a marker string, which tells it apart from an empty
// file.
std::string read_file(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A cache over a scratch folder of small files. Every test ends with no file
// cached and no descriptor left open.
class FdCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Counted before the cache exists, so a descriptor that the cache or a test leaves open
        // shows up as a difference in TearDown.
        fdsBefore = kest_test::count_open_fds();
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/kest_fdcache_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        cache = tr_fdInit();
    }

    void TearDown() override
    {
        for (int i = 0; i < TR_FD_SLOT_COUNT; i++) {
            // A slot in use must be released first: tr_fdFileClose waits for the user's release,
            // and here nobody else would give it. The released slot then goes through the next
            // condition as well and is closed.
            if (cache->slots[i].state == TR_FD_INUSE)
                tr_fdFileRelease(cache, cache->slots[i].stream);
            if (cache->slots[i].state != TR_FD_FREE) {
                // Copied, because the close frees the slot that the path is read from.
                std::string path = cache->slots[i].path;
                tr_fdFileClose(cache, path.c_str());
            }
        }
        tr_fdClose(cache);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(kest_test::count_open_fds(), fdsBefore);
    }

    // Creates file number i (content "file<i>") and returns its path.
    std::string make(int i)
    {
        std::string path = dir + "/file" + std::to_string(i);
        write_file(path, "file" + std::to_string(i));
        return path;
    }

    // Takes no lock, so call it only while no other thread is using the cache. Returns -1 when no
    // occupied slot holds the path.
    int slot_of(const std::string &path)
    {
        for (int i = 0; i < TR_FD_SLOT_COUNT; i++)
            if (cache->slots[i].state != TR_FD_FREE && cache->slots[i].path == path)
                return i;
        return -1;
    }

    // Reads the state under the lock that cache operations take, so it can be used while other
    // threads are opening or closing files.
    int state_of(int slot)
    {
        kest_connecting_lockLock(cache);
        int state = cache->slots[slot].state;
        kest_connecting_lockUnlock(cache);
        return state;
    }

    // Fills all 16 slots with files 0..15 and releases them all.
    std::vector<std::string> fill_idle()
    {
        std::vector<std::string> paths;
        for (int i = 0; i < TR_FD_SLOT_COUNT; i++) {
            paths.push_back(make(i));
            // Opens fill the lowest free slot first, so file i lands in slot i. The eviction cases
            // rely on this when they use one index for slot, path and stream.
            FILE *f = tr_fdFileOpen(cache, paths.back().c_str());
            EXPECT_NE(f, nullptr);
            tr_fdFileRelease(cache, f);
        }
        return paths;
    }

    int fdsBefore = 0;
    std::string dir;
    tr_fd_t *cache = nullptr;
};

TEST_F(FdCache, ReopenAfterReleaseReusesTheStreamOfTheExistingFile)
{
    std::string path = make(0);
    FILE *f = tr_fdFileOpen(cache, path.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(cache->slots[0].state, TR_FD_INUSE);
    char buf[16] = {};
    ASSERT_EQ(fread(buf, 1, 5, f), 5u);
    EXPECT_STREQ(buf, "file0");  // "r+" neither truncates nor rewrites
    tr_fdFileRelease(cache, f);
    EXPECT_EQ(cache->slots[0].state, TR_FD_IDLE);

    EXPECT_EQ(tr_fdFileOpen(cache, path.c_str()), f);
    EXPECT_EQ(cache->slots[0].state, TR_FD_INUSE);
    // The earlier read left the position at 5. The seek goes back to the start, and C also
    // requires a repositioning between reading and writing on an update stream. Overwriting four
    // bytes turns "file0" into "FILE0".
    ASSERT_EQ(fseek(f, 0, SEEK_SET), 0);
    fputs("FILE", f);
    tr_fdFileRelease(cache, f);
    for (int i = 1; i < TR_FD_SLOT_COUNT; i++)
        EXPECT_EQ(cache->slots[i].state, TR_FD_FREE);

    tr_fdFileClose(cache, path.c_str());
    EXPECT_EQ(cache->slots[0].state, TR_FD_FREE);
    EXPECT_EQ(read_file(path), "FILE0");  // the close flushed the write
    tr_fdFileClose(cache, path.c_str());  // no longer cached: nothing happens
}

TEST_F(FdCache, FailedOpenHoldsNoSlotAndIsTriedAgain)
{
    // More missing files than slots: none of them may keep a slot.
    for (int i = 0; i < TR_FD_SLOT_COUNT + 1; i++) {
        std::string missing = dir + "/missing" + std::to_string(i);
        // Cleared so that the ENOENT checked below must come from this call.
        errno = 0;
        EXPECT_EQ(tr_fdFileOpen(cache, missing.c_str()), nullptr);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(read_file(missing), "<missing>");  // "r+" does not create
    }
    for (int i = 0; i < TR_FD_SLOT_COUNT; i++)
        EXPECT_EQ(cache->slots[i].state, TR_FD_FREE);

    // This path failed in the loop above, so a remembered failure would show up here.
    std::string later = dir + "/missing0";
    write_file(later, "now here");
    FILE *f = tr_fdFileOpen(cache, later.c_str());
    ASSERT_NE(f, nullptr);
    tr_fdFileRelease(cache, f);
}

TEST_F(FdCache, ReleaseOfAStreamNotHeldChangesNothing)
{
    std::string path = make(0);
    FILE *held = tr_fdFileOpen(cache, path.c_str());
    ASSERT_NE(held, nullptr);
    // A second stream on the same file: the release has to match the stream itself, not the file
    // behind it.
    FILE *other = fopen(path.c_str(), "r");
    ASSERT_NE(other, nullptr);

    tr_fdFileRelease(cache, other);
    tr_fdFileRelease(cache, nullptr);  // must not match a free slot's empty stream
    EXPECT_EQ(cache->slots[0].state, TR_FD_INUSE);
    for (int i = 1; i < TR_FD_SLOT_COUNT; i++)
        EXPECT_EQ(cache->slots[i].state, TR_FD_FREE);
    fclose(other);
}

TEST_F(FdCache, PathsLongerThan1023CharactersAreStillFoundAgain)
{
    std::string path = dir;
    // One path component may have at most 255 bytes on common file systems, so the length comes
    // from nesting. The folder name has 24 characters and each level adds 201, so six levels give
    // 1230 and "/data" makes 1235.
    while (path.size() < 1100) {
        path += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    path += "/data";
    write_file(path, "deep");

    FILE *f = tr_fdFileOpen(cache, path.c_str());
    ASSERT_NE(f, nullptr);
    tr_fdFileRelease(cache, f);
    EXPECT_EQ(tr_fdFileOpen(cache, path.c_str()), f);
    tr_fdFileRelease(cache, f);
    // Had the stored path been cut, the second open would not have matched it and would have taken
    // this slot.
    EXPECT_EQ(cache->slots[1].state, TR_FD_FREE);
    tr_fdFileClose(cache, path.c_str());
    EXPECT_EQ(cache->slots[0].state, TR_FD_FREE);
}

// Which idle file gives way to a seventeenth. Last-use times are set relative
// to now; a slot listed in inUse is held by a user.
struct EvictionCase {
    const char *name;
    // Slots not listed get an offset of -1000, so an entry makes its slot older than the rest only
    // when it is below that.
    std::vector<std::pair<int, int64_t>> lastUseOffsetMs;  // slot, offset from now
    std::vector<int> inUse;
    int victim;
};

// FdCache already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FdCacheEviction : public FdCache, public ::testing::WithParamInterface<EvictionCase> {};

TEST_P(FdCacheEviction, ClosesTheIdleFileUsedLongestAgo)
{
    const EvictionCase &c = GetParam();
    std::vector<std::string> paths = fill_idle();
    std::vector<FILE *> streams;
    for (int i = 0; i < TR_FD_SLOT_COUNT; i++)
        streams.push_back(cache->slots[i].stream);
    for (int slot : c.inUse)
        ASSERT_EQ(tr_fdFileOpen(cache, paths[slot].c_str()), streams[slot]);
    uint64_t now = kest_now_ms();
    // Set after the opens above, so that nothing they do to the times can affect the order under
    // test.
    for (int i = 0; i < TR_FD_SLOT_COUNT; i++)
        cache->slots[i].lastUse = now - 1000;
    // The negative offset converts to unsigned and wraps, so the sum is the earlier time: an
    // offset of -5000 gives now - 5000.
    for (auto [slot, offset] : c.lastUseOffsetMs)
        cache->slots[slot].lastUse = now + offset;
    // A write still buffered in the victim's stream must reach its file.
    fputs("X", streams[c.victim]);

    std::string newcomer = make(99);
    FILE *f = tr_fdFileOpen(cache, newcomer.c_str());
    ASSERT_NE(f, nullptr);

    EXPECT_EQ(slot_of(newcomer), c.victim);
    EXPECT_EQ(slot_of(paths[c.victim]), -1);
    // The victim's stream was still at position 0, so the X replaces the first letter: "file5"
    // becomes "Xile5".
    EXPECT_EQ(read_file(paths[c.victim]), "Xile" + std::to_string(c.victim));
    for (int i = 0; i < TR_FD_SLOT_COUNT; i++) {
        if (i != c.victim) {
            EXPECT_EQ(cache->slots[i].stream, streams[i]) << "slot " << i;
        }
    }
    tr_fdFileRelease(cache, f);
}

// In FileInUseIsPassedOver slot 2 is the oldest at -9000 but is held, so slot 7 at -8000 goes.
// With no offsets all slots tie at -1000 and slot 0 goes. In the last case slot 12 is the one
// missing from the held list.
INSTANTIATE_TEST_SUITE_P(
    Order, FdCacheEviction,
    ::testing::Values(
        EvictionCase{"OldestWins", {{5, -5000}, {9, -4000}}, {}, 5},
        EvictionCase{"SameMillisecondLowestSlotWins", {}, {}, 0},
        EvictionCase{"TieBetweenTwoOldestLowestSlotWins", {{11, -3000}, {3, -3000}}, {}, 3},
        EvictionCase{"FileInUseIsPassedOver", {{2, -9000}, {7, -8000}}, {2}, 7},
        EvictionCase{"OnlyOneIdleFile", {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15}, 12}),
    [](const ::testing::TestParamInfo<EvictionCase> &info) { return std::string(info.param.name); });

TEST_F(FdCache, IdleFilesAheadOfTheClockWaitUntilTheClockPassesThem)
{
    std::vector<std::string> paths = fill_idle();
    // No other thread exists to release anything, so the open below can finish only if the cache
    // looks again by itself as time passes.
    uint64_t ahead = kest_now_ms() + 150;
    for (int i = 0; i < TR_FD_SLOT_COUNT; i++)
        cache->slots[i].lastUse = ahead;

    std::string newcomer = make(99);
    FILE *f = tr_fdFileOpen(cache, newcomer.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_GE(kest_now_ms(), ahead);
    // All slots share one last-use time, so the tie goes to the lowest.
    EXPECT_EQ(slot_of(newcomer), 0);
    tr_fdFileRelease(cache, f);
}

TEST_F(FdCache, WithAllSlotsInUseAnOpenWaitsForARelease)
{
    std::vector<std::string> paths;
    std::vector<FILE *> held;
    for (int i = 0; i < TR_FD_SLOT_COUNT; i++) {
        paths.push_back(make(i));
        held.push_back(tr_fdFileOpen(cache, paths.back().c_str()));
        ASSERT_NE(held.back(), nullptr);
    }
    std::string newcomer = make(99);
    std::atomic<bool> opened{false};
    // A plain pointer is enough: it is read only after join, which makes the thread's write
    // visible.
    FILE *got = nullptr;
    std::thread waiter([&] {
        got = tr_fdFileOpen(cache, newcomer.c_str());
        opened = true;
    });

    // A thread that is slow to start also leaves the flag false, so a loaded machine cannot make
    // this check fail wrongly.
    sleep_ms(60);
    EXPECT_FALSE(opened);
    tr_fdFileRelease(cache, held[6]);
    waiter.join();
    ASSERT_NE(got, nullptr);
    // Slot 6 is the only one that became idle, so its file had to give way.
    EXPECT_EQ(slot_of(newcomer), 6);
    EXPECT_EQ(slot_of(paths[6]), -1);
    tr_fdFileRelease(cache, got);
}

// Fifteen slots are free here, yet the second open waits: a path has one stream at a time, and a
// second one is not opened beside it.
TEST_F(FdCache, AStreamInUseIsHandedToTheNextUserOnlyAfterRelease)
{
    std::string path = make(0);
    FILE *f = tr_fdFileOpen(cache, path.c_str());
    ASSERT_NE(f, nullptr);
    std::atomic<bool> opened{false};
    FILE *got = nullptr;
    std::thread second([&] {
        got = tr_fdFileOpen(cache, path.c_str());
        opened = true;
    });

    sleep_ms(60);
    EXPECT_FALSE(opened);
    tr_fdFileRelease(cache, f);
    second.join();
    EXPECT_EQ(got, f);
    EXPECT_EQ(state_of(0), TR_FD_INUSE);
    tr_fdFileRelease(cache, got);
}

TEST_F(FdCache, CloseWaitsUntilTheUserReleases)
{
    std::string path = make(0);
    FILE *f = tr_fdFileOpen(cache, path.c_str());
    ASSERT_NE(f, nullptr);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        tr_fdFileClose(cache, path.c_str());
        closed = true;
    });

    sleep_ms(60);
    EXPECT_FALSE(closed);
    fputs("F", f);  // the user may still write: the stream is not gone
    tr_fdFileRelease(cache, f);
    closer.join();
    EXPECT_EQ(state_of(0), TR_FD_FREE);
    EXPECT_EQ(read_file(path), "File0");
}

// One thread evicts a file while another wants that same file. The victim's
// stream is swapped for one on a FIFO (the cache opens regular files only)
// whose buffered data the eviction must flush, so the close blocks until
// the test reads the FIFO: the second thread is held exactly while the slot
// is being closed.
TEST_F(FdCache, AFileBeingEvictedIsOpenedAfreshOnlyAfterTheEviction)
{
    std::string fifo = dir + "/fifo", path = make(0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FILE *opened0 = tr_fdFileOpen(cache, path.c_str());
    ASSERT_NE(opened0, nullptr);
    // On Linux, opening a FIFO for reading and writing does not wait for a peer. The stream also
    // counts as a reader, so a full pipe makes its writes block instead of failing.
    FILE *victim = fopen(fifo.c_str(), "r+");
    ASSERT_NE(victim, nullptr);
    // The slot is about to forget this stream, so it has to be closed here or its descriptor would
    // leak.
    fclose(opened0);
    cache->slots[0].stream = victim;
    const size_t pending = 256 * 1024;  // well above a pipe's capacity
    std::vector<char> streamBuffer(2 * pending);  // outlives the eviction's close
    // setvbuf must come before any other operation on the stream. The buffer is twice the payload,
    // so the fwrite below stays in memory; with a small one it would block this thread on the full
    // pipe.
    ASSERT_EQ(setvbuf(victim, streamBuffer.data(), _IOFBF, streamBuffer.size()), 0);
    std::string payload(pending, 'p');
    ASSERT_EQ(fwrite(payload.data(), 1, pending, victim), pending);
    tr_fdFileRelease(cache, victim);
    cache->slots[0].lastUse = kest_now_ms() - 1000;  // the oldest idle file
    // Fills the other 15 slots, so the newcomer can only get in by evicting. These files are
    // released later than slot 0's set time, which keeps slot 0 the oldest.
    for (int i = 1; i < TR_FD_SLOT_COUNT; i++) {
        FILE *f = tr_fdFileOpen(cache, make(i).c_str());
        ASSERT_NE(f, nullptr);
        tr_fdFileRelease(cache, f);
    }
    // Non-blocking, so that a read from an empty pipe returns at once and the drain loop can sleep
    // and try again.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    std::string newcomer = make(99);
    FILE *evictorGot = nullptr;
    std::thread evictor([&] { evictorGot = tr_fdFileOpen(cache, newcomer.c_str()); });
    uint64_t deadline = kest_now_ms() + 5000;
    // Each poll takes the cache's lock, so this also needs the eviction to close the stream
    // without holding it. The deadline turns a missing eviction into a failed assertion instead of
    // an endless loop.
    while (state_of(0) != TR_FD_CLOSING && kest_now_ms() < deadline)
        sleep_ms(1);
    ASSERT_EQ(state_of(0), TR_FD_CLOSING) << "the eviction did not block on the FIFO";

    std::atomic<bool> opened{false};
    FILE *wanterGot = nullptr;
    std::thread wanter([&] {
        wanterGot = tr_fdFileOpen(cache, path.c_str());
        opened = true;
    });
    sleep_ms(60);
    EXPECT_FALSE(opened);
    EXPECT_EQ(state_of(0), TR_FD_CLOSING);

    size_t drained = 0;
    std::vector<char> buf(65536);
    // Draining has to come before the joins: the evictor is stuck in its close until the pipe has
    // room, and the wanter waits for the evictor.
    while (drained < pending) {
        ssize_t n = read(reader, buf.data(), buf.size());
        if (n > 0)
            drained += (size_t)n;
        else
            sleep_ms(1);
    }
    evictor.join();
    wanter.join();
    close(reader);

    ASSERT_NE(evictorGot, nullptr);
    ASSERT_NE(wanterGot, nullptr);
    EXPECT_EQ(slot_of(newcomer), 0);
    int again = slot_of(path);
    // Files 1 to 15 were released in order and ties go to the lower slot, so slot 1 is next once
    // the newcomer holds slot 0.
    EXPECT_EQ(again, 1);  // opened afresh in place of the next oldest file
    EXPECT_EQ(state_of(0), TR_FD_INUSE);
    EXPECT_EQ(state_of(1), TR_FD_INUSE);
    EXPECT_EQ(drained, pending);
    tr_fdFileRelease(cache, evictorGot);
    tr_fdFileRelease(cache, wanterGot);
}

// Threads write disjoint regions of more files than there are slots, so that
// streams are shared, evicted and reopened all the time. Every region must
// end up holding what its thread wrote.
TEST_F(FdCache, ConcurrentWritersThroughEvictionsLoseNothing)
{
    const int threads = 4, files = 20, region = 512, rounds = 1000;
    std::vector<std::string> paths;
    for (int i = 0; i < files; i++) {
        paths.push_back(dir + "/shared" + std::to_string(i));
        write_file(paths.back(), std::string(threads * region, '.'));
    }
    std::atomic<int> failures{0};
    auto writer = [&](int t) {
        std::string block(region, (char)('a' + t));
        for (int r = 0; r < rounds; r++) {
            // 7 and 20 have no common factor, so each thread visits all 20 files in 20 rounds, 50
            // times over in 1000. The t * 5 shift starts the threads at files 0, 5, 10 and 15.
            int file = (r * 7 + t * 5) % files;
            FILE *f = tr_fdFileOpen(cache, paths[file].c_str());
            if (!f) {
                failures++;
                continue;
            }
            // The seek is needed on every round because the stream may come back with the position
            // another thread left. Thread 3 writes at 1536, the last quarter of the 2048 bytes.
            if (fseek(f, (long)t * region, SEEK_SET) != 0 || fwrite(block.data(), region, 1, f) != 1)
                failures++;
            tr_fdFileRelease(cache, f);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back(writer, t);
    for (std::thread &th : pool)
        th.join();
    EXPECT_EQ(failures, 0);

    // Closing flushes the streams still cached; read_file below would otherwise miss their
    // buffered writes. Paths already evicted are ignored.
    for (const std::string &p : paths)
        tr_fdFileClose(cache, p.c_str());
    for (int i = 0; i < files; i++) {
        std::string content = read_file(paths[i]);
        ASSERT_EQ(content.size(), (size_t)threads * region);
        for (int t = 0; t < threads; t++) {
            bool written = false;
            // Replays the writer's file choice to learn whether this thread ever touched file i.
            // With fewer than 20 rounds some regions would rightly still hold dots.
            for (int r = 0; r < rounds; r++)
                written |= (r * 7 + t * 5) % files == i;
            std::string expected(region, written ? (char)('a' + t) : '.');
            EXPECT_EQ(content.substr((size_t)t * region, region), expected) << "file " << i << " thread " << t;
        }
    }
}

// The calls only count, so no real socket is made. A result of 0 grants a place and 1 refuses it;
// the refused seventeenth request leaves the count at 16, and one close makes room for one more.
TEST_F(FdCache, ReservedClassHoldsSixteenSockets)
{
    for (int i = 0; i < TR_FD_RESERVED_LIMIT; i++)
        EXPECT_EQ(tr_fdSocketWillCreate(cache, 1), 0) << i;
    EXPECT_EQ(tr_fdSocketWillCreate(cache, 1), 1);
    EXPECT_EQ(cache->reservedCount, 16);
    EXPECT_EQ(tr_fdSocketWillCreate(cache, 0), 0);  // the other class is counted apart
    tr_fdSocketClosed(cache, 1);
    EXPECT_EQ(tr_fdSocketWillCreate(cache, 1), 0);
    EXPECT_EQ(cache->normalCount, 1);
}

TEST_F(FdCache, TheConnectingSectionHoldsOffCacheOperations)
{
    // Held by the test thread, so the other thread's call must stop at the same lock.
    kest_connecting_lockLock(cache);
    std::atomic<bool> done{false};
    std::thread other([&] {
        tr_fdSocketWillCreate(cache, 0);
        done = true;
    });
    sleep_ms(60);
    EXPECT_FALSE(done);
    kest_connecting_lockUnlock(cache);
    other.join();
    EXPECT_TRUE(done);
    tr_fdSocketClosed(cache, 0);
}

// The normal class is sized by how many sockets the process can still make.
// The descriptor limit is lowered for the probe: to the lowest free descriptor
// (no socket possible), or some descriptors beyond it.
class FdCacheProbe : public ::testing::TestWithParam<int> {};

TEST_P(FdCacheProbe, NormalLimitIsUsableDescriptorsLess26)
{
    // dup returns the lowest free descriptor, which is all that is wanted here, so it is closed
    // again at once.
    int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit lowered = saved;
    // Only the soft limit is lowered, so the process may raise it back. The limit is one above the
    // highest allowed number, so a parameter of 0 leaves no descriptor to open.
    lowered.rlim_cur = (rlim_t)(lowestFree + GetParam());
    int expectedUsable = 0;
    // Descriptors above the lowest free one may already be open, so the free ones are counted and
    // not assumed to equal the parameter.
    for (int fd = lowestFree; fd < (int)lowered.rlim_cur; fd++)
        if (fcntl(fd, F_GETFD) < 0)
            expectedUsable++;

    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    tr_fd_t *probed = tr_fdInit();
    // Restored before any expectation runs, so the low limit covers the probe alone.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(probed->normalLimit, expectedUsable - 26);
    int granted = 0;
    while (granted < 100 && tr_fdSocketWillCreate(probed, 0) == 0)
        granted++;
    // With 40 usable descriptors the limit is 14 and 14 sockets are granted. With 10 it is -16,
    // and a negative limit grants none.
    EXPECT_EQ(granted, expectedUsable > 26 ? expectedUsable - 26 : 0);
    EXPECT_EQ(tr_fdSocketWillCreate(probed, 1), 0);  // the reserved class is not probed
    tr_fdClose(probed);
}

INSTANTIATE_TEST_SUITE_P(Limits, FdCacheProbe, ::testing::Values(0, 10, 40));

TEST(FdCacheInit, ProbeLeavesNoSocketOpenAndAllSlotsFree)
{
    int before = kest_test::count_open_fds();
    tr_fd_t *cache = tr_fdInit();
    EXPECT_EQ(kest_test::count_open_fds(), before);
    // Holds only where the process can still open more than 26 descriptors.
    EXPECT_GT(cache->normalLimit, 0);
    EXPECT_EQ(cache->reservedCount, 0);
    EXPECT_EQ(cache->normalCount, 0);
    for (const tr_fd_slot_t &slot : cache->slots)
        EXPECT_EQ(slot.state, TR_FD_FREE);
    tr_fdClose(cache);
}

}  // namespace
