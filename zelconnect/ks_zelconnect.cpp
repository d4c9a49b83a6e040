#include "zelconnect/ks_zelconnect.h"

#include <stddef.h>

// PLACEHOLDER until the library core lands: only the accessors and the
// argument checks are real; a context cannot be made yet (zel_init returns
// null), so every connect is refused with 1.

int zel_connect(zel_ctx_t *ctx, const char *peer_id, int protocol, int option, zel_callback_t callback,
                void *usrdata)
{
    return zel_connect_time(ctx, peer_id, protocol, option, callback, usrdata, 20);
}

int zel_connect_time(zel_ctx_t *ctx, const char *peer_id, int, int, zel_callback_t callback, void *,
                     uint64_t)
{
    if (!ctx || !peer_id || !callback)
        return 1;
    return 2;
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
    if (conn)
        conn->usrdata = usrdata;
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
