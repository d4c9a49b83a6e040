/*
 * Checks a transfer-rate controller that keeps a linked history of timed byte counts and derives
 * two answers from it: a 30-second average and whether the last second leaves room under a limit.
 * Most tests run on a fixture that swaps in a settable clock, records transfers at chosen ages and
 * then asks as if the time were T0. They also read the controller's list directly to see which
 * records were merged or trimmed. The clock hook is global, so the fixture installs it before
 * creating a controller and removes it after closing it. The last test uses the real clock and
 * shares one controller between threads.
 */
#include "engine/ratecontrol.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "engine/ratecontrol_test.h"

namespace {

// The controllers read this clock while a FakeClock test runs.
std::atomic<uint64_t> fake_now{0};
uint64_t read_fake_now()
{
    return fake_now.load();
}

// Lets a unique_ptr close the controller, so it is released even when an ASSERT leaves the test
// early.
struct rc_close {
    void operator()(tr_ratecontrol_t *rc) const { tr_rcClose(rc); }
};
using rc_ptr = std::unique_ptr<tr_ratecontrol_t, rc_close>;

// Test names from the case names.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    // GoogleTest accepts only letters, digits and underscores here, so "999 ms old still counts"
    // becomes "999_ms_old_still_counts". Names in one table must still differ after this
    // replacement.
    std::string name = info.param.name;
    for (char &ch : name)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return name;
}

// Starts far from zero, as the wall clock does.
const uint64_t T0 = 1765000000000ull;

class RateControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_now = T0;
        tr_rcSetClockForTest(read_fake_now);
        rc_.reset(tr_rcInit());
        ASSERT_NE(nullptr, rc_);
    }
    void TearDown() override
    {
        // The controller goes first, while the fake clock is still installed; only then does the
        // hook return to the default for later tests.
        rc_.reset();
        tr_rcSetClockForTest(nullptr);
    }
    tr_ratecontrol_t *rc() { return rc_.get(); }
    // Records size bytes at the given time and comes back to T0.
    void transferred_at(uint64_t when, int size)
    {
        // The controller stamps a record with the clock's current value, so the clock is moved for
        // one call. The tests call this in rising order of time, which keeps the list sorted by
        // date.
        fake_now = when;
        tr_rcTransferred(rc(), size);
        fake_now = T0;
    }
    size_t history_length()
    {
        // Walks the controller's own list, so no other thread may be using the controller
        // meanwhile.
        size_t n = 0;
        for (tr_transfer_t *t = rc()->oldest; t; t = t->next)
            n++;
        return n;
    }

    rc_ptr rc_;
};

TEST_F(RateControl, FreshControllerMeasuresNothingAndAllowsEverything)
{
    EXPECT_EQ(-1, rc()->limit);
    EXPECT_EQ(nullptr, rc()->newest);
    EXPECT_EQ(nullptr, rc()->oldest);
    EXPECT_EQ(0.0f, tr_rcRate(rc()));
    EXPECT_EQ(1, tr_rcCanTransfer(rc()));
}

TEST_F(RateControl, LimitZeroBlocksEvenWithEmptyHistory)
{
    tr_rcSetLimit(rc(), 0);
    EXPECT_EQ(0, tr_rcCanTransfer(rc()));
    // The 1 MiB sent next would use up any small limit, so the answer 1 shows that the limit is
    // really gone.
    tr_rcSetLimit(rc(), -5);  // any negative value lifts the limit
    tr_rcTransferred(rc(), 1 << 20);
    EXPECT_EQ(1, tr_rcCanTransfer(rc()));
}

// Zero and negative sizes fall under the same threshold as 99, and 100 is the first size to leave
// a record. That single record is both ends of the list.
TEST_F(RateControl, TransfersBelow100BytesAreNotCounted)
{
    tr_rcTransferred(rc(), 99);
    tr_rcTransferred(rc(), 0);
    tr_rcTransferred(rc(), -4000);
    EXPECT_EQ(nullptr, rc()->newest);
    EXPECT_EQ(nullptr, rc()->oldest);

    tr_rcTransferred(rc(), 100);
    ASSERT_NE(nullptr, rc()->newest);
    EXPECT_EQ(rc()->newest, rc()->oldest);
    EXPECT_EQ(100, rc()->newest->size);
    EXPECT_EQ(T0, rc()->newest->date);
}

TEST_F(RateControl, HistoryIsLinkedOldestToNewest)
{
    transferred_at(T0 - 300, 100);
    transferred_at(T0 - 200, 200);
    transferred_at(T0 - 100, 300);
    ASSERT_EQ(3u, history_length());
    EXPECT_EQ(100, rc()->oldest->size);
    EXPECT_EQ(300, rc()->newest->size);
    EXPECT_EQ(nullptr, rc()->oldest->prev);
    EXPECT_EQ(nullptr, rc()->newest->next);
    EXPECT_EQ(200, rc()->newest->prev->size);
    EXPECT_EQ(rc()->newest, rc()->newest->prev->next);

    // Sends within one millisecond share a record, and read the same.
    const float before = tr_rcRate(rc());
    // Both sends carry the newest record's date, so its 300 bytes grow to 2348 and the list keeps
    // its length.
    transferred_at(T0 - 100, 1024);
    transferred_at(T0 - 100, 1024);
    ASSERT_EQ(3u, history_length());
    EXPECT_EQ(300 + 2048, rc()->newest->size);
    EXPECT_FLOAT_EQ(before + 2048.0f / 1024.0f / 30.0f, tr_rcRate(rc()));
    // 2348 + INT_MAX - 1000 is 1348 more than an int holds, so a new record is needed in spite of
    // the equal date.
    transferred_at(T0 - 100, INT_MAX - 1000);  // would overflow the record
    EXPECT_EQ(4u, history_length());
}

// The one-second cap: bytes recorded at (now - age) against a limit.
struct cap_case {
    const char *name;
    // In KiB per second: 30 allows 30 * 1024 = 30720 bytes in the last second.
    int limit;
    uint64_t age;
    int bytes;
    int allowed;
};

// The cases sit on both sides of each edge: reaching the limit already blocks, and a record stops
// counting at an age of exactly 1000 ms.
const cap_case cap_cases[] = {
    {"exactly the limit is used up", 30, 0, 30720, 0},
    {"one byte less still allows", 30, 0, 30719, 1},
    {"999 ms old still counts", 30, 999, 30720, 0},
    {"1000 ms old no longer counts", 30, 1000, 30720, 1},
    {"above the limit", 30, 500, 40000, 0},
    {"well below a larger limit", 100, 0, 30720, 1},
};

class RateControlCap : public RateControl, public ::testing::WithParamInterface<cap_case> {};

TEST_P(RateControlCap, LastSecondAgainstLimit)
{
    const cap_case &c = GetParam();
    tr_rcSetLimit(rc(), c.limit);
    transferred_at(T0 - c.age, c.bytes);
    EXPECT_EQ(c.allowed, tr_rcCanTransfer(rc()));
}

INSTANTIATE_TEST_SUITE_P(Edges, RateControlCap, ::testing::ValuesIn(cap_cases), case_name<cap_case>);

TEST_F(RateControl, CapAddsUpSeveralTransfersInTheSecond)
{
    tr_rcSetLimit(rc(), 30);
    transferred_at(T0 - 1500, 30720);  // outside the second
    transferred_at(T0 - 900, 10240);
    transferred_at(T0 - 10, 10240);
    // 20480 of the 30720 bytes are used. The next send brings the sum to 30719, one byte short of
    // the limit.
    EXPECT_EQ(1, tr_rcCanTransfer(rc()));
    tr_rcTransferred(rc(), 10239);
    EXPECT_EQ(1, tr_rcCanTransfer(rc()));
    // 100 is the smallest size that counts; it takes the sum to 30819.
    tr_rcTransferred(rc(), 100);
    EXPECT_EQ(0, tr_rcCanTransfer(rc()));
    // That transfer is now exactly 1000 ms old, which leaves 10240 + 10239 + 100 = 20579 bytes.
    fake_now = T0 + 100;  // the T0 - 900 transfer leaves the second
    EXPECT_EQ(1, tr_rcCanTransfer(rc()));
}

// The 30-second average: bytes recorded at (now - age).
struct rate_case {
    const char *name;
    uint64_t age;
    int bytes;
    // In KiB per second, always divided by the full 30 seconds: 30720 / 1024 / 30 = 1, however
    // short the burst was.
    float rate;
};

const rate_case rate_cases[] = {
    {"30 KiB within 30 s is 1", 0, 1024 * 30, 1.0f},
    {"29999 ms old still counts", 29999, 1024 * 30, 1.0f},
    {"30000 ms old no longer counts", 30000, 1024 * 30, 0.0f},
    {"3 s of 10 KiB/s shows a tenth", 0, 3 * 10240, 1.0f},
};

class RateControlRate : public RateControl, public ::testing::WithParamInterface<rate_case> {};

TEST_P(RateControlRate, ThirtySecondAverage)
{
    const rate_case &c = GetParam();
    transferred_at(T0 - c.age, c.bytes);
    EXPECT_FLOAT_EQ(c.rate, tr_rcRate(rc()));
}

INSTANTIATE_TEST_SUITE_P(Edges, RateControlRate, ::testing::ValuesIn(rate_cases), case_name<rate_case>);

// The 3000 sends make 3,000,000,000 bytes, above the int maximum of 2,147,483,647, so the sum
// needs a wider type even though each record fits an int.
TEST_F(RateControl, RateSumsTheWindowBeyondInt)
{
    // 30 s of 100 MB/s: more bytes than an int holds.
    for (int s = 0; s < 30; s++)
        for (int k = 0; k < 100; k++)
            transferred_at(T0 - 29000 + (uint64_t)s * 1000, 1000000);
    EXPECT_FLOAT_EQ((float)(3000000000.0 / 1024 / 30), tr_rcRate(rc()));
}

TEST_F(RateControl, TransferTrimsRecordsOlderThan30Seconds)
{
    transferred_at(T0 - 30001, 1000);
    transferred_at(T0 - 30000, 2000);
    transferred_at(T0 - 5, 3000);
    // At the last call's time, T0 - 5, the first record was only 29996 ms old.
    EXPECT_EQ(3u, history_length());  // trimming is relative to each call's time

    tr_rcTransferred(rc(), 4000);
    ASSERT_EQ(3u, history_length());
    EXPECT_EQ(2000, rc()->oldest->size);  // exactly 30000 ms old is kept
    EXPECT_EQ(nullptr, rc()->oldest->prev);

    // All three records are now at least 40000 ms old, yet the 99-byte call leaves them alone. The
    // 100-byte call drops them and stays as the only record.
    fake_now = T0 + 40000;
    tr_rcTransferred(rc(), 99);  // not counted: trims nothing
    EXPECT_EQ(3u, history_length());
    tr_rcTransferred(rc(), 100);
    EXPECT_EQ(1u, history_length());
    EXPECT_EQ(rc()->oldest, rc()->newest);
    EXPECT_EQ(nullptr, rc()->newest->prev);
}

TEST_F(RateControl, RateReadTrimsAChannelThatFellSilent)
{
    // Each record has a millisecond of its own, so none are merged. Seen from T0 they are 31000 to
    // 30951 ms old.
    for (int i = 0; i < 50; i++)
        transferred_at(T0 - 31000 + (uint64_t)i, 1000);
    transferred_at(T0 - 30000, 2000);
    EXPECT_EQ(51u, history_length());
    EXPECT_FLOAT_EQ(0.0f, tr_rcRate(rc()));
    // The two edges differ by design of the expected values: at 30000 ms a record no longer adds
    // to the rate, but it is not trimmed yet.
    ASSERT_EQ(1u, history_length());  // exactly 30000 ms old is kept
    EXPECT_EQ(2000, rc()->oldest->size);
    EXPECT_EQ(rc()->oldest, rc()->newest);
    EXPECT_EQ(nullptr, rc()->oldest->prev);
}

TEST_F(RateControl, ClockEarlierThanTheWindowDoesNotWrap)
{
    // The time is smaller than both windows, so an unsigned now - 1000 or now - 30000 would wrap
    // to a huge value and make the fresh record look expired.
    fake_now = 500;
    tr_rcSetLimit(rc(), 1);
    tr_rcTransferred(rc(), 1024);
    EXPECT_EQ(0, tr_rcCanTransfer(rc()));
    EXPECT_FLOAT_EQ(1.0f / 30, tr_rcRate(rc()));
    EXPECT_EQ(1u, history_length());
}

TEST_F(RateControl, ResetKeepsTheLimit)
{
    tr_rcSetLimit(rc(), 7);
    tr_rcTransferred(rc(), 50000);
    tr_rcReset(rc());
    EXPECT_EQ(7, rc()->limit);
    EXPECT_EQ(nullptr, rc()->newest);
    EXPECT_EQ(nullptr, rc()->oldest);
    EXPECT_EQ(0.0f, tr_rcRate(rc()));
    // 50000 bytes are far over the 7168 that the limit allows, so this passes only because the
    // history was emptied.
    EXPECT_EQ(1, tr_rcCanTransfer(rc()));
    // Closing a null controller must do nothing.
    tr_rcClose(nullptr);
}

// Real clock, several threads: feeders, readers and a limit setter share one
// controller, as the connection library's thread and status readers do.
TEST(RateControlThreads, SharedControllerCountsEveryTransfer)
{
    // There is no fixture here, so the controller runs on the default clock.
    rc_ptr rc(tr_rcInit());
    ASSERT_NE(nullptr, rc);
    const int feeders = 4;
    const int perFeeder = 2000;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int f = 0; f < feeders; f++)
        threads.emplace_back([&] {
            for (int i = 0; i < perFeeder; i++)
                tr_rcTransferred(rc.get(), 1024);
        });
    std::thread reader([&] {
        int k = 0;
        while (!done.load()) {
            // Alternates between a limit and none, so that the limit changes while the feeders
            // record.
            tr_rcSetLimit(rc.get(), k++ % 2 ? -1 : 100000);
            (void)tr_rcCanTransfer(rc.get());
            (void)tr_rcRate(rc.get());
        }
    });
    // The feeders end first and the flag is set afterwards, so the reader keeps going until all
    // sends are recorded.
    for (auto &t : threads)
        t.join();
    done = true;
    reader.join();

    // All within the 30-second window (the test takes far less).
    EXPECT_FLOAT_EQ((float)(feeders * perFeeder * 1024.0 / 1024 / 30), tr_rcRate(rc.get()));
    // Sends within one millisecond share a record; none is lost.
    int64_t sum = 0;
    // Reading the list directly is sound only now that every thread has been joined.
    for (tr_transfer_t *t = rc->oldest; t; t = t->next)
        sum += t->size;
    EXPECT_EQ((int64_t)feeders * perFeeder * 1024, sum);
}

}  // namespace
