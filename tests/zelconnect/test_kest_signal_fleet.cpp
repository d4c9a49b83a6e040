// kest-signal with a fleet key: each device announces with its own token
// (the HMAC of its id), so one device's token cannot take over another's id,
// while the rightful device keeps its candidates.
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <string>

#include "tests/support/shell.h"
#include "tests/support/signal_server.h"
#include "tests/support/ws_client.h"

using kest_test::eventually;
using kest_test::signal_server;
using kest_test::ws_client;

namespace {

// Goes into a shell command between single quotes, so it must not contain one. The log check at
// the end of the first test searches for its first word; change both together.
const char kFleetKey[] = "fleet-key: 32 bytes of the maker";

// token_member is a complete JSON member with its comma, as member() builds it, or "" for an
// announce without a token.
std::string announce(const std::string &id, const std::string &token_member)
{
    return "{\"action\":\"announce\",\"timeout\":4294967295,\"nat\":1," + token_member + "\"peer_id\":\"" + id +
           "\"}";
}

// The tag carries the case's name, which ties a received candidate to the round that sent it.
std::string candidate(const std::string &from, const std::string &to, const std::string &tag)
{
    return "{\"action\":\"candidate\",\"peer_id\":\"" + from + "\",\"to_peer_id\":\"" + to +
           "\",\"candidate\":{\"tag\":\"" + tag + "\",\"candidate_list\":[{\"ip\":\"8.8.8.8\",\"port\":1}]}}";
}

// The trailing comma is needed because announce() puts peer_id straight after it. member("") would
// send an empty token, which is not the same as sending none.
std::string member(const std::string &token)
{
    return "\"token\":\"" + token + "\",";
}

using kest_test::shell_output;

// kest-signal as a shell command (through the emulator when there is one).
std::string signal_command()
{
    return kest_test::target_command(kest_test::kSignalPath);
}

// The device's token as OpenSSL's own tool computes it.
std::string hmac_hex(const std::string &key, const std::string &id)
{
    // printf %s adds no newline, which would otherwise be hashed as part of the id and change the
    // digest. The single quotes mean that neither key nor id may contain one.
    std::string out = shell_output("printf %s '" + id + "' | openssl dgst -sha256 -hmac '" + key + "' -r");
    // With -r the digest comes first, followed by a space and the input's name, so everything from
    // the first space on is cut off. Empty output stays empty.
    return out.substr(0, out.find(' '));
}

TEST(KestSignalFleet, OneDevicesTokenCannotAnnounceAnothersId)
{
    // The expected tokens come from the openssl tool, so the test has nothing to compare with when
    // it is absent.
    if (shell_output("command -v openssl").empty())
        GTEST_SKIP() << "openssl is not installed";
    signal_server server;
    const std::string key_file = server.dir() + "/fleet.key";
    {
        // The newline written after the key is not part of it: the tokens below are computed from
        // kFleetKey alone and must still match.
        std::ofstream f(key_file);
        f << kFleetKey << "\n";
    }
    const std::string token_a = hmac_hex(kFleetKey, "dev-a");
    const std::string token_b = hmac_hex(kFleetKey, "dev-b");
    const std::string token_x = hmac_hex(kFleetKey, "x");
    // SHA-256 gives 32 bytes, so 64 hex digits. This also stops the test if the shell command
    // failed and returned nothing.
    ASSERT_EQ(token_a.size(), 64u);
    // The server's provisioning helper gives the same tokens.
    EXPECT_EQ(shell_output(signal_command() + " --fleet-key-file " + key_file + " --device-token dev-a"), token_a);
    ASSERT_TRUE(server.start({"--fleet-key-file", key_file})) << "kest-signal did not start";

    // Counts the matching lines before sending, so a line left by an earlier announce of the same
    // id cannot satisfy the wait.
    auto announced = [&](ws_client *c, const std::string &id, const std::string &token) {
        const std::string needle = "announce " + id + " from";
        const int before = server.count(needle);
        return c->open(server.port()) && c->send_text(announce(id, member(token))) &&
               eventually([&] { return server.count(needle) > before; }, 3000);
    };
    ws_client victim, x;
    ASSERT_TRUE(announced(&victim, "dev-a", token_a)) << server.log();
    ASSERT_TRUE(announced(&x, "x", token_x)) << server.log();

    // Same digest value, different spelling: the server compares the token's text, so capitals are
    // refused.
    std::string upper = token_a;
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    // logged holds the line up to the reason, id included. The fleet key is tried as a token
    // because knowing it must not replace computing the HMAC for the id.
    struct Case {
        const char *name;
        std::string member;
        const char *logged;
    } cases[] = {
        {"another device's token", member(token_b), "drop announce dev-a from 127.0.0.1: wrong token"},
        {"no token", "", "drop announce dev-a from 127.0.0.1: no token"},
        {"the fleet key itself", member(kFleetKey), "drop announce dev-a from 127.0.0.1: wrong token"},
        {"the token in capitals", member(upper), "drop announce dev-a from 127.0.0.1: wrong token"},
        {"the token cut short", member(token_a.substr(0, 63)), "drop announce dev-a from 127.0.0.1: wrong token"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ws_client thief;
        // Four of the five cases log the same line, so each has to push the count beyond what the
        // earlier ones left.
        const int before = server.count(c.logged);
        ASSERT_TRUE(thief.open(server.port()));
        ASSERT_TRUE(thief.send_text(announce("dev-a", c.member)));
        ASSERT_TRUE(eventually([&] { return server.count(c.logged) > before; }, 3000)) << server.log();
        // The rightful device keeps its candidates; the thief gets none and
        // cannot send as it.
        ASSERT_TRUE(x.send_text(candidate("x", "dev-a", c.name)));
        std::string got;
        int frames;
        EXPECT_TRUE(victim.receive(&got, &frames, (int)kest_slack_ms(3000)));
        EXPECT_NE(got.find(c.name), std::string::npos);
        EXPECT_FALSE(thief.receive(&got, &frames, 200));
        // Each round adds a refusal of this kind, so the count is taken again right before the
        // thief sends.
        const int refused = server.count("is not the id this connection announced");
        ASSERT_TRUE(thief.send_text(candidate("dev-a", "x", c.name)));
        EXPECT_TRUE(eventually([&] { return server.count("is not the id this connection announced") > refused; },
                               3000));
    }
    // A stolen token speaks for its own id only: dev-b's token announces dev-b.
    ws_client b;
    EXPECT_TRUE(announced(&b, "dev-b", token_b));
    // Covers the whole test: neither the refused announces nor dev-b's accepted one took over an
    // existing connection.
    EXPECT_EQ(server.count("replaces the older connection"), 0);
    // One copy of the log serves all three searches. The last one looks for the key's first word,
    // so a log line that merely mentioned the option's name would fail it as well.
    const std::string log = server.log();
    EXPECT_EQ(log.find(token_a), std::string::npos) << "a token was logged";
    EXPECT_EQ(log.find(token_b), std::string::npos) << "a token was logged";
    EXPECT_EQ(log.find("fleet-key"), std::string::npos) << "the key was logged";
    EXPECT_EQ(server.stop(), 0);
}

// The key is the file's bytes less one trailing newline; files that cannot
// serve stop the start, as does a second way of checking announces.
TEST(KestSignalFleet, FleetKeyFiles)
{
    signal_server server;
    // Binary mode keeps the bytes exactly as given, which matters where a single newline decides
    // the key. The stream closes when the lambda returns, so the file is complete before a command
    // reads it.
    auto write = [&](const std::string &name, const std::string &bytes) {
        std::ofstream f(server.dir() + "/" + name, std::ios::binary);
        f << bytes;
    };
    write("plain", "k3y");
    write("newline", "k3y\n");
    // Less one newline this leaves "k3y\n", a different key from "k3y", so its token must differ.
    write("two", "k3y\n\n");
    write("empty", "");
    write("long", std::string(5000, 'k'));
    write("token", "t\n");
    // Asks the program itself for the token of the id "dev". Error output is discarded, so a
    // refusal cannot pass for a token.
    auto token = [&](const std::string &name) {
        return shell_output(signal_command() + " --fleet-key-file " + server.dir() + "/" + name +
                     " --device-token dev 2>/dev/null");
    };
    // Checked first because two failed commands would both return nothing, and the equality below
    // would then hold without proving anything.
    EXPECT_EQ(token("plain").size(), 64u);
    EXPECT_EQ(token("plain"), token("newline"));
    EXPECT_NE(token("plain"), token("two"));
    // The last three cases are about options that do not go together: two ways of checking
    // announces at once, or an option that lacks the key it depends on.
    struct Case {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"empty key", {"--fleet-key-file", server.dir() + "/empty"}},
        {"key over 4096 bytes", {"--fleet-key-file", server.dir() + "/long"}},
        {"missing key", {"--fleet-key-file", server.dir() + "/missing"}},
        {"token and key", {"--token-file", server.dir() + "/token", "--fleet-key-file", server.dir() + "/plain"}},
        {"device token without key", {"--device-token", "dev"}},
        {"certificate without key", {"--cert", server.dir() + "/plain"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The server object is never started and only supplies a port and a directory. Each case's
        // options are appended to the same base command line.
        std::vector<std::string> argv{kest_test::kSignalPath, "--port", std::to_string(server.port())};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        kest_test::child_process p(argv, {}, server.dir());
        // A bounded wait, since a process that accepted its options would go on serving instead of
        // exiting.
        EXPECT_EQ(p.wait((int)kest_slack_ms(5000)), 64);
    }
}

}  // namespace
