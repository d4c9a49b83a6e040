// Passive records, which other nodes' offers make: at most
// ZEL_PASSIVE_PER_ID_MAX per sender and ZEL_PASSIVE_UNHELD_MAX nobody holds
// in all, and one that no user takes is closed 30 s after it was made,
// whatever traffic keeps it alive.
#include <event2/event.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/loopback_udp.h"
#include "transport/ks_stun_test.h"
#include "transport/ks_udp.h"
#include "zelconnect/ks_event.h"
#include "zelconnect/ks_close.h"
#include "zelconnect/ks_public.h"
#include "zelconnect/ks_public_test.h"
#include "zelconnect/ks_websocket.h"

namespace {

const uint64_t T0 = 0x2000000000ull;
std::atomic<uint64_t> g_now{T0};
uint64_t fake_now() { return g_now.load(); }

std::atomic<int> g_timeouts{0};
void count_timeouts(zel_connect_t *, int event, void *)
{
    if (event == ZEL_EVENT_TIMEOUT)
        g_timeouts++;
}

zel_signal_msg_t offer(const std::string &from)
{
    zel_signal_msg_t m;
    memset(&m, 0, sizeof m);
    m.kind = 1;
    m.is_client = 1;
    m.convention_number = ZEL_PROTOCOL_UDP;
    snprintf(m.peer_id, sizeof m.peer_id, "%s", from.c_str());
    return m;
}

class PassiveRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = T0;
        g_timeouts = 0;
        zel_set_clock_for_test(fake_now);
        // No STUN server: gathering for an offer ends at once.
        zel_stun_test_set_servers(nullptr, 0);
        ctx = zel_ctx_new_detached();
        ASSERT_NE(ctx, nullptr);
        zel_connect_setcb(ctx, count_timeouts);
    }
    void TearDown() override
    {
        zel_ctx_free_detached(ctx);
        zel_set_clock_for_test(nullptr);
        zel_stun_test_set_servers(nullptr, -1);
        zel_stun_test_reset();
    }
    int unheld()
    {
        pthread_mutex_lock(&ctx->mutex);
        int n = ctx->passive_unheld;
        pthread_mutex_unlock(&ctx->mutex);
        return n;
    }
    zel_ctx_t *ctx = nullptr;
};

}  // namespace

TEST_F(PassiveRecords, PerSenderAndUnheldCaps)
{
    testing::internal::CaptureStdout();
    std::vector<zel_connect_t *> made;
    struct row {
        const char *from;
        int offers;
        int taken;
    } const rows[] = {
        {"02:00:00:00:00:01", ZEL_PASSIVE_PER_ID_MAX + 2, ZEL_PASSIVE_PER_ID_MAX},  // per sender
        {"02:00:00:00:00:02", ZEL_PASSIVE_PER_ID_MAX, ZEL_PASSIVE_PER_ID_MAX},
        {"02:00:00:00:00:03", 1, 0},  // ZEL_PASSIVE_UNHELD_MAX are waiting for a user
    };
    static_assert(2 * ZEL_PASSIVE_PER_ID_MAX == ZEL_PASSIVE_UNHELD_MAX, "the rows fill the unheld cap");
    for (const row &r : rows) {
        int taken = 0;
        for (int k = 0; k < r.offers; k++) {
            zel_signal_msg_t m = offer(r.from);
            if (zel_connect_t *c = zel_find_connect_data(ctx, &m)) {
                made.push_back(c);
                taken++;
            }
        }
        EXPECT_EQ(taken, r.taken) << r.from;
    }
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("it has 4 passive connections"), std::string::npos) << log;
    EXPECT_NE(log.find("8 passive connections wait for a user"), std::string::npos) << log;
    EXPECT_EQ(unheld(), ZEL_PASSIVE_UNHELD_MAX);

    // A record its user takes leaves the unheld count but not its sender's.
    zel_set_userdata(made[0], this);
    EXPECT_EQ(unheld(), ZEL_PASSIVE_UNHELD_MAX - 1);
    zel_signal_msg_t m = offer(rows[0].from);
    EXPECT_EQ(zel_find_connect_data(ctx, &m), nullptr);
    // Failed set-ups give the room back (the library closes the unheld ones).
    zel_set_userdata(made[0], nullptr);
    for (zel_connect_t *c : made)
        zel_arming_done(ctx, c, 1);
    EXPECT_EQ(unheld(), 0);
    m = offer(rows[0].from);
    zel_connect_t *c = zel_find_connect_data(ctx, &m);
    ASSERT_NE(c, nullptr);
    zel_arming_done(ctx, c, 1);
}

TEST_F(PassiveRecords, AnUnlinkedRecordIsClosedAt30sWhateverItsTraffic)
{
    struct sockaddr_in bind_at = {}, remote = {};
    int sink = loopback_udp_socket(&remote);
    bind_at.sin_family = AF_INET;
    bind_at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    zel_signal_msg_t m = offer("02:00:00:00:00:0a");
    m.remote_candidates[0] = remote;
    zel_connect_t *c = zel_find_connect_data(ctx, &m);
    ASSERT_NE(c, nullptr);
    m.local_candidates[0] = bind_at;
    testing::internal::CaptureStdout();
    zel_handle_data(ctx, c, &m);
    auto watched = [&] {
        pthread_mutex_lock(&ctx->mutex);
        size_t n = g_hash_table_size(ctx->watchdog_list);
        pthread_mutex_unlock(&ctx->mutex);
        return n;
    };
    ASSERT_EQ(watched(), 1u);
    // Its path is up and datagrams keep coming: only the link time ends it.
    c->connected = 1;
    for (uint64_t t = 1000; t < ZEL_PASSIVE_LINK_MS; t += 1000) {
        c->last_active = T0 + t;
        g_now = T0 + t;
        zel_timer_cb(-1, EV_TIMEOUT, ctx);
    }
    EXPECT_EQ(watched(), 1u);
    EXPECT_EQ(g_timeouts.load(), 0);
    c->last_active = T0 + ZEL_PASSIVE_LINK_MS - 1;
    g_now = T0 + ZEL_PASSIVE_LINK_MS;
    zel_timer_cb(-1, EV_TIMEOUT, ctx);
    event_base_loop(ctx->event_base, EVLOOP_NONBLOCK);  // the loop finishes the close
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(watched(), 0u);
    EXPECT_EQ(g_timeouts.load(), 1);
    EXPECT_EQ(unheld(), 0);
    close(sink);
}
