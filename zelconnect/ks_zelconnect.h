// The connection record (zel_connect_t), internal to the library and its
// transports; the API that opens, drives and closes connections is in
// zelconnect/zelconnect.h.
#pragma once
#include <glib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>

#include "zelconnect/zelconnect.h"

struct tr_ratecontrol_t;
struct event;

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

// Under the library lock, registers conn in the pending table under a copy
// of key: 0 done, -1 the key is already there, -2 a null key or record.
int zel_connect_list(zel_ctx_t *ctx, const char *key, zel_connect_t *conn);
// Plain lookup (the caller holds the library lock for the context's tables).
void *zel_find_id(GHashTable *table, const char *key);
// A zero-filled copy of text with 3 spare zero bytes (free with g_free);
// null for null.
char *zel_char_dup(const char *text);

