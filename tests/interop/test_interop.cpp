// Whole nodes exchanging pieces over TCP with BitTorrent clients written
// elsewhere, on loopback: libtorrent (Debian's python3-libtorrent, run by
// tests/interop/lt_peer.py) in both directions, and aria2c finding a seeding
// node through Debian's opentracker. Every counterpart is started here and
// killed by PID; a missing one makes the test report SKIPPED.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/common/slack.h"
#include "tests/daemon/node.h"
#include "tests/support/signal_server.h"

using namespace kest_test;

namespace {

const std::string kPython = "/usr/bin/python3";  // Debian's, which has libtorrent
const std::string kLtPeer = std::string(KEST_SOURCE_DIR) + "/tests/interop/lt_peer.py";
const std::string kAria2c = "/usr/bin/aria2c";
const std::string kOpentracker = "/usr/bin/opentracker";

bool have_libtorrent()
{
    static const bool yes = access(kPython.c_str(), X_OK) == 0 &&
                            system((kPython + " -c 'import libtorrent' >/dev/null 2>&1").c_str()) == 0;
    return yes;
}

#define REQUIRE_LIBTORRENT()                                                                             \
    if (!have_libtorrent())                                                                              \
    GTEST_SKIP() << "python3-libtorrent is not installed for " << kPython << " (Debian package python3-libtorrent)"

// A torrent of files in folders, with sizes that end pieces and files at
// odd places.
torrent_spec multi_file_torrent()
{
    torrent_spec spec;
    spec.name = "cached";
    spec.multi = true;
    spec.pieceSize = 32768;
    spec.files = {{"video/part1.bin", random_bytes(1500000, 61)},
                  {"video/sub/part2.bin", random_bytes(700001, 62)},
                  {"readme.txt", random_bytes(333, 63)}};
    return spec;
}

// 2030 pieces: the bitfield message is 255 bytes long (L = 255), like the
// completion marker. One-KiB pieces keep the data small.
torrent_spec many_pieces_torrent()
{
    torrent_spec spec;
    spec.name = "many.bin";
    spec.pieceSize = 1024;
    spec.files = {{"", random_bytes(2030 * 1024 - 100, 64)}};
    return spec;
}

// True when every file of the torrent under folder holds its bytes.
bool same_files(const std::string &folder, const torrent_spec &spec)
{
    for (const auto &f : spec.files) {
        std::string path = spec.multi ? folder + "/" + spec.name + "/" + f.path : folder + "/" + spec.name;
        if (read_all(path) != f.content)
            return false;
    }
    return true;
}

// One kestd process with its own home, command port and engine port.
class node_process {
public:
    node_process(const std::string &torrent, const std::string &folder, const std::string &outdir,
                 std::vector<std::string> extra_env = {})
        : port_(free_tcp_port()), command_port_(free_udp_port())
    {
        // A node with torrents waits up to 10 s for its signaling server.
        signaling_.start();
        std::vector<std::string> env = {"HOME=" + home_.path, "KEST_COMMAND_PORT=" + std::to_string(command_port_),
                                        "KEST_MAC=02:00:00:00:16:01",
                                        "KEST_SIGNAL_PORT=" + std::to_string(signaling_.port())};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        proc_ = std::make_unique<child_process>(
            std::vector<std::string>{kKestdPath, "-e", "-u", "-1", "-d", folder, "-p", std::to_string(port_), torrent},
            env, outdir);
    }
    // Waits until the node listens on its port and its torrent has been checked.
    bool ready(const char *state)
    {
        return wait_tcp(port_, 10000) &&
               eventually([&] { return out().find(state) != std::string::npos; }, 20000);
    }
    int port() const { return port_; }
    int command_port() const { return command_port_; }
    std::string out() const { return proc_->out() + proc_->err(); }

private:
    temp_dir home_;
    signal_server signaling_;
    int port_, command_port_;
    std::unique_ptr<child_process> proc_;  // killed by PID when it goes
};

class Interop : public ::testing::Test {
protected:
    // A libtorrent peer: "get" from host:port, or "seed" on a port.
    std::unique_ptr<child_process> libtorrent(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {kPython, kLtPeer};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<child_process>(argv, std::vector<std::string>{}, out.path, false);
    }
    std::string write(const torrent_spec &spec) { return write_torrent(meta.path, "t.torrent", spec); }

    // libtorrent downloads the torrent from a seeding node.
    void libtorrent_fetches_from_node(const torrent_spec &spec)
    {
        std::string torrent = write(spec);
        write_data(seed.path, spec);
        node_process node(torrent, seed.path, out.path);
        ASSERT_TRUE(node.ready("Seeding")) << node.out();
        const int limit = (int)kest_slack_ms(60);
        auto lt = libtorrent({"get", torrent, leech.path, "127.0.0.1:" + std::to_string(node.port()),
                              std::to_string(limit)});
        EXPECT_EQ(lt->wait(limit * 1000 + 10000), 0) << lt->out() << lt->err();
        EXPECT_TRUE(same_files(leech.path, spec));
    }

    // A node given a libtorrent seed's address with "kestctl peer" downloads
    // the torrent from it.
    void node_fetches_from_libtorrent(const torrent_spec &spec)
    {
        std::string torrent = write(spec);
        write_data(seed.path, spec);
        const int lt_port = free_tcp_port();
        auto lt = libtorrent({"seed", torrent, seed.path, std::to_string(lt_port), "300"});
        ASSERT_TRUE(eventually([&] { return lt->out().find("listening") != std::string::npos; }, 20000))
            << lt->out() << lt->err();
        node_process node(torrent, leech.path, out.path);
        ASSERT_TRUE(node.ready("Progress: ")) << node.out();
        child_process ctl({kKestctlPath, "--port", std::to_string(node.command_port()), "peer", "-H", hash_hex(spec),
                           "127.0.0.1:" + std::to_string(lt_port)},
                          {}, out.path);
        EXPECT_EQ(ctl.wait((int)kest_slack_ms(5000)), 0) << ctl.err();
        EXPECT_TRUE(eventually([&] { return same_files(leech.path, spec); }, 60000, 200)) << node.out();
        EXPECT_TRUE(eventually([&] { return node.out().find("Seeding") != std::string::npos; }, 5000));
    }

    temp_dir meta, seed, leech, out;
};

TEST_F(Interop, LibtorrentDownloadsAMultiFileTorrentFromASeedingNode)
{
    REQUIRE_LIBTORRENT();
    libtorrent_fetches_from_node(multi_file_torrent());
}

TEST_F(Interop, NodeDownloadsFromALibtorrentSeedGivenWithKestctlPeer)
{
    REQUIRE_LIBTORRENT();
    node_fetches_from_libtorrent(multi_file_torrent());
}

TEST_F(Interop, BitfieldOf255BytesCrossesInBothDirections)
{
    REQUIRE_LIBTORRENT();
    libtorrent_fetches_from_node(many_pieces_torrent());
    // Fresh folders for the other direction.
    system(("rm -rf '" + seed.path + "'/* '" + leech.path + "'/*").c_str());
    node_fetches_from_libtorrent(many_pieces_torrent());
}

TEST_F(Interop, WithTcpPeersOffTheNodeServesNone)
{
    REQUIRE_LIBTORRENT();
    torrent_spec spec = multi_file_torrent();
    std::string torrent = write(spec);
    write_data(seed.path, spec);
    node_process node(torrent, seed.path, out.path, {"KEST_TCP_PEERS=0"});
    ASSERT_TRUE(node.ready("Seeding")) << node.out();
    auto lt = libtorrent({"get", torrent, leech.path, "127.0.0.1:" + std::to_string(node.port()), "6"});
    EXPECT_EQ(lt->wait((int)kest_slack_ms(20000)), 1) << lt->out();
    EXPECT_NE(lt->out().find("progress 0.000"), std::string::npos) << lt->out();
}

// aria2c learns the node's address from opentracker, where the node
// announces itself, and downloads from it.
TEST_F(Interop, Aria2cDownloadsFromASeedingNode)
{
    if (access(kAria2c.c_str(), X_OK) != 0)
        GTEST_SKIP() << "aria2c is not installed (Debian package aria2)";
    if (access(kOpentracker.c_str(), X_OK) != 0)
        GTEST_SKIP() << "opentracker is not installed (Debian package opentracker)";
    torrent_spec spec = multi_file_torrent();
    // Nodes announce to port 6969 of their tracker address (127.0.0.1); the
    // host name in the .torrent file is rewritten to one of theirs.
    spec.announce = "http://127.0.0.1:6969/announce";
    std::string torrent = write(spec);
    write_data(seed.path, spec);

    // opentracker takes only listed info hashes; it chroots into its folder
    // and drops to "nobody", so both must be readable.
    temp_dir otdir;
    chmod(otdir.path.c_str(), 0755);
    write_file(otdir.path + "/wl.txt", hash_hex(spec) + "\n");
    chmod((otdir.path + "/wl.txt").c_str(), 0644);
    child_process tracker({kOpentracker, "-i", "127.0.0.1", "-p", "6969", "-P", "6969", "-d", otdir.path, "-w", "/wl.txt"},
                          {}, out.path, false);
    ASSERT_TRUE(wait_tcp(6969, 5000)) << "opentracker does not listen on 127.0.0.1:6969: " << tracker.err();

    node_process node(torrent, seed.path, out.path);
    ASSERT_TRUE(node.ready("Seeding")) << node.out();
    const int limit = (int)kest_slack_ms(60);
    child_process aria({kAria2c, "--dir=" + leech.path, "--seed-time=0", "--enable-dht=false", "--enable-dht6=false",
                        "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--summary-interval=0",
                        "--console-log-level=warn", "--listen-port=" + std::to_string(free_tcp_port()),
                        "--stop=" + std::to_string(limit), "--bt-stop-timeout=" + std::to_string(limit), torrent},
                       {}, out.path, false);
    EXPECT_EQ(aria.wait(limit * 1000 + 10000), 0) << aria.out() << aria.err() << node.out();
    EXPECT_TRUE(same_files(leech.path, spec));
    tracker.signal(SIGTERM);
    tracker.wait(5000);
}

}  // namespace
