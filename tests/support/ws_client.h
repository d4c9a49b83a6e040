// Test support: a raw websocket client on loopback with exact control of the
// frames it sends (fragments, several objects per frame, oversized frames)
// and a frame decoder that reports each received message with its frame
// count. Blocking, with bounded waits; for tests and benchmarks.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace kest_test {

enum { WS_TEXT = 1, WS_CONTINUATION = 0, WS_CLOSE = 8, WS_PING = 9, WS_PONG = 10 };

// One client-to-server frame: masked, as the protocol requires of clients.
inline std::string ws_frame(const std::string &payload, int opcode = WS_TEXT, bool fin = true)
{
    std::string f;
    f += (char)((fin ? 0x80 : 0) | (opcode & 0x0f));
    size_t n = payload.size();
    if (n < 126) {
        f += (char)(0x80 | n);
    } else if (n < 65536) {
        f += (char)(0x80 | 126);
        f += (char)(n >> 8);
        f += (char)(n & 0xff);
    } else {
        f += (char)(0x80 | 127);
        for (int i = 7; i >= 0; i--)
            f += (char)((uint64_t)n >> (8 * i));
    }
    const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    f.append((const char *)mask, 4);
    for (size_t i = 0; i < n; i++)
        f += (char)(payload[i] ^ mask[i % 4]);
    return f;
}

// Decodes server frames from a byte stream; feed bytes, take messages.
class ws_decoder {
public:
    void feed(const char *data, size_t n) { buf_.append(data, n); }
    // The next complete message (fragments joined) and its frame count;
    // false when none is complete yet. Control frames are reported with
    // their opcode and never joined.
    bool next(std::string *message, int *frames, int *opcode)
    {
        for (;;) {
            if (buf_.size() < 2)
                return false;
            const unsigned char *b = (const unsigned char *)buf_.data();
            bool fin = b[0] & 0x80;
            int op = b[0] & 0x0f;
            uint64_t len = b[1] & 0x7f;
            size_t head = 2;
            if (len == 126) {
                if (buf_.size() < 4)
                    return false;
                len = ((uint64_t)b[2] << 8) | b[3];
                head = 4;
            } else if (len == 127) {
                if (buf_.size() < 10)
                    return false;
                len = 0;
                for (int i = 0; i < 8; i++)
                    len = (len << 8) | b[2 + i];
                head = 10;
            }
            if (b[1] & 0x80)
                head += 4;  // servers do not mask, but skip a mask if one comes
            if (buf_.size() < head + len)
                return false;
            std::string payload = buf_.substr(head, (size_t)len);
            buf_.erase(0, head + (size_t)len);
            if (op >= 8) {
                *message = payload;
                *frames = 1;
                *opcode = op;
                return true;
            }
            partial_ += payload;
            partial_frames_++;
            if (op != WS_CONTINUATION)
                partial_op_ = op;
            if (!fin)
                continue;
            *message = partial_;
            *frames = partial_frames_;
            *opcode = partial_op_;
            partial_.clear();
            partial_frames_ = 0;
            return true;
        }
    }

private:
    std::string buf_, partial_;
    int partial_frames_ = 0;
    int partial_op_ = WS_TEXT;
};

class ws_client {
public:
    ws_client() = default;
    ~ws_client()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    ws_client(const ws_client &) = delete;
    ws_client &operator=(const ws_client &) = delete;

    // Opens the websocket (HTTP upgrade) on 127.0.0.1:port; true on "101".
    bool open(int port, const std::string &path = "/ws", const std::string &protocol = "my-echo-protocol",
              int timeout_ms = 5000)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        if (connect(fd_, (struct sockaddr *)&a, sizeof a) != 0)
            return false;
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        if (!protocol.empty())
            req += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
        req += "\r\n";
        if (!send_raw(req))
            return false;
        std::string head;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (head.find("\r\n\r\n") == std::string::npos) {
            char c;
            if (!wait_readable(deadline) || recv(fd_, &c, 1, 0) != 1)
                return false;
            head += c;
        }
        return head.compare(0, 12, "HTTP/1.1 101") == 0;
    }

    bool send_raw(const std::string &bytes)
    {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += (size_t)n;
        }
        return true;
    }
    bool send_text(const std::string &text) { return send_raw(ws_frame(text)); }

    // The next data message within timeout_ms (pings are answered, pongs
    // skipped); false on time-out or when the server closed.
    bool receive(std::string *message, int *frames, int timeout_ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int op = 0;
            while (dec_.next(message, frames, &op)) {
                if (op == WS_CLOSE) {
                    closed_ = true;
                    return false;
                }
                if (op == WS_PING) {
                    send_raw(ws_frame(*message, WS_PONG));
                    continue;
                }
                if (op == WS_PONG)
                    continue;
                return true;
            }
            if (closed_ || !wait_readable(deadline))
                return false;
            char buf[65536];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                return false;
            }
            dec_.feed(buf, (size_t)n);
        }
    }
    // True once the server has closed the connection (close frame or end of
    // stream) within timeout_ms.
    bool closed_within(int timeout_ms)
    {
        std::string m;
        int f;
        while (receive(&m, &f, timeout_ms)) {
        }
        return closed_;
    }
    int fd() const { return fd_; }

private:
    bool wait_readable(std::chrono::steady_clock::time_point deadline)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        struct pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, (int)left.count()) == 1;
    }

    int fd_ = -1;
    bool closed_ = false;
    ws_decoder dec_;
};

}  // namespace kest_test
