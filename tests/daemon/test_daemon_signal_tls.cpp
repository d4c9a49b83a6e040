// A node announces over wss:// to kest-signal serving TLS with a
// certificate from a CA that the test makes: KEST_SIGNAL_CA names that CA,
// the server admits the device's own token under its fleet key, refuses
// another device's, and a node that cannot verify the certificate sends
// nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/make_torrent.h"
#include "tests/support/process.h"
#include "tests/support/shell.h"
#include "tests/support/signal_server.h"

using kest_test::child_process;
using kest_test::temp_dir;

namespace {

const std::string kKestd = std::string(KEST_BINARY_DIR) + "/daemon/kestd";
const char kMac[] = "02:00:00:00:00:61";

using kest_test::shell_output;

// kest-signal as a shell command (through the emulator when there is one).
std::string signal_command()
{
    return kest_test::target_command(kest_test::kSignalPath);
}

// A CA and a server certificate for 127.0.0.1 signed by it, in dir; false
// when openssl fails.
bool make_ca(const std::string &dir)
{
    const std::string q = " -subj /CN=";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    return system(("cd " + dir + " && openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2" + q +
                   "kest-test-ca 2>/dev/null >&2 && openssl req" + ec + " -keyout server.key -out server.csr" + q +
                   "127.0.0.1 2>/dev/null >&2 && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext && "
                   "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
                   "-days 2 -extfile ext 2>/dev/null >&2")
                      .c_str()) == 0;
}

TEST(DaemonSignalTls, AnnouncesOverTlsWithTheDevicesOwnToken)
{
    if (shell_output("command -v openssl").empty())
        GTEST_SKIP() << "openssl is not installed";
    kest_test::signal_server signaling;
    const std::string dir = signaling.dir();
    ASSERT_TRUE(make_ca(dir));
    {
        std::ofstream f(dir + "/fleet.key");
        f << "lab fleet key\n";
    }
    const std::string mine =
        shell_output(signal_command() + " --fleet-key-file " + dir + "/fleet.key --device-token " + kMac);
    const std::string other =
        shell_output(signal_command() + " --fleet-key-file " + dir + "/fleet.key --device-token 02:00:00:00:00:62");
    ASSERT_EQ(mine.size(), 64u);
    ASSERT_TRUE(signaling.start({"--fleet-key-file", dir + "/fleet.key", "--cert", dir + "/server.pem", "--key",
                                 dir + "/server.key"}));
    struct Case {
        const char *name;
        std::vector<std::string> env;
        const char *logged;  // null: the node must not get as far as an announce
    } cases[] = {
        {"own token, fleet CA", {"KEST_SIGNAL_TLS=1", "KEST_SIGNAL_CA=" + dir + "/ca.pem", "KEST_SIGNAL_TOKEN=" + mine},
         "announce 02:00:00:00:00:61 from"},
        {"another device's token",
         {"KEST_SIGNAL_TLS=1", "KEST_SIGNAL_CA=" + dir + "/ca.pem", "KEST_SIGNAL_TOKEN=" + other},
         "drop announce 02:00:00:00:00:61 from 127.0.0.1: wrong token"},
        // The system's trust store does not know the test's CA.
        {"system trust store", {"KEST_SIGNAL_TLS=1", "KEST_SIGNAL_TOKEN=" + mine}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir home, data, out;
        std::vector<std::string> env{"HOME=" + home.path,
                                     "KEST_COMMAND_PORT=" + std::to_string(kest_test::free_udp_port()),
                                     std::string("KEST_MAC=") + kMac, "KEST_SIGNAL_HOST=127.0.0.1",
                                     "KEST_SIGNAL_PORT=" + std::to_string(signaling.port())};
        env.insert(env.end(), c.env.begin(), c.env.end());
        kest_test::torrent_spec spec;
        spec.name = "t.bin";
        spec.files.push_back({"", kest_test::random_bytes(1000, 93)});
        std::string torrent = kest_test::write_torrent(data.path, "t.torrent", spec);
        const int announces = signaling.count("announce ");
        child_process node({kKestd, "-e", "-d", data.path, "-p",
                            std::to_string(kest_test::free_port(SOCK_STREAM)), torrent},
                           env, out.path);
        if (c.logged) {
            EXPECT_TRUE(kest_test::eventually([&] { return signaling.count(c.logged) >= 1; }, 10000))
                << signaling.log();
        }
        // Without a signaling connection the node waits 10 s at start, and
        // tries again every 2 s meanwhile; it never announces.
        EXPECT_TRUE(kest_test::eventually([&] { return node.err().find("Progress:") != std::string::npos; },
                                          c.logged ? 10000 : 20000));
        if (!c.logged) {
            EXPECT_EQ(signaling.count("announce "), announces) << signaling.log();
        }
        node.signal(SIGINT);
        EXPECT_EQ(node.wait((int)kest_slack_ms(20000)), 0) << node.err();
        EXPECT_EQ(node.out().find("is sent without TLS"), std::string::npos);
        EXPECT_EQ(node.out().find(mine), std::string::npos) << "the node printed its token";
    }
    EXPECT_EQ(signaling.log().find(mine), std::string::npos) << "the server logged a token";
    EXPECT_EQ(signaling.stop(), 0);
}

// A node with a token and no TLS warns once, at the start.
TEST(DaemonSignalTls, TokenWithoutTlsWarnsOnce)
{
    kest_test::signal_server signaling;
    {
        std::ofstream f(signaling.dir() + "/token");
        f << "lab-secret\n";
    }
    ASSERT_TRUE(signaling.start({"--token-file", signaling.dir() + "/token"}));
    temp_dir home, data, out;
    kest_test::torrent_spec spec;
    spec.name = "w.bin";
    spec.files.push_back({"", kest_test::random_bytes(1000, 94)});
    std::string torrent = kest_test::write_torrent(data.path, "w.torrent", spec);
    child_process node({kKestd, "-e", "-d", data.path, "-p", std::to_string(kest_test::free_port(SOCK_STREAM)),
                        torrent},
                       {"HOME=" + home.path, "KEST_COMMAND_PORT=" + std::to_string(kest_test::free_udp_port()),
                        "KEST_MAC=02:00:00:00:00:63", "KEST_SIGNAL_HOST=127.0.0.1",
                        "KEST_SIGNAL_PORT=" + std::to_string(signaling.port()), "KEST_SIGNAL_TOKEN=lab-secret",
                        "KEST_SIGNAL_ANNOUNCE_MS=300"},
                       out.path);
    // Several announces, one warning.
    ASSERT_TRUE(kest_test::eventually([&] { return signaling.count("announce 02:00:00:00:00:63 from") >= 3; }, 10000))
        << signaling.log();
    node.signal(SIGINT);
    EXPECT_EQ(node.wait((int)kest_slack_ms(20000)), 0) << node.err();
    EXPECT_EQ(kest_test::count_of(node.out(), "KEST_SIGNAL_TOKEN is sent without TLS"), 1) << node.out();
}

}  // namespace
