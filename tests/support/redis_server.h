// Test support: a redis-server of the test's own on a free loopback port,
// without persistence, in a folder removed with it. Never the system's
// service.
#pragma once
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/signal_server.h"

namespace kest_test {

inline std::string redis_server_path()
{
    for (const char *p : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

class redis_server {
public:
    redis_server() : port_(free_port(SOCK_STREAM))
    {
        char tmpl[] = "/tmp/kest-redis-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~redis_server()
    {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    redis_server(const redis_server &) = delete;
    redis_server &operator=(const redis_server &) = delete;

    static bool available() { return !redis_server_path().empty(); }

    // Starts (or starts again, empty) on the same port; true once it accepts.
    bool start()
    {
        proc_ = std::make_unique<child_process>(
            std::vector<std::string>{redis_server_path(), "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                     "--save", "", "--appendonly", "no", "--dir", dir_, "--daemonize", "no"},
            std::vector<std::string>{}, dir_, false);
        return eventually([this] { return tcp_accepts(port_); }, 5000, 20);
    }
    void stop()
    {
        if (!proc_)
            return;
        proc_->signal(SIGKILL);
        proc_->wait(5000);
        proc_.reset();
    }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int port_;
    std::string dir_;
    std::unique_ptr<child_process> proc_;
};

}  // namespace kest_test
