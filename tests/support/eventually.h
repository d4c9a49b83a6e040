// Test support: waits for a condition with a bounded poll.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

#include "tests/common/slack.h"

namespace kest_test {

// Polls pred every poll_ms until it holds or timeout_ms (widened under
// emulation) has passed; then asks it once more.
inline bool eventually(const std::function<bool()> &pred, int timeout_ms, int poll_ms = 50)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kest_slack_ms((uint64_t)timeout_ms));
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return pred();
}

}  // namespace kest_test
