// Test support: runs the lab's kest-signal as a child process on a free
// loopback port, reads its log, and waits for conditions with bounds.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/common/slack.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"

namespace kest_test {

const std::string kSignalPath = std::string(KEST_BINARY_DIR) + "/lab/signal/kest-signal";

inline bool tcp_accepts(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    bool ok = connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

inline int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        n++;
    return n;
}

class signal_server {
public:
    signal_server() : port_(free_port(SOCK_STREAM))
    {
        char tmpl[] = "/tmp/kest-signal-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~signal_server()
    {
        proc_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    signal_server(const signal_server &) = delete;
    signal_server &operator=(const signal_server &) = delete;

    // Starts (or starts again) on the same port, with more arguments when
    // given; true once it accepts.
    bool start(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args{kSignalPath, "--port", std::to_string(port_), "--bind", "127.0.0.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        proc_ = std::make_unique<child_process>(args, std::vector<std::string>{}, dir_);
        return eventually([this] { return tcp_accepts(port_); }, 5000, 20);
    }
    // Ends it with SIGTERM; its exit status (-1 when it had to be killed).
    int stop()
    {
        if (!proc_)
            return -1;
        proc_->signal(SIGTERM);
        int status = proc_->wait((int)kest_slack_ms(5000));
        log_before_ += proc_->out();
        proc_.reset();
        return status;
    }
    // The log of the running server (earlier runs not included).
    std::string log() const { return proc_ ? proc_->out() : std::string(); }
    int count(const std::string &needle) const { return count_of(log(), needle); }
    int port() const { return port_; }
    // A folder of its own, removed with it (for files it is given).
    const std::string &dir() const { return dir_; }
    bool running() const { return proc_ != nullptr; }

private:
    int port_;
    std::string dir_;
    std::string log_before_;
    std::unique_ptr<child_process> proc_;
};

}  // namespace kest_test
