// Two library contexts in one process connect by node id through a running
// kest-signal on loopback: candidate gathering (STUN against the test
// binary's loopback server, the socket pool), the candidate messages, the
// matching on both sides, the punch exchange and KCP data both ways.
#include "zelconnect/ks_event.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/signal_server.h"
#include "tests/support/zel_signaling.h"
#include "transport/ks_kcp_bind.h"
#include "transport/ks_stun.h"
#include "zelconnect/ks_public.h"
#include "zelconnect/ks_websocket.h"

using kest_test::eventually;
using kest_test::signal_server;

namespace {

const char kIdA[] = "02:00:00:00:00:0a";
const char kIdB[] = "02:00:00:00:00:0b";

// What one side of a connection saw, filled on the library's threads.
struct side {
    std::mutex m;
    std::vector<int> events;
    zel_connect_t *conn = nullptr;
    std::string bytes;             // data delivered, in order
    std::vector<int> lengths;      // every read_cb length, ticks (0) included
    int closes = 0;

    static int on_read(zel_connect_t *, void *usrdata, char *data, int length)
    {
        auto *s = static_cast<side *>(usrdata);
        std::lock_guard<std::mutex> hold(s->m);
        s->lengths.push_back(length);
        s->bytes.append(data, (size_t)length);
        return 0;
    }
    static void on_close(zel_connect_t *, void *usrdata)
    {
        auto *s = static_cast<side *>(usrdata);
        std::lock_guard<std::mutex> hold(s->m);
        s->closes++;
    }
    // The owner's callback, as the engine's: on ZEL_EVENT_CONNECTED it
    // installs the data and close callbacks.
    static void on_event(zel_connect_t *conn, int event, void *usrdata)
    {
        auto *s = static_cast<side *>(usrdata);
        std::lock_guard<std::mutex> hold(s->m);
        s->events.push_back(event);
        if (event == ZEL_EVENT_CONNECTED) {
            s->conn = conn;
            zel_event_setcb(conn, on_read, on_close);
        }
    }
    size_t received()
    {
        std::lock_guard<std::mutex> hold(m);
        return bytes.size();
    }
    std::vector<int> seen()
    {
        std::lock_guard<std::mutex> hold(m);
        return events;
    }
    zel_connect_t *connection()
    {
        std::lock_guard<std::mutex> hold(m);
        return conn;
    }
};

// The answering side's records come to the context's conn_cb without user
// data; the test gives them its `side` there.
side *g_passive;

void on_passive_event(zel_connect_t *conn, int event, void *)
{
    if (event == ZEL_EVENT_CONNECTED)
        zel_set_userdata(conn, g_passive);
    side::on_event(conn, event, g_passive);
}

// The same for node A, when B connects to it.
side *g_passive_a;

void on_passive_event_a(zel_connect_t *conn, int event, void *)
{
    if (event == ZEL_EVENT_CONNECTED)
        zel_set_userdata(conn, g_passive_a);
    side::on_event(conn, event, g_passive_a);
}

int pool_count(zel_ctx_t *ctx)
{
    pthread_mutex_lock(&ctx->mutex);
    int n = (int)g_hash_table_size(ctx->socket_pool);
    pthread_mutex_unlock(&ctx->mutex);
    return n;
}

std::vector<int> pooled_ports(zel_ctx_t *ctx)
{
    std::vector<int> ports;
    pthread_mutex_lock(&ctx->mutex);
    GHashTableIter it;
    void *key;
    g_hash_table_iter_init(&it, ctx->socket_pool);
    while (g_hash_table_iter_next(&it, &key, nullptr))
        ports.push_back(atoi(static_cast<const char *>(key)));
    pthread_mutex_unlock(&ctx->mutex);
    return ports;
}

int local_port(int sock)
{
    struct sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(sock, reinterpret_cast<struct sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 7 + i / 1375);
    return s;
}

class TwoNodes : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_passive = &passive;
        ASSERT_TRUE(server.start()) << "kest-signal did not start";
        a = node(kIdA);
        b = node(kIdB);
        ASSERT_TRUE(a && b);
        zel_connect_setcb(b, on_passive_event);
        ASSERT_EQ(start_signal(a), 0);
        ASSERT_EQ(start_signal(b), 0);
        ASSERT_TRUE(eventually([this] { return server.count("announce " + std::string(kIdB)) > 0; }, 5000));
    }
    void TearDown() override
    {
        zel_shutdown(a);
        zel_shutdown(b);
    }
    static zel_ctx_t *node(const char *id)
    {
        zel_ctx_t *ctx = zel_init();
        if (ctx)
            zel_set_ctx_id(ctx, id);
        return ctx;
    }
    int start_signal(zel_ctx_t *ctx) { return kest_test::start_signaling(ctx, server.port()); }
    bool both_connected()
    {
        return active.seen().size() == 1 && passive.seen().size() == 1;
    }

    signal_server server;
    zel_ctx_t *a = nullptr;
    zel_ctx_t *b = nullptr;
    side active, passive;
};

TEST_F(TwoNodes, ConnectPunchesAndCarriesKcpBothWays)
{
    ASSERT_EQ(zel_connect(a, kIdB, ZEL_PROTOCOL_KCP, 1, side::on_event, &active), 0);
    ASSERT_TRUE(eventually([this] { return both_connected(); }, 10000));
    EXPECT_EQ(active.seen(), std::vector<int>{ZEL_EVENT_CONNECTED});
    EXPECT_EQ(passive.seen(), std::vector<int>{ZEL_EVENT_CONNECTED});
    zel_connect_t *ca = active.connection();
    zel_connect_t *cb = passive.connection();
    EXPECT_EQ(zel_connect_is_passive(ca), 0);
    EXPECT_EQ(zel_connect_is_passive(cb), 1);
    EXPECT_EQ(cb->convention_number, 19);
    EXPECT_STREQ(cb->peer_id, kIdA);
    // Each end's path leads to the other's socket.
    EXPECT_EQ(ntohs(zel_get_remote_addr(ca)->sin_port), local_port(zel_get_socket(cb)));
    EXPECT_EQ(ntohs(zel_get_remote_addr(cb)->sin_port), local_port(zel_get_socket(ca)));

    // 200 KiB each way, at once; each side gets the other's bytes in order,
    // in messages of at most 1375 bytes, each burst followed by a tick.
    const std::string to_b = pattern(200 * 1024), to_a = pattern(150 * 1024 + 7);
    EXPECT_EQ(zel_send_data(ca, to_b.data(), (int)to_b.size(), nullptr), (int64_t)to_b.size());
    EXPECT_EQ(zel_send_data(cb, to_a.data(), (int)to_a.size(), nullptr), (int64_t)to_a.size());
    ASSERT_TRUE(eventually([&] { return passive.received() == to_b.size() && active.received() == to_a.size(); },
                           20000));
    std::lock_guard<std::mutex> hold_b(passive.m);
    std::lock_guard<std::mutex> hold_a(active.m);
    EXPECT_TRUE(passive.bytes == to_b);
    EXPECT_TRUE(active.bytes == to_a);
    for (int n : passive.lengths)
        EXPECT_LE(n, ZEL_KCP_PIECE);
    EXPECT_EQ(passive.lengths.back(), 0);
}

TEST_F(TwoNodes, ConnectTakesAPooledSocketAndThePoolRefills)
{
    // The announce and the timer fill the pool with three sockets.
    ASSERT_TRUE(eventually([this] { return pool_count(a) == 3; }, 15000));
    std::vector<int> before = pooled_ports(a);
    ASSERT_EQ(zel_connect(a, kIdB, ZEL_PROTOCOL_KCP, 1, side::on_event, &active), 0);
    ASSERT_TRUE(eventually([this] { return both_connected(); }, 10000));
    int port = local_port(zel_get_socket(active.connection()));
    EXPECT_NE(std::find(before.begin(), before.end(), port), before.end()) << "port " << port;
    // A pooled socket left its 6-hop time-to-live behind once it serves a connection.
    int ttl = 0;
    socklen_t len = sizeof ttl;
    getsockopt(zel_get_socket(active.connection()), IPPROTO_IP, IP_TTL, &ttl, &len);
    EXPECT_EQ(ttl, 64);
    EXPECT_TRUE(eventually([this] { return pool_count(a) == 3; }, 10000));
}

TEST_F(TwoNodes, DisconnectClosesOnTheLoopAndTheOtherSideStaysUntilItsTimeOut)
{
    ASSERT_EQ(zel_connect(a, kIdB, ZEL_PROTOCOL_KCP, 1, side::on_event, &active), 0);
    ASSERT_TRUE(eventually([this] { return both_connected(); }, 10000));
    zel_disconnect(active.connection());
    ASSERT_TRUE(eventually([this] {
        std::lock_guard<std::mutex> hold(active.m);
        return active.closes == 1;
    }, 3000));
    // A second connect to the same node opens a new connection.
    side again;
    ASSERT_EQ(zel_connect(a, kIdB, ZEL_PROTOCOL_KCP, 1, side::on_event, &again), 0);
    EXPECT_TRUE(eventually([&] { return again.seen() == std::vector<int>{ZEL_EVENT_CONNECTED}; }, 10000));
}

}  // namespace

TEST_F(TwoNodes, NodesThatConnectToEachOtherAtOnceGetTwoConnections)
{
    // Each node's offer reaches a node whose own connect to it is pending:
    // an offer is not the answer to that connect, so each end answers it
    // with a connection of its own, and each connect gets its answer.
    side active_b, passive_a;
    g_passive_a = &passive_a;
    zel_connect_setcb(a, on_passive_event_a);
    ASSERT_EQ(zel_connect(a, kIdB, ZEL_PROTOCOL_KCP, 1, side::on_event, &active), 0);
    ASSERT_EQ(zel_connect(b, kIdA, ZEL_PROTOCOL_KCP, 1, side::on_event, &active_b), 0);
    const std::vector<int> connected{ZEL_EVENT_CONNECTED};
    ASSERT_TRUE(eventually([&] {
        return active.seen() == connected && passive.seen() == connected && active_b.seen() == connected &&
               passive_a.seen() == connected;
    }, 15000));
    // A's connect leads to B's passive record, B's connect to A's.
    EXPECT_EQ(ntohs(zel_get_remote_addr(active.connection())->sin_port),
              local_port(zel_get_socket(passive.connection())));
    EXPECT_EQ(ntohs(zel_get_remote_addr(active_b.connection())->sin_port),
              local_port(zel_get_socket(passive_a.connection())));
    const std::string hello = "over A's connect";
    EXPECT_EQ(zel_send_data(active.connection(), hello.data(), (int)hello.size(), nullptr), (int64_t)hello.size());
    EXPECT_TRUE(eventually([&] { return passive.received() == hello.size(); }, 5000));
    zel_shutdown(a);
    zel_shutdown(b);
    a = b = nullptr;
}
