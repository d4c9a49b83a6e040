// Gathering: a connection's socket and candidates (a pooled socket, or a
// STUN run), the socket pool's refills and entries, and the call for a
// relayed address when the relay decision wants one.
#define ZEL_SOURCE "transport/ks_gather"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include "transport/ks_stun.h"
#include "transport/ks_turn.h"
#include "zelconnect/ks_public.h"
#include "zelconnect/ks_websocket.h"
#include "zelconnect/ks_zelconnect.h"

using namespace zel_stun_internal;

namespace {

enum {
    POOL_TTL = 6,
    KEEPALIVE_AFTER_MS = 8001,
};

gpointer gather_thread(gpointer request)
{
    zel_name_thread("zel_get_candidatelist");
    zel_get_candidatelist((zel_gather_request_t *)request);
    return nullptr;
}

// What a connection gets: a pooled socket or a run's socket, with the
// addresses, the prediction port and the NAT type its message carries.
struct candidates_source {
    int socket = -1;
    char local_addr[ZEL_TEXT_ADDR_LEN] = "";
    uint16_t local_port = 0;
    char public_addr[ZEL_TEXT_ADDR_LEN] = "";
    uint16_t public_port = 0;
    int prediction_port = 0;
    int type = -1;

    void take(const zel_pool_entry_t &e, int cached_type)
    {
        socket = e.socket;
        copy_text(local_addr, sizeof local_addr, e.local_addr);
        local_port = e.local_port;
        copy_text(public_addr, sizeof public_addr, e.public_addr);
        public_port = e.public_port;
        prediction_port = e.prediction_port;
        type = cached_type;
    }
    void take(const zel_gather_result_t &r)
    {
        socket = r.socket;
        copy_text(local_addr, sizeof local_addr, r.local_addr);
        local_port = r.socket >= 0 ? r.local_port : 0;
        copy_text(public_addr, sizeof public_addr, r.public_addr);
        public_port = r.socket >= 0 ? r.public_port : 0;
        prediction_port = r.prediction_port;
        type = r.type;
    }
    void give_to(zel_connect_t *conn) const
    {
        zel_stun_set_candidates(conn, socket, local_addr, local_port, public_addr, public_port);
    }
};

// Under the library lock: the first pooled socket the walk meets, taken out
// of the pool (the caller g_free's the entry and owns its socket), or null.
zel_pool_entry_t *take_pool_entry_locked(zel_ctx_t *ctx)
{
    GHashTableIter it;
    gpointer key;
    gpointer value;
    g_hash_table_iter_init(&it, ctx->socket_pool);
    if (!g_hash_table_iter_next(&it, &key, &value))
        return nullptr;
    g_hash_table_iter_steal(&it);
    g_free(key);
    ctx->pool_count--;
    return static_cast<zel_pool_entry_t *>(value);
}

// A pooled socket when pool_count says there may be one; false when the
// caller must gather.
bool take_pooled(zel_ctx_t *ctx, candidates_source *src)
{
    int cached = cached_type();
    ZEL_LOCK(&ctx->mutex);
    zel_pool_entry_t *entry = ctx->pool_count > 0 ? take_pool_entry_locked(ctx) : nullptr;
    ZEL_UNLOCK(&ctx->mutex);
    if (!entry)
        return false;
    src->take(*entry, cached);
    g_free(entry);
    return true;
}

void gather_into(zel_ctx_t *ctx, candidates_source *src)
{
    zel_gather_result_t result;
    zel_stun_gather_until(&result, ctx ? &ctx->signal_stop : nullptr);
    src->take(result);
}

// Sends the connection's candidate message (from a copy of its record),
// except for a passive connection of protocol 4 or 5.
void send_candidates(zel_ctx_t *ctx, const zel_connect_t &conn, const candidates_source &src)
{
    if (conn.passive && (conn.protocol == 4 || conn.protocol == 5))
        return;
    zel_send_signal_data(ctx, &conn, src.prediction_port, src.type);
}

// Under the library lock: what the candidate message needs of a record. Only
// these fields: its owner may set others (its callbacks) without the lock.
void copy_for_message(const zel_connect_t &conn, zel_connect_t *out)
{
    memset(out, 0, sizeof *out);
    memcpy(out->peer_id, conn.peer_id, sizeof out->peer_id);
    memcpy(out->secretkey, conn.secretkey, sizeof out->secretkey);
    memcpy(out->local_candidates, conn.local_candidates, sizeof out->local_candidates);
    out->passive = conn.passive;
    out->protocol = conn.protocol;
    out->convention_number = conn.convention_number;
}

// Under the library lock: the request's outgoing connect is still pending,
// as the same record.
bool still_pending_locked(zel_ctx_t *ctx, const zel_gather_request_t *r)
{
    auto *conn = static_cast<zel_connect_t *>(g_hash_table_lookup(ctx->pending_table, r->peer_id));
    return conn == r->conn && memcmp(conn->secretkey, r->key, sizeof r->key) == 0;
}

// A relayed address for the connection when its NAT or an earlier failed
// connect says punching may not work (nothing without a TURN server).
ks_turn_t *maybe_relay(const candidates_source &src, const char *peer_id, const int *stop)
{
    if (src.socket < 0 || !ks_turn_wanted(src.type, peer_id))
        return nullptr;
    return ks_turn_allocate(src.socket, stop);
}

// An outgoing connect's run: the record is touched only under the lock and
// only while it is still pending (see zel_gather_request_t).
void gather_for_pending(zel_gather_request_t *r)
{
    zel_ctx_t *ctx = r->ctx;
    ZEL_LOCK(&ctx->mutex);
    bool alive = still_pending_locked(ctx, r);
    ZEL_UNLOCK(&ctx->mutex);
    if (!alive)
        return;
    candidates_source src;
    if (!take_pooled(ctx, &src))
        gather_into(ctx, &src);
    ks_turn_t *relay = maybe_relay(src, r->peer_id, &ctx->signal_stop);
    if (relay && ks_turn_settings()->only)
        src.prediction_port = 0;  // the peer would predict ports on the relay
    zel_connect_t copy;
    ZEL_LOCK(&ctx->mutex);
    alive = still_pending_locked(ctx, r);
    if (alive) {
        src.give_to(r->conn);
        ks_turn_attach(r->conn, relay);
        copy_for_message(*r->conn, &copy);
    }
    ZEL_UNLOCK(&ctx->mutex);
    if (!alive) {
        // Ended while we gathered: nobody will use this socket.
        ks_turn_release(relay);
        if (src.socket >= 0)
            close(src.socket);
        return;
    }
    send_candidates(ctx, copy, src);
}

// A passive record's run, on the thread that made the record.
void gather_for_passive(zel_ctx_t *ctx, zel_connect_t *conn)
{
    candidates_source src;
    if (!ctx || !take_pooled(ctx, &src))
        gather_into(ctx, &src);
    src.give_to(conn);
    ks_turn_t *relay = maybe_relay(src, conn->peer_id, ctx ? &ctx->signal_stop : nullptr);
    if (relay && ks_turn_settings()->only)
        src.prediction_port = 0;  // the peer would predict ports on the relay
    ks_turn_attach(conn, relay);
    if (ctx)
        send_candidates(ctx, *conn, src);
}

void refill_pool(zel_ctx_t *ctx)
{
    ZEL_LOCK(&ctx->mutex);
    ctx->pool_count++;
    ZEL_UNLOCK(&ctx->mutex);
    zel_gather_result_t result;
    zel_stun_gather_until(&result, &ctx->signal_stop);
    zel_pool_entry_t entry;
    bool made = false;
    if (stopped(&ctx->signal_stop)) {
        if (result.socket >= 0)
            close(result.socket);
    } else {
        made = zel_pool_entry_make(&result, zel_date(), &entry) == 0;
    }
    ZEL_LOCK(&ctx->mutex);
    if (made) {
        char key[8];
        snprintf(key, sizeof key, "%u", (unsigned)(entry.local_port ? entry.local_port : entry.public_port));
        g_hash_table_replace(ctx->socket_pool, g_strdup(key), g_memdup2(&entry, sizeof entry));
    } else {
        // No entry: the slot this run held is given back, or after three
        // failed refills the pool would never be refilled again.
        ctx->pool_count--;
    }
    ZEL_UNLOCK(&ctx->mutex);
}

}  // namespace

void zel_get_candidatelist(zel_gather_request_t *request)
{
    zel_ctx_t *worker = request && request->own_thread ? request->ctx : nullptr;
    if (!request || (!request->ctx && !request->conn)) {
        zel_gather_result_t result;
        zel_stun_gather(&result);
        if (result.socket >= 0)
            close(result.socket);
    } else if (!request->conn) {
        refill_pool(request->ctx);
    } else if (request->pending && request->ctx) {
        gather_for_pending(request);
    } else {
        gather_for_passive(request->ctx ? request->ctx : request->conn->ctx, request->conn);
    }
    g_free(request);
    if (worker)
        zel_worker_done(worker);
}

void zel_send_connect_protocol_candidatelist(zel_ctx_t *ctx, zel_connect_t *conn)
{
    if (!ctx || !conn)
        return;
    zel_gather_request_t *request = g_new0(zel_gather_request_t, 1);
    request->own_thread = 1;
    request->ctx = ctx;
    request->conn = conn;
    request->pending = 1;
    memcpy(request->peer_id, conn->peer_id, sizeof request->peer_id);
    memcpy(request->key, conn->secretkey, sizeof request->key);
    if (zel_worker_start(ctx, "zel_get_candidatelist", gather_thread, request) != 0)
        g_free(request);
}

void zel_start_pool_refill(zel_ctx_t *ctx)
{
    if (!ctx)
        return;
    zel_gather_request_t *request = g_new0(zel_gather_request_t, 1);
    request->own_thread = 1;
    request->ctx = ctx;
    if (zel_worker_start(ctx, "zel_get_candidatelist", gather_thread, request) != 0)
        g_free(request);
}

int zel_get_nat(zel_ctx_t *ctx)
{
    int cached = cached_type();
    if (cached != -1)
        return cached;
    zel_gather_request_t *request = nullptr;
    if (ctx) {
        request = g_new0(zel_gather_request_t, 1);
        request->ctx = ctx;
    }
    zel_get_candidatelist(request);
    return cached_type();
}

int zel_pool_entry_make(const zel_gather_result_t *result, uint64_t now, zel_pool_entry_t *entry)
{
    if (result->socket < 0)
        return -1;
    if (result->local_port == 0 && result->public_port == 0) {
        close(result->socket);
        return -1;
    }
    memset(entry, 0, sizeof *entry);
    entry->socket = result->socket;
    entry->last_keepalive = now;
    entry->server_addr = result->server_addr;
    entry->prediction_port = result->prediction_port;
    if (result->local_port) {
        entry->local_port = result->local_port;
        copy_text(entry->local_addr, sizeof entry->local_addr, result->local_addr);
    }
    if (result->public_port) {
        entry->public_port = result->public_port;
        copy_text(entry->public_addr, sizeof entry->public_addr, result->public_addr);
    }
    // Few hops: the keep-alives hold the NAT mapping open without reaching
    // far; a connection raises it to 64.
    int ttl = POOL_TTL;
    setsockopt(entry->socket, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    return 0;
}

int zel_pool_entry_keepalive(zel_pool_entry_t *entry, uint64_t now)
{
    int32_t idle = (int32_t)((uint32_t)now - (uint32_t)entry->last_keepalive);
    if (idle < KEEPALIVE_AFTER_MS)
        return 0;
    entry->last_keepalive = now;
    sendto(entry->socket, "W-L", 3, 0, (const struct sockaddr *)&entry->server_addr, sizeof entry->server_addr);
    return 1;
}

void zel_stun_set_candidates(zel_connect_t *conn, int socket, const char *local_addr, uint16_t local_port,
                             const char *public_addr, uint16_t public_port)
{
    memset(conn->local_candidates, 0, sizeof conn->local_candidates);
    zel_add_sockaddr(&conn->local_candidates[0], local_addr, local_port);
    zel_add_sockaddr(&conn->local_candidates[1], public_addr, public_port);
    conn->socket = socket;
}
