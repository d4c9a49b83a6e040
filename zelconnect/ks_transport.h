// What the connection library's core asks of its transports. The core
// (zelconnect/) never includes a transport's header: it calls them through
// this table, which the transports (transport/ks_transports.cpp) define.
// Each connection also carries its own transport functions (transport_send,
// transport_recv, transport_close, transport_waiting), installed when its
// transport is made.
#pragma once
#include <netinet/in.h>
#include <stdint.h>

struct zel_ctx_t;
struct zel_connect_t;
struct zel_pool_entry_t;

struct zel_transport_ops_t {
    // Makes conn's transport by its protocol and starts punching: 0 armed;
    // -1 not (the connection's callback has had ZEL_EVENT_ERROR). Signaling
    // thread or its worker, with conn marked as arming.
    int64_t (*arm)(zel_ctx_t *ctx, zel_connect_t *conn, const struct sockaddr_in *bind_addr,
                   const struct sockaddr_in *remote_candidates);
    // Sends the punch request again to each remote candidate (timer pass).
    // At most ZEL_PUNCH_DATAGRAMS_MAX requests in the connection's life.
    void (*punch)(zel_connect_t *conn);
    // Keeps a pooled socket's NAT mapping alive: 1 sent (or tried), 0 not due.
    int (*keepalive)(zel_pool_entry_t *entry, uint64_t now);
    // Gathers for a passive record on the calling thread (a pooled socket or
    // STUN), which gives it its socket and candidates and sends our answer.
    void (*gather_passive)(zel_ctx_t *ctx, zel_connect_t *conn);
    // Gathers for an outgoing connect (in the pending table) on a library
    // thread of its own, which sends our candidate message.
    void (*gather_connect)(zel_ctx_t *ctx, zel_connect_t *conn);
    // Starts one pool refill on a library thread of its own (timer pass).
    void (*pool_refill)(zel_ctx_t *ctx);
    // The node's NAT type, detecting it first when it is not known yet.
    int (*nat_type)(zel_ctx_t *ctx);
    // Frees what a transport attached to a record that is freed without a
    // transport's close (never armed): its relay allocation.
    void (*release)(zel_connect_t *conn);
    // A connect found no direct path in time (its punching timed out).
    void (*punch_failed)(zel_connect_t *conn);
};

// The transports' table; defined in transport/.
extern const zel_transport_ops_t zel_transports;
