// Test support: the peer clock (timeouts, pulses, pauses) under the test's
// control for the life of one object.
#pragma once
#include <stdint.h>

#include <atomic>

#include "engine/peer_test.h"

namespace kest_test {

inline std::atomic<uint64_t> g_peer_now{0};

struct peer_clock {
    peer_clock()
    {
        g_peer_now = 1000000;
        tr_peerSetClockForTest(&peer_clock::read);
    }
    ~peer_clock() { tr_peerSetClockForTest(nullptr); }
    peer_clock(const peer_clock &) = delete;
    peer_clock &operator=(const peer_clock &) = delete;
    void advance(uint64_t ms) { g_peer_now += ms; }
    uint64_t now() const { return g_peer_now.load(); }
    static uint64_t read(void) { return g_peer_now.load(); }
};

}  // namespace kest_test
