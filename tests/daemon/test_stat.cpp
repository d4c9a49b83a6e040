// "stat" through a real command channel (the command thread of this process)
// while real TCP peers are connected to the node's torrents: the counts in
// the reply, through kestctl --json and kestctl watch too.
#include <gtest/gtest.h>
#include <jansson.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "daemon/command.h"
#include "daemon/state.h"
#include "engine/torrent.h"
#include "tests/daemon/node.h"
#include "tests/support/wire_end.h"

using namespace kest_test;

namespace {

std::string be32(uint32_t v)
{
    return {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}
std::string msg(uint8_t id, const std::string &payload = "") { return be32((uint32_t)payload.size() + 1) + (char)id + payload; }

std::string raw_hash(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += (char)strtol(hex.substr(i, 2).c_str(), nullptr, 16);
    return out;
}

// A TCP connection to the node's peer port, or -1.
int connect_node()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(TR_DEFAULT_PORT);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Handshakes for the torrent and waits for the node's handshake.
bool join(wire_end &c, const std::string &hash_text, const char *id)
{
    std::string hs = std::string(1, (char)19) + "BitTorrent protocol" + std::string(8, '\0') + raw_hash(hash_text) + id;
    return c.fd() >= 0 && c.send_bytes(hs) && c.read_bytes(hs.size(), 3000).size() == hs.size();
}

struct peer_counts {
    int total = -1, from = -1, to = -1;
    std::string state;
    bool operator==(const peer_counts &o) const
    {
        return total == o.total && from == o.from && to == o.to && state == o.state;
    }
};

// The counts of the task with that hash in a stat reply; total -1 when the
// reply does not hold it.
peer_counts counts_of(const std::string &reply, const std::string &hash_text)
{
    peer_counts c;
    json_t *root = json_loads(reply.c_str(), 0, nullptr);
    size_t i;
    json_t *t;
    json_array_foreach(json_object_get(root, "tasks"), i, t) {
        if (hash_text != (json_string_value(json_object_get(t, "h")) ?: ""))
            continue;
        json_t *p = json_object_get(t, "peers");
        c.total = (int)json_integer_value(json_object_get(p, "total"));
        c.from = (int)json_integer_value(json_object_get(p, "downloading_from"));
        c.to = (int)json_integer_value(json_object_get(p, "uploading_to"));
        c.state = json_string_value(json_object_get(t, "state")) ?: "";
    }
    json_decref(root);
    return c;
}

std::string show(const peer_counts &c)
{
    return c.state + " " + std::to_string(c.total) + "/" + std::to_string(c.from) + "/" + std::to_string(c.to);
}

}  // namespace

TEST(StatCommand, CountsConnectedPeersOfEachTask)
{
    temp_dir home, dir, out;
    setenv("HOME", home.path.c_str(), 1);
    // Settings are read once per process; whichever port they hold is used.
    setenv("KEST_COMMAND_PORT", std::to_string(free_udp_port()).c_str(), 0);
    int port = kest_settings()->command_port;

    // Torrent a is complete here; b has no data yet.
    torrent_spec a = small_torrent(91), b = small_torrent(92);
    write_data(dir.path, a);
    const std::string ha = hash_hex(a), hb = hash_hex(b);
    h = tr_init();
    ASSERT_NE(h, nullptr);
    // Closed however the test ends: a handle left open keeps the engine's
    // port, and every later test of the program fails to bind it.
    struct handle_closer {
        ~handle_closer()
        {
            if (!h)
                return;
            for (int i = h->torrentCount - 1; i >= 0; i--) {
                tr_torrentStop(h, i);
                tr_torrentClose(h, i);
            }
            tr_close(h);
            h = nullptr;
        }
    } closer;
    ASSERT_EQ(tr_torrentInit(h, write_torrent(dir.path, "a.torrent", a).c_str()), TR_INIT_OK);
    ASSERT_EQ(tr_torrentInit(h, write_torrent(dir.path, "b.torrent", b).c_str()), TR_INIT_OK);
    for (int i = 0; i < 2; i++) {
        tr_torrentSetFolder(h, i, dir.path.c_str());
        tr_torrentStart(h, i);
    }
    // Stopped and joined however the test ends.
    struct channel_thread {
        std::thread t{kest_udp_command};
        ~channel_thread()
        {
            kest_udp_command_stop();
            t.join();
        }
    };
    auto channel = std::make_unique<channel_thread>();
    controller ctl(port);
    ASSERT_TRUE(ctl.wait_ready());
    ASSERT_TRUE(eventually([&] { return counts_of(ctl.request("{\"q\":\"stat\"}"), ha).state == "seeding"; }, 10000));
    EXPECT_EQ(show(counts_of(ctl.request("{\"q\":\"stat\"}"), ha)), "seeding 0/0/0");

    // On a: one peer that only says hello, and one that wants the data and
    // is unchoked (the node uploads to it). On b: a seeder that unchokes
    // and never serves, so the node keeps requests out to it.
    wire_end idle(connect_node()), taker(connect_node()), seeder(connect_node());
    ASSERT_TRUE(join(idle, ha, "-XX0000-idleidleidle"));
    ASSERT_TRUE(join(taker, ha, "-XX0000-takertakerta"));
    ASSERT_TRUE(taker.send_bytes(msg(2)));
    ASSERT_TRUE(eventually([&] {
        for (std::string m; !(m = taker.read_message(200)).empty();)
            if (m == msg(1))
                return true;
        return false;
    }, 5000));
    ASSERT_TRUE(join(seeder, hb, "-XX0000-seederseeder"));
    const int pieces_b = (int)((b.files[0].content.size() + b.pieceSize - 1) / b.pieceSize);
    std::string bitfield((size_t)(pieces_b + 7) / 8, '\0');
    for (int p = 0; p < pieces_b; p++)
        bitfield[(size_t)p / 8] |= (char)(0x80 >> (p % 8));
    ASSERT_TRUE(seeder.send_bytes(msg(5, bitfield) + msg(1)));

    peer_counts want_a{2, 0, 1, "seeding"}, want_b{1, 1, 0, "downloading"};
    std::string reply;
    EXPECT_TRUE(eventually([&] {
        reply = ctl.request("{\"q\":\"stat\"}");
        return counts_of(reply, ha) == want_a && counts_of(reply, hb) == want_b;
    }, 10000)) << reply;
    // The one-task form names the task by hash or by file.
    EXPECT_EQ(show(counts_of(ctl.request("{\"q\":\"stat\",\"h\":\"" + hb + "\"}"), hb)), show(want_b));
    EXPECT_EQ(show(counts_of(ctl.request("{\"q\":\"stat\",\"f\":\"" + dir.path + "/a.torrent\"}"), ha)), show(want_a));

    // kestctl --json: the same reply, one line.
    child_process json({kKestctlPath, "--port", std::to_string(port), "--json", "stat"}, {}, out.path);
    EXPECT_EQ(json.wait((int)kest_slack_ms(5000)), 0) << json.err();
    std::string line = json.out();
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(show(counts_of(line, ha)), show(want_a)) << line;
    EXPECT_EQ(show(counts_of(line, hb)), show(want_b)) << line;

    // watch shows the counts instead of "?".
    child_process watch({kKestctlPath, "--port", std::to_string(port), "watch", "-n", "1"}, {}, out.path);
    EXPECT_EQ(watch.wait((int)kest_slack_ms(8000)), 0) << watch.err();
    EXPECT_NE(watch.out().find("peers 2 (0/1)"), std::string::npos) << watch.out();
    EXPECT_NE(watch.out().find("peers 1 (1/0)"), std::string::npos) << watch.out();
    EXPECT_EQ(watch.out().find("peers ?"), std::string::npos) << watch.out();

    channel.reset();
}

// A node that does not know "stat" (an older one, played here by a UDP
// socket): watch asks with "ask" from then on and shows no peer counts.
TEST(StatCommand, WatchFallsBackToAskOnANodeWithoutStat)
{
    struct sockaddr_in node;
    int fd = loopback_udp_socket(&node);
    ASSERT_GE(fd, 0);
    std::vector<std::string> asked;
    std::thread answer([&] {
        const std::string unknown = info_reply(false, "Unrecognized commands");
        const std::string tasks = "{\"task_arry\": [{\"f\": \"/x/a.torrent\", \"n\": \"a.bin\", "
                                  "\"ul\": \"0.00 KB/s\", \"dl\": \"1.00 KB/s\", \"s\": \"5.00 %\"}]}";
        // One stat, then one ask per frame; at most 10 s in all.
        for (int i = 0; i < 3; i++) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, (int)kest_slack_ms(10000)) != 1)
                return;
            char buf[2048];
            struct sockaddr_in from;
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf - 1, 0, reinterpret_cast<struct sockaddr *>(&from), &len);
            if (n <= 0)
                return;
            asked.emplace_back(buf, (size_t)n);
            const std::string &reply = asked.back().find("stat") != std::string::npos ? unknown : tasks;
            sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<struct sockaddr *>(&from), len);
        }
    });
    temp_dir out;
    child_process watch({kKestctlPath, "--port", std::to_string(ntohs(node.sin_port)), "watch", "-n", "2"}, {},
                        out.path);
    EXPECT_EQ(watch.wait((int)kest_slack_ms(10000)), 0) << watch.err();
    answer.join();
    close(fd);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0], "{\"q\":\"stat\"}");
    EXPECT_EQ(asked[1], "{\"q\":\"ask\"}");
    EXPECT_EQ(asked[2], "{\"q\":\"ask\"}");
    size_t lines = 0;
    for (size_t at = 0; (at = watch.out().find("a.bin", at)) != std::string::npos; at++)
        lines++;
    EXPECT_EQ(lines, 2u) << watch.out();
    EXPECT_NE(watch.out().find("peers ?"), std::string::npos) << watch.out();
}
