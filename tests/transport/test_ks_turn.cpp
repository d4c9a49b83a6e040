// The TURN client: its settings, what it accepts of a server's messages, the
// allocation exchange against a small server on loopback (challenge, stale
// nonce, refused credentials), and a connection whose path comes up through
// the relay only after direct greetings had their time.
#include "transport/ks_turn.h"
#include "tests/support/loopback_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "transport/ks_udp.h"
#include "zelconnect/ks_public.h"

namespace {

// The STUN magic cookie in host order. Its upper 16 bits mask the port and the whole word masks
// the IPv4 address in xaddr; the msg constructor writes the same four bytes by hand, so the two
// must stay equal.
const uint32_t COOKIE = 0x2112A442;

// Writes in network byte order over two bytes that must already exist: callers resize b first,
// since nothing here grows it.
void put16(std::vector<uint8_t> &b, size_t at, uint16_t v)
{
    b[at] = (uint8_t)(v >> 8);
    b[at + 1] = (uint8_t)v;
}

// A message builder for the server side of the tests.
struct msg {
    // The message as it goes on the wire: a 20 byte header (type, length, cookie, transaction id),
    // then the attributes. The length at offset 2 starts at 0 and attr brings it up to date, so b
    // can be sent after any step of the chain.
    std::vector<uint8_t> b;
    msg(uint16_t type, const uint8_t *tid)
    {
        b.assign(20, 0);
        put16(b, 0, type);
        b[4] = 0x21, b[5] = 0x12, b[6] = 0xA4, b[7] = 0x42;
        memcpy(&b[8], tid, 12);
    }
    // The value is padded with zeros to a multiple of 4, but the attribute's own length stays the
    // unpadded n, while the header's length counts the padding. A 5 byte value adds 4 + 8 = 12
    // bytes: the attribute says 5 and the header grows by 12.
    msg &attr(uint16_t type, const void *v, size_t n)
    {
        size_t at = b.size();
        b.resize(at + 4 + ((n + 3) & ~(size_t)3), 0);
        put16(b, at, type);
        put16(b, at + 2, (uint16_t)n);
        memcpy(&b[at + 4], v, n);
        put16(b, 2, (uint16_t)(b.size() - 20));
        return *this;
    }
    msg &text(uint16_t type, const char *t) { return attr(type, t, strlen(t)); }
    msg &xaddr(uint16_t type, const char *ip, uint16_t port)
    {
        uint8_t v[8] = {0, 1};
        uint16_t xp = (uint16_t)(port ^ (COOKIE >> 16));
        v[2] = (uint8_t)(xp >> 8), v[3] = (uint8_t)xp;
        uint32_t a = ntohl(inet_addr(ip)) ^ COOKIE;
        v[4] = (uint8_t)(a >> 24), v[5] = (uint8_t)(a >> 16), v[6] = (uint8_t)(a >> 8), v[7] = (uint8_t)a;
        return attr(type, v, 8);
    }
    // STUN splits the code into hundreds and rest: 438 becomes the bytes 4 and 38. No reason
    // phrase follows them.
    msg &error(int code)
    {
        uint8_t v[4] = {0, 0, (uint8_t)(code / 100), (uint8_t)(code % 100)};
        return attr(0x0009, v, 4);
    }
    // Signs what was built so far, so it has to be the last call of a chain; the malformed message
    // test breaks this on purpose.
    msg &integrity(const uint8_t key[16])
    {
        // The HMAC covers a header whose length already includes the integrity attribute (4 + 20
        // bytes), although that is not appended yet. With 44 bytes built, the length is set to 44
        // + 24 - 20 = 48, the same value attr computes again once the message has 68 bytes.
        put16(b, 2, (uint16_t)(b.size() + 24 - 20));
        uint8_t mac[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        HMAC(EVP_sha1(), key, 16, b.data(), b.size(), mac, &n);
        return attr(0x0008, mac, 20);
    }
};

// A loopback UDP socket with its own address in addr. It owns fd and closes it at the end of its
// scope, so it is passed by reference: a copy would close the same descriptor a second time.
struct udp_end {
    int fd = -1;
    struct sockaddr_in addr = {};
    udp_end()
    {
        fd = loopback_udp_socket(&addr);
    }
    ~udp_end()
    {
        if (fd >= 0)
            close(fd);
    }
    // One datagram within ms, or empty.
    std::vector<uint8_t> recv(int ms, struct sockaddr_in *from = nullptr)
    {
        struct pollfd p = {fd, POLLIN, 0};
        // A timeout and a poll error both count as silence, and from is left as it was.
        if (poll(&p, 1, ms) <= 0)
            return {};
        std::vector<uint8_t> b(2048);
        struct sockaddr_in f = {};
        socklen_t fl = sizeof f;
        ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<struct sockaddr *>(&f), &fl);
        // A failed receive and a datagram of zero bytes also come back empty, so callers treat an
        // empty vector as nothing received.
        b.resize(n > 0 ? (size_t)n : 0);
        if (from)
            *from = f;
        return b;
    }
    void send_to(const std::vector<uint8_t> &b, const struct sockaddr_in &to)
    {
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof to);
    }
};

// The credentials both ends share: use_server gives them to the client, and the server side
// derives its key from them.
const char *USER = "kest";
// Tests search captured output for this text, so it must not be something that normal log lines
// contain.
const char *PASS = "pw-not-for-logs";
const char *REALM = "kest.lab";

// Points the client at a test socket. ks_turn_allocate takes no settings argument, so these are
// shared state that outlasts the call; tests end with no_server so that a later one does not
// inherit a server whose socket is closed.
void use_server(const udp_end &server, int only = 0, int grace_ms = 2000)
{
    ks_turn_settings_t s = {};
    snprintf(s.server_host, sizeof s.server_host, "127.0.0.1");
    // The settings hold the port in host order, the socket address in network order.
    s.server_port = ntohs(server.addr.sin_port);
    snprintf(s.user, sizeof s.user, "%s", USER);
    snprintf(s.pass, sizeof s.pass, "%s", PASS);
    s.only = only;
    s.grace_ms = grace_ms;
    ks_turn_test_set_settings(&s);
}

// Zeroed settings mean that no TURN server is configured; after this ks_turn_allocate is expected
// to return null.
void no_server()
{
    ks_turn_settings_t s = {};
    ks_turn_test_set_settings(&s);
}

// What the small server does with each Allocate it receives.
enum class step { challenge, stale, grant, refuse };

// Runs the server side of an allocation: one step per request received;
// returns what it saw (for checks on the requests themselves).
struct fake_server {
    udp_end sock;
    std::thread th;
    // Filled by the server thread without a lock, so a test joins th before it reads seen or
    // integrity_ok. A parsed message can point into its datagram, which is gone after its step, so
    // later checks keep to the fields held in the struct itself.
    std::vector<ks_turn_msg_t> seen;
    // One entry for each entry of seen: 1 for a valid message integrity, 0 for a wrong one, -1
    // when the request carried none.
    std::vector<int> integrity_ok;
    std::string realm = REALM;
    std::string nonce;       // empty: "nonce-1", "nonce-2", ... by step
    std::string relayed_ip = "192.0.2.9";

    // Starts the thread, because ks_turn_allocate blocks its caller until the exchange is over.
    // Set realm, nonce and relayed_ip before this call, since the thread reads them, and call it
    // once per object: assigning to a thread that is still joinable ends the program.
    void run(std::vector<step> steps)
    {
        th = std::thread([this, steps] {
            uint8_t key[16];
            ks_turn_key(USER, realm.c_str(), PASS, key);
            // Hides the constant of the same name, so that the answers below carry this object's
            // realm, the one the key was made from.
            const char *REALM = realm.c_str();
            auto nonce_of = [this](const char *fixed) { return nonce.empty() ? fixed : nonce.c_str(); };
            for (step st : steps) {
                struct sockaddr_in from;
                auto req = sock.recv(3000, &from);
                // Silence for 3 s ends the script early. This is how a test with more steps than
                // requests still finishes, at the cost of that wait in its join.
                if (req.empty())
                    return;
                ks_turn_msg_t m;
                if (ks_turn_parse(req.data(), req.size(), &m) != 0)
                    return;
                seen.push_back(m);
                // integrity_at is nonzero when the attribute was present. It cannot be an offset
                // of 0, because the header comes first.
                integrity_ok.push_back(m.integrity_at ? ks_turn_check_integrity(req.data(), req.size(), &m, key) : -1);
                // Both types are the Allocate method, 0x0003, with the class bits of an error
                // (0x0110) or of a success (0x0100).
                uint16_t err = 0x0113, ok = 0x0103;
                // challenge and refuse both answer 401 and differ in their nonce. What makes the
                // second a refusal is its place in the script: it answers a request that already
                // carried credentials.
                if (st == step::challenge)
                    sock.send_to(msg(err, m.tid).error(401).text(0x0014, REALM).text(0x0015, nonce_of("nonce-1")).b,
                                 from);
                else if (st == step::stale)
                    sock.send_to(msg(err, m.tid).error(438).text(0x0014, REALM).text(0x0015, nonce_of("nonce-2")).b,
                                 from);
                else if (st == step::refuse)
                    sock.send_to(msg(err, m.tid).error(401).text(0x0014, REALM).text(0x0015, nonce_of("nonce-3")).b,
                                 from);
                else
                    sock.send_to(msg(ok, m.tid)
                                     .xaddr(0x0016, relayed_ip.c_str(), 50000)
                                     .xaddr(0x0020, "127.0.0.1", ntohs(from.sin_port))
                                     .attr(0x000D, "\0\0\2\x58", 4)
                                     .integrity(key)
                                     .b,
                                 from);
            }
        });
    }
    // A test that returns early on a failed ASSERT leaves the thread running, and destroying a
    // joinable thread ends the program. The join also runs before sock is destroyed, so the thread
    // does not lose its socket.
    ~fake_server()
    {
        if (th.joinable())
            th.join();
    }
};

// An unset server is a valid configuration (0 with an empty host), while a server without a usable
// port is an error (-1). The password is supplied in each case, so the paths that report an error
// are checked for leaking it too.
TEST(TurnSettings, ServerPortAndPasswordHandling)
{
    struct Case {
        const char *server;
        int rc;
        const char *host;
        int port;
    } cases[] = {
        {nullptr, 0, "", 0},
        {"198.51.100.10:3478", 0, "198.51.100.10", 3478},
        {"turn.example:5349", 0, "turn.example", 5349},
        {"198.51.100.10", -1, "", 0},
        {":3478", -1, "", 0},
        {"host:0", -1, "", 0},
        {"host:70000", -1, "", 0},
        {"host:34x", -1, "", 0},
    };
    for (const Case &c : cases) {
        // Static so that the lookup function below can read it without a capture, which lets that
        // lambda be passed as a plain function pointer.
        static const char *server;
        server = c.server;
        ks_turn_settings_t s;
        testing::internal::CaptureStderr();
        int rc = ks_turn_settings_load(&s, [](const char *name) -> const char * {
            if (!strcmp(name, "KEST_TURN_SERVER"))
                return server;
            if (!strcmp(name, "KEST_TURN_PASS"))
                return PASS;
            // Any other setting the loader asks for is reported as unset.
            return nullptr;
        });
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc) << (c.server ? c.server : "(unset)");
        // s starts uninitialised, so the loader has to write the host and port on its error paths
        // as well: after "host:70000" they must be blank and 0, not half filled.
        EXPECT_STREQ(s.server_host, c.host);
        EXPECT_EQ(s.server_port, c.port);
        EXPECT_EQ(err.find(PASS), std::string::npos) << "the password reached the log";
    }
}

// Checks the key against a fixed digest. The other tests make both sides' keys with ks_turn_key,
// where a mistake in it would cancel out and go unnoticed.
TEST(TurnMessages, KeyIsMd5OfUserRealmPassword)
{
    uint8_t key[16];
    ks_turn_key("kest", "kest.lab", "lab-turn-secret", key);
    const uint8_t want[16] = {0xaa, 0xc9, 0xc2, 0x44, 0x2b, 0xb7, 0xbc, 0xbc,
                              0x82, 0x2e, 0x1f, 0xa2, 0x9d, 0xb4, 0x1c, 0x91};
    EXPECT_EQ(memcmp(key, want, 16), 0);
}

TEST(TurnMessages, SuccessAnswerFieldsAndIntegrity)
{
    uint8_t tid[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    uint8_t key[16];
    ks_turn_key(USER, REALM, PASS, key);
    // The four lifetime bytes are 0, 0, 2 and 0x58, that is 2 * 256 + 88 = 600 seconds. The length
    // is passed as 4 because the value begins with zero bytes, at which text would stop.
    auto b = msg(0x0103, tid).xaddr(0x0016, "198.51.100.10", 49200).attr(0x000D, "\0\0\2\x58", 4).integrity(key).b;
    ks_turn_msg_t m;
    ASSERT_EQ(ks_turn_parse(b.data(), b.size(), &m), 0);
    EXPECT_EQ(m.method, KS_TURN_ALLOCATE);
    EXPECT_EQ(m.cls, KS_TURN_CLASS_SUCCESS);
    ASSERT_TRUE(m.has_relayed);
    EXPECT_EQ(ntohs(m.relayed.sin_port), 49200);
    EXPECT_EQ(m.relayed.sin_addr.s_addr, inet_addr("198.51.100.10"));
    EXPECT_EQ(m.lifetime, 600u);
    EXPECT_EQ(ks_turn_check_integrity(b.data(), b.size(), &m, key), 1);
    // Any changed byte before the integrity attribute, or another key, fails it.
    b[30] ^= 1;
    // The address attribute takes bytes 20 to 31, its value starting at 24, so byte 30 is the
    // third octet of the relayed address. The message is still well formed and parses; the
    // integrity check alone has to notice the change.
    ASSERT_EQ(ks_turn_parse(b.data(), b.size(), &m), 0);
    EXPECT_EQ(ks_turn_check_integrity(b.data(), b.size(), &m, key), 0);
    // The second flip restores the message, so that the failure below comes from the changed key
    // and nothing else.
    b[30] ^= 1;
    key[0] ^= 1;
    EXPECT_EQ(ks_turn_check_integrity(b.data(), b.size(), &m, key), 0);
}

// Each case changes one thing in a message that parses, or builds one with a single defect. The
// good message has 48 bytes: the header, 8 for the error, 12 for the realm and 8 for the nonce.
TEST(TurnMessages, MalformedMessagesAreRefused)
{
    uint8_t tid[12] = {};
    auto good = msg(0x0113, tid).error(401).text(0x0014, REALM).text(0x0015, "n").b;
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"shorter than a header", std::vector<uint8_t>(good.begin(), good.begin() + 19)});
    auto b = good;
    b[4] = 0;
    cases.push_back({"no magic cookie", b});
    b = good;
    // The true length is 28, so this claims 32 bytes after the header where the datagram has 28.
    put16(b, 2, (uint16_t)(good.size() - 20 + 4));
    cases.push_back({"length past the datagram", b});
    b = good;
    // 26 stays inside the datagram, so the alignment rule is what has to refuse it.
    put16(b, 2, (uint16_t)(good.size() - 20 - 2));
    cases.push_back({"length not a multiple of 4", b});
    b = good;
    // Offset 22 is the length field of the first attribute. The header stays right, and 200 bytes
    // would run far past the end of the message.
    put16(b, 22, 200);
    cases.push_back({"attribute past the message", b});
    // One character over the limit; the test of the longest realm and nonce covers the limit
    // itself.
    std::string long_realm(KS_TURN_TEXT_MAX + 1, 'r');
    cases.push_back({"realm too long", msg(0x0113, tid).error(401).text(0x0014, long_realm.c_str()).b});
    // attr with an explicit length, because text would stop at the zero byte. Taken as a C string,
    // this realm would silently shrink to "a".
    cases.push_back({"realm with a zero byte", msg(0x0113, tid).attr(0x0014, "a\0b", 3).b});
    cases.push_back({"error code out of range", msg(0x0113, tid).error(200).b});
    // Padding makes this value take 4 bytes anyway, so the attribute's length field is the one
    // thing that shows the defect.
    cases.push_back({"lifetime of 3 bytes", msg(0x0104, tid).attr(0x000D, "\0\0\1", 3).b});
    uint8_t key[16] = {};
    // The HMAC does not cover what follows it, so a nonce placed there could be changed without
    // the check noticing.
    cases.push_back({"attribute after the integrity", msg(0x0103, tid).integrity(key).text(0x0015, "late").b});
    // This is 20 bytes long, has length 0 and carries the cookie in the right place; the leading
    // bits 01, which mark ChannelData, are what rule it out as a STUN message.
    cases.push_back({"ChannelData first bits", std::vector<uint8_t>{0x40, 0, 0, 0, 0x21, 0x12, 0xA4, 0x42, 0, 0, 0, 0,
                                                                  0, 0, 0, 0, 0, 0, 0, 0}});
    ks_turn_msg_t m;
    // The unchanged message has to parse, or the refusals below would prove nothing.
    ASSERT_EQ(ks_turn_parse(good.data(), good.size(), &m), 0);
    EXPECT_EQ(m.error_code, 401);
    EXPECT_STREQ(m.realm, REALM);
    for (const Case &c : cases)
        EXPECT_EQ(ks_turn_parse(c.bytes.data(), c.bytes.size(), &m), -1) << c.what;
    // An IPv6 relayed address is not taken as an address.
    uint8_t v6[20] = {0, 2};
    // Family 2 is IPv6. The message as a whole is still accepted, and has_relayed stays false, so
    // a caller must test that flag before it uses relayed.
    auto six = msg(0x0103, tid).attr(0x0016, v6, 20).b;
    ASSERT_EQ(ks_turn_parse(six.data(), six.size(), &m), 0);
    EXPECT_FALSE(m.has_relayed);
}

// The header is two bytes of channel number and two of payload length. Channels 0x4000 to 0x7FFF
// are accepted, and an empty payload is valid.
TEST(TurnMessages, ChannelDataBounds)
{
    struct Case {
        std::vector<uint8_t> b;
        int rc;
        size_t payload;
    } cases[] = {
        {{0x40, 0x00, 0x00, 0x03, 'a', 'b', 'c'}, 0, 3},
        {{0x7F, 0xFF, 0x00, 0x00}, 0, 0},
        {{0x40, 0x00, 0x00, 0x04, 'a', 'b', 'c'}, -1, 0},  // length past the datagram
        {{0x3F, 0xFF, 0x00, 0x00}, -1, 0},                  // below the channel range
        {{0x80, 0x00, 0x00, 0x00}, -1, 0},                  // above it
        {{0x40, 0x00, 0x00}, -1, 0},                        // no full header
    };
    for (const Case &c : cases) {
        uint16_t ch = 0;
        const uint8_t *p = nullptr;
        // A value that no case expects, so the frame with an empty payload passes only if the
        // parser really writes 0.
        size_t n = 99;
        EXPECT_EQ(ks_turn_parse_channel_data(c.b.data(), c.b.size(), &ch, &p, &n), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(n, c.payload);
        }
    }
}

// Runs the whole exchange with a client that blocks in ks_turn_allocate and a server thread that
// follows the script. The number of requests matters as much as the result: after a refusal the
// client must stop at two.
TEST(TurnAllocate, ChallengeStaleNonceAndRefusal)
{
    struct Case {
        const char *what;
        std::vector<step> steps;
        bool granted;
    } cases[] = {
        {"401 then granted", {step::challenge, step::grant}, true},
        {"401, stale nonce, granted", {step::challenge, step::stale, step::grant}, true},
        {"credentials refused", {step::challenge, step::refuse}, false},
    };
    for (const Case &c : cases) {
        fake_server server;
        use_server(server.sock);
        server.run(c.steps);
        udp_end client;
        testing::internal::CaptureStdout();
        ks_turn_t *t = ks_turn_allocate(client.fd, nullptr);
        std::string log = testing::internal::GetCapturedStdout();
        // The join makes the thread's vectors complete and visible to this thread before they are
        // read.
        server.th.join();
        EXPECT_EQ(t != nullptr, c.granted) << c.what;
        EXPECT_EQ(log.find(PASS), std::string::npos) << c.what;
        // An ASSERT, because the lines below index seen and integrity_ok by these counts.
        ASSERT_EQ(server.seen.size(), c.steps.size()) << c.what;
        // The first request carries no credentials; every later one a valid
        // integrity with the nonce the server gave last.
        EXPECT_EQ(server.integrity_ok[0], -1);
        for (size_t i = 1; i < server.seen.size(); i++) {
            EXPECT_EQ(server.integrity_ok[i], 1) << c.what << " request " << i;
            // Request i answers step i - 1. With challenge, stale, grant, request 1 must carry
            // "nonce-1" and request 2 "nonce-2", so a client that kept the old nonce would fail
            // here.
            EXPECT_STREQ(server.seen[i].nonce, c.steps[i - 1] == step::stale ? "nonce-2" : "nonce-1") << c.what;
        }
        if (t) {
            EXPECT_EQ(t->relayed.sin_addr.s_addr, inet_addr("192.0.2.9"));
            EXPECT_EQ(ntohs(t->relayed.sin_port), 50000);
            ks_turn_release(t);
        }
    }
    no_server();
}

TEST(TurnAllocate, AfterARefusalConnectionsDoNotWaitForTheServerAgain)
{
    fake_server server;
    use_server(server.sock);
    // The server would grant a second attempt; none comes within the minute.
    server.run({step::challenge, step::refuse, step::challenge, step::grant});
    udp_end client;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ks_turn_allocate(client.fd, nullptr), nullptr);
    // This call has to return null from the remembered refusal without sending a thing. The server
    // thread then waits 3 s for a third request and gives up, which leaves two in seen.
    EXPECT_EQ(ks_turn_allocate(client.fd, nullptr), nullptr);
    testing::internal::GetCapturedStdout();
    server.th.join();
    EXPECT_EQ(server.seen.size(), 2u);
    no_server();
}

TEST(TurnAllocate, NothingWithoutServerOrWhenStopped)
{
    udp_end client;
    no_server();
    EXPECT_EQ(ks_turn_allocate(client.fd, nullptr), nullptr);
    EXPECT_EQ(ks_turn_wanted(7, "peer"), 0);
    // A server that does not answer: with stop already set, the call must return null all the
    // same.
    udp_end silent;
    use_server(silent);
    int stop = 1;
    EXPECT_EQ(ks_turn_allocate(client.fd, &stop), nullptr);
    no_server();
}

// A relay is asked for a peer whose direct connect failed, and not for
// another (the NAT types are the relay decision's plain table).
TEST(TurnAllocate, APeerWhoseDirectConnectFailedGetsARelay)
{
    udp_end server;
    use_server(server);
    // Recorded failures outlast a single test, so they are cleared before and after. The first
    // argument is 5 in both checks below, which leaves the peer's name as the only difference.
    ks_turn_forget_failures();
    ks_turn_note_direct_failure("bb");
    EXPECT_EQ(ks_turn_wanted(5, "bb"), 1);
    EXPECT_EQ(ks_turn_wanted(5, "aa"), 0);
    ks_turn_forget_failures();
    no_server();
}

// A relay state as an allocation leaves it, on client's socket, with the
// test server as its server.
ks_turn_t *made_relay(int sock, const udp_end &server)
{
    auto *t = static_cast<ks_turn_t *>(calloc(1, sizeof(ks_turn_t)));
    pthread_mutex_init(&t->lock, nullptr);
    t->sock = sock;
    t->server = server.addr;
    t->relayed.sin_family = AF_INET;
    t->relayed.sin_addr.s_addr = inet_addr("192.0.2.9");
    t->relayed.sin_port = htons(50000);
    snprintf(t->realm, sizeof t->realm, "%s", REALM);
    snprintf(t->nonce, sizeof t->nonce, "n");
    // Made from the same three values as the server side would use; tests sign the server's
    // answers with t->key.
    ks_turn_key(USER, REALM, PASS, t->key);
    uint64_t now = zel_date();
    // As for a fresh allocation of 600 s: it expires after that time and is due for a refresh at
    // half of it.
    t->expires_ms = now + 600000;
    t->refresh_ms = now + 300000;
    return t;
}

// With two candidates the relay goes in between, giving 1001, 50000, 1002; with one it goes first.
// When only is set the direct candidates disappear and the relay stands alone.
TEST(TurnRelay, CandidateGoesBeforeTheLastOne)
{
    udp_end server;
    struct Case {
        int given;
        int only;
        std::vector<uint16_t> ports;  // expected candidate ports (relay is 50000)
    } cases[] = {
        {2, 0, {1001, 50000, 1002}},
        {1, 0, {50000, 1001}},
        {0, 0, {50000}},
        {2, 1, {50000}},
    };
    for (const Case &c : cases) {
        // Installed again for each case, since the only flag reaches ks_turn_attach through the
        // settings and not as an argument.
        use_server(server, c.only);
        zel_connect_t conn = {};
        for (int i = 0; i < c.given; i++) {
            conn.local_candidates[i].sin_family = AF_INET;
            conn.local_candidates[i].sin_port = htons((uint16_t)(1001 + i));
        }
        ks_turn_t *t = made_relay(-1, server);
        t->failed = 1;  // nothing to release on the wire
        ks_turn_attach(&conn, t);
        std::vector<uint16_t> got;
        // The list ends at the first zero port or at the end of the array; conn was zeroed, so
        // unused slots read as the end.
        for (int i = 0; i < ZEL_CANDIDATE_MAX && conn.local_candidates[i].sin_port; i++)
            got.push_back(ntohs(conn.local_candidates[i].sin_port));
        EXPECT_EQ(got, c.ports) << c.given << " only " << c.only;
        ks_turn_drop(&conn);
        EXPECT_EQ(conn.relay, nullptr);
    }
    no_server();
}

// Server side: the next message of the given method, skipping others.
bool next_of(udp_end &server, uint16_t method, uint16_t cls, ks_turn_msg_t *m, std::vector<uint8_t> *raw)
{
    for (int i = 0; i < 10; i++) {
        auto b = server.recv(1000);
        if (b.empty())
            return false;
        if (ks_turn_parse(b.data(), b.size(), m) == 0 && m->method == method && m->cls == cls) {
            // m points into the bytes: parse the copy the caller keeps.
            *raw = b;
            return ks_turn_parse(raw->data(), raw->size(), m) == 0;
        }
    }
    return false;
}

// Plays the TURN server and the remote peer by hand, with no event loop: a datagram is sent to the
// connection's socket and the callback is then called to read it. The steps build on each other,
// from permission to grace period, greeting, path and channel, so their order cannot change.
TEST(TurnRelay, RelayedGreetingWaitsForDirectThenCarriesThePath)
{
    udp_end server, mine;
    use_server(server, 0, 2000);
    zel_connect_t conn = {};
    conn.socket = mine.fd;
    conn.protocol = ZEL_PROTOCOL_UDP;
    conn.passive = 1;
    // The two keys differ in each byte, so a greeting coded with the wrong one of them would not
    // be recognised.
    for (int i = 0; i < 8; i++) {
        conn.secretkey[i] = (uint8_t)(0x30 + i);
        conn.remote_secretkey[i] = (uint8_t)(0x70 + i);
    }
    zel_udp_io(&conn);
    ks_turn_t *t = made_relay(mine.fd, server);
    conn.relay = t;
    struct sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = inet_addr("203.0.113.7");
    peer.sin_port = htons(40000);
    ks_turn_permit(t, &peer, 1, zel_date());
    ks_turn_msg_t m;
    std::vector<uint8_t> raw;
    ASSERT_TRUE(next_of(server, KS_TURN_CREATE_PERMISSION, KS_TURN_CLASS_REQUEST, &m, &raw));
    EXPECT_EQ(m.peer.sin_addr.s_addr, peer.sin_addr.s_addr);
    EXPECT_EQ(ks_turn_check_integrity(raw.data(), raw.size(), &m, t->key), 1);

    // The peer's punch request, encoded with our key, as the server hands it on.
    zel_connect_t peer_end = {};
    // The peer's view of the same connection, with the two keys swapped. It encodes greetings that
    // conn accepts, and it decodes what conn sends back.
    memcpy(peer_end.remote_secretkey, conn.secretkey, 8);
    memcpy(peer_end.secretkey, conn.remote_secretkey, 8);
    uint8_t coded[ZEL_GREETING_CODED];
    zel_xor_say_hihello(&peer_end, coded, ZEL_GREETING_PUNCH_REQUEST);
    uint8_t tid[12] = {9};
    auto data_ind = msg(0x0017, tid).xaddr(0x0012, "203.0.113.7", 40000).attr(0x0013, coded, 11).b;
    // Same payload and port, with an address that differs in its last octet: the missing
    // permission is the one reason to drop it.
    auto stranger = msg(0x0017, tid).xaddr(0x0012, "203.0.113.8", 40000).attr(0x0013, coded, 11).b;

    testing::internal::CaptureStdout();
    // Within the grace: not taken (a direct path may still answer).
    server.send_to(data_ind, mine.addr);
    zel_udp_event_callback(mine.fd, 0, &conn);
    EXPECT_FALSE(conn.connected);
    // After it, the peer that greeted us meanwhile is greeted back through
    // the relay (it may have spent its own punch budget by then).
    t->armed_ms -= 5000;
    // Moving armed_ms back by 5000 ms puts the present beyond the 2000 ms grace without a real
    // wait.
    zel_send_punch_requests(&conn);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(next_of(server, KS_TURN_SEND, KS_TURN_CLASS_INDICATION, &m, &raw));
    EXPECT_EQ(m.peer.sin_port, peer.sin_port);
    ASSERT_EQ(m.data_len, (size_t)ZEL_PUNCH_REQUEST_LEN);
    // Decoded with the peer's keys, which shows that the relay passes the greeting on in a form
    // the peer can read.
    EXPECT_EQ(zel_check_connect_secretkey(&peer_end, reinterpret_cast<const char *>(m.data), m.data_len),
              ZEL_GREETING_IS_PUNCH_REQUEST);
    testing::internal::CaptureStdout();
    // A peer without permission is still dropped; the permitted one brings
    // the path up through the relay.
    server.send_to(stranger, mine.addr);
    zel_udp_event_callback(mine.fd, 0, &conn);
    EXPECT_FALSE(conn.connected);
    server.send_to(data_ind, mine.addr);
    zel_udp_event_callback(mine.fd, 0, &conn);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(conn.connected);
    // 1 means that the path runs through the relay. The remote address is nevertheless the peer's,
    // not the TURN server's.
    EXPECT_EQ(zel_connect_path(&conn, nullptr, nullptr), 1);
    EXPECT_EQ(conn.remote_addr.sin_addr.s_addr, peer.sin_addr.s_addr);

    // The reply went back through the server, to the peer, as a Send
    // indication; and a channel was asked for the peer.
    ASSERT_TRUE(next_of(server, KS_TURN_SEND, KS_TURN_CLASS_INDICATION, &m, &raw));
    EXPECT_EQ(m.peer.sin_port, peer.sin_port);
    ASSERT_EQ(m.data_len, (size_t)ZEL_PUNCH_REPLY_LEN);
    EXPECT_EQ(zel_check_connect_secretkey(&peer_end, reinterpret_cast<const char *>(m.data), m.data_len),
              ZEL_GREETING_IS_PUNCH_REPLY);
    ASSERT_TRUE(next_of(server, KS_TURN_CHANNEL_BIND, KS_TURN_CLASS_REQUEST, &m, &raw));
    // Points into m, which the next next_of call overwrites, so the id is copied out before it is
    // needed for the two answers below.
    const uint8_t *bind_tid = m.tid;
    uint8_t bind_tid_copy[12];
    memcpy(bind_tid_copy, bind_tid, 12);

    // Data before the channel is confirmed: Send indications.
    EXPECT_EQ(zel_udp_send(&conn, "hello", 5, nullptr), 5);
    ASSERT_TRUE(next_of(server, KS_TURN_SEND, KS_TURN_CLASS_INDICATION, &m, &raw));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m.data), m.data_len), "hello");
    // A forged confirmation (no integrity) changes nothing; the real one
    // switches sending to ChannelData.
    server.send_to(msg(0x0109, bind_tid_copy).b, mine.addr);
    zel_udp_event_callback(mine.fd, 0, &conn);
    EXPECT_FALSE(t->channel_ready);
    // Same type and transaction id as the forged answer; the integrity, made with the allocation's
    // key, is the difference that counts.
    server.send_to(msg(0x0109, bind_tid_copy).integrity(t->key).b, mine.addr);
    zel_udp_event_callback(mine.fd, 0, &conn);
    EXPECT_TRUE(t->channel_ready);
    EXPECT_EQ(zel_udp_send(&conn, "abc", 3, nullptr), 3);
    // Read raw, since next_of would discard a ChannelData frame as an unparsable message.
    auto frame = server.recv(1000);
    uint16_t ch = 0;
    const uint8_t *p = nullptr;
    size_t n = 0;
    ASSERT_EQ(ks_turn_parse_channel_data(frame.data(), frame.size(), &ch, &p, &n), 0);
    EXPECT_EQ(ch, t->channel);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), n), "abc");

    uint64_t in = 0, out = 0;
    zel_connect_path(&conn, &in, &out);
    // Two greetings of 11 bytes each; the stranger's 11 bytes are not counted.
    EXPECT_EQ(in, 22u);  // both permitted greetings crossed the relay, the early one too
    // Payload bytes alone: the greeted request, the reply, "hello" and "abc". The wrapping and the
    // client's own permission and channel requests are left out.
    EXPECT_EQ(out, (uint64_t)ZEL_PUNCH_REQUEST_LEN + ZEL_PUNCH_REPLY_LEN + 5 + 3);
    conn.socket = -1;  // mine owns it
    ks_turn_drop(&conn);
    no_server();
}


// The server completes the exchange properly in each case, so the relayed address it names decides
// the result. Addresses starting with 0, multicast and broadcast must be refused.
TEST(TurnAllocate, RelayedAddressMustBeOrdinaryUnicast)
{
    struct Case {
        const char *ip;
        bool granted;
    } cases[] = {
        {"192.0.2.9", true},
        {"127.0.0.5", true},  // the server itself is on loopback
        {"0.1.2.3", false},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
    };
    for (const Case &c : cases) {
        fake_server server;
        server.relayed_ip = c.ip;
        use_server(server.sock);
        server.run({step::challenge, step::grant});
        udp_end client;
        testing::internal::CaptureStdout();
        ks_turn_t *t = ks_turn_allocate(client.fd, nullptr);
        std::string log = testing::internal::GetCapturedStdout();
        server.th.join();
        EXPECT_EQ(t != nullptr, c.granted) << c.ip << "\n" << log;
        if (!c.granted) {
            // Checks the reason as well, so that a timeout or a failed exchange cannot pass for a
            // refused address.
            EXPECT_NE(log.find("no address a peer can reach"), std::string::npos) << log;
        }
        // Also reached with the null of the refused cases, so ks_turn_release has to accept null.
        ks_turn_release(t);
    }
    no_server();
}

// Server side: every datagram that arrives within 30 ms; those of `method`
// counted, the last one kept.
int requests_of(udp_end &server, uint16_t method, std::vector<uint8_t> *last = nullptr)
{
    int n = 0;
    for (auto b = server.recv(30); !b.empty(); b = server.recv(30)) {
        ks_turn_msg_t m;
        if (ks_turn_parse(b.data(), b.size(), &m) == 0 && m.method == method && m.cls == KS_TURN_CLASS_REQUEST) {
            n++;
            if (last)
                *last = b;
        }
    }
    return n;
}

// The server's success answer to req (with a LIFETIME when given), read by
// the client at now.
void grant(udp_end &server, udp_end &client, ks_turn_t *t, const std::vector<uint8_t> &req, uint64_t now,
           uint32_t lifetime = 0)
{
    ks_turn_msg_t m;
    ASSERT_EQ(0, ks_turn_parse(req.data(), req.size(), &m));
    // Takes the method and transaction id from the request, because the client matches an answer
    // to what it has outstanding.
    msg ok((uint16_t)(m.method | KS_TURN_CLASS_SUCCESS), m.tid);
    if (lifetime) {
        uint8_t v[4] = {(uint8_t)(lifetime >> 24), (uint8_t)(lifetime >> 16), (uint8_t)(lifetime >> 8),
                        (uint8_t)lifetime};
        ok.attr(0x000D, v, 4);
    }
    server.send_to(ok.integrity(t->key).b, client.addr);
    // client and t share one socket, so the datagram is read here by hand and given to
    // ks_turn_input with the server's address as its source.
    auto b = client.recv(1000);
    ASSERT_FALSE(b.empty());
    uint8_t *payload = nullptr;
    size_t len = 0;
    struct sockaddr_in peer;
    EXPECT_EQ(KS_TURN_IN_CONSUMED, ks_turn_input(t, b.data(), b.size(), &server.addr, now, &payload, &len, &peer));
}

// Requests of `method` that a tick at `now` sends.
int sent_at(ks_turn_t *t, udp_end &server, uint16_t method, uint64_t now, std::vector<uint8_t> *last = nullptr)
{
    ks_turn_tick(t, now);
    return requests_of(server, method, last);
}

TEST(TurnSchedule, RetransmissionsAndRefreshesOnAFakeClock)
{
    udp_end server, client;
    use_server(server);
    const uint64_t T = 5000000;
    ks_turn_t *t = made_relay(client.fd, server);
    // made_relay set these from the real clock; they are moved to the fake one so that every
    // deadline below is an offset from T.
    t->refresh_ms = T + 300000;
    t->expires_ms = T + 600000;
    struct sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = inet_addr("203.0.113.7");
    peer.sin_port = htons(40000);

    // An unanswered request goes 6 times: at once, then 500 ms later, the
    // wait doubling up to 4 s.
    std::vector<uint8_t> req;
    ks_turn_permit(t, &peer, 1, T);
    EXPECT_EQ(1, requests_of(server, KS_TURN_CREATE_PERMISSION, &req));
    // The gaps are 500, 1000, 2000, 4000 and 4000 ms. Each is probed one millisecond early, when
    // nothing may go out, and then exactly on time.
    for (uint64_t at : {500, 1500, 3500, 7500, 11500}) {
        EXPECT_EQ(0, sent_at(t, server, KS_TURN_CREATE_PERMISSION, T + at - 1)) << at;
        EXPECT_EQ(1, sent_at(t, server, KS_TURN_CREATE_PERMISSION, T + at, &req)) << at;
    }
    // 11500 + 4000 is where a seventh transmission would fall.
    EXPECT_EQ(0, sent_at(t, server, KS_TURN_CREATE_PERMISSION, T + 15500));
    EXPECT_EQ(0, sent_at(t, server, KS_TURN_CREATE_PERMISSION, T + 60000));

    // Permissions are renewed every 240 s.
    EXPECT_EQ(0, sent_at(t, server, KS_TURN_CREATE_PERMISSION, T + 239999));
    // The renewal is due although the first request was never answered: giving up on one request
    // does not end the schedule.
    EXPECT_EQ(1, sent_at(t, server, KS_TURN_CREATE_PERMISSION, T + 240000, &req));
    grant(server, client, t, req, T + 240000);
    // 500 ms is the first retransmission delay, so silence here shows that the answer ended the
    // outstanding request.
    EXPECT_EQ(0, sent_at(t, server, KS_TURN_CREATE_PERMISSION, T + 240500));

    // The allocation at half its lifetime: 300 s of the 600 asked, then
    // half of what the server granted.
    EXPECT_EQ(0, sent_at(t, server, KS_TURN_REFRESH, T + 299999));
    EXPECT_EQ(1, sent_at(t, server, KS_TURN_REFRESH, T + 300000, &req));
    ks_turn_msg_t m;
    ASSERT_EQ(0, ks_turn_parse(req.data(), req.size(), &m));
    EXPECT_EQ(m.lifetime, 600u);
    // The client asked for 600 s and gets 300, so the next refresh is due 150 s later and not 300.
    grant(server, client, t, req, T + 300000, 300);
    EXPECT_EQ(0, sent_at(t, server, KS_TURN_REFRESH, T + 300000 + 149999));
    EXPECT_EQ(1, sent_at(t, server, KS_TURN_REFRESH, T + 300000 + 150000));

    // The channel every 300 s.
    ks_turn_use_peer(t, &peer, T + 460000);
    EXPECT_EQ(1, requests_of(server, KS_TURN_CHANNEL_BIND, &req));
    grant(server, client, t, req, T + 460000);
    EXPECT_EQ(0, sent_at(t, server, KS_TURN_CHANNEL_BIND, T + 460000 + 299999));
    EXPECT_EQ(1, sent_at(t, server, KS_TURN_CHANNEL_BIND, T + 460000 + 300000));
    ks_turn_release(t);
    no_server();
}

// Every request carries the longest realm and nonce that the client takes
// (and one of 120 bytes each, which a server may well send), with a
// message integrity the server can check.
TEST(TurnRequests, FitTheLongestRealmAndNonce)
{
    for (size_t len : {(size_t)120, (size_t)KS_TURN_TEXT_MAX}) {
        SCOPED_TRACE(len);
        fake_server server;
        // Set before run, because the server thread derives its key from the realm and answers
        // with both texts.
        server.realm = std::string(len, 'r');
        server.nonce = std::string(len, 'n');
        use_server(server.sock);
        server.run({step::challenge, step::grant});
        udp_end client;
        testing::internal::CaptureStdout();
        ks_turn_t *t = ks_turn_allocate(client.fd, nullptr);
        server.th.join();
        // The captured output is read here only when the assertion fails; otherwise the capture
        // stays open until the checks below are done.
        ASSERT_NE(t, nullptr) << testing::internal::GetCapturedStdout();
        ASSERT_EQ(server.seen.size(), 2u);
        EXPECT_EQ(server.integrity_ok[1], 1);
        EXPECT_EQ(server.seen[1].realm, server.realm);
        EXPECT_EQ(server.seen[1].nonce, server.nonce);

        uint8_t key[16];
        ks_turn_key(USER, server.realm.c_str(), PASS, key);
        // Reads server.sock from this thread, which is possible because the server thread has been
        // joined. One request must be waiting, signed with the key for this realm and carrying the
        // full nonce.
        auto check = [&](uint16_t method, const char *what) {
            std::vector<uint8_t> req;
            EXPECT_EQ(1, requests_of(server.sock, method, &req)) << what;
            ks_turn_msg_t m;
            ASSERT_EQ(0, ks_turn_parse(req.data(), req.size(), &m)) << what;
            EXPECT_EQ(ks_turn_check_integrity(req.data(), req.size(), &m, key), 1) << what;
            EXPECT_EQ(m.nonce, server.nonce) << what;
        };
        // Eight peers to let in: the largest request.
        struct sockaddr_in peers[KS_TURN_PERMISSIONS_MAX] = {};
        for (int i = 0; i < KS_TURN_PERMISSIONS_MAX; i++) {
            peers[i].sin_family = AF_INET;
            peers[i].sin_addr.s_addr = htonl(0xCB007100u + (uint32_t)i);
            peers[i].sin_port = htons(40000);
        }
        uint64_t now = zel_date();
        ks_turn_permit(t, peers, KS_TURN_PERMISSIONS_MAX, now);
        check(KS_TURN_CREATE_PERMISSION, "permission");
        ks_turn_use_peer(t, &peers[0], now);
        check(KS_TURN_CHANNEL_BIND, "channel bind");
        // Passing the deadline itself as the current time makes the refresh due at once.
        ks_turn_tick(t, t->refresh_ms);
        check(KS_TURN_REFRESH, "refresh");
        EXPECT_FALSE(t->failed);
        testing::internal::GetCapturedStdout();
        ks_turn_release(t);
    }
    no_server();
}

// A connection whose path came up direct gives its relay back at once and
// sends nothing more for it.
TEST(TurnRelay, DirectPathReleasesTheAllocation)
{
    udp_end server, client;
    use_server(server);
    ks_turn_t *t = made_relay(client.fd, server);
    const uint64_t now = zel_date();
    testing::internal::CaptureStdout();
    ks_turn_direct_won(t, now);
    testing::internal::GetCapturedStdout();
    std::vector<uint8_t> req;
    EXPECT_EQ(1, requests_of(server, KS_TURN_REFRESH, &req));
    ks_turn_msg_t m;
    ASSERT_EQ(0, ks_turn_parse(req.data(), req.size(), &m));
    EXPECT_EQ(m.lifetime, 0u);
    // A tick past the old refresh deadline would normally send a Refresh; after the release it
    // must stay silent.
    EXPECT_EQ(0, sent_at(t, server, KS_TURN_REFRESH, t->refresh_ms + 1000));
    ks_turn_release(t);
    // The allocation has already been given back, so freeing the state must not send a second
    // Refresh.
    EXPECT_EQ(0, requests_of(server, KS_TURN_REFRESH));
    no_server();
}

}  // namespace
