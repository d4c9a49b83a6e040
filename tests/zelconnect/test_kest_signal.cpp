// The lab's signaling server as the tests and the lab rely on it: relays
// candidate messages unchanged to the announced node, drops everything else.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/ws_client.h"
#include "tests/support/signal_server.h"

using kest_test::signal_server;
using kest_test::eventually;
using kest_test::ws_client;
using kest_test::ws_frame;

namespace {

// Builds an announce message. token_member is spliced in raw, so a caller passes a whole JSON
// member with its trailing comma, or "" to leave the token out; this also lets a test send a token
// that is not a string.
std::string announce(const std::string &id, const std::string &token_member = "")
{
    return "{\"action\":\"announce\",\"timeout\":4294967295,\"nat\":1," + token_member + "\"peer_id\":\"" + id +
           "\"}";
}

// The sender's id goes into peer_id and the target's into to_peer_id. Nothing is escaped, so ids
// and tags must not contain quotes or backslashes. The tag makes one message distinguishable from
// another when a test checks what arrived.
std::string candidate(const std::string &from, const std::string &to, const std::string &tag = "")
{
    return "{\"action\":\"candidate\",\"peer_id\":\"" + from + "\",\"to_peer_id\":\"" + to +
           "\",\"candidate\":{\"tag\":\"" + tag + "\",\"candidate_list\":[{\"ip\":\"8.8.8.8\",\"port\":1}]}}";
}

// gtest builds a new fixture for each test, so each starts its own server with an empty log. The
// exact counts in the tests (== 1, == 3) depend on that.
class KestSignal : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()) << "kest-signal did not start"; }
    bool join(ws_client *c, const std::string &id)
    {
        // The count is taken before the announce goes out, so a second join under the same id
        // waits for its own log line: with one "announce dup " already there, it needs two. The
        // space after the id keeps "x" from matching a longer id that starts with x.
        int before = server.count("announce " + id + " ");
        return c->open(server.port()) && c->send_text(announce(id)) &&
               eventually([&] { return server.count("announce " + id + " ") > before; }, 3000);
    }
    // Silence proves something only once the server has handled the message in question. Callers
    // therefore wait first for a log line or for another client's delivery.
    bool nothing_within(ws_client *c, int ms)
    {
        std::string m;
        int frames;
        return !c->receive(&m, &frames, ms);
    }
    signal_server server;
};

TEST_F(KestSignal, RelaysCandidatesUnchangedFramesIncluded)
{
    ws_client x, y;
    ASSERT_TRUE(join(&x, "x"));
    ASSERT_TRUE(join(&y, "y"));
    std::string text = candidate("x", "y", "three frames");
    // The text is cut at bytes 20 and 50. As WebSocket fragmentation requires, the first piece
    // carries the text opcode, the others are continuations, and only the last is marked final.
    ASSERT_TRUE(x.send_raw(ws_frame(text.substr(0, 20), kest_test::WS_TEXT, false) +
                           ws_frame(text.substr(20, 30), kest_test::WS_CONTINUATION, false) +
                           ws_frame(text.substr(50), kest_test::WS_CONTINUATION, true)));
    std::string got;
    int frames = 0;
    ASSERT_TRUE(y.receive(&got, &frames, (int)kest_slack_ms(3000)));
    EXPECT_EQ(got, text);
    EXPECT_EQ(frames, 3);
    // Several candidates for one node in one frame stay one frame.
    std::string two = candidate("x", "y", "1") + "\n" + candidate("x", "y", "2");
    ASSERT_TRUE(x.send_text(two));
    ASSERT_TRUE(y.receive(&got, &frames, (int)kest_slack_ms(3000)));
    EXPECT_EQ(got, two);
    EXPECT_EQ(frames, 1);
    // One relay from the fragmented message plus two from the two objects sent in one frame: the
    // log counts candidates, not messages. The count is read without waiting, so the lines must be
    // in the log by the time y has its message.
    EXPECT_EQ(server.count("relay x -> y"), 3);
}

TEST_F(KestSignal, DropsWhatItCannotRelay)
{
    ws_client x, y;
    ASSERT_TRUE(join(&x, "x"));
    ASSERT_TRUE(join(&y, "y"));
    // logged is a piece of the expected log line. The last two texts differ in their braces:
    // "{\"a\":1" never closes, so no object is found, while "{bad}" has both braces but does not
    // parse.
    struct Case {
        std::string text;
        std::string logged;
    } cases[] = {
        {candidate("x", "nobody"), "drop candidate x -> nobody: no such node"},
        // A sender may only speak for the id it announced.
        {candidate("z", "y"), "its peer_id \"z\" is not the id this connection announced"},
        {"{\"action\":\"hello\",\"to_peer_id\":\"y\"}", "action \"hello\""},
        {"not json at all", "no JSON object"},
        {"{\"a\":1", "no JSON object"},
        {"{bad}", "not JSON"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(x.send_text(c.text));
        EXPECT_TRUE(eventually([&] { return server.count(c.logged) > 0; }, 3000)) << c.text;
    }
    // Two of the cases name y as their target, so a wrongly relayed message would show up here.
    EXPECT_TRUE(nothing_within(&y, 200));
    // The connection is still served.
    ASSERT_TRUE(x.send_text(candidate("x", "y")));
    std::string got;
    int frames;
    EXPECT_TRUE(y.receive(&got, &frames, (int)kest_slack_ms(3000)));
}

TEST_F(KestSignal, NewerAnnounceForTheSameIdReplacesTheOlder)
{
    ws_client older, newer, x;
    ASSERT_TRUE(join(&older, "dup"));
    ASSERT_TRUE(join(&newer, "dup"));
    ASSERT_TRUE(join(&x, "x"));
    // Only the second "dup" replaces anything; the joins of older and x must not add to this
    // count.
    EXPECT_EQ(server.count("(replaces the older connection)"), 1);
    ASSERT_TRUE(x.send_text(candidate("x", "dup")));
    std::string got;
    int frames;
    // newer is read first: once it has the relay, the server has chosen its target, and the short
    // silence on older means something.
    EXPECT_TRUE(newer.receive(&got, &frames, (int)kest_slack_ms(3000)));
    EXPECT_TRUE(nothing_within(&older, 200));
}

TEST_F(KestSignal, RefusesOtherPathsAndOversizedFrames)
{
    ws_client wrong_path;
    EXPECT_FALSE(wrong_path.open(server.port(), "/other"));
    ws_client big;
    ASSERT_TRUE(join(&big, "big"));
    // 64 * 1024 + 1 = 65537 bytes, one more than the limit named in the log line below.
    ASSERT_TRUE(big.send_text(std::string(64 * 1024 + 1, ' ')));
    EXPECT_TRUE(big.closed_within((int)kest_slack_ms(3000)));
    EXPECT_EQ(server.count("drop message from 127.0.0.1: over 65536 bytes, closing"), 1);
    // A message of exactly 64 KiB is taken (and dropped as no JSON object).
    ws_client edge;
    ASSERT_TRUE(join(&edge, "edge"));
    ASSERT_TRUE(edge.send_text(std::string(64 * 1024, ' ')));
    // Exactly one: the oversized message was also all spaces, but it was dropped for its size
    // before anyone looked for an object in it.
    EXPECT_TRUE(eventually([&] { return server.count("no JSON object") == 1; }, 3000));
    EXPECT_EQ(server.stop(), 0);
}

// With --token-file, only announces that carry the file's token count: a
// second client could otherwise announce a victim's id, receive its relays
// and send as it. The token never appears in the log.
TEST(KestSignalToken, AnnouncesWithoutTheRightTokenAreRefused)
{
    signal_server server;
    const std::string secret = "s3cret-Token";
    {
        // The inner block closes the stream, so the token is on disk before the server starts and
        // reads it. The line's newline is not part of the token, since clients announce without
        // it.
        std::ofstream f(server.dir() + "/token");
        f << secret << "\n";
    }
    ASSERT_TRUE(server.start({"--token-file", server.dir() + "/token"})) << "kest-signal did not start";
    auto announced = [&](ws_client *c, const std::string &id, const std::string &member) {
        const std::string needle = "announce " + id + " from";
        const int before = server.count(needle);
        return c->open(server.port()) && c->send_text(announce(id, member)) &&
               eventually([&] { return server.count(needle) > before; }, 3000);
    };
    ws_client victim, x;
    ASSERT_TRUE(announced(&victim, "victim", "\"token\":\"" + secret + "\","));
    ASSERT_TRUE(announced(&x, "x", "\"token\":\"" + secret + "\","));
    // The near misses cover a comparison that checks only the length, stops at the end of the
    // shorter string, or ignores case. A token that is not a string counts as no token.
    struct Case {
        const char *name;
        std::string member;
        const char *logged;
    } cases[] = {
        {"no token", "", "drop announce victim from 127.0.0.1: no token"},
        {"empty token", "\"token\":\"\",", "drop announce victim from 127.0.0.1: no token"},
        {"wrong token of the same length", "\"token\":\"s3cret-TokeN\",", "wrong token"},
        {"prefix of the token", "\"token\":\"s3cret\",", "wrong token"},
        {"token with more after it", "\"token\":\"" + secret + "x\",", "wrong token"},
        {"token as a number", "\"token\":7,", "no token"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ws_client thief;
        // Several cases expect the same text, so each must raise the count: the third "wrong
        // token" case needs a third line.
        const int before = server.count(c.logged);
        ASSERT_TRUE(thief.open(server.port()));
        ASSERT_TRUE(thief.send_text(announce("victim", c.member)));
        ASSERT_TRUE(eventually([&] { return server.count(c.logged) > before; }, 3000)) << server.log();
        // The victim keeps its relays; the thief gets none and cannot send as it.
        ASSERT_TRUE(x.send_text(candidate("x", "victim", c.name)));
        std::string got;
        int frames;
        EXPECT_TRUE(victim.receive(&got, &frames, (int)kest_slack_ms(3000)));
        EXPECT_NE(got.find(c.name), std::string::npos);
        EXPECT_FALSE(thief.receive(&got, &frames, 200));
        ASSERT_TRUE(thief.send_text(candidate("victim", "x")));
        EXPECT_TRUE(eventually([&] { return server.count("is not the id this connection announced") > 0; }, 3000));
    }
    // No refused announce displaced the victim, not even for a moment.
    EXPECT_EQ(server.count("replaces the older connection"), 0);
    // Searches for the beginning that the real token shares with the near misses, so a refused
    // token written to the log fails the test too.
    EXPECT_EQ(server.log().find("s3cret"), std::string::npos) << "the token was logged";
    EXPECT_EQ(server.stop(), 0);
}

// Token files that cannot serve are refused at the start.
TEST(KestSignalToken, UnusableTokenFilesStopTheStart)
{
    // Never started here: it only lends its directory and port to the processes below.
    signal_server server;
    {
        std::ofstream empty(server.dir() + "/empty");
        std::ofstream blank(server.dir() + "/blank");
        // The first line is empty. Text on the second line does not make the file usable.
        blank << "\nsecond line\n";
        std::ofstream longer(server.dir() + "/long");
        longer << std::string(2000, 't');
    }
    // "missing" is never created, so it stands for a path that cannot be opened.
    for (const char *name : {"empty", "blank", "long", "missing"}) {
        SCOPED_TRACE(name);
        // Run directly rather than through server.start(), so that the exit status can be checked.
        // The wait is bounded because a server that accepted the file would keep running.
        kest_test::child_process p({kest_test::kSignalPath, "--port", std::to_string(server.port()), "--token-file",
                                    server.dir() + "/" + name},
                                   {}, server.dir());
        EXPECT_EQ(p.wait((int)kest_slack_ms(5000)), 64);
    }
}

}  // namespace
