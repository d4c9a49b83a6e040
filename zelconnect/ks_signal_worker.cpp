// The signaling worker: where received candidate messages go. Answers to
// our own connects are armed at once; offers wait for the one worker,
// which gathers for them, so the signaling thread never waits.
#define ZEL_SOURCE "zelconnect/ks_signal_worker"

#include "zelconnect/ks_signal_worker.h"

#include <glib.h>
#include <stdio.h>

#include "zelconnect/ks_event.h"
#include "zelconnect/ks_public.h"
#include "zelconnect/ks_websocket.h"

namespace {

int load_flag(const int *flag)
{
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}

// Matches the message to its connection, or makes the answering side's
// connection, and arms the transport (on this thread: the signaling thread
// or a "zel_handle_signal_data" thread).
void handle_message(zel_ctx_t *ctx, const zel_signal_msg_t *msg)
{
    zel_signal_msg_t copy = *msg;  // matching fills in its local candidates
    zel_connect_t *conn = zel_find_connect_data(ctx, &copy);
    if (conn)
        zel_handle_data(ctx, conn, &copy);
}

}  // namespace

void zel_signal_dispatch(zel_ctx_t *ctx, const zel_signal_msg_t *msg)
{
    if (ctx->signal_observer)
        ctx->signal_observer(ctx->signal_observer_arg, msg);
    // An answer to our own connect needs no gathering: matching it and
    // arming its transport take no wait, so it is handled here at once and
    // never waits behind offers nor falls to a full inbox.
    if (msg->is_client == 0) {
        handle_message(ctx, msg);
        return;
    }
    // An offer makes a record that must be gathered for (a pooled socket or
    // STUN, then perhaps a TURN allocation): seconds of waiting, which this
    // thread must never do. Offers go to the one worker in arrival order.
    // The queue is bounded: a flood of offers costs dropped offers, not
    // threads and memory.
    ZEL_LOCK(&ctx->mutex);
    if (g_queue_get_length(ctx->signal_inbox) >= ZEL_SIGNAL_INBOX_MAX) {
        ZEL_UNLOCK(&ctx->mutex);
        printf("candidate from %s dropped: %d messages wait\n", msg->peer_id, ZEL_SIGNAL_INBOX_MAX);
        return;
    }
    g_queue_push_tail(ctx->signal_inbox, g_memdup2(msg, sizeof *msg));
    bool start = !ctx->signal_worker;
    ctx->signal_worker = 1;
    ZEL_UNLOCK(&ctx->mutex);
    if (start && zel_worker_start(ctx, "zel_handle_signal_data", zel_handle_signal_data, ctx) != 0) {
        // No worker (stopping, or no thread): what waits is dropped.
        ZEL_LOCK(&ctx->mutex);
        ctx->signal_worker = 0;
        g_queue_clear_full(ctx->signal_inbox, g_free);
        ZEL_UNLOCK(&ctx->mutex);
    }
}

void *zel_handle_signal_data(void *arg)
{
    auto *ctx = static_cast<zel_ctx_t *>(arg);
    zel_name_thread("zel_handle_signal_data");
    for (;;) {
        ZEL_LOCK(&ctx->mutex);
        auto *msg = static_cast<zel_signal_msg_t *>(g_queue_pop_head(ctx->signal_inbox));
        if (!msg)
            ctx->signal_worker = 0;
        ZEL_UNLOCK(&ctx->mutex);
        if (!msg)
            break;
        if (!load_flag(&ctx->signal_stop))
            handle_message(ctx, msg);
        g_free(msg);
    }
    zel_worker_done(ctx);
    return nullptr;
}
