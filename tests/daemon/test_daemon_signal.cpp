// kestd's connection-library start-up: it announces the node on the
// signaling server named by the settings, re-announces with the configured
// period, and shuts the library down on SIGINT.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/make_torrent.h"
#include "tests/support/process.h"
#include "tests/support/signal_server.h"

using kest_test::child_process;
using kest_test::temp_dir;

namespace {

const std::string kKestd = std::string(KEST_BINARY_DIR) + "/daemon/kestd";

// A node with a small torrent, named mac, pointed at the signaling server
// on signal_port, with more settings in extra.
struct signal_node {
    temp_dir home, dir, out;
    std::unique_ptr<child_process> node;

    signal_node(const std::string &mac, int signal_port, const std::vector<std::string> &extra, unsigned seed)
    {
        kest_test::torrent_spec spec;
        spec.name = "s.bin";
        spec.files.push_back({"", kest_test::random_bytes(50000, seed)});
        std::string torrent = kest_test::write_torrent(dir.path, "s.torrent", spec);
        std::vector<std::string> env{"HOME=" + home.path,
                                     "KEST_COMMAND_PORT=" + std::to_string(kest_test::free_udp_port()),
                                     "KEST_MAC=" + mac, "KEST_SIGNAL_HOST=127.0.0.1",
                                     "KEST_SIGNAL_PORT=" + std::to_string(signal_port)};
        env.insert(env.end(), extra.begin(), extra.end());
        node.reset(new child_process(
            {kKestd, "-e", "-d", dir.path, "-p", std::to_string(kest_test::free_port(SOCK_STREAM)), torrent}, env,
            out.path));
    }
    // SIGINT, and the clean end it must bring.
    void stop()
    {
        node->signal(SIGINT);
        EXPECT_EQ(node->wait((int)kest_slack_ms(20000)), 0) << node->err();
    }
};

TEST(DaemonSignal, AnnouncesRepeatsWithThePeriodSettingAndStopsOnSigint)
{
    kest_test::signal_server signaling;
    ASSERT_TRUE(signaling.start());
    signal_node n("02:00:00:00:00:51", signaling.port(), {"KEST_SIGNAL_ANNOUNCE_MS=300"}, 91);
    const std::string announced = "announce 02:00:00:00:00:51 ";
    ASSERT_TRUE(kest_test::eventually([&] { return signaling.count(announced) >= 1; }, 5000)) << signaling.log();
    auto first = std::chrono::steady_clock::now();
    // The first announce, then one about every 300 ms (85 s without the setting).
    ASSERT_TRUE(kest_test::eventually([&] { return signaling.count(announced) >= 4; }, 3000)) << signaling.log();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first);
    EXPECT_GE(took.count(), 3 * 300 - 100);
    n.stop();
    // The node classified its NAT with the STUN server on loopback: no NAT.
    EXPECT_NE(n.node->out().find("type 0\n"), std::string::npos);
    EXPECT_NE(n.node->out().find("[Main] deconnect signal."), std::string::npos);
}

// A node with KEST_SIGNAL_TOKEN is taken by a server that asks for the
// token; one without it, or with another, is refused.
TEST(DaemonSignal, TokenSettingReachesTheServer)
{
    struct Case {
        const char *token;  // null: the setting is not set
        const char *logged;
    } cases[] = {
        {"lab-secret", "announce 02:00:00:00:00:52 from"},
        {nullptr, "drop announce 02:00:00:00:00:52 from 127.0.0.1: no token"},
        {"other", "drop announce 02:00:00:00:00:52 from 127.0.0.1: wrong token"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.token ? c.token : "(unset)");
        kest_test::signal_server signaling;
        {
            std::ofstream f(signaling.dir() + "/token");
            f << "lab-secret\n";
        }
        ASSERT_TRUE(signaling.start({"--token-file", signaling.dir() + "/token"}));
        std::vector<std::string> extra;
        if (c.token)
            extra.push_back(std::string("KEST_SIGNAL_TOKEN=") + c.token);
        signal_node n("02:00:00:00:00:52", signaling.port(), extra, 92);
        child_process &node = *n.node;
        EXPECT_TRUE(kest_test::eventually([&] { return signaling.count(c.logged) >= 1; }, 10000)) << signaling.log();
        // SIGINT ends the node cleanly once its main loop runs (its first
        // progress line).
        EXPECT_TRUE(kest_test::eventually([&] { return node.err().find("Progress:") != std::string::npos; }, 10000));
        n.stop();
        // The node never prints its secret.
        EXPECT_EQ(node.out().find("lab-secret"), std::string::npos);
        EXPECT_EQ(signaling.log().find("lab-secret"), std::string::npos);
    }
}

}  // namespace
