// One owner per peer: the torrent's pass never sends on a peer, so blocks
// keep their own headers while another thread runs passes; and what a
// hostile remote makes a peer hold stays bounded until the peer is dropped.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/bridge.h"
#include "engine/net.h"
#include "engine/peer_test.h"
#include "engine/peerparse.h"
#include "engine/peerpulse.h"
#include "tests/engine/peer_clock.h"
#include "tests/engine/wire_fixture.h"
#include "transport/ks_kcp.h"
#include "transport/ks_kcp_bind.h"

using kest_test::conn_of;
using kest_test::msg_ints;
using kest_test::peer_clock;
using kest_test::wire_torrent;

namespace {

const char THEIR_ID[] = "-VI0005-aabbccddeeff";
const int PIECE = 32768;
const size_t SIZE = 24 * 32768 + 5000;  // 25 pieces, the last block short


void no_wake(tr_peer_t *) {}

uint32_t be32_at(const std::string &s, size_t at)
{
    return (uint32_t)(uint8_t)s[at] << 24 | (uint32_t)(uint8_t)s[at + 1] << 16 | (uint32_t)(uint8_t)s[at + 2] << 8 |
           (uint32_t)(uint8_t)s[at + 3];
}

struct block_msg {
    uint32_t index, begin;
    std::string data;
};

// The piece messages in a byte stream; false when the framing breaks.
bool piece_messages(const std::string &s, std::vector<block_msg> *out)
{
    size_t at = 0;
    while (at + 4 <= s.size()) {
        const uint32_t len = be32_at(s, at);
        if (at + 4 + len > s.size())
            return false;
        if (len >= 9 && s[at + 4] == 7)
            out->push_back({be32_at(s, at + 5), be32_at(s, at + 9), s.substr(at + 13, len - 9)});
        at += 4 + len;
    }
    return at == s.size();
}

}  // namespace

// While the torrent thread runs passes, the peer's owner serves requests:
// every piece message carries the data of the request named in its header.
// (When the pass sent blocks too, a header written by one thread went out
// with the data that the other thread loaded.)
TEST(PeerOwner, BlocksKeepTheirHeadersWhileAnotherThreadRunsPasses)
{
    wire_torrent w{PIECE, SIZE, true, 7};
    tr_carrier_t probe = ks_peerCarrier;
    probe.wake = no_wake;  // this test's loop is the owner
    w.lock();
    tr_peer_t *p = w.add_peer(PEER_STATUS_CONNECTED, THEIR_ID);
    tr_peerSetCarrier(p, &probe);
    p->amChoking = 0;
    w.unlock();

    std::atomic<bool> done{false};
    std::atomic<int> passes_run{0};
    std::thread passes([&] {
        for (int k = 0; k < 200000 && !done.load(); k++) {
            w.lock();
            tr_peerPass(w.tor);
            w.unlock();
            passes_run++;
            std::this_thread::yield();
        }
    });
    const int blocks = w.tor->blockCount;
    int asked = 0;
    for (int round = 0; round < 20000 && (asked < blocks || p->outRequestCount > 0 || p->outBlockLoaded); round++) {
        w.lock();
        if (asked < blocks && p->outRequestCount < 4) {
            const int bpp = w.blocksPerPiece();
            std::string req = msg_ints(6, {asked / bpp, (asked % bpp) * w.tor->blockSize, w.block_length(asked)});
            ASSERT_EQ(0, ks_peerRead(w.tor, p, req.data(), (int)req.size()));
            asked++;
        }
        ASSERT_GE(w.index_of(p), 0);
        tr_peerExchangeOne(w.tor, w.index_of(p));
        w.unlock();
    }
    done = true;
    passes.join();

    std::vector<block_msg> got;
    ASSERT_TRUE(piece_messages(conn_of(p).sent, &got));
    ASSERT_EQ((size_t)blocks, got.size());
    for (const block_msg &m : got) {
        const size_t at = (size_t)m.index * PIECE + m.begin;
        ASSERT_EQ(w.content.substr(at, m.data.size()), m.data) << m.index << "/" << m.begin;
    }
    EXPECT_GT(passes_run.load(), 0);
}

namespace {

// A remote that reads nothing: every send is refused for now.
uint32_t never_reads(tr_peer_t *, const uint8_t *, int) { return TR_NET_AGAIN; }

int drop_output(const char *, int, ikcp_ctl_t *, void *) { return 0; }

// A library record with a KCP control block whose segments go nowhere, so
// nothing is ever acknowledged.
struct unacked_kcp {
    zel_connect_t conn = {};
    unacked_kcp()
    {
        conn.protocol = ZEL_PROTOCOL_KCP;
        conn.socket = -1;
        EXPECT_EQ(0, zel_kcp_attach(nullptr, &conn));
        static_cast<ikcp_ctl_t *>(conn.extend_data)->output = drop_output;
    }
    ~unacked_kcp()
    {
        zel_kcp_close(&conn);
        pthread_mutex_destroy(&conn.kcp_lock);
    }
};

enum class remote { choked_asker, never_reads, never_acks };

struct hostile_case {
    const char *name;
    remote kind;
    const char *dropped_by;  // the pulse's line, or empty: the parser ends it
};

}  // namespace

// A remote keeps asking for blocks; whatever it does, the peer's queues stay
// within their caps and the peer goes.
TEST(HostileQueues, StayBoundedAndThePeerIsDropped)
{
    const hostile_case cases[] = {
        {"requests while choked", remote::choked_asker, ""},
        {"a TCP remote that reads nothing", remote::never_reads, "send stalled\n"},
        {"a KCP remote that never acknowledges", remote::never_acks, "send stalled\n"},
    };
    for (const hostile_case &c : cases) {
        SCOPED_TRACE(c.name);
        peer_clock clock;
        wire_torrent w{PIECE, SIZE, true, 3};
        unacked_kcp kcp;
        tr_carrier_t stalled = ks_peerCarrier;
        stalled.send = never_reads;
        w.lock();
        tr_peer_t *p = w.add_peer(PEER_STATUS_CONNECTED, THEIR_ID);
        if (c.kind == remote::never_reads)
            tr_peerSetCarrier(p, &stalled);
        if (c.kind == remote::never_acks)
            p->zel = &kcp.conn;
        p->amChoking = c.kind == remote::choked_asker ? 1 : 0;
        w.unlock();

        bool removed = false;
        int most_queued = 0, most_waiting = 0;
        for (int k = 0; k < 4000 && !removed; k++) {
            const int block = k % w.tor->blockCount;
            const int bpp = w.blocksPerPiece();
            std::string req = msg_ints(6, {block / bpp, (block % bpp) * w.tor->blockSize, w.block_length(block)});
            w.lock();
            // Unchoked, it keeps as many requests open as it may.
            const bool asks = p->amChoking || p->outRequestCount < tr_peerMaxOutRequests(p);
            if (asks && ks_peerRead(w.tor, p, req.data(), (int)req.size()) != 0) {
                tr_peerRem(w.tor, w.index_of(p));
                removed = true;
            } else if (tr_peerExchangeOne(w.tor, w.index_of(p)) == 0) {
                removed = true;
            } else {
                most_queued = std::max(most_queued, p->outMessagesPos);
                most_waiting = std::max(most_waiting, zel_send_waiting(&kcp.conn));
            }
            w.unlock();
        }
        EXPECT_LE(most_queued, TR_PEER_OUT_MESSAGES_MAX);
        EXPECT_LE(most_waiting, zel_kcp_send_backlog_max(&kcp.conn) + 2);
        if (c.kind == remote::choked_asker) {
            EXPECT_TRUE(removed);
            EXPECT_LE(most_queued, 5);  // one choke, not one per request
            continue;
        }
        ASSERT_FALSE(removed);
        if (c.kind == remote::never_acks) {
            EXPECT_GT(most_waiting, zel_kcp_send_backlog_max(&kcp.conn) / 2);  // the transport did fill up
        }
        // A minute later the pulse ends it.
        clock.advance(TR_PEER_SEND_STALL_MS + 1001);
        w.tor->date = 0;
        testing::internal::CaptureStdout();
        w.lock();
        tr_peerPulse(w.tor);
        w.unlock();
        EXPECT_EQ(c.dropped_by, testing::internal::GetCapturedStdout());
        EXPECT_EQ(0, w.tor->peerCount);
    }
}

namespace {

std::atomic<int> g_wakes{0};
void count_wake(tr_peer_t *) { g_wakes++; }

}  // namespace

// The pass wakes a driver that would only ask for blocks when the peer has
// a piece this node lacks: a wake costs an empty read, the torrent lock and
// a block choice, several times a second per peer.
TEST(PeerOwner, PassWakesAnAskingPeerOnlyWhenItHasAWantedPiece)
{
    wire_torrent w{PIECE, SIZE, false, 9};
    tr_carrier_t counting = ks_peerCarrier;
    counting.wake = count_wake;
    w.lock();
    tr_peer_t *p = w.add_peer(PEER_STATUS_CONNECTED, THEIR_ID);
    tr_peerSetCarrier(p, &counting);
    p->amInterested = 1;
    p->peerChoking = 0;
    p->bitfield = static_cast<uint8_t *>(calloc((size_t)(w.tor->info.pieceCount + 7) / 8, 1));
    struct {
        const char *name;
        bool hasPiece;
        bool queued;  // a message waits to go
        int wakes;
    } const rows[] = {
        {"nothing to ask for", false, false, 0},
        {"nothing to ask for, a message to send", false, true, 1},
        {"a wanted piece", true, false, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        p->bitfield[0] = r.hasPiece ? 0x80 : 0;
        if (r.queued)
            tr_peerQueueInts(p, 0, 0, 0, 0, 0);
        g_wakes = 0;
        tr_peerPass(w.tor);
        EXPECT_EQ(g_wakes.load(), r.wakes);
        p->outMessagesPos = 0;
    }
    w.unlock();
}
