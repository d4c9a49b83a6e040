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
};

// The process-wide settings. Thread-safe; the environment is read once.
const kest_settings_t *kest_settings(void);

// Fills s with the defaults and then the overrides found through getenv_fn
// (a null result means "not set"). Bad override values are reported on
// standard error and the default is kept. Exposed for tests.
void kest_settings_load(kest_settings_t *s, const char *(*getenv_fn)(const char *name));
