// Test support: the signaling settings record of a context that talks to a
// kest-signal on loopback, as the daemon's start-up fills it.
#pragma once
#include <glib.h>
#include <stdio.h>

#include "zelconnect/zelconnect.h"

namespace kest_test {

// A record for zel_signal_init (which takes it): 127.0.0.1, port, "/ws".
inline zel_signal_t *signal_settings(zel_ctx_t *ctx, int port)
{
    auto *s = static_cast<zel_signal_t *>(g_malloc0(sizeof(zel_signal_t)));
    s->ctx = ctx;
    s->port = (uint16_t)port;
    snprintf(s->host, sizeof s->host, "127.0.0.1");
    snprintf(s->path, sizeof s->path, "/ws");
    return s;
}

// Starts ctx's signaling towards the server on port: zel_signal_init's result.
inline int start_signaling(zel_ctx_t *ctx, int port)
{
    return zel_signal_init(signal_settings(ctx, port));
}

}  // namespace kest_test
