// Test-only access to the signaling client: an observer that sees every
// usable candidate message of a context on its signaling thread, in order,
// before the message is handed on.
#pragma once

#include "zelconnect/ks_public.h"
#include "zelconnect/ks_websocket.h"

// Set before zel_signal_init (null: none).
void zel_signal_set_observer(zel_ctx_t *ctx, zel_signal_observer_t fn, void *arg);
