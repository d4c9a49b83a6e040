// Test support: scripted TCP servers on loopback. stub_server gives each
// connection the next canned answer (the last one repeats) after its
// request has arrived, and records requests and connection counts;
// stream_server sends a long or slow body and counts what was taken.
#pragma once
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kest_test {

// A TCP socket listening on the loopback port (0: a free one), with the port
// it got; -1 when it cannot listen there.
inline int listen_on_loopback(int port, int *got)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len);
    *got = ntohs(a.sin_port);
    return fd;
}

class stub_server {
public:
    // port 0 picks a free port.
    explicit stub_server(std::vector<std::string> answers, int port = 0) : answers_(std::move(answers))
    {
        fd_ = listen_on_loopback(port, &port_);
        bound_ = fd_ >= 0;
        thread_ = std::thread([this] { serve(); });
    }
    ~stub_server()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    stub_server(const stub_server &) = delete;
    stub_server &operator=(const stub_server &) = delete;

    bool bound() const { return bound_; }
    int port() const { return port_; }
    int connections() const { return connections_; }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }

    // A complete HTTP answer with a body.
    static std::string http(int code, const std::string &reason, const std::string &body)
    {
        return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

private:
    // An HTTP request with its body, or a brace-balanced message without a
    // line end (the monitor's traffic messages).
    static bool complete(const std::string &r)
    {
        size_t end = r.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t cl = r.find("Content-Length: ");
            if (cl == std::string::npos || cl > end)
                return true;
            return r.size() >= end + 4 + (size_t)atoi(r.c_str() + cl + 16);
        }
        return r.find("\r\n") == std::string::npos && !r.empty() && r.back() == '}';
    }

    void serve()
    {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            std::string req;
            char buf[4096];
            for (int waited = 0; !complete(req) && waited < 3000 && !stop_;) {
                struct pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 50) != 1) {
                    waited += 50;
                    continue;
                }
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                req.append(buf, (size_t)n);
            }
            std::string answer;
            {
                std::lock_guard<std::mutex> g(lock_);
                requests_.push_back(req);
                size_t i = (size_t)connections_;
                answer = answers_.empty() ? "" : answers_[i < answers_.size() ? i : answers_.size() - 1];
                connections_++;
            }
            if (!answer.empty())
                send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(c);
        }
    }

    std::vector<std::string> answers_;
    int fd_ = -1;
    int port_ = 0;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex lock_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A TCP server on loopback that answers every request with an HTTP header
// and then a body of `body_size` bytes ('x'), written in chunks of `chunk`
// bytes with `gap_ms` between them; with `declared` >= 0 the header names
// that Content-Length instead of the real size. It counts the body bytes
// the client took before it went away.
class stream_server {
public:
    stream_server(long long body_size, int chunk, int gap_ms, long long declared = -1)
        : body_size_(body_size), chunk_(chunk), gap_ms_(gap_ms), declared_(declared < 0 ? body_size : declared)
    {
        fd_ = listen_on_loopback(0, &port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~stream_server()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    stream_server(const stream_server &) = delete;
    stream_server &operator=(const stream_server &) = delete;

    int port() const { return port_; }
    long long body_sent() const { return sent_; }
    std::string url(const std::string &path = "/t.torrent") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    void serve()
    {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            char buf[4096];
            std::string req;
            while (req.find("\r\n\r\n") == std::string::npos) {
                struct pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 3000) != 1)
                    break;
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                req.append(buf, (size_t)n);
            }
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(declared_) +
                               "\r\nConnection: close\r\n\r\n";
            send(c, head.data(), head.size(), MSG_NOSIGNAL);
            std::string block((size_t)chunk_, 'x');
            for (long long left = body_size_; left > 0 && !stop_;) {
                size_t n = (size_t)std::min<long long>(left, chunk_);
                // A client that stopped reading leaves this send waiting; the
                // time-out ends it.
                struct pollfd q = {c, POLLOUT, 0};
                if (poll(&q, 1, 2000) != 1)
                    break;
                ssize_t w = send(c, block.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    continue;
                if (w <= 0)
                    break;
                sent_ += w;
                left -= w;
                if (gap_ms_ > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms_));
            }
            close(c);
        }
    }

    long long body_size_;
    int chunk_;
    int gap_ms_;
    long long declared_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long long> sent_{0};
    std::thread thread_;
};

}  // namespace kest_test
