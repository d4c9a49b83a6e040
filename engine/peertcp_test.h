// Test-only seam of the TCP peers: turns serving them on or off whatever
// KEST_TCP_PEERS says. Not part of the engine's API.
#pragma once

#include "engine/peertcp.h"

// 1 serves TCP peers, 0 does not, -1 follows the setting again.
void tr_peerTcpSetEnabledForTest(int on);
