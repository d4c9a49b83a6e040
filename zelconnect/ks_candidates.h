// What this node keeps of another node's candidates: the filter of
// addresses no peer can be at, and the ports predicted after the last kept
// candidate.
#pragma once
#include <stdint.h>

struct zel_signal_msg_t;

// 0 for the address 0, 10/8, 192.168/16, 172.0/10 and 127/8 (host order):
// not public; -1 otherwise.
int zel_islan(uint32_t addr);

// What a candidate's address (host order) can be.
enum {
    ZEL_CAND_NEVER = 0,     // 0/8, multicast 224/4, 240/4 with broadcast: never a peer
    ZEL_CAND_LOOPBACK = 1,  // 127/8: a peer only while this node runs on loopback
    ZEL_CAND_PRIVATE = 2,   // a peer on the same network (zel_islan 0)
    ZEL_CAND_PUBLIC = 3,
};
int zel_candidate_class(uint32_t addr);
// 1 when host is "localhost" or an IPv4 literal in 127/8.
int zel_host_is_loopback(const char *host);

namespace zel_core {
// Fills the slots after the n given candidates with the last one's address
// and consecutive ports from prediction port - 4 + n (16-bit arithmetic).
void predict_ports(zel_signal_msg_t *msg, int n, uint16_t prediction_port);
}  // namespace zel_core
