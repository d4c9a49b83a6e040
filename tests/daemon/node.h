// Test support for whole-node tests: a UDP controller socket, the lab
// servers' paths, free TCP ports and info-hash texts of test torrents.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "engine/sha1.h"
#include "tests/common/slack.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/make_torrent.h"
#include "tests/support/process.h"

namespace kest_test {

const std::string kKestdPath = std::string(KEST_BINARY_DIR) + "/daemon/kestd";
const std::string kKestctlPath = std::string(KEST_BINARY_DIR) + "/tools/kestctl/kestctl";
const std::string kApiPath = std::string(KEST_BINARY_DIR) + "/lab/api/kest-api";
const std::string kMonitorPath = std::string(KEST_BINARY_DIR) + "/lab/monitor/kest-monitor";

// A controller's socket talking to one node's command port.
struct controller {
    explicit controller(int port)
    {
        // The socket is neither bound nor connected: the first send gives it a local port, and the
        // node's replies come back to that port.
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons((uint16_t)port);
    }
    ~controller() { close(fd); }
    controller(const controller &) = delete;
    controller &operator=(const controller &) = delete;

    void send(const std::string &text)
    {
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    }
    // The next reply datagram, or "" after timeout_ms.
    std::string receive(int timeout_ms)
    {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return "";
        // Large enough for any UDP datagram, so replies are not cut. It is static and shared by
        // all controllers, so receive() must not run in two threads at once; the returned string
        // is a copy.
        static char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }
    // Returns the next datagram without matching it to the request, so read each reply before
    // asking again.
    std::string request(const std::string &text, int timeout_ms = 10000)
    {
        send(text);
        return receive((int)kest_slack_ms((uint64_t)timeout_ms));
    }
    // Waits until the node answers at all.
    bool wait_ready(int timeout_ms = 5000)
    {
        // By default 5000 / 200 = 25 attempts without slack. Each attempt sends a new question,
        // since a datagram sent before the node has bound its port is lost.
        for (int waited = 0; waited < (int)kest_slack_ms((uint64_t)timeout_ms); waited += 200)
            if (!request("{\"q\":\"ask\"}", 200).empty())
                return true;
        return false;
    }
    int fd;
    struct sockaddr_in to = {};
};

// The information reply of the command channel.
inline std::string info_reply(bool yes, const std::string &m)
{
    // Tests can compare this text byte for byte, so its spaces and line breaks matter. m is
    // inserted without escaping.
    return std::string("{\n        \"r\":\"") + (yes ? "yes" : "no") + "\",\n        \"m\":\"" + m + "\"\n        }\n";
}

// The info hash as 40 lowercase hex digits: the SHA-1 of the bencoded info value alone, not of the
// whole torrent.
inline std::string hash_hex(const torrent_spec &spec)
{
    std::string info = info_value(spec);
    SHA1_CTX ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, info.data(), info.size());
    uint8_t d[20];
    sha1_finish(&ctx, d);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// One file of 70000 bytes, which is 4 * 16384 + 4464, so it does not end on a 16 KiB boundary. The
// seed goes into both name and content, so use different seeds for distinct torrents.
inline torrent_spec small_torrent(unsigned seed)
{
    torrent_spec spec;
    spec.name = "file" + std::to_string(seed) + ".bin";
    spec.files.push_back({"", random_bytes(70000, seed)});
    return spec;
}

inline int free_tcp_port()
{
    return free_port(SOCK_STREAM);
}

// True once something accepts TCP connections on the loopback port.
inline bool wait_tcp(int port, int timeout_ms = 5000)
{
    for (int waited = 0; waited < (int)kest_slack_ms((uint64_t)timeout_ms); waited += 50) {
        // A new socket for each attempt, because the state of a socket after a failed connect() is
        // unspecified. The server may see a connection that closes without sending anything.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        bool ok = connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
        close(s);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace kest_test
