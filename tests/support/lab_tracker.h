// Test support: runs the lab tracker (kest-tracker) as a child process on
// 127.0.0.1, by default on the port every torrent announces to (6969), and
// reads its announce log. Killed by PID when the object goes.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/slack.h"
#include "tests/support/make_torrent.h"
#include "tests/support/process.h"

namespace kest_test {

const std::string kTrackerPath = std::string(KEST_BINARY_DIR) + "/lab/tracker/kest-tracker";

class lab_tracker {
public:
    // Starts it and waits until it listens. ok() tells whether it does.
    explicit lab_tracker(int interval = 60, int port = 6969)
    {
        proc_ = std::make_unique<child_process>(
            std::vector<std::string>{kTrackerPath, "--bind", "127.0.0.1", "--port", std::to_string(port),
                                     "--interval", std::to_string(interval)},
            std::vector<std::string>{}, dir_.path);
        ok_ = wait_for("kest-tracker: listening", 5000);
    }
    ~lab_tracker()
    {
        proc_->signal(SIGTERM);
        proc_->wait(5000);
    }
    lab_tracker(const lab_tracker &) = delete;
    lab_tracker &operator=(const lab_tracker &) = delete;

    bool ok() const { return ok_; }
    std::string log() const { return proc_->out(); }
    // Announce lines of the log that contain every one of the texts.
    std::vector<std::string> lines_with(const std::vector<std::string> &texts) const
    {
        std::vector<std::string> found;
        std::string all = log();
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos)
                break;  // a line still being written
            std::string line = all.substr(start, end - start);
            bool match = true;
            for (const auto &t : texts)
                match = match && line.find(t) != std::string::npos;
            if (match)
                found.push_back(line);
            start = end + 1;
        }
        return found;
    }
    // Waits until a line holds every text; false after timeout_ms (widened
    // under emulation).
    bool wait_for_line(const std::vector<std::string> &texts, int timeout_ms, size_t count = 1) const
    {
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kest_slack_ms((uint64_t)timeout_ms));
        while (lines_with(texts).size() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    bool wait_for(const std::string &text, int timeout_ms)
    {
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kest_slack_ms((uint64_t)timeout_ms));
        while (proc_->out().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    temp_dir dir_;
    std::unique_ptr<child_process> proc_;
    bool ok_ = false;
};

}  // namespace kest_test
