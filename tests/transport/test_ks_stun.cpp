// NAT detection: request bytes, the answer parser, one transaction against a
// scripted responder on loopback (answers from other addresses, stray
// datagrams), the classification table, the quick path and the records a run
// hands on.
#include "transport/ks_stun.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/slack.h"
#include "tests/support/fds.h"
#include "transport/ks_stun_test.h"
#include "zelconnect/ks_public.h"
#include "zelconnect/ks_public_test.h"
#include "zelconnect/ks_zelconnect.h"

namespace {

// Sixteen characters, the exact size of a transaction id in these messages. With 2 bytes of type
// and 2 of length before it, the header comes to 20 bytes, and attributes start at offset 20.
const char kId[] = "0123456789abcdef";

// High byte first, so 3478 (0x0d96) becomes 0d 96. The braces build a string of exactly two chars,
// so a zero byte is kept and does not end the string.
std::string be16(uint16_t v) { return std::string{(char)(v >> 8), (char)v}; }

std::string address_attr(uint16_t type, uint8_t family, uint16_t port, uint32_t addr, uint16_t len = 8)
{
    std::string v(len, '\0');
    v[1] = (char)family;
    v[2] = (char)(port >> 8);
    v[3] = (char)port;
    for (int i = 0; i < 4; i++)
        v[4 + i] = (char)(addr >> (24 - 8 * i));
    return be16(type) + be16(len) + v;
}

// A message: type, length field (default: the attributes' length), id, body.
std::string message(uint16_t type, const std::string &attrs, const char *id = kId, int length = -1)
{
    // A negative length means the true size of attrs. Any other value goes in as given, even when
    // it contradicts the body: 64 over one 12-byte attribute makes a header that promises 52 bytes
    // the datagram does not hold.
    uint16_t len = length < 0 ? (uint16_t)attrs.size() : (uint16_t)length;
    // Exactly 16 bytes are read from id whatever they contain, so a caller has to pass at least
    // that many.
    return be16(type) + be16(len) + std::string(id, 16) + attrs;
}

// Returns host byte order, the order in which the results and address_attr carry addresses, so
// values can be compared directly. The text must be a valid dotted quad, because the outcome of
// inet_pton is not looked at.
uint32_t ip(const char *text)
{
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

TEST(StunRequest, BytesOnTheWire)
{
    struct Case {
        int flags;
        // The expected texts contain zero bytes, so their sizes are given explicitly; a plain
        // literal would end at the first one. The length field is 0 without flags and 8 with them:
        // 4 bytes of attribute header plus a 4-byte value whose last byte holds the flags, 6 for
        // address and port, 2 for the port alone.
        std::string bytes;
    } cases[] = {
        {0, std::string("\x00\x01\x00\x00", 4) + kId},
        {ZEL_STUN_CHANGE_ADDR_PORT, std::string("\x00\x01\x00\x08", 4) + kId + std::string("\x00\x03\x00\x04\x00\x00\x00\x06", 8)},
        {ZEL_STUN_CHANGE_PORT, std::string("\x00\x01\x00\x08", 4) + kId + std::string("\x00\x03\x00\x04\x00\x00\x00\x02", 8)},
    };
    for (const Case &c : cases) {
        // Room for the longest request: the 20-byte header plus the 8-byte change attribute.
        uint8_t out[28];
        int n = zel_stun_build_request(out, kId, c.flags);
        // Building the string from the returned count checks length and content at once, so a
        // request without flags that still carried the attribute would fail here.
        EXPECT_EQ(std::string((char *)out, n), c.bytes) << "flags " << c.flags;
    }
}

TEST(StunRequest, IdsUseTheAlphabetAndDiffer)
{
    char a[16], b[16];
    zel_stun_make_id(a);
    zel_stun_make_id(b);
    for (char c : a)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) << (int)c;
    // The id is what ties an answer to its request, so two made in a row must not match. The
    // arrays have no terminator, hence the explicit 16.
    EXPECT_NE(std::string(a, 16), std::string(b, 16));
}

TEST(StunParse, Answers)
{
    const std::string mapped = address_attr(0x0001, 1, 40000, ip("203.0.113.7"));
    const std::string changed = address_attr(0x0005, 1, 3479, ip("198.51.100.11"));
    // The length field says 5 but the value takes up 8 bytes. The parser has to round 5 up to the
    // next multiple of four to land on the following attribute; stepping by 5 would make it read a
    // type three bytes too early.
    const std::string software = be16(0x8022) + be16(5) + std::string("coturn\0\0", 8);
    struct Case {
        const char *name;
        std::string datagram;
        int rc;
        // An expected port of 0 stands for an address that the answer did not carry, and the
        // checks below then want its address field to be 0 as well.
        uint16_t mapped_port, changed_port;
    } cases[] = {
        {"mapped and changed", message(0x0101, mapped + changed), ZEL_STUN_ANSWER, 40000, 3479},
        {"other attributes skipped, padding", message(0x0101, software + mapped + changed), ZEL_STUN_ANSWER, 40000, 3479},
        {"address of length 20", message(0x0101, address_attr(0x0001, 1, 40000, ip("203.0.113.7"), 20)), ZEL_STUN_ANSWER, 40000, 0},
        {"unpadded last value", message(0x0101, mapped + be16(0x8022) + be16(3) + "abc"), ZEL_STUN_ANSWER, 40000, 0},
        {"no attributes", message(0x0101, ""), ZEL_STUN_ANSWER, 0, 0},
        {"another message type is an empty answer", message(0x0111, mapped), ZEL_STUN_ANSWER, 0, 0},
        {"ipv6 mapped address", message(0x0101, address_attr(0x0001, 2, 40000, 1, 20)), ZEL_STUN_BAD, 0, 0},
        {"unknown family", message(0x0101, address_attr(0x0001, 7, 40000, 1)), ZEL_STUN_BAD, 0, 0},
        {"mapped address of length 12", message(0x0101, address_attr(0x0001, 1, 40000, 1, 12)), ZEL_STUN_BAD, 0, 0},
        {"changed address of length 4", message(0x0101, address_attr(0x0005, 1, 1, 1, 4)), ZEL_STUN_BAD, 0, 0},
        {"attribute runs past the message", message(0x0101, mapped.substr(0, 10)), ZEL_STUN_BAD, 0, 0},
        {"attribute header cut", message(0x0101, mapped + std::string("\x00\x01", 2)), ZEL_STUN_BAD, 0, 0},
        {"length field past the datagram", message(0x0101, mapped, kId, 64), ZEL_STUN_BAD, 0, 0},
        {"another transaction id", message(0x0101, mapped, "ABCDEFGHIJKLMNOP"), ZEL_STUN_NOT_OURS, 0, 0},
        {"shorter than a header", message(0x0101, "").substr(0, 19), ZEL_STUN_NOT_OURS, 0, 0},
        {"keep-alive echo", "W-L", ZEL_STUN_NOT_OURS, 0, 0},
    };
    for (const Case &c : cases) {
        // An exact-size heap copy, so that a read past the end is caught by ASan.
        std::vector<uint8_t> buf(c.datagram.begin(), c.datagram.end());
        zel_stun_result_t r;
        // Fills the result with a pattern so that a zero found afterwards must have been written
        // by the parser. A field it forgot to clear would show as 0xeeee in a port.
        memset(&r, 0xee, sizeof r);
        EXPECT_EQ(zel_stun_parse_answer(buf.data(), buf.size(), kId, &r), c.rc) << c.name;
        // The fields are compared for accepted answers alone; after ZEL_STUN_BAD or
        // ZEL_STUN_NOT_OURS the test makes no demand on what the result holds.
        if (c.rc == ZEL_STUN_ANSWER) {
            EXPECT_EQ(r.mapped_port, c.mapped_port) << c.name;
            EXPECT_EQ(r.changed_port, c.changed_port) << c.name;
            EXPECT_EQ(r.mapped_family, c.mapped_port ? 1 : 0) << c.name;
            EXPECT_EQ(r.mapped_addr, c.mapped_port ? ip("203.0.113.7") : 0u) << c.name;
            EXPECT_EQ(r.changed_addr, c.changed_port ? ip("198.51.100.11") : 0u) << c.name;
        }
    }
}

// A STUN responder on loopback run by a script. It listens on a primary
// address A (127.0.0.1) and a changed address B (127.0.0.2); C (127.0.0.2,
// another port) only sends, as a server answering a change-port request does.
class Responder {
public:
    // The values double as indexes into socks_ and addr_, and serve() relies on A and B being 0
    // and 1 to turn its poll index into the address a request arrived at.
    enum { A = 0, B = 1, C = 2 };
    struct Request {
        int at;               // A or B
        int flags;            // CHANGE-REQUEST flags, 0 without
        std::string id;
        struct sockaddr_in from;
        // B's address and port travel inside the request because a script is written before its
        // Responder exists and so cannot ask it for them. Both are in host order, ready for
        // address_attr.
        uint32_t changed_addr;  // B, for CHANGED-ADDRESS
        uint16_t changed_port;
    };
    struct Reply {
        std::string bytes;
        int from;             // A, B or C
    };
    using Script = std::function<std::vector<Reply>(const Request &)>;

    // Opens the three sockets, learns their ports and starts the serving thread. The script runs
    // on that thread, so whatever it captures by reference must outlive the Responder.
    explicit Responder(Script script) : script_(std::move(script))
    {
        const char *addrs[3] = {"127.0.0.1", "127.0.0.2", "127.0.0.2"};
        for (int i = 0; i < 3; i++) {
            socks_[i] = socket(AF_INET, SOCK_DGRAM, 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, addrs[i], &a.sin_addr);
            // The port is still 0 here, so the kernel picks a free one and getsockname reads it
            // back. Tests can then run side by side without fixed ports, and B and C, which share
            // an address, get different ports.
            bind(socks_[i], (struct sockaddr *)&a, sizeof a);
            socklen_t len = sizeof a;
            getsockname(socks_[i], (struct sockaddr *)&a, &len);
            addr_[i] = a;
        }
        // Started last, once every address is known and all members are constructed, including
        // stop_, lock_ and log_, which are declared after thread_ and would not exist yet if it
        // were started in the initialiser list.
        thread_ = std::thread([this] { serve(); });
    }
    // The join must come before the closes: the thread would otherwise poll descriptors that are
    // gone or already belong to another socket. It takes about one poll timeout, since the thread
    // looks at stop_ between polls.
    ~Responder()
    {
        stop_ = true;
        thread_.join();
        for (int s : socks_)
            close(s);
    }
    uint16_t port(int which) const { return ntohs(addr_[which].sin_port); }
    uint32_t addr(int which) const { return ntohl(addr_[which].sin_addr.s_addr); }
    // Names A alone. The code under test has to learn about B from CHANGED-ADDRESS in an answer,
    // as it would with a real server.
    kest_stun_server_t server() const
    {
        kest_stun_server_t s = {};
        strcpy(s.host, "127.0.0.1");
        s.port = port(A);
        return s;
    }
    std::vector<Request> requests()
    {
        // The serving thread may be appending at this moment, so the caller gets a copy made under
        // the lock.
        std::lock_guard<std::mutex> g(lock_);
        return log_;
    }

private:
    void serve()
    {
        while (!stop_) {
            struct pollfd p[2] = {{socks_[A], POLLIN, 0}, {socks_[B], POLLIN, 0}};
            // The 20 ms limit bounds how long the destructor waits. A timeout and an error both
            // lead back to the check of stop_.
            if (poll(p, 2, 20) <= 0)
                continue;
            for (int i = 0; i < 2; i++) {
                if (!(p[i].revents & POLLIN))
                    continue;
                uint8_t buf[600];
                Request r = {};
                r.at = i;
                r.changed_addr = addr(B);
                r.changed_port = port(B);
                socklen_t len = sizeof r.from;
                ssize_t n = recvfrom(socks_[i], buf, sizeof buf, 0, (struct sockaddr *)&r.from, &len);
                // Anything shorter than a header has no full id to answer with; it is neither
                // logged nor given to the script.
                if (n < 20)
                    continue;
                r.id.assign((char *)buf + 4, 16);
                // Byte 21 is the low byte of the first attribute's type, and byte 27 the last byte
                // of its 4-byte value (20 header + 4 attribute header + 3). A plain request is 20
                // bytes long and keeps flags at 0.
                if (n >= 28 && buf[21] == 0x03)
                    r.flags = buf[27];
                {
                    // Logged before the script answers, so a test that has received an answer will
                    // find the request in requests(). The lock is released before the script runs
                    // and the replies go out.
                    std::lock_guard<std::mutex> g(lock_);
                    log_.push_back(r);
                }
                // Replies leave in the order the script lists them, each from the socket it names,
                // whichever one received the request. That is how an answer can come from a
                // changed address or port, or from the wrong one.
                for (const Reply &reply : script_(r))
                    sendto(socks_[reply.from], reply.bytes.data(), reply.bytes.size(), 0,
                           (struct sockaddr *)&r.from, sizeof r.from);
            }
        }
    }

    Script script_;
    int socks_[3];
    struct sockaddr_in addr_[3];
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Request> log_;
};

// Answer with MAPPED-ADDRESS (and CHANGED-ADDRESS = the request's B when given).
std::string binding_answer(const std::string &id, uint32_t addr, uint16_t port, const Responder::Request *changed)
{
    std::string attrs = address_attr(0x0001, 1, port, addr);
    attrs += address_attr(0x0004, 1, 3478, 0x7f000001);  // SOURCE-ADDRESS, skipped
    if (changed)
        attrs += address_attr(0x0005, 1, changed->changed_port, changed->changed_addr);
    return message(0x0101, attrs, id.c_str());
}

// Gives each test an empty cache and a short timeout, and checks afterwards that no descriptor was
// left open. The server list, the timeout and the cached NAT state are shared by the whole
// process, so TearDown has to undo what a test set. A socket handed to a test must be closed by
// it, or the count no longer matches.
class StunFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        zel_stun_test_reset();
        // Cases with a silent server wait this long for each unanswered request, so it is kept
        // short.
        zel_stun_test_set_timeout_ms((int)kest_slack_ms(300));
        fds_before_ = kest_test::count_open_fds();
    }
    void TearDown() override
    {
        // The count of -1 is not the same as an empty list: use({}) passes 0, which makes a run
        // end with ZEL_NAT_ERROR.
        zel_stun_test_set_servers(nullptr, -1);
        zel_stun_test_set_timeout_ms(0);
        zel_stun_test_reset();
        // Responders are locals of the test body, so their three sockets are closed before this
        // runs and do not disturb the count.
        EXPECT_EQ(kest_test::count_open_fds(), fds_before_) << "a socket leaked";
    }
    void use(const std::vector<kest_stun_server_t> &servers)
    {
        zel_stun_test_set_servers(servers.data(), (int)servers.size());
    }
    int fds_before_ = 0;
};

class StunTransaction : public StunFixture {};

TEST_F(StunTransaction, TakesOnlyTheAnswerWithItsIdFromAnySender)
{
    // A stray answer with another id comes first, then the real one from
    // another address (as a change test is answered).
    Responder responder([](const Responder::Request &r) {
        return std::vector<Responder::Reply>{
            {binding_answer("ZZZZZZZZZZZZZZZZ", ip("192.0.2.1"), 1, nullptr), Responder::A},
            {"W-L", Responder::A},
            {binding_answer(r.id, ip("203.0.113.7"), 40001, nullptr), Responder::C},
        };
    });
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    zel_stun_result_t r;
    char local[16] = "0.0.0.0";
    ASSERT_EQ(zel_stun_request(sock, "127.0.0.1", responder.port(Responder::A), 0, &r, local), 0);
    EXPECT_EQ(r.mapped_addr, ip("203.0.113.7"));
    EXPECT_EQ(r.mapped_port, 40001);
    EXPECT_STREQ(local, "127.0.0.1");
    close(sock);
}

// Each case must come back as -1, whether no usable answer arrives or one arrives and is refused.
// The last four answers carry the right id and parse well; what rules them out is the mapped
// address or port itself.
TEST_F(StunTransaction, Failures)
{
    struct Case {
        const char *name;
        const char *host;
        std::function<std::string(const std::string &id)> answer;  // empty text: silence
    } cases[] = {
        {"silence", "127.0.0.1", [](const std::string &) { return std::string(); }},
        {"only another id", "127.0.0.1",
         [](const std::string &) { return binding_answer("ZZZZZZZZZZZZZZZZ", 1, 1, nullptr); }},
        {"ipv6 mapped address", "127.0.0.1",
         [](const std::string &id) { return message(0x0101, address_attr(0x0001, 2, 1, 1, 20), id.c_str()); }},
        {"truncated attribute", "127.0.0.1",
         [](const std::string &id) { return message(0x0101, address_attr(0x0001, 1, 1, 1).substr(0, 9), id.c_str()); }},
        {"unresolvable host", "", [](const std::string &) { return std::string(); }},
        {"mapped address 0.0.0.0", "127.0.0.1",
         [](const std::string &id) { return binding_answer(id, 0, 4000, nullptr); }},
        {"mapped multicast address", "127.0.0.1",
         [](const std::string &id) { return binding_answer(id, ip("224.0.0.1"), 4000, nullptr); }},
        {"mapped broadcast address", "127.0.0.1",
         [](const std::string &id) { return binding_answer(id, ip("255.255.255.255"), 4000, nullptr); }},
        {"mapped port 0", "127.0.0.1",
         [](const std::string &id) { return binding_answer(id, ip("203.0.113.7"), 0, nullptr); }},
    };
    for (const Case &c : cases) {
        // Captures the current case by reference. That holds because the Responder is destroyed,
        // and its thread joined, at the end of each pass of the loop.
        Responder responder([&](const Responder::Request &r) {
            std::string a = c.answer(r.id);
            return a.empty() ? std::vector<Responder::Reply>{} : std::vector<Responder::Reply>{{a, Responder::A}};
        });
        int sock = socket(AF_INET, SOCK_DGRAM, 0);
        zel_stun_result_t r;
        EXPECT_EQ(zel_stun_request(sock, c.host, responder.port(Responder::A), 0, &r, nullptr), -1) << c.name;
        close(sock);
    }
}

// How a scripted server and the NAT in front of the node behave, and what
// the walk must make of it. Every case starts from the empty cache (-1), so
// each also shows that a first run classifies.
struct NatCase {
    const char *name;
    bool nat;            // the server sees 203.0.113.7 instead of the node's address
    bool answer_one;     // test I
    bool with_changed;   // CHANGED-ADDRESS in test I's answer
    bool answer_two;     // test II (change address and port), answered from B
    bool answer_alt;     // test I at the changed address B
    // With a shift of 7, a socket on port 50000 is reported as 50000 by A and 50007 by B. The
    // mapping then depends on the destination, which is the mark of a symmetric NAT, and 50007
    // becomes the prediction.
    int alt_port_shift;  // B sees the mapped port moved by this much
    bool alt_other_addr; // B sees another address
    bool answer_three;   // test III (change port) at B, answered from C
    int type;
    // Requests sent in the run, answered or not. It pins the path through the tests as well as its
    // outcome.
    int requests;
    bool prediction;     // prediction port = mapped port + alt_port_shift
};

class StunClassify : public StunFixture, public ::testing::WithParamInterface<NatCase> {};

TEST_P(StunClassify, Table)
{
    const NatCase &c = GetParam();
    Responder responder([&](const Responder::Request &r) {
        std::vector<Responder::Reply> out;
        uint32_t addr = c.nat ? ip("203.0.113.7") : ntohl(r.from.sin_addr.s_addr);
        uint16_t port = ntohs(r.from.sin_port);
        if (r.at == Responder::A && r.flags == 0 && c.answer_one)
            out.push_back({binding_answer(r.id, addr, port, c.with_changed ? &r : nullptr), Responder::A});
        if (r.at == Responder::A && r.flags == ZEL_STUN_CHANGE_ADDR_PORT && c.answer_two)
            out.push_back({binding_answer(r.id, addr, port, &r), Responder::B});
        if (r.at == Responder::B && r.flags == 0 && c.answer_alt)
            out.push_back({binding_answer(r.id, c.alt_other_addr ? ip("203.0.113.8") : addr,
                                          (uint16_t)(port + c.alt_port_shift), &r),
                           Responder::B});
        if (r.at == Responder::B && r.flags == ZEL_STUN_CHANGE_PORT && c.answer_three)
            out.push_back({binding_answer(r.id, addr, port, &r), Responder::C});
        return out;
    });
    use({responder.server()});

    zel_gather_result_t res;
    EXPECT_EQ(zel_stun_gather(&res), c.type);
    EXPECT_EQ(res.type, c.type);
    EXPECT_EQ(res.requests, c.requests);
    zel_nat_state_t st;
    zel_stun_test_get_state(&st);
    EXPECT_EQ(st.type, c.type);
    // Attempts count servers tried, not requests: a walk of four requests to one server still adds
    // 1.
    EXPECT_EQ(st.attempts, 1);
    EXPECT_EQ(st.port_changed, 0);
    // Blocked and error are the two highest types. They hand over no socket, so there is nothing
    // to close and no local address to compare.
    if (c.type >= ZEL_NAT_BLOCKED) {
        EXPECT_EQ(res.socket, -1);
        EXPECT_EQ(res.prediction_port, 0);
        return;
    }
    ASSERT_GE(res.socket, 0);
    char local[16];
    uint16_t local_port = 0;
    ASSERT_EQ(zel_get_local_sockaddr(res.socket, local, &local_port), 0);
    EXPECT_EQ(res.local_port, local_port);
    EXPECT_STREQ(res.local_addr, "127.0.0.1");
    EXPECT_STREQ(res.public_addr, c.nat ? "203.0.113.7" : "127.0.0.1");
    EXPECT_STREQ(st.public_addr, res.public_addr);
    EXPECT_EQ(res.public_port, local_port);
    // The cast makes the sum wrap as the server's own does: local port 65530 with a shift of 7 is
    // reported as 1, not 65537. A symmetric NAT that moves only the address has a shift of 0 and
    // yields no prediction.
    EXPECT_EQ(res.prediction_port, c.prediction ? (uint16_t)(local_port + c.alt_port_shift) : 0);
    // The server recorded is A, the one from the list, even when the walk also talked to B.
    EXPECT_EQ(ntohs(res.server_addr.sin_port), responder.port(Responder::A));
    close(res.socket);
}

//                 name                 nat  I    chg  II   alt  shift other III  type requests prediction
INSTANTIATE_TEST_SUITE_P(Types, StunClassify, ::testing::Values(
    NatCase{"OpenFullCone",            false, true, true, true, true, 0, false, true, 0, 2, false},
    NatCase{"FullCone",                true, true, true, true, true, 0, false, true, 1, 2, false},
    NatCase{"OpenRestricted",          false, true, true, false, true, 0, false, true, 2, 4, false},
    NatCase{"Restricted",              true, true, true, false, true, 0, false, true, 3, 4, false},
    NatCase{"OpenPortRestricted",      false, true, true, false, true, 0, false, false, 4, 4, false},
    NatCase{"PortRestricted",          true, true, true, false, true, 0, false, false, 5, 4, false},
    NatCase{"OpenSymmetric",           false, true, true, false, true, 7, false, true, 6, 3, true},
    NatCase{"Symmetric",               true, true, true, false, true, 7, false, true, 7, 3, true},
    NatCase{"SymmetricSamePort",       true, true, true, false, true, 0, true, true, 7, 3, false},
    NatCase{"Blocked",                 true, false, true, true, true, 0, false, true, 8, 1, false},
    NatCase{"NoChangedAddress",        true, true, false, true, true, 0, false, true, 9, 1, false},
    NatCase{"ChangedServerUnreachable", true, true, true, false, false, 0, false, true, 9, 3, false}),
    [](const ::testing::TestParamInfo<NatCase> &info) { return std::string(info.param.name); });

// Mapped addresses that no server could have seen, and ones it could.
TEST(StunMapped, ImpossibleAddressesAreRefused)
{
    struct Case {
        const char *mapped;
        uint16_t port;
        const char *server;  // where the answer came from
        int possible;
    } cases[] = {
        {"203.0.113.7", 40000, "198.51.100.1", 1},
        {"10.0.0.2", 40000, "10.0.0.1", 1},
        {"127.0.0.1", 9099, "127.0.0.1", 1},       // server on loopback: it saw a loopback source
        {"127.0.0.1", 9099, "198.51.100.1", 0},    // loopback never leaves its host
        {"127.3.2.1", 9099, "10.0.0.1", 0},
        {"0.0.0.0", 40000, "198.51.100.1", 0},
        {"0.1.2.3", 40000, "198.51.100.1", 0},
        {"224.0.0.1", 40000, "198.51.100.1", 0},
        {"239.1.1.1", 40000, "198.51.100.1", 0},
        {"240.0.0.1", 40000, "198.51.100.1", 0},
        {"255.255.255.255", 40000, "198.51.100.1", 0},
        {"203.0.113.7", 0, "198.51.100.1", 0},
        {"223.255.255.254", 1, "198.51.100.1", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zel_stun_mapped_possible(ip(c.mapped), c.port, ip(c.server)), c.possible)
            << c.mapped << ":" << c.port << " from " << c.server;
}

// Servers that do not make the change a request asks for. A server that
// ignores CHANGE-REQUEST answered test II from its own address and port,
// and the node took itself for "Open-FullCone" (type 0).
TEST_F(StunTransaction, ChangeAnswersCountOnlyFromTheChangedAddressAndPort)
{
    // Where the responder answers test II (change address and port, sent to
    // A) and test III (change port, sent to B); an honest one uses B and C.
    struct Case {
        const char *name;
        // An answer from the wrong place must count as silence. When every change is ignored, test
        // II comes from A and test III from B, neither counts, and the walk ends at
        // port-restricted. C shares B's address but not its port, so test II from C does not make
        // a full cone, while test III from C is genuine and gives restricted.
        int test_two_from;
        int test_three_from;
        bool nat;
        int type;
    } cases[] = {
        {"honest, no NAT", Responder::B, Responder::C, false, ZEL_NAT_OPEN_FULLCONE},
        {"ignores every change, no NAT", Responder::A, Responder::B, false, ZEL_NAT_OPEN_PORTRESTRICTED},
        {"ignores every change, NAT", Responder::A, Responder::B, true, ZEL_NAT_PORTRESTRICTED},
        {"test II from the changed address but another port", Responder::C, Responder::C, false,
         ZEL_NAT_OPEN_RESTRICTED},
        {"test III from the port it was sent to", Responder::C, Responder::B, true, ZEL_NAT_PORTRESTRICTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the type cached by the case before. The first case leaves a cone type behind, and
        // the next run would otherwise take the quick path and return it without walking the
        // tests.
        zel_stun_test_reset();
        Responder responder([&](const Responder::Request &r) {
            const uint32_t addr = c.nat ? ip("203.0.113.7") : ntohl(r.from.sin_addr.s_addr);
            const int from = r.flags == ZEL_STUN_CHANGE_ADDR_PORT ? c.test_two_from
                             : r.flags == ZEL_STUN_CHANGE_PORT    ? c.test_three_from
                                                                  : r.at;
            return std::vector<Responder::Reply>{{binding_answer(r.id, addr, ntohs(r.from.sin_port), &r), from}};
        });
        use({responder.server()});
        zel_gather_result_t res;
        EXPECT_EQ(zel_stun_gather(&res), c.type);
        if (res.socket >= 0)
            close(res.socket);
    }
}

class StunGather : public StunFixture {};

// A cone server: answers everything, from the right address, reporting the
// mapped address 203.0.113.7 and the port shifted by `shift`.
Responder::Script cone_server(uint16_t shift = 0)
{
    // The shift is captured by value because the script is called long after this function has
    // returned.
    return [shift](const Responder::Request &r) {
        uint16_t port = (uint16_t)(ntohs(r.from.sin_port) + shift);
        int from = r.flags == ZEL_STUN_CHANGE_ADDR_PORT ? Responder::B
                   : r.flags == ZEL_STUN_CHANGE_PORT    ? Responder::C
                                                        : r.at;
        return std::vector<Responder::Reply>{{binding_answer(r.id, ip("203.0.113.7"), port, &r), from}};
    };
}

TEST_F(StunGather, AfterAConeRunTheQuickPathMakesOneRequest)
{
    Responder responder(cone_server());
    use({responder.server()});
    zel_gather_result_t first, second;
    ASSERT_EQ(zel_stun_gather(&first), ZEL_NAT_FULLCONE);
    close(first.socket);
    ASSERT_EQ(zel_stun_gather(&second), ZEL_NAT_FULLCONE);
    EXPECT_EQ(second.requests, 1);
    EXPECT_EQ(second.public_port, second.local_port);
    EXPECT_STREQ(second.public_addr, "203.0.113.7");
    EXPECT_STREQ(second.local_addr, "127.0.0.1");
    // Two requests from the classifying run plus one from the quick path. Index 2 is therefore the
    // second run's request, and its flags of 0 show that it was a plain test I.
    ASSERT_EQ(responder.requests().size(), 3u);
    EXPECT_EQ(responder.requests()[2].flags, 0);
    zel_nat_state_t st;
    zel_stun_test_get_state(&st);
    EXPECT_EQ(st.attempts, 2);
    close(second.socket);
}

TEST_F(StunGather, ShortPathsAreLeftWhenTheyCannotBeTrusted)
{
    // With a known cone type, a set port-changed flag or a counter at a
    // multiple of 90 sends test I and ends with the cached type, taking the
    // public port from the answer; a symmetric or unknown type classifies.
    struct Case {
        const char *name;
        // Type, public address, port-changed flag and attempt counter, in that order. Each case
        // overwrites the whole cache, so none depends on the one before.
        zel_nat_state_t state;
        int type, requests;
        bool mapped_port;    // public port from the answer, else the local port
    } cases[] = {
        {"quick", {ZEL_NAT_RESTRICTED, "203.0.113.7", 0, 5}, ZEL_NAT_RESTRICTED, 1, false},
        {"port changed", {ZEL_NAT_RESTRICTED, "203.0.113.7", 1, 5}, ZEL_NAT_RESTRICTED, 1, true},
        {"every 90th attempt", {ZEL_NAT_RESTRICTED, "203.0.113.7", 0, 90}, ZEL_NAT_RESTRICTED, 1, true},
        {"symmetric cached", {ZEL_NAT_SYMMETRIC, "203.0.113.7", 0, 5}, ZEL_NAT_FULLCONE, 2, true},
        {"error cached", {ZEL_NAT_ERROR, "", 0, 5}, ZEL_NAT_FULLCONE, 2, true},
    };
    for (const Case &c : cases) {
        // A shift of 9 reveals where the public port came from: with local port 50000, a value
        // taken from the answer is 50009, while the quick path reports 50000.
        Responder responder(cone_server(9));
        use({responder.server()});
        zel_stun_test_set_state(&c.state);
        zel_gather_result_t res;
        EXPECT_EQ(zel_stun_gather(&res), c.type) << c.name;
        EXPECT_EQ(res.requests, c.requests) << c.name;
        EXPECT_EQ(res.public_port, (uint16_t)(res.local_port + (c.mapped_port ? 9 : 0))) << c.name;
        EXPECT_STREQ(res.public_addr, "203.0.113.7") << c.name;
        zel_nat_state_t st;
        zel_stun_test_get_state(&st);
        EXPECT_EQ(st.attempts, c.state.attempts + 1) << c.name;
        // The quick case keeps 0 although its server shifts the port too: on that path the mapped
        // port is neither used nor held against the local one. The other cases do compare and set
        // the flag.
        EXPECT_EQ(st.port_changed, c.mapped_port ? 1 : 0) << c.name;
        close(res.socket);
    }
}

TEST_F(StunGather, AnotherMessageTypeSetsPortChangedAndTheNextServerIsTried)
{
    // Server 1 answers with a binding error (another type: no addresses), so
    // its mapped port 0 differs from the local port and it has no changed
    // address (type 9, next server). Server 2 is a full cone.
    Responder bad([](const Responder::Request &r) {
        return std::vector<Responder::Reply>{{message(0x0111, "", r.id.c_str()), Responder::A}};
    });
    Responder good(cone_server());
    use({bad.server(), good.server()});
    zel_gather_result_t res;
    EXPECT_EQ(zel_stun_gather(&res), ZEL_NAT_FULLCONE);
    zel_nat_state_t st;
    zel_stun_test_get_state(&st);
    // Set by the first server's empty answer and still set at the end: the second server reports
    // an unchanged port, but that does not clear the flag.
    EXPECT_EQ(st.port_changed, 1);
    EXPECT_EQ(st.attempts, 2);
    // The empty answer is not remembered as the public address.
    EXPECT_STREQ(st.public_addr, "203.0.113.7");
    EXPECT_EQ(ntohs(res.server_addr.sin_port), good.port(Responder::A));
    close(res.socket);
}

TEST_F(StunGather, ARunWithoutAnswerHandsOverNoSocket)
{
    Responder silent1([](const Responder::Request &) { return std::vector<Responder::Reply>{}; });
    Responder silent2([](const Responder::Request &) { return std::vector<Responder::Reply>{}; });
    use({silent1.server(), silent2.server()});
    zel_gather_result_t res;
    EXPECT_EQ(zel_stun_gather(&res), ZEL_NAT_BLOCKED);
    EXPECT_EQ(res.socket, -1);
    EXPECT_STREQ(res.public_addr, "0.0.0.0");
    zel_nat_state_t st;
    zel_stun_test_get_state(&st);
    EXPECT_EQ(st.attempts, 2);
    EXPECT_STREQ(st.public_addr, "");
    // Nothing to pool either.
    zel_pool_entry_t entry;
    EXPECT_EQ(zel_pool_entry_make(&res, 1, &entry), -1);
}

// Pool refills run against a context: one that found no socket gives its
// place in pool_count back (after three such runs the pool could otherwise
// never be refilled); one that found a socket pools it.
TEST_F(StunGather, PoolRefillWithoutAnEntryGivesItsPlaceBack)
{
    zel_ctx_t *ctx = zel_ctx_new_detached();
    ASSERT_NE(ctx, nullptr);
    // One refill: a zeroed request that carries just the context, run to its end on this thread,
    // so pool_count can be checked as soon as the call returns.
    auto refill = [ctx] {
        auto *request = g_new0(zel_gather_request_t, 1);
        request->ctx = ctx;
        zel_get_candidatelist(request);
    };
    {
        Responder silent([](const Responder::Request &) { return std::vector<Responder::Reply>{}; });
        use({silent.server()});
        // One run more than the three that would use up the pool if places were not given back.
        for (int run = 0; run < 4; run++) {
            refill();
            EXPECT_EQ(ctx->pool_count, 0) << "run " << run;
        }
        EXPECT_EQ(g_hash_table_size(ctx->socket_pool), 0u);
    }
    Responder responder(cone_server());
    use({responder.server()});
    refill();
    EXPECT_EQ(ctx->pool_count, 1);
    ASSERT_EQ(g_hash_table_size(ctx->socket_pool), 1u);
    // The pooled socket belongs to the context by now, so freeing it here is also what lets the
    // descriptor count match in TearDown.
    zel_ctx_free_detached(ctx);  // closes the pooled socket
}

// A stop (the context shutting down) ends a run's wait for an answer within
// a look at the flag, and a run cut short leaves the NAT type unknown.
TEST_F(StunGather, StopEndsTheWaitAndLeavesTheTypeUnknown)
{
    Responder silent([](const Responder::Request &) { return std::vector<Responder::Reply>{}; });
    // The same responder is listed twice, so a try of the second server would show up as a second
    // request in its log.
    use({silent.server(), silent.server()});
    // Far longer than the fixture's timeout. The stop comes at 150 ms, so a run that ends well
    // before 5000 ms can only have noticed the flag.
    zel_stun_test_set_timeout_ms(5000);
    int stop = 0;
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // The flag is a plain int that the run reads on another thread, hence the atomic store.
        __atomic_store_n(&stop, 1, __ATOMIC_RELEASE);
    });
    auto start = std::chrono::steady_clock::now();
    zel_gather_result_t res;
    zel_stun_gather_until(&res, &stop);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    stopper.join();
    EXPECT_LT(took.count(), (long long)kest_slack_ms(1500));
    EXPECT_EQ(res.socket, -1);
    EXPECT_EQ(silent.requests().size(), 1u) << "the second server is not tried after the stop";
    zel_nat_state_t st;
    zel_stun_test_get_state(&st);
    // -1 is the unknown type of an empty cache. Recording blocked instead would blame the network
    // for a run that was merely interrupted.
    EXPECT_EQ(st.type, -1);
}

TEST_F(StunGather, EmptyServerListIsAnError)
{
    // An empty list, passed with count 0; no request can be sent and the run fails at once without
    // a socket.
    use({});
    zel_gather_result_t res;
    EXPECT_EQ(zel_stun_gather(&res), ZEL_NAT_ERROR);
    EXPECT_EQ(res.socket, -1);
}

TEST_F(StunGather, GetNatClassifiesOnceThenAnswersFromTheCache)
{
    Responder responder(cone_server());
    use({responder.server()});
    EXPECT_EQ(zel_get_nat(nullptr), ZEL_NAT_FULLCONE);
    size_t sent = responder.requests().size();
    EXPECT_EQ(sent, 2u);
    EXPECT_EQ(zel_get_nat(nullptr), ZEL_NAT_FULLCONE);
    EXPECT_EQ(responder.requests().size(), sent);
}

TEST_F(StunGather, RunsOnSeveralThreadsAtOnce)
{
    Responder responder(cone_server());
    use({responder.server()});
    std::vector<std::thread> threads;
    std::atomic<int> cones{0};
    // Depending on timing, a thread classifies or finds the type already cached and takes the
    // quick path. Both end in the same type and public address, so the checks hold for any
    // interleaving. Attempts must be exactly 4, which shows that no thread's update of the shared
    // state was lost.
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&] {
            zel_gather_result_t res;
            if (zel_stun_gather(&res) == ZEL_NAT_FULLCONE)
                cones++;
            if (res.socket >= 0)
                close(res.socket);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(cones.load(), 4);
    zel_nat_state_t st;
    zel_stun_test_get_state(&st);
    EXPECT_EQ(st.attempts, 4);
    EXPECT_STREQ(st.public_addr, "203.0.113.7");
}

// --- What a run hands on ---

zel_gather_result_t result_with_socket(uint16_t local_port, uint16_t public_port)
{
    // The values differ from one another so that a field copied to the wrong place is noticed. The
    // socket is real and open; the caller, or the function it hands the result to, has to close
    // it.
    zel_gather_result_t r = {};
    r.type = ZEL_NAT_PORTRESTRICTED;
    r.socket = socket(AF_INET, SOCK_DGRAM, 0);
    r.prediction_port = 4242;
    r.local_port = local_port;
    strcpy(r.local_addr, "10.0.1.2");
    r.public_port = public_port;
    strcpy(r.public_addr, "198.51.100.1");
    zel_add_sockaddr(&r.server_addr, "127.0.0.1", 3478);
    return r;
}

TEST(StunHandOver, PoolEntry)
{
    zel_gather_result_t r = result_with_socket(5000, 0);
    zel_pool_entry_t e;
    ASSERT_EQ(zel_pool_entry_make(&r, 777, &e), 0);
    EXPECT_EQ(e.socket, r.socket);
    EXPECT_EQ(e.last_keepalive, 777u);
    EXPECT_EQ(e.prediction_port, 4242);
    EXPECT_EQ(e.local_port, 5000);
    EXPECT_STREQ(e.local_addr, "10.0.1.2");
    EXPECT_EQ(e.public_port, 0);
    EXPECT_STREQ(e.public_addr, "");
    EXPECT_EQ(ntohs(e.server_addr.sin_port), 3478);
    int ttl = 0;
    socklen_t len = sizeof ttl;
    getsockopt(e.socket, IPPROTO_IP, IP_TTL, &ttl, &len);
    // The socket was created without any TTL option, so the 6 was set while the entry was made.
    EXPECT_EQ(ttl, 6);
    close(e.socket);

    // A local port of 0 makes the result unusable. The function owns the socket even when it
    // returns -1 and closes it, so the caller must not close it again.
    zel_gather_result_t none = result_with_socket(0, 0);
    EXPECT_EQ(zel_pool_entry_make(&none, 1, &e), -1);
    EXPECT_EQ(fcntl(none.socket, F_GETFD), -1) << "the unusable socket is closed";
}

// A UDP socket bound to 127.0.0.1 and an ephemeral port, which goes to *addr.
int bound_loopback_socket(struct sockaddr_in *addr)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (struct sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, (struct sockaddr *)&a, &len);
    *addr = a;
    return s;
}

TEST(StunHandOver, KeepAliveAfter8001ms)
{
    struct sockaddr_in a;
    int server = bound_loopback_socket(&a);

    zel_pool_entry_t e = {};
    e.socket = socket(AF_INET, SOCK_DGRAM, 0);
    e.server_addr = a;
    struct Case {
        uint64_t last, now;
        int sent;
    } cases[] = {
        {1000, 9000, 0},
        {1000, 9001, 1},
        {0xfffffff0ull, 0x100000000ull + 8001 - 16, 1},  // across the 32-bit wrap
        {0xfffffff0ull, 0x100000000ull + 7999 - 16, 0},
    };
    for (const Case &c : cases) {
        e.last_keepalive = c.last;
        EXPECT_EQ(zel_pool_entry_keepalive(&e, c.now), c.sent) << c.now;
        // The time moves on only when something was sent; advancing it on every call would push
        // the next keep-alive back for ever.
        EXPECT_EQ(e.last_keepalive, c.sent ? c.now : c.last);
        char buf[8];
        ssize_t n = recv(server, buf, sizeof buf, MSG_DONTWAIT);
        if (c.sent) {
            struct pollfd p = {server, POLLIN, 0};
            // A datagram may not have arrived at the first look, so a sent one gets up to a
            // second. Reading it here also keeps it from being taken for the next case's.
            if (n < 0 && poll(&p, 1, 1000) == 1)
                n = recv(server, buf, sizeof buf, MSG_DONTWAIT);
            EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "W-L");
        } else {
            EXPECT_EQ(n, -1);
        }
    }
    close(e.socket);
    close(server);
}

TEST(StunHandOver, ConnectionCandidates)
{
    zel_connect_t conn = {};
    // Fills every slot with junk, so the zero port expected in slot 2 proves that unused slots are
    // cleared.
    memset(conn.local_candidates, 0x55, sizeof conn.local_candidates);
    zel_stun_set_candidates(&conn, 17, "10.0.1.2", 5000, "198.51.100.1", 61000);
    EXPECT_EQ(conn.socket, 17);
    EXPECT_EQ(ntohl(conn.local_candidates[0].sin_addr.s_addr), ip("10.0.1.2"));
    EXPECT_EQ(ntohs(conn.local_candidates[0].sin_port), 5000);
    EXPECT_EQ(ntohl(conn.local_candidates[1].sin_addr.s_addr), ip("198.51.100.1"));
    EXPECT_EQ(ntohs(conn.local_candidates[1].sin_port), 61000);
    EXPECT_EQ(conn.local_candidates[2].sin_port, 0);

    zel_stun_set_candidates(&conn, -1, "10.0.1.2", 5000, "0.0.0.0", 0);
    EXPECT_EQ(conn.socket, -1);
    EXPECT_EQ(ntohs(conn.local_candidates[0].sin_port), 5000);
    EXPECT_EQ(conn.local_candidates[1].sin_port, 0);
    EXPECT_EQ(conn.local_candidates[1].sin_family, 0);
}

TEST(StunHandOver, AddSockaddr)
{
    struct Case {
        const char *addr;
        uint16_t port;
        bool filled;
    } cases[] = {
        {"198.51.100.7", 3478, true},
        {"198.51.100.7", 0, false},
        {nullptr, 3478, false},
        {"not an address", 3478, false},
        {"198.51.100.7 ", 3478, false},
    };
    for (const Case &c : cases) {
        struct sockaddr_in a;
        // A refused address must leave the structure untouched, which the 0x1111 in the port
        // shows; the pattern reads the same in either byte order. The whole text has to be an
        // address, so a trailing space is enough to refuse it.
        memset(&a, 0x11, sizeof a);
        zel_add_sockaddr(&a, c.addr, c.port);
        if (c.filled) {
            EXPECT_EQ(a.sin_family, AF_INET);
            EXPECT_EQ(ntohs(a.sin_port), c.port);
            EXPECT_EQ(ntohl(a.sin_addr.s_addr), ip(c.addr));
        } else {
            EXPECT_EQ(a.sin_port, 0x1111) << (c.addr ? c.addr : "null");
        }
    }
    zel_add_sockaddr(nullptr, "1.2.3.4", 1);  // no crash
}

TEST(StunHandOver, LocalSockaddrAndLabels)
{
    struct sockaddr_in a;
    int s = bound_loopback_socket(&a);
    char text[16];
    uint16_t port = 0;
    ASSERT_EQ(zel_get_local_sockaddr(s, text, &port), 0);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(port, ntohs(a.sin_port));
    close(s);
    // The descriptor has just been closed, so no local address can be read and the call must
    // report failure.
    EXPECT_EQ(zel_get_local_sockaddr(s, text, &port), -1);

    // The position in the list is the type number, the same 0 to 9 that the classification table
    // uses, so reordering the types breaks this test. The values just outside, -1 and 10, must not
    // index past the labels.
    const char *labels[] = {"Open-FullCone", "FullCone", "Open-Restricted", "Restricted", "Open-PortRestricted",
                            "PortRestricted", "Open-Symmetric", "Symmetric", "Blocked", "Error"};
    for (int t = 0; t < 10; t++)
        EXPECT_STREQ(zel_nat_label(t), labels[t]);
    EXPECT_STREQ(zel_nat_label(-1), "Unknown");
    EXPECT_STREQ(zel_nat_label(10), "Unknown");
}

}  // namespace
