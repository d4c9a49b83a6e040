// The connection record (zel_connect_t) and the API through which the
// transfer engine opens, drives and closes connections to other nodes by
// node id. Connections that other nodes open towards this node are made by
// the library and handed to the callback set with zel_connect_setcb.
#pragma once
#include <glib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>

struct zel_ctx_t;
struct zel_connect_t;
struct tr_ratecontrol_t;
struct event;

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
// Transport operations installed by the UDP and KCP transports.
typedef int (*zel_transport_recv_t)(zel_connect_t *conn, char *data, int length);
typedef int64_t (*zel_transport_send_t)(zel_connect_t *conn, const char *data, int length, void *extra);
typedef void (*zel_transport_close_t)(zel_connect_t *conn);
// Bytes' worth of segments queued or in flight and not yet acknowledged, in
// the transport's own unit (KCP: segments); -1 when unknown.
typedef int (*zel_transport_waiting_t)(zel_connect_t *conn);

// One connection. The library allocates every record (zeroed) and frees it
// in the transport's close. peer_id must stay the first field: the pending
// table hashes the record itself as the peer id text.
struct zel_connect_t {
    char peer_id[32];
    int socket;
    void *extend_data;               // KCP control block for protocol 3
    zel_ctx_t *ctx;
    tr_ratecontrol_t *send_rc;
    tr_ratecontrol_t *recv_rc;
    int close_free;
    int connected;
    int protocol;
    int option;
    int passive;
    int convention_number;
    zel_callback_t callback;
    zel_read_cb_t read_cb;
    zel_close_cb_t close_cb;
    void *usrdata;
    zel_transport_recv_t transport_recv;
    zel_transport_send_t transport_send;
    zel_transport_close_t transport_close;
    struct event *recv_event;
    struct sockaddr_in local_candidates[ZEL_CANDIDATE_MAX];
    struct sockaddr_in remote_candidates[ZEL_CANDIDATE_MAX];
    struct sockaddr_in remote_addr;
    uint8_t secretkey[8];
    uint8_t remote_secretkey[8];
    uint64_t last_active;
    int closing;
    // Fields beyond the ones above.
    uint64_t timeout_ms;             // the connect's kept time-out (20000 to 60000)
    uint64_t created_ms;             // when the record was made (diagnostics)
    // Under the library lock: threads that use the record outside its own
    // event callbacks and must find it alive (the signaling side while it
    // arms the transport, the timer's pending pass around a callback). A
    // close claimed meanwhile is finished by the one that drops the last pin.
    int pins;
    // Under the library lock: the record's socket number now belongs to a
    // newer connection, so its close must not close that socket.
    int socket_lost;
    // Under the library lock: counted among the context's passive records
    // (per peer id), and among those that no user holds yet.
    int passive_counted;
    int unheld_counted;
    // The KCP transport (protocol 3). kcp_lock is the connection's own lock:
    // every ikcp_* call on extend_data runs under it, and so do kcp_event
    // (the second event slot: the KCP clock's timer) and kcp_clock (1 once
    // the path is up and the clock runs).
    struct event *kcp_event;
    pthread_mutex_t kcp_lock;
    int kcp_lock_ready;
    int kcp_clock;
    zel_transport_waiting_t transport_waiting;  // installed by transports that queue
    int punch_sent;                  // punch requests sent so far (atomic)
    // A relayed address on a TURN server, offered as one more candidate
    // (transport/ks_turn.h; null when none), and whether the path runs
    // through it (set once, when the path comes up).
    void *relay;
    int path_relay;
};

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
// Under the library lock, registers conn in the pending table under a copy
// of key: 0 done, -1 the key is already there, -2 a null key or record.
int zel_connect_list(zel_ctx_t *ctx, const char *key, zel_connect_t *conn);
// Plain lookup (the caller holds the library lock for the context's tables).
void *zel_find_id(GHashTable *table, const char *key);
// A zero-filled copy of text with 3 spare zero bytes (free with g_free);
// null for null.
char *zel_char_dup(const char *text);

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
