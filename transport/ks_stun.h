// NAT detection and candidate gathering: classic (RFC 3489) STUN binding
// transactions over plain UDP, the walk over the STUN server list that
// classifies the node's NAT, the process-wide NAT results, and the records a
// gathering hands on (a pool entry, or a connection's socket and candidates).
#pragma once
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "zelconnect/ks_pool.h"
#include "zelconnect/zelconnect.h"

struct zel_ctx_t;
struct zel_connect_t;

// NAT types. Only the number travels on the wire ("nat_type", "nat").
enum {
    ZEL_NAT_OPEN_FULLCONE = 0,         // no NAT; test II answered
    ZEL_NAT_FULLCONE = 1,              // behind NAT; test II answered
    ZEL_NAT_OPEN_RESTRICTED = 2,       // no NAT; test III answered
    ZEL_NAT_RESTRICTED = 3,            // behind NAT; test III answered
    ZEL_NAT_OPEN_PORTRESTRICTED = 4,   // no NAT; test III unanswered
    ZEL_NAT_PORTRESTRICTED = 5,        // behind NAT; test III unanswered
    ZEL_NAT_OPEN_SYMMETRIC = 6,        // no NAT; the second server saw another mapping
    ZEL_NAT_SYMMETRIC = 7,             // behind NAT; the second server saw another mapping
    ZEL_NAT_BLOCKED = 8,               // the server did not answer test I
    ZEL_NAT_ERROR = 9,                 // any other failure
};

// Change flags of a CHANGE-REQUEST attribute.
enum {
    ZEL_STUN_CHANGE_PORT = 0x02,
    ZEL_STUN_CHANGE_ADDR_PORT = 0x06,
};

enum {
    ZEL_STUN_ID_LEN = 16,         // transaction id: 16 characters of the id alphabet
    ZEL_STUN_HEADER_LEN = 20,
    ZEL_STUN_ANSWER_MAX = 512,    // largest answer read
    ZEL_STUN_TIMEOUT_MS = 5000,   // wait for one answer
};

// What one answer told. Ports and addresses in host order; a family of 0
// means the attribute was absent (an answer of another message type leaves
// everything 0).
struct zel_stun_result_t {
    uint8_t mapped_family;
    uint16_t mapped_port;
    uint32_t mapped_addr;
    uint8_t changed_family;
    uint16_t changed_port;
    uint32_t changed_addr;
};

// A request for one gathering run. Allocate it with g_malloc0/g_new0; the run
// frees it. own_thread: the run is a library thread of its own (started with
// zel_worker_start, which already dropped the handle) and reports its end
// with zel_worker_done. ctx null and conn null: classify only; ctx only: pool
// refill; conn given: gather for that connection.
//
// An outgoing connect's record sits in the pending table while its run
// gathers, and its owner may end it meanwhile (zel_disconnect frees it). So
// such a run does not touch the record until it is done: then, under the
// library lock, it writes the socket and candidates only if the pending table
// still maps peer_id to that record with the key it had (the key is random,
// so a new record at the same address is not taken for it); otherwise it
// closes the socket it gathered. A passive record (made for another node's
// request) is gathered for synchronously by the thread that made it, before
// anyone else can reach it, and is written directly.
struct zel_gather_request_t {
    int own_thread;
    zel_ctx_t *ctx;
    zel_connect_t *conn;
    int pending;          // conn is an outgoing connect in the pending table
    char peer_id[32];     // its peer id, copied when the run was asked for
    uint8_t key[8];       // and its secretkey
};

// The outcome of one walk over the server list.
// socket is an open, bound UDP socket only when a server answered (type 0..7,
// or a quick run); otherwise it is -1 -- a walk never hands on a closed one.
struct zel_gather_result_t {
    int type;
    int socket;
    struct sockaddr_in server_addr;   // the server that answered
    uint16_t prediction_port;         // second server's port when it differed, else 0
    uint16_t local_port;
    char local_addr[ZEL_TEXT_ADDR_LEN];   // the local interface address
    uint16_t public_port;
    char public_addr[ZEL_TEXT_ADDR_LEN];  // the mapped (public) address
    int requests;                     // binding requests sent (diagnostics)
};

// --- STUN messages (no I/O) ---

// Writes a binding request into out (room for 28 bytes) with the given
// 16-character id: 20 bytes, or 28 with a CHANGE-REQUEST when change_flags is
// non-zero. Returns the length.
int zel_stun_build_request(uint8_t *out, const char id[ZEL_STUN_ID_LEN], int change_flags);
// Fills id with 16 random characters of "0-9A-Za-z".
void zel_stun_make_id(char id[ZEL_STUN_ID_LEN]);

// Results of zel_stun_parse_answer.
enum {
    ZEL_STUN_ANSWER = 0,       // an answer to this request (result filled; empty for another type)
    ZEL_STUN_BAD = -1,         // an answer to this request that cannot be used
    ZEL_STUN_NOT_OURS = 1,     // shorter than a header, or another transaction id: keep waiting
};
// Reads one received datagram of len bytes as the answer to the request with
// transaction id `id`. Every length is checked against len.
int zel_stun_parse_answer(const uint8_t *buf, size_t len, const char id[ZEL_STUN_ID_LEN],
                          zel_stun_result_t *result);

// --- Transactions and the gathering run ---

// Whether a mapped address (host order) can be what a server at from_addr
// saw: 0 for port 0, an address in 0/8, 224/4 or 240/4, or a loopback
// address reported by a server that is not on loopback; else 1.
int zel_stun_mapped_possible(uint32_t mapped_addr, uint16_t mapped_port, uint32_t from_addr);

// One binding transaction on sock with host:port: resolves host, sends the
// request, and waits up to 5 s for the datagram that carries this request's
// transaction id. Without change flags it may come from any sender; with
// them only from an address and port changed as the flags ask (the same
// address where only the port is to change): one from elsewhere means the
// server ignored the change, and the transaction fails. An answer whose
// mapped address is impossible (zel_stun_mapped_possible) fails too. When local_addr is given (16 bytes), the local address the answer
// arrived at is written there as dotted text. 0 success, -1 failure.
int zel_stun_request(int sock, const char *host, int port, int change_flags, zel_stun_result_t *result,
                     char *local_addr);

// One walk over the STUN server list (setting KEST_STUN_SERVERS), full or
// quick path, updating the process-wide results. Returns the type, also in
// out->type. The caller owns out->socket when it is not -1.
int zel_stun_gather(zel_gather_result_t *out);
// The same, ending early (as if no server had answered) once *stop is
// non-zero; a wait for an answer looks at it every 100 ms. Null: never.
int zel_stun_gather_until(zel_gather_result_t *out, const int *stop);

// The gathering run for a request (null: classify only); frees the request.
void zel_get_candidatelist(zel_gather_request_t *request);
// When both are given, starts a thread "zel_get_candidatelist" that gathers
// for the connection (an outgoing connect, registered in the pending table).
// When no thread can be started the connect stays pending and times out.
void zel_send_connect_protocol_candidatelist(zel_ctx_t *ctx, zel_connect_t *conn);
// Starts a pool refill on a thread "zel_get_candidatelist" (the timer's pass).
void zel_start_pool_refill(zel_ctx_t *ctx);
// The socket's local address as dotted text (16 bytes) and its port in host
// order; -1 when it cannot be read.
int zel_get_local_sockaddr(int sock, char *out, uint16_t *port);
// Fills out (IPv4, port, address) when out and a valid dotted address text are
// given and port is non-zero; otherwise leaves out unchanged.
void zel_add_sockaddr(struct sockaddr_in *out, const char *addr, uint16_t port);

// --- What a run hands on (used by the pool refill and by connections) ---

// Makes a pool entry from a run's result: socket, prediction port, now as last
// keep-alive, the answering server, local and public parts (each when its
// port is non-zero), and sets the socket's time-to-live to 6 hops. Returns 0,
// or -1 (nothing made, the socket closed when there was one) when the run has
// no socket or both ports are 0.
int zel_pool_entry_make(const zel_gather_result_t *result, uint64_t now, zel_pool_entry_t *entry);
// Sends "W-L" from the entry's socket to its server when the last keep-alive
// is 8001 ms or more before now (32-bit difference), and records now.
// 1 sent (or tried), 0 not due.
int zel_pool_entry_keepalive(zel_pool_entry_t *entry, uint64_t now);
// Gives the connection the socket and its candidates: local candidate 0 = the
// local interface address and port, 1 = the public address and port, each
// only when its port is non-zero; the other slots are cleared.
void zel_stun_set_candidates(zel_connect_t *conn, int socket, const char *local_addr, uint16_t local_port,
                             const char *public_addr, uint16_t public_port);

// Internal to NAT detection and gathering.
namespace zel_stun_internal {
// Whether the stop flag (when given) is raised.
bool stopped(const int *stop);
// Copies a dotted address text into a buffer of cap bytes.
void copy_text(char *dst, size_t cap, const char *src);
// The cached NAT type (-1 before the first result).
int cached_type();
}  // namespace zel_stun_internal
