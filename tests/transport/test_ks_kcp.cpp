// The KCP engine, call by call: defaults, wire bytes, fragmentation, windows,
// acknowledgement, resend and probe schedules, the flush clock, input errors
// and 32-bit wrapping.
#include "transport/ks_kcp.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t kChan = 0x11223344;

struct Seg {
    uint32_t chan, cmd, frag, wnd, ts, sn, una, len;
    std::string payload;
};

std::string encode(const Seg &s)
{
    std::string out(24, '\0');
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            out[at + i] = (char)(v >> (8 * i));
    };
    put32(0, s.chan);
    out[4] = (char)s.cmd;
    out[5] = (char)s.frag;
    out[6] = (char)(s.wnd & 0xff);
    out[7] = (char)(s.wnd >> 8);
    put32(8, s.ts);
    put32(12, s.sn);
    put32(16, s.una);
    put32(20, s.len);
    return out + s.payload;
}

Seg psh(uint32_t sn, std::string payload = "x", uint32_t frag = 0, uint32_t ts = 0, uint32_t una = 0)
{
    return Seg{kChan, KCP_CMD_PSH, frag, 128, ts, sn, una, (uint32_t)payload.size(), payload};
}

Seg ack(uint32_t sn, uint32_t ts = 0, uint32_t una = 0, uint32_t wnd = 128)
{
    return Seg{kChan, KCP_CMD_ACK, 0, wnd, ts, sn, una, 0, ""};
}

Seg ctl(uint32_t cmd, uint32_t wnd = 128)
{
    return Seg{kChan, cmd, 0, wnd, 0, 0, 0, 0, ""};
}

std::vector<Seg> decode(const std::string &d)
{
    std::vector<Seg> segs;
    size_t at = 0;
    auto get32 = [&](size_t p) {
        return (uint32_t)(uint8_t)d[p] | (uint32_t)(uint8_t)d[p + 1] << 8 |
               (uint32_t)(uint8_t)d[p + 2] << 16 | (uint32_t)(uint8_t)d[p + 3] << 24;
    };
    while (at + 24 <= d.size()) {
        Seg s;
        s.chan = get32(at);
        s.cmd = (uint8_t)d[at + 4];
        s.frag = (uint8_t)d[at + 5];
        s.wnd = (uint32_t)(uint8_t)d[at + 6] | (uint32_t)(uint8_t)d[at + 7] << 8;
        s.ts = get32(at + 8);
        s.sn = get32(at + 12);
        s.una = get32(at + 16);
        s.len = get32(at + 20);
        s.payload = d.substr(at + 24, s.len);
        at += 24 + s.len;
        segs.push_back(s);
    }
    EXPECT_EQ(at, d.size()) << "datagram does not end on a segment boundary";
    return segs;
}

// One control block with its emitted datagrams recorded.
struct Node {
    ikcp_ctl_t *kcp;
    std::vector<std::string> out;
    std::vector<uint32_t> out_at;  // the clock when each datagram left
    std::vector<std::string> log;

    explicit Node(uint32_t chan = kChan)
    {
        kcp = ikcp_create(chan, this);
        kcp->output = [](const char *buf, int len, ikcp_ctl_t *k, void *user) {
            auto *n = static_cast<Node *>(user);
            n->out.emplace_back(buf, (size_t)len);
            n->out_at.push_back(k->clock);
            return 0;
        };
    }
    ~Node() { ikcp_release(kcp); }
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    int input(const std::string &d) { return ikcp_input(kcp, d.data(), (long)d.size()); }
    int input(const Seg &s) { return input(encode(s)); }

    // Every segment emitted so far, and the record cleared.
    std::vector<Seg> take()
    {
        std::vector<Seg> all;
        for (const auto &d : out)
            for (auto &s : decode(d))
                all.push_back(s);
        out.clear();
        out_at.clear();
        return all;
    }

    std::string recv(int cap = 1 << 20)
    {
        std::string buf((size_t)cap, '\0');
        int n = ikcp_recv(kcp, &buf[0], cap);
        return n < 0 ? "<" + std::to_string(n) + ">" : buf.substr(0, (size_t)n);
    }
};

// The header fields a test expects of one emitted segment; ANY: not checked.
const uint32_t ANY = 0xfffffffeu;
struct Want {
    uint32_t cmd = ANY, sn = ANY, frag = ANY, len = ANY, ts = ANY, una = ANY, wnd = ANY;
};

// The emitted segments, one row each, against the expected rows.
void expect_segments(const std::vector<Seg> &got, const std::vector<Want> &want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const Seg &g = got[i];
        const Want &w = want[i];
        const struct {
            const char *name;
            uint32_t got, want;
        } fields[] = {{"cmd", g.cmd, w.cmd}, {"sn", g.sn, w.sn},   {"frag", g.frag, w.frag}, {"len", g.len, w.len},
                      {"ts", g.ts, w.ts},    {"una", g.una, w.una}, {"wnd", g.wnd, w.wnd}};
        for (const auto &f : fields)
            if (f.want != ANY) {
                EXPECT_EQ(f.got, f.want) << f.name;
            }
    }
}

std::string bytes(size_t n, uint32_t seed = 1)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 131 + seed * 7) & 0xff);
    return s;
}

// Moves every datagram from `a` to `b`.
void deliver(Node &from, Node &to)
{
    std::vector<std::string> d;
    d.swap(from.out);
    from.out_at.clear();
    for (const auto &x : d)
        EXPECT_EQ(to.input(x), 0);
}

// ---- creation and settings ----

TEST(Kcp, CreateSetsTheDefaults)
{
    int user = 0;
    ikcp_ctl_t *k = ikcp_create(7, &user);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->channel_id, 7u);
    EXPECT_EQ(k->user, &user);
    EXPECT_EQ(k->mtu, 1400u);
    EXPECT_EQ(k->mss, 1376u);
    EXPECT_EQ(k->link_state, 0);
    EXPECT_EQ(k->ssthresh, 2u);
    EXPECT_EQ(k->rto, 200);
    EXPECT_EQ(k->min_rto, 100);
    EXPECT_EQ(k->send_window, 32u);
    EXPECT_EQ(k->recv_window, 128u);
    EXPECT_EQ(k->remote_window, 128u);
    EXPECT_EQ(k->cwnd, 0u);
    EXPECT_EQ(k->interval, 100u);
    EXPECT_EQ(k->next_flush, 100u);
    EXPECT_EQ(k->dead_link, 20u);
    EXPECT_EQ(k->nodelay, 0);
    EXPECT_EQ(k->updated, 0);
    EXPECT_EQ(k->srtt, 0);
    EXPECT_EQ(k->ack_count, 0u);
    EXPECT_NE(k->out_buffer, nullptr);
    EXPECT_EQ(k->output, nullptr);
    ikcp_release(k);
}

TEST(Kcp, NodelayAndWindowSettings)
{
    Node n;
    ikcp_nodelay(n.kcp, 1, 10, 2, 1);
    EXPECT_EQ(n.kcp->nodelay, 1);
    EXPECT_EQ(n.kcp->min_rto, 30);
    EXPECT_EQ(n.kcp->interval, 10u);
    EXPECT_EQ(n.kcp->fast_resend, 2);
    EXPECT_EQ(n.kcp->no_cwnd, 1);
    ikcp_nodelay(n.kcp, -1, 2, -1, -1);  // only the interval, raised to 10
    EXPECT_EQ(n.kcp->nodelay, 1);
    EXPECT_EQ(n.kcp->interval, 10u);
    ikcp_nodelay(n.kcp, 0, 9999, 0, 0);
    EXPECT_EQ(n.kcp->min_rto, 100);
    EXPECT_EQ(n.kcp->interval, 5000u);
    EXPECT_EQ(n.kcp->fast_resend, 0);
    EXPECT_EQ(n.kcp->no_cwnd, 0);

    ikcp_wndsize(n.kcp, 64, 32);  // a receive window below 128 is raised
    EXPECT_EQ(n.kcp->send_window, 64u);
    EXPECT_EQ(n.kcp->recv_window, 128u);
    ikcp_wndsize(n.kcp, 0, 256);
    EXPECT_EQ(n.kcp->send_window, 64u);
    EXPECT_EQ(n.kcp->recv_window, 256u);
    ikcp_wndsize(n.kcp, -5, -5);
    EXPECT_EQ(n.kcp->send_window, 64u);
    EXPECT_EQ(n.kcp->recv_window, 256u);
}

// ---- send: fragments and limits ----

TEST(Kcp, MessageIsCutIntoNumberedFragments)
{
    Node n;
    ASSERT_EQ(ikcp_send(n.kcp, bytes(3000).data(), 3000), 0);
    EXPECT_EQ(n.kcp->send_queue_count, 3u);
    ikcp_nodelay(n.kcp, -1, -1, -1, 1);
    ikcp_update(n.kcp, 5000);
    auto segs = n.take();
    expect_segments(segs, {{KCP_CMD_PSH, 0, 2, 1376, 5000}, {KCP_CMD_PSH, 1, 1, 1376, 5000},
                           {KCP_CMD_PSH, 2, 0, 248, 5000}});
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[0].payload + segs[1].payload + segs[2].payload, bytes(3000));
}

TEST(Kcp, FirstDatagramMatchesTheWireFormatByteForByte)
{
    Node n;
    ikcp_nodelay(n.kcp, 1, 10, -1, 1);
    ASSERT_EQ(ikcp_send(n.kcp, "abc", 3), 0);
    ikcp_update(n.kcp, 0x01020304);
    ASSERT_EQ(n.out.size(), 1u);
    const unsigned char expect[] = {
        0x44, 0x33, 0x22, 0x11,  // channel id
        81,                      // PSH
        0,                       // fragment
        128, 0,                  // window
        0x04, 0x03, 0x02, 0x01,  // timestamp
        0, 0, 0, 0,              // sequence number
        0, 0, 0, 0,              // una
        3, 0, 0, 0,              // length
        'a', 'b', 'c'};
    EXPECT_EQ(n.out[0], std::string(reinterpret_cast<const char *>(expect), sizeof(expect)));
}

TEST(Kcp, ReceiverWaitsForEveryFragment)
{
    Node n;
    std::string msg = bytes(3000);
    EXPECT_EQ(n.input(psh(0, msg.substr(0, 1376), 2)), 0);
    EXPECT_EQ(n.recv(), "<-2>");
    EXPECT_EQ(ikcp_peeksize(n.kcp), -1);
    EXPECT_EQ(n.input(psh(2, msg.substr(2752), 0)), 0);  // out of order: buffered
    EXPECT_EQ(n.kcp->recv_buf_count, 1u);
    EXPECT_EQ(n.recv(), "<-2>");
    EXPECT_EQ(n.input(psh(1, msg.substr(1376, 1376), 1)), 0);
    EXPECT_EQ(ikcp_peeksize(n.kcp), 3000);
    EXPECT_EQ(n.recv(2999), "<-3>");  // too small: stays queued
    EXPECT_EQ(n.recv(3000), msg);
    EXPECT_EQ(n.recv(), "<-1>");
    EXPECT_EQ(n.kcp->next_recv_sn, 3u);
}

TEST(Kcp, PeekCopiesWithoutRemoving)
{
    Node n;
    n.input(psh(0, "hello"));
    char buf[8] = {};
    EXPECT_EQ(ikcp_recv(n.kcp, buf, -8), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(n.kcp->recv_queue_count, 1u);
    EXPECT_EQ(ikcp_recv(n.kcp, buf, -4), -3);
    EXPECT_EQ(n.recv(), "hello");
    EXPECT_EQ(n.kcp->recv_queue_count, 0u);
}

TEST(Kcp, SendRefusesMessagesOf128SegmentsOrMore)
{
    Node n;
    std::string big(128 * 1376, 'b');
    EXPECT_EQ(ikcp_send(n.kcp, big.data(), 128 * 1376), -2);
    EXPECT_EQ(ikcp_send(n.kcp, big.data(), 127 * 1376 + 1), -2);  // still 128 segments
    EXPECT_EQ(n.kcp->send_queue_count, 0u);
    EXPECT_EQ(ikcp_send(n.kcp, big.data(), 127 * 1376), 0);  // the largest message
    EXPECT_EQ(n.kcp->send_queue_count, 127u);
    EXPECT_EQ(reinterpret_cast<const ikcp_segment_t *>(n.kcp->send_queue.next)->frag, 126u);
    EXPECT_EQ(ikcp_send(n.kcp, big.data(), -1), -1);
    EXPECT_EQ(ikcp_send(n.kcp, nullptr, 0x7fffffff), -2);  // no overflow in the count
}

TEST(Kcp, EmptyAndNullPayloads)
{
    Node n;
    EXPECT_EQ(ikcp_send(n.kcp, nullptr, 0), 0);  // one empty segment
    EXPECT_EQ(n.kcp->send_queue_count, 1u);
    EXPECT_EQ(ikcp_send(n.kcp, nullptr, 10), 0);  // zero bytes, not heap garbage
    ikcp_nodelay(n.kcp, -1, -1, -1, 1);
    ikcp_update(n.kcp, 0);
    auto segs = n.take();
    expect_segments(segs, {{ANY, ANY, ANY, 0}, {ANY, ANY, ANY, 10}});
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[1].payload, std::string(10, '\0'));
}

TEST(Kcp, StreamModeTopsUpTheLastSegment)
{
    Node n;
    n.kcp->stream_mode = 1;
    EXPECT_EQ(ikcp_send(n.kcp, bytes(100).data(), 100), 0);
    EXPECT_EQ(ikcp_send(n.kcp, bytes(1300, 2).data(), 1300), 0);
    EXPECT_EQ(n.kcp->send_queue_count, 2u);  // 1376 + 24
    EXPECT_EQ(ikcp_send(n.kcp, nullptr, 0), 0);  // nothing new
    EXPECT_EQ(n.kcp->send_queue_count, 2u);
    ikcp_nodelay(n.kcp, -1, -1, -1, 1);
    ikcp_update(n.kcp, 0);
    auto segs = n.take();
    expect_segments(segs, {{ANY, ANY, 0, 1376}, {ANY, ANY, ANY, 24}});
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].payload + segs[1].payload, bytes(100) + bytes(1300, 2));
}

// ---- receive side ----

TEST(Kcp, DuplicateDataIsAcknowledgedAgainButDeliveredOnce)
{
    Node n;
    ikcp_update(n.kcp, 1000);
    EXPECT_EQ(n.input(psh(0, "once", 0, 900)), 0);
    EXPECT_EQ(n.input(psh(0, "once", 0, 901)), 0);
    EXPECT_EQ(n.kcp->ack_count, 2u);
    EXPECT_EQ(n.recv(), "once");
    EXPECT_EQ(n.recv(), "<-1>");
    // A later copy, below next_recv_sn, is acknowledged too.
    EXPECT_EQ(n.input(psh(0, "once", 0, 902)), 0);
    EXPECT_EQ(n.kcp->ack_count, 3u);
    EXPECT_EQ(n.recv(), "<-1>");
    ikcp_flush(n.kcp);
    // The times echoed, in arrival order.
    expect_segments(n.take(), {{KCP_CMD_ACK, 0, ANY, 0, 900, 1}, {KCP_CMD_ACK, 0, ANY, 0, 901, 1},
                               {KCP_CMD_ACK, 0, ANY, 0, 902, 1}});
    // All three ACKs share one datagram.
    EXPECT_EQ(n.kcp->ack_count, 0u);
}

TEST(Kcp, SegmentsBeyondTheWindowAreNeitherAcknowledgedNorStored)
{
    Node n;
    EXPECT_EQ(n.input(psh(128)), 0);  // next_recv_sn 0 + window 128
    EXPECT_EQ(n.kcp->ack_count, 0u);
    EXPECT_EQ(n.kcp->recv_buf_count, 0u);
    EXPECT_EQ(n.input(psh(127)), 0);  // the last slot
    EXPECT_EQ(n.kcp->ack_count, 1u);
    EXPECT_EQ(n.kcp->recv_buf_count, 1u);
    EXPECT_EQ(n.input(psh(0xffffffff)), 0);  // behind: acknowledged, not stored
    EXPECT_EQ(n.kcp->ack_count, 2u);
    EXPECT_EQ(n.kcp->recv_buf_count, 1u);
}

TEST(Kcp, FullReceiveQueueClosesTheWindowAndReopensIt)
{
    Node n;
    ikcp_update(n.kcp, 0);
    for (uint32_t sn = 0; sn < 130; sn++)
        n.input(psh(sn));
    EXPECT_EQ(n.kcp->recv_queue_count, 128u);
    EXPECT_EQ(n.kcp->next_recv_sn, 128u);
    EXPECT_EQ(n.kcp->recv_buf_count, 2u);  // 128 and 129 wait for room
    ikcp_flush(n.kcp);
    auto segs = n.take();
    ASSERT_EQ(segs.size(), 130u);
    EXPECT_EQ(segs.back().wnd, 0u);  // closed
    EXPECT_EQ(segs.back().una, 128u);

    EXPECT_EQ(n.recv(), "x");  // 128 moves in: full again, nothing to tell
    EXPECT_EQ(n.kcp->next_recv_sn, 129u);
    EXPECT_EQ(n.kcp->probe_flags, 0u);
    EXPECT_EQ(n.recv(), "x");  // 129 moves in
    EXPECT_EQ(n.kcp->probe_flags, 0u);
    EXPECT_EQ(n.recv(), "x");  // room at last: the peer is told
    EXPECT_EQ(n.kcp->recv_queue_count, 127u);
    EXPECT_EQ(n.kcp->probe_flags, (uint32_t)KCP_PROBE_TELL);
    ikcp_flush(n.kcp);
    expect_segments(n.take(), {{KCP_CMD_WINS, ANY, ANY, ANY, ANY, 130, 1}});
}

TEST(Kcp, ProbeIsAnsweredWithAWindowReport)
{
    Node n;
    ikcp_update(n.kcp, 0);
    EXPECT_EQ(n.input(ctl(KCP_CMD_PROBE)), 0);
    ikcp_flush(n.kcp);
    expect_segments(n.take(), {{KCP_CMD_WINS, ANY, ANY, ANY, ANY, ANY, 128}});
    EXPECT_EQ(n.kcp->probe_flags, 0u);
}

// ---- acknowledgement, RTT, resend ----

TEST(Kcp, AckRemovesTheSegmentAndFeedsTheRttEstimator)
{
    Node n;
    ikcp_nodelay(n.kcp, 0, 10, 0, 1);
    ikcp_update(n.kcp, 1000);
    ikcp_send(n.kcp, "a", 1);
    ikcp_send(n.kcp, "b", 1);
    ikcp_flush(n.kcp);
    EXPECT_EQ(n.kcp->send_buf_count, 2u);
    ikcp_update(n.kcp, 1100);
    EXPECT_EQ(n.input(ack(1, 1000)), 0);  // sample 100 ms
    EXPECT_EQ(n.kcp->send_buf_count, 1u);
    EXPECT_EQ(n.kcp->first_unacked, 0u);
    EXPECT_EQ(n.kcp->srtt, 100);
    EXPECT_EQ(n.kcp->rttvar, 50);
    EXPECT_EQ(n.kcp->rto, 300);  // 100 + max(10, 4 x 50)
    ikcp_update(n.kcp, 1060);
    EXPECT_EQ(n.input(ack(0, 1000)), 0);  // sample 60 ms
    EXPECT_EQ(n.kcp->send_buf_count, 0u);
    EXPECT_EQ(n.kcp->first_unacked, 2u);
    EXPECT_EQ(n.kcp->rttvar, (3 * 50 + 40) / 4);
    EXPECT_EQ(n.kcp->srtt, (7 * 100 + 60) / 8);
    EXPECT_EQ(n.kcp->rto, 95 + 4 * 47);
    // A timestamp from the future gives no sample.
    EXPECT_EQ(n.input(ack(5, 2000)), 0);
    EXPECT_EQ(n.kcp->srtt, 95);
}

TEST(Kcp, RtoStaysWithinItsBounds)
{
    Node n;
    ikcp_nodelay(n.kcp, 1, 10, 0, 1);
    n.kcp->min_rto = 10;
    ikcp_update(n.kcp, 100000);
    n.input(ack(0, 100000 - 1));
    EXPECT_EQ(n.kcp->rto, 11);  // 1 + max(10, 0)
    n.kcp->srtt = 0;
    n.input(ack(0, 100000 - 0x7fffffff + 100000));  // a huge sample, no overflow
    ikcp_update(n.kcp, 0x80000000u);
    n.input(ack(0, 1));
    EXPECT_EQ(n.kcp->rto, 60000);

    // A floor relative to srtt: steady 100 ms samples leave rttvar near 0,
    // so the rto would be srtt + interval.
    for (int pct : {0, 150}) {
        Node m;
        ikcp_nodelay(m.kcp, 1, 10, 0, 1);
        m.kcp->min_rto = 10;
        m.kcp->rto_srtt_pct = pct;
        for (uint32_t t = 1100; t < 3100; t += 100) {
            ikcp_update(m.kcp, t);
            m.input(ack(0, t - 100));
        }
        EXPECT_EQ(m.kcp->srtt, 100);
        EXPECT_EQ(m.kcp->rto, pct ? 150 : 110) << pct;
    }
}

TEST(Kcp, UnaDropsEverythingBelowIt)
{
    Node n;
    ikcp_nodelay(n.kcp, 1, 10, 0, 1);
    ikcp_update(n.kcp, 0);
    for (int i = 0; i < 5; i++)
        ikcp_send(n.kcp, "z", 1);
    ikcp_flush(n.kcp);
    EXPECT_EQ(n.kcp->send_buf_count, 5u);
    n.input(ctl(KCP_CMD_WINS));  // una 0: nothing
    EXPECT_EQ(n.kcp->send_buf_count, 5u);
    Seg w = ctl(KCP_CMD_WINS);
    w.una = 3;
    n.input(w);
    EXPECT_EQ(n.kcp->send_buf_count, 2u);
    EXPECT_EQ(n.kcp->first_unacked, 3u);
}

const ikcp_segment_t *first_in_flight(const ikcp_ctl_t *kcp)
{
    return reinterpret_cast<const ikcp_segment_t *>(kcp->send_buffer.next);
}

// Fast mode, 10 ms interval, fast resend after `fast` skipping ACKs (0 off):
// the clock started at 0 and `count` one-byte messages sent at 10 ms.
void send_ones(Node &n, int fast, int count)
{
    ikcp_nodelay(n.kcp, 1, 10, fast, 1);
    ikcp_update(n.kcp, 0);
    for (int i = 0; i < count; i++)
        ikcp_send(n.kcp, "f", 1);
    ikcp_update(n.kcp, 10);
    EXPECT_EQ(n.take().size(), (size_t)count);
}

TEST(Kcp, FastResendAfterTwoSkippingAcks)
{
    Node n;
    send_ones(n, 2, 4);
    EXPECT_EQ(first_in_flight(n.kcp)->resend_at, 210u);  // rto 200, no rtomin in fast mode

    ikcp_update(n.kcp, 20);
    n.input(ack(1, 10));  // skips 0: first count
    EXPECT_EQ(first_in_flight(n.kcp)->fast_ack, 1u);
    ikcp_update(n.kcp, 30);
    EXPECT_TRUE(n.take().empty());

    // Two ACKs beyond 0 in one datagram count once: its largest is what counts.
    n.input(encode(ack(2, 10)) + encode(ack(3, 10)));
    EXPECT_EQ(n.kcp->send_buf_count, 1u);
    EXPECT_EQ(first_in_flight(n.kcp)->fast_ack, 2u);
    ikcp_update(n.kcp, 40);  // long before the time-out at 210
    expect_segments(n.take(), {{KCP_CMD_PSH, 0, ANY, ANY, 40}});
    EXPECT_EQ(first_in_flight(n.kcp)->xmit, 2u);
    EXPECT_EQ(first_in_flight(n.kcp)->fast_ack, 0u);
}

TEST(Kcp, NoFastResendWhenItIsOff)
{
    Node n;
    send_ones(n, 0, 4);
    for (uint32_t sn = 1; sn < 4; sn++) {
        n.input(ack(sn, 10));
        ikcp_update(n.kcp, 10 + 10 * sn);
    }
    EXPECT_EQ(first_in_flight(n.kcp)->fast_ack, 3u);
    EXPECT_TRUE(n.take().empty());
}

// Times at which data segment `sn` left, from the recorded datagrams.
std::vector<uint32_t> send_times(Node &n, uint32_t sn)
{
    std::vector<uint32_t> at;
    for (size_t i = 0; i < n.out.size(); i++)
        for (const Seg &s : decode(n.out[i]))
            if (s.cmd == KCP_CMD_PSH && s.sn == sn)
                at.push_back(n.out_at[i]);
    return at;
}

// Sn 0 is fast-resent at 30; ACKs of copies that left at 10, before that
// resend, then skip it twice. Only the default rule resends it again for
// them; ACKs of segments sent after the resend count under both rules.
TEST(Kcp, FreshAckRuleIgnoresAcksOfCopiesSentBeforeTheResend)
{
    struct Case {
        int fresh_acks;
        bool resent_by_stale_acks;
    };
    for (const Case c : {Case{0, true}, Case{1, false}}) {
        SCOPED_TRACE(c.fresh_acks);
        Node n;
        n.kcp->fresh_acks = c.fresh_acks;
        send_ones(n, 2, 6);

        n.input(ack(1, 10));
        n.input(ack(2, 10));
        ikcp_update(n.kcp, 30);  // both ACKs are of copies sent with sn 0's first copy
        expect_segments(n.take(), {{ANY, 0, ANY, ANY, 30}});

        n.input(ack(3, 10));  // left at 10, before the resend at 30
        n.input(ack(4, 10));
        ikcp_update(n.kcp, 40);
        EXPECT_EQ(send_times(n, 0).size(), c.resent_by_stale_acks ? 1u : 0u);
        n.take();

        ikcp_send(n.kcp, "g", 1);  // sn 6, leaves at 50
        ikcp_send(n.kcp, "h", 1);  // sn 7
        ikcp_update(n.kcp, 50);
        n.take();
        n.input(ack(6, 50));
        n.input(ack(7, 50));
        ikcp_update(n.kcp, 60);
        EXPECT_EQ(send_times(n, 0), std::vector<uint32_t>{60});
    }
}

TEST(Kcp, ResendWaitsGrowBy200msInNormalMode)
{
    Node n;  // normal mode, rto 200: rtomin 25 on the first wait
    ikcp_update(n.kcp, 0);
    ikcp_send(n.kcp, "r", 1);
    for (uint32_t t = 0; t <= 2100; t++) {
        n.kcp->clock = t;  // a flush every millisecond shows the exact times
        ikcp_flush(n.kcp);
    }
    EXPECT_EQ(send_times(n, 0), (std::vector<uint32_t>{0, 225, 625, 1225, 2025}));
    EXPECT_EQ(first_in_flight(n.kcp)->xmit, 5u);
}

TEST(Kcp, ResendWaitsOnTheTenMillisecondFlushClock)
{
    Node n;
    ikcp_nodelay(n.kcp, 0, 10, 0, 0);
    ikcp_send(n.kcp, "r", 1);
    for (uint32_t t = 0; t <= 2100; t++)
        ikcp_update(n.kcp, t);
    // cwnd opens at the first flush; each wait then ends at the next flush.
    EXPECT_EQ(send_times(n, 0), (std::vector<uint32_t>{10, 240, 640, 1240, 2040}));
}

TEST(Kcp, ResendWaitsGrowByHalfAnRtoInFastMode)
{
    Node n;
    ikcp_nodelay(n.kcp, 1, 10, 0, 1);
    ikcp_update(n.kcp, 0);
    ikcp_send(n.kcp, "r", 1);
    for (uint32_t t = 0; t <= 1100; t++) {
        n.kcp->clock = t;
        ikcp_flush(n.kcp);
    }
    // 200, then 300, 400, 500 (each wait + 100)
    EXPECT_EQ(send_times(n, 0), (std::vector<uint32_t>{0, 200, 500, 900}));
}

TEST(Kcp, LinkIsDeclaredDeadAfterDeadLinkSends)
{
    Node n;
    ikcp_nodelay(n.kcp, 1, 10, 0, 1);
    n.kcp->dead_link = 3;
    ikcp_update(n.kcp, 0);
    ikcp_send(n.kcp, "d", 1);
    ikcp_flush(n.kcp);
    uint32_t t = 0;
    while (first_in_flight(n.kcp)->xmit < 2 && t < 5000)
        ikcp_update(n.kcp, t += 10);
    EXPECT_EQ(n.kcp->link_state, 0);
    while (first_in_flight(n.kcp)->xmit < 3 && t < 5000)
        ikcp_update(n.kcp, t += 10);
    EXPECT_EQ(n.kcp->link_state, -1);
    EXPECT_EQ(n.kcp->send_buf_count, 1u);  // still retried
}

TEST(Kcp, ProbeScheduleGrowsByHalfUpTo120Seconds)
{
    Node n;
    ikcp_nodelay(n.kcp, 1, 10, 0, 1);
    ikcp_update(n.kcp, 0);
    n.input(ctl(KCP_CMD_WINS, 0));  // the peer's window is closed
    std::vector<uint32_t> probes;
    for (uint32_t t = 10; t <= 600000; t++) {
        n.kcp->clock = t;  // a flush every millisecond shows the exact times
        ikcp_flush(n.kcp);
        if (n.out.empty())
            continue;
        for (size_t i = 0; i < n.out.size(); i++)
            for (const Seg &s : decode(n.out[i]))
                if (s.cmd == KCP_CMD_PROBE)
                    probes.push_back(n.out_at[i]);
        n.out.clear();
        n.out_at.clear();
    }
    // Probing starts with the first flush after the report (at 10); the
    // first probe goes 7 s later.
    std::vector<uint32_t> gaps;
    uint32_t prev = 10;
    for (uint32_t at : probes) {
        gaps.push_back(at - prev);
        prev = at;
    }
    EXPECT_EQ(gaps, (std::vector<uint32_t>{7000, 10500, 15750, 23625, 35437, 53155, 79732, 119598,
                                           120000, 120000}));
    // A window report with room ends the probing.
    n.input(ctl(KCP_CMD_WINS, 64));
    ikcp_update(n.kcp, 600010);
    EXPECT_EQ(n.kcp->probe_wait, 0u);
    EXPECT_EQ(n.kcp->next_probe, 0u);
}

// ---- the flush clock ----

// Flush times under an update every millisecond, with an ACK always waiting.
std::vector<uint32_t> flush_times(Node &n, uint32_t from, uint32_t to, uint32_t &sn)
{
    std::vector<uint32_t> at;
    for (uint32_t t = from; t != to + 1; t++) {
        n.input(psh(sn++));
        n.recv();
        ikcp_update(n.kcp, t);
        if (!n.out.empty())
            at.push_back(t);
        n.out.clear();
        n.out_at.clear();
    }
    return at;
}

TEST(Kcp, FlushesEveryIntervalAndRestartsAfterAClockJump)
{
    Node n;
    ikcp_nodelay(n.kcp, 1, 10, 0, 1);
    uint32_t sn = 0;
    std::vector<uint32_t> expect;
    for (uint32_t t = 50000; t <= 50100; t += 10)
        expect.push_back(t);
    EXPECT_EQ(flush_times(n, 50000, 50100, sn), expect);

    // 10 s or more ahead: a flush at once, then every 10 ms from there.
    EXPECT_EQ(flush_times(n, 60101, 60121, sn), (std::vector<uint32_t>{60101, 60111, 60121}));
    // Back by less than 10 s: nothing until the clock reaches the schedule.
    EXPECT_EQ(flush_times(n, 55121, 55200, sn), std::vector<uint32_t>{});
    // Back by 10 s or more: the schedule restarts at the new time.
    EXPECT_EQ(flush_times(n, 40000, 40025, sn), (std::vector<uint32_t>{40000, 40010, 40020}));
}

TEST(Kcp, NextUpdateIsTheNextFlush)
{
    Node n;
    ikcp_nodelay(n.kcp, 1, 10, 0, 1);
    EXPECT_EQ(ikcp_next_update_in(n.kcp, 1000), 0);  // never updated: now
    ikcp_update(n.kcp, 1000);
    EXPECT_EQ(ikcp_next_update_in(n.kcp, 1000), 10);
    EXPECT_EQ(ikcp_next_update_in(n.kcp, 1004), 6);
    EXPECT_EQ(ikcp_next_update_in(n.kcp, 1010), 0);
    EXPECT_EQ(ikcp_next_update_in(n.kcp, 5000), 0);       // overdue
    EXPECT_EQ(ikcp_next_update_in(n.kcp, 1010 - 5000), 5000);  // set back: wait to catch up
    EXPECT_EQ(ikcp_next_update_in(n.kcp, 1010 - 20000), 0);    // set far back: restarts

    // Data in flight does not bring it forward or push it back.
    ikcp_send(n.kcp, "q", 1);
    ikcp_update(n.kcp, 1010);
    EXPECT_EQ(n.kcp->send_buf_count, 1u);
    EXPECT_EQ(ikcp_next_update_in(n.kcp, 1010), 10);

    // Driving only by the answer reproduces the polling schedule.
    Node p;
    ikcp_nodelay(p.kcp, 1, 10, 0, 1);
    uint32_t t = 0xfffffff0u;  // across the wrap
    ikcp_update(p.kcp, t);
    uint32_t flushes = 0;
    for (int i = 0; i < 50; i++) {
        int32_t wait = ikcp_next_update_in(p.kcp, t);
        ASSERT_GE(wait, 0);
        ASSERT_LE(wait, 10);
        t += (uint32_t)wait;
        uint32_t before = p.kcp->next_flush;
        ikcp_update(p.kcp, t);
        flushes += p.kcp->next_flush != before;
    }
    EXPECT_EQ(flushes, 50u);
    EXPECT_EQ(t, 0xfffffff0u + 500);
}

// ---- input results ----

TEST(Kcp, InputRejectsShortNullAndForeignDatagrams)
{
    Node n;
    std::string seg = encode(psh(0, "ok"));
    EXPECT_EQ(ikcp_input(n.kcp, seg.data(), 23), -1);
    EXPECT_EQ(ikcp_input(n.kcp, nullptr, 100), -1);
    EXPECT_EQ(ikcp_input(n.kcp, seg.data(), 0), -1);
    EXPECT_EQ(ikcp_input(n.kcp, seg.data(), -5), -1);
    Seg foreign = psh(0, "no");
    foreign.chan = kChan + 1;
    EXPECT_EQ(n.input(foreign), -1);
    EXPECT_EQ(n.kcp->ack_count, 0u);
    EXPECT_EQ(n.kcp->recv_buf_count + n.kcp->recv_queue_count, 0u);
}

TEST(Kcp, InputKeepsSegmentsBeforeABadOne)
{
    Node n;
    Seg foreign = psh(1, "no");
    foreign.chan = 99;
    EXPECT_EQ(n.input(encode(psh(0, "yes")) + encode(foreign)), -1);
    EXPECT_EQ(n.kcp->ack_count, 1u);
    EXPECT_EQ(n.recv(), "yes");
    EXPECT_EQ(n.recv(), "<-1>");
}

TEST(Kcp, InputRejectsPayloadsPastTheEnd)
{
    Node n;
    std::string d = encode(psh(0, "0123456789"));
    EXPECT_EQ(ikcp_input(n.kcp, d.data(), (long)d.size() - 1), -2);
    EXPECT_EQ(n.kcp->ack_count, 0u);
    Seg lie = psh(0, "");
    lie.len = 0xffffffff;  // no wrap in the length check
    EXPECT_EQ(n.input(lie), -2);
    lie.len = 0x80000000;
    EXPECT_EQ(n.input(lie), -2);
    // Fewer than 24 trailing bytes after a good segment are ignored.
    EXPECT_EQ(n.input(encode(psh(0, "t")) + std::string(23, '\x51')), 0);
    EXPECT_EQ(n.recv(), "t");
}

TEST(Kcp, InputRejectsUnknownCommands)
{
    Node n;
    for (uint32_t cmd : {0u, 80u, 85u, 255u}) {
        Seg s = ctl(cmd, 3);
        EXPECT_EQ(n.input(s), -3) << cmd;
        EXPECT_EQ(n.kcp->remote_window, 128u) << "a rejected segment changes nothing";
    }
    for (uint32_t cmd : {81u, 82u, 83u, 84u})
        EXPECT_EQ(n.input(ctl(cmd)), 0) << cmd;
}

// A message of frag + 1 segments must fit the receive window; spoofed
// segments with frag 200 used to sit in the queue and stall the stream.
TEST(Kcp, DataWhoseFragmentCountReachesTheWindowIsRefused)
{
    struct Case {
        uint32_t window;  // set with ikcp_wndsize
        uint32_t frag;
        int rc;
    } cases[] = {{128, 126, 0}, {128, 127, 0}, {128, 128, -4}, {128, 200, -4}, {128, 255, -4},
                 {200, 199, 0}, {200, 200, -4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "window " << c.window << " frag " << c.frag);
        Node n;
        ASSERT_EQ(ikcp_wndsize(n.kcp, 0, (int)c.window), 0);
        Seg s = psh(0, "spoof", c.frag);
        s.wnd = 7;
        EXPECT_EQ(n.input(s), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(n.kcp->ack_count, 0u);
            EXPECT_EQ(n.kcp->recv_buf_count + n.kcp->recv_queue_count, 0u);
            EXPECT_EQ(n.kcp->remote_window, 128u) << "a refused segment changes nothing";
            // The stream goes on: a whole message is still delivered.
            EXPECT_EQ(n.input(psh(0, "real")), 0);
            EXPECT_EQ(n.recv(), "real");
        }
    }
}

TEST(Kcp, ABadSegmentSkipsTheFastAckCount)
{
    Node n;
    ikcp_nodelay(n.kcp, 1, 10, 2, 1);
    ikcp_update(n.kcp, 0);
    for (int i = 0; i < 3; i++)
        ikcp_send(n.kcp, "s", 1);
    ikcp_update(n.kcp, 10);
    EXPECT_EQ(n.input(encode(ack(2, 10)) + encode(ctl(90))), -3);
    EXPECT_EQ(n.kcp->send_buf_count, 2u);  // the ACK itself was taken
    EXPECT_EQ(first_in_flight(n.kcp)->fast_ack, 0u);
}

// ---- wrapping ----

TEST(Kcp, SequenceNumbersAndClocksWrap)
{
    Node a, b;
    for (Node *x : {&a, &b}) {
        ikcp_nodelay(x->kcp, 1, 10, 2, 1);
        x->kcp->first_unacked = x->kcp->next_send_sn = x->kcp->next_recv_sn = 0xfffffffe;
    }
    uint32_t t = 0xffffffe0u;
    ikcp_update(a.kcp, t);
    ikcp_update(b.kcp, t);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(ikcp_send(a.kcp, bytes(2000, (uint32_t)i).data(), 2000), 0);
    std::vector<std::string> got;
    for (int round = 0; round < 20; round++) {
        t += 10;
        ikcp_update(a.kcp, t);
        deliver(b, a);  // the ACKs of the last round: RTT 10
        deliver(a, b);
        ikcp_update(b.kcp, t + 5);
        for (std::string m = b.recv(); m[0] != '<'; m = b.recv())
            got.push_back(m);
    }
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(got[(size_t)i], bytes(2000, (uint32_t)i));
    EXPECT_EQ(b.kcp->next_recv_sn, 8u);  // 0xfffffffe + 10 segments
    EXPECT_EQ(a.kcp->first_unacked, 8u);
    EXPECT_EQ(a.kcp->send_buf_count, 0u);
    EXPECT_LT(t, 0x1000u);  // the clock went past the wrap too
    EXPECT_EQ(a.kcp->srtt, 10);
}

TEST(Kcp, RttSampleAcrossTheClockWrap)
{
    Node n;
    ikcp_nodelay(n.kcp, 1, 10, 0, 1);
    ikcp_update(n.kcp, 0xfffffff0u);
    ikcp_send(n.kcp, "w", 1);
    ikcp_flush(n.kcp);
    ikcp_update(n.kcp, 0x10);
    n.input(ack(0, 0xfffffff0u));
    EXPECT_EQ(n.kcp->srtt, 32);
    EXPECT_EQ(n.kcp->send_buf_count, 0u);
}

TEST(Kcp, ReceiveWindowAcrossTheWrap)
{
    Node n;
    n.kcp->next_recv_sn = 0xfffffff0u;
    EXPECT_EQ(n.input(psh(0xfffffff0u + 127)), 0);  // = 0x6f, inside
    EXPECT_EQ(n.kcp->recv_buf_count, 1u);
    EXPECT_EQ(n.input(psh(0xfffffff0u + 128)), 0);  // = 0x70, outside
    EXPECT_EQ(n.kcp->recv_buf_count, 1u);
    EXPECT_EQ(n.kcp->ack_count, 1u);
}

// ---- congestion window ----

TEST(Kcp, CongestionWindowLimitsNewDataUnlessIgnored)
{
    Node n;  // normal mode, congestion window on
    ikcp_update(n.kcp, 0);  // first flush: cwnd 0 -> 1
    EXPECT_EQ(n.kcp->cwnd, 1u);
    for (int i = 0; i < 8; i++)
        ikcp_send(n.kcp, "c", 1);
    ikcp_update(n.kcp, 100);
    EXPECT_EQ(n.take().size(), 1u);
    n.input(ack(0, 100));  // slow start: cwnd 2
    EXPECT_EQ(n.kcp->cwnd, 2u);
    ikcp_update(n.kcp, 200);
    EXPECT_EQ(n.take().size(), 2u);
    ikcp_nodelay(n.kcp, -1, -1, -1, 1);
    ikcp_update(n.kcp, 300);
    EXPECT_EQ(n.take().size(), 5u);  // the send window (32) is the only limit now
}

// ---- datagram packing ----

TEST(Kcp, SegmentsArePackedIntoDatagramsOfAtMostTheMtu)
{
    Node n;
    ikcp_nodelay(n.kcp, 1, 10, 0, 1);
    ikcp_wndsize(n.kcp, 128, 128);
    ikcp_update(n.kcp, 0);
    for (uint32_t sn = 0; sn < 70; sn++)
        n.input(psh(sn, "", 0, sn));  // 70 ACKs waiting
    for (int i = 0; i < 100; i++)
        ikcp_send(n.kcp, "p", 1);  // 100 small data segments
    ikcp_update(n.kcp, 10);
    size_t segs = 0;
    for (const auto &d : n.out) {
        EXPECT_LE(d.size(), 1400u);
        EXPECT_GT(d.size(), 0u);
        segs += decode(d).size();
    }
    EXPECT_EQ(segs, 170u);
    // 58 ACKs fill the first datagram (1392 bytes); 12 ACKs and 44 data
    // segments of 25 bytes the second (1388); 56 data segments the third
    // (exactly 1400).
    ASSERT_EQ(n.out.size(), 3u);
    EXPECT_EQ(n.out[0].size(), 1392u);
    EXPECT_EQ(n.out[1].size(), 1388u);
    EXPECT_EQ(n.out[2].size(), 1400u);
}

TEST(Kcp, AckListGrowsInPowersOfTwoFromEight)
{
    Node n;
    n.input(psh(0));
    EXPECT_EQ(n.kcp->ack_capacity, 8u);
    for (uint32_t sn = 1; sn < 9; sn++)
        n.input(psh(sn));
    EXPECT_EQ(n.kcp->ack_capacity, 16u);
    for (uint32_t sn = 9; sn < 40; sn++)
        n.input(psh(sn));
    EXPECT_EQ(n.kcp->ack_capacity, 64u);
    EXPECT_EQ(n.kcp->ack_count, 40u);
}

// ---- logging ----

TEST(Kcp, LogLinesFollowTheMask)
{
    Node n;
    ikcp_update(n.kcp, 100);
    n.kcp->log_fn = [](const char *line, ikcp_ctl_t *, void *user) {
        static_cast<Node *>(user)->log.push_back(line);
    };
    n.input(psh(0, "L", 0, 7));  // mask 0: nothing
    EXPECT_TRUE(n.log.empty());
    n.kcp->log_mask = 0xff;
    n.input(psh(1, "L", 0, 7));
    n.recv();
    n.recv();
    n.input(ctl(KCP_CMD_PROBE));
    n.input(ctl(KCP_CMD_WINS, 5));
    n.input(ack(9, 60));
    ikcp_flush(n.kcp);
    std::vector<std::string> expect = {
        "[RI] 25 bytes", "input psh: sn=1 ts=7", "recv sn=0", "recv sn=1",
        "[RI] 24 bytes", "input probe", "[RI] 24 bytes", "input wins: 5",
        "[RI] 24 bytes", "input ack: sn=9 rtt=40 rto=140", "[RO] 72 bytes"};  // rto 40 + max(100, 80); 2 ACKs + window report
    EXPECT_EQ(n.log, expect);
    n.kcp->log_mask = KCP_LOG_IN_PROBE;
    n.log.clear();
    n.input(ctl(KCP_CMD_PROBE));
    EXPECT_EQ(n.log, std::vector<std::string>{"input probe"});
}

// ---- release and fatal misuse ----

TEST(Kcp, ReleaseFreesEveryList)
{
    // Segments in all four lists and an ACK list: the leak checker of the
    // sanitizer build fails the test if anything stays behind.
    Node a;
    ikcp_nodelay(a.kcp, 1, 10, 0, 1);
    ikcp_update(a.kcp, 0);
    for (int i = 0; i < 40; i++)
        ikcp_send(a.kcp, "m", 1);
    ikcp_update(a.kcp, 10);  // 32 in flight, 8 queued
    a.input(psh(0));         // delivered
    a.input(psh(5));         // out of order
    EXPECT_EQ(a.kcp->send_buf_count, 32u);
    EXPECT_EQ(a.kcp->send_queue_count, 8u);
    EXPECT_EQ(a.kcp->recv_queue_count, 1u);
    EXPECT_EQ(a.kcp->recv_buf_count, 1u);
}

TEST(KcpDeathTest, MisuseEndsTheProcessNamingTheCondition)
{
    // Fork-style: the re-exec of "threadsafe" cannot start a target binary under emulation.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(ikcp_release(nullptr), "Assertion `kcp' failed");
    EXPECT_DEATH(ikcp_peeksize(nullptr), "Assertion `kcp' failed");
    EXPECT_DEATH(
        {
            ikcp_ctl_t *k = ikcp_create(1, nullptr);
            ikcp_update(k, 0);
        },
        "Assertion `kcp->output' failed");
    EXPECT_DEATH(
        {
            ikcp_ctl_t *k = ikcp_create(1, nullptr);
            k->mss = 0;
            ikcp_send(k, "x", 1);
        },
        "Assertion `kcp->mss > 0' failed");
}

}  // namespace
