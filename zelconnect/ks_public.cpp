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

#include "zelconnect/ks_close.h"
#include "zelconnect/ks_event.h"
#include "zelconnect/ks_public_test.h"
#include "zelconnect/ks_transport.h"
#include "zelconnect/ks_websocket.h"

zel_ctx_t *g_ctx;
char kest_test_id[32];
int lock_debug;

using namespace zel_core;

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
    g_hash_table_destroy(ctx->passive_per_id);
    g_queue_free_full(ctx->outbox, free_outbox_text);
    g_queue_free_full(ctx->signal_inbox, g_free);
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
    ctx->socket_pool = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, zel_pool_entry_free);
    ctx->pending_table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    ctx->watchdog_list = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    ctx->passive_per_id = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    ctx->outbox = g_queue_new();
    ctx->signal_inbox = g_queue_new();
    return ctx;
}

void keepalive_pool(zel_ctx_t *ctx, uint64_t now)
{
    GHashTableIter it;
    void *value;
    g_hash_table_iter_init(&it, ctx->socket_pool);
    while (g_hash_table_iter_next(&it, nullptr, &value))
        zel_transports.keepalive(static_cast<zel_pool_entry_t *>(value), now);
}

// Pending connects that got no answer within 20 s leave the table. A held
// one's user hears ZEL_EVENT_TIMEOUT and closes it; the library closes the
// others. Called and returning with the lock held; callbacks run without it,
// with the record pinned so that a close its user claims meanwhile waits for
// the callback to return.
void pending_pass(zel_ctx_t *ctx, uint64_t now)
{
    std::vector<zel_connect_t *> expired;
    GHashTableIter it;
    void *value;
    g_hash_table_iter_init(&it, ctx->pending_table);
    while (g_hash_table_iter_next(&it, nullptr, &value)) {
        auto *conn = static_cast<zel_connect_t *>(value);
        if (zel_elapsed_ms(now, conn->last_active) < PENDING_TIMEOUT_MS)
            continue;
        g_hash_table_iter_remove(&it);
        expired.push_back(conn);
    }
    for (zel_connect_t *conn : expired) {
        if (user_closes(conn)) {
            conn->pins++;
            ZEL_UNLOCK(&ctx->mutex);
            conn->callback(conn, ZEL_EVENT_TIMEOUT, conn->usrdata);
            ZEL_LOCK(&ctx->mutex);
            conn->pins--;
            if (load_closing(conn) == ZEL_CLOSE_NONE || !finish_here_locked(conn))
                continue;
        } else if (!claim_close_locked(ctx, conn, ZEL_CLOSE_BY_LIBRARY) || !finish_here_locked(conn)) {
            continue;
        }
        ZEL_UNLOCK(&ctx->mutex);
        zel_close_finish(conn);
        ZEL_LOCK(&ctx->mutex);
    }
}

// A watched connection timed out (event loop thread, without the lock). Its
// callback hears of it; a held record is then its user's to close, any other
// the library closes.
void time_out_watched(zel_ctx_t *ctx, zel_connect_t *conn)
{
    if (!conn->connected)
        zel_transports.punch_failed(conn);
    if (conn->callback)
        conn->callback(conn, ZEL_EVENT_TIMEOUT, conn->usrdata);
    ZEL_LOCK(&ctx->mutex);
    bool mine = !user_closes(conn) && claim_close_locked(ctx, conn, ZEL_CLOSE_BY_LIBRARY);
    ZEL_UNLOCK(&ctx->mutex);
    if (mine)
        finish_claimed(ctx, conn);
}

// Whether a watched connection has timed out: silence after connecting, no
// greeting while punching, or a passive record that no user took within
// 30 s whatever its traffic (a remote that trickles datagrams must not keep
// a socket of ours for ever).
bool watched_timed_out(const zel_connect_t *conn, uint64_t now, int32_t idle)
{
    if (conn->passive && !conn->usrdata && zel_elapsed_ms(now, conn->created_ms) >= ZEL_PASSIVE_LINK_MS)
        return true;
    if (conn->connected)
        return idle >= IDLE_TIMEOUT_MS;
    return idle >= PUNCH_TIMEOUT_MS;
}

// The lock is released around each time-out's callback, and other threads
// may add or remove entries meanwhile. So the pass walks a snapshot of
// (key, record) pairs and acts on a pair only while the list still maps that
// key to that record: every record it touches is found in the list under
// the lock, never through a pointer that may have gone stale. A watched
// record has a read event, so its close is finished on this thread, after
// the pass: it stays valid while the pass runs.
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
        if (!watched_timed_out(conn, now, idle)) {
            if (!conn->connected)
                zel_transports.punch(conn);
            continue;
        }
        g_hash_table_remove(ctx->watchdog_list, item.first.c_str());
        conn->close_free = 1;
        ZEL_UNLOCK(&ctx->mutex);
        time_out_watched(ctx, conn);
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

void ks_set_ctx(zel_ctx_t *ctx)
{
    g_ctx = ctx;
}

zel_ctx_t *ks_get_ctx(void)
{
    return g_ctx;
}

int zel_pooled_sockets(zel_ctx_t *ctx)
{
    if (!ctx)
        return 0;
    ZEL_LOCK(&ctx->mutex);
    int n = (int)g_hash_table_size(ctx->socket_pool);
    ZEL_UNLOCK(&ctx->mutex);
    return n;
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
    bool finish_old = false;
    if (old && old != conn) {
        // The old record's socket number now belongs to conn: its close must
        // not close that socket, and it is no longer listed under it.
        old->socket_lost = 1;
        finish_old = claim_close_locked(ctx, old, ZEL_CLOSE_BY_LIBRARY) && finish_here_locked(old);
    }
    ZEL_UNLOCK(&ctx->mutex);
    if (finish_old)
        zel_close_finish(old);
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
        zel_transports.pool_refill(ctx);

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
    ZEL_LOCK(&ctx->mutex);
    bool mine = claim_close_locked(ctx, conn, ZEL_CLOSE_BY_USER);
    ZEL_UNLOCK(&ctx->mutex);
    if (mine)
        finish_claimed(ctx, conn);
}

int zel_wake(zel_connect_t *conn)
{
    if (!conn || !conn->ctx)
        return -1;
    zel_ctx_t *ctx = conn->ctx;
    ZEL_LOCK(&ctx->mutex);
    bool up = load_closing(conn) == ZEL_CLOSE_NONE && conn->recv_event
              && __atomic_load_n(&conn->connected, __ATOMIC_ACQUIRE);
    // The read callback finds no datagram and gives the idle delivery.
    if (up)
        event_active(conn->recv_event, EV_READ, 0);
    ZEL_UNLOCK(&ctx->mutex);
    return up ? 0 : -1;
}

int zel_send_waiting(zel_connect_t *conn)
{
    if (!conn || !conn->transport_waiting)
        return -1;
    return conn->transport_waiting(conn);
}

int64_t zel_send_data(zel_connect_t *conn, const char *data, int length, void *extra)
{
    if (!conn || !data || length == 0 || !conn->transport_send)
        return 0;
    return conn->transport_send(conn, data, length, extra);
}
