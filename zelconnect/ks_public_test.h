// Test-only access to the library context: an injected clock, and a context
// without its event loop thread, whose base the test drives itself, so that
// the timer's passes run exactly when a test calls zel_timer_cb.
#pragma once
#include <stdint.h>

#include "zelconnect/ks_public.h"

// Replaces the clock behind zel_date (null: the wall clock again).
void zel_set_clock_for_test(uint64_t (*now)(void));

// A context like zel_init's, with its base, timer and stop event made on the
// calling thread and no loop thread: nothing runs unless the test calls
// zel_timer_cb or dispatches ctx->event_base. Null when memory is short.
zel_ctx_t *zel_ctx_new_detached(void);
// Frees a detached context: raises signal_stop and waits for the library's
// short-lived threads (gatherings), then closes every pending and watched
// connection (without callbacks), the pool's sockets, the events and the base.
void zel_ctx_free_detached(zel_ctx_t *ctx);
