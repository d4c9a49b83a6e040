// kestd's connection-library start-up: it announces the node on the
// signaling server named by the settings, re-announces with the configured
// period, and shuts the library down on SIGINT.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/make_torrent.h"
#include "tests/support/process.h"
#include "tests/support/signal_server.h"

using kest_test::child_process;
using kest_test::temp_dir;

namespace {

const std::string kKestd = std::string(KEST_BINARY_DIR) + "/daemon/kestd";

TEST(DaemonSignal, AnnouncesRepeatsWithThePeriodSettingAndStopsOnSigint)
{
    kest_test::signal_server signaling;
    ASSERT_TRUE(signaling.start());
    temp_dir home, dir, out;
    kest_test::torrent_spec spec;
    spec.name = "s.bin";
    spec.files.push_back({"", kest_test::random_bytes(50000, 91)});
    std::string torrent = kest_test::write_torrent(dir.path, "s.torrent", spec);
    child_process node({kKestd, "-e", "-d", dir.path, "-p", std::to_string(kest_test::free_port(SOCK_STREAM)),
                        torrent},
                       {"HOME=" + home.path, "KEST_COMMAND_PORT=" + std::to_string(kest_test::free_udp_port()),
                        "KEST_MAC=02:00:00:00:00:51", "KEST_SIGNAL_HOST=127.0.0.1",
                        "KEST_SIGNAL_PORT=" + std::to_string(signaling.port()), "KEST_SIGNAL_ANNOUNCE_MS=300"},
                       out.path);
    const std::string announced = "announce 02:00:00:00:00:51 ";
    ASSERT_TRUE(kest_test::eventually([&] { return signaling.count(announced) >= 1; }, 5000)) << signaling.log();
    auto first = std::chrono::steady_clock::now();
    // The first announce, then one about every 300 ms (85 s without the setting).
    ASSERT_TRUE(kest_test::eventually([&] { return signaling.count(announced) >= 4; }, 3000)) << signaling.log();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first);
    EXPECT_GE(took.count(), 3 * 300 - 100);
    node.signal(SIGINT);
    EXPECT_EQ(node.wait((int)kest_slack_ms(20000)), 0) << node.err();
    // The node classified its NAT with the STUN server on loopback: no NAT.
    EXPECT_NE(node.out().find("type 0\n"), std::string::npos);
    EXPECT_NE(node.out().find("[Main] deconnect signal."), std::string::npos);
}

}  // namespace
