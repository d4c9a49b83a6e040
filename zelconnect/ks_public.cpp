#define ZEL_SOURCE "zelconnect/ks_public"

#include "zelconnect/ks_public.h"

#include <event2/event.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "transport/ks_udp.h"
#include "zelconnect/ks_event.h"
#include "zelconnect/ks_public_test.h"
#include "zelconnect/ks_websocket.h"

zel_ctx_t *g_ctx;
char kest_test_id[32];
int lock_debug;

namespace {

const int32_t PENDING_TIMEOUT_MS = 20000;
const int32_t PUNCH_TIMEOUT_MS = 15000;
const int32_t IDLE_TIMEOUT_MS = 20000;
const long TIMER_WATCHING_MS = 1000;
const long TIMER_IDLE_MS = 2000;
// The socket pool is refilled while it holds (or gathers) fewer than this.
const int POOL_TARGET = 3;

// Test seam only; the wall clock otherwise.
std::atomic<uint64_t (*)(void)> clock_override{nullptr};

int load_flag(const int *flag)
{
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}

void store_flag(int *flag, int value)
{
    __atomic_store_n(flag, value, __ATOMIC_RELEASE);
}

std::string socket_key(int sock)
{
    return std::to_string(sock);
}

void free_pool_entry(void *value)
{
    auto *entry = static_cast<zel_pool_entry_t *>(value);
    if (entry->socket >= 0)
        close(entry->socket);
    g_free(entry);
}

// Waits until the context's short-lived threads have ended.
void wait_for_workers(zel_ctx_t *ctx)
{
    ZEL_LOCK(&ctx->mutex);
    while (ctx->workers > 0)
        pthread_cond_wait(&ctx->cond, &ctx->mutex);
    ZEL_UNLOCK(&ctx->mutex);
}

void free_outbox_text(void *text)
{
    free(text);
}

void ctx_free(zel_ctx_t *ctx)
{
    g_hash_table_destroy(ctx->socket_pool);
    g_hash_table_destroy(ctx->pending_table);
    g_hash_table_destroy(ctx->watchdog_list);
    g_queue_free_full(ctx->outbox, free_outbox_text);
    pthread_cond_destroy(&ctx->cond);
    pthread_mutex_destroy(&ctx->mutex);
    if (g_ctx == ctx)
        g_ctx = nullptr;
    free(ctx);
}

zel_ctx_t *ctx_alloc()
{
    auto *ctx = static_cast<zel_ctx_t *>(calloc(1, sizeof(zel_ctx_t)));
    if (!ctx)
        return nullptr;
    pthread_mutex_init(&ctx->mutex, nullptr);
    pthread_cond_init(&ctx->cond, nullptr);
    // Keys are copies freed with the entry; values belong to their owners,
    // except pool entries, which the pool owns until a connection takes one.
    ctx->socket_pool = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, free_pool_entry);
    ctx->pending_table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    ctx->watchdog_list = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    ctx->outbox = g_queue_new();
    return ctx;
}

// Closes a connection that the library gives up (replaced, or time-out
// without a callback) on the calling thread.
void close_here(zel_connect_t *conn, zel_connect_t *notify_with)
{
    zel_close_cb_t cb = conn->close_cb;
    void *usrdata = conn->usrdata;
    if (!conn->transport_close)
        zel_udp_io(conn);
    if (notify_with && cb)
        cb(notify_with, usrdata);
    conn->transport_close(conn);
    if (!notify_with && cb)
        cb(nullptr, usrdata);
}

// Hands the close of conn to the event loop thread: its read callback sees
// `closing` and runs the transport's close, then close_cb(null, usrdata).
void close_on_loop(zel_connect_t *conn)
{
    conn->closing = 1;
    event_active(conn->recv_event, EV_READ, 0);
}

void keepalive_pool(zel_ctx_t *ctx, uint64_t now)
{
    GHashTableIter it;
    void *value;
    g_hash_table_iter_init(&it, ctx->socket_pool);
    while (g_hash_table_iter_next(&it, nullptr, &value))
        zel_pool_entry_keepalive(static_cast<zel_pool_entry_t *>(value), now);
}

// A pending connect that got no answer. Runs under the library lock, user
// callbacks included.
void expire_pending(zel_connect_t *conn)
{
    if (!conn->transport_close)
        zel_udp_io(conn);
    if (conn->callback && conn->usrdata) {
        conn->callback(conn, ZEL_EVENT_TIMEOUT, conn->usrdata);
        return;
    }
    // Nobody can reach this record any more (zel_connect hands out no
    // pointer, and no callback will), so its close frees it.
    conn->close_free = 1;
    close_here(conn, nullptr);
}

void pending_pass(zel_ctx_t *ctx, uint64_t now)
{
    GHashTableIter it;
    void *value;
    g_hash_table_iter_init(&it, ctx->pending_table);
    while (g_hash_table_iter_next(&it, nullptr, &value)) {
        auto *conn = static_cast<zel_connect_t *>(value);
        if (zel_elapsed_ms(now, conn->last_active) < PENDING_TIMEOUT_MS)
            continue;
        g_hash_table_iter_remove(&it);
        expire_pending(conn);
        if (g_hash_table_size(ctx->pending_table) == 0)
            break;
    }
}

// A watched connection timed out; runs without the library lock.
void time_out_watched(zel_connect_t *conn)
{
    conn->close_free = 1;
    if (conn->callback)
        conn->callback(conn, ZEL_EVENT_TIMEOUT, conn->usrdata);
    else if (conn->recv_event)
        close_on_loop(conn);
    else
        close_here(conn, conn);
}

// The lock is released around each time-out's callback, and other threads
// may add or remove entries meanwhile. So the pass walks a snapshot of
// (key, record) pairs and acts on a pair only while the list still maps that
// key to that record: every record it touches is found in the list under
// the lock, never through a pointer that may have gone stale.
void watchdog_pass(zel_ctx_t *ctx, uint64_t now)
{
    std::vector<std::pair<std::string, zel_connect_t *>> snapshot;
    snapshot.reserve(g_hash_table_size(ctx->watchdog_list));
    GHashTableIter it;
    void *key;
    void *value;
    g_hash_table_iter_init(&it, ctx->watchdog_list);
    while (g_hash_table_iter_next(&it, &key, &value))
        snapshot.emplace_back(static_cast<const char *>(key), static_cast<zel_connect_t *>(value));

    for (const auto &item : snapshot) {
        auto *conn = static_cast<zel_connect_t *>(g_hash_table_lookup(ctx->watchdog_list, item.first.c_str()));
        if (conn != item.second)
            continue;
        int32_t idle = zel_elapsed_ms(now, conn->last_active);
        if (conn->connected && idle < IDLE_TIMEOUT_MS)
            continue;
        if (!conn->connected && idle < PUNCH_TIMEOUT_MS) {
            zel_send_punch_requests(conn);
            continue;
        }
        g_hash_table_remove(ctx->watchdog_list, item.first.c_str());
        ZEL_UNLOCK(&ctx->mutex);
        time_out_watched(conn);
        ZEL_LOCK(&ctx->mutex);
        if (g_hash_table_size(ctx->watchdog_list) == 0)
            break;
    }
}

}  // namespace

int32_t zel_elapsed_ms(uint64_t now, uint64_t since)
{
    return (int32_t)((uint32_t)now - (uint32_t)since);
}

void zel_random_bytes(uint8_t *out, size_t length)
{
    size_t filled = 0;
    while (filled < length) {
        ssize_t n = getrandom(out + filled, length - filled, 0);
        if (n > 0) {
            filled += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // No getrandom (old kernel): the library's other source.
        std::random_device rd;
        for (; filled < length; filled++)
            out[filled] = (uint8_t)rd();
    }
}

void zel_set_clock_for_test(uint64_t (*now)(void))
{
    clock_override.store(now, std::memory_order_release);
}

uint64_t zel_date(void)
{
    uint64_t (*now)(void) = clock_override.load(std::memory_order_acquire);
    if (now)
        return now();
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u;
}

void zel_mutex_lock(pthread_mutex_t *m, const char *path, const char *func, int line)
{
    if (__atomic_load_n(&lock_debug, __ATOMIC_RELAXED)) {
        printf("[%s:%s:%d:] ", path, func, line);
        printf("LOCK %p\n", static_cast<void *>(m));
    }
    pthread_mutex_lock(m);
}

void zel_mutex_unlock(pthread_mutex_t *m, const char *path, const char *func, int line)
{
    if (__atomic_load_n(&lock_debug, __ATOMIC_RELAXED)) {
        printf("[%s:%s:%d:] ", path, func, line);
        printf("UNLOCK %p\n", static_cast<void *>(m));
    }
    pthread_mutex_unlock(m);
}

zel_ctx_t *zel_init(void)
{
    zel_ctx_t *ctx = ctx_alloc();
    if (!ctx)
        return nullptr;
    GThread *thread = g_thread_try_new("zel_libevent_thread", zel_libevent_thread, ctx, nullptr);
    if (!thread) {
        ctx_free(ctx);
        return nullptr;
    }
    ZEL_LOCK(&ctx->mutex);
    while (ctx->loop_ready == 0)
        pthread_cond_wait(&ctx->cond, &ctx->mutex);
    int ready = ctx->loop_ready;
    ZEL_UNLOCK(&ctx->mutex);
    if (ready < 0) {
        g_thread_join(thread);
        ctx_free(ctx);
        return nullptr;
    }
    ctx->loop_thread = thread;
    return ctx;
}

zel_ctx_t *zel_ctx_new_detached(void)
{
    zel_ctx_t *ctx = ctx_alloc();
    if (ctx && zel_loop_open(ctx) != 0) {
        ctx_free(ctx);
        return nullptr;
    }
    return ctx;
}

void zel_ctx_free_detached(zel_ctx_t *ctx)
{
    if (!ctx)
        return;
    // Gatherings end their STUN waits once signal_stop is up.
    store_flag(&ctx->signal_stop, 1);
    wait_for_workers(ctx);
    zel_loop_close(ctx);
    ctx_free(ctx);
}

void zel_shutdown(zel_ctx_t *ctx)
{
    if (!ctx)
        return;
    zel_signal_shutdown(ctx);
    wait_for_workers(ctx);
    store_flag(&ctx->timer_stop, 1);
    store_flag(&ctx->loop_stop, 1);
    event_active(ctx->stop_event, EV_READ, 0);
    g_thread_join(ctx->loop_thread);
    ctx_free(ctx);
}

int zel_worker_start(zel_ctx_t *ctx, const char *name, GThreadFunc fn, void *arg)
{
    ZEL_LOCK(&ctx->mutex);
    bool stopping = load_flag(&ctx->signal_stop) != 0;
    if (!stopping)
        ctx->workers++;
    ZEL_UNLOCK(&ctx->mutex);
    if (stopping)
        return -1;
    GThread *thread = g_thread_try_new(name, fn, arg, nullptr);
    if (!thread) {
        zel_worker_done(ctx);
        return -1;
    }
    g_thread_unref(thread);
    return 0;
}

void zel_worker_done(zel_ctx_t *ctx)
{
    ZEL_LOCK(&ctx->mutex);
    ctx->workers--;
    pthread_cond_broadcast(&ctx->cond);
    ZEL_UNLOCK(&ctx->mutex);
}

void zel_name_thread(const char *name)
{
    char cut[16];
    snprintf(cut, sizeof cut, "%s", name);
    pthread_setname_np(pthread_self(), cut);
}

void zel_connect_setcb(zel_ctx_t *ctx, zel_callback_t cb)
{
    if (!ctx)
        return;
    ZEL_LOCK(&ctx->mutex);
    ctx->conn_cb = cb;
    ZEL_UNLOCK(&ctx->mutex);
}

void zel_set_ctx_id(zel_ctx_t *ctx, const char *id)
{
    if (ctx && id)
        snprintf(ctx->self_id, sizeof ctx->self_id, "%s", id);
}

void zel_get_ctx_id(const zel_ctx_t *ctx, char *out)
{
    if (ctx && ctx->self_id[0])
        memcpy(out, ctx->self_id, sizeof ctx->self_id);
    else
        get_self_id(out);
}

void get_self_id(char *out)
{
    memcpy(out, kest_test_id, sizeof kest_test_id);
}

void set_id(const char *id)
{
    snprintf(kest_test_id, sizeof kest_test_id, "%s", id);
}

void zel_net_close(int sock)
{
    close(sock);
}

void zel_get_local_host(char *) {}

void zel_insert_watchdog_list(zel_ctx_t *ctx, zel_connect_t *conn)
{
    std::string key = socket_key(conn->socket);
    ZEL_LOCK(&ctx->mutex);
    auto *old = static_cast<zel_connect_t *>(g_hash_table_lookup(ctx->watchdog_list, key.c_str()));
    g_hash_table_replace(ctx->watchdog_list, g_strdup(key.c_str()), conn);
    ZEL_UNLOCK(&ctx->mutex);
    if (!old || old == conn)
        return;
    // The old record's socket number now belongs to conn: closing it with
    // the old record would close the new connection's socket.
    old->socket = -1;
    old->close_free = 1;
    if (old->recv_event)
        close_on_loop(old);
    else
        close_here(old, old);
}

void ks_timeradd(struct event *ev, long seconds, long microseconds)
{
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = microseconds;
    event_add(ev, &tv);
}

void ks_timeraddmsec(struct event *ev, long ms)
{
    ks_timeradd(ev, ms / 1000, (ms % 1000) * 1000);
}

void zel_set_timer(zel_ctx_t *ctx)
{
    ctx->timer_event = event_new(ctx->event_base, -1, 0, zel_timer_cb, ctx);
    if (ctx->timer_event)
        ks_timeraddmsec(ctx->timer_event, TIMER_IDLE_MS);
}

void zel_timer_cb(int, short, void *arg)
{
    auto *ctx = static_cast<zel_ctx_t *>(arg);
    uint64_t now = zel_date();
    ZEL_LOCK(&ctx->mutex);
    keepalive_pool(ctx, now);
    bool refill = ctx->pool_count < POOL_TARGET;
    pending_pass(ctx, now);
    watchdog_pass(ctx, now);
    bool watching = g_hash_table_size(ctx->watchdog_list) > 0;
    ZEL_UNLOCK(&ctx->mutex);
    // Pool refill: at most one gathering thread per pass. Started outside
    // the lock, which starting a library thread takes.
    if (refill)
        zel_start_pool_refill(ctx);

    if (load_flag(&ctx->timer_stop)) {
        store_flag(&ctx->timer_stop, 2);
        return;
    }
    ks_timeraddmsec(ctx->timer_event, watching ? TIMER_WATCHING_MS : TIMER_IDLE_MS);
}

void zel_disconnect(zel_connect_t *conn)
{
    if (!conn || !conn->ctx)
        return;
    zel_ctx_t *ctx = conn->ctx;
    std::string key = socket_key(conn->socket);
    ZEL_LOCK(&ctx->mutex);
    if (g_hash_table_lookup(ctx->watchdog_list, key.c_str()) == conn)
        g_hash_table_remove(ctx->watchdog_list, key.c_str());
    // A connect still waiting for its answer leaves the pending table too:
    // otherwise the pending pass would later call back with the usrdata that
    // the close notification below has just released.
    if (g_hash_table_lookup(ctx->pending_table, conn->peer_id) == conn)
        g_hash_table_remove(ctx->pending_table, conn->peer_id);
    conn->close_free = 1;
    conn->closing = 1;
    // The signaling side is still arming the transport: it closes the
    // record when it is done (zel_arming_done), so the record cannot go
    // away under its feet.
    if (conn->arming) {
        ZEL_UNLOCK(&ctx->mutex);
        return;
    }
    bool on_loop = conn->recv_event != nullptr;
    if (on_loop)
        event_active(conn->recv_event, EV_READ, 0);
    ZEL_UNLOCK(&ctx->mutex);
    if (!on_loop)
        close_here(conn, nullptr);
}

void zel_arming_done(zel_ctx_t *ctx, zel_connect_t *conn, int failed)
{
    ZEL_LOCK(&ctx->mutex);
    conn->arming = 0;
    bool close = conn->closing != 0;
    bool on_loop = close && conn->recv_event != nullptr;
    if (close) {
        // Nothing may still watch a record that is being closed.
        std::string key = socket_key(conn->socket);
        if (g_hash_table_lookup(ctx->watchdog_list, key.c_str()) == conn)
            g_hash_table_remove(ctx->watchdog_list, key.c_str());
    }
    if (on_loop)
        event_active(conn->recv_event, EV_READ, 0);
    ZEL_UNLOCK(&ctx->mutex);
    if (close) {
        if (!on_loop)
            close_here(conn, nullptr);
        return;
    }
    if (!failed)
        return;
    if (conn->passive && !conn->callback)
        conn->close_free = 1;
    if (!conn->transport_close)
        zel_udp_io(conn);
    conn->transport_close(conn);
}

int64_t zel_send_data(zel_connect_t *conn, const char *data, int length, void *extra)
{
    if (!conn || !data || length == 0 || !conn->transport_send)
        return 0;
    return conn->transport_send(conn, data, length, extra);
}
