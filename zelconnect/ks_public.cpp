#include "zelconnect/ks_public.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>

// PLACEHOLDER until the library core lands: no context can be made yet.

char kest_test_id[32];

zel_ctx_t *zel_init(void) { return nullptr; }

void zel_connect_setcb(zel_ctx_t *, zel_callback_t) {}

uint64_t zel_date(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u;
}

void get_self_id(char *out) { memcpy(out, kest_test_id, sizeof kest_test_id); }

void set_id(const char *id) { snprintf(kest_test_id, sizeof kest_test_id, "%s", id); }

void zel_disconnect(zel_connect_t *conn)
{
    if (!conn || !conn->ctx)
        return;
}

int64_t zel_send_data(zel_connect_t *conn, const char *data, int length, void *extra)
{
    if (!conn || !data || length == 0 || !conn->transport_send)
        return 0;
    return conn->transport_send(conn, data, length, extra);
}
