// Runs the real kestd as a child process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon.h"
#include "tests/daemon/node.h"
#include "tests/support/make_torrent.h"
#include "tests/support/process.h"
#include "tests/support/signal_server.h"

using kest_test::child_process;
using kest_test::temp_dir;

namespace {

const std::string kKestd = std::string(KEST_BINARY_DIR) + "/daemon/kestd";

class DaemonTest : public ::testing::Test {
protected:
    // A node with torrents connects to the signaling server at start.
    void SetUp() override { ASSERT_TRUE(signaling.start()); }
    std::vector<std::string> env()
    {
        return {"HOME=" + home.path, "KEST_COMMAND_PORT=" + std::to_string(command_port), "KEST_MAC=02:00:00:00:00:01",
                "KEST_SIGNAL_PORT=" + std::to_string(signaling.port())};
    }
    std::unique_ptr<child_process> run(std::vector<std::string> args)
    {
        args.insert(args.begin(), kKestd);
        return std::make_unique<child_process>(args, env(), out.path);
    }
    std::string torrent(unsigned seed)
    {
        kest_test::torrent_spec spec;
        spec.name = "file" + std::to_string(seed) + ".bin";
        spec.files.push_back({"", kest_test::random_bytes(70000, seed)});
        return kest_test::write_torrent(dir.path, "t" + std::to_string(seed) + ".torrent", spec);
    }

    temp_dir home, dir, out;
    int command_port = kest_test::free_udp_port();
    kest_test::signal_server signaling;
};

// A UDP socket on the command port: it stands in for a running daemon.
struct fake_daemon {
    explicit fake_daemon(int port)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons((uint16_t)port);
        bound = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    }
    ~fake_daemon() { close(fd); }
    // One datagram, or an empty string after timeout_ms.
    std::string receive(int timeout_ms)
    {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return "";
        char buf[4096];
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&from), &len);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }
    void reply(const std::string &text)
    {
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<struct sockaddr *>(&from), sizeof from);
    }
    int fd;
    bool bound;
    struct sockaddr_in from = {};
};

// A port held meanwhile, with address reuse: for TCP as the node has it, so
// that connections left in TIME_WAIT do not keep this bind from taking the
// port; for UDP so that the node's single-instance check passes and only
// its own bind of the command port fails.
struct held_port {
    held_port(int type, int port)
    {
        fd = socket(AF_INET, type, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        held = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 &&
               (type != SOCK_STREAM || listen(fd, 1) == 0);
    }
    ~held_port() { close(fd); }
    held_port(const held_port &) = delete;
    held_port &operator=(const held_port &) = delete;
    int fd;
    bool held;
};

}  // namespace

TEST_F(DaemonTest, VersionComesFirstEvenWithADaemonRunning)
{
    fake_daemon running(command_port);
    auto p = run({"-v", "-p", "0"});
    EXPECT_EQ(p->wait(5000), 0);
    EXPECT_EQ(p->out(), "106\n");
    EXPECT_EQ(running.receive(100), "");
}

TEST_F(DaemonTest, RefusedStartUps)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;
    } cases[] = {
        {{"-e", "-d", dir.path, "-p", "0"}, 1, "Invalid port '0'\n"},
        {{"-e", "-d", dir.path, "-p", "65536"}, 1, "Invalid port '65536'\n"},
        {{"-e", "-d", std::string(1100, 'x')}, 1, "too long"},
        {{"-e", "-m", std::string(1100, 'm')}, 1, "too long"},
        {{"-e", "-d", dir.path, "-p", "4294976386"}, 1, "Invalid port '2147483647'\n"},
        {{"-e"}, 1, "cannot get port, exit..."},
        {{"-e", "-d", dir.path, "-h"}, 0, "Usage: " + kKestd + " [options] file.torrent [options]"},
        {{"-e", "-d", "/ " + dir.path, "--help"}, 0, "-u, --upload <int>   Maximum upload rate"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        auto p = run(c.args);
        EXPECT_EQ(p->wait(5000), c.status);
        EXPECT_NE((p->out() + p->err()).find(c.text), std::string::npos) << p->out() << p->err();
    }
}

TEST_F(DaemonTest, QuietAfterOptionsWithoutDebugFlag)
{
    // Options echo while they are parsed; everything after goes nowhere.
    auto p = run({"-d", dir.path, "-p", "0"});
    EXPECT_EQ(p->wait(5000), 1);
    EXPECT_EQ(p->out(), "\033[0;32;31mpath_dir =" + dir.path + "!\n\033[0mbindPort = 0\n");
    EXPECT_EQ(p->err(), "");
}

TEST_F(DaemonTest, HandOffSendsEachTorrentAfterTheLastWasAnswered)
{
    fake_daemon running(command_port);
    ASSERT_TRUE(running.bound);
    std::string a = torrent(1), b = torrent(2);
    std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, 'e');
    auto p = run({"-e", "-d", dir.path, "-t", "7", "-m", magnet, a, b});

    std::vector<std::string> expect;
    for (auto kv : {std::make_pair("f", a), std::make_pair("f", b), std::make_pair("h", std::string(40, 'e'))}) {
        char buf[KEST_HANDOFF_SIZE];
        ASSERT_EQ(kest_format_handoff(buf, dir.path.c_str(), kv.first, kv.second.c_str(), 7), 0);
        expect.emplace_back(buf, sizeof buf);
    }
    for (size_t i = 0; i < expect.size(); i++) {
        std::string got = running.receive(5000);
        ASSERT_EQ(got.size(), (size_t)KEST_HANDOFF_SIZE);
        EXPECT_EQ(got, expect[i]);
        // Nothing more comes until this one is answered.
        EXPECT_EQ(running.receive(300), "");
        running.reply("answer" + std::to_string(i));
    }
    EXPECT_EQ(p->wait(5000), 0);
    EXPECT_NE(p->out().find("recv = answer0\n"), std::string::npos);
    EXPECT_NE(p->out().find("recv = answer2\n"), std::string::npos);
}

// Nodes that run until SIGINT: what they opened and said by then.
TEST_F(DaemonTest, RunsUntilSigint)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int run_ms;
        std::vector<std::string> out, err;  // texts each must hold
    } cases[] = {
        {"a torrent and a missing one",
         {"-e", "-d", dir.path, "-p", "19391", torrent(3), dir.path + "/missing.torrent"},
         2500,
         {"Failed opening torrent file " + dir.path + "/missing.torrent'\n", "exit count = 1!"},
         {"\rProgress: 0.00 %, 0 peers, dl from 0 (0.00 KB/s), ul to 0 (0.00 KB/s)"}},
        // A super-node address without ':' ends option parsing: the torrent
        // after it is never opened.
        {"-n without a colon", {"-e", "-d", dir.path, "-n", "1.2.3.4", torrent(5)}, 1500, {"exit count = 0!"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto p = run(c.args);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.run_ms));
        p->signal(SIGINT);
        EXPECT_EQ(p->wait(20000), 0);
        for (const std::string &text : c.out)
            EXPECT_NE(p->out().find(text), std::string::npos) << text << "\n" << p->out();
        for (const std::string &text : c.err)
            EXPECT_NE(p->err().find(text), std::string::npos) << text << "\n" << p->err();
    }
}

// The torrent runs its task time (3 passes: one progress line each), is
// stopped and closed by it (its storage saved), and the process ends with 0.
TEST_F(DaemonTest, TaskTimeStopsAndClosesThenExits)
{
    auto env_with = env();
    env_with.push_back("KEST_PASS_MS=300");
    env_with.push_back("TR_DEBUG=2");
    child_process p({kKestd, "-e", "-d", dir.path, "-t", "3", torrent(4)}, env_with, out.path);
    EXPECT_EQ(p.wait((int)kest_slack_ms(20000)), 0);
    std::string err = p.err();
    size_t lines = 0;
    for (size_t at = err.find('\r'); at != std::string::npos; at = err.find('\r', at + 1))
        lines++;
    EXPECT_EQ(lines, 3u) << err;
    EXPECT_NE(err.find("\rProgress: 0.00 %, 0 peers"), std::string::npos) << err;
    EXPECT_NE(err.find("Thread joined"), std::string::npos) << err;
    EXPECT_NE(err.find("Resume file '" + home.path + "/.zuroruvareve/resume."), std::string::npos) << err;
    // Not the orderly stop of SIGINT.
    EXPECT_EQ(p.out().find("mustDie"), std::string::npos) << p.out();
}

// A start that fails ends with status 1, so a supervisor can tell it from
// a clean stop (status 0).
TEST_F(DaemonTest, FailedStartsEndWithStatusOne)
{
    std::string t = torrent(6);
    std::string prefs = home.path + "/.zuroruvareve";
    ASSERT_EQ(mkdir(prefs.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((prefs + "/cache").c_str(), 0755), 0);
    int engine_port = kest_test::free_tcp_port();
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int tcp_held;   // a listening TCP port held meanwhile, or 0
        bool udp_held;  // the command port held (with address reuse, so the
                        // single-instance check passes), or not
        std::string text;
    } cases[] = {
        {"listening port taken", {"-e", "-d", dir.path, "-p", std::to_string(engine_port), t}, engine_port, false,
         "Could not bind port " + std::to_string(engine_port)},
        {"TCP 9090 taken", {"-e", "-d", dir.path, t}, 9090, false, "Could not bind port 9090"},
        {"command port taken", {"-e", "-d", dir.path, "-p", std::to_string(engine_port)}, 0, true, "Bind()error."},
        {"download folder missing", {"-e", "-d", dir.path + "/missing", "-p", std::to_string(engine_port), t}, 0,
         false, "No found dir \"" + dir.path + "/missing\""},
        {"download folder among the resume files", {"-e", "-d", prefs + "/cache", "-p", std::to_string(engine_port), t},
         0, false, "No found dir \"" + prefs + "/cache\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<held_port> tcp, udp;
        if (c.tcp_held) {
            tcp = std::make_unique<held_port>(SOCK_STREAM, c.tcp_held);
            ASSERT_TRUE(tcp->held);
        }
        if (c.udp_held) {
            udp = std::make_unique<held_port>(SOCK_DGRAM, command_port);
            ASSERT_TRUE(udp->held);
        }
        auto p = run(c.args);
        EXPECT_EQ(p->wait((int)kest_slack_ms(10000)), 1);
        EXPECT_NE((p->out() + p->err()).find(c.text), std::string::npos) << p->out() << p->err();
    }
}
