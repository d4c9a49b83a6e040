// Offers are free to send: a flood of them, whose set-ups fail or linger,
// leaves a node with bounded threads and passive records, and everything it
// made is freed (run under the address sanitizer, the record that a failed
// set-up leaves is closed once, by one thread).
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/signal_server.h"
#include "tests/support/zel_signaling.h"
#include "tests/support/ws_client.h"
#include "zelconnect/ks_public.h"
#include "zelconnect/ks_websocket.h"
#include "zelconnect/ks_zelconnect.h"

using kest_test::eventually;
using kest_test::signal_server;
using kest_test::ws_client;

namespace {

const char kTarget[] = "02:00:00:00:00:0b";

int thread_count()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (struct dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

int unheld(zel_ctx_t *ctx)
{
    pthread_mutex_lock(&ctx->mutex);
    int n = ctx->passive_unheld;
    pthread_mutex_unlock(&ctx->mutex);
    return n;
}

// An offer from `from`; protocol 15 has no transport, so its set-up fails.
std::string offer(const std::string &from, int protocol, int port)
{
    return "{\"action\":\"candidate\",\"peer_id\":\"" + from + "\",\"to_peer_id\":\"" + kTarget +
           "\",\"candidate\":{\"nat_type\":1,\"is_client\":1,\"prediction_port\":0,\"remote_secretkey\":5,"
           "\"convention_number\":" +
           std::to_string(protocol) + ",\"candidate_list\":[{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
           "}]}}";
}

// The engine's part before a record is matched: it takes nothing.
void ignore_event(zel_connect_t *, int, void *) {}

}  // namespace

TEST(OfferFlood, FailingAndLingeringSetUpsStayBoundedAndAreFreed)
{
    signal_server server;
    ASSERT_TRUE(server.start()) << "kest-signal did not start";
    zel_ctx_t *ctx = zel_init();
    ASSERT_NE(ctx, nullptr);
    zel_set_ctx_id(ctx, kTarget);
    zel_connect_setcb(ctx, ignore_event);
    ASSERT_EQ(0, kest_test::start_signaling(ctx, server.port()));
    ASSERT_TRUE(eventually([&] { return server.count(std::string("announce ") + kTarget) > 0; }, 5000));

    std::vector<std::unique_ptr<ws_client>> senders;
    for (int k = 0; k < 3; k++) {
        senders.emplace_back(new ws_client());
        const std::string id = "flood" + std::to_string(k);
        ASSERT_TRUE(senders.back()->open(server.port()));
        ASSERT_TRUE(senders.back()->send_text("{\"action\":\"announce\",\"timeout\":4294967295,\"nat\":1,\"peer_id\":\"" +
                                              id + "\"}"));
        ASSERT_TRUE(eventually([&] { return server.count("announce " + id + " ") > 0; }, 3000));
    }
    const int threads_before = thread_count();
    int most_threads = threads_before, most_unheld = 0;
    auto sample = [&] {
        most_threads = std::max(most_threads, thread_count());
        most_unheld = std::max(most_unheld, unheld(ctx));
    };

    struct phase {
        const char *name;
        int offers, protocol;
    };
    for (const phase &p : {phase{"set-ups that fail", 400, 15}, phase{"set-ups that linger", 2000, ZEL_PROTOCOL_KCP}}) {
        SCOPED_TRACE(p.name);
        for (int k = 0; k < p.offers; k++) {
            ws_client &c = *senders[(size_t)k % senders.size()];
            ASSERT_TRUE(c.send_text(offer("flood" + std::to_string(k % senders.size()), p.protocol, 9)));
            if (k % 50 == 0)
                sample();
        }
        for (int k = 0; k < 20; k++) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (p.protocol == 15) {
            // Failed set-ups are closed at once: nothing waits for a user.
            EXPECT_TRUE(eventually([&] { return unheld(ctx) == 0; }, 5000));
        }
    }
    EXPECT_LE(most_unheld, ZEL_PASSIVE_UNHELD_MAX);
    // The signaling worker, and at most a few short-lived helpers.
    EXPECT_LE(most_threads, threads_before + 3);
    zel_shutdown(ctx);
}
