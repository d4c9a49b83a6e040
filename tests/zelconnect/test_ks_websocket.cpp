// The signaling client: the receive path (buffer, brace scanner, parser) on
// its own, then two library contexts talking through a running kest-signal.
#include "zelconnect/ks_websocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/signal_server.h"
#include "tests/support/zel_signaling.h"
#include "tests/support/ws_client.h"
#include "transport/ks_stun_test.h"
#include "zelconnect/ks_public.h"
#include "zelconnect/ks_websocket_test.h"

using kest_test::signal_server;
using kest_test::eventually;
using kest_test::ws_client;
using kest_test::ws_frame;

namespace {

// The capture callback gets no user pointer, so what it collects has to be global. SetUp empties
// it.
std::vector<zel_signal_msg_t> g_delivered;

void capture(zel_ctx_t *, const zel_signal_msg_t *msg)
{
    // Stores a copy, so the checks do not depend on how long the receiver keeps its message.
    g_delivered.push_back(*msg);
}

struct candidate {
    std::string ip;
    int port;
};

// Nothing is escaped here: a peer given as q\" is JSON text and comes out of the parser as q". The
// extra text is pasted in front of "nat_type", so it must end with its own comma.
std::string candidate_message(const std::string &peer, const std::vector<candidate> &list = {{"127.0.0.1", 5000}},
                              const std::string &extra = "")
{
    std::string items;
    for (const candidate &c : list)
        items += std::string(items.empty() ? "" : ",") + "{\"ip\":\"" + c.ip + "\",\"port\":" + std::to_string(c.port) +
                 "}";
    return "{\"action\":\"candidate\",\"peer_id\":\"" + peer + "\",\"to_peer_id\":\"b\",\"candidate\":{" + extra +
           "\"nat_type\":1,\"is_client\":1,\"candidate_list\":[" + items + "]}}";
}

std::string addr_text(const struct sockaddr_in &sa)
{
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

class SignalReceive : public ::testing::Test {
protected:
    // Besides the normal run before each test, the tests call this between table cases, so that
    // leftover text or scanner state of one case cannot change the next.
    void SetUp() override
    {
        g_delivered.clear();
        zel_signal_rx_init(&rx, nullptr, capture);
        rx.loopback = 1;  // like the demo, the test's node runs on loopback
    }
    // Hands raw bytes to the receiver with no mark for the end of a message. The buffer limit is
    // checked after each chunk, not just at the end of a case.
    void feed(const std::string &chunk)
    {
        zel_signal_receive(&rx, chunk.data(), chunk.size());
        ASSERT_LE(rx.wsdata.len, (uint32_t)ZEL_WSDATA_SIZE);
    }
    // The sender ids in order of delivery. Comparing the whole list catches lost, repeated and
    // reordered messages at once.
    std::vector<std::string> peers() const
    {
        std::vector<std::string> out;
        for (const auto &m : g_delivered)
            out.push_back(m.peer_id);
        return out;
    }
    zel_signal_rx_t rx;
};

TEST_F(SignalReceive, CutsObjectsOutOfFramesInOrder)
{
    const std::string a = candidate_message("a"), b = candidate_message("b");
    const std::string pad(10000, 'p');
    // The padding makes this object longer than 8192 bytes before its closing brace, so it cannot
    // be held whole.
    const std::string big = candidate_message("big", {{"127.0.0.1", 1}}, "\"pad\":\"" + pad + "\",");
    // The text overflows inside a string that opens two braces deep and begins with "}{". Depth
    // and string state must survive the drop, or the end of the object would be found in the wrong
    // place.
    const std::string nested_big = "{\"x\":{\"y\":\"}{" + pad + "\"},\"z\":[{}]}";
    // The chunks of a case go into one receiver in turn; expected lists the senders that must come
    // out.
    struct Case {
        const char *name;
        std::vector<std::string> chunks;
        std::vector<std::string> expected;
    } cases[] = {
        {"one object", {a}, {"a"}},
        {"two objects in one frame", {a + b}, {"a", "b"}},
        {"object split over two frames", {a.substr(0, 40), a.substr(40) + b}, {"a", "b"}},
        {"object split in a string", {a.substr(0, 30), a.substr(30, 5), a.substr(35)}, {"a"}},
        {"white space between objects", {"\n  " + a + "\r\n", "  " + b}, {"a", "b"}},
        {"brace inside a string", {candidate_message("x}y") + b}, {"x}y", "b"}},
        {"open brace inside a string", {candidate_message("{{x") + b}, {"{{x", "b"}},
        {"escaped quote and brace in a string", {candidate_message("q\\\"}") + b}, {"q\"}", "b"}},
        {"escaped backslash before the closing quote", {candidate_message("w\\\\") + b}, {"w\\", "b"}},
        {"unparsable object is skipped", {"{not json}" + a}, {"a"}},
        // A stray "}" at depth 0 blocks parsing until a scan ends at depth 0.
        {"stray closing brace", {"}", a, "{", b}, {"b"}},
        // Over 8192 bytes of unfinished text: dropped, the next object parses.
        {"overlong object", {big + b}, {"b"}},
        {"overlong object in frames",
         {big.substr(0, 3000), big.substr(3000, 3000), big.substr(6000, 3000), big.substr(9000) + a},
         {"a"}},
        {"overlong object with nested braces", {nested_big, b}, {"b"}},
        {"overlong text that is no object", {std::string(9000, '{'), "}"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (const std::string &chunk : c.chunks)
            feed(chunk);
        EXPECT_EQ(peers(), c.expected);
    }
}

// A hostile or broken server sends one 4 MiB message of "{" (or any
// oversized one); a good candidate message after it must still be handled.
// Binary messages never reach the parser.
TEST_F(SignalReceive, OversizedMessageIsSkippedToItsEnd)
{
    const std::string good = candidate_message("good");
    const std::string pad(20000, 'p');
    struct Case {
        const char *name;
        std::string oversized;
    } cases[] = {
        {"4 MiB of open braces", std::string(4 << 20, '{')},
        {"an object that never closes", "{\"candidate\":{\"x\":\"" + pad},
        {"nested open braces inside a long string", "{\"a\":\"" + pad + "\",\"b\":{{{{" + pad},
        {"a string that never ends", "{\"a\":\"" + std::string(10000, '{')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Delivered in pieces as the library hands them over.
        const size_t piece = 4096;
        // 4 MiB in pieces of 4096 bytes makes 1024 calls, and just the last carries the end mark.
        // The skipping therefore has to last over many calls.
        for (size_t at = 0; at < c.oversized.size(); at += piece) {
            const size_t n = std::min(piece, c.oversized.size() - at);
            // The fourth argument is 1 for binary and 0 for text; the fifth is 1 on the piece that
            // ends the message.
            zel_signal_frame(&rx, c.oversized.data() + at, n, 0, at + n == c.oversized.size());
            ASSERT_LE(rx.wsdata.len, (uint32_t)ZEL_WSDATA_SIZE);
        }
        // The oversized text left braces or a string open. Had that state outlived the end of its
        // message, this object would be swallowed too.
        zel_signal_frame(&rx, good.data(), good.size(), 0, 1);
        EXPECT_EQ(peers(), std::vector<std::string>{"good"});
    }

    SetUp();
    const std::string bin = candidate_message("binary");
    zel_signal_frame(&rx, bin.data(), bin.size(), 1, 1);
    // An unfinished object in a binary message must leave nothing in the buffer, since it would
    // otherwise be glued to the front of the next text message.
    zel_signal_frame(&rx, "{\"x\":", 5, 1, 1);
    EXPECT_TRUE(g_delivered.empty());
    EXPECT_EQ(rx.wsdata.len, 0u);
    zel_signal_frame(&rx, good.data(), good.size(), 0, 1);
    EXPECT_EQ(peers(), std::vector<std::string>{"good"});
    // A binary piece that ends the message ends the skipping too (found by
    // the fuzz target).
    SetUp();
    // The added 6 is the length of the opening {"a":" before the padding. With 20006 bytes and no
    // end mark, the receiver is left skipping in the middle of a message.
    zel_signal_frame(&rx, ("{\"a\":\"" + pad).data(), pad.size() + 6, 0, 0);
    zel_signal_frame(&rx, "xyz", 3, 1, 1);
    // The binary bytes themselves are ignored, but their end mark still counts. Without that, the
    // good message below would be skipped as part of the old one.
    EXPECT_EQ(rx.resync, 0);
    zel_signal_frame(&rx, good.data(), good.size(), 0, 1);
    EXPECT_EQ(peers(), std::vector<std::string>{"good"});
    // A message split into pieces still parses as one.
    SetUp();
    zel_signal_frame(&rx, good.data(), 20, 0, 0);
    zel_signal_frame(&rx, good.data() + 20, good.size() - 20, 0, 1);
    EXPECT_EQ(peers(), std::vector<std::string>{"good"});
}

TEST_F(SignalReceive, SplitObjectParsesOnceTheSecondFrameArrives)
{
    const std::string a = candidate_message("a");
    feed(a.substr(0, a.size() / 2));
    EXPECT_TRUE(g_delivered.empty());
    // The unfinished half stays in the buffer to the byte, and the buffer is empty again once the
    // object has been parsed.
    EXPECT_EQ(rx.wsdata.len, a.size() / 2);
    feed(a.substr(a.size() / 2));
    EXPECT_EQ(peers(), std::vector<std::string>{"a"});
    EXPECT_EQ(rx.wsdata.len, 0u);
}

// The announce carries "token" only when a secret is set, so a node without
// the setting announces exactly as before.
TEST(SignalAnnounce, TokenOnlyWhenSet)
{
    // An empty token counts as none. The quoted one shows that the value is escaped when written,
    // because it must survive a round trip through the parser.
    struct Case {
        const char *token;
        const char *expected;  // "token" member, or null for none
    } cases[] = {{nullptr, nullptr}, {"", nullptr}, {"s3cret", "s3cret"}, {"a \"quoted\" one", "a \"quoted\" one"}};
    for (const Case &c : cases) {
        char *text = zel_announce_text("node-1", 3, c.token);
        ASSERT_NE(text, nullptr);
        json_error_t err;
        json_t *root = json_loads(text, 0, &err);
        // The text is the caller's to free. The parsed tree does not need it any more.
        free(text);
        ASSERT_NE(root, nullptr);
        EXPECT_STREQ(json_string_value(json_object_get(root, "action")), "announce");
        EXPECT_STREQ(json_string_value(json_object_get(root, "peer_id")), "node-1");
        EXPECT_EQ(json_integer_value(json_object_get(root, "nat")), 3);
        // Counting the members proves that "token" is absent, not merely empty: four without it,
        // five with it.
        EXPECT_EQ(json_object_size(root), c.expected ? 5u : 4u);
        if (c.expected) {
            EXPECT_STREQ(json_string_value(json_object_get(root, "token")), c.expected);
        }
        // json_object_get returns borrowed references, so the tree is released after the last read
        // of its strings.
        json_decref(root);
    }
}

TEST(SignalIslan, PrivateRanges)
{
    struct Case {
        const char *ip;
        int expected;
    } cases[] = {
        {"0.0.0.0", 0},       {"10.0.0.1", 0},         {"10.255.255.255", 0}, {"192.168.0.1", 0},
        {"172.0.0.1", 0},     {"172.31.0.1", 0},       {"172.63.255.255", 0}, {"172.64.0.1", -1},
        {"192.169.0.1", -1},  {"11.0.0.1", -1},        {"127.0.0.1", 0},     {"8.8.8.8", -1},
        {"171.255.255.255", -1},
    };
    for (const Case &c : cases) {
        struct in_addr a;
        ASSERT_EQ(inet_pton(AF_INET, c.ip, &a), 1);
        // inet_pton writes network byte order, while zel_islan takes the address in host order.
        EXPECT_EQ(zel_islan(ntohl(a.s_addr)), c.expected) << c.ip;
    }
}

TEST_F(SignalReceive, MessagesWithoutAPublicCandidateAreDropped)
{
    struct Case {
        std::vector<candidate> list;
        bool delivered;
    } cases[] = {
        {{{"10.1.2.3", 1000}}, false},
        {{{"192.168.0.1", 1000}, {"172.16.0.1", 1001}}, false},
        {{{"172.0.0.1", 1000}}, false},
        {{{"172.63.255.255", 1000}}, false},
        {{{"0.0.0.0", 1000}}, false},
        // Not dotted IPv4 text: counts as private (as the address 0).
        {{{"not-an-ip", 1000}}, false},
        {{{"255.255.255.255x", 1000}}, false},
        {{{"10.0.0.1", 1000}, {"172.64.0.1", 1001}}, true},
        {{{"127.0.0.1", 1000}}, true},
        // Port 0 is no peer's; it also ended the list of punch targets.
        {{{"203.0.113.9", 0}}, false},
    };
    for (const Case &c : cases) {
        SetUp();
        feed(candidate_message("p", c.list));
        EXPECT_EQ(g_delivered.size(), c.delivered ? 1u : 0u) << c.list[0].ip;
    }
}

// Candidates that can never be a peer are dropped before anything is sent
// to them (the node punched toward 255.255.255.255:9); loopback ones count
// only while the node itself runs on loopback.
TEST_F(SignalReceive, CandidateClasses)
{
    // Being kept and being usable differ: a private address stays in the list when the message is
    // delivered, but cannot get the message delivered by itself.
    struct Case {
        const char *ip;
        int cls;
        bool kept_on_loopback;  // the node runs on loopback (the demo)
        bool kept;              // it does not
        bool usable;            // makes a message usable on its own (off loopback)
    } cases[] = {
        {"0.0.0.0", ZEL_CAND_NEVER, false, false, false},
        {"0.1.2.3", ZEL_CAND_NEVER, false, false, false},
        {"224.0.0.1", ZEL_CAND_NEVER, false, false, false},
        {"239.255.255.250", ZEL_CAND_NEVER, false, false, false},
        {"240.0.0.1", ZEL_CAND_NEVER, false, false, false},
        {"255.255.255.255", ZEL_CAND_NEVER, false, false, false},
        {"127.0.0.1", ZEL_CAND_LOOPBACK, true, false, false},
        {"127.9.9.9", ZEL_CAND_LOOPBACK, true, false, false},
        {"10.0.0.7", ZEL_CAND_PRIVATE, true, true, false},
        {"192.168.1.2", ZEL_CAND_PRIVATE, true, true, false},
        {"172.16.0.1", ZEL_CAND_PRIVATE, true, true, false},
        {"1.0.0.1", ZEL_CAND_PUBLIC, true, true, true},
        {"203.0.113.9", ZEL_CAND_PUBLIC, true, true, true},
        {"223.255.255.254", ZEL_CAND_PUBLIC, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ip);
        struct in_addr a;
        ASSERT_EQ(inet_pton(AF_INET, c.ip, &a), 1);
        EXPECT_EQ(zel_candidate_class(ntohl(a.s_addr)), c.cls);
        for (int loopback : {0, 1}) {
            SetUp();
            // Set after SetUp, which puts loopback back to 1.
            rx.loopback = loopback;
            // A public candidate after it keeps the message usable, so what
            // is kept of this one can be seen.
            feed(candidate_message("p", {{c.ip, 9}, {"198.51.100.1", 7000}}));
            ASSERT_EQ(g_delivered.size(), 1u);
            const zel_signal_msg_t &m = g_delivered[0];
            const bool kept = loopback ? c.kept_on_loopback : c.kept;
            EXPECT_EQ(addr_text(m.remote_candidates[0]), kept ? std::string(c.ip) + ":9" : "198.51.100.1:7000");
            EXPECT_EQ(m.remote_candidates[1].sin_port, kept ? htons(7000) : 0);
            SetUp();
            rx.loopback = loopback;
            feed(candidate_message("p", {{c.ip, 9}}));
            EXPECT_EQ(g_delivered.size(), (loopback ? c.kept_on_loopback && c.cls != ZEL_CAND_PRIVATE : c.usable) ? 1u
                                                                                                              : 0u);
        }
    }
    EXPECT_EQ(zel_host_is_loopback("127.0.0.1"), 1);
    EXPECT_EQ(zel_host_is_loopback("localhost"), 1);
    EXPECT_EQ(zel_host_is_loopback("198.51.100.10"), 0);
    EXPECT_EQ(zel_host_is_loopback("signal.example"), 0);
}

// Predicted ports follow the last kept candidate, never a dropped one.
TEST_F(SignalReceive, PredictedPortsFollowOnlyKeptCandidates)
{
    feed("{\"peer_id\":\"p\",\"candidate\":{\"is_client\":1,\"prediction_port\":50000,\"candidate_list\":["
         "{\"ip\":\"203.0.113.5\",\"port\":40000},{\"ip\":\"255.255.255.255\",\"port\":9}]}}");
    ASSERT_EQ(g_delivered.size(), 1u);
    const zel_signal_msg_t &m = g_delivered[0];
    for (int i = 0; i < ZEL_CANDIDATE_MAX; i++)
        EXPECT_EQ(m.remote_candidates[i].sin_addr.s_addr, htonl(0xCB007105)) << i;  // 203.0.113.5
    EXPECT_EQ(addr_text(m.remote_candidates[1]), "203.0.113.5:49997");
}

TEST_F(SignalReceive, MessagesWithoutCandidatesOrSenderAreIgnored)
{
    // None of these has both a peer_id that is a string and a candidate_list that is a non-empty
    // array. They run through one receiver without a reset in between.
    const char *texts[] = {
        "{\"action\":\"announce\",\"peer_id\":\"p\"}",
        "{\"peer_id\":\"p\",\"candidate\":\"text\"}",
        "{\"peer_id\":\"p\",\"candidate\":{\"nat_type\":1}}",
        "{\"peer_id\":\"p\",\"candidate\":{\"candidate_list\":[]}}",
        "{\"peer_id\":\"p\",\"candidate\":{\"candidate_list\":{\"ip\":\"8.8.8.8\"}}}",
        "{\"candidate\":{\"candidate_list\":[{\"ip\":\"8.8.8.8\",\"port\":1}]}}",
        "{\"peer_id\":7,\"candidate\":{\"candidate_list\":[{\"ip\":\"8.8.8.8\",\"port\":1}]}}",
        "[1,2,{\"candidate\":{}}]",
    };
    for (const char *t : texts)
        feed(t);
    EXPECT_TRUE(g_delivered.empty());
}

// What a parsed candidate message must say besides its candidates.
struct msg_fields {
    std::string peer_id;
    int is_client, nat_type, convention_number;
    uint64_t key;
};

// Shared by the tests of the bare receiver and those through the server, so both paths are held to
// the same fields.
void expect_fields(const zel_signal_msg_t &m, const msg_fields &want)
{
    EXPECT_EQ(m.kind, 1);
    EXPECT_EQ(std::string(m.peer_id), want.peer_id);
    EXPECT_EQ(m.is_client, want.is_client);
    EXPECT_EQ(m.nat_type, want.nat_type);
    EXPECT_EQ(m.convention_number, want.convention_number);
    EXPECT_EQ(m.remote_secretkey, want.key);
}

TEST_F(SignalReceive, FieldsAndPredictedPorts)
{
    // 40 characters are more than the message keeps: the id must arrive cut to its first 31.
    const std::string long_id(40, 'n');
    feed("{\"peer_id\":\"" + long_id +
         "\",\"candidate\":{\"nat_type\":5,\"is_client\":1,\"prediction_port\":50000,"
         "\"remote_secretkey\":578437695752307201,\"convention_number\":19,"
         "\"candidate_list\":[{\"ip\":\"192.168.1.2\",\"port\":4000},{\"ip\":\"203.0.113.5\",\"port\":40000}]}}");
    ASSERT_EQ(g_delivered.size(), 1u);
    const zel_signal_msg_t &m = g_delivered[0];
    // The key travels as a decimal number, and 578437695752307201 is 0x0807060504030201. Its eight
    // differing bytes would show a lost or swapped one.
    expect_fields(m, {long_id.substr(0, 31), 1, 5, 19, 0x0807060504030201ull});
    EXPECT_EQ(addr_text(m.remote_candidates[0]), "192.168.1.2:4000");
    EXPECT_EQ(addr_text(m.remote_candidates[1]), "203.0.113.5:40000");
    // Two listed candidates fill slots 0 and 1. The rest repeat the address of the last one with
    // ports counting up from 50000 - 4 + 2 = 49998.
    for (int k = 2; k < ZEL_CANDIDATE_MAX; k++)
        EXPECT_EQ(addr_text(m.remote_candidates[k]), "203.0.113.5:" + std::to_string(50000 - 4 + k)) << k;
}

TEST_F(SignalReceive, NoPredictionLeavesSlotsEmptyAndTheListIsCapped)
{
    // A prediction port of 0 means no prediction, so the slots after the two listed candidates
    // keep port 0.
    feed(candidate_message("p", {{"8.8.8.8", 1}, {"8.8.4.4", 2}}, "\"prediction_port\":0,"));
    std::vector<candidate> many;
    for (int i = 0; i < 30; i++)
        many.push_back({"8.8.8.8", 100 + i});
    feed(candidate_message("q", many, "\"prediction_port\":7000,"));
    ASSERT_EQ(g_delivered.size(), 2u);
    for (int k = 2; k < ZEL_CANDIDATE_MAX; k++)
        EXPECT_EQ(g_delivered[0].remote_candidates[k].sin_port, 0) << k;
    // Thirty candidates fill all the slots, in list order from port 100. No slot is left for a
    // port predicted from 7000.
    for (int k = 0; k < ZEL_CANDIDATE_MAX; k++)
        EXPECT_EQ(ntohs(g_delivered[1].remote_candidates[k].sin_port), 100 + k) << k;
}

// ---- Through a running kest-signal -----------------------------------------

// Usable messages one context received, in order.
struct inbox {
    // The library can call observe from its own thread while the test polls, so the list is
    // touched under this lock.
    std::mutex m;
    std::vector<zel_signal_msg_t> msgs;
    // Static, because the observer is a plain function with an argument; the argument carries the
    // inbox.
    static void observe(void *arg, const zel_signal_msg_t *msg)
    {
        auto *self = static_cast<inbox *>(arg);
        std::lock_guard<std::mutex> hold(self->m);
        self->msgs.push_back(*msg);
    }
    size_t size()
    {
        std::lock_guard<std::mutex> hold(m);
        return msgs.size();
    }
    // Returns a copy, as a reference could be left dangling when a later message makes the vector
    // grow. An index past the end throws.
    zel_signal_msg_t at(size_t i)
    {
        std::lock_guard<std::mutex> hold(m);
        return msgs.at(i);
    }
};

const char kIdA[] = "02:00:00:00:00:0a";
const char kIdB[] = "02:00:00:00:00:0b";

bool wsi_up(zel_ctx_t *ctx)
{
    // Another thread sets and clears wsi as the connection comes and goes, so it is read under the
    // context's mutex.
    pthread_mutex_lock(&ctx->mutex);
    bool up = ctx->wsi != nullptr;
    pthread_mutex_unlock(&ctx->mutex);
    return up;
}

class SignalThroughServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << "kest-signal did not start";
        a = node(kIdA, &in_a);
        b = node(kIdB, &in_b);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(start_signal(a), 0);
        ASSERT_EQ(start_signal(b), 0);
        // Messages in these tests are mostly addressed to B, so its announce must have reached the
        // server before a test starts sending.
        ASSERT_TRUE(eventually([this] { return server.count("announce 02:00:00:00:00:0b") > 0; }, 3000));
    }
    // The contexts end while the inboxes still exist, since their observers write into them until
    // then.
    void TearDown() override
    {
        zel_shutdown(a);
        zel_shutdown(b);
    }
    static zel_ctx_t *node(const char *id, inbox *in)
    {
        zel_ctx_t *ctx = zel_init();
        if (ctx) {
            // Id and observer are set before signaling starts, so that the announce carries the id
            // and no early message goes unseen.
            zel_set_ctx_id(ctx, id);
            zel_signal_set_observer(ctx, inbox::observe, in);
        }
        return ctx;
    }
    int start_signal(zel_ctx_t *ctx) { return kest_test::start_signaling(ctx, server.port()); }
    // A raw websocket client announced as id.
    bool raw_node(ws_client *c, const std::string &id)
    {
        if (!c->open(server.port()))
            return false;
        c->send_text("{\"action\":\"announce\",\"peer_id\":\"" + id + "\"}");
        // Sending the text is not enough: the log line shows that the server has taken the
        // announce, so the node can be used as soon as this returns.
        return eventually([&] { return server.count("announce " + id) > 0; }, 3000);
    }

    signal_server server;
    inbox in_a, in_b;
    zel_ctx_t *a = nullptr;
    zel_ctx_t *b = nullptr;
};

zel_connect_t record_for(const char *to, int passive, uint8_t key_base)
{
    zel_connect_t conn;
    // The zeroed candidate slots have port 0, and such slots are not sent as candidates.
    memset(&conn, 0, sizeof conn);
    snprintf(conn.peer_id, sizeof conn.peer_id, "%s", to);
    conn.passive = passive;
    conn.convention_number = 19;
    // Consecutive bytes make the key recognizable at the far end: base 1 arrives as
    // 0x0807060504030201, with the first byte lowest.
    for (int i = 0; i < 8; i++)
        conn.secretkey[i] = (uint8_t)(key_base + i);
    conn.local_candidates[0].sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.1.7", &conn.local_candidates[0].sin_addr);
    conn.local_candidates[0].sin_port = htons(4001);
    // The loopback candidate comes second for a reason: a private address alone would not get the
    // message delivered, and predicted ports follow the last candidate.
    conn.local_candidates[1].sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &conn.local_candidates[1].sin_addr);
    conn.local_candidates[1].sin_port = htons(5001);
    return conn;
}

TEST_F(SignalThroughServer, TwoContextsAnnounceAndExchangeCandidates)
{
    EXPECT_GE(server.count("announce 02:00:00:00:00:0a"), 1);
    zel_connect_t to_b = record_for(kIdB, 0, 1);
    // With 5003 as the prediction port, slot 2 gets 5003 - 4 + 2 = 5001 and slot 21 gets 5020. The
    // last argument is the NAT type that B must see.
    ASSERT_EQ(zel_send_signal_data(a, &to_b, 5003, 3), 0);
    ASSERT_TRUE(eventually([&] { return in_b.size() == 1; }, 3000));
    zel_signal_msg_t m = in_b.at(0);
    // The record is not passive, so the message says is_client 1. The answer below comes from a
    // passive record and says 0.
    expect_fields(m, {kIdA, 1, 3, 19, 0x0807060504030201ull});
    EXPECT_EQ(addr_text(m.remote_candidates[0]), "192.168.1.7:4001");
    EXPECT_EQ(addr_text(m.remote_candidates[1]), "127.0.0.1:5001");
    EXPECT_EQ(addr_text(m.remote_candidates[2]), "127.0.0.1:5001");
    EXPECT_EQ(addr_text(m.remote_candidates[21]), "127.0.0.1:5020");

    // B answers A's request on its own (a passive connection) as well; the
    // answer written here is told apart by its key.
    zel_connect_t to_a = record_for(kIdA, 1, 0x11);
    ASSERT_EQ(zel_send_signal_data(b, &to_a, 0, 5), 0);
    // Searches the whole inbox, since B's own answer may come before or after this one. The
    // message is written to out only on a match.
    auto written_here = [&](zel_signal_msg_t *out) {
        for (size_t i = 0; i < in_a.size(); i++)
            if (in_a.at(i).remote_secretkey == 0x1817161514131211ull) {
                *out = in_a.at(i);
                return true;
            }
        return false;
    };
    ASSERT_TRUE(eventually([&] { return written_here(&m); }, 3000));
    expect_fields(m, {kIdB, 0, 5, 19, 0x1817161514131211ull});
    // Sent with prediction port 0, so nothing follows the two real candidates.
    EXPECT_EQ(m.remote_candidates[2].sin_port, 0);
    EXPECT_GE(server.count("relay "), 2);
}

TEST_F(SignalThroughServer, CandidateMessageOnTheWire)
{
    ws_client x;
    ASSERT_TRUE(raw_node(&x, "x-node"));
    zel_connect_t to_x = record_for("x-node", 0, 1);
    // Moves the loopback candidate to the front and clears the second slot, which leaves one entry
    // in the list.
    to_x.local_candidates[0] = to_x.local_candidates[1];
    to_x.local_candidates[1] = {};
    ASSERT_EQ(zel_send_signal_data(a, &to_x, 0, 3), 0);
    std::string text;
    int frames = 0;
    ASSERT_TRUE(x.receive(&text, &frames, (int)kest_slack_ms(3000)));
    // Compared as text, not as parsed JSON: member order, indentation and the number format of the
    // key are all part of what is checked.
    EXPECT_EQ(text,
              "{\n"
              "      \"action\": \"candidate\",\n"
              "      \"peer_id\": \"02:00:00:00:00:0a\",\n"
              "      \"to_peer_id\": \"x-node\",\n"
              "      \"candidate\": {\n"
              "            \"nat_type\": 3,\n"
              "            \"is_client\": 1,\n"
              "            \"prediction_port\": 0,\n"
              "            \"remote_secretkey\": 578437695752307201,\n"
              "            \"convention_number\": 19,\n"
              "            \"candidate_list\": [\n"
              "                  {\n"
              "                        \"ip\": \"127.0.0.1\",\n"
              "                        \"port\": 5001\n"
              "                  }\n"
              "            ]\n"
              "      }\n"
              "}");
}

TEST_F(SignalThroughServer, FramesAsTheServerRelaysThem)
{
    ws_client x;
    ASSERT_TRUE(raw_node(&x, "x-node"));
    // The port is what tells these messages apart when the order of arrival is checked.
    auto to_b = [](int port) {
        return "{\"action\":\"candidate\",\"peer_id\":\"x-node\",\"to_peer_id\":\"02:00:00:00:00:0b\","
               "\"candidate\":{\"is_client\":1,\"candidate_list\":[{\"ip\":\"127.0.0.1\",\"port\":" +
               std::to_string(port) + "}]}}";
    };
    // One object in two frames: relayed in two frames, parsed once.
    std::string one = to_b(1001);
    // The first frame is not marked final, and the continuation frame ends the message. The cut at
    // byte 50 falls inside the object, so neither half parses alone.
    ASSERT_TRUE(x.send_raw(ws_frame(one.substr(0, 50), kest_test::WS_TEXT, false)));
    ASSERT_TRUE(x.send_raw(ws_frame(one.substr(50), kest_test::WS_CONTINUATION, true)));
    ASSERT_TRUE(eventually([&] { return in_b.size() == 1; }, 3000));
    EXPECT_EQ(server.count("in 2 frame(s)"), 1);
    // Two objects in one frame: both parsed, in order.
    ASSERT_TRUE(x.send_text(to_b(1002) + "\n" + to_b(1003)));
    ASSERT_TRUE(eventually([&] { return in_b.size() == 3; }, 3000));
    // Only private candidates: dropped by the node; the public one after it passes.
    std::string private_only = to_b(1004);
    // Replaces the nine characters of the loopback address and keeps port 1004, so the message
    // would show up in the port list if it were let through.
    private_only.replace(private_only.find("127.0.0.1"), 9, "172.20.0.1");
    ASSERT_TRUE(x.send_text(private_only));
    ASSERT_TRUE(x.send_text(to_b(1005)));
    // Message 1005 serves as a marker. It was sent after the private one, so its arrival as the
    // fourth message shows that 1004 was dropped and not just late, with no fixed wait.
    ASSERT_TRUE(eventually([&] { return in_b.size() == 4; }, 3000));
    std::vector<int> ports;
    for (size_t i = 0; i < in_b.size(); i++)
        ports.push_back(ntohs(in_b.at(i).remote_candidates[0].sin_port));
    EXPECT_EQ(ports, (std::vector<int>{1001, 1002, 1003, 1005}));
    EXPECT_EQ(in_a.size(), 0u);
}

TEST_F(SignalThroughServer, ServerRestartIsFollowedByReconnectAndAnnounce)
{
    ASSERT_EQ(server.stop(), 0);
    // Waits until A has noticed the loss. Otherwise the check after the restart could see the old
    // connection and pass too early.
    ASSERT_TRUE(eventually([&] { return !wsi_up(a); }, 3000));
    ASSERT_TRUE(server.start());
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return server.count("announce 02:00:00:00:00:0a") > 0; }, 3000));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_LT(took.count(), (long long)kest_slack_ms(3000));
    EXPECT_TRUE(eventually([&] { return wsi_up(a) && wsi_up(b); }, 3000));
    // And the new connection carries messages again.
    zel_connect_t to_b = record_for(kIdB, 0, 1);
    // B reconnects on its own schedule, so its announce is awaited before anything is addressed to
    // it.
    ASSERT_TRUE(eventually([&] { return server.count("announce 02:00:00:00:00:0b") > 0; }, 3000));
    ASSERT_EQ(zel_send_signal_data(a, &to_b, 0, 1), 0);
    EXPECT_TRUE(eventually([&] { return in_b.size() == 1; }, 3000));
}

// The server relays nothing from a node before its announce, and a node's
// first announce waits for its NAT type (a STUN run). A connect's candidates
// ready before that are held until the announce has gone out first.
class SignalBeforeAnnounce : public SignalThroughServer {
protected:
    // Replaces the base set-up and does not call it. B starts and announces first, before the STUN
    // settings change, so that only A has to wait; A itself is started in the test.
    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << "kest-signal did not start";
        b = node(kIdB, &in_b);
        ASSERT_TRUE(b);
        ASSERT_EQ(start_signal(b), 0);
        ASSERT_TRUE(eventually([this] { return server.count("announce 02:00:00:00:00:0b") > 0; }, 3000));
        // A's NAT type is unknown and its STUN server never answers.
        silent_ = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        ASSERT_EQ(bind(silent_, reinterpret_cast<struct sockaddr *>(&at), sizeof at), 0);
        getsockname(silent_, reinterpret_cast<struct sockaddr *>(&at), &len);
        kest_stun_server_t server_entry = {};
        snprintf(server_entry.host, sizeof server_entry.host, "127.0.0.1");
        server_entry.port = ntohs(at.sin_port);
        zel_stun_test_reset();
        zel_stun_test_set_servers(&server_entry, 1);
        // This timeout is the window in which the test must queue its candidates, so it grows with
        // the slack of slow machines.
        zel_stun_test_set_timeout_ms((int)kest_slack_ms(1500));
    }
    void TearDown() override
    {
        // A and B are shut down first, while the silent socket and the test settings are still in
        // place. The settings outlive the fixture, so they are put back for later tests.
        SignalThroughServer::TearDown();
        zel_stun_test_set_servers(nullptr, -1);
        zel_stun_test_set_timeout_ms(0);
        zel_stun_test_reset();
        // Still -1 if set-up stopped before the socket was made.
        if (silent_ >= 0)
            close(silent_);
    }
    int silent_ = -1;
};

TEST_F(SignalBeforeAnnounce, CandidatesQueuedFirstGoOutAfterTheAnnounce)
{
    a = node(kIdA, &in_a);
    ASSERT_TRUE(a);
    ASSERT_EQ(start_signal(a), 0);
    // With the connection up and the announce still held back, a message sent now could go out too
    // early, which is the case under test.
    ASSERT_TRUE(eventually([this] { return wsi_up(a); }, 3000));
    zel_connect_t to_b = record_for(kIdB, 0, 1);
    ASSERT_EQ(zel_send_signal_data(a, &to_b, 0, 5), 0);
    // Proves that the candidates really were queued first. Had the announce been out by now, the
    // rest of the test would show nothing.
    ASSERT_EQ(server.count("announce 02:00:00:00:00:0a"), 0) << "the announce did not wait for STUN";
    ASSERT_TRUE(eventually([&] { return in_b.size() == 1; }, (int)kest_slack_ms(6000)))
        << "the candidates went out before the announce and were dropped";
    EXPECT_STREQ(in_b.at(0).peer_id, kIdA);
    std::string log = server.log();
    // A missing line fails too: find gives npos for an absent announce, and that is not less than
    // any position.
    EXPECT_LT(log.find("announce 02:00:00:00:00:0a"), log.find("relay "));
}

TEST(SignalShutdown, EndsPromptlyWhetherConnectedOrNot)
{
    signal_server server;
    ASSERT_TRUE(server.start());
    // The reachable round has to come first, because the other one stops the server for good.
    for (bool reachable : {true, false}) {
        SCOPED_TRACE(reachable ? "server up" : "server down");
        if (!reachable) {
            ASSERT_EQ(server.stop(), 0);
        }
        zel_ctx_t *ctx = zel_init();
        ASSERT_NE(ctx, nullptr);
        zel_set_ctx_id(ctx, "02:00:00:00:00:0c");
        zel_signal_t *s = kest_test::signal_settings(ctx, server.port());
        if (reachable) {
            EXPECT_EQ(zel_signal_init(s), 0);
        } else {
            // Started on a thread of its own, so that the 10 s wait of
            // zel_signal_init does not hold the test up.
            std::thread starter([s] { EXPECT_EQ(zel_signal_init(s), 1); });
            // Gives the starter time to get into its wait, so that the shutdown meets a running
            // init.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            auto t0 = std::chrono::steady_clock::now();
            zel_signal_shutdown(ctx);
            starter.join();
            // The time includes the join, so it covers the return of zel_signal_init as well.
            // Sitting out the 10 s wait would go over the limit.
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kest_slack_ms(1500)));
        }
        auto t0 = std::chrono::steady_clock::now();
        // In the unreachable round signaling was already shut down above, so this also checks that
        // ending the context afterwards works and is quick. In the other round it closes a live
        // connection.
        zel_shutdown(ctx);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kest_slack_ms(1500)));
    }
}

}  // namespace
