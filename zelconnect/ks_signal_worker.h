// The signaling worker: where the signaling thread hands received
// candidate messages, so that it never waits for a gathering.
#pragma once

#include "zelconnect/ks_websocket.h"

// The default delivery, which never waits: an answer to our own connect is
// matched and armed on the calling thread at once; an offer is queued (at
// most ZEL_SIGNAL_INBOX_MAX; more are dropped) for the one
// "zel_handle_signal_data" worker, which gathers for it.
void zel_signal_dispatch(zel_ctx_t *ctx, const zel_signal_msg_t *msg);
// Worker body (argument: the context): hands the queued messages on in
// order, freeing each, and ends when the queue is empty.
void *zel_handle_signal_data(void *ctx);
