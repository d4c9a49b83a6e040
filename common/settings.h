// Built-in settings of the node, each with a default and an environment
// override that is read once, at the first call of kest_settings().
#pragma once
#include <stdint.h>

enum {
    KEST_STUN_SERVER_COUNT = 11,
    KEST_COMMAND_ALLOW_MAX = 16,  // networks in KEST_COMMAND_ALLOW
};

struct kest_stun_server_t {
    char host[256];
    int port;
};

// An IPv4 network, host byte order; mask has the prefix's bits set.
struct kest_ipv4_net_t {
    uint32_t addr;
    uint32_t mask;
};

// Bounds of the connection library's settings, shared with the library.
enum {
    KEST_LIBRARY_REQUESTS_MIN = 8,   // requests outstanding at one library peer, fixed depth
    KEST_LIBRARY_REQUESTS_MAX = 32,  // most a remote may queue with us (the wire protocol's limit)
    KEST_TURN_USER_MAX = 127,        // longest KEST_TURN_USER and KEST_TURN_PASS taken
};

// The KCP transport's settings as given: the profile, and each setting's
// own override (-1 where it is not set; the library applies them on top of
// the profile's values, ks_kcp_profile.h).
struct kest_transport_settings_t {
    int profile;           // KEST_TRANSPORT: 0 "default" (or unset), 1 "tuned"
    int send_window;       // KEST_KCP_SEND_WINDOW: 1..128
    int interval;          // KEST_KCP_INTERVAL: 10..5000 ms
    int fast_resend;       // KEST_KCP_FAST_RESEND: 0..100
    int min_rto;           // KEST_KCP_MIN_RTO: 1..60000 ms
    int fresh_acks;        // KEST_KCP_FRESH_ACKS: 0 or 1
    int rto_srtt_pct;      // KEST_KCP_RTO_SRTT_PCT: 0 or 100..1000
    int pacing;            // KEST_KCP_PACING: 0 or 1
    int library_requests;  // KEST_LIBRARY_REQUESTS: 8..32
    int window_max;        // KEST_KCP_WINDOW_MAX: 0 (fixed 128) or 128..8192 segments
    int ack_repeat;        // KEST_KCP_ACK_REPEAT: 0 or 1
    int ack_delay;         // KEST_KCP_ACK_DELAY: 0..100 ms
    int coalesce;          // KEST_KCP_COALESCE: 0 or 1
    int memory;            // KEST_KCP_MEMORY: node-wide KCP window budget, bytes (1 MiB..1 GiB;
                           // k and m suffixes taken)
};

// The TURN client's settings. The password is only ever used to derive the
// message-integrity key; it is never printed.
struct kest_turn_settings_t {
    char server_host[256];   // KEST_TURN_SERVER "host:port"; empty: no relay at all
    int server_port;
    char user[KEST_TURN_USER_MAX + 1];  // KEST_TURN_USER
    char pass[KEST_TURN_USER_MAX + 1];  // KEST_TURN_PASS
    int only;                // KEST_TURN_ONLY=1: offer only the relayed candidate, and take
                             // relayed greetings at once (lab, benchmarks; the peer must not
                             // be relay-only too: it is let in by the addresses it offers)
    int grace_ms;            // KEST_TURN_GRACE_MS: how long direct greetings have before relayed ones count
};

struct kest_settings_t {
    char api_host[256];            // KEST_API_HOST: host[:port] of the API service
    char report_host[256];         // KEST_REPORT_HOST: machine reports go to port 7542 there
    char signal_host[256];         // KEST_SIGNAL_HOST: signaling server, IPv4 text
    int signal_port;               // KEST_SIGNAL_PORT
    char signal_token[128];        // KEST_SIGNAL_TOKEN: shared secret sent with the announce;
                                   // empty: none (the announce carries no "token" key)
    int signal_tls;                // KEST_SIGNAL_TLS: 1 connects with wss://, the server's
                                   // certificate verified; 0 plain ws://
    char signal_ca[1024];          // KEST_SIGNAL_CA: PEM file of the CA that the server's
                                   // certificate must chain to; empty: the system's trust store
    char tracker_addr[64];         // KEST_TRACKER_ADDR: IPv4 address every announce goes to
    char tracker_hosts[2][256];    // KEST_TRACKER_HOSTS: "first,second"
    kest_stun_server_t stun[KEST_STUN_SERVER_COUNT];  // KEST_STUN_SERVERS: "host:port,..."
    int stun_count;
    char monitor_port_file[1024];  // KEST_MONITOR_PORT_FILE
    int command_port;              // KEST_COMMAND_PORT
    // KEST_COMMAND_ALLOW: "a.b.c.d/n,..." (a bare address is /32): the
    // networks of controllers on other hosts. Loopback is always admitted;
    // by default nothing else.
    kest_ipv4_net_t command_allow[KEST_COMMAND_ALLOW_MAX];
    int command_allow_count;
    char mac[32];                  // KEST_MAC: empty means "read the interfaces"
    int tcp_peers;                 // KEST_TCP_PEERS: 1 serves TCP peers and connects "peer"
                                   // addresses over TCP; 0 accepts TCP peers but serves none
    // For tests only: shorter periods so that 60 passes or a traffic cycle
    // do not take minutes. The defaults are the node's real periods.
    int pass_ms;                   // KEST_PASS_MS: supervision pass period (1000)
    int traffic_period_ms;         // KEST_TRAFFIC_PERIOD_MS: traffic cycle period (30000)
    int signal_announce_ms;        // KEST_SIGNAL_ANNOUNCE_MS: signaling re-announce period (85000)
    int storage_retry_ms;          // KEST_STORAGE_RETRY_MS: a failed storage is tried again (60000)
    kest_transport_settings_t transport;
    kest_turn_settings_t turn;
    int turn_bad;                  // KEST_TURN_SERVER malformed, or the user or password too long:
                                   // reported on standard error, and turn has no server
};

// The process-wide settings. Thread-safe; the environment is read once.
const kest_settings_t *kest_settings(void);

// Fills s with the defaults and then the overrides found through getenv_fn
// (a null result means "not set"). Bad override values are reported on
// standard error and the default is kept. Exposed for tests.
void kest_settings_load(kest_settings_t *s, const char *(*getenv_fn)(const char *name));
