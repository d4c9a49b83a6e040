// The library's own rate-history operations on the engine's controller.
#include "zelconnect/ks_ratecontrol.h"

#include <gtest/gtest.h>

#include <atomic>

#include "engine/ratecontrol.h"
#include "zelconnect/ks_public_test.h"

namespace {

const uint64_t T0 = 1765000000000ull;
// The clock hook takes a plain function pointer, so the fake time sits in a global, and a test
// moves time by assigning to it.
std::atomic<uint64_t> g_now{T0};
uint64_t fake_now()
{
    return g_now.load();
}

class ZelRateControl : public ::testing::Test {
protected:
    // The fake clock goes in before the controller is created, so nothing in a test is stamped
    // with real time.
    void SetUp() override
    {
        g_now = T0;
        zel_set_clock_for_test(fake_now);
        rc = tr_rcInit();
        ASSERT_NE(rc, nullptr);
    }
    void TearDown() override
    {
        zel_rcClose(rc);
        zel_set_clock_for_test(nullptr);
    }
    int records()
    {
        int n = 0;
        for (tr_transfer_t *t = rc->oldest; t; t = t->next)
            n++;
        return n;
    }
    tr_ratecontrol_t *rc = nullptr;
};

TEST_F(ZelRateControl, CountsFrom100Bytes)
{
    zel_rcTransferred(rc, 99);
    zel_rcTransferred(rc, -5);
    EXPECT_EQ(records(), 0);
    zel_rcTransferred(rc, 100);
    ASSERT_EQ(records(), 1);
    EXPECT_EQ(rc->newest->size, 100);
    EXPECT_EQ(rc->newest->date, T0);
}

TEST_F(ZelRateControl, KeepsThirtySecondsExactly)
{
    zel_rcTransferred(rc, 500);
    g_now = T0 + 30000;
    zel_rcTransferred(rc, 600);
    EXPECT_EQ(records(), 2);  // exactly 30000 ms old: kept
    g_now = T0 + 30001;
    // The 500 record is now 30001 ms old and goes, while the 600 record is 1 ms old and stays, so
    // the count is again 2.
    zel_rcTransferred(rc, 700);
    EXPECT_EQ(records(), 2);
    EXPECT_EQ(rc->oldest->size, 600);
    EXPECT_EQ(rc->oldest->prev, nullptr);
    // The records of 600 and 700 are 40000 and 39999 ms old here, so both go in one call and 800
    // is left at both ends.
    g_now = T0 + 70000;
    zel_rcTransferred(rc, 800);
    EXPECT_EQ(records(), 1);
    EXPECT_EQ(rc->oldest, rc->newest);
}

TEST_F(ZelRateControl, ResetKeepsTheLimit)
{
    tr_rcSetLimit(rc, 5);
    zel_rcReset(rc);
    EXPECT_EQ(rc->newest, nullptr);
    EXPECT_EQ(rc->oldest, nullptr);
    // The first reset ran on an empty history; this one has three records to free.
    for (int i = 0; i < 3; i++)
        zel_rcTransferred(rc, 1000);
    zel_rcReset(rc);
    EXPECT_EQ(rc->newest, nullptr);
    EXPECT_EQ(rc->oldest, nullptr);
    EXPECT_EQ(rc->limit, 5);
    zel_rcClose(nullptr);
}

}  // namespace
