// "kestctl peer" through a real command channel (the command thread of this
// process, on a real UDP socket) into the named torrent's peer table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "daemon/command.h"
#include "daemon/state.h"
#include "engine/peer.h"
#include "engine/peertcp.h"
#include "engine/torrent.h"
#include "tests/daemon/node.h"

using namespace kest_test;

TEST(PeerCommand, KestctlPeerAddsTheAddressesToTheNamedTorrent)
{
    temp_dir home, dir, out;
    setenv("HOME", home.path.c_str(), 1);
    // Settings are read once per process; whichever port they hold is used.
    setenv("KEST_COMMAND_PORT", std::to_string(free_udp_port()).c_str(), 0);
    int port = kest_settings()->command_port;
    // The command thread works on this global handle, so the handle and its torrents are set up
    // before the thread starts.
    h = tr_init();
    torrent_spec a = small_torrent(81), b = small_torrent(82);
    ASSERT_EQ(tr_torrentInit(h, write_torrent(dir.path, "a.torrent", a).c_str()), TR_INIT_OK);
    ASSERT_EQ(tr_torrentInit(h, write_torrent(dir.path, "b.torrent", b).c_str()), TR_INIT_OK);
    std::thread channel(kest_udp_command);
    controller ctl(port);
    ASSERT_TRUE(ctl.wait_ready());

    // One address is given twice, so three arguments must leave two peers.
    child_process kestctl({kKestctlPath, "--port", std::to_string(port), "peer", "-H", hash_hex(b), "10.0.0.7:9090",
                           "192.168.1.20:7000", "10.0.0.7:9090"},
                          {}, out.path);
    EXPECT_EQ(kestctl.wait((int)kest_slack_ms(5000)), 0) << kestctl.err();
    // Torrents are stored in the order they were added, so index 1 is b, the one named by hash.
    tr_torrent_t *tor = h->torrents[1];
    // The command thread may be adding peers meanwhile, so the count is read under the torrent's
    // lock.
    auto count = [&](tr_torrent_t *t) {
        tr_lockLock(&t->lock);
        int n = t->peerCount;
        tr_lockUnlock(&t->lock);
        return n;
    };
    // The exit of kestctl does not show that the message was handled, hence the polling.
    ASSERT_TRUE(eventually([&] { return count(tor) == 2; }, 3000));
    struct in_addr x, y;
    inet_pton(AF_INET, "10.0.0.7", &x);
    inet_pton(AF_INET, "192.168.1.20", &y);
    tr_lockLock(&tor->lock);
    EXPECT_EQ(tor->peers[0]->addr, x.s_addr);
    // Addresses and ports are stored in network byte order.
    EXPECT_EQ(tor->peers[0]->port, htons(9090));
    EXPECT_EQ(tor->peers[1]->addr, y.s_addr);
    EXPECT_EQ(tor->peers[1]->port, htons(7000));
    EXPECT_EQ(tor->peers[1]->carrier, &tr_tcpCarrier);
    EXPECT_EQ(tor->peers[1]->status, PEER_STATUS_IDLE);
    tr_lockUnlock(&tor->lock);
    EXPECT_EQ(count(h->torrents[0]), 0);

    // An unknown hash and entries without integers add nothing, and nothing answers.
    ctl.send("{\"q\":\"peer\",\"h\":\"" + std::string(40, 'e') + "\",\"peer_list\":[{\"ip\":1,\"port\":2}]}");
    ctl.send("{\"q\":\"peer\",\"h\":\"" + hash_hex(a) + "\",\"peer_list\":[{\"ip\":\"1\",\"port\":2},{\"ip\":3}]}");
    // Waiting 300 ms for an answer also gives the channel time to handle both messages before the
    // counts are read.
    EXPECT_EQ(ctl.receive(300), "");
    EXPECT_EQ(count(h->torrents[0]), 0);
    EXPECT_EQ(count(tor), 2);

    // The thread must have ended before the torrents and the handle it uses are closed.
    kest_udp_command_stop();
    channel.join();
    // Closing the higher index first leaves index 0 valid for the second call.
    tr_torrentClose(h, 1);
    tr_torrentClose(h, 0);
    tr_close(h);
    h = nullptr;
}
