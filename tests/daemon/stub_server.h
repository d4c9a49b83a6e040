// Test support: a scripted TCP server on loopback. Each connection gets the
// next canned answer (the last one repeats) after its request has arrived;
// requests and connection counts are recorded.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kest_test {

class stub_server {
public:
    // port 0 picks a free port.
    explicit stub_server(std::vector<std::string> answers, int port = 0) : answers_(std::move(answers))
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        bound_ = bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 16) == 0;
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<struct sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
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

}  // namespace kest_test
