// Fuzz target for the KCP engine's datagram input.
//
// The input is a small script run against a control block A and a peer B:
//   bytes 0..8  settings: flags, start clock (4 bytes, so clocks near the
//               wrap are reached), send window, receive window, interval,
//               tuned options (bit 0; bits 2-7 the window's growth room) and
//               a shared memory budget (bit 1)
//   then ops    each one byte, followed by its operands:
//     0..2  raw datagram for A: length (2 bytes) + bytes   -> ikcp_input(A)
//     3     clock step (2 bytes; step 0xffff jumps by 4 bytes more) -> update A, B
//     4     send on A: length (2 bytes) scaled by the op's high bits
//     5     recv on A: capacity (2 bytes), bit 7 of the op peeks
//     6     deliver what A and B emitted to each other (mask byte drops some)
//     7     flush A
// After every op the control blocks' invariants are checked; every datagram
// that A or B emits must fit the MTU and be accepted whole by the other side.
#include "transport/ks_kcp.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t kChannel = 0x4b435031;  // "1PCK" on the wire
constexpr size_t kMaxPending = 4096;

struct Side {
    ikcp_ctl_t *kcp = nullptr;
    std::vector<std::string> sent;  // datagrams emitted, not yet delivered
};

#define CHECK(cond)            \
    do {                       \
        if (!(cond))           \
            __builtin_trap();  \
    } while (0)

int output(const char *buf, int len, ikcp_ctl_t *kcp, void *user)
{
    CHECK(len > 0 && (uint32_t)len <= kcp->mtu);
    auto *side = static_cast<Side *>(user);
    if (side->sent.size() < kMaxPending)
        side->sent.emplace_back(buf, (size_t)len);
    return 0;
}

uint32_t list_count(const ikcp_list_t *head)
{
    uint32_t n = 0;
    for (const ikcp_list_t *p = head->next; p != head; p = p->next) {
        CHECK(p->next->prev == p);
        n++;
    }
    return n;
}

const ikcp_segment_t *seg_at(const ikcp_list_t *p)
{
    return reinterpret_cast<const ikcp_segment_t *>(p);
}

int32_t diff(uint32_t a, uint32_t b)
{
    return (int32_t)(a - b);
}

void check_invariants(const ikcp_ctl_t *kcp)
{
    CHECK(list_count(&kcp->send_queue) == kcp->send_queue_count);
    CHECK(list_count(&kcp->send_buffer) == kcp->send_buf_count);
    CHECK(list_count(&kcp->recv_queue) == kcp->recv_queue_count);
    CHECK(list_count(&kcp->recv_buffer) == kcp->recv_buf_count);
    CHECK(kcp->ack_count <= kcp->ack_capacity);
    CHECK(kcp->recv_queue_count <= kcp->recv_window);

    // In flight: strictly increasing, inside [first_unacked, next_send_sn).
    if (kcp->send_buffer.next == &kcp->send_buffer) {
        CHECK(kcp->first_unacked == kcp->next_send_sn);
    } else {
        CHECK(seg_at(kcp->send_buffer.next)->sn == kcp->first_unacked);
    }
    bool first = true;
    uint32_t last = 0;
    for (const ikcp_list_t *p = kcp->send_buffer.next; p != &kcp->send_buffer; p = p->next) {
        const ikcp_segment_t *s = seg_at(p);
        CHECK(diff(s->sn, kcp->first_unacked) >= 0 && diff(s->sn, kcp->next_send_sn) < 0);
        CHECK(first || diff(s->sn, last) > 0);
        CHECK(s->len <= kcp->mss);
        first = false;
        last = s->sn;
    }
    // Out of order: strictly increasing, inside the receive window, and the
    // front is not deliverable unless the queue is full.
    first = true;
    for (const ikcp_list_t *p = kcp->recv_buffer.next; p != &kcp->recv_buffer; p = p->next) {
        const ikcp_segment_t *s = seg_at(p);
        CHECK(diff(s->sn, kcp->next_recv_sn) >= 0);
        CHECK(diff(s->sn, kcp->next_recv_sn + kcp->recv_window) < 0);
        CHECK(first || diff(s->sn, last) > 0);
        if (first && s->sn == kcp->next_recv_sn)
            CHECK(kcp->recv_queue_count >= kcp->recv_window);
        first = false;
        last = s->sn;
    }
    // What it counts as held is what its buffers hold (whole allocations).
    uint32_t held = 0;
    for (const ikcp_list_t *p = kcp->send_buffer.next; p != &kcp->send_buffer; p = p->next)
        held += (uint32_t)sizeof(ikcp_segment_t) + seg_at(p)->room;
    for (const ikcp_list_t *p = kcp->recv_buffer.next; p != &kcp->recv_buffer; p = p->next)
        held += (uint32_t)sizeof(ikcp_segment_t) + seg_at(p)->room;
    CHECK(held == kcp->held_bytes);
    CHECK(kcp->ack_prev_count <= kcp->ack_prev_capacity);
    CHECK(kcp->recv_window >= 128);
    int peek = ikcp_peeksize(kcp);
    CHECK(peek >= -1);
    (void)ikcp_next_update_in(kcp, kcp->clock);
}

struct Reader {
    const uint8_t *p;
    size_t left;

    bool take(void *out, size_t n)
    {
        if (left < n)
            return false;
        memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
    uint32_t u8()
    {
        uint8_t v = 0;
        take(&v, 1);
        return v;
    }
    uint32_t u16()
    {
        return u8() | (u8() << 8);
    }
    uint32_t u32()
    {
        return u16() | (u16() << 16);
    }
};

void deliver(Side &from, Side &to, uint32_t drop_mask)
{
    std::vector<std::string> batch;
    batch.swap(from.sent);
    uint32_t i = 0;
    for (const std::string &d : batch) {
        if (!(drop_mask & (1u << (i++ % 8))))
            CHECK(ikcp_input(to.kcp, d.data(), (long)d.size()) == 0);
    }
}

void drain(ikcp_ctl_t *kcp)
{
    static thread_local char buf[128 * 1400];
    for (int i = 0; i < 256; i++) {
        if (ikcp_recv(kcp, buf, (int)sizeof(buf)) < 0)
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in{data, size};
    uint32_t flags = in.u8();
    uint32_t clock = in.u32();
    uint32_t sndwnd = in.u8();
    uint32_t rcvwnd = in.u8();
    uint32_t interval = in.u8();
    // Bit 0: the tuned options on both ends (windows that grow, pacing,
    // repeated and delayed ACKs); bit 1: both share a small memory budget.
    uint32_t tuned = in.u8();
    ikcp_budget_t budget = {64 * 1024, 0, 0};

    Side a, b;
    a.kcp = ikcp_create(kChannel, &a);
    b.kcp = ikcp_create(kChannel, &b);
    CHECK(a.kcp && b.kcp);
    for (Side *s : {&a, &b}) {
        s->kcp->output = output;
        ikcp_nodelay(s->kcp, flags & 1, (int)interval, (flags & 2) ? 2 : 0, (flags >> 2) & 1);
        ikcp_wndsize(s->kcp, (int)sndwnd, (int)rcvwnd);
        s->kcp->stream_mode = (flags >> 3) & 1;
        if (tuned & 1) {
            s->kcp->pacing = 1;
            s->kcp->fresh_acks = 1;
            s->kcp->rto_srtt_pct = 130;
            s->kcp->window_max = 128 + 16 * (tuned >> 2);
            s->kcp->ack_repeat = 1;
            s->kcp->ack_delay = 40;
            s->kcp->rtt_held_only = 1;
        }
        if (tuned & 2)
            ikcp_set_budget(s->kcp, &budget);
        if (flags & 0x10) {
            // Sequence numbers close to the wrap on both ends.
            uint32_t sn = 0u - (flags & 0xe0);
            s->kcp->first_unacked = s->kcp->next_send_sn = s->kcp->next_recv_sn = sn;
        }
    }
    ikcp_update(a.kcp, clock);
    ikcp_update(b.kcp, clock);

    while (in.left > 0) {
        uint32_t op = in.u8();
        switch (op & 7) {
        case 0:
        case 1:
        case 2: {
            uint32_t len = in.u16();
            if (len > in.left)
                len = (uint32_t)in.left;
            // A private copy, so that ASan sees any read past the datagram.
            std::vector<char> dgram(in.p, in.p + len);
            in.p += len;
            in.left -= len;
            int r = ikcp_input(a.kcp, dgram.empty() ? nullptr : dgram.data(), (long)len);
            CHECK(r >= -4 && r <= 0);
            drain(a.kcp);
            break;
        }
        case 3: {
            uint32_t step = in.u16();
            if (step == 0xffff)
                step = in.u32();
            clock += step;
            ikcp_update(a.kcp, clock);
            ikcp_update(b.kcp, clock);
            break;
        }
        case 4: {
            int len = (int)(in.u16() * (1u + (op >> 3)));
            if (a.kcp->send_queue_count > 256)
                break;  // bounded memory; the queue is exercised well below this
            // A message of 128 segments or more must be refused unread, so
            // the buffer stops there: ASan reports any read past it.
            size_t have = (size_t)len < 128u * 1376u ? (size_t)len : 128u * 1376u;
            static thread_local std::vector<char> payload(128u * 1376u, 'k');
            const char *from = payload.data() + (payload.size() - have);
            int r = ikcp_send(a.kcp, (op & 0x80) ? nullptr : from, len);
            CHECK(r == 0 || r == -2);
            break;
        }
        case 5: {
            int cap = (int)in.u16();
            if (cap > 65535)
                cap = 65535;
            static thread_local std::vector<char> buf(65536);
            // The capacity is exact: ASan reports a copy past it.
            char *at = buf.data() + (buf.size() - (size_t)cap);
            int r = ikcp_recv(a.kcp, at, (op & 0x80) ? -cap : cap);
            CHECK(r >= -3 && r <= cap);
            break;
        }
        case 6:
            deliver(a, b, in.u8());
            drain(b.kcp);
            deliver(b, a, 0);
            break;
        case 7:
            ikcp_flush(a.kcp);
            break;
        }
        check_invariants(a.kcp);
        check_invariants(b.kcp);
        if (tuned & 2)
            CHECK(budget.held == a.kcp->held_bytes + b.kcp->held_bytes);
    }
    ikcp_release(a.kcp);
    ikcp_release(b.kcp);
    CHECK(budget.held == 0);
    return 0;
}
