#define ZEL_SOURCE "zelconnect/ks_zelconnect"

#include "zelconnect/ks_zelconnect.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelconnect/ks_public.h"
#include "zelconnect/ks_transport.h"

namespace {

const uint64_t DEFAULT_TIMEOUT_MS = 20000;
const uint64_t MAX_TIMEOUT_S = 60;

uint64_t kept_timeout_ms(uint64_t seconds)
{
    if (seconds == 0)
        return DEFAULT_TIMEOUT_MS;
    return (seconds > MAX_TIMEOUT_S ? MAX_TIMEOUT_S : seconds) * 1000;
}

}  // namespace

int zel_connect(zel_ctx_t *ctx, const char *peer_id, int protocol, int option, zel_callback_t callback,
                void *usrdata)
{
    return zel_connect_time(ctx, peer_id, protocol, option, callback, usrdata, 20);
}

int zel_connect_time(zel_ctx_t *ctx, const char *peer_id, int protocol, int option, zel_callback_t callback,
                     void *usrdata, uint64_t seconds)
{
    return zel_connect_cbs(ctx, peer_id, protocol, option, callback, nullptr, nullptr, usrdata, seconds);
}

int zel_connect_cbs(zel_ctx_t *ctx, const char *peer_id, int protocol, int option, zel_callback_t callback,
                    zel_read_cb_t read_cb, zel_close_cb_t close_cb, void *usrdata, uint64_t seconds)
{
    if (!ctx || !peer_id || !callback)
        return 1;
    auto *conn = static_cast<zel_connect_t *>(calloc(1, sizeof(zel_connect_t)));
    if (!conn)
        return 2;
    snprintf(conn->peer_id, sizeof conn->peer_id, "%s", peer_id);
    conn->timeout_ms = kept_timeout_ms(seconds);
    conn->usrdata = usrdata;
    conn->option = option;
    conn->protocol = protocol;
    conn->callback = callback;
    // Before the record is published: a close the library claims before
    // the connection is up (a replaced watchdog entry) still reaches them.
    conn->read_cb = read_cb;
    conn->close_cb = close_cb;
    conn->ctx = ctx;
    conn->socket = -1;
    uint64_t now = zel_date();
    // The greeting key proves that a greeting's sender got this
    // connection's candidate message, so it must not be guessable (a time
    // in ms is): it comes from the system's random source. Peers only echo
    // it, so nothing changes on the wire.
    zel_random_bytes(conn->secretkey, sizeof conn->secretkey);
    conn->created_ms = now;
    conn->last_active = now;
    conn->convention_number = option * 16 + protocol;
    if (zel_connect_list(ctx, conn->peer_id, conn) != 0) {
        free(conn);
        return 3;
    }
    // A "zel_get_candidatelist" thread takes a pooled socket or runs STUN,
    // fills the local candidates and socket, and sends the candidate message.
    zel_transports.gather_connect(ctx, conn);
    return 0;
}

int zel_connect_list(zel_ctx_t *ctx, const char *key, zel_connect_t *conn)
{
    if (!key || !conn)
        return -2;
    int rc = -1;
    ZEL_LOCK(&ctx->mutex);
    if (!g_hash_table_contains(ctx->pending_table, key)) {
        g_hash_table_insert(ctx->pending_table, g_strdup(key), conn);
        rc = 0;
    }
    ZEL_UNLOCK(&ctx->mutex);
    return rc;
}

void *zel_find_id(GHashTable *table, const char *key)
{
    return table && key ? g_hash_table_lookup(table, key) : nullptr;
}

char *zel_char_dup(const char *text)
{
    if (!text)
        return nullptr;
    size_t n = strlen(text);
    auto *copy = static_cast<char *>(g_malloc0(n + 4));
    memcpy(copy, text, n);
    return copy;
}

int zel_event_setcb(zel_connect_t *conn, zel_read_cb_t read_cb, zel_close_cb_t close_cb)
{
    if (!conn)
        return -1;
    conn->read_cb = read_cb;
    conn->close_cb = close_cb;
    return 0;
}

void zel_set_userdata(zel_connect_t *conn, void *usrdata)
{
    if (!conn)
        return;
    zel_ctx_t *ctx = conn->ctx;
    if (!ctx) {
        conn->usrdata = usrdata;
        return;
    }
    ZEL_LOCK(&ctx->mutex);
    conn->usrdata = usrdata;
    // Held from now on: no longer among the passive records waiting for a user.
    if (usrdata && conn->unheld_counted) {
        conn->unheld_counted = 0;
        ctx->passive_unheld--;
    }
    ZEL_UNLOCK(&ctx->mutex);
}

int zel_connect_is_passive(zel_connect_t *conn)
{
    return conn ? conn->passive : -1;
}

int zel_get_socket(zel_connect_t *conn)
{
    return conn ? conn->socket : -1;
}

struct sockaddr_in *zel_get_remote_addr(zel_connect_t *conn)
{
    return conn ? &conn->remote_addr : nullptr;
}
