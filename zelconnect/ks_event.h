// The event loop thread "zel_libevent_thread": it owns the libevent base on
// which the library's timer and every connection's read event run, so those
// callbacks never run concurrently with each other.
#pragma once

struct zel_ctx_t;

// Body of the event loop thread (argument: the context). Makes the base,
// arms the timer, dispatches until loop_stop is raised, then closes what is
// left and frees the base.
void *zel_libevent_thread(void *ctx);

// Internal to the library. zel_loop_open makes the base (thread-safe, so
// other threads may add and activate events), the stop event and the timer,
// and publishes the base in the context; 0 on success, -1 when libevent
// cannot make them. zel_loop_close closes every connection still pending or
// watched (transport close, no user callback), frees the events and the base.
int zel_loop_open(zel_ctx_t *ctx);
void zel_loop_close(zel_ctx_t *ctx);
