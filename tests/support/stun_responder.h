// Test support: a classic (RFC 3489) STUN server on loopback, run in a child
// process of the test program (forked at start, so the test process keeps a
// single thread for death tests), so that nothing a test starts (a library
// context, a kestd child) asks public STUN servers or waits on DNS. The child
// ends when the responder is destroyed (SIGTERM by PID) or when its parent
// dies (PR_SET_PDEATHSIG).
//
// It listens on 127.0.0.1:P (primary) and answers binding requests with
// MAPPED-ADDRESS (the request's source), SOURCE-ADDRESS and CHANGED-ADDRESS
// (127.0.0.2:Q). It honours CHANGE-REQUEST: change address and port answers
// from 127.0.0.2:Q, change port from the receiving address's port Q (or P
// when the request came to Q). Anything else (keep-alives "W-L") is ignored.
// A host on loopback is thus "Open-FullCone" (type 0).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace kest_test {

class stun_responder {
public:
    stun_responder()
    {
        // Two ports free on both addresses; a few tries when another process
        // takes one in between.
        for (int attempt = 0; attempt < 20 && !ready_; attempt++)
            ready_ = open_sockets();
        if (ready_) {
            pid_t parent = getpid();
            pid_ = fork();
            if (pid_ == 0) {
                prctl(PR_SET_PDEATHSIG, SIGTERM);
                if (getppid() != parent)
                    _exit(0);
                serve(parent);
                _exit(0);
            }
            ready_ = pid_ > 0;
        }
        close_sockets();  // the child has them
    }
    ~stun_responder()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    stun_responder(const stun_responder &) = delete;
    stun_responder &operator=(const stun_responder &) = delete;

    bool ready() const { return ready_; }
    int port() const { return port_[0]; }
    // "127.0.0.1:P", the value for KEST_STUN_SERVERS.
    std::string server() const { return "127.0.0.1:" + std::to_string(port_[0]); }

private:
    // socks_[a * 2 + p]: address a (0 = 127.0.0.1, 1 = 127.0.0.2), port p (0 = P, 1 = Q).
    static uint32_t address(int a) { return a == 0 ? 0x7f000001u : 0x7f000002u; }

    void close_sockets()
    {
        for (int &s : socks_) {
            if (s >= 0)
                close(s);
            s = -1;
        }
    }

    bool open_sockets()
    {
        close_sockets();
        for (int p = 0; p < 2; p++) {
            port_[p] = 0;
            for (int a = 0; a < 2; a++) {
                int s = socket(AF_INET, SOCK_DGRAM, 0);
                struct sockaddr_in at = {};
                at.sin_family = AF_INET;
                at.sin_addr.s_addr = htonl(address(a));
                at.sin_port = htons((uint16_t)port_[p]);
                if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&at), sizeof at) != 0) {
                    if (s >= 0)
                        close(s);
                    return false;
                }
                socklen_t len = sizeof at;
                getsockname(s, reinterpret_cast<struct sockaddr *>(&at), &len);
                port_[p] = ntohs(at.sin_port);
                socks_[a * 2 + p] = s;
            }
        }
        return true;
    }

    static void put16(std::string *out, uint16_t v)
    {
        out->push_back((char)(v >> 8));
        out->push_back((char)v);
    }
    static void put_address(std::string *out, uint16_t type, uint32_t addr, uint16_t port)
    {
        put16(out, type);
        put16(out, 8);
        out->push_back(0);
        out->push_back(1);
        put16(out, port);
        for (int i = 3; i >= 0; i--)
            out->push_back((char)(addr >> (8 * i)));
    }

    void answer(int a, int p, const uint8_t *req, ssize_t n, const struct sockaddr_in &from)
    {
        if (n < 20 || req[0] != 0 || req[1] != 1)
            return;
        size_t body = (size_t)(req[2] << 8 | req[3]);
        int flags = 0;
        for (size_t at = 20; at + 4 <= 20 + body && at + 4 <= (size_t)n;) {
            uint16_t type = (uint16_t)(req[at] << 8 | req[at + 1]);
            uint16_t len = (uint16_t)(req[at + 2] << 8 | req[at + 3]);
            if (type == 3 && len == 4 && at + 8 <= (size_t)n)
                flags = req[at + 7];
            at += 4 + ((len + 3u) & ~3u);
        }
        int ra = (flags & 4) ? 1 - a : a;
        int rp = (flags & 2) ? 1 - p : p;
        std::string attrs;
        put_address(&attrs, 0x0001, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
        put_address(&attrs, 0x0004, address(ra), (uint16_t)port_[rp]);
        put_address(&attrs, 0x0005, address(1), (uint16_t)port_[1]);
        std::string msg;
        put16(&msg, 0x0101);
        put16(&msg, (uint16_t)attrs.size());
        msg.append(reinterpret_cast<const char *>(req + 4), 16);
        msg += attrs;
        sendto(socks_[ra * 2 + rp], msg.data(), msg.size(), 0, reinterpret_cast<const struct sockaddr *>(&from),
               sizeof from);
    }

    // The child's loop, until SIGTERM or the parent's end.
    void serve(pid_t parent)
    {
        while (getppid() == parent) {
            struct pollfd fds[4];
            for (int i = 0; i < 4; i++)
                fds[i] = {socks_[i], POLLIN, 0};
            if (poll(fds, 4, 50) <= 0)
                continue;
            for (int i = 0; i < 4; i++) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                uint8_t buf[600];
                struct sockaddr_in from = {};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(socks_[i], buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&from), &len);
                if (n > 0)
                    answer(i / 2, i % 2, buf, n, from);
            }
        }
    }

    int socks_[4] = {-1, -1, -1, -1};
    int port_[2] = {0, 0};
    bool ready_ = false;
    pid_t pid_ = -1;
};

}  // namespace kest_test
