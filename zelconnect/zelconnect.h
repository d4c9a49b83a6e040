// The connection library's public API: what the transfer engine, the
// daemon and the tools use. Connections to other nodes, named by node id,
// are opened, driven and closed through it; connections that other nodes
// open towards this node are made by the library and handed to the callback
// set with zel_connect_setcb. The context (zel_ctx_t) and the connection
// record (zel_connect_t) are the library's own: outside it they are only
// pointers handed back to it.
#pragma once
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

struct zel_ctx_t;
struct zel_connect_t;

// Events passed to a connection's callback.
enum {
    ZEL_EVENT_ERROR = 16,       // making the transport failed, or an error answer
    ZEL_EVENT_REFUSED = 32,     // an answer of an unknown kind
    ZEL_EVENT_TIMEOUT = 64,     // no answer, no greeting, or silence after connecting
    ZEL_EVENT_CONNECTED = 128,  // the first greeting was received
};

// Transport protocols (low 4 bits of convention_number).
enum {
    ZEL_PROTOCOL_UDP = 1,
    ZEL_PROTOCOL_KCP = 3,
};

enum { ZEL_CANDIDATE_MAX = 22 };

// A transport send that took nothing because the connection holds as much
// as it may (the KCP send backlog): try again once the remote acknowledges.
enum { ZEL_SEND_FULL = -2 };

// Outcome and time-out events of a connection.
typedef void (*zel_callback_t)(zel_connect_t *conn, int event, void *usrdata);
// Data delivery; length 0 is the KCP transport's idle tick. The data may be
// changed in place by the callee (the engine unscrambles it there).
typedef int (*zel_read_cb_t)(zel_connect_t *conn, void *usrdata, char *data, int length);
// Close notification; conn is null when the record is already gone.
typedef void (*zel_close_cb_t)(zel_connect_t *conn, void *usrdata);

// Ownership (docs/ownership.md). A record is HELD by its user while its
// usrdata is set: an outgoing connect from zel_connect on, a passive record
// once the user adopts it with zel_set_userdata. Every record is closed
// exactly once: the first to claim the close under the library lock (the
// user's zel_disconnect, or the library for a record nobody holds, a
// replacement or shutdown) decides it, and later claims do nothing. The close
// is finished on the event loop thread when the record has a read event
// (else on the claiming thread), and its memory goes only after the user was
// told through close_cb.
//
// Callback contracts:
//   - callback(conn, event, usrdata): never under the library lock, so it may
//     call zel_disconnect, zel_send_data or zel_wake. ZEL_EVENT_CONNECTED,
//     data and watchdog time-outs run on the event loop thread; a pending
//     connect's time-out (20 s without an answer) on the event loop thread's
//     timer; transport set-up errors on the signaling thread or its worker.
//     A failure or time-out of a held record leaves its close to the user; a
//     record nobody holds is closed by the library after the callback.
//   - read_cb runs on the event loop thread, without the library lock.
//   - close_cb runs once per closed record, without the library lock: with
//     the record (still valid, transport not yet closed) when the library
//     closes a record that the user holds, so that the user lets go of it;
//     with null after the transport's close otherwise (zel_disconnect).
// If zel_connect fails, no callback ever fires for it.

// ---- the context ---------------------------------------------------------------

// Makes the context and starts the event loop thread "zel_libevent_thread";
// returns once the loop's base and timer exist, so events can be armed from
// any thread at once. Null when memory is short or the thread cannot start.
zel_ctx_t *zel_init(void);
// Stops everything a context runs and frees it: raises signal_stop and waits
// for the signaling thread and the library's short-lived threads, then raises
// timer_stop and loop_stop, wakes and joins the event loop thread, which
// closes every connection still pending or watched (without callbacks) and
// frees the base. The caller must not use the context or any of its
// connections afterwards. Null is allowed. Not from a library thread.
void zel_shutdown(zel_ctx_t *ctx);
// Stores the callback for connections that other nodes open (null ctx: ignored).
void zel_connect_setcb(zel_ctx_t *ctx, zel_callback_t cb);
// Gives this context a node id of its own (several nodes in one process);
// without one the context uses kest_test_id. Before zel_signal_init.
void zel_set_ctx_id(zel_ctx_t *ctx, const char *id);
// This context's node id into out (32 bytes).
void zel_get_ctx_id(const zel_ctx_t *ctx, char *out);

// The process's context (g_ctx): stored by the daemon's library start-up,
// fetched by the engine's bridge. Null until stored.
void ks_set_ctx(zel_ctx_t *ctx);
zel_ctx_t *ks_get_ctx(void);
// Sockets the socket pool holds now (gathered in advance; a connect takes one).
int zel_pooled_sockets(zel_ctx_t *ctx);

// Wall clock in ms (seconds x 1000 + microseconds / 1000).
uint64_t zel_date(void);
// The node id, copied in and out of the 32-byte kest_test_id (cut to 31).
void get_self_id(char *out);
void set_id(const char *id);
// Does nothing; the buffer is left unchanged.
void zel_get_local_host(char *out);

// Signaling settings; the signaling thread owns (and g_free's) the record.
struct zel_signal_t {
    uint16_t port;     // the server's TCP port (7600)
    zel_ctx_t *ctx;
    char host[256];    // IPv4 literal or name
    char path[256];    // "/ws"
};

// Starts the signaling thread "zel_run_thread" with the settings (which it
// then owns) and waits, in 20 steps of 500 ms, for the connection to become
// writable: 0 when it did, 1 when not within 10 s (the thread keeps trying),
// or at once for a null record or context, or a context whose signaling
// already runs (the record is then freed here).
int zel_signal_init(zel_signal_t *settings);

// "Open-FullCone", "FullCone", ... "Error"; "Unknown" outside 0..9 (the cache
// holds -1 before the first run).
const char *zel_nat_label(int type);

// The cached NAT type; when there is none yet (-1), runs a gathering on the
// caller's thread first (with a context: a pool refill; without: classify
// only) and returns the new cache, which stays -1 when the run could not
// start. Blocks up to 5 s per unanswered request.
int zel_get_nat(zel_ctx_t *ctx);

// ---- connections ----------------------------------------------------------------

// Opens an outgoing connection to the node named peer_id (cut to 31
// characters) with a 20-second time-out; the outcome arrives later through
// callback with usrdata. 0 started; 1 null context, peer id or callback;
// 2 no memory; 3 a connect to that peer id is already pending. Any thread.
int zel_connect(zel_ctx_t *ctx, const char *peer_id, int protocol, int option, zel_callback_t callback,
                void *usrdata);
// The same with a time-out of `seconds`, kept in the record (0: 20 s, more
// than 60: 60 s); the library's own time-outs govern the connection.
int zel_connect_time(zel_ctx_t *ctx, const char *peer_id, int protocol, int option, zel_callback_t callback,
                     void *usrdata, uint64_t seconds);
// The same with the data and close callbacks installed from the start (as
// zel_event_setcb would), so that a held record the library closes before
// its connection is up still tells close_cb. Same results.
int zel_connect_cbs(zel_ctx_t *ctx, const char *peer_id, int protocol, int option, zel_callback_t callback,
                    zel_read_cb_t read_cb, zel_close_cb_t close_cb, void *usrdata, uint64_t seconds);

// Claims the close of a connection for its user; nothing when somebody
// claimed it before. The close is finished on the event loop thread when the
// connection has a read event, otherwise on the calling thread (or, while a
// library thread pins the record, by that thread): the transport's close
// frees the record, then close_cb(null, usrdata) runs, outside the lock.
// Any thread, inside callbacks too; the caller must still hold the record.
void zel_disconnect(zel_connect_t *conn);
// The transport's send result for (conn, data, length, extra), or 0 when an
// argument is missing, the length is 0 or the connection has no transport.
// Any thread.
int64_t zel_send_data(zel_connect_t *conn, const char *data, int length, void *extra);

// Stores the data and close callbacks; -1 for a null connection, else 0.
int zel_event_setcb(zel_connect_t *conn, zel_read_cb_t read_cb, zel_close_cb_t close_cb);
// Sets usrdata (ignored for a null connection). A non-null value makes a
// passive record held: from then on its user closes it.
void zel_set_userdata(zel_connect_t *conn, void *usrdata);
// Wakes the connection's driver: its data callback gets an empty delivery
// (length 0) on the event loop thread soon, as after a received datagram.
// For a user that queued data on another thread. 0, or -1 when the
// connection is not up or is closing. Any thread; the caller must hold the
// record (see Ownership above).
int zel_wake(zel_connect_t *conn);
// What the transport still holds to send (queued or in flight, not yet
// acknowledged; KCP: segments), so that a sender can hold back: -1 when the
// transport keeps no queue. Any thread.
int zel_send_waiting(zel_connect_t *conn);
// Tells the transport that conn's user reads a byte stream and needs no
// message boundaries, so that (with KEST_KCP_COALESCE, on in the tuned
// profile) small sends share segments. Any thread.
void zel_connect_byte_stream(zel_connect_t *conn);
// passive, or -1 for null.
int zel_connect_is_passive(zel_connect_t *conn);
// socket, or -1 for null.
int zel_get_socket(zel_connect_t *conn);
// remote_addr of the record, or null for null.
struct sockaddr_in *zel_get_remote_addr(zel_connect_t *conn);
// The path the connection's data takes: 1 through this node's TURN relay, 0
// direct (or not up yet), -1 for null. The relayed payload bytes each way
// go to *relayed_in / *relayed_out when given (0 for a direct path).
int zel_connect_path(const zel_connect_t *conn, uint64_t *relayed_in, uint64_t *relayed_out);
// Most requests a peer over a library connection should have outstanding
// (KEST_LIBRARY_REQUESTS, 8..32); at 8 the depth is fixed.
int zel_requests_most(void);
// Requests to keep outstanding at a peer over conn: enough blocks of
// block_size bytes for rate_bps (bytes per second received from it) x the
// path's smoothed RTT, plus two, between 8 and zel_requests_most(); 8 while
// the RTT is unknown. Any thread.
int zel_connect_request_depth(zel_connect_t *conn, double rate_bps, int block_size);
