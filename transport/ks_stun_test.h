// Test-only access to the NAT detection module: its process-wide results,
// the server list and the answer time-out. Not for the node's own code.
#pragma once
#include "common/settings.h"

// The process-wide NAT results.
struct zel_nat_state_t {
    int type;              // NAT type cache, -1 before the first result
    char public_addr[32];  // remembered public address, "" until an answer came
    int port_changed;      // set for good once a mapped port differed from the local one
    int attempts;          // attempt counter
};

void zel_stun_test_get_state(zel_nat_state_t *out);
void zel_stun_test_set_state(const zel_nat_state_t *state);
// Back to the start: type -1, nothing remembered, flag and counter 0.
void zel_stun_test_reset(void);
// Servers to walk instead of the setting (count < 0: the setting again).
void zel_stun_test_set_servers(const kest_stun_server_t *servers, int count);
// Answer time-out in ms instead of 5000 (0: 5000 again).
void zel_stun_test_set_timeout_ms(int ms);
