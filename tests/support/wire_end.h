// Test support: the far end of a peer connection (a loopback TCP client, or
// one end of a socket pair), with bounded reads of raw bytes and of whole
// length-prefixed messages.
#pragma once
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "tests/common/slack.h"

namespace kest_test {

class wire_end {
public:
    explicit wire_end(int fd = -1) : fd_(fd) {}
    ~wire_end()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    wire_end(const wire_end &) = delete;
    wire_end &operator=(const wire_end &) = delete;

    // Connects to 127.0.0.1:port, from the loopback address source (host
    // order; 0: the kernel's choice); false when nobody listens.
    bool connect_local(int port, uint32_t source = 0)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (source) {
            struct sockaddr_in from = {};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(source);
            if (bind(fd_, reinterpret_cast<struct sockaddr *>(&from), sizeof from) != 0)
                return false;
        }
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        return connect(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    }
    int fd() const { return fd_; }
    bool send_bytes(const std::string &b) { return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == (ssize_t)b.size(); }

    // Up to n bytes, waiting at most timeout_ms (widened under emulation)
    // overall; between waits, pump() runs (it drives the other end when the
    // test holds it in hand). Fewer bytes when the time is up or the
    // connection closed.
    std::string read_bytes(size_t n, int timeout_ms, const std::function<void()> &pump = nullptr)
    {
        std::string out;
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kest_slack_ms((uint64_t)timeout_ms));
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            if (pump)
                pump();
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, pump ? 1 : 10) != 1)
                continue;
            char buf[65536];
            size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
            ssize_t got = recv(fd_, buf, want, MSG_DONTWAIT);
            if (got == 0)
                break;
            if (got > 0)
                out.append(buf, (size_t)got);
        }
        return out;
    }
    // The next whole message (length prefix included), keep-alives skipped;
    // "" when none came in time.
    std::string read_message(int timeout_ms, const std::function<void()> &pump = nullptr)
    {
        for (;;) {
            std::string head = read_bytes(4, timeout_ms, pump);
            if (head.size() < 4)
                return "";
            uint32_t len = (uint32_t)(uint8_t)head[0] << 24 | (uint32_t)(uint8_t)head[1] << 16 |
                           (uint32_t)(uint8_t)head[2] << 8 | (uint8_t)head[3];
            if (len == 0)
                continue;
            std::string body = read_bytes(len, timeout_ms, pump);
            return body.size() < len ? "" : head + body;
        }
    }
    // True once the other side has closed the connection (what it sent
    // before is read and thrown away).
    bool closed_by_peer(int timeout_ms)
    {
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kest_slack_ms((uint64_t)timeout_ms));
        while (std::chrono::steady_clock::now() < deadline) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 10) != 1)
                continue;
            char buf[65536];
            ssize_t got = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return true;
        }
        return false;
    }

private:
    int fd_;
};

}  // namespace kest_test
