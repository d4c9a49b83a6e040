// The library context's timer passes, watchdog list, disconnect and send,
// on a context without its loop thread and with an injected clock: every
// pass runs exactly when a test calls zel_timer_cb.
#include "zelconnect/ks_public.h"

#include <dirent.h>
#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/ratecontrol.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/eventually.h"
#include "tests/zelconnect/loop_close.h"
#include "transport/ks_stun_test.h"
#include "transport/ks_udp.h"
#include "zelconnect/ks_public_test.h"
#include "zelconnect/ks_ratecontrol.h"

namespace {

// Near a 32-bit boundary of the millisecond clock, so the passes also cross
// the wrap of its low 32 bits that elapsed times are taken from.
const uint64_t T0 = 0x1FFFFF000ull;

std::atomic<uint64_t> g_now{T0};
uint64_t fake_now()
{
    return g_now.load();
}

// A UDP socket on loopback that counts what arrives.
struct udp_end {
    udp_end()
    {
        fd = loopback_udp_socket(&addr);
    }
    ~udp_end()
    {
        if (fd >= 0)
            close(fd);
    }
    udp_end(const udp_end &) = delete;
    udp_end &operator=(const udp_end &) = delete;
    // Every datagram that arrives within wait_ms of the last one.
    std::vector<std::string> drain(int wait_ms = 60)
    {
        std::vector<std::string> got;
        struct pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, wait_ms) == 1) {
            char buf[2048];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n >= 0)
                got.emplace_back(buf, (size_t)n);
        }
        return got;
    }
    int take()
    {
        int f = fd;
        fd = -1;
        return f;
    }
    int fd;
    struct sockaddr_in addr = {};
};

// What a connection's callbacks saw.
struct seen {
    std::vector<int> events;
    std::vector<zel_connect_t *> event_conns;
    std::vector<zel_connect_t *> closed_with;
    int closes = 0;
    bool lock_held_in_callback = false;
    zel_ctx_t *ctx = nullptr;
};

std::string read_first_line(const std::string &path)
{
    std::string line;
    FILE *f = fopen(path.c_str(), "r");
    if (f) {
        char buf[64];
        if (fgets(buf, sizeof buf, f))
            line = buf;
        fclose(f);
    }
    return line;
}

// Whether the calling thread holds the library lock. A gathering thread may
// hold it for a moment too, so a busy lock is asked again from another
// thread, which gets it once that holder lets go, but never while the
// caller itself holds it.
bool library_lock_held(zel_ctx_t *ctx)
{
    if (pthread_mutex_trylock(&ctx->mutex) == 0) {
        pthread_mutex_unlock(&ctx->mutex);
        return false;
    }
    bool held = true;
    std::thread asker([&] {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 2;
        if (pthread_mutex_timedlock(&ctx->mutex, &until) == 0) {
            held = false;
            pthread_mutex_unlock(&ctx->mutex);
        }
    });
    asker.join();
    return held;
}

void on_event(zel_connect_t *conn, int event, void *usrdata)
{
    auto *s = static_cast<seen *>(usrdata);
    s->events.push_back(event);
    s->event_conns.push_back(conn);
    s->lock_held_in_callback = library_lock_held(s->ctx);
}

void on_close(zel_connect_t *conn, void *usrdata)
{
    auto *s = static_cast<seen *>(usrdata);
    s->closes++;
    s->closed_with.push_back(conn);
}

class LibraryContext : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = T0;
        zel_set_clock_for_test(fake_now);
        ctx = zel_ctx_new_detached();
        ASSERT_NE(ctx, nullptr);
        s.ctx = ctx;
    }
    void TearDown() override
    {
        zel_ctx_free_detached(ctx);
        zel_set_clock_for_test(nullptr);
    }
    void pass_at(uint64_t t)
    {
        g_now = t;
        zel_timer_cb(-1, EV_TIMEOUT, ctx);
    }
    // A record with its own UDP socket and the plain UDP transport.
    zel_connect_t *record(bool connected, zel_callback_t cb = on_event)
    {
        auto *c = static_cast<zel_connect_t *>(calloc(1, sizeof(zel_connect_t)));
        udp_end own;
        c->socket = own.take();
        c->ctx = ctx;
        c->connected = connected;
        c->last_active = T0;
        c->callback = cb;
        c->usrdata = &s;
        c->close_cb = on_close;
        c->protocol = 1;
        for (int i = 0; i < 8; i++)
            c->remote_secretkey[i] = (uint8_t)(0xa0 + i);
        zel_udp_io(c);
        return c;
    }
    void arm_read_event(zel_connect_t *c)
    {
        c->recv_event = event_new(ctx->event_base, c->socket, EV_READ | EV_PERSIST, kest_test::close_when_closing, c);
        event_add(c->recv_event, nullptr);
    }
    size_t watched()
    {
        pthread_mutex_lock(&ctx->mutex);
        size_t n = g_hash_table_size(ctx->watchdog_list);
        pthread_mutex_unlock(&ctx->mutex);
        return n;
    }
    // Milliseconds until the timer fires, as libevent holds it; -1 when it
    // is not armed.
    long timer_ms_left()
    {
        struct timeval when, now;
        if (!event_pending(ctx->timer_event, EV_TIMEOUT, &when))
            return -1;
        gettimeofday(&now, nullptr);
        return (when.tv_sec - now.tv_sec) * 1000 + (when.tv_usec - now.tv_usec) / 1000;
    }

    zel_ctx_t *ctx = nullptr;
    seen s;
};

TEST_F(LibraryContext, PooledSocketKeepAliveAt8001ms)
{
    udp_end server, pooled;
    auto *entry = static_cast<zel_pool_entry_t *>(g_malloc0(sizeof(zel_pool_entry_t)));
    entry->socket = pooled.take();
    entry->last_keepalive = T0;
    entry->server_addr = server.addr;
    g_hash_table_insert(ctx->socket_pool, g_strdup("40000"), entry);

    struct Step {
        uint64_t at;
        size_t keepalives;
    } steps[] = {{T0 + 8000, 0}, {T0 + 8001, 1}, {T0 + 16001, 0}, {T0 + 16002, 1}, {T0 + 16003, 0}};
    for (const Step &st : steps) {
        pass_at(st.at);
        std::vector<std::string> got = server.drain();
        ASSERT_EQ(got.size(), st.keepalives) << "at T0+" << st.at - T0;
        for (const std::string &d : got)
            EXPECT_EQ(d, "W-L");
    }
    EXPECT_EQ(entry->last_keepalive, T0 + 16002);
}

TEST_F(LibraryContext, PunchRequestsUntil15sThenExactlyOneTimeout)
{
    udp_end cand1, cand2;
    zel_connect_t *c = record(false);
    c->remote_candidates[0] = cand1.addr;
    c->remote_candidates[1] = cand2.addr;
    zel_insert_watchdog_list(ctx, c);
    // The receiving side decodes with its own key, which is our peer key.
    zel_connect_t peer = {};
    memcpy(peer.secretkey, c->remote_secretkey, 8);

    for (uint64_t t = T0 + 1000; t <= T0 + 14999; t += (t == T0 + 14000 ? 999 : 1000)) {
        pass_at(t);
        for (udp_end *cand : {&cand1, &cand2}) {
            std::vector<std::string> got = cand->drain();
            ASSERT_EQ(got.size(), 1u) << "at T0+" << t - T0;
            ASSERT_EQ(got[0].size(), (size_t)ZEL_PUNCH_REQUEST_LEN);
            EXPECT_EQ(zel_check_connect_secretkey(&peer, got[0].data(), got[0].size()),
                      ZEL_GREETING_IS_PUNCH_REQUEST);
        }
        ASSERT_TRUE(s.events.empty());
    }
    pass_at(T0 + 15000);
    EXPECT_EQ(s.events, std::vector<int>{ZEL_EVENT_TIMEOUT});
    EXPECT_FALSE(s.lock_held_in_callback);
    EXPECT_TRUE(cand1.drain().empty());
    EXPECT_EQ(watched(), 0u);
    EXPECT_EQ(c->close_free, 1);
    pass_at(T0 + 16000);
    pass_at(T0 + 30000);
    EXPECT_EQ(s.events.size(), 1u);
    // The callback's owner ends it; the record is freed by its close.
    zel_disconnect(c);
    EXPECT_EQ(s.closes, 1);
}

TEST_F(LibraryContext, ConnectedConnectionTimesOutAfter20sOfSilence)
{
    enum How { CALLBACK, READ_EVENT, QUIET };
    for (How how : {CALLBACK, READ_EVENT, QUIET}) {
        SCOPED_TRACE(how);
        s = seen{};
        s.ctx = ctx;
        zel_connect_t *c = record(true, how == CALLBACK ? on_event : nullptr);
        if (how == READ_EVENT)
            arm_read_event(c);
        zel_insert_watchdog_list(ctx, c);
        pass_at(T0 + 19999);
        EXPECT_EQ(watched(), 1u);
        EXPECT_TRUE(s.events.empty());
        EXPECT_EQ(s.closes, 0);
        pass_at(T0 + 20000);
        EXPECT_EQ(watched(), 0u);
        switch (how) {
        case CALLBACK:
            EXPECT_EQ(s.events, std::vector<int>{ZEL_EVENT_TIMEOUT});
            EXPECT_FALSE(s.lock_held_in_callback);
            EXPECT_EQ(s.closes, 0);
            zel_disconnect(c);
            EXPECT_EQ(s.closes, 1);
            break;
        case READ_EVENT:
            // Claimed by the library and handed to the loop: it closes on its
            // next dispatch, telling the user before the record goes.
            EXPECT_EQ(c->closing, ZEL_CLOSE_BY_LIBRARY);
            EXPECT_EQ(s.closes, 0);
            event_base_loop(ctx->event_base, EVLOOP_NONBLOCK);
            EXPECT_EQ(s.closed_with, std::vector<zel_connect_t *>{c});
            break;
        case QUIET:
            EXPECT_EQ(s.closed_with, std::vector<zel_connect_t *>{c});
            break;
        }
    }
}

TEST_F(LibraryContext, PendingConnectTimesOutAfter20sWithoutTheLock)
{
    ASSERT_EQ(zel_connect(ctx, "peer-with-data", 3, 1, on_event, &s), 0);
    pass_at(T0 + 19999);
    EXPECT_TRUE(s.events.empty());
    pass_at(T0 + 20000);
    EXPECT_EQ(s.events, std::vector<int>{ZEL_EVENT_TIMEOUT});
    // Without the lock, so that the callback may end it at once.
    EXPECT_FALSE(s.lock_held_in_callback);
    EXPECT_EQ(g_hash_table_size(ctx->pending_table), 0u);
    pass_at(T0 + 40000);
    EXPECT_EQ(s.events.size(), 1u);
    // Its owner ends it, as after any time-out; the close frees the record.
    ASSERT_EQ(s.event_conns.size(), 1u);
    zel_event_setcb(s.event_conns[0], nullptr, on_close);
    zel_disconnect(s.event_conns[0]);
    EXPECT_EQ(s.closed_with, std::vector<zel_connect_t *>{nullptr});
}

// The callback of a pending time-out may end its connect on the spot, as
// the engine's does: the record outlives the callback, and is freed once.
TEST_F(LibraryContext, PendingTimeoutCallbackMayDisconnect)
{
    static seen ended;
    ended = seen{};
    ended.ctx = ctx;
    auto end_it = [](zel_connect_t *conn, int event, void *usrdata) {
        on_event(conn, event, usrdata);
        zel_event_setcb(conn, nullptr, on_close);
        zel_disconnect(conn);
        // Still valid here: the timer finishes the close after the callback.
        EXPECT_EQ(conn->closing, ZEL_CLOSE_BY_USER);
    };
    ASSERT_EQ(zel_connect(ctx, "peer-ended", 3, 1, end_it, &ended), 0);
    pass_at(T0 + 20000);
    EXPECT_EQ(ended.events, std::vector<int>{ZEL_EVENT_TIMEOUT});
    EXPECT_EQ(ended.closed_with, std::vector<zel_connect_t *>{nullptr});
}

TEST_F(LibraryContext, PendingConnectWithoutUserDataClosesQuietly)
{
    ASSERT_EQ(zel_connect(ctx, "peer-no-data", 3, 1, on_event, nullptr), 0);
    auto *c = static_cast<zel_connect_t *>(zel_find_id(ctx->pending_table, "peer-no-data"));
    ASSERT_NE(c, nullptr);
    // usrdata is null, so the close notification reports to a static record.
    static seen quiet;
    quiet = seen{};
    zel_event_setcb(c, nullptr, [](zel_connect_t *conn, void *usrdata) {
        quiet.closes++;
        quiet.closed_with.push_back(conn);
        EXPECT_EQ(usrdata, nullptr);
    });
    pass_at(T0 + 20000);
    EXPECT_TRUE(s.events.empty());
    EXPECT_EQ(quiet.closed_with, std::vector<zel_connect_t *>{nullptr});
    EXPECT_EQ(g_hash_table_size(ctx->pending_table), 0u);
}

TEST_F(LibraryContext, TimerPeriodFollowsTheWatchdogList)
{
    pass_at(T0 + 2000);
    // Each bound only tells the two periods apart, so a slow run still passes.
    // libevent keeps its own clock, so the remaining time read against the
    // wall clock can round a millisecond past the period.
    long left = timer_ms_left();
    EXPECT_GT(left, 1000);
    EXPECT_LE(left, 2000 + 10);
    zel_connect_t *c = record(true);
    zel_insert_watchdog_list(ctx, c);
    pass_at(T0 + 4000);
    left = timer_ms_left();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 1000 + 10);
    event_del(ctx->timer_event);
    ctx->timer_stop = 1;
    pass_at(T0 + 5000);
    EXPECT_EQ(ctx->timer_stop, 2);
    EXPECT_EQ(timer_ms_left(), -1);
}

TEST_F(LibraryContext, ReusedSocketNumberClosesTheOlderConnectionFirst)
{
    zel_connect_t *newer = record(true);
    auto *older = static_cast<zel_connect_t *>(calloc(1, sizeof(zel_connect_t)));
    older->socket = newer->socket;  // the number was closed and given out again
    older->ctx = ctx;
    older->usrdata = &s;
    older->close_cb = on_close;
    zel_udp_io(older);
    zel_insert_watchdog_list(ctx, older);
    zel_insert_watchdog_list(ctx, newer);
    EXPECT_EQ(s.closed_with, std::vector<zel_connect_t *>{older});
    EXPECT_EQ(watched(), 1u);
    EXPECT_EQ(zel_find_id(ctx->watchdog_list, std::to_string(newer->socket).c_str()), newer);
    // The number belongs to the newer connection; its socket stays open.
    EXPECT_NE(fcntl(newer->socket, F_GETFD), -1);
    // Inserting the same record again changes nothing.
    zel_insert_watchdog_list(ctx, newer);
    EXPECT_EQ(s.closes, 1);
}

// A connect whose record the library claims before the connection is up
// (its socket number was replaced on the watchdog list) tells its user
// through the close callback given with the connect: the engine's link
// would otherwise stay, and its peer wait for the pending time-out.
TEST_F(LibraryContext, HeldConnectClosedBeforeItIsUpTellsTheCloseCallbackItCameWith)
{
    zel_stun_test_set_servers(nullptr, 0);  // its gathering finds nothing at once
    ASSERT_EQ(0, zel_connect_cbs(ctx, "02:00:00:00:00:cc", ZEL_PROTOCOL_UDP, 0, on_event, nullptr, on_close, &s, 0));
    ASSERT_TRUE(kest_test::eventually([&] {
        pthread_mutex_lock(&ctx->mutex);
        int left = ctx->workers;
        pthread_mutex_unlock(&ctx->mutex);
        return left == 0;
    }, 5000));
    pthread_mutex_lock(&ctx->mutex);
    auto *held = static_cast<zel_connect_t *>(g_hash_table_lookup(ctx->pending_table, "02:00:00:00:00:cc"));
    pthread_mutex_unlock(&ctx->mutex);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->close_cb, on_close);
    // Its answer armed it (as the signaling side does), then a newer
    // connection got the same socket number.
    zel_connect_t *newer = record(true);
    pthread_mutex_lock(&ctx->mutex);
    g_hash_table_remove(ctx->pending_table, held->peer_id);
    pthread_mutex_unlock(&ctx->mutex);
    held->socket = newer->socket;
    zel_udp_io(held);
    zel_insert_watchdog_list(ctx, held);
    zel_insert_watchdog_list(ctx, newer);
    EXPECT_EQ(s.closed_with, std::vector<zel_connect_t *>{held});
    EXPECT_TRUE(s.events.empty());
    zel_stun_test_set_servers(nullptr, -1);
}

TEST_F(LibraryContext, DisconnectClosesOnceWhereTheRecordLives)
{
    // No context: nothing happens.
    zel_connect_t orphan = {};
    orphan.close_cb = on_close;
    orphan.usrdata = &s;
    zel_disconnect(&orphan);
    zel_disconnect(nullptr);
    EXPECT_EQ(s.closes, 0);

    // No read event: closed at once, on this thread.
    zel_connect_t *now_here = record(true);
    zel_insert_watchdog_list(ctx, now_here);
    zel_disconnect(now_here);
    EXPECT_EQ(s.closed_with, std::vector<zel_connect_t *>{nullptr});
    EXPECT_EQ(watched(), 0u);

    // A read event: off the list at once, closed by the loop.
    zel_connect_t *on_loop = record(true);
    arm_read_event(on_loop);
    zel_insert_watchdog_list(ctx, on_loop);
    zel_disconnect(on_loop);
    EXPECT_EQ(watched(), 0u);
    EXPECT_EQ(s.closes, 1);
    event_base_loop(ctx->event_base, EVLOOP_NONBLOCK);
    EXPECT_EQ(s.closes, 2);

    // Still pending: leaves the pending table, so no time-out follows.
    ASSERT_EQ(zel_connect(ctx, "pending-peer", 3, 1, on_event, &s), 0);
    auto *pending = static_cast<zel_connect_t *>(zel_find_id(ctx->pending_table, "pending-peer"));
    ASSERT_NE(pending, nullptr);
    zel_event_setcb(pending, nullptr, on_close);
    zel_disconnect(pending);
    EXPECT_EQ(s.closes, 3);
    EXPECT_EQ(g_hash_table_size(ctx->pending_table), 0u);
    pass_at(T0 + 25000);
    EXPECT_TRUE(s.events.empty());
}

int64_t counting_send(zel_connect_t *conn, const char *, int length, void *extra)
{
    static_cast<seen *>(conn->usrdata)->events.push_back(length);
    return extra ? 77 : length;
}

TEST_F(LibraryContext, SendDataNeedsConnectionDataLengthAndTransport)
{
    zel_connect_t c = {};
    c.usrdata = &s;
    const char data[] = "hello";
    EXPECT_EQ(zel_send_data(&c, data, 5, nullptr), 0);  // no transport
    c.transport_send = counting_send;
    EXPECT_EQ(zel_send_data(nullptr, data, 5, nullptr), 0);
    EXPECT_EQ(zel_send_data(&c, nullptr, 5, nullptr), 0);
    EXPECT_EQ(zel_send_data(&c, data, 0, nullptr), 0);
    EXPECT_TRUE(s.events.empty());
    EXPECT_EQ(zel_send_data(&c, data, 5, nullptr), 5);
    int extra;
    EXPECT_EQ(zel_send_data(&c, data, 3, &extra), 77);
    EXPECT_EQ(s.events, (std::vector<int>{5, 3}));
}

TEST_F(LibraryContext, UdpTransportSendsToTheRemoteAddressAndCountsInSendRc)
{
    udp_end remote;
    zel_connect_t *c = record(true);
    c->remote_addr = remote.addr;
    c->send_rc = tr_rcInit();
    std::string big(150, 'x');
    EXPECT_EQ(zel_send_data(c, "tiny", 4, nullptr), 4);
    EXPECT_EQ(zel_send_data(c, big.data(), (int)big.size(), nullptr), 150);
    std::vector<std::string> got = remote.drain();
    EXPECT_EQ(got, (std::vector<std::string>{"tiny", big}));
    ASSERT_NE(c->send_rc->newest, nullptr);
    EXPECT_EQ(c->send_rc->newest, c->send_rc->oldest);
    EXPECT_EQ(c->send_rc->newest->size, 150);
    zel_rcClose(c->send_rc);
    c->close_free = 1;
    zel_udp_close(c);
}

TEST_F(LibraryContext, LockTraceNamesSourceFunctionAndLine)
{
    fflush(stdout);
    lock_debug = 1;
    testing::internal::CaptureStdout();
    zel_connect_setcb(ctx, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    lock_debug = 0;
    // "[path:function:line:] LOCK 0x..." then the same with UNLOCK.
    auto trace_line = [](const std::string &line, const std::string &word) {
        const std::string head = "[zelconnect/ks_public:zel_connect_setcb:";
        const std::string tail = ":] " + word + " 0x";
        size_t digits = line.find_first_not_of("0123456789", head.size());
        return line.compare(0, head.size(), head) == 0 && digits > head.size() && digits != std::string::npos &&
               line.compare(digits, tail.size(), tail) == 0 && line.size() > digits + tail.size() &&
               line.find_first_not_of("0123456789abcdef", digits + tail.size()) == std::string::npos;
    };
    size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    EXPECT_TRUE(trace_line(out.substr(0, nl), "LOCK")) << out;
    ASSERT_EQ(out.back(), '\n');
    EXPECT_TRUE(trace_line(out.substr(nl + 1, out.size() - nl - 2), "UNLOCK")) << out;
    testing::internal::CaptureStdout();
    zel_connect_setcb(ctx, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(LibraryIds, NodeIdIsKeptTo31CharactersAndContextsMayHaveTheirOwn)
{
    set_id("0123456789012345678901234567890123456789");
    char out[32];
    get_self_id(out);
    EXPECT_EQ(std::string(out), std::string("0123456789012345678901234567890"));
    zel_ctx_t *ctx = zel_ctx_new_detached();
    ASSERT_NE(ctx, nullptr);
    zel_get_ctx_id(ctx, out);
    EXPECT_STREQ(out, "0123456789012345678901234567890");
    zel_set_ctx_id(ctx, "02:00:00:00:00:0e");
    zel_get_ctx_id(ctx, out);
    EXPECT_STREQ(out, "02:00:00:00:00:0e");
    zel_ctx_free_detached(ctx);
    set_id("");
}

// Threads of this process whose name starts with prefix (the kernel keeps
// 15 characters of a name).
int threads_named(const std::string &prefix)
{
    int n = 0;
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir("/proc/self/task"), closedir);
    while (struct dirent *e = readdir(d.get())) {
        if (e->d_name[0] == '.')
            continue;
        std::string comm = read_first_line(std::string("/proc/self/task/") + e->d_name + "/comm");
        if (comm.compare(0, prefix.size(), prefix) == 0)
            n++;
    }
    return n;
}

TEST(LibraryLoop, InitStartsTheLoopAndShutdownJoinsIt)
{
    zel_ctx_t *ctx = zel_init();
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(ctx->event_base, nullptr);
    EXPECT_EQ(threads_named("zel_libevent_th"), 1);
    // A connection left behind is closed and freed by the shutdown.
    ASSERT_EQ(zel_connect(ctx, "left-behind", 3, 1, on_event, nullptr), 0);
    zel_shutdown(ctx);
    // A joined thread's task entry can outlive the join by a moment (seen
    // under emulation), so its going is waited for, within a bound.
    EXPECT_TRUE(kest_test::eventually([] { return threads_named("zel_libevent_th") == 0; }, 2000, 10));
    zel_shutdown(nullptr);
}

}  // namespace
