// Greeting codec of the punch-through transport, and what each arriving
// datagram does to a connection before and after its path is up.
#include "transport/ks_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zelconnect/ks_public.h"

namespace {

// Two ends of one connection: each encodes with the other's key.
struct pair_of_ends {
    pair_of_ends()
    {
        for (int i = 0; i < 8; i++) {
            a.secretkey[i] = (uint8_t)(0x10 + i);
            b.secretkey[i] = (uint8_t)(0xe0 - i);
        }
        memcpy(a.remote_secretkey, b.secretkey, 8);
        memcpy(b.remote_secretkey, a.secretkey, 8);
    }
    zel_connect_t a = {}, b = {};
};

TEST(Greetings, EachGreetingIsRecognisedWithTheRightKeyOnly)
{
    struct Case {
        const char *text;
        size_t len;
        int result;
    } cases[] = {
        {ZEL_GREETING_PUNCH_REQUEST, ZEL_PUNCH_REQUEST_LEN, ZEL_GREETING_IS_PUNCH_REQUEST},
        {ZEL_GREETING_PUNCH_REPLY, ZEL_PUNCH_REPLY_LEN, ZEL_GREETING_IS_PUNCH_REPLY},
        {ZEL_GREETING_CLOSE, ZEL_CLOSE_LEN, ZEL_GREETING_IS_CLOSE},
        {ZEL_GREETING_HEARTBEAT, ZEL_HEARTBEAT_LEN, ZEL_GREETING_IS_HEARTBEAT},
    };
    pair_of_ends p;
    for (const Case &c : cases) {
        uint8_t coded[ZEL_GREETING_CODED];
        ASSERT_EQ(zel_xor_say_hihello(&p.a, coded, c.text), 0);
        // Only the greeting's own length goes on the wire.
        EXPECT_EQ(zel_check_connect_secretkey(&p.b, reinterpret_cast<const char *>(coded), c.len), c.result) << c.text;
        // Encoded with a wrong key, or decoded by the sender itself: nothing.
        EXPECT_EQ(zel_check_connect_secretkey(&p.a, reinterpret_cast<const char *>(coded), c.len), ZEL_GREETING_NONE);
        EXPECT_NE(memcmp(coded, c.text, c.len), 0);
    }
}

TEST(Greetings, ShortOrEmptyInputIsNoGreeting)
{
    pair_of_ends p;
    uint8_t coded[ZEL_GREETING_CODED];
    zel_xor_say_hihello(&p.a, coded, ZEL_GREETING_PUNCH_REQUEST);
    // Cut before the whole text: the missing bytes count as zero.
    EXPECT_EQ(zel_check_connect_secretkey(&p.b, reinterpret_cast<const char *>(coded), 10), ZEL_GREETING_NONE);
    EXPECT_EQ(zel_check_connect_secretkey(&p.b, "", 0), ZEL_GREETING_NONE);
    EXPECT_EQ(zel_check_connect_secretkey(nullptr, "x", 1), ZEL_GREETING_BAD_ARGUMENT);
    EXPECT_EQ(zel_check_connect_secretkey(&p.b, nullptr, 0), ZEL_GREETING_BAD_ARGUMENT);
    EXPECT_EQ(zel_xor_say_hihello(nullptr, coded, ZEL_GREETING_CLOSE), 1);
}

// A UDP socket on loopback and its address.
struct udp_end {
    udp_end()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len);
    }
    ~udp_end() { close(fd); }
    // The next datagram within timeout_ms, or "". A send on loopback is
    // queued before sendto returns, so 0 tells whether one was sent.
    std::string receive(int timeout_ms)
    {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return "";
        char buf[64];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }
    int fd;
    struct sockaddr_in addr = {};
};

struct observed {
    std::vector<int> events;
    std::vector<int> delivered;  // transport_recv lengths, ticks (0) included
};

void note_event(zel_connect_t *, int event, void *usrdata)
{
    static_cast<observed *>(usrdata)->events.push_back(event);
}

int note_delivery(zel_connect_t *conn, char *, int length)
{
    static_cast<observed *>(conn->usrdata)->delivered.push_back(length);
    return length;
}

enum datagram_kind { REQUEST, REQUEST_WRONG_KEY, REPLY, HEARTBEAT, DATA13, DATA11, DATA30 };

std::string datagram(const pair_of_ends &p, datagram_kind kind)
{
    uint8_t coded[ZEL_GREETING_CODED];
    switch (kind) {
    case REQUEST:
    case REQUEST_WRONG_KEY:
        zel_xor_say_hihello(kind == REQUEST ? &p.b : &p.a, coded, ZEL_GREETING_PUNCH_REQUEST);
        return std::string(reinterpret_cast<char *>(coded), ZEL_PUNCH_REQUEST_LEN);
    case REPLY:
        zel_xor_say_hihello(&p.b, coded, ZEL_GREETING_PUNCH_REPLY);
        return std::string(reinterpret_cast<char *>(coded), ZEL_PUNCH_REPLY_LEN);
    case HEARTBEAT:
        zel_xor_say_hihello(&p.b, coded, ZEL_GREETING_HEARTBEAT);
        return std::string(reinterpret_cast<char *>(coded), ZEL_HEARTBEAT_LEN);
    case DATA13:
        return std::string(13, 'd');
    case DATA11:
        return std::string(11, 'd');
    case DATA30:
        return std::string(30, 'd');
    }
    return "";
}

// One offer can name 22 addresses (with predicted ports) of any host; what
// the node sends there in the connection's life is bounded (it was 22 a
// second for 15 s).
TEST(Punch, RequestsPerConnectionAreBounded)
{
    struct Case {
        int candidates;
        int passes;  // the watchdog punches once a second while not connected
        int sent;
    } cases[] = {{2, 15, 30}, {4, 15, 60}, {22, 1, 22}, {22, 15, ZEL_PUNCH_DATAGRAMS_MAX}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.candidates << " candidates, " << c.passes << " passes");
        pair_of_ends p;
        udp_end own, target;
        p.a.socket = own.fd;
        for (int i = 0; i < c.candidates; i++)
            p.a.remote_candidates[i] = target.addr;
        for (int i = 0; i < c.passes; i++)
            zel_send_punch_requests(&p.a);
        int got = 0;
        for (int i = 0; i < 1000 && target.receive(0) != ""; i++)
            got++;
        EXPECT_EQ(got, c.sent);
    }
}

// Each datagram arrives at end a (the connection) from end b's socket, or
// from a stranger's address; b's key is the one a's greetings must carry.
TEST(Datagrams, BeforeAndAfterThePathIsUp)
{
    enum sender { PEER, STRANGER };
    struct Case {
        const char *name;
        int protocol;
        bool connected;
        bool passive;
        sender from;
        datagram_kind kind;
        std::vector<int> events;      // callback events raised
        bool connected_after;
        std::vector<int> delivered;   // to the transport, ticks included
        bool reply_sent;
    } cases[] = {
        {"request connects and is answered", 3, false, false, PEER, REQUEST, {ZEL_EVENT_CONNECTED}, true, {0}, true},
        {"reply connects, unanswered", 3, false, false, PEER, REPLY, {ZEL_EVENT_CONNECTED}, true, {0}, false},
        {"wrong key is ignored", 3, false, false, PEER, REQUEST_WRONG_KEY, {}, false, {}, false},
        {"heartbeat does not connect", 3, false, false, PEER, HEARTBEAT, {}, false, {}, false},
        {"data before the path is dropped", 3, false, false, PEER, DATA30, {}, false, {}, false},
        {"protocol 1 connects without a tick", 1, false, false, PEER, REQUEST, {ZEL_EVENT_CONNECTED}, true, {}, true},
        {"protocol 4 connects without a callback", 4, false, false, PEER, REQUEST, {}, true, {}, true},
        {"answering side connects", 3, false, true, PEER, REQUEST, {ZEL_EVENT_CONNECTED}, true, {0}, true},
        {"heartbeat is swallowed", 3, true, false, PEER, HEARTBEAT, {}, true, {0}, false},
        {"late reply is swallowed", 1, true, false, PEER, REPLY, {}, true, {}, false},
        {"13 bytes of data reach the transport", 3, true, false, PEER, DATA13, {}, true, {13}, false},
        {"late request on KCP is answered", 3, true, false, PEER, REQUEST, {}, true, {0}, true},
        {"late request on UDP is data", 1, true, false, PEER, REQUEST, {}, true, {11}, false},
        {"11 bytes of data reach the transport", 3, true, false, PEER, DATA11, {}, true, {11}, false},
        {"data from the peer", 3, true, false, PEER, DATA30, {}, true, {30}, false},
        {"data from a stranger is dropped", 3, true, false, STRANGER, DATA30, {}, true, {}, false},
        {"a stranger's greeting is dropped", 3, true, false, STRANGER, REQUEST, {}, true, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pair_of_ends p;
        udp_end own, peer;
        observed seen;
        zel_connect_t &conn = p.a;
        conn.socket = own.fd;
        conn.protocol = c.protocol;
        conn.passive = c.passive;
        conn.connected = c.connected;
        conn.callback = note_event;
        conn.usrdata = &seen;
        conn.transport_recv = note_delivery;
        struct sockaddr_in stranger = peer.addr;
        stranger.sin_port = htons((uint16_t)(ntohs(peer.addr.sin_port) ^ 1));
        if (c.connected)
            conn.remote_addr = peer.addr;
        std::string d = datagram(p, c.kind);
        std::vector<char> buf(d.begin(), d.end());
        buf.push_back('\0');
        zel_udp_datagram(&conn, buf.data(), (int)d.size(), c.from == PEER ? &peer.addr : &stranger);

        EXPECT_EQ(seen.events, c.events);
        EXPECT_EQ(conn.connected != 0, c.connected_after);
        EXPECT_EQ(seen.delivered, c.delivered);
        if (c.connected_after) {
            EXPECT_EQ(ntohs(conn.remote_addr.sin_port), ntohs(peer.addr.sin_port));
        }
        std::string reply = peer.receive(c.reply_sent ? 1000 : 0);
        if (c.reply_sent) {
            ASSERT_EQ(reply.size(), (size_t)ZEL_PUNCH_REPLY_LEN);
            EXPECT_EQ(zel_check_connect_secretkey(&p.b, reply.data(), reply.size()), ZEL_GREETING_IS_PUNCH_REPLY);
        } else {
            EXPECT_EQ(reply, "");
        }
        int ttl = 0;
        socklen_t len = sizeof ttl;
        getsockopt(own.fd, IPPROTO_IP, IP_TTL, &ttl, &len);
        if (c.passive) {
            EXPECT_EQ(ttl, 64);
        }
    }
}

// What a batch-reading wake-up delivered, and a user that closes the
// connection from its read callback when told "close".
struct batch_seen {
    std::vector<std::string> delivered;
};

int note_and_maybe_close(zel_connect_t *conn, char *data, int length)
{
    static_cast<batch_seen *>(conn->usrdata)->delivered.emplace_back(data, (size_t)length);
    if (std::string(data, (size_t)length) == "close")
        __atomic_store_n(&conn->closing, ZEL_CLOSE_BY_USER, __ATOMIC_RELEASE);
    return length;
}

// One wake-up takes the datagrams queued before it, in order and a bounded
// number of them; one after which the connection is closing ends the batch:
// nothing more reaches the closing connection.
TEST(Datagrams, AWakeUpTakesWhatIsQueuedInOrderUpToAClose)
{
    pair_of_ends p;
    udp_end own, peer;
    batch_seen seen;
    zel_connect_t &conn = p.a;
    conn.socket = own.fd;
    conn.protocol = ZEL_PROTOCOL_UDP;
    conn.connected = 1;
    conn.remote_addr = peer.addr;
    conn.usrdata = &seen;
    conn.transport_recv = note_and_maybe_close;
    auto send = [&](const std::string &d) {
        sendto(peer.fd, d.data(), d.size(), 0, reinterpret_cast<const struct sockaddr *>(&own.addr), sizeof own.addr);
    };
    std::vector<std::string> sent;
    for (int i = 0; i < 20; i++)
        sent.push_back(i == 10 ? std::string(3000, 'b') : "d" + std::to_string(i));
    for (const std::string &d : sent)
        send(d);
    for (int wake = 0; wake < 5 && seen.delivered.size() < sent.size(); wake++) {
        size_t before = seen.delivered.size();
        zel_udp_event_callback(own.fd, 0, &conn);
        EXPECT_LE(seen.delivered.size() - before, (size_t)ZEL_RECV_BATCH_MAX);
    }
    EXPECT_EQ(seen.delivered, sent);

    seen.delivered.clear();
    send("x1");
    send("close");
    send("x2");
    zel_udp_event_callback(own.fd, 0, &conn);
    EXPECT_EQ(seen.delivered, (std::vector<std::string>{"x1", "close"}));
}

}  // namespace
