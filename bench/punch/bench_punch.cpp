// Connection library figures in the namespace lab (bench/punch/punch_bench.sh
// runs it; each mode is one node):
//   bench_punch serve --self ID --seconds S
//       answers every connect and keeps the connection (reads are dropped);
//   bench_punch connect --self ID --rounds N PEER...
//       time from zel_connect to ZEL_EVENT_CONNECTED, N rounds per peer, with
//       a pooled socket and without one (the pool held empty, so the connect
//       gathers its socket with a STUN run);
//   bench_punch idle --self ID --seconds S PEER...
//       the node's CPU time over S seconds without connections, then over S
//       seconds holding one idle KCP connection to each peer.
// Settings as for zelcat: KEST_STUN_SERVERS, KEST_SIGNAL_HOST, KEST_SIGNAL_PORT.
// Results go to standard output as "bench: KEY: VALUE" lines.
#include <glib.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "transport/ks_stun.h"
#include "zelconnect/ks_public.h"
#include "zelconnect/ks_websocket.h"

namespace {

const int CONNECT_BOUND_S = 40;
const int READY_BOUND_S = 40;
// The watchdog ends a connection after 20 s without a datagram from the
// peer; an idle connection hears the ACK of a 1-byte message this often.
const int KEEPALIVE_S = 5;

// What a connect's callback saw. A connection keeps its callback's user data
// for life, and a held connection later hears ZEL_EVENT_TIMEOUT through it,
// so waiters live until the process ends (g_waiters).
struct waiter {
    std::mutex m;
    std::condition_variable cv;
    zel_connect_t *conn = nullptr;
    int event = 0;
    int later = 0;  // an event after the first, e.g. the connection timing out
};
std::mutex g_waiters_m;
std::list<waiter> g_waiters;

waiter *new_waiter()
{
    std::lock_guard<std::mutex> hold(g_waiters_m);
    return &g_waiters.emplace_back();
}

// Results; standard output itself goes to /dev/null (the library's prints).
FILE *g_out = stdout;
std::mutex g_served_m;
int g_served;

int drop_read(zel_connect_t *, void *, char *, int) { return 0; }
void drop_close(zel_connect_t *, void *) {}

void on_connect_event(zel_connect_t *conn, int event, void *usrdata)
{
    auto *w = static_cast<waiter *>(usrdata);
    std::lock_guard<std::mutex> hold(w->m);
    if (w->event == 0) {
        w->conn = conn;
        w->event = event;
    } else {
        w->later = event;
    }
    w->cv.notify_all();
}

// Records of other nodes' connects (serve mode). Each is held (user data
// set), as a node's engine holds its peers: the library closes a passive
// record that nobody holds 30 s after it was made.
void on_passive_event(zel_connect_t *conn, int event, void *)
{
    if (event == ZEL_EVENT_CONNECTED) {
        zel_event_setcb(conn, drop_read, drop_close);
        zel_set_userdata(conn, conn);
        std::lock_guard<std::mutex> hold(g_served_m);
        g_served++;
        return;
    }
    std::thread([conn] { zel_disconnect(conn); }).detach();
}

uint64_t now_ms()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double cpu_seconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

size_t pooled(zel_ctx_t *ctx)
{
    pthread_mutex_lock(&ctx->mutex);
    size_t n = g_hash_table_size(ctx->socket_pool);
    pthread_mutex_unlock(&ctx->mutex);
    return n;
}

bool wait_pooled(zel_ctx_t *ctx)
{
    uint64_t end = now_ms() + READY_BOUND_S * 1000;
    while (pooled(ctx) == 0 && now_ms() < end)
        g_usleep(50 * 1000);
    return pooled(ctx) > 0;
}

// Empties the pool and holds it empty: pool_count at its target keeps the
// timer from refilling, and a connect then finds no entry and gathers.
int hold_pool_empty(zel_ctx_t *ctx)
{
    pthread_mutex_lock(&ctx->mutex);
    g_hash_table_remove_all(ctx->socket_pool);  // closes the pooled sockets
    int kept = ctx->pool_count;
    ctx->pool_count = 3;
    pthread_mutex_unlock(&ctx->mutex);
    return kept;
}

void release_pool(zel_ctx_t *ctx)
{
    pthread_mutex_lock(&ctx->mutex);
    ctx->pool_count = 0;
    pthread_mutex_unlock(&ctx->mutex);
}

zel_ctx_t *start_node(const char *self, zel_callback_t passive_cb)
{
    zel_ctx_t *ctx = zel_init();
    if (!ctx)
        return nullptr;
    zel_set_ctx_id(ctx, self);
    set_id(self);
    if (passive_cb)
        zel_connect_setcb(ctx, passive_cb);
    const kest_settings_t *st = kest_settings();
    auto *info = static_cast<zel_signal_t *>(g_malloc0(sizeof(zel_signal_t)));
    info->ctx = ctx;
    info->port = (uint16_t)st->signal_port;
    snprintf(info->host, sizeof info->host, "%s", st->signal_host);
    snprintf(info->path, sizeof info->path, "/ws");
    if (zel_signal_init(info) != 0) {
        fprintf(stderr, "bench: the signaling server did not answer\n");
        zel_shutdown(ctx);
        return nullptr;
    }
    if (!wait_pooled(ctx)) {
        fprintf(stderr, "bench: no pooled socket after %d s\n", READY_BOUND_S);
        zel_shutdown(ctx);
        return nullptr;
    }
    fprintf(g_out, "bench: ready: nat type %d\n", zel_get_nat(nullptr));
    fflush(g_out);
    return ctx;
}

// One connect; its time in ms, or -1 (the event is printed). *seen: its
// waiter, which tells of later events.
long connect_once(zel_ctx_t *ctx, const char *peer, zel_connect_t **out, waiter **seen = nullptr)
{
    waiter *w = new_waiter();
    if (seen)
        *seen = w;
    uint64_t start = now_ms();
    if (zel_connect(ctx, peer, ZEL_PROTOCOL_KCP, 1, on_connect_event, w) != 0)
        return -1;
    std::unique_lock<std::mutex> hold(w->m);
    w->cv.wait_for(hold, std::chrono::seconds(CONNECT_BOUND_S), [w] { return w->event != 0; });
    long took = (long)(now_ms() - start);
    if (w->event != ZEL_EVENT_CONNECTED) {
        fprintf(stderr, "bench: connect to %s: event %d\n", peer, w->event);
        return -1;
    }
    zel_event_setcb(w->conn, drop_read, drop_close);
    *out = w->conn;
    return took;
}

// The answering node holds each record of ours until 20 s of silence (a
// disconnect sends the peer nothing) and takes at most ZEL_PASSIVE_PER_ID_MAX
// from one peer id; waits until one more offer to `peer` finds room.
void wait_for_room(std::map<std::string, std::deque<uint64_t>> &offers, const char *peer)
{
    const uint64_t held_ms = 21000;
    std::deque<uint64_t> &sent = offers[peer];
    while (!sent.empty() && now_ms() - sent.front() >= held_ms)
        sent.pop_front();
    if (sent.size() >= (size_t)ZEL_PASSIVE_PER_ID_MAX) {
        uint64_t until = sent[sent.size() - ZEL_PASSIVE_PER_ID_MAX] + held_ms;
        uint64_t now = now_ms();
        if (until > now)
            g_usleep((gulong)(until - now) * 1000);
    }
    sent.push_back(now_ms());
}

double median(std::vector<long> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? (double)v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

int run_connect(zel_ctx_t *ctx, int rounds, const std::vector<const char *> &peers)
{
    std::vector<long> with_pool, without_pool;
    std::map<std::string, std::deque<uint64_t>> offers;
    for (int r = 0; r < rounds; r++) {
        for (const char *peer : peers) {
            for (int unpooled = 0; unpooled < 2; unpooled++) {
                if (!unpooled && !wait_pooled(ctx))
                    return 1;
                wait_for_room(offers, peer);
                if (unpooled)
                    hold_pool_empty(ctx);
                zel_connect_t *conn = nullptr;
                long took = connect_once(ctx, peer, &conn);
                if (unpooled)
                    release_pool(ctx);
                fprintf(g_out, "bench: connect %s %s: %ld ms\n", peer, unpooled ? "without a pooled socket" : "pooled", took);
                fflush(g_out);
                if (took >= 0) {
                    (unpooled ? without_pool : with_pool).push_back(took);
                    zel_disconnect(conn);
                }
                g_usleep(300 * 1000);
            }
        }
    }
    fprintf(g_out, "bench: connect median pooled: %.1f ms (%zu connects)\n", median(with_pool), with_pool.size());
    fprintf(g_out, "bench: connect median without a pooled socket: %.1f ms (%zu connects)\n", median(without_pool),
           without_pool.size());
    return with_pool.empty() || without_pool.empty() ? 1 : 0;
}

// CPU share of one core over `seconds`, sending each connection a 1-byte
// frame every KEEPALIVE_S.
double measure_cpu(int seconds, const std::vector<zel_connect_t *> &conns)
{
    double cpu0 = cpu_seconds();
    uint64_t t0 = now_ms();
    for (int s = 0; s < seconds; s++) {
        if (s % KEEPALIVE_S == 0)
            for (zel_connect_t *c : conns)
                zel_send_data(c, "k", 1, nullptr);
        g_usleep(1000 * 1000);
    }
    double wall = (now_ms() - t0) / 1000.0;
    return 100.0 * (cpu_seconds() - cpu0) / wall;
}

int run_idle(zel_ctx_t *ctx, int seconds, const std::vector<const char *> &peers)
{
    double bare = measure_cpu(seconds, {});
    fprintf(g_out, "bench: cpu without connections: %.3f %% of a core over %d s\n", bare, seconds);
    fflush(g_out);
    std::vector<zel_connect_t *> conns;
    std::vector<waiter *> seen;
    for (const char *peer : peers) {
        zel_connect_t *conn = nullptr;
        waiter *w = nullptr;
        if (connect_once(ctx, peer, &conn, &w) < 0)
            return 1;
        conns.push_back(conn);
        seen.push_back(w);
    }
    double held = measure_cpu(seconds, conns);
    fprintf(g_out, "bench: cpu with %zu idle KCP connections: %.3f %% of a core over %d s\n", conns.size(), held, seconds);
    int alive = 0;
    for (waiter *w : seen) {
        std::lock_guard<std::mutex> hold(w->m);
        alive += w->later == 0;
    }
    fprintf(g_out, "bench: connections still up at the end: %d of %zu\n", alive, conns.size());
    for (zel_connect_t *c : conns)
        zel_disconnect(c);
    return alive == (int)conns.size() ? 0 : 1;
}

[[noreturn]] void usage()
{
    fprintf(stderr,
            "usage: bench_punch serve --self ID --seconds S\n"
            "       bench_punch connect --self ID --rounds N PEER...\n"
            "       bench_punch idle --self ID --seconds S PEER...\n");
    exit(64);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        usage();
    std::string mode = argv[1];
    const char *self = nullptr;
    int seconds = 60, rounds = 5;
    std::vector<const char *> peers;
    for (int i = 2; i < argc; i++) {
        if (!strcmp(argv[i], "--self") && i + 1 < argc)
            self = argv[++i];
        else if (!strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = atoi(argv[++i]);
        else if (argv[i][0] == '-')
            usage();
        else
            peers.push_back(argv[i]);
    }
    if (!self || seconds <= 0 || rounds <= 0 || (mode != "serve" && peers.empty()))
        usage();
    // The library's own prints are not results.
    fflush(stdout);
    int results = dup(1);
    g_out = results >= 0 ? fdopen(results, "w") : nullptr;
    if (!g_out || !freopen("/dev/null", "w", stdout))
        return 1;
    zel_ctx_t *ctx = start_node(self, mode == "serve" ? on_passive_event : nullptr);
    if (!ctx)
        return 1;
    int rc = 0;
    if (mode == "serve") {
        fprintf(g_out, "bench: serving\n");
        fflush(g_out);
        g_usleep((gulong)seconds * 1000 * 1000);
        std::lock_guard<std::mutex> hold(g_served_m);
        fprintf(g_out, "bench: served %d connects\n", g_served);
    } else if (mode == "connect") {
        rc = run_connect(ctx, rounds, peers);
    } else if (mode == "idle") {
        rc = run_idle(ctx, seconds, peers);
    } else {
        usage();
    }
    fflush(g_out);
    zel_shutdown(ctx);
    return rc;
}
