// The connection library's context (zel_ctx_t, published in g_ctx), the node
// id, the library clock, and the disconnect and send entry points.
#pragma once
#include <stdint.h>

#include "zelconnect/ks_zelconnect.h"

struct zel_ctx_t;

// Makes the context and starts the event loop thread; null when memory is
// short.
zel_ctx_t *zel_init(void);
// The callback given to every connection that another node's request makes.
void zel_connect_setcb(zel_ctx_t *ctx, zel_callback_t cb);

// Wall clock in ms (seconds x 1000 + microseconds / 1000).
uint64_t zel_date(void);
// The node id (the MAC text), copied in and out of the 32-byte kest_test_id.
void get_self_id(char *out);
void set_id(const char *id);

// Closes a connection; the record is freed by its transport's close, on the
// event loop thread when the connection has a read event. Any thread.
void zel_disconnect(zel_connect_t *conn);
// The transport's send result for (conn, data, length, extra), or 0 when an
// argument is missing or the connection has no transport. Any thread.
int64_t zel_send_data(zel_connect_t *conn, const char *data, int length, void *extra);
