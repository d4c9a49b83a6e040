// Fuzz target for the datagram path of a connection (transport/ks_udp and
// transport/ks_kcp_bind): greetings before the path is up, then data, as the
// read callback hands every received datagram to zel_udp_datagram.
//
// One connection record (no socket: greeting replies go nowhere, its KCP
// output is captured) with a fixed key, and a peer KCP control block with the
// same channel id. The input is a script:
//   byte 0      flags: bit 0 plain UDP (protocol 1) instead of KCP, bit 1 the
//               answering side; bytes 1..4 the start clock (reaches the wrap)
//   then ops    each one byte, followed by its operands:
//     0  raw datagram from the peer's address: length (2 bytes) + bytes
//     1  raw datagram from a stranger's address: the same
//     2  greeting: one byte (bits 0-1 request, reply, heartbeat, close;
//        bit 2 the wrong key; bit 3 from the stranger)
//     3  clock step: 2 bytes of ms; the connection's clock and the peer's run
//     4  the peer sends: 2 bytes of length, a counting pattern
//     5  exchange: the peer's datagrams go to the connection from the peer's
//        address (a mask byte drops some), the connection's to the peer
//     6  the connection sends: 2 bytes of length
//     7  the connection is closed
// Checks: nothing is delivered before the path is up or after the close; the
// peer's address never changes once up; a stranger's datagrams change
// nothing (the stranger, or the peer when the stranger's greeting came
// first); a KCP connection's every peer datagram is followed by an idle
// tick; unless raw datagrams from the remote address were injected after
// the path came up, the bytes delivered are exactly a prefix of what the peer
// sent, in messages of at most 1375 bytes; every datagram the connection
// emits fits the MTU.
#include <arpa/inet.h>
#include <stddef.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "transport/ks_kcp_bind.h"
#include "transport/ks_udp.h"
#include "zelconnect/ks_public.h"
#include "zelconnect/ks_public_test.h"

namespace {

#define CHECK(cond)            \
    do {                       \
        if (!(cond))           \
            __builtin_trap();  \
    } while (0)

const size_t kMaxPending = 4096;
const uint8_t kKey[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

uint64_t g_now;
uint64_t fake_now() { return g_now; }

struct state {
    zel_connect_t conn = {};
    ikcp_ctl_t *peer = nullptr;
    std::vector<std::string> conn_out;  // datagrams the connection emitted
    std::vector<std::string> peer_out;  // datagrams the peer emitted
    std::string peer_sent;              // the peer's byte stream
    uint8_t pattern = 0;
    size_t delivered_count = 0;         // bytes handed to read_cb
    size_t matched = 0;                 // of them, checked against what the peer sent
    size_t ticks = 0;
    size_t calls = 0;
    bool clean = true;                  // no raw datagrams from remote_addr since the path came up
    bool closed = false;
    struct sockaddr_in peer_addr = {};
    struct sockaddr_in stranger = {};
};

state *g;

int on_read(zel_connect_t *, void *, char *data, int length)
{
    CHECK(length >= 0);
    CHECK(g->conn.connected && !g->closed);
    g->calls++;
    if (length == 0) {
        g->ticks++;
        return 0;
    }
    g->delivered_count += (size_t)length;
    if (g->conn.protocol != ZEL_PROTOCOL_KCP || !g->clean)
        return 0;
    // Checked against what the peer sent as it arrives.
    CHECK(length <= ZEL_KCP_PIECE);
    CHECK(g->matched + (size_t)length <= g->peer_sent.size());
    CHECK(memcmp(data, g->peer_sent.data() + g->matched, (size_t)length) == 0);
    g->matched += (size_t)length;
    return 0;
}

int conn_output(const char *buf, int len, ikcp_ctl_t *, void *)
{
    CHECK(len > 0 && len <= 1400);
    if (g->conn_out.size() < kMaxPending)
        g->conn_out.emplace_back(buf, (size_t)len);
    return len;
}

int peer_output(const char *buf, int len, ikcp_ctl_t *, void *)
{
    CHECK(len > 0 && len <= 1400);
    if (g->peer_out.size() < kMaxPending)
        g->peer_out.emplace_back(buf, (size_t)len);
    return len;
}

// Hands one datagram to the connection as the read callback does: the
// clock first when the path is up, then an exact-size copy with a zero byte
// after it.
void arrive(const char *bytes, size_t length, bool stranger)
{
    zel_connect_t &c = g->conn;
    // A closed plain UDP connection has no read event left to receive with;
    // a closed KCP one is still fed, and must deliver nothing.
    if (g->closed && c.protocol != ZEL_PROTOCOL_KCP)
        return;
    bool was_up = c.connected != 0;
    struct sockaddr_in before = c.remote_addr;
    size_t delivered_before = g->delivered_count;
    size_t ticks_before = g->ticks;
    if (c.protocol == ZEL_PROTOCOL_KCP && c.connected && !g->closed)
        zel_kcp_updata(&c);
    std::vector<char> buf(bytes, bytes + length);
    buf.push_back('\0');
    const struct sockaddr_in *from = stranger ? &g->stranger : &g->peer_addr;
    zel_udp_datagram(&c, buf.data(), (int)length, from);
    if (was_up) {
        CHECK(memcmp(&before, &c.remote_addr, sizeof before) == 0);
        // Whoever's greeting brought the path up is the peer from then on.
        if (from->sin_port != before.sin_port)
            CHECK(g->delivered_count == delivered_before && g->ticks == ticks_before);
        else if (c.protocol == ZEL_PROTOCOL_KCP && !g->closed)
            CHECK(g->ticks > ticks_before);
    } else if (c.connected) {
        // Only a greeting brings the path up; it comes from its sender.
        CHECK(length == ZEL_PUNCH_REQUEST_LEN || length == ZEL_PUNCH_REPLY_LEN);
        CHECK(c.remote_addr.sin_port == (stranger ? g->stranger.sin_port : g->peer_addr.sin_port));
    } else {
        CHECK(g->calls == 0);
    }
}

bool take(const uint8_t *p, const uint8_t *end, size_t n)
{
    return (size_t)(end - p) >= n;
}

uint16_t u16(const uint8_t *&p)
{
    uint16_t v = (uint16_t)(p[0] | (p[1] << 8));
    p += 2;
    return v;
}

void greeting(uint8_t how)
{
    static const char *const texts[] = {ZEL_GREETING_PUNCH_REQUEST, ZEL_GREETING_PUNCH_REPLY, ZEL_GREETING_CLOSE,
                                        ZEL_GREETING_HEARTBEAT};
    static const int lengths[] = {ZEL_PUNCH_REQUEST_LEN, ZEL_PUNCH_REPLY_LEN, ZEL_CLOSE_LEN, ZEL_HEARTBEAT_LEN};
    zel_connect_t sender = {};
    memcpy(sender.remote_secretkey, kKey, sizeof kKey);
    if (how & 4)
        sender.remote_secretkey[how % 8] ^= 0x5a;
    uint8_t coded[ZEL_GREETING_CODED];
    zel_xor_say_hihello(&sender, coded, texts[how & 3]);
    arrive(reinterpret_cast<const char *>(coded), (size_t)lengths[how & 3], (how & 8) != 0);
}

void exchange(uint8_t mask)
{
    std::vector<std::string> to_conn, to_peer;
    to_conn.swap(g->peer_out);
    to_peer.swap(g->conn_out);
    for (size_t i = 0; i < to_conn.size(); i++)
        if (!(mask >> (i % 8) & 1))
            arrive(to_conn[i].data(), to_conn[i].size(), false);
    for (const std::string &d : to_peer)
        ikcp_input(g->peer, d.data(), (long)d.size());
    char sink[1400];
    while (ikcp_recv(g->peer, sink, sizeof sink) > 0) {
    }
}


void run(const uint8_t *p, const uint8_t *end)
{
    zel_connect_t &c = g->conn;
    while (p < end) {
        uint8_t op = *p++;
        bool up_before = c.connected != 0;
        switch (op & 7) {
        case 0:
        case 1: {
            if (!take(p, end, 2))
                return;
            size_t n = u16(p) % 2048;
            if ((size_t)(end - p) < n)
                n = (size_t)(end - p);
            const struct sockaddr_in &from = (op & 7) == 1 ? g->stranger : g->peer_addr;
            if (up_before && from.sin_port == c.remote_addr.sin_port)
                g->clean = false;
            arrive(reinterpret_cast<const char *>(p), n, (op & 7) == 1);
            p += n;
            break;
        }
        case 2:
            if (!take(p, end, 1))
                return;
            greeting(*p++);
            break;
        case 3:
            if (!take(p, end, 2))
                return;
            g_now += u16(p);
            if (c.connected && !g->closed)
                zel_kcp_updata(&c);
            ikcp_update(g->peer, (uint32_t)g_now);
            break;
        case 4: {
            if (!take(p, end, 2))
                return;
            size_t n = u16(p) % 8192;
            std::string data;
            for (size_t i = 0; i < n; i++)
                data.push_back((char)g->pattern++);
            for (size_t at = 0; at < n; at += ZEL_KCP_PIECE) {
                size_t piece = n - at < ZEL_KCP_PIECE ? n - at : ZEL_KCP_PIECE;
                if (ikcp_send(g->peer, data.data() + at, (int)piece) == 0)
                    g->peer_sent.append(data, at, piece);
            }
            break;
        }
        case 5:
            if (!take(p, end, 1))
                return;
            exchange(*p++);
            break;
        case 6: {
            if (!take(p, end, 2))
                return;
            size_t n = u16(p) % 8192;
            std::string data(n, 'x');
            int64_t got = c.transport_send(&c, data.data(), (int)n, nullptr);
            if (c.protocol == ZEL_PROTOCOL_KCP)
                CHECK(got == (g->closed ? 0 : (int64_t)n));
            break;
        }
        case 7:
            if (!g->closed && c.transport_close) {
                c.transport_close(&c);
                g->closed = true;
            }
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    state s;
    g = &s;
    g_now = (uint64_t)data[1] | ((uint64_t)data[2] << 8) | ((uint64_t)data[3] << 16) | ((uint64_t)data[4] << 24);
    zel_set_clock_for_test(fake_now);
    s.peer_addr.sin_family = AF_INET;
    s.peer_addr.sin_addr.s_addr = htonl(0xc6336402);  // 198.51.100.2
    s.peer_addr.sin_port = htons(40000);
    s.stranger = s.peer_addr;
    s.stranger.sin_port = htons(40001);

    zel_connect_t &c = s.conn;
    c.socket = -1;
    c.protocol = (data[0] & 1) ? ZEL_PROTOCOL_UDP : ZEL_PROTOCOL_KCP;
    c.passive = (data[0] >> 1) & 1;
    snprintf(c.peer_id, sizeof c.peer_id, "02:00:00:00:00:0b");
    memcpy(c.secretkey, kKey, sizeof kKey);
    c.read_cb = on_read;
    char self[32];
    zel_get_ctx_id(nullptr, self);
    if (c.protocol == ZEL_PROTOCOL_KCP) {
        CHECK(zel_kcp_attach(nullptr, &c) == 0);
        static_cast<ikcp_ctl_t *>(c.extend_data)->output = conn_output;
    } else {
        zel_udp_io(&c);
    }
    s.peer = ikcp_create(zel_kcp_channel_id(self, c.peer_id), nullptr);
    CHECK(s.peer);
    s.peer->output = peer_output;
    ikcp_wndsize(s.peer, ZEL_KCP_WINDOW, ZEL_KCP_WINDOW);
    ikcp_nodelay(s.peer, 1, ZEL_KCP_INTERVAL, ZEL_KCP_FAST_RESEND, 1);
    ikcp_update(s.peer, (uint32_t)g_now);

    run(data + 5, data + size);
    // For looking at what a seed reaches.
    if (getenv("FUZZ_DATAGRAM_VERBOSE"))
        fprintf(stderr, "connected %d, delivered %zu of %zu bytes in %zu calls (%zu ticks), emitted %zu pending\n",
                c.connected, s.delivered_count, s.peer_sent.size(), s.calls, s.ticks, s.conn_out.size());

    if (!s.closed && c.transport_close)
        c.transport_close(&c);
    if (c.kcp_lock_ready)
        pthread_mutex_destroy(&c.kcp_lock);
    ikcp_release(s.peer);
    zel_set_clock_for_test(nullptr);
    g = nullptr;
    return 0;
}
