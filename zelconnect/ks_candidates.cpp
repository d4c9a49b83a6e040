// What this node keeps of another node's candidates: the filter that drops
// addresses no peer can be at, and the predicted ports that follow the last
// kept candidate.
#include "zelconnect/ks_candidates.h"

#include <arpa/inet.h>
#include <string.h>

#include "zelconnect/ks_websocket.h"

namespace zel_core {

// Fills the slots after the n given candidates with the last one's address
// and consecutive ports from prediction port - 4 + n (16-bit arithmetic).
void predict_ports(zel_signal_msg_t *msg, int n, uint16_t prediction_port)
{
    if (prediction_port == 0 || n <= 0 || n >= ZEL_CANDIDATE_MAX)
        return;
    for (int k = n; k < ZEL_CANDIDATE_MAX; k++) {
        msg->remote_candidates[k] = msg->remote_candidates[n - 1];
        msg->remote_candidates[k].sin_port = htons((uint16_t)(prediction_port - 4 + k));
    }
}

}  // namespace zel_core

int zel_islan(uint32_t addr)
{
    if (addr == 0 || (addr >> 24) == 10 || (addr >> 16) == 0xC0A8 || (addr & 0xFFC00000u) == 0xAC000000u
        || (addr >> 24) == 127)
        return 0;
    return -1;
}

int zel_candidate_class(uint32_t addr)
{
    // 0/8 names no host; 224/4 is multicast; 240/4 is reserved and holds
    // the broadcast address 255.255.255.255.
    if ((addr >> 24) == 0 || (addr >> 28) == 0xE || (addr >> 28) == 0xF)
        return ZEL_CAND_NEVER;
    if ((addr >> 24) == 127)
        return ZEL_CAND_LOOPBACK;
    return zel_islan(addr) == 0 ? ZEL_CAND_PRIVATE : ZEL_CAND_PUBLIC;
}

int zel_host_is_loopback(const char *host)
{
    struct in_addr a;
    if (!host)
        return 0;
    if (strcmp(host, "localhost") == 0)
        return 1;
    return inet_pton(AF_INET, host, &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}
