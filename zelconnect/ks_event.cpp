#define ZEL_SOURCE "zelconnect/ks_event"

#include "zelconnect/ks_event.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <glib.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "zelconnect/ks_passive.h"
#include "zelconnect/ks_close.h"
#include "zelconnect/ks_public.h"
#include "zelconnect/ks_transport.h"
#include "zelconnect/ks_websocket.h"

using namespace zel_core;

namespace {

const gulong DISPATCH_PAUSE_US = 200000;

// Other threads add and activate events on the base, so libevent must lock
// it; this has to happen once, before the first base is made.
void use_threads_once()
{
    static std::once_flag once;
    std::call_once(once, [] { evthread_use_pthreads(); });
}

// Ends the dispatch once the callbacks already active have run, so closes
// handed to the loop just before the stop still happen.
void stop_dispatch(evutil_socket_t, short, void *arg)
{
    event_base_loopexit(static_cast<zel_ctx_t *>(arg)->event_base, nullptr);
}

void take_all(GHashTable *table, std::vector<zel_connect_t *> *out)
{
    GHashTableIter it;
    void *value;
    g_hash_table_iter_init(&it, table);
    while (g_hash_table_iter_next(&it, nullptr, &value))
        out->push_back(static_cast<zel_connect_t *>(value));
    g_hash_table_remove_all(table);
}

// The library owns the records of its tables; at the end it closes them
// without telling their users, who are gone or told not to use them.
void release_record(zel_connect_t *conn)
{
    conn->close_free = 1;
    if (conn->transport_close) {
        conn->transport_close(conn);
        return;
    }
    zel_transports.release(conn);
    if (conn->socket >= 0)
        close(conn->socket);
    free(conn);
}

const int CONNECTION_TTL = 64;

}  // namespace

zel_connect_t *zel_find_connect_data(zel_ctx_t *ctx, zel_signal_msg_t *msg)
{
    if (!ctx || !msg)
        return nullptr;
    ZEL_LOCK(&ctx->mutex);
    auto *conn = static_cast<zel_connect_t *>(g_hash_table_lookup(ctx->pending_table, msg->peer_id));
    // Only an answer completes our own connect. An offer from a node that we
    // are connecting to at the same moment is a connection of its own; taken
    // as our answer, it paired our connect with the other node's connect
    // (possibly for another torrent) and left both offers unanswered.
    if (msg->is_client != 0)
        conn = nullptr;
    bool ours = conn != nullptr;
    if (ours) {
        g_hash_table_remove(ctx->pending_table, msg->peer_id);
        memcpy(msg->local_candidates, conn->local_candidates, sizeof msg->local_candidates);
        key_bytes(msg->remote_secretkey, conn->remote_secretkey);
    } else if (msg->is_client != 0) {
        conn = new_passive_locked(ctx, msg);
    }
    if (conn) {
        conn->last_active = 0;
        // Pinned while the signaling side arms it (zel_arming_done unpins).
        conn->pins++;
    }
    ZEL_UNLOCK(&ctx->mutex);
    if (!conn)
        return nullptr;
    if (ours) {
        if (conn->socket >= 0)
            setsockopt(conn->socket, IPPROTO_IP, IP_TTL, &CONNECTION_TTL, sizeof CONNECTION_TTL);
        return conn;
    }
    // Nobody else knows this record yet: gather for it here; the run sends
    // our answer.
    zel_transports.gather_passive(ctx, conn);
    memcpy(msg->local_candidates, conn->local_candidates, sizeof msg->local_candidates);
    return conn;
}

void zel_handle_data(zel_ctx_t *ctx, zel_connect_t *conn, zel_signal_msg_t *msg)
{
    if (!ctx || !conn || !msg)
        return;
    bool armed = false;
    if (msg->kind == 1) {
        armed = zel_transports.arm(ctx, conn, &msg->local_candidates[0], msg->remote_candidates) == 0;
    } else if (conn->callback) {
        int event = msg->kind == 2 || msg->kind == 3 ? ZEL_EVENT_ERROR : ZEL_EVENT_REFUSED;
        conn->callback(conn, event, conn->usrdata);
    }
    zel_arming_done(ctx, conn, armed ? 0 : 1);
}

int zel_loop_open(zel_ctx_t *ctx)
{
    use_threads_once();
    struct event_base *base = event_base_new();
    if (!base)
        return -1;
    ctx->event_base = base;
    ctx->stop_event = event_new(base, -1, 0, stop_dispatch, ctx);
    zel_set_timer(ctx);
    if (!ctx->stop_event || !ctx->timer_event) {
        if (ctx->stop_event)
            event_free(ctx->stop_event);
        if (ctx->timer_event)
            event_free(ctx->timer_event);
        event_base_free(base);
        ctx->event_base = nullptr;
        ctx->stop_event = nullptr;
        ctx->timer_event = nullptr;
        return -1;
    }
    return 0;
}

void zel_loop_close(zel_ctx_t *ctx)
{
    // Closes handed to the loop (activated read events) run first.
    event_del(ctx->timer_event);
    event_base_loop(ctx->event_base, EVLOOP_NONBLOCK);
    std::vector<zel_connect_t *> left;
    ZEL_LOCK(&ctx->mutex);
    take_all(ctx->pending_table, &left);
    take_all(ctx->watchdog_list, &left);
    ZEL_UNLOCK(&ctx->mutex);
    for (zel_connect_t *conn : left)
        release_record(conn);
    event_free(ctx->timer_event);
    event_free(ctx->stop_event);
    event_base_free(ctx->event_base);
    ctx->timer_event = nullptr;
    ctx->stop_event = nullptr;
    ctx->event_base = nullptr;
}

void *zel_libevent_thread(void *arg)
{
    auto *ctx = static_cast<zel_ctx_t *>(arg);
    zel_name_thread("zel_libevent_thread");
    int opened = zel_loop_open(ctx);
    ZEL_LOCK(&ctx->mutex);
    ctx->loop_ready = opened == 0 ? 1 : -1;
    pthread_cond_broadcast(&ctx->cond);
    ZEL_UNLOCK(&ctx->mutex);
    if (opened != 0)
        return nullptr;

    while (!__atomic_load_n(&ctx->loop_stop, __ATOMIC_ACQUIRE)) {
        g_usleep(DISPATCH_PAUSE_US);
        event_base_dispatch(ctx->event_base);
        printf("event_base_dispatch!\n");
    }
    zel_loop_close(ctx);
    return nullptr;
}
