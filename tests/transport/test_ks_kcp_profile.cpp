// The transport profile: what each environment gives, the request depth it
// asks of library peers, and that it changes only how this end sends.
#include "transport/ks_kcp_profile.h"

#include <gtest/gtest.h>

#include "tests/transport/kcp_sim.h"
#include "transport/ks_kcp_bind.h"

#include <map>
#include <string>

namespace {

std::map<std::string, std::string> g_env;

const char *fake_getenv(const char *name)
{
    auto it = g_env.find(name);
    return it == g_env.end() ? nullptr : it->second.c_str();
}

TEST(KcpProfile, EnvironmentSelectsAndOverrides)
{
    struct Case {
        std::map<std::string, std::string> env;
        // profile, send window, interval, fast resend, min rto, fresh acks, rto % srtt, requests, pacing,
        // window max, ack repeat, memory KiB
        int want[12];
    } cases[] = {
        {{}, {0, 128, 10, 2, 10, 0, 0, 8, 0, 0, 0, 8192}},
        {{{"KEST_TRANSPORT", "default"}}, {0, 128, 10, 2, 10, 0, 0, 8, 0, 0, 0, 8192}},
        {{{"KEST_TRANSPORT", "tuned"}}, {1, 128, 10, 1, 100, 1, 130, 32, 1, 512, 1, 8192}},
        {{{"KEST_TRANSPORT", "fast"}}, {0, 128, 10, 2, 10, 0, 0, 8, 0, 0, 0, 8192}},  // unknown: reported, default
        // A setting alone, on either profile.
        {{{"KEST_KCP_MIN_RTO", "100"}, {"KEST_KCP_FRESH_ACKS", "1"}, {"KEST_KCP_PACING", "1"},
          {"KEST_KCP_MEMORY", "2m"}},
         {0, 128, 10, 2, 100, 1, 0, 8, 1, 0, 0, 2048}},
        {{{"KEST_TRANSPORT", "tuned"}, {"KEST_KCP_SEND_WINDOW", "64"}, {"KEST_KCP_INTERVAL", "20"},
          {"KEST_KCP_FAST_RESEND", "0"}, {"KEST_KCP_RTO_SRTT_PCT", "0"}, {"KEST_LIBRARY_REQUESTS", "16"},
          {"KEST_KCP_PACING", "0"}, {"KEST_KCP_WINDOW_MAX", "0"}, {"KEST_KCP_ACK_REPEAT", "0"},
          {"KEST_KCP_MEMORY", "1536k"}},
         {1, 64, 20, 0, 100, 1, 0, 16, 0, 0, 0, 1536}},
        {{{"KEST_TRANSPORT", "tuned"}, {"KEST_KCP_WINDOW_MAX", "1024"}, {"KEST_KCP_MEMORY", "4194304"}},
         {1, 128, 10, 1, 100, 1, 130, 32, 1, 1024, 1, 4096}},
        // Bad values keep the profile's value.
        {{{"KEST_TRANSPORT", "tuned"}, {"KEST_KCP_SEND_WINDOW", "129"}, {"KEST_KCP_INTERVAL", "9"},
          {"KEST_KCP_FAST_RESEND", "-1"}, {"KEST_KCP_MIN_RTO", "10ms"}, {"KEST_KCP_FRESH_ACKS", "2"},
          {"KEST_KCP_RTO_SRTT_PCT", "99"}, {"KEST_LIBRARY_REQUESTS", "33"}, {"KEST_KCP_PACING", "yes"},
          {"KEST_KCP_WINDOW_MAX", "127"}, {"KEST_KCP_ACK_REPEAT", "2"}, {"KEST_KCP_MEMORY", "1023k"}},
         {1, 128, 10, 1, 100, 1, 130, 32, 1, 512, 1, 8192}},
        {{{"KEST_KCP_SEND_WINDOW", ""}, {"KEST_LIBRARY_REQUESTS", "7"}, {"KEST_KCP_MIN_RTO", "0"},
          {"KEST_KCP_WINDOW_MAX", "8193"}, {"KEST_KCP_MEMORY", "2g"}},
         {0, 128, 10, 2, 10, 0, 0, 8, 0, 0, 0, 8192}},
    };
    for (const Case &c : cases) {
        g_env = c.env;
        zel_kcp_profile_t p;
        zel_kcp_profile_load(&p, fake_getenv);
        int got[12] = {p.profile,    p.send_window,  p.interval,         p.fast_resend, p.min_rto,    p.fresh_acks,
                       p.rto_srtt_pct, p.library_requests, p.pacing, p.window_max, p.ack_repeat, p.memory / 1024};
        std::string where;
        for (const auto &kv : c.env)
            where += kv.first + "=" + kv.second + " ";
        for (int i = 0; i < 12; i++)
            EXPECT_EQ(got[i], c.want[i]) << where << "field " << i;
    }
    g_env.clear();
}

TEST(KcpProfile, RequestDepthFollowsRateTimesRtt)
{
    zel_kcp_profile_t tuned, fixed;
    zel_kcp_profile_defaults(&tuned, ZEL_PROFILE_TUNED);
    zel_kcp_profile_defaults(&fixed, ZEL_PROFILE_DEFAULT);
    struct Case {
        const zel_kcp_profile_t *p;
        double rate;
        int srtt;
        int want;
    } cases[] = {
        {&fixed, 2.5e6, 80, 8},      // the default keeps its fixed depth
        {&tuned, 0, 80, 8},          // nothing measured yet
        {&tuned, 2.5e6, -1, 8},      // no RTT sample yet
        {&tuned, 2.5e6, 1, 8},       // rate x RTT well below 8 blocks
        {&tuned, 2.5e6, 80, 15},     // 200 kB in flight: 13 blocks + 2
        {&tuned, 1e7, 80, 32},       // capped at the remote's 32
    };
    for (const Case &c : cases)
        EXPECT_EQ(zel_kcp_request_depth(c.p, c.rate, c.srtt, 16384), c.want) << c.rate << " " << c.srtt;
}

// The receive side of a control block under either profile: what it
// accepts and the window it reports are the same.
TEST(KcpProfile, ReceiverAcceptsTheSameUnderEitherProfile)
{
    struct Seen {
        int acks = 0;
        uint32_t wnd = 0;
    };
    for (int profile : {ZEL_PROFILE_DEFAULT, ZEL_PROFILE_TUNED}) {
        SCOPED_TRACE(profile);
        zel_kcp_profile_t p;
        zel_kcp_profile_defaults(&p, profile);
        Seen seen;
        ikcp_ctl_t *kcp = ikcp_create(7, &seen);
        kcp->output = [](const char *buf, int len, ikcp_ctl_t *, void *user) {
            auto *s = static_cast<Seen *>(user);
            for (int at = 0; at + 24 <= len; at += 24 + (int)((uint8_t)buf[at + 20] | (uint8_t)buf[at + 21] << 8)) {
                s->acks += buf[at + 4] == KCP_CMD_ACK;
                s->wnd = (uint8_t)buf[at + 6] | (uint32_t)(uint8_t)buf[at + 7] << 8;
            }
            return 0;
        };
        zel_kcp_profile_apply(kcp, &p);
        EXPECT_EQ(kcp->recv_window, 128u);
        ikcp_update(kcp, 0);
        // Data at the window's last slot (127) is taken; at 128 it is not.
        for (uint32_t sn : {127u, 128u}) {
            char seg[25] = {7, 0, 0, 0, (char)KCP_CMD_PSH, 0, (char)128, 0};
            seg[12] = (char)sn;
            seg[20] = 1;
            EXPECT_EQ(ikcp_input(kcp, seg, sizeof seg), 0);
        }
        ikcp_update(kcp, 10);
        EXPECT_EQ(seen.acks, 1);
        EXPECT_EQ(kcp->recv_buf_count, 1u);
        EXPECT_EQ(seen.wnd, 128u);
        ikcp_release(kcp);
    }
}

// Both nodes' profiles through a lab-like bottleneck: 20 Mbit/s each way, a
// 125 kB drop-tail queue (50 ms), loss before the queue, both ways.
kcpsim::Config bottleneck(uint32_t rtt_ms, int loss_pct, int sender, int receiver, uint64_t bytes)
{
    kcpsim::Config c = kcpsim::symmetric(rtt_ms, 20000000, loss_pct / 100.0, 0.0, 0.0, 7);
    for (auto &l : c.link) {
        l.queue_bytes = 125000;
        l.loss_before_queue = true;
    }
    c.total_bytes = bytes;
    auto setup = [](int profile) {
        return [profile](ikcp_ctl_t *kcp) {
            zel_kcp_profile_t p;
            zel_kcp_profile_defaults(&p, profile);
            zel_kcp_profile_apply(kcp, &p);
        };
    };
    c.setup = setup(sender);
    c.setup_receiver = setup(receiver);
    c.memory = ZEL_KCP_MEMORY;
    return c;
}

// A tuned pair's windows grow toward the path's bandwidth-delay product and
// no further than the maximum or the node's memory budget; an end of the
// default profile is never sent more than 128 segments beyond the first
// unacknowledged one, and a tuned end keeps to 128 toward it.
TEST(KcpProfile, WindowsFollowThePathWithinTheBudget)
{
    const int T = ZEL_PROFILE_TUNED, D = ZEL_PROFILE_DEFAULT;
    struct Case {
        uint32_t rtt;
        int loss;
        int sender, receiver;
        uint32_t memory;      // bytes; 0: the default budget
        uint32_t least, most; // bounds of the sender's most segments in flight
    } cases[] = {
        {20, 0, T, T, 0, 1, 200},      // 50 kB of path: a window of 128 is plenty
        {160, 0, T, T, 0, 300, 512},   // 400 kB of path: grown, to the maximum at most
        {160, 5, T, T, 0, 300, 512},
        {80, 10, T, T, 0, 129, 512},
        {160, 0, T, T, 300000, 1, 230},  // a budget of 300 kB holds it near 128 + its share
        {160, 5, T, D, 0, 1, 128},     // the default receiver's 128
        {160, 5, D, T, 0, 1, 128},     // the default sender's own 128
        {80, 0, D, D, 0, 1, 128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "rtt " << c.rtt << " loss " << c.loss << " profiles " << c.sender
                                          << c.receiver << " memory " << c.memory);
        kcpsim::Config cfg = bottleneck(c.rtt, c.loss, c.sender, c.receiver, 6u << 20);
        if (c.memory)
            cfg.memory = c.memory;
        kcpsim::Result r = kcpsim::Sim(cfg).run();
        ASSERT_TRUE(r.complete) << r.failure;
        EXPECT_GE(r.most_in_flight[0], c.least);
        EXPECT_LE(r.most_in_flight[0], c.most);
        for (int i = 0; i < 2; i++) {
            // A window takes one segment past the budget at most.
            EXPECT_LE(r.budget_peak[i], cfg.memory + 1500) << "endpoint " << i;
            EXPECT_LE(r.most_recv_window[i], 512u) << "endpoint " << i;
        }
        if (c.receiver == D) {
            EXPECT_EQ(r.most_recv_window[1], 128u);
        }
    }
}

// Tuned and default ends in either role, with grown windows and repeated
// ACKs: every byte arrives, and repeats save resends (a default sender
// toward a tuned receiver sends no more than toward a default one). A tuned
// sender takes no RTT sample from the repeat of an ACK it already had; a
// default sender samples every ACK, as its protocol says.
TEST(KcpProfile, TunedAndDefaultEndsWorkTogether)
{
    const int T = ZEL_PROFILE_TUNED, D = ZEL_PROFILE_DEFAULT;
    for (int profile : {T, D}) {
        zel_kcp_profile_t p;
        zel_kcp_profile_defaults(&p, profile);
        ikcp_ctl_t *kcp = ikcp_create(7, nullptr);
        kcp->output = [](const char *, int, ikcp_ctl_t *, void *) { return 0; };
        zel_kcp_profile_apply(kcp, &p);
        ikcp_send(kcp, "x", 1);
        ikcp_update(kcp, 1000);  // sn 0 leaves at 1000
        char ack[24] = {7, 0, 0, 0, (char)KCP_CMD_ACK, 0, (char)128, 0};
        ack[8] = (char)(1000 & 0xff);
        ack[9] = (char)(1000 >> 8);
        ack[16] = 1;  // una 1
        ikcp_update(kcp, 1040);
        ASSERT_EQ(ikcp_input(kcp, ack, sizeof ack), 0);
        EXPECT_EQ(kcp->srtt, 40);
        ikcp_update(kcp, 1240);  // the same ACK again, repeated
        ASSERT_EQ(ikcp_input(kcp, ack, sizeof ack), 0);
        EXPECT_EQ(kcp->srtt, profile == T ? 40 : (7 * 40 + 240) / 8) << profile;
        ikcp_release(kcp);
    }
    for (uint32_t rtt : {1u, 80u}) {
        SCOPED_TRACE(rtt);
        kcpsim::Result dd = kcpsim::Sim(bottleneck(rtt, 5, D, D, 3u << 20)).run();
        kcpsim::Result dt = kcpsim::Sim(bottleneck(rtt, 5, D, T, 3u << 20)).run();
        kcpsim::Result td = kcpsim::Sim(bottleneck(rtt, 5, T, D, 3u << 20)).run();
        kcpsim::Result tt = kcpsim::Sim(bottleneck(rtt, 5, T, T, 3u << 20)).run();
        for (const kcpsim::Result *r : {&dd, &dt, &td, &tt})
            ASSERT_TRUE(r->complete && r->intact) << r->failure;
        EXPECT_LE(dt.stats[0].data_segments, dd.stats[0].data_segments);
        EXPECT_LE(td.most_in_flight[0], 128u);
    }
}

// A tuned sender on a byte-stream connection fills whole segments with the
// engine's sends of 1024 bytes; a default receiver takes every byte in order.
TEST(KcpProfile, ByteStreamSendsFillWholeSegments)
{
    kcpsim::Config c = bottleneck(20, 2, ZEL_PROFILE_TUNED, ZEL_PROFILE_DEFAULT, 1u << 20);
    auto tuned = c.setup;
    c.setup = [tuned](ikcp_ctl_t *kcp) {
        tuned(kcp);
        kcp->stream_mode = 1;
    };
    c.message_size = 1024;
    c.keep_boundaries = false;
    kcpsim::Result r = kcpsim::Sim(c).run();
    ASSERT_TRUE(r.complete && r.intact) << r.failure;
    uint64_t whole = ((1u << 20) + 1375) / 1376;
    EXPECT_GE(r.stats[0].data_segments, whole);
    EXPECT_LE(r.stats[0].data_segments, whole * 11 / 10);  // 2 % loss resent, not 1024-byte segments
}

}  // namespace
