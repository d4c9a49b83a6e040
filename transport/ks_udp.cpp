#define ZEL_SOURCE "transport/ks_udp"

#include "transport/ks_udp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "transport/ks_kcp_bind.h"
#include "transport/ks_turn.h"
#include "zelconnect/ks_close.h"
#include "zelconnect/ks_public.h"
#include "zelconnect/ks_ratecontrol.h"

const char ZEL_GREETING_PUNCH_REQUEST[] = "zel-punch-q";
const char ZEL_GREETING_PUNCH_REPLY[] = "zel-punch-ack";
const char ZEL_GREETING_CLOSE[] = "zel-close";
const char ZEL_GREETING_HEARTBEAT[] = "zel-heartbeat";

static_assert(sizeof ZEL_GREETING_PUNCH_REQUEST - 1 == ZEL_PUNCH_REQUEST_LEN, "punch request length");
static_assert(sizeof ZEL_GREETING_PUNCH_REPLY - 1 == ZEL_PUNCH_REPLY_LEN, "punch reply length");
static_assert(sizeof ZEL_GREETING_CLOSE - 1 == ZEL_CLOSE_LEN, "close length");
static_assert(sizeof ZEL_GREETING_HEARTBEAT - 1 == ZEL_HEARTBEAT_LEN, "heartbeat length");

namespace {

const int CONNECTION_TTL = 64;

void xor_with_key(uint8_t out[ZEL_GREETING_CODED], const uint8_t *in, size_t in_len, const uint8_t key[8])
{
    for (size_t i = 0; i < ZEL_GREETING_CODED; i++)
        out[i] = (uint8_t)((i < in_len ? in[i] : 0) ^ key[i % 8]);
}

void set_ttl(int sock, int ttl)
{
    if (sock >= 0)
        setsockopt(sock, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
}

bool same_address(const struct sockaddr_in &a, const struct sockaddr_in &b)
{
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// A greeting goes back the way the one it answers came: through our relay
// when that carried it.
void send_greeting(const zel_connect_t *conn, const char *text, size_t length, const struct sockaddr_in &to,
                   bool via_relay)
{
    uint8_t coded[ZEL_GREETING_CODED];
    if (zel_xor_say_hihello(conn, coded, text) != 0)
        return;
    if (via_relay)
        ks_turn_send(ks_turn_of(conn), coded, length, &to, zel_date());
    else
        sendto(conn->socket, coded, length, MSG_NOSIGNAL, reinterpret_cast<const struct sockaddr *>(&to), sizeof to);
}

void log_path(const zel_connect_t *conn, const struct sockaddr_in &to, bool via_relay)
{
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &to.sin_addr, ip, sizeof ip);
    printf("path to \"%s\" up: %s, peer %s:%u\n", conn->peer_id, via_relay ? "relay" : "direct", ip,
           (unsigned)ntohs(to.sin_port));
    // Once per connection, and what an operator looks for: not left in a buffer.
    fflush(stdout);
}

// The KCP layer's idle tick (protocol 3, path up).
void idle_tick(zel_connect_t *conn, char *buf)
{
    if (conn->protocol == ZEL_PROTOCOL_KCP && conn->connected && conn->transport_recv)
        conn->transport_recv(conn, buf, 0);
}

bool is_greeting(int kind)
{
    return kind == ZEL_GREETING_IS_PUNCH_REQUEST || kind == ZEL_GREETING_IS_PUNCH_REPLY
           || kind == ZEL_GREETING_IS_CLOSE || kind == ZEL_GREETING_IS_HEARTBEAT;
}

// The path is up: fixes the peer's address and tells the owner. A KCP
// connection's clock starts after the owner's callback, so that what it
// queued there leaves in the first flush.
void path_up(zel_connect_t *conn, const struct sockaddr_in &from, bool via_relay)
{
    conn->remote_addr = from;
    conn->path_relay = via_relay ? 1 : 0;
    if (via_relay)
        ks_turn_use_peer(ks_turn_of(conn), &from, zel_date());
    else
        ks_turn_direct_won(ks_turn_of(conn), zel_date());
    if (ks_turn_of(conn) || via_relay)
        log_path(conn, from, via_relay);
    if (conn->protocol != 4 && conn->callback)
        conn->callback(conn, ZEL_EVENT_CONNECTED, conn->usrdata);
    // Atomic: zel_wake reads it on other threads.
    __atomic_store_n(&conn->connected, 1, __ATOMIC_RELEASE);
    if (conn->protocol == ZEL_PROTOCOL_KCP)
        zel_kcp_updata(conn);
}

// A datagram on a connection whose path is not up yet: only a greeting with
// this connection's key counts. Data cannot be taken before the owner has
// its callbacks in place (it would be acknowledged and then lost), and the
// peer's KCP sends it again once the path is up.
void datagram_before_path(zel_connect_t *conn, char *data, int length, const struct sockaddr_in &from,
                          bool via_relay)
{
    if (length != ZEL_PUNCH_REQUEST_LEN && length != ZEL_PUNCH_REPLY_LEN)
        return;
    int kind = zel_check_connect_secretkey(conn, data, (size_t)length);
    if (kind != ZEL_GREETING_IS_PUNCH_REQUEST && kind != ZEL_GREETING_IS_PUNCH_REPLY)
        return;
    // Direct first: a relayed greeting counts only once a direct one has
    // had its time (the peer greets again every second).
    if (via_relay && zel_elapsed_ms(zel_date(), ks_turn_of(conn)->armed_ms) < ks_turn_grace_ms(conn)) {
        ks_turn_t *relay = ks_turn_of(conn);
        if (!relay->held) {
            relay->held_peer = from;
            relay->held = 1;
        }
        return;
    }
    conn->last_active = zel_date();
    if (kind == ZEL_GREETING_IS_PUNCH_REQUEST) {
        if (conn->passive)
            set_ttl(conn->socket, CONNECTION_TTL);
        send_greeting(conn, ZEL_GREETING_PUNCH_REPLY, ZEL_PUNCH_REPLY_LEN, from, via_relay);
    }
    path_up(conn, from, via_relay);
    idle_tick(conn, data);
}

void datagram(zel_connect_t *conn, char *data, int length, const struct sockaddr_in *from, bool via_relay);

// One received datagram (a zero byte after it), the way it came: a relay's
// own message, a relayed datagram or a direct one.
void sort_datagram(zel_connect_t *conn, char *buf, int n, struct sockaddr_in *from)
{
    if (ks_turn_t *relay = ks_turn_of(conn)) {
        uint8_t *payload = nullptr;
        size_t payload_len = 0;
        struct sockaddr_in peer = {};
        int sort = ks_turn_input(relay, reinterpret_cast<uint8_t *>(buf), (size_t)n, from, zel_date(), &payload,
                                 &payload_len, &peer);
        if (sort == KS_TURN_IN_CONSUMED) {
            idle_tick(conn, buf);
            return;
        }
        if (sort == KS_TURN_IN_PAYLOAD) {
            memmove(buf, payload, payload_len);
            buf[payload_len] = '\0';
            datagram(conn, buf, (int)payload_len, &peer, true);
            return;
        }
    }
    zel_udp_datagram(conn, buf, n, from);
}

// Datagrams taken from the socket per wake-up: the wake-up (epoll_wait and
// the event loop's pass) and the receive call are paid once for all of
// them, while one busy connection still yields the loop to the others and
// to the timers soon. Each slot takes a datagram of any size we receive
// whole. One set per thread that reads (the event loop's), on the heap: only
// the pages that datagrams reach become resident.
struct batch {
    char slots[ZEL_RECV_BATCH_MAX][ZEL_DATAGRAM_MAX + 1];
    struct mmsghdr msgs[ZEL_RECV_BATCH_MAX];
    struct iovec iov[ZEL_RECV_BATCH_MAX];
    struct sockaddr_in from[ZEL_RECV_BATCH_MAX];

    // The socket's queued datagrams, at most ZEL_RECV_BATCH_MAX, without waiting:
    // their count, or -1 with errno.
    int receive(int sock)
    {
        memset(msgs, 0, sizeof msgs);
        memset(from, 0, sizeof from);
        for (int i = 0; i < ZEL_RECV_BATCH_MAX; i++) {
            iov[i].iov_base = slots[i];
            iov[i].iov_len = ZEL_DATAGRAM_MAX;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        return recvmmsg(sock, msgs, ZEL_RECV_BATCH_MAX, MSG_DONTWAIT, nullptr);
    }
};

thread_local std::unique_ptr<batch> t_batch;
thread_local bool t_batch_busy;  // a read callback below us holds it

// Without memory for a batch: one datagram per wake-up.
__attribute__((noinline)) void receive_one(zel_connect_t *conn)
{
    char buf[ZEL_DATAGRAM_MAX + 1];
    struct sockaddr_in from = {};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(conn->socket, buf, ZEL_DATAGRAM_MAX, 0, reinterpret_cast<struct sockaddr *>(&from), &from_len);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            buf[0] = '\0';
            idle_tick(conn, buf);
        }
        return;
    }
    buf[n] = '\0';
    sort_datagram(conn, buf, (int)n, &from);
}

// The read event's work: each datagram queued on the socket (a bounded
// batch) goes the way one datagram per wake-up went, the KCP clock advanced
// before each as before, so ACKs leave no later than they did. A datagram
// may end the connection (its user closes it from read_cb): the rest of the
// batch is then dropped, and the close is finished on the next wake-up.
void receive_batch(zel_connect_t *conn)
{
    bool kcp = conn->protocol == ZEL_PROTOCOL_KCP;
    if (kcp && conn->connected)
        zel_kcp_updata(conn);
    if (!t_batch)
        t_batch.reset(new (std::nothrow) batch);
    if (!t_batch || t_batch_busy) {
        receive_one(conn);
        return;
    }
    batch *b = t_batch.get();
    int count = b->receive(conn->socket);
    if (count < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            b->slots[0][0] = '\0';
            idle_tick(conn, b->slots[0]);
        }
        return;
    }
    struct busy_mark {
        busy_mark() { t_batch_busy = true; }
        ~busy_mark() { t_batch_busy = false; }
    } mark;
    for (int i = 0; i < count; i++) {
        if (i > 0) {
            if (__atomic_load_n(&conn->closing, __ATOMIC_ACQUIRE))
                return;
            if (kcp && conn->connected)
                zel_kcp_updata(conn);
        }
        char *buf = b->slots[i];
        int n = (int)b->msgs[i].msg_len;
        buf[n] = '\0';
        sort_datagram(conn, buf, n, &b->from[i]);
    }
}

}  // namespace

int zel_xor_say_hihello(const zel_connect_t *conn, uint8_t out[ZEL_GREETING_CODED], const char *text)
{
    if (!conn)
        return 1;
    size_t len = strnlen(text, ZEL_GREETING_CODED);
    xor_with_key(out, reinterpret_cast<const uint8_t *>(text), len, conn->remote_secretkey);
    return 0;
}

int zel_check_connect_secretkey(const zel_connect_t *conn, const char *data, size_t length)
{
    if (!conn || !data)
        return ZEL_GREETING_BAD_ARGUMENT;
    uint8_t plain[ZEL_GREETING_CODED];
    xor_with_key(plain, reinterpret_cast<const uint8_t *>(data), length < ZEL_GREETING_CODED ? length : 32,
                 conn->secretkey);
    struct {
        const char *text;
        size_t len;
        int result;
    } const order[] = {
        {ZEL_GREETING_PUNCH_REQUEST, ZEL_PUNCH_REQUEST_LEN, ZEL_GREETING_IS_PUNCH_REQUEST},
        {ZEL_GREETING_PUNCH_REPLY, ZEL_PUNCH_REPLY_LEN, ZEL_GREETING_IS_PUNCH_REPLY},
        {ZEL_GREETING_CLOSE, ZEL_CLOSE_LEN, ZEL_GREETING_IS_CLOSE},
        {ZEL_GREETING_HEARTBEAT, ZEL_HEARTBEAT_LEN, ZEL_GREETING_IS_HEARTBEAT},
    };
    for (const auto &g : order)
        if (memcmp(plain, g.text, g.len) == 0)
            return g.result;
    return ZEL_GREETING_NONE;
}

void zel_send_punch_requests(zel_connect_t *conn)
{
    if (!conn)
        return;
    // The timer's punch pass also drives the relay's retransmissions.
    ks_turn_t *relay = ks_turn_of(conn);
    ks_turn_tick(relay, zel_date());
    // A peer that greeted us through the relay during the grace is greeted
    // back that way once it is over (a few times: datagrams get lost).
    if (relay && relay->held && !conn->connected && relay->held_greeted < 5
        && zel_elapsed_ms(zel_date(), relay->armed_ms) >= ks_turn_grace_ms(conn)) {
        relay->held_greeted++;
        send_greeting(conn, ZEL_GREETING_PUNCH_REQUEST, ZEL_PUNCH_REQUEST_LEN, relay->held_peer, true);
    }
    uint8_t coded[ZEL_GREETING_CODED];
    if (zel_xor_say_hihello(conn, coded, ZEL_GREETING_PUNCH_REQUEST) != 0)
        return;
    for (int i = 0; i < ZEL_CANDIDATE_MAX && conn->remote_candidates[i].sin_port != 0; i++) {
        // Counted whether or not the send succeeds: the bound is on what
        // one offer can make this node emit.
        if (__atomic_fetch_add(&conn->punch_sent, 1, __ATOMIC_RELAXED) >= ZEL_PUNCH_DATAGRAMS_MAX)
            return;
        sendto(conn->socket, coded, ZEL_PUNCH_REQUEST_LEN, MSG_NOSIGNAL,
               reinterpret_cast<const struct sockaddr *>(&conn->remote_candidates[i]),
               sizeof conn->remote_candidates[i]);
    }
}

void zel_udp_io(zel_connect_t *conn)
{
    conn->transport_send = zel_udp_send;
    conn->transport_recv = zel_udp_recv;
    conn->transport_close = zel_udp_close;
}

int64_t zel_udp_send(zel_connect_t *conn, const char *data, int length, void *)
{
    if (!conn || !data || length < 0)
        return -1;
    ssize_t n;
    if (conn->path_relay)
        n = ks_turn_send(ks_turn_of(conn), reinterpret_cast<const uint8_t *>(data), (size_t)length,
                         &conn->remote_addr, zel_date());
    else
        n = sendto(conn->socket, data, (size_t)length, MSG_NOSIGNAL,
                       reinterpret_cast<const struct sockaddr *>(&conn->remote_addr), sizeof conn->remote_addr);
    if (conn->send_rc)
        zel_rcTransferred(conn->send_rc, (int)n);
    return n;
}

void zel_udp_send_burst(zel_connect_t *conn, const char *const *data, const int *lengths, int count)
{
    if (!conn || !data || !lengths)
        return;
    // A relayed datagram is wrapped on its own.
    if (conn->path_relay || count < 2) {
        for (int i = 0; i < count; i++)
            zel_udp_send(conn, data[i], lengths[i], nullptr);
        return;
    }
    struct mmsghdr msgs[ZEL_SEND_BURST_MAX];
    struct iovec iov[ZEL_SEND_BURST_MAX];
    for (int at = 0; at < count; at += ZEL_SEND_BURST_MAX) {
        const int n = count - at < ZEL_SEND_BURST_MAX ? count - at : ZEL_SEND_BURST_MAX;
        memset(msgs, 0, sizeof msgs);
        for (int i = 0; i < n; i++) {
            iov[i].iov_base = const_cast<char *>(data[at + i]);
            iov[i].iov_len = lengths[at + i] > 0 ? (size_t)lengths[at + i] : 0;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &conn->remote_addr;
            msgs[i].msg_hdr.msg_namelen = sizeof conn->remote_addr;
        }
        // Each datagram is tried once, as one sendto each would be: the
        // call stops at the first that fails, which is then passed over.
        for (int i = 0; i < n;) {
            int sent = sendmmsg(conn->socket, msgs + i, (unsigned)(n - i), MSG_NOSIGNAL);
            if (sent < 0 && errno == ENOSYS) {
                for (; i < n; i++)
                    zel_udp_send(conn, data[at + i], lengths[at + i], nullptr);
                break;
            }
            if (sent <= 0) {
                if (conn->send_rc)
                    zel_rcTransferred(conn->send_rc, -1);
                i++;
                continue;
            }
            for (int k = i; k < i + sent; k++)
                if (conn->send_rc)
                    zel_rcTransferred(conn->send_rc, (int)msgs[k].msg_len);
            i += sent;
        }
    }
}

int zel_udp_recv(zel_connect_t *conn, char *data, int length)
{
    if (conn && conn->read_cb)
        conn->read_cb(conn, conn->usrdata, data, length);
    return length;
}

void zel_udp_close(zel_connect_t *conn)
{
    if (!conn)
        return;
    ks_turn_drop(conn);
    if (conn->socket >= 0)
        close(conn->socket);
    conn->socket = -1;
    if (conn->recv_event) {
        event_del(conn->recv_event);
        event_free(conn->recv_event);
        conn->recv_event = nullptr;
    }
    if (conn->close_free)
        free(conn);
}

int64_t zel_choice_and_connect_protocol(zel_ctx_t *ctx, zel_connect_t *conn, const struct sockaddr_in *bind_addr,
                                        const struct sockaddr_in *remote_candidates)
{
    if (!ctx || !conn || !bind_addr)
        return -1;
    if (conn->protocol == ZEL_PROTOCOL_UDP)
        return zel_create_udp(ctx, conn, bind_addr, remote_candidates);
    if (conn->protocol == ZEL_PROTOCOL_KCP)
        return zel_create_kcp(ctx, conn, bind_addr, remote_candidates);
    // No transport for this protocol: its owner hears of it instead of
    // waiting for an event that cannot come.
    printf("protocol %d has no transport\n", conn->protocol);
    if (conn->callback)
        conn->callback(conn, ZEL_EVENT_ERROR, conn->usrdata);
    return -1;
}

int64_t zel_create_udp(zel_ctx_t *ctx, zel_connect_t *conn, const struct sockaddr_in *bind_addr,
                       const struct sockaddr_in *remote_candidates)
{
    if (!conn || !ctx)
        return -1;
    conn->ctx = ctx;
    if (conn->socket < 0) {
        ZEL_LOCK(&ctx->mutex);
        int sock = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in any = {};
        any.sin_family = AF_INET;
        const struct sockaddr_in *at = bind_addr ? bind_addr : &any;
        if (sock >= 0 && bind(sock, reinterpret_cast<const struct sockaddr *>(at), sizeof *at) != 0) {
            close(sock);
            sock = -1;
        }
        conn->socket = sock;
        ZEL_UNLOCK(&ctx->mutex);
        if (sock < 0) {
            if (conn->callback)
                conn->callback(conn, ZEL_EVENT_ERROR, conn->usrdata);
            return -1;
        }
    }
    fcntl(conn->socket, F_SETFL, fcntl(conn->socket, F_GETFL) | O_NONBLOCK);
    if (remote_candidates)
        memcpy(conn->remote_candidates, remote_candidates, sizeof conn->remote_candidates);
    // Before the first greeting: the peer's greetings to our relayed
    // address pass the server only once it lets the peer's addresses in.
    ks_turn_permit(ks_turn_of(conn), conn->remote_candidates, ZEL_CANDIDATE_MAX, zel_date());
    zel_send_punch_requests(conn);
    conn->last_active = zel_date();
    if (conn->protocol == ZEL_PROTOCOL_UDP)
        zel_udp_io(conn);
    ks_turn_wrap_close(conn);
    if (zel_add_event(ctx, conn) != 0) {
        if (conn->callback)
            conn->callback(conn, ZEL_EVENT_ERROR, conn->usrdata);
        return -1;
    }
    return 0;
}

int zel_add_event(zel_ctx_t *ctx, zel_connect_t *conn)
{
    ZEL_LOCK(&ctx->mutex);
    conn->recv_event = event_new(ctx->event_base, conn->socket, EV_READ | EV_PERSIST, zel_udp_event_callback, conn);
    if (conn->recv_event && conn->protocol == ZEL_PROTOCOL_KCP)
        conn->kcp_event = zel_kcp_clock_event(ctx->event_base, conn);
    if (!conn->recv_event || (conn->protocol == ZEL_PROTOCOL_KCP && !conn->kcp_event)) {
        printf("connect->recv_event = %p, errno = %d!\n", static_cast<void *>(conn->recv_event), errno);
        if (conn->recv_event)
            event_free(conn->recv_event);
        conn->recv_event = nullptr;
        ZEL_UNLOCK(&ctx->mutex);
        return -1;
    }
    // No time-out: a KCP connection's clock has a timer of its own.
    event_add(conn->recv_event, nullptr);
    ZEL_UNLOCK(&ctx->mutex);
    zel_insert_watchdog_list(ctx, conn);
    return 0;
}

void zel_udp_event_callback(int, short, void *arg)
{
    auto *conn = static_cast<zel_connect_t *>(arg);
    if (!conn)
        return;
    if (__atomic_load_n(&conn->closing, __ATOMIC_ACQUIRE)) {
        // A claimed close is finished here, on the thread of the record's
        // callbacks; while a library thread still pins the record, that
        // thread finishes it and this wake-up only leaves the socket alone.
        if (zel_close_due(conn)) {
            zel_close_finish(conn);
            printf("zel_disconnect!\n");
        }
        return;
    }
    receive_batch(conn);
}

void zel_udp_datagram(zel_connect_t *conn, char *data, int length, const struct sockaddr_in *from)
{
    datagram(conn, data, length, from, false);
}

namespace {

void datagram(zel_connect_t *conn, char *data, int length, const struct sockaddr_in *from, bool via_relay)
{
    if (!conn || !data || length < 0 || !from)
        return;
    if (!conn->connected) {
        datagram_before_path(conn, data, length, *from, via_relay);
        return;
    }
    // Once the path is up only the peer's address, the same way, speaks for
    // the connection.
    if (!same_address(*from, conn->remote_addr) || via_relay != (conn->path_relay != 0))
        return;
    bool kcp = conn->protocol == ZEL_PROTOCOL_KCP;
    if (length == ZEL_PUNCH_REPLY_LEN && (kcp || conn->protocol == ZEL_PROTOCOL_UDP)
        && is_greeting(zel_check_connect_secretkey(conn, data, (size_t)length))) {
        idle_tick(conn, data);
        return;
    }
    // A punch request after the path is up means the peer missed our reply
    // and cannot connect without one. No KCP segment is 11 bytes long, so
    // answering it takes nothing from the transport.
    if (length == ZEL_PUNCH_REQUEST_LEN && kcp
        && zel_check_connect_secretkey(conn, data, (size_t)length) == ZEL_GREETING_IS_PUNCH_REQUEST) {
        send_greeting(conn, ZEL_GREETING_PUNCH_REPLY, ZEL_PUNCH_REPLY_LEN, *from, via_relay);
        idle_tick(conn, data);
        return;
    }
    if (!conn->transport_recv)
        return;
    conn->last_active = zel_date();
    conn->transport_recv(conn, data, length);
}

}  // namespace
