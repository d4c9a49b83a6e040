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

#include "zelconnect/ks_public.h"
#include "zelconnect/ks_transport.h"
#include "zelconnect/ks_websocket.h"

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

// The sender's key travels as a number whose 8 little-endian bytes are it.
void key_bytes(uint64_t value, uint8_t out[8])
{
    for (int i = 0; i < 8; i++)
        out[i] = (uint8_t)(value >> (8 * i));
}

const uint64_t OFFER_MINUTE_MS = 60000;

// Under the library lock: the sender's slot in the offer-rate table. A
// sender without one takes a slot whose minute is over, else the oldest.
auto &offer_slot_locked(zel_ctx_t *ctx, const char *peer_id, uint64_t now)
{
    auto *table = ctx->offer_rate;
    const int slots = (int)(sizeof ctx->offer_rate / sizeof ctx->offer_rate[0]);
    for (int i = 0; i < slots; i++)
        if (table[i].count > 0 && strcmp(table[i].peer_id, peer_id) == 0)
            return table[i];
    int pick = 0;
    for (int i = 0; i < slots; i++) {
        if (table[i].count == 0 || now - table[i].since_ms >= OFFER_MINUTE_MS) {
            pick = i;
            break;
        }
        if (table[i].since_ms < table[pick].since_ms)
            pick = i;
    }
    snprintf(table[pick].peer_id, sizeof table[pick].peer_id, "%s", peer_id);
    table[pick].since_ms = now;
    table[pick].count = 0;
    return table[pick];
}

// Under the library lock: whether another passive record may be made for
// peer_id. Offers are free to send, so what they make a node hold (a record,
// a socket, a gathering) is bounded per sender and in all.
bool passive_room_locked(zel_ctx_t *ctx, const char *peer_id)
{
    if (ctx->passive_unheld >= ZEL_PASSIVE_UNHELD_MAX) {
        printf("offer from %s dropped: %d passive connections wait for a user\n", peer_id, ctx->passive_unheld);
        return false;
    }
    int mine = GPOINTER_TO_INT(g_hash_table_lookup(ctx->passive_per_id, peer_id));
    if (mine >= ZEL_PASSIVE_PER_ID_MAX) {
        printf("offer from %s dropped: it has %d passive connections\n", peer_id, mine);
        return false;
    }
    // Each offer taken makes this node gather and punch, so a sender gets
    // a few a minute.
    if (!zel_offer_take_locked(ctx, peer_id, zel_date())) {
        printf("offer from %s dropped: %d offers within a minute\n", peer_id, ZEL_OFFERS_PER_ID_MINUTE);
        return false;
    }
    return true;
}

// Under the library lock: the record for another node's request, counted
// among the passive records; null when there is no room for it.
zel_connect_t *new_passive_locked(zel_ctx_t *ctx, const zel_signal_msg_t *msg)
{
    if (!passive_room_locked(ctx, msg->peer_id))
        return nullptr;
    auto *conn = static_cast<zel_connect_t *>(calloc(1, sizeof(zel_connect_t)));
    if (!conn)
        return nullptr;
    snprintf(conn->peer_id, sizeof conn->peer_id, "%s", msg->peer_id);
    conn->convention_number = msg->convention_number;
    conn->protocol = msg->convention_number & 0xf;
    conn->callback = ctx->conn_cb;
    key_bytes(msg->remote_secretkey, conn->remote_secretkey);
    zel_random_bytes(conn->secretkey, sizeof conn->secretkey);
    conn->passive = 1;
    conn->ctx = ctx;
    conn->socket = -1;
    conn->created_ms = zel_date();
    conn->passive_counted = 1;
    conn->unheld_counted = 1;
    ctx->passive_unheld++;
    int mine = GPOINTER_TO_INT(g_hash_table_lookup(ctx->passive_per_id, conn->peer_id));
    g_hash_table_replace(ctx->passive_per_id, g_strdup(conn->peer_id), GINT_TO_POINTER(mine + 1));
    return conn;
}

}  // namespace

int zel_offer_take_locked(zel_ctx_t *ctx, const char *peer_id, uint64_t now)
{
    auto &rate = offer_slot_locked(ctx, peer_id, now);
    if (now - rate.since_ms >= OFFER_MINUTE_MS) {
        rate.since_ms = now;
        rate.count = 0;
    }
    if (rate.count >= ZEL_OFFERS_PER_ID_MINUTE)
        return 0;
    rate.count++;
    return 1;
}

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
