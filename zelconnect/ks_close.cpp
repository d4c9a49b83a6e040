// The close protocol of connection records: who claims a close, who
// finishes it and when the user is told (docs/ownership.md).
#define ZEL_SOURCE "zelconnect/ks_close"

#include "zelconnect/ks_close.h"

#include <event2/event.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "zelconnect/ks_passive.h"
#include "zelconnect/ks_public.h"
#include "zelconnect/ks_transport.h"

namespace zel_core {

std::string socket_key(int sock)
{
    return std::to_string(sock);
}

int load_closing(const zel_connect_t *conn)
{
    return __atomic_load_n(&conn->closing, __ATOMIC_ACQUIRE);
}

// A record is held while its user has given it usrdata.
bool is_held(const zel_connect_t *conn)
{
    return conn->usrdata != nullptr;
}

// After a failure or a time-out, a held record whose user hears of it
// (through its callback) is the user's to close; any other the library's.
bool user_closes(const zel_connect_t *conn)
{
    return conn->callback && is_held(conn);
}

// Under the lock: the record leaves the tables that map to it, so no pass
// finds it again and its socket number is free for a newer record.
void unlist_locked(zel_ctx_t *ctx, zel_connect_t *conn)
{
    if (!conn->socket_lost) {
        std::string key = socket_key(conn->socket);
        if (g_hash_table_lookup(ctx->watchdog_list, key.c_str()) == conn)
            g_hash_table_remove(ctx->watchdog_list, key.c_str());
    }
    if (g_hash_table_lookup(ctx->pending_table, conn->peer_id) == conn)
        g_hash_table_remove(ctx->pending_table, conn->peer_id);
}

// Under the lock: claims the record's close for `by`. False when somebody
// claimed it before: that one finishes it.
bool claim_close_locked(zel_ctx_t *ctx, zel_connect_t *conn, int by)
{
    if (load_closing(conn) != ZEL_CLOSE_NONE)
        return false;
    __atomic_store_n(&conn->closing, by, __ATOMIC_RELEASE);
    conn->close_free = 1;
    unlist_locked(ctx, conn);
    return true;
}

// Under the lock: how a claimed close proceeds. A pinned record is finished
// by whoever drops the last pin; one with a read event on the event loop
// thread, whose callbacks are the only other users of it; otherwise by the
// caller (true).
bool finish_here_locked(zel_connect_t *conn)
{
    if (conn->pins > 0)
        return false;
    if (conn->recv_event) {
        event_active(conn->recv_event, EV_READ, 0);
        return false;
    }
    return true;
}

void finish_claimed(zel_ctx_t *ctx, zel_connect_t *conn)
{
    ZEL_LOCK(&ctx->mutex);
    bool here = finish_here_locked(conn);
    ZEL_UNLOCK(&ctx->mutex);
    if (here)
        zel_close_finish(conn);
}

}  // namespace zel_core

using namespace zel_core;

void zel_arming_done(zel_ctx_t *ctx, zel_connect_t *conn, int failed)
{
    ZEL_LOCK(&ctx->mutex);
    conn->pins--;
    // A record whose arming failed and whose user does not close it has no
    // other closer.
    if (failed && !user_closes(conn))
        claim_close_locked(ctx, conn, ZEL_CLOSE_BY_LIBRARY);
    bool here = load_closing(conn) != ZEL_CLOSE_NONE && finish_here_locked(conn);
    ZEL_UNLOCK(&ctx->mutex);
    if (here)
        zel_close_finish(conn);
}

int zel_close_due(zel_connect_t *conn)
{
    if (load_closing(conn) == ZEL_CLOSE_NONE)
        return 0;
    if (!conn->ctx)
        return 1;
    ZEL_LOCK(&conn->ctx->mutex);
    bool due = conn->pins == 0;
    ZEL_UNLOCK(&conn->ctx->mutex);
    return due ? 1 : 0;
}

void zel_close_finish(zel_connect_t *conn)
{
    zel_ctx_t *ctx = conn->ctx;
    zel_close_cb_t cb = conn->close_cb;
    void *usrdata = conn->usrdata;
    // A user that still holds a record the library closes lets go of it
    // before anything of it goes.
    bool tell_first = load_closing(conn) == ZEL_CLOSE_BY_LIBRARY && usrdata != nullptr;
    if (tell_first && cb)
        cb(conn, usrdata);
    if (ctx) {
        ZEL_LOCK(&ctx->mutex);
        release_passive_locked(ctx, conn);
        if (conn->socket_lost)
            conn->socket = -1;
        ZEL_UNLOCK(&ctx->mutex);
    }
    conn->close_free = 1;
    if (conn->transport_close) {
        conn->transport_close(conn);  // frees the record
    } else {
        zel_transports.release(conn);
        if (conn->socket >= 0)
            close(conn->socket);
        free(conn);
    }
    if (!tell_first && cb)
        cb(nullptr, usrdata);
}
