// zel_connect, zel_send_data and zel_disconnect from several threads at
// once, against a running event loop whose timer passes are forced in
// between (run it under ThreadSanitizer too).
#include <event2/event.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/slack.h"
#include "tests/zelconnect/loop_close.h"
#include "transport/ks_udp.h"
#include "zelconnect/ks_public.h"

namespace {

const int THREADS = 4;
const int CONNECTS_PER_THREAD = 100;
const int ARMED_PER_THREAD = 20;
const int SENDS = 10;

// Close callbacks may run on another thread than the test's, hence the atomic.
std::atomic<int> g_closed{0};

void on_event(zel_connect_t *, int, void *) {}

void on_close(zel_connect_t *, void *)
{
    g_closed++;
}

// The port is left at 0, so the kernel picks a free one and many sockets can exist side by side.
int udp_socket()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    return fd;
}

// A connected record with the UDP transport, its read event armed from this
// thread and watched, as the transport's set-up does it.
zel_connect_t *armed(zel_ctx_t *ctx, const struct sockaddr_in &to)
{
    auto *c = static_cast<zel_connect_t *>(calloc(1, sizeof(zel_connect_t)));
    c->socket = udp_socket();
    c->ctx = ctx;
    c->connected = 1;
    c->last_active = zel_date();
    c->remote_addr = to;
    c->close_cb = on_close;
    zel_udp_io(c);
    c->recv_event = event_new(ctx->event_base, c->socket, EV_READ | EV_PERSIST, kest_test::close_when_closing, c);
    // A null timeout means the event waits for data without a time limit. From here the loop's
    // thread can reach the record, so the fields it needs are set above.
    event_add(c->recv_event, nullptr);
    zel_insert_watchdog_list(ctx, c);
    return c;
}

// Only looks the record up, under the context's mutex, and leaves it in the table. The pointer is
// used after the unlock; that works here because each id belongs to one worker.
zel_connect_t *take_pending(zel_ctx_t *ctx, const std::string &id)
{
    pthread_mutex_lock(&ctx->mutex);
    auto *c = static_cast<zel_connect_t *>(zel_find_id(ctx->pending_table, id.c_str()));
    pthread_mutex_unlock(&ctx->mutex);
    return c;
}

TEST(LibraryThreads, ConnectSendAndDisconnectFromSeveralThreads)
{
    g_closed = 0;
    zel_ctx_t *ctx = zel_init();
    ASSERT_NE(ctx, nullptr);
    int sink = udp_socket();
    struct sockaddr_in to = {};
    socklen_t len = sizeof to;
    // Reads back the port the kernel chose, which becomes the target of the armed connections.
    getsockname(sink, reinterpret_cast<struct sockaddr *>(&to), &len);
    zel_connect_t *shared = armed(ctx, to);

    std::atomic<bool> done{false};
    // Timer passes in between, as often as the loop takes them.
    std::thread ticker([&] {
        while (!done) {
            // Makes the timer event fire now, without waiting for its interval, so passes overlap
            // with the workers' calls.
            event_active(ctx->timer_event, EV_TIMEOUT, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::atomic<int> refused{0}, sent{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; t++) {
        workers.emplace_back([&, t] {
            std::vector<zel_connect_t *> mine;
            for (int i = 0; i < ARMED_PER_THREAD; i++)
                mine.push_back(armed(ctx, to));
            for (int i = 0; i < CONNECTS_PER_THREAD; i++) {
                std::string id = "peer-" + std::to_string(t) + "-" + std::to_string(i);
                // The first connect to an id must be accepted with 0. The second finds it still
                // pending and must return 3, which gives one refusal per id.
                EXPECT_EQ(zel_connect(ctx, id.c_str(), 3, 1, on_event, &refused), 0);
                if (zel_connect(ctx, id.c_str(), 3, 1, on_event, &refused) == 3)
                    refused++;
                // Every other connect is given up at once; the rest stay
                // pending until the shutdown.
                if (i % 2 == 0) {
                    zel_connect_t *c = take_pending(ctx, id);
                    // A failed assertion in a lambda leaves just that worker; the totals checked
                    // below then fail as well.
                    ASSERT_NE(c, nullptr);
                    zel_event_setcb(c, nullptr, on_close);
                    zel_disconnect(c);
                }
                // All four workers send on this one connection at the same time, whereas those in
                // mine are used by their own thread alone.
                if (zel_send_data(shared, "shared", 6, nullptr) == 6)
                    sent++;
            }
            for (zel_connect_t *c : mine) {
                for (int k = 0; k < SENDS; k++)
                    if (zel_send_data(c, "data", 4, nullptr) == 4)
                        sent++;
                zel_disconnect(c);
            }
        });
    }
    for (std::thread &w : workers)
        w.join();
    // 4 * (20 + 100 / 2) = 280 closes: the armed records plus the connects with an even index.
    const int expected = THREADS * (ARMED_PER_THREAD + CONNECTS_PER_THREAD / 2);
    bool all_closed = false;
    // Closing may finish after zel_disconnect has returned, so the count is polled. The ticker
    // keeps running meanwhile and is stopped after the wait.
    for (int waited = 0; waited < (int)kest_slack_ms(5000) && !all_closed; waited += 10) {
        all_closed = g_closed.load() == expected;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    done = true;
    ticker.join();
    EXPECT_TRUE(all_closed) << g_closed.load() << " of " << expected;
    EXPECT_EQ(refused.load(), THREADS * CONNECTS_PER_THREAD);
    // 4 * (100 + 20 * 10) = 1200 complete sends.
    EXPECT_EQ(sent.load(), THREADS * (CONNECTS_PER_THREAD + ARMED_PER_THREAD * SENDS));
    pthread_mutex_lock(&ctx->mutex);
    // The 200 connects with an odd index are still pending, and the shared connection is the one
    // left on the watchdog list.
    EXPECT_EQ(g_hash_table_size(ctx->pending_table), (guint)(THREADS * CONNECTS_PER_THREAD / 2));
    EXPECT_EQ(g_hash_table_size(ctx->watchdog_list), 1u);
    pthread_mutex_unlock(&ctx->mutex);
    // What is left (the shared connection, the pending connects) goes with
    // the context.
    zel_shutdown(ctx);
    close(sink);
}

}  // namespace
