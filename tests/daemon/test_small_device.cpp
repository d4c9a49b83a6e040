// A node on a device with few descriptors: 64, as on the smallest boxes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/daemon/node.h"
#include "tests/support/process.h"
#include "tests/support/signal_server.h"

using namespace kest_test;

TEST(SmallDevice, RunsThreeTorrentsAndAnswersWithSixtyFourDescriptors)
{
    // The shell sets the limit; under emulation a host shell cannot start a
    // target program, and the limit would apply to the emulator instead.
    if (kest_test_emulator())
        GTEST_SKIP() << "needs a native kestd";
    temp_dir home, data, out;
    std::vector<std::string> torrents;
    for (unsigned i = 0; i < 3; i++) {
        torrent_spec spec;
        spec.name = "f" + std::to_string(i) + ".bin";
        spec.files.push_back({"", random_bytes(300000, 70 + i)});
        write_data(data.path, spec);
        torrents.push_back(write_torrent(data.path, "t" + std::to_string(i) + ".torrent", spec));
    }
    int port = free_udp_port();
    kest_test::signal_server signaling;
    ASSERT_TRUE(signaling.start());
    std::string script = "ulimit -n 64 && exec \"$0\" -e -d \"$1\" -p 19457 \"$2\" \"$3\" \"$4\"";
    child_process node({"/bin/sh", "-c", script, kKestdPath, data.path, torrents[0], torrents[1], torrents[2]},
                       {"HOME=" + home.path, "KEST_COMMAND_PORT=" + std::to_string(port),
                        "KEST_MAC=02:00:00:00:00:40", "KEST_SIGNAL_PORT=" + std::to_string(signaling.port())},
                       out.path, /*emulate=*/false);
    controller ctl(port);
    ASSERT_TRUE(ctl.wait_ready());
    auto seeding = [](const std::string &reply) {
        size_t n = 0;
        for (size_t at = reply.find("\"s\": \"100.00 %\""); at != std::string::npos;
             at = reply.find("\"s\": \"100.00 %\"", at + 1))
            n++;
        return n;
    };
    // Each torrent checks its data, then seeds.
    std::string reply;
    for (int i = 0; i < 50 && seeding(reply) < 3; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reply = ctl.request("{\"q\":\"ask\"}");
    }
    EXPECT_EQ(seeding(reply), 3u) << reply;
    for (const std::string &t : torrents)
        EXPECT_NE(reply.find("\"f\": \"" + t + "\""), std::string::npos) << reply;
    node.signal(SIGINT);
    EXPECT_EQ(node.wait(30000), 0) << node.err();
}
