// The event loop thread "zel_libevent_thread": it owns the libevent base on
// which the library's timer and every connection's read event run, so those
// callbacks never run concurrently with each other. Also the matching of
// candidate messages to connections, which ends in arming a transport on
// that base.
#pragma once
#include <stdint.h>

struct zel_ctx_t;
struct zel_connect_t;
struct zel_signal_msg_t;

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

// Matches a parsed candidate message to a connection (signaling thread or a
// "zel_handle_signal_data" thread):
//   - the answer to our own connect (its peer id is pending): the record
//     leaves the pending table, takes the sender's key, and its socket's
//     time-to-live goes to 64;
//   - a request of another node (is_client 1): a new passive record (the
//     context's conn_cb as callback, a random key of its own), gathered for
//     on this thread, which sends our answer;
//   - anything else: null.
// The record's local candidates are copied into msg; the record is marked as
// being armed (zel_arming_done ends that). Null also when memory is short.
zel_connect_t *zel_find_connect_data(zel_ctx_t *ctx, zel_signal_msg_t *msg);
// Acts on a matched message: kind 1 arms the transport
// (zel_choice_and_connect_protocol with the first local candidate as bind
// address and the message's remote candidates); kinds 2 and 3 give the
// callback ZEL_EVENT_ERROR, other kinds ZEL_EVENT_REFUSED. A record that is
// not armed is closed (zel_arming_done): its owner ends it, and one without
// an owner is freed.
void zel_handle_data(zel_ctx_t *ctx, zel_connect_t *conn, zel_signal_msg_t *msg);

