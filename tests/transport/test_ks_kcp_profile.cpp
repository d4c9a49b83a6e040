// The transport profile: what each environment gives, the request depth it
// asks of library peers, and that it changes only how this end sends.
#include "transport/ks_kcp_profile.h"

#include <gtest/gtest.h>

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
        // profile, send window, interval, fast resend, min rto, fresh acks, rto % srtt, requests, pacing
        int want[9];
    } cases[] = {
        {{}, {0, 128, 10, 2, 10, 0, 0, 8, 0}},
        {{{"KEST_TRANSPORT", "default"}}, {0, 128, 10, 2, 10, 0, 0, 8, 0}},
        {{{"KEST_TRANSPORT", "tuned"}}, {1, 128, 10, 1, 100, 1, 130, 32, 1}},
        {{{"KEST_TRANSPORT", "fast"}}, {0, 128, 10, 2, 10, 0, 0, 8, 0}},  // unknown: reported, default
        // A setting alone, on either profile.
        {{{"KEST_KCP_MIN_RTO", "100"}, {"KEST_KCP_FRESH_ACKS", "1"}, {"KEST_KCP_PACING", "1"}},
         {0, 128, 10, 2, 100, 1, 0, 8, 1}},
        {{{"KEST_TRANSPORT", "tuned"}, {"KEST_KCP_SEND_WINDOW", "64"}, {"KEST_KCP_INTERVAL", "20"},
          {"KEST_KCP_FAST_RESEND", "0"}, {"KEST_KCP_RTO_SRTT_PCT", "0"}, {"KEST_LIBRARY_REQUESTS", "16"},
          {"KEST_KCP_PACING", "0"}},
         {1, 64, 20, 0, 100, 1, 0, 16, 0}},
        // Bad values keep the profile's value.
        {{{"KEST_TRANSPORT", "tuned"}, {"KEST_KCP_SEND_WINDOW", "129"}, {"KEST_KCP_INTERVAL", "9"},
          {"KEST_KCP_FAST_RESEND", "-1"}, {"KEST_KCP_MIN_RTO", "10ms"}, {"KEST_KCP_FRESH_ACKS", "2"},
          {"KEST_KCP_RTO_SRTT_PCT", "99"}, {"KEST_LIBRARY_REQUESTS", "33"}, {"KEST_KCP_PACING", "yes"}},
         {1, 128, 10, 1, 100, 1, 130, 32, 1}},
        {{{"KEST_KCP_SEND_WINDOW", ""}, {"KEST_LIBRARY_REQUESTS", "7"}, {"KEST_KCP_MIN_RTO", "0"}},
         {0, 128, 10, 2, 10, 0, 0, 8, 0}},
    };
    for (const Case &c : cases) {
        g_env = c.env;
        zel_kcp_profile_t p;
        zel_kcp_profile_load(&p, fake_getenv);
        int got[9] = {p.profile,    p.send_window, p.interval,     p.fast_resend, p.min_rto,
                      p.fresh_acks, p.rto_srtt_pct, p.library_requests, p.pacing};
        std::string where;
        for (const auto &kv : c.env)
            where += kv.first + "=" + kv.second + " ";
        for (int i = 0; i < 9; i++)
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

}  // namespace
