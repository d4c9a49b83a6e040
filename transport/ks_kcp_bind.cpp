// The KCP engine (transport/ks_kcp.cpp) stays a pure protocol engine, with
// no I/O, clock or lock, so that it is fuzzed and simulated on its own; its
// binding to connections lives here, in the same module.
#define ZEL_SOURCE "transport/ks_kcp"

#include "transport/ks_kcp_bind.h"

#include <event2/event.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "transport/ks_kcp_profile.h"
#include "transport/ks_udp.h"
#include "zelconnect/ks_public.h"
#include "zelconnect/ks_ratecontrol.h"

namespace {

// The connection's own lock, traced like the library lock.
class kcp_guard {
public:
    explicit kcp_guard(zel_connect_t *conn, const char *func, int line) : conn_(conn), func_(func)
    {
        zel_mutex_lock(&conn_->kcp_lock, ZEL_SOURCE, func_, line);
    }
    ~kcp_guard() { zel_mutex_unlock(&conn_->kcp_lock, ZEL_SOURCE, func_, __LINE__); }
    kcp_guard(const kcp_guard &) = delete;
    kcp_guard &operator=(const kcp_guard &) = delete;

private:
    zel_connect_t *conn_;
    const char *func_;
};
#define KCP_GUARD(conn) kcp_guard guard_((conn), __func__, __LINE__)

ikcp_ctl_t *control_block(const zel_connect_t *conn)
{
    return static_cast<ikcp_ctl_t *>(conn->extend_data);
}

uint32_t clock_now()
{
    return (uint32_t)zel_date();
}

// Nothing for a flush to do: nothing queued or in flight, no ACK owed, no
// window probe or report due. Only an ikcp_send, ikcp_input or ikcp_recv
// can change that, and each of them arms the timer again.
bool nothing_to_flush(const ikcp_ctl_t *kcp)
{
    return kcp->send_queue_count == 0 && kcp->send_buf_count == 0 && kcp->ack_count == 0 && kcp->probe_flags == 0
           && kcp->probe_wait == 0;
}

// A wait for the clock's timer (ms from now), put off to the next point of a
// grid that every connection of the node shares, so that the timers of all
// busy connections end together and cost the event loop one wake-up per
// interval instead of one each. A flush then comes at most one interval
// later than its schedule, and in steady running exactly one interval apart.
// Each node has its own phase of the grid (from its id), so that nodes that
// share a clock (a lab on one machine) do not all send at the same moments.
int32_t on_grid(const zel_connect_t *conn, uint32_t now, int32_t wait)
{
    if (wait <= 0)
        return wait;
    const uint32_t grid = ZEL_KCP_INTERVAL;
    uint32_t phase = 0;
    if (conn->ctx) {
        char id[32];
        zel_get_ctx_id(conn->ctx, id);
        uint32_t h = 2166136261u;
        for (char c : id)
            h = (h ^ (uint8_t)c) * 16777619u;
        phase = h % grid;
    }
    const uint32_t end = now + (uint32_t)wait;
    return wait + (int32_t)((phase + grid - end % grid) % grid);
}

// Under kcp_lock: arms the clock's timer for the next flush, unless the clock
// does not run yet, the timer is already armed (it fires no later than the
// next flush, and the next flush time only moves in ikcp_update, which runs
// from that timer), or there is nothing to flush.
void schedule_clock_locked(zel_connect_t *conn)
{
    ikcp_ctl_t *kcp = control_block(conn);
    if (!kcp || !conn->kcp_clock || !conn->kcp_event || event_pending(conn->kcp_event, EV_TIMEOUT, nullptr))
        return;
    if (nothing_to_flush(kcp))
        return;
    uint32_t now = clock_now();
    ks_timeraddmsec(conn->kcp_event, on_grid(conn, now, ikcp_next_update_in(kcp, now)));
}

// The datagrams of one flush, sent together when it ends: a paced burst to
// one peer costs one system call instead of one each. Only the event loop
// thread flushes; the copies are needed because the engine builds each
// datagram in the same buffer.
struct outbox {
    zel_connect_t *conn = nullptr;  // the connection whose flush is running
    std::vector<char> bytes;
    std::vector<int> lengths;

    void open(zel_connect_t *c)
    {
        conn = c;
        bytes.clear();
        lengths.clear();
    }
    void add(const char *buf, int len)
    {
        bytes.insert(bytes.end(), buf, buf + len);
        lengths.push_back(len);
        if (lengths.size() == (size_t)ZEL_SEND_BURST_MAX)
            send();
    }
    void send()
    {
        const char *data[ZEL_SEND_BURST_MAX];
        size_t at = 0;
        for (size_t i = 0; i < lengths.size(); i++) {
            data[i] = bytes.data() + at;
            at += (size_t)lengths[i];
        }
        zel_udp_send_burst(conn, data, lengths.data(), (int)lengths.size());
        bytes.clear();
        lengths.clear();
    }
    void close()
    {
        if (!lengths.empty())
            send();
        conn = nullptr;
    }
};

thread_local outbox t_outbox;

// Under kcp_lock: advances the clock; what the flush emits leaves at its end.
void update_locked(zel_connect_t *conn, ikcp_ctl_t *kcp)
{
    outbox &box = t_outbox;
    box.open(conn);
    ikcp_update(kcp, clock_now());
    box.close();
}

void clock_tick(evutil_socket_t, short, void *arg)
{
    auto *conn = static_cast<zel_connect_t *>(arg);
    KCP_GUARD(conn);
    ikcp_ctl_t *kcp = control_block(conn);
    if (!kcp || !conn->kcp_clock)
        return;
    update_locked(conn, kcp);
    schedule_clock_locked(conn);
}

// Messages taken out of the control block under its lock, handed to read_cb
// after the lock is released. One per thread: only the event loop thread
// receives.
struct collected {
    std::vector<char> bytes;
    std::vector<int> lengths;

    void clear()
    {
        bytes.clear();
        lengths.clear();
    }
    // Every complete message, each read with room for all of it: a message
    // left waiting for a longer datagram (room = the datagram's length + 1)
    // could wait for ever at the end of a transfer.
    void take_all(ikcp_ctl_t *kcp)
    {
        int size;
        while ((size = ikcp_peeksize(kcp)) >= 0) {
            size_t at = bytes.size();
            bytes.resize(at + (size_t)size + 1);
            int n = ikcp_recv(kcp, bytes.data() + at, size + 1);
            if (n < 0) {
                bytes.resize(at);
                break;
            }
            bytes.resize(at + (size_t)n);
            lengths.push_back(n);
        }
    }
};

thread_local collected t_collected;

void deliver(zel_connect_t *conn, collected *c, char *tick_buf)
{
    size_t at = 0;
    for (int n : c->lengths) {
        // A read_cb that closed the connection gets nothing more.
        if (__atomic_load_n(&conn->closing, __ATOMIC_ACQUIRE))
            return;
        if (n > 0 && conn->read_cb)
            conn->read_cb(conn, conn->usrdata, c->bytes.data() + at, n);
        at += (size_t)n;
    }
    if (!__atomic_load_n(&conn->closing, __ATOMIC_ACQUIRE) && conn->read_cb)
        conn->read_cb(conn, conn->usrdata, tick_buf, 0);
}

}  // namespace

uint32_t zel_kcp_channel_id(const char self_id[32], const char peer_id[32])
{
    char x[32];
    for (int i = 0; i < 32; i++)
        x[i] = (char)(self_id[i] ^ peer_id[i]);
    int i = 0;
    while (i < 32 && (x[i] == ' ' || (x[i] >= '\t' && x[i] <= '\r')))
        i++;
    bool negative = false;
    if (i < 32 && (x[i] == '+' || x[i] == '-'))
        negative = x[i++] == '-';
    const int64_t limit = (int64_t)INT_MAX + 1;
    int64_t value = 0;
    for (; i < 32 && x[i] >= '0' && x[i] <= '9'; i++) {
        value = value * 10 + (x[i] - '0');
        if (value > limit)
            value = limit;
    }
    if (!negative && value > INT_MAX)
        value = INT_MAX;
    return (uint32_t)(int32_t)(negative ? -value : value);
}

int zel_kcp_attach(zel_ctx_t *ctx, zel_connect_t *conn)
{
    if (!conn)
        return -1;
    char self[32];
    zel_get_ctx_id(ctx ? ctx : conn->ctx, self);
    ikcp_ctl_t *kcp = ikcp_create(zel_kcp_channel_id(self, conn->peer_id), conn);
    if (!kcp)
        return -1;
    kcp->output = zel_kcp_bottom_zuroruvareve;
    zel_kcp_profile_apply(kcp, zel_kcp_profile());
    ikcp_set_budget(kcp, zel_kcp_budget());
    if (!conn->kcp_lock_ready) {
        pthread_mutex_init(&conn->kcp_lock, nullptr);
        conn->kcp_lock_ready = 1;
    }
    {
        KCP_GUARD(conn);
        conn->extend_data = kcp;
    }
    zel_kcp_io(conn);
    return 0;
}

int64_t zel_create_kcp(zel_ctx_t *ctx, zel_connect_t *conn, const struct sockaddr_in *bind_addr,
                       const struct sockaddr_in *remote_candidates)
{
    if (!conn)
        return -1;
    if (zel_kcp_attach(ctx, conn) != 0) {
        if (conn->callback)
            conn->callback(conn, ZEL_EVENT_ERROR, conn->usrdata);
        return -1;
    }
    return zel_create_udp(ctx, conn, bind_addr, remote_candidates);
}

void zel_kcp_io(zel_connect_t *conn)
{
    if (!conn)
        return;
    conn->transport_send = zel_kcp_send;
    conn->transport_recv = zel_kcp_recv;
    conn->transport_close = zel_kcp_close;
    conn->transport_waiting = zel_kcp_waiting;
}

int64_t zel_kcp_send(zel_connect_t *conn, const char *data, int length, void *)
{
    return zel_kcp_cutting_data(conn, data, length);
}

// Two of the connection's current send windows: a window grown past 128
// (tuned profile) raises the bound with it.
uint32_t backlog_locked(const ikcp_ctl_t *kcp)
{
    uint32_t window = kcp && kcp->send_window > (uint32_t)ZEL_KCP_WINDOW ? kcp->send_window : (uint32_t)ZEL_KCP_WINDOW;
    return 2 * window;
}

int zel_kcp_send_backlog_max(zel_connect_t *conn)
{
    if (!conn || !conn->kcp_lock_ready)
        return ZEL_KCP_SEND_BACKLOG;
    KCP_GUARD(conn);
    return (int)backlog_locked(control_block(conn));
}

int zel_kcp_cutting_data(zel_connect_t *conn, const char *data, int length)
{
    if (!conn || !data || length <= 0 || !conn->kcp_lock_ready)
        return 0;
    KCP_GUARD(conn);
    ikcp_ctl_t *kcp = control_block(conn);
    if (!kcp)
        return 0;
    // A remote that acknowledges nothing (or shows a window of 0) must not
    // make the queue grow without end, whoever sends.
    const uint32_t most = backlog_locked(kcp);
    int taken = 0;
    bool full = false;
    for (int at = 0; at < length; at += ZEL_KCP_PIECE) {
        if (kcp->send_queue_count + kcp->send_buf_count > most) {
            full = true;
            break;
        }
        int n = length - at < ZEL_KCP_PIECE ? length - at : ZEL_KCP_PIECE;
        if (ikcp_send(kcp, data + at, n) < 0)
            break;
        taken += n;
    }
    if (taken > 0)
        schedule_clock_locked(conn);
    if (taken == 0)
        return full ? ZEL_SEND_FULL : -1;
    return taken;
}

int zel_kcp_recv(zel_connect_t *conn, char *data, int length)
{
    if (!conn || !conn->kcp_lock_ready || conn->protocol != ZEL_PROTOCOL_KCP)
        return length;
    if (length == 0) {
        {
            KCP_GUARD(conn);
            if (!control_block(conn))
                return 0;
        }
        if (conn->read_cb)
            conn->read_cb(conn, conn->usrdata, data, 0);
        return 0;
    }
    collected &c = t_collected;
    c.clear();
    {
        KCP_GUARD(conn);
        ikcp_ctl_t *kcp = control_block(conn);
        if (!kcp || !data || length < 0)
            return length;
        ikcp_input(kcp, data, length);
        c.take_all(kcp);
        schedule_clock_locked(conn);
    }
    deliver(conn, &c, data);
    return length;
}

void zel_kcp_close(zel_connect_t *conn)
{
    if (!conn)
        return;
    struct event *clock = nullptr;
    if (conn->kcp_lock_ready) {
        KCP_GUARD(conn);
        if (ikcp_ctl_t *kcp = control_block(conn)) {
            if (kcp->window_max) {
                const ikcp_budget_t *b = zel_kcp_budget();
                printf("kcp to \"%s\": windows %u/%u segments; node's KCP memory %u KiB held, peak %u KiB of %u KiB\n",
                       conn->peer_id, kcp->send_window, kcp->recv_window,
                       __atomic_load_n(&b->held, __ATOMIC_RELAXED) / 1024,
                       __atomic_load_n(&b->peak, __ATOMIC_RELAXED) / 1024, b->limit / 1024);
            }
            ikcp_release(kcp);
        }
        conn->extend_data = nullptr;
        conn->kcp_clock = 0;
        clock = conn->kcp_event;
        conn->kcp_event = nullptr;
    }
    // Outside kcp_lock: from another thread event_del waits for a running
    // clock_tick, which takes that lock.
    if (clock) {
        event_del(clock);
        event_free(clock);
    }
    if (conn->socket >= 0)
        zel_net_close(conn->socket);
    conn->socket = -1;
    if (conn->recv_event) {
        event_del(conn->recv_event);
        event_free(conn->recv_event);
        conn->recv_event = nullptr;
    }
    if (conn->send_rc)
        zel_rcClose(conn->send_rc);
    if (conn->recv_rc)
        zel_rcClose(conn->recv_rc);
    conn->send_rc = nullptr;
    conn->recv_rc = nullptr;
    if (conn->close_free) {
        if (conn->kcp_lock_ready)
            pthread_mutex_destroy(&conn->kcp_lock);
        free(conn);
    }
}

void zel_kcp_updata(zel_connect_t *conn)
{
    if (!conn || !conn->kcp_lock_ready)
        return;
    KCP_GUARD(conn);
    ikcp_ctl_t *kcp = control_block(conn);
    if (!kcp)
        return;
    conn->kcp_clock = 1;
    update_locked(conn, kcp);
    schedule_clock_locked(conn);
}

int zel_kcp_bottom_zuroruvareve(const char *buf, int len, ikcp_ctl_t *, void *user)
{
    auto *conn = static_cast<zel_connect_t *>(user);
    outbox &box = t_outbox;
    if (box.conn == conn && buf && len > 0) {
        box.add(buf, len);
        return len;
    }
    return (int)zel_udp_send(conn, buf, len, nullptr);
}

struct event *zel_kcp_clock_event(struct event_base *base, zel_connect_t *conn)
{
    return event_new(base, -1, 0, clock_tick, conn);
}

int zel_kcp_srtt(zel_connect_t *conn)
{
    if (!conn || !conn->kcp_lock_ready)
        return -1;
    KCP_GUARD(conn);
    ikcp_ctl_t *kcp = control_block(conn);
    return kcp && kcp->srtt > 0 ? kcp->srtt : -1;
}

void zel_kcp_byte_stream(zel_connect_t *conn)
{
    if (!conn || !conn->kcp_lock_ready)
        return;
    KCP_GUARD(conn);
    if (ikcp_ctl_t *kcp = control_block(conn))
        kcp->stream_mode = 1;
}

int zel_kcp_waiting(zel_connect_t *conn)
{
    if (!conn || !conn->kcp_lock_ready)
        return -1;
    KCP_GUARD(conn);
    ikcp_ctl_t *kcp = control_block(conn);
    return kcp ? (int)(kcp->send_queue_count + kcp->send_buf_count) : -1;
}
