// The KCP transport of a connection: channel ids, the cutting into 1375-byte
// messages and their delivery (each datagram's messages, then a tick), the
// close, a long message completed by a short datagram, and a clock that runs
// only while there is something to flush.
#include "transport/ks_kcp_bind.h"

#include "transport/ks_kcp_profile.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "zelconnect/ks_public.h"
#include "zelconnect/ks_public_test.h"

namespace {

uint64_t g_now = 1000000;
uint64_t fake_now() { return g_now; }

// Datagrams each control block emitted, by connection.
std::map<const void *, std::vector<std::string>> g_out;

int capture(const char *buf, int len, ikcp_ctl_t *, void *user)
{
    g_out[user].emplace_back(buf, (size_t)len);
    return len;
}

struct delivered {
    std::vector<int> lengths;  // ticks (0) included
    std::string bytes;
};

int on_read(zel_connect_t *, void *usrdata, char *data, int length)
{
    auto *d = static_cast<delivered *>(usrdata);
    d->lengths.push_back(length);
    d->bytes.append(data, (size_t)length);
    return 0;
}

// A record with a control block and no socket; what it emits is captured.
struct bound {
    bound()
    {
        conn.protocol = ZEL_PROTOCOL_KCP;
        conn.socket = -1;
        conn.usrdata = &got;
        conn.read_cb = on_read;
        EXPECT_EQ(zel_kcp_attach(nullptr, &conn), 0);
        kcp()->output = capture;
        g_out[&conn].clear();
    }
    ~bound()
    {
        zel_kcp_close(&conn);
        pthread_mutex_destroy(&conn.kcp_lock);
        g_out.erase(&conn);
    }
    ikcp_ctl_t *kcp() { return static_cast<ikcp_ctl_t *>(conn.extend_data); }
    std::vector<std::string> take_output()
    {
        std::vector<std::string> out;
        out.swap(g_out[&conn]);
        return out;
    }
    std::vector<int> queued_lengths()
    {
        std::vector<int> lengths;
        for (ikcp_list_t *n = kcp()->send_queue.next; n != &kcp()->send_queue; n = n->next)
            lengths.push_back((int)reinterpret_cast<ikcp_segment_t *>(n)->len);
        return lengths;
    }
    // Hands datagrams to this record's receive, as the read callback does.
    void receive(const std::vector<std::string> &datagrams)
    {
        for (const std::string &d : datagrams) {
            std::vector<char> buf(d.begin(), d.end());
            zel_kcp_recv(&conn, buf.data(), (int)buf.size());
        }
    }
    zel_connect_t conn = {};
    delivered got;
};

class KcpBinding : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1000000;
        zel_set_clock_for_test(fake_now);
        // The path is up on both ends: their clocks run from now.
        zel_kcp_updata(&a.conn);
        zel_kcp_updata(&b.conn);
    }
    void TearDown() override { zel_set_clock_for_test(nullptr); }
    // Lets ms pass and flushes both ends.
    void later(uint64_t ms)
    {
        g_now += ms;
        zel_kcp_updata(&a.conn);
        zel_kcp_updata(&b.conn);
    }
    bound a, b;
};

std::vector<int> messages_only(const std::vector<int> &lengths)
{
    std::vector<int> out;
    for (int n : lengths)
        if (n)
            out.push_back(n);
    return out;
}

TEST(KcpChannel, BothEndsDeriveTheSameId)
{
    struct Case {
        const char *self;
        const char *peer;
        uint32_t id;
    } cases[] = {
        {"02:00:00:00:00:0a", "02:00:00:00:00:0b", 0},      // same first character
        {"5", "", 5},
        {"Ab", "q\x53", 1},                                  // "01"
        {"A3", "q\x03", 0},                                  // "00": XOR of '3' and 3 is '0'
        {"  42", "", 42},                                    // leading white space
        {"-7x", "", (uint32_t)-7},
        {"99999999999", "", 2147483647u},                    // saturates like strtol on 32 bits
        {"-99999999999", "", 0x80000000u},
        {"aa:bb", "ab:bb", 0},                               // the XOR begins with a zero byte
    };
    for (const Case &c : cases) {
        char self[32] = {}, peer[32] = {};
        strncpy(self, c.self, sizeof self - 1);
        strncpy(peer, c.peer, sizeof peer - 1);
        EXPECT_EQ(zel_kcp_channel_id(self, peer), c.id) << c.self;
        EXPECT_EQ(zel_kcp_channel_id(peer, self), c.id) << c.self;
    }
}

TEST_F(KcpBinding, SendsAreCutInto1375ByteMessagesDeliveredInOrder)
{
    struct Case {
        int length;
        std::vector<int> pieces;
    } cases[] = {{4000, {1375, 1375, 1250}}, {1375, {1375}}, {1376, {1375, 1}}, {1, {1}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::string data(c.length, '\0');
        for (int i = 0; i < c.length; i++)
            data[i] = (char)(i * 13 + c.length);
        b.got = delivered{};
        ASSERT_EQ(zel_kcp_send(&a.conn, data.data(), c.length, nullptr), c.length);
        EXPECT_EQ(a.queued_lengths(), c.pieces);
        later(10);
        std::vector<std::string> datagrams = a.take_output();
        b.receive(datagrams);
        EXPECT_EQ(messages_only(b.got.lengths), c.pieces);
        EXPECT_TRUE(b.got.bytes == data);
        // Every datagram's messages are followed by one tick.
        EXPECT_EQ(b.got.lengths.size(), c.pieces.size() + datagrams.size());
        EXPECT_EQ(b.got.lengths.back(), 0);
        later(10);
        a.receive(b.take_output());  // the ACKs
        EXPECT_EQ(zel_kcp_waiting(&a.conn), 0);
    }
}

TEST_F(KcpBinding, ArgumentsThatQueueNothing)
{
    char one = 'x';
    EXPECT_EQ(zel_kcp_send(&a.conn, &one, 0, nullptr), 0);
    EXPECT_EQ(zel_kcp_send(&a.conn, nullptr, 5, nullptr), 0);
    EXPECT_EQ(zel_kcp_send(&a.conn, &one, -1, nullptr), 0);
    EXPECT_EQ(zel_kcp_send(nullptr, &one, 1, nullptr), 0);
    EXPECT_EQ(zel_kcp_waiting(&a.conn), 0);
    // An empty datagram is one tick and nothing else.
    EXPECT_EQ(zel_kcp_recv(&b.conn, &one, 0), 0);
    EXPECT_EQ(b.got.lengths, std::vector<int>{0});
    // Foreign bytes are dropped by the engine; the tick still follows.
    char junk[40] = "not a KCP segment at all, just bytes";
    EXPECT_EQ(zel_kcp_recv(&b.conn, junk, (int)sizeof junk), (int)sizeof junk);
    EXPECT_EQ(b.got.lengths, (std::vector<int>{0, 0}));
}

TEST_F(KcpBinding, AfterCloseNothingIsQueuedOrDelivered)
{
    std::string data(100, 'q');
    zel_kcp_send(&a.conn, data.data(), 100, nullptr);
    later(10);
    std::vector<std::string> datagrams = a.take_output();
    ASSERT_FALSE(datagrams.empty());
    zel_kcp_close(&b.conn);  // close_free is 0: the record stays
    EXPECT_EQ(b.conn.extend_data, nullptr);
    EXPECT_EQ(b.conn.socket, -1);
    EXPECT_EQ(zel_kcp_send(&b.conn, data.data(), 100, nullptr), 0);
    std::vector<char> buf(datagrams[0].begin(), datagrams[0].end());
    EXPECT_EQ(zel_kcp_recv(&b.conn, buf.data(), (int)buf.size()), (int)buf.size());
    EXPECT_TRUE(b.got.lengths.empty());
    EXPECT_EQ(zel_kcp_waiting(&b.conn), -1);
}

// A 10-byte message is lost and its resend arrives alone, in a 34-byte
// datagram, after the 1375-byte message behind it: both are delivered then,
// not only once some later datagram is longer than 1375 bytes.
TEST_F(KcpBinding, LongMessageCompletedByAShortDatagramIsDeliveredAtOnce)
{
    std::string small(10, 's'), big(ZEL_KCP_PIECE, 'B');
    zel_kcp_send(&a.conn, small.data(), (int)small.size(), nullptr);
    zel_kcp_send(&a.conn, big.data(), (int)big.size(), nullptr);
    later(10);
    std::vector<std::string> first = a.take_output();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(first[0].size(), 34u);
    b.receive({first[1]});  // the small one is lost
    EXPECT_TRUE(messages_only(b.got.lengths).empty());
    later(10);
    a.receive(b.take_output());  // ACK of the big one: the small one is skipped
    for (int i = 0; i < 60 && b.got.bytes.size() < small.size() + big.size(); i++) {
        later(10);
        std::vector<std::string> resent = a.take_output();
        for (const std::string &d : resent)
            EXPECT_LT(d.size(), 100u);  // only the small segment goes again
        b.receive(resent);
    }
    EXPECT_EQ(messages_only(b.got.lengths), (std::vector<int>{10, ZEL_KCP_PIECE}));
    EXPECT_TRUE(b.got.bytes == small + big);
}

// The clock's timer is armed while a flush has work (data, ACKs) and not at
// all once everything is acknowledged: an idle connection costs no wake-ups.
// A tuned end and a default end carry a stream each way at once, through a
// path that loses every fifth datagram and delivers the rest a flush late
// (so queued copies and resends overlap): both streams arrive byte for byte.
TEST_F(KcpBinding, TunedAndDefaultEndsExchangeStreamsBothWays)
{
    zel_kcp_profile_t tuned;
    zel_kcp_profile_defaults(&tuned, ZEL_PROFILE_TUNED);
    zel_kcp_profile_apply(a.kcp(), &tuned);
    const int size = 300 * 1000;
    std::string to_b(size, '\0'), to_a(size, '\0');
    for (int i = 0; i < size; i++) {
        to_b[i] = (char)(i * 7 + i / 1375);
        to_a[i] = (char)(i * 11 + 3);
    }
    // In pieces, as the engine's sender hands them over.
    for (int at = 0; at < size; at += 16397) {
        int n = size - at < 16397 ? size - at : 16397;
        ASSERT_EQ(zel_kcp_send(&a.conn, to_b.data() + at, n, nullptr), n);
        ASSERT_EQ(zel_kcp_send(&b.conn, to_a.data() + at, n, nullptr), n);
    }
    unsigned count = 0;
    auto lossy = [&count](std::vector<std::string> in) {
        std::vector<std::string> out;
        for (std::string &d : in)
            if (++count % 5 != 0)
                out.push_back(std::move(d));
        return out;
    };
    std::vector<std::string> in_flight_ab, in_flight_ba;
    for (int round = 0; round < 20000 && (zel_kcp_waiting(&a.conn) != 0 || zel_kcp_waiting(&b.conn) != 0); round++) {
        later(10);
        b.receive(in_flight_ab);
        a.receive(in_flight_ba);
        in_flight_ab = lossy(a.take_output());
        in_flight_ba = lossy(b.take_output());
    }
    ASSERT_EQ(zel_kcp_waiting(&a.conn), 0);
    ASSERT_EQ(zel_kcp_waiting(&b.conn), 0);
    EXPECT_EQ(b.got.bytes.size(), to_b.size());
    EXPECT_TRUE(b.got.bytes == to_b);
    EXPECT_EQ(a.got.bytes.size(), to_a.size());
    EXPECT_TRUE(a.got.bytes == to_a);
}

TEST(KcpClock, RunsOnlyWhileThereIsSomethingToFlush)
{
    zel_set_clock_for_test(nullptr);
    struct event_base *base = event_base_new();
    ASSERT_NE(base, nullptr);
    {
        bound a, b;
        a.conn.kcp_event = zel_kcp_clock_event(base, &a.conn);
        b.conn.kcp_event = zel_kcp_clock_event(base, &b.conn);
        auto armed = [](bound &x) { return event_pending(x.conn.kcp_event, EV_TIMEOUT, nullptr) != 0; };
        zel_kcp_updata(&a.conn);
        zel_kcp_updata(&b.conn);
        EXPECT_FALSE(armed(a));
        EXPECT_FALSE(armed(b));

        std::string data(3000, 'c');
        zel_kcp_send(&a.conn, data.data(), (int)data.size(), nullptr);
        ASSERT_TRUE(armed(a));
        struct timeval when, now;
        event_pending(a.conn.kcp_event, EV_TIMEOUT, &when);
        gettimeofday(&now, nullptr);
        // libevent reports its monotonic deadline as wall time through an
        // offset it measured once; a preemption while it measured skews that
        // by a few ms, so the bound has a small margin. The timer waits for
        // the next flush (an interval away at most), then for the grid.
        const long margin_ms = 5;
        EXPECT_LE((when.tv_sec - now.tv_sec) * 1000 + (when.tv_usec - now.tv_usec) / 1000,
                  2 * ZEL_KCP_INTERVAL + margin_ms);

        // Run both clocks and carry the datagrams until all is acknowledged.
        for (int round = 0; round < 200 && zel_kcp_waiting(&a.conn) != 0; round++) {
            event_base_loop(base, EVLOOP_ONCE);
            b.receive(a.take_output());
            a.receive(b.take_output());
        }
        ASSERT_EQ(zel_kcp_waiting(&a.conn), 0);
        EXPECT_TRUE(b.got.bytes == data);
        // Whatever is still armed fires once more and finds nothing to do.
        for (int round = 0; round < 10 && (armed(a) || armed(b)); round++) {
            event_base_loop(base, EVLOOP_ONCE);
            a.receive(b.take_output());
            b.receive(a.take_output());
        }
        EXPECT_FALSE(armed(a));
        EXPECT_FALSE(armed(b));
    }
    event_base_free(base);
}

// Connections whose clocks started at different times are woken together:
// their timers end on one grid, not each on its own schedule.
TEST(KcpClock, BusyConnectionsShareOneWakeUp)
{
    struct event_base *base = event_base_new();
    ASSERT_NE(base, nullptr);
    g_now = 1000003;
    zel_set_clock_for_test(fake_now);
    {
        bound a, b;
        a.conn.kcp_event = zel_kcp_clock_event(base, &a.conn);
        b.conn.kcp_event = zel_kcp_clock_event(base, &b.conn);
        zel_kcp_updata(&a.conn);  // a flushes at 1000013, 1000023, ...
        g_now += 4;
        zel_kcp_updata(&b.conn);  // b at 1000017, 1000027, ...
        g_now += 1;
        zel_kcp_send(&a.conn, "x", 1, nullptr);
        zel_kcp_send(&b.conn, "y", 1, nullptr);
        // Both timers end at 1000020 (12 ms from now), not 5 and 9 ms apart.
        struct timeval when_a, when_b;
        ASSERT_TRUE(event_pending(a.conn.kcp_event, EV_TIMEOUT, &when_a));
        ASSERT_TRUE(event_pending(b.conn.kcp_event, EV_TIMEOUT, &when_b));
        long long apart = ((long long)when_b.tv_sec - when_a.tv_sec) * 1000 + (when_b.tv_usec - when_a.tv_usec) / 1000;
        EXPECT_LE(std::llabs(apart), 2) << apart;
    }
    zel_set_clock_for_test(nullptr);
    event_base_free(base);
}

}  // namespace
