// One entry of the library's socket pool: a UDP socket gathered in advance
// (its NAT mapping known and kept alive), held in the context's socket_pool
// under its local port as decimal text until a connection takes it. The
// gathering that makes entries and the keep-alive that refreshes them are
// the transports' (zelconnect/ks_transport.h); the table and its entries'
// lifetime are the core's.
#pragma once
#include <netinet/in.h>
#include <stdint.h>

enum {
    ZEL_TEXT_ADDR_LEN = 16,   // dotted IPv4 text with its terminator
};

struct zel_pool_entry_t {
    int socket;
    uint64_t last_keepalive;          // ms of the last "W-L"
    struct sockaddr_in server_addr;
    uint16_t prediction_port;
    uint16_t local_port;
    char local_addr[ZEL_TEXT_ADDR_LEN];
    uint16_t public_port;
    char public_addr[ZEL_TEXT_ADDR_LEN];
};

// Closes the entry's socket (when it has one) and frees the entry (g_free):
// the socket pool's value destructor.
void zel_pool_entry_free(void *entry);
