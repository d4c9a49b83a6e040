// A compact TURN client (relayed UDP through a TURN server, long-term
// credentials) on the connection's own socket, for nodes whose NAT defeats
// punching. The node allocates a relayed address and offers it as one more
// candidate; peers need nothing new: they greet it like any other address,
// the server hands their datagrams to us wrapped (Data indication or
// ChannelData), and our answers go back wrapped (Send indication or
// ChannelData).
//
// Settings: KEST_TURN_SERVER "host:port" (unset: no relay at all),
// KEST_TURN_USER, KEST_TURN_PASS, KEST_TURN_ONLY, KEST_TURN_GRACE_MS, read
// with the node's other settings (common/settings.h).
#pragma once
#include <netinet/in.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "common/settings.h"
#include "transport/ks_relay_choice.h"
#include "transport/ks_turn_codec.h"

struct zel_connect_t;

// The TURN settings, read with the node's others (common/settings.h).
using ks_turn_settings_t = kest_turn_settings_t;

// The process-wide settings (environment read once; thread-safe).
const ks_turn_settings_t *ks_turn_settings(void);
// Fills s from getenv_fn as the node's settings read them. Returns 0, or -1
// when KEST_TURN_SERVER is set but malformed, or the user or password is
// longer than KS_TURN_USER_MAX bytes (reported on stderr without the
// password; s then has no server).
int ks_turn_settings_load(ks_turn_settings_t *s, const char *(*getenv_fn)(const char *name));

// Tests: replaces the process-wide settings.
void ks_turn_test_set_settings(const ks_turn_settings_t *s);

// --- The client state of one connection ---

// Results of ks_turn_input.
enum {
    KS_TURN_IN_NOT_TURN = 0,     // not from the server: a direct datagram
    KS_TURN_IN_CONSUMED = 1,     // an answer or something dropped
    KS_TURN_IN_PAYLOAD = 2,      // relayed data from *peer
};

struct ks_turn_pending_t {
    uint8_t tid[KS_TURN_TID_LEN];
    uint16_t method;
    uint16_t channel;
    struct sockaddr_in peer;     // ChannelBind's peer
    uint8_t msg[KS_TURN_REQUEST_MAX];
    uint16_t len;
    uint8_t tries;
    uint8_t auth_retries;
    uint64_t next_ms;
};

struct ks_turn_t {
    pthread_mutex_t lock;
    int sock;
    struct sockaddr_in server;
    struct sockaddr_in relayed;      // our relayed address (the offered candidate)
    struct sockaddr_in mapped;       // what the server saw of us
    char realm[KS_TURN_TEXT_MAX + 1];
    char nonce[KS_TURN_TEXT_MAX + 1];
    uint8_t key[16];
    uint64_t expires_ms;             // allocation
    uint64_t refresh_ms;             // next Refresh
    uint32_t perm_ips[KS_TURN_PERMISSIONS_MAX];   // network order
    int perm_count;
    uint64_t perm_refresh_ms;
    struct sockaddr_in channel_peer; // the one bound channel (the path's peer)
    uint16_t channel;                // 0: none asked
    int channel_ready;               // the server confirmed it: ChannelData may be used
    uint64_t channel_refresh_ms;
    uint64_t armed_ms;               // when punching began (the direct-first grace)
    int failed;                      // the allocation is gone (refused refresh)
    ks_turn_pending_t pending[4];    // runtime transactions awaiting an answer
    // Bytes of payload that crossed the relay, each way.
    uint64_t relayed_in, relayed_out;
    // The first relayed greeting that came within the grace: once the grace
    // is over we greet its sender through the relay ourselves, since the
    // peer may have spent its punch budget by then.
    struct sockaddr_in held_peer;
    int held;
    int held_greeted;
    // The transport's own close, called after the relay is released.
    void (*inner_close)(zel_connect_t *conn);
};


// Allocates a relayed address on the configured server over sock (blocking
// socket or not; waits with poll), with the 401 / 438 exchanges and
// retransmissions, bounded to about 4 s. stop, when given, ends the wait
// early once non-zero. A new state, or null (nothing configured, no answer,
// refused, a relayed address that no peer could reach: reason printed
// without the password). A relayed address must be ordinary unicast: not in
// 0/8, multicast or 240/4 (broadcast), and loopback only from a server that
// is itself on loopback.
//
// Runtime requests (CreatePermission, ChannelBind, Refresh) are sent at
// once and again while unanswered: 500 ms after the first, then after
// 1, 2, 4 and 4 s, 6 sends in all. The allocation is refreshed at half its
// lifetime, permissions every 240 s, the channel every 300 s. A request that
// cannot be built is logged and stops the relay (failed).
ks_turn_t *ks_turn_allocate(int sock, const int *stop);
// Sends a release (Refresh, lifetime 0) and frees the state. Null is allowed.
void ks_turn_release(ks_turn_t *t);

// The connection's path came up direct: the allocation is released (one
// Refresh with lifetime 0) and nothing more is sent for it; the state stays
// until the connection closes, so other threads never find it freed.
void ks_turn_direct_won(ks_turn_t *t, uint64_t now);

// Asks the server to let the peers' addresses in (one CreatePermission for
// up to KS_TURN_PERMISSIONS_MAX distinct IPs), and starts the grace clock.
void ks_turn_permit(ks_turn_t *t, const struct sockaddr_in *candidates, int count, uint64_t now);
// Sorts one datagram that arrived on the socket from `from`. For relayed
// data, *payload / *payload_len point into buf and *peer is its sender.
int ks_turn_input(ks_turn_t *t, uint8_t *buf, size_t len, const struct sockaddr_in *from, uint64_t now,
                  uint8_t **payload, size_t *payload_len, struct sockaddr_in *peer);
// Sends data to peer through the relay (ChannelData once the channel is
// bound, else a Send indication). The send result: bytes of payload, or -1.
int64_t ks_turn_send(ks_turn_t *t, const uint8_t *data, size_t len, const struct sockaddr_in *peer, uint64_t now);
// The path runs through the relay to peer: binds a channel for it.
void ks_turn_use_peer(ks_turn_t *t, const struct sockaddr_in *peer, uint64_t now);
// Retransmissions and refreshes that are due.
void ks_turn_tick(ks_turn_t *t, uint64_t now);

// Whether ip (network order) is the configured TURN server's address, where
// its relayed addresses live (resolved once). 0 without a server.
int ks_turn_is_server_ip(uint32_t ip);

// --- The connection's side ---

// The connection's relay state, or null (core files hold it as an opaque
// pointer).
ks_turn_t *ks_turn_of(const zel_connect_t *conn);
// Frees the connection's relay state (releasing the allocation); every
// place that frees a record calls it first. Null and no state are allowed.
void ks_turn_drop(zel_connect_t *conn);
// A connect's punching timed out: without a relay of its own, its peer id is
// remembered so that the next connect to it asks for one.
void ks_turn_punch_failed(zel_connect_t *conn);
// Gives conn the relay t (gathered with it) and, when offer is set, puts the
// relayed address among its candidates: alone with KEST_TURN_ONLY, else
// before the last one (the peer predicts ports from the last candidate).
void ks_turn_attach(zel_connect_t *conn, ks_turn_t *t);
// Wraps the connection's transport close so that the relay goes first.
void ks_turn_wrap_close(zel_connect_t *conn);
// How long a relayed greeting is ignored after punching began, so that a
// direct path that answers wins: the answering side waits the grace, the
// connecting side three times that (when both relay, the answering side's
// relay carries the path and the two sides agree on it).
int ks_turn_grace_ms(const zel_connect_t *conn);
