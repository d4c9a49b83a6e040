// Whole transfers between two KCP control blocks over the simulated lossy
// link of kcp_sim.h, with the node's connection settings (windows 128/128,
// fast mode, 10 ms interval, fast resend after 2, no congestion window,
// min_rto 10) at 40 ms round-trip time.
//
// Each loss rate moves 64 MiB. The link runs in simulated time, so a run
// costs about 0.12 s of CPU (0.4 s under ASan+UBSan).
#include "tests/transport/kcp_shared_sim.h"
#include "tests/transport/kcp_sim.h"

#include "transport/ks_kcp_bind.h"
#include "transport/ks_kcp_profile.h"

#include <gtest/gtest.h>

namespace {

using kcpsim::Config;
using kcpsim::Drive;
using kcpsim::Result;
using kcpsim::Sim;

constexpr uint64_t kMiB = 1024 * 1024;

constexpr uint64_t kTransfer = 64 * kMiB;

// 100 Mbit/s, 40 ms RTT, the given loss, 1% duplicates and 5% of datagrams
// held back by up to 5 ms (enough to overtake up to ~40 later datagrams).
Config lossy(double loss, uint64_t seed)
{
    return kcpsim::symmetric(40, 100000000, loss, 0.01, 0.05, seed);
}

void expect_complete(const Result &r, const Config &c)
{
    EXPECT_TRUE(r.complete) << r.failure;
    EXPECT_TRUE(r.intact) << r.failure;
    EXPECT_EQ(r.delivered, c.total_bytes);
    EXPECT_TRUE(r.failure.empty()) << r.failure;
}

class KcpLossyTransfer : public testing::TestWithParam<double> {};

TEST_P(KcpLossyTransfer, ArrivesIntactAndInOrder)
{
    double loss = GetParam();
    Config c = lossy(loss, 1000 + (uint64_t)(loss * 1000));
    c.total_bytes = kTransfer;
    Sim sim(c);
    Result r = sim.run();
    expect_complete(r, c);
    EXPECT_EQ(r.messages, (c.total_bytes + 1374) / 1375);
    // The random losses really happened, in both directions.
    if (loss > 0) {
        EXPECT_GT(r.stats[0].lost, 0u);
        EXPECT_GT(r.stats[1].lost, 0u);
    }
    EXPECT_GT(r.stats[0].duplicated, 0u);
    EXPECT_GT(r.stats[0].reordered, 0u);
    RecordProperty("sim_ms", std::to_string(r.sim_us / 1000));
}

INSTANTIATE_TEST_SUITE_P(LossRates, KcpLossyTransfer, testing::Values(0.0, 0.01, 0.05, 0.10, 0.20),
                         [](const testing::TestParamInfo<double> &info) {
                             return "loss" + std::to_string((int)(info.param * 100 + 0.5)) + "pct";
                         });

TEST(KcpHarness, SameSeedSameRun)
{
    Config c = lossy(0.05, 7);
    c.total_bytes = 512 * 1024;
    Result a = Sim(c).run();
    Result b = Sim(c).run();
    ASSERT_TRUE(a.complete) << a.failure;
    EXPECT_EQ(a.sim_us, b.sim_us);
    EXPECT_EQ(a.updates, b.updates);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(a.stats[i].datagrams, b.stats[i].datagrams);
        EXPECT_EQ(a.stats[i].bytes, b.stats[i].bytes);
        EXPECT_EQ(a.stats[i].lost, b.stats[i].lost);
        EXPECT_EQ(a.stats[i].duplicated, b.stats[i].duplicated);
        EXPECT_EQ(a.stats[i].reordered, b.stats[i].reordered);
    }
    Config other = c;
    other.seed = 8;
    Result d = Sim(other).run();
    ASSERT_TRUE(d.complete) << d.failure;
    EXPECT_NE(a.stats[0].bytes, d.stats[0].bytes);
}

TEST(KcpHarness, FragmentedMessagesOfRandomSizes)
{
    Config c = lossy(0.05, 11);
    c.total_bytes = 2 * kMiB;
    c.random_messages = true;
    c.random_message_max = 20000;  // up to 15 fragments
    Result r = Sim(c).run();
    expect_complete(r, c);
}

TEST(KcpHarness, StreamModeKeepsTheBytesInOrder)
{
    Config c = lossy(0.05, 12);
    c.total_bytes = kMiB;
    c.random_messages = true;
    c.random_message_max = 1000;  // about 2100 sends of 500 bytes on average
    auto base = c.setup;
    c.setup = [base](ikcp_ctl_t *kcp) {
        base(kcp);
        kcp->stream_mode = 1;
    };
    c.keep_boundaries = false;
    Sim sim(c);
    Result r = sim.run();
    expect_complete(r, c);
    // Small sends were packed into full segments: far fewer deliveries
    // (about 1 MiB / 1376 = 763) than sends.
    EXPECT_LT(r.messages, c.total_bytes / 1000);
}

TEST(KcpHarness, PollingEveryMillisecondAlsoWorks)
{
    Config c = lossy(0.10, 13);
    c.total_bytes = kMiB;
    c.drive = Drive::Tick;
    Result r = Sim(c).run();
    expect_complete(r, c);
}

TEST(KcpHarness, ClocksAndSequenceNumbersWrapMidTransfer)
{
    Config c = lossy(0.05, 14);
    c.total_bytes = 2 * kMiB;
    c.clock_start_ms = 0xffffffffu - 200;  // the 32-bit clock wraps 200 ms in
    c.initial_sn = 0xffffffffu - 300;      // sequence numbers wrap after 300 segments
    Sim sim(c);
    Result r = sim.run();
    expect_complete(r, c);
    // Both counters really went past the wrap.
    EXPECT_LT(sim.kcp(0)->next_send_sn, 0x10000000u);
    EXPECT_LT(sim.kcp(1)->clock, 0x10000000u);
}

TEST(KcpHarness, AsymmetricPathWithAQueueLimit)
{
    // A slow, shallow uplink for the data and a clean return path.
    Config c = kcpsim::symmetric(40, 10000000, 0.01, 0.0, 0.0, 15);
    c.link[0].queue_bytes = 64 * 1024;
    c.total_bytes = 2 * kMiB;
    Result r = Sim(c).run();
    expect_complete(r, c);
    EXPECT_GT(r.stats[0].overflowed, 0u);
}

// A window sent at once overflows a queue shorter than the window; paced,
// the sender overflows it less than half as often (its unpaced start-up
// still does).
TEST(KcpHarness, PacingKeepsAShortQueueFromOverflowing)
{
    uint64_t overflowed[2] = {0, 0};
    for (int pacing : {0, 1}) {
        Config c = kcpsim::symmetric(20, 20000000, 0.0, 0.0, 0.0, 17);
        c.link[0].queue_bytes = 125000;
        c.total_bytes = 2 * kMiB;
        c.setup = [pacing](ikcp_ctl_t *kcp) {
            ikcp_wndsize(kcp, 128, 128);
            ikcp_nodelay(kcp, 1, 10, 2, 1);
            kcp->min_rto = 10;
            kcp->pacing = pacing;
        };
        Result r = Sim(c).run();
        expect_complete(r, c);
        overflowed[pacing] = r.stats[0].overflowed;
    }
    EXPECT_GT(overflowed[0], 100u);
    EXPECT_LT(overflowed[1] * 2, overflowed[0]);  // the unpaced start-up overflows it too
}

// A seed's tuned connections through its one uplink, started one after the
// other: each paces at the best rate it saw lately, so without a check on
// the queue they add up to more than the link whenever the shares move, and
// a third of the upload overflowed and went again. They must yield to each
// other without leaving the link idle.
TEST(KcpHarness, ConnectionsThroughOneQueueYieldToEachOther)
{
    for (int flows : {3, 8}) {
        SCOPED_TRACE(flows);
        kcpsim::SharedConfig c;
        c.flows = flows;
        c.memory = ZEL_KCP_MEMORY;
        c.setup = [](ikcp_ctl_t *kcp) {
            zel_kcp_profile_t p;
            zel_kcp_profile_defaults(&p, ZEL_PROFILE_TUNED);
            zel_kcp_profile_apply(kcp, &p);
        };
        kcpsim::SharedResult r = kcpsim::SharedSim(c).run();
        ASSERT_TRUE(r.complete);
        double sends = (double)r.data_segments / (double)r.new_segments;
        double bound_s = (double)c.bytes_per_flow * flows * 8 / (double)c.uplink_bps;
        EXPECT_LT(sends, 1.2);
        EXPECT_LT((double)r.sim_us / 1e6, 1.25 * bound_s);
    }
}

// Tuned and default ends in either role, with loss, duplicates, reordering
// and a shallow queue, across the clock and sequence wraps: the stream
// arrives intact whichever end sends.
TEST(KcpHarness, TunedAndDefaultEndsInEitherRole)
{
    for (int sender : {ZEL_PROFILE_TUNED, ZEL_PROFILE_DEFAULT}) {
        SCOPED_TRACE(sender);
        Config c = lossy(0.05, 16);
        c.link[0].queue_bytes = 64 * 1024;
        c.total_bytes = 2 * kMiB;
        c.clock_start_ms = 0xffffffffu - 200;
        c.initial_sn = 0xffffffffu - 300;
        int made = 0;
        c.setup = [sender, &made](ikcp_ctl_t *kcp) {
            // Endpoint 0, the sender, is set up first.
            zel_kcp_profile_t p;
            zel_kcp_profile_defaults(&p, made++ == 0 ? sender : ZEL_PROFILE_TUNED + ZEL_PROFILE_DEFAULT - sender);
            zel_kcp_profile_apply(kcp, &p);
        };
        Sim sim(c);
        Result r = sim.run();
        expect_complete(r, c);
        EXPECT_EQ(sim.kcp(0)->fresh_acks, sender == ZEL_PROFILE_TUNED ? 1 : 0);
        EXPECT_EQ(sim.kcp(1)->fresh_acks, sender == ZEL_PROFILE_TUNED ? 0 : 1);
    }
}

}  // namespace
