// Two kest-signal instances sharing one Redis: a candidate goes unchanged to
// a node on the other instance, a newer announce on one instance closes the
// older connection on the other, an unknown id is dropped, and while Redis
// is away each instance goes on serving its own nodes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/redis_server.h"
#include "tests/support/signal_server.h"
#include "tests/support/ws_client.h"

using kest_test::eventually;
using kest_test::redis_server;
using kest_test::signal_server;
using kest_test::ws_client;
using kest_test::ws_frame;

namespace {

std::string announce(const std::string &id)
{
    return "{\"action\":\"announce\",\"timeout\":4294967295,\"nat\":1,\"peer_id\":\"" + id + "\"}";
}

std::string candidate(const std::string &from, const std::string &to, const std::string &tag = "")
{
    return "{\"action\":\"candidate\",\"peer_id\":\"" + from + "\",\"to_peer_id\":\"" + to +
           "\",\"candidate\":{\"tag\":\"" + tag + "\",\"candidate_list\":[{\"ip\":\"8.8.8.8\",\"port\":1}]}}";
}

class KestSignalCluster : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!redis_server::available())
            GTEST_SKIP() << "redis-server is not installed (scripts/setup)";
        ASSERT_TRUE(redis.start()) << "redis-server did not start";
        ASSERT_TRUE(a.start({"--redis", redis.address(), "--instance-id", "a"}));
        ASSERT_TRUE(b.start({"--redis", redis.address(), "--instance-id", "b"}));
        for (signal_server *s : {&a, &b})
            ASSERT_TRUE(eventually([s] { return s->count("joined") == 1; }, 5000)) << s->log();
    }
    // Each instance ends cleanly on SIGTERM, Redis or not.
    void TearDown() override
    {
        for (signal_server *s : {&a, &b}) {
            if (s->running()) {
                EXPECT_EQ(s->stop(), 0);
            }
        }
    }
    // Opens c on the instance and announces id; true once the presence is
    // recorded in Redis (the instance logs the announce first, so a moment
    // more is allowed for the script's answer).
    bool join(ws_client *c, signal_server *on, const std::string &id)
    {
        const std::string needle = "announce " + id + " from";
        const int before = on->count(needle);
        if (!c->open(on->port()) || !c->send_text(announce(id)) ||
            !eventually([&] { return on->count(needle) > before; }, 3000))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return true;
    }
    static bool gets(ws_client *c, std::string *text, int *frames)
    {
        return c->receive(text, frames, (int)kest_slack_ms(3000));
    }
    redis_server redis;
    signal_server a, b;
};

TEST_F(KestSignalCluster, RelaysAcrossInstancesUnchanged)
{
    ws_client x, z, y;
    ASSERT_TRUE(join(&x, &a, "x"));
    ASSERT_TRUE(join(&z, &a, "z"));
    ASSERT_TRUE(join(&y, &b, "y"));
    std::string got;
    int frames = 0;
    // Three frames from a to b arrive as three frames.
    const std::string text = candidate("x", "y", "three frames");
    ASSERT_TRUE(x.send_raw(ws_frame(text.substr(0, 20), kest_test::WS_TEXT, false) +
                           ws_frame(text.substr(20, 30), kest_test::WS_CONTINUATION, false) +
                           ws_frame(text.substr(50), kest_test::WS_CONTINUATION, true)));
    ASSERT_TRUE(gets(&y, &got, &frames));
    EXPECT_EQ(got, text);
    EXPECT_EQ(frames, 3);
    // Two objects in one frame, b to a, stay one frame.
    const std::string two = candidate("y", "x", "1") + "\n" + candidate("y", "x", "2");
    ASSERT_TRUE(y.send_text(two));
    ASSERT_TRUE(gets(&x, &got, &frames));
    EXPECT_EQ(got, two);
    EXPECT_EQ(frames, 1);
    // A node on the same instance still goes straight to its client.
    ASSERT_TRUE(x.send_text(candidate("x", "z", "local")));
    ASSERT_TRUE(gets(&z, &got, &frames));
    EXPECT_NE(got.find("local"), std::string::npos);
    // One log line per relay, on the sender's instance. A cross-instance
    // relay is logged when the routing script answers, which may be after
    // the other instance has delivered it.
    EXPECT_TRUE(eventually([&] { return a.count("relay x -> y (") == 1; }, 3000)) << a.log();
    EXPECT_TRUE(eventually([&] { return b.count("relay y -> x (") == 2; }, 3000)) << b.log();
    EXPECT_TRUE(eventually([&] { return a.count("relay x -> z (") == 1; }, 3000)) << a.log();
    EXPECT_EQ(a.count("in 3 frame(s)) via b"), 1) << a.log();
    EXPECT_EQ(b.count("in 1 frame(s)) via a"), 2) << b.log();
    EXPECT_EQ(a.count(" via "), 1) << "a local relay goes by no other instance";
    EXPECT_EQ(b.count("relay x -> y"), 0) << b.log();
}

TEST_F(KestSignalCluster, NewerAnnounceOnAnotherInstanceClosesTheOlder)
{
    ws_client older, newer, x, again;
    ASSERT_TRUE(join(&older, &a, "dup"));
    ASSERT_TRUE(join(&x, &a, "x"));
    ASSERT_TRUE(join(&newer, &b, "dup"));
    EXPECT_TRUE(older.closed_within((int)kest_slack_ms(3000)));
    const std::string released = "release dup from 127.0.0.1: announced again on another instance";
    EXPECT_TRUE(eventually([&] { return a.count(released) == 1; }, 3000)) << a.log();
    std::string got;
    int frames;
    ASSERT_TRUE(x.send_text(candidate("x", "dup", "to the newer")));
    ASSERT_TRUE(gets(&newer, &got, &frames));
    EXPECT_NE(got.find("to the newer"), std::string::npos);
    // And back: the id returns to a, and b lets go.
    ASSERT_TRUE(join(&again, &a, "dup"));
    EXPECT_TRUE(newer.closed_within((int)kest_slack_ms(3000)));
    ASSERT_TRUE(x.send_text(candidate("x", "dup", "back on a")));
    ASSERT_TRUE(gets(&again, &got, &frames));
    EXPECT_NE(got.find("back on a"), std::string::npos);
    // The node that re-announces on its own connection keeps it.
    ASSERT_TRUE(join(&again, &a, "dup"));
    EXPECT_FALSE(again.closed_within(300));
}

TEST_F(KestSignalCluster, UnknownIdsAreDropped)
{
    ws_client x;
    auto y = std::make_unique<ws_client>();
    ASSERT_TRUE(join(&x, &a, "x"));
    ASSERT_TRUE(join(y.get(), &b, "y"));
    ASSERT_TRUE(x.send_text(candidate("x", "nobody")));
    EXPECT_TRUE(eventually([&] { return a.count("drop candidate x -> nobody: no such node") == 1; }, 3000)) << a.log();
    // An id whose node has left is unknown again.
    y.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(x.send_text(candidate("x", "y")));
    EXPECT_TRUE(eventually([&] { return a.count("drop candidate x -> y: no such node") == 1; }, 3000)) << a.log();
    EXPECT_EQ(b.count("drop candidate"), 0) << b.log();
}

TEST_F(KestSignalCluster, RedisStoppingAndComingBack)
{
    ws_client x, z, y;
    ASSERT_TRUE(join(&x, &a, "x"));
    ASSERT_TRUE(join(&z, &a, "z"));
    ASSERT_TRUE(join(&y, &b, "y"));
    redis.stop();
    for (signal_server *s : {&a, &b})
        ASSERT_TRUE(eventually([s] { return s->count("unreachable") == 1; }, 5000)) << s->log();
    std::string got;
    int frames;
    // Each instance serves its own nodes; across instances nothing goes.
    ASSERT_TRUE(x.send_text(candidate("x", "z", "while away")));
    ASSERT_TRUE(gets(&z, &got, &frames));
    ASSERT_TRUE(x.send_text(candidate("x", "y", "lost")));
    EXPECT_TRUE(eventually([&] { return a.count("drop candidate x -> y: the cluster's redis is unreachable") == 1; },
                           3000))
        << a.log();
    // Several retries later it is still logged once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(a.count("unreachable ("), 1) << a.log();
    // Redis comes back empty; the instances register their nodes again.
    ASSERT_TRUE(redis.start());
    for (signal_server *s : {&a, &b})
        ASSERT_TRUE(eventually([s] { return s->count("reachable again") == 1; }, 15000)) << s->log();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(x.send_text(candidate("x", "y", "after")));
    ASSERT_TRUE(gets(&y, &got, &frames));
    EXPECT_NE(got.find("after"), std::string::npos);
    ASSERT_TRUE(y.send_text(candidate("y", "z", "after")));
    ASSERT_TRUE(gets(&z, &got, &frames));
    EXPECT_NE(got.find("after"), std::string::npos);
    EXPECT_FALSE(x.closed_within(100));
}

}  // namespace
