// The signaling thread never waits: an offer whose set-up blocks (a pooled
// socket, then a TURN allocation from a server that never answers, for a
// peer whose direct connect had failed) is handed to the worker, answers to
// our own connects are armed at once while it waits, and further offers
// queue up to the inbox's bound.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "tests/common/slack.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_udp.h"
#include "transport/ks_stun.h"
#include "transport/ks_stun_test.h"
#include "transport/ks_turn.h"
#include "zelconnect/ks_public.h"
#include "zelconnect/ks_public_test.h"
#include "zelconnect/ks_signal_worker.h"

using kest_test::eventually;

namespace {

const char kFailedPeer[] = "02:00:00:00:00:aa";
const char kOurPeer[] = "02:00:00:00:00:bb";

struct udp_sock {
    struct sockaddr_in addr = {};
    int fd = loopback_udp_socket(&addr);
    ~udp_sock()
    {
        if (fd >= 0)
            close(fd);
    }
    int take()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

void ignore_event(zel_connect_t *, int, void *) {}

zel_signal_msg_t message(const char *from, int is_client, const struct sockaddr_in &remote)
{
    zel_signal_msg_t m;
    memset(&m, 0, sizeof m);
    m.kind = 1;
    m.is_client = is_client;
    m.nat_type = 1;
    m.convention_number = ZEL_PROTOCOL_UDP;
    m.remote_secretkey = 0x0102030405060708ull;
    m.remote_candidates[0] = remote;
    snprintf(m.peer_id, sizeof m.peer_id, "%s", from);
    return m;
}

// Milliseconds that one dispatch held the calling (signaling) thread.
long dispatch_ms(zel_ctx_t *ctx, const zel_signal_msg_t &m)
{
    auto start = std::chrono::steady_clock::now();
    zel_signal_dispatch(ctx, &m);
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

template <typename F>
auto locked(zel_ctx_t *ctx, F f)
{
    pthread_mutex_lock(&ctx->mutex);
    auto r = f();
    pthread_mutex_unlock(&ctx->mutex);
    return r;
}

class SignalWorker : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx = zel_ctx_new_detached();
        ASSERT_NE(ctx, nullptr);
        zel_connect_setcb(ctx, ignore_event);
        // No STUN server: a gathering without a pooled socket ends at once.
        zel_stun_test_set_servers(nullptr, 0);
        zel_nat_state_t cone = {ZEL_NAT_PORTRESTRICTED, "127.0.0.1", 0, 1};
        zel_stun_test_set_state(&cone);
        ks_turn_settings_t turn = {};
        snprintf(turn.server_host, sizeof turn.server_host, "127.0.0.1");
        turn.server_port = ntohs(silent_turn.addr.sin_port);
        snprintf(turn.user, sizeof turn.user, "kest");
        snprintf(turn.pass, sizeof turn.pass, "pw");
        turn.grace_ms = 2000;
        ks_turn_test_set_settings(&turn);
        ks_turn_forget_failures();
        ks_turn_note_direct_failure(kFailedPeer);
    }
    void TearDown() override
    {
        // Raises the stop, which ends the allocation's wait, and joins.
        zel_ctx_free_detached(ctx);
        ks_turn_settings_t none = {};
        ks_turn_test_set_settings(&none);
        ks_turn_forget_failures();
        zel_stun_test_set_servers(nullptr, -1);
        zel_stun_test_reset();
    }
    void pool_one_socket()
    {
        zel_pool_entry_t entry = {};
        entry.socket = pooled.take();
        entry.local_port = ntohs(pooled.addr.sin_port);
        snprintf(entry.local_addr, sizeof entry.local_addr, "127.0.0.1");
        entry.public_port = entry.local_port;
        snprintf(entry.public_addr, sizeof entry.public_addr, "127.0.0.1");
        locked(ctx, [&] {
            g_hash_table_replace(ctx->socket_pool, g_strdup(std::to_string(entry.local_port).c_str()),
                                 g_memdup2(&entry, sizeof entry));
            ctx->pool_count = 1;
            return 0;
        });
    }
    // An outgoing connect to kOurPeer that waits for its answer.
    zel_connect_t *pending_connect(udp_sock &own)
    {
        auto *c = static_cast<zel_connect_t *>(calloc(1, sizeof(zel_connect_t)));
        snprintf(c->peer_id, sizeof c->peer_id, "%s", kOurPeer);
        c->ctx = ctx;
        c->socket = own.take();
        c->protocol = ZEL_PROTOCOL_UDP;
        c->convention_number = ZEL_PROTOCOL_UDP;
        c->callback = ignore_event;
        c->local_candidates[0] = own.addr;
        EXPECT_EQ(0, zel_connect_list(ctx, kOurPeer, c));
        return c;
    }

    zel_ctx_t *ctx = nullptr;
    udp_sock silent_turn, pooled, first, second, remote;
};

}  // namespace

TEST_F(SignalWorker, NoDispatchWaitsAndAnswersPassOffersThatDo)
{
    const long bound = (long)kest_slack_ms(50);
    pool_one_socket();
    // The probe: this offer's set-up takes the pooled socket and then waits
    // about 4 s for a relay that never comes.
    EXPECT_LT(dispatch_ms(ctx, message(kFailedPeer, 1, remote.addr)), bound);
    char buf[1500];
    struct timeval tv = {5, 0};
    setsockopt(silent_turn.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_GT(recv(silent_turn.fd, buf, sizeof buf, 0), 0) << "the worker asks the TURN server";

    // Meanwhile an answer to our own connect is matched and armed at once.
    zel_connect_t *ours = pending_connect(first);
    EXPECT_LT(dispatch_ms(ctx, message(kOurPeer, 0, remote.addr)), bound);
    EXPECT_EQ(nullptr, locked(ctx, [&] { return g_hash_table_lookup(ctx->pending_table, kOurPeer); }));
    EXPECT_EQ(ours, locked(ctx, [&] {
                  return g_hash_table_lookup(ctx->watchdog_list, std::to_string(ours->socket).c_str());
              }));

    // Further offers wait for the worker, up to the inbox's bound; the rest
    // are dropped, and no dispatch waits.
    testing::internal::CaptureStdout();
    long longest = 0;
    for (int k = 0; k < ZEL_SIGNAL_INBOX_MAX + 4; k++) {
        std::string from = "02:00:00:00:01:" + std::to_string(10 + k);
        longest = std::max(longest, dispatch_ms(ctx, message(from.c_str(), 1, remote.addr)));
    }
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_LT(longest, bound);
    EXPECT_EQ((guint)ZEL_SIGNAL_INBOX_MAX, locked(ctx, [&] { return g_queue_get_length(ctx->signal_inbox); }));
    EXPECT_NE(log.find("messages wait"), std::string::npos);

    // A full inbox does not stop answers either.
    zel_connect_t *again = pending_connect(second);
    EXPECT_LT(dispatch_ms(ctx, message(kOurPeer, 0, remote.addr)), bound);
    EXPECT_EQ(nullptr, locked(ctx, [&] { return g_hash_table_lookup(ctx->pending_table, kOurPeer); }));
    EXPECT_EQ(again, locked(ctx, [&] {
                  return g_hash_table_lookup(ctx->watchdog_list, std::to_string(again->socket).c_str());
              }));
    // The first offer is still being set up: it did wait, on the worker.
    EXPECT_EQ(1, locked(ctx, [&] { return ctx->signal_worker; }));
}
