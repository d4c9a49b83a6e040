// Peers that send data failing the hash: strikes, bans for the torrent's
// life, and a failed piece fetched again from one other peer, paced.
#include "engine/blame.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "engine/peer.h"
#include "engine/peer_test.h"
#include "engine/peerparse.h"
#include "engine/peerpulse.h"
#include "engine/peerpulse_test.h"
#include "tests/engine/peer_clock.h"
#include "tests/engine/wire_fixture.h"

using kest_test::be32;
using kest_test::conn_of;
using kest_test::handshake;
using kest_test::msg;
using kest_test::peer_clock;
using kest_test::wire_torrent;

namespace {

const int PIECE = 32768;
const size_t SIZE = 15 * 32768 + 9000;  // 16 pieces
const char LIAR[] = "-VI0005-11111111111a";
const char HONEST[] = "-VI0005-22222222222b";


uint32_t get32(const std::string &s, size_t at)
{
    return (uint32_t)(uint8_t)s[at] << 24 | (uint32_t)(uint8_t)s[at + 1] << 16 | (uint32_t)(uint8_t)s[at + 2] << 8 |
           (uint32_t)(uint8_t)s[at + 3];
}

struct remote {
    const char *id;
    std::set<int> spoils;  // pieces it sends wrong bytes for
    tr_peer_t *peer = nullptr;
    int spoiled_requests = 0;
    int requests = 0;
};

}  // namespace

TEST(Blame, ALiarBesideAnHonestPeerIsBannedAndTheDownloadCompletes)
{
    peer_clock clock;
    kest_test::log_capture logs;
    wire_torrent w{PIECE, SIZE, false, 9};
    // The liar spoils every piece: its first whole piece names it. Sparser
    // lies can share three failures with the honest peer before any piece
    // names the liar, and three strikes ban both, as they should.
    std::set<int> all;
    for (int i = 0; i < 16; i++)
        all.insert(i);
    std::vector<remote> remotes = {{LIAR, all}, {HONEST, {}}};
    w.lock();
    for (remote &r : remotes) {
        r.peer = w.add_peer(PEER_STATUS_CONNECTED, r.id);
        r.peer->bitfield = static_cast<uint8_t *>(calloc(2, 1));
        std::string bf = w.all_pieces();
        memcpy(r.peer->bitfield, bf.data(), bf.size());
        r.peer->peerChoking = 0;
        tr_peerUpdateInterest(w.tor, r.peer);
    }
    w.unlock();

    testing::internal::CaptureStdout();
    for (int round = 0; round < 3000 && !w.complete(); round++) {
        clock.advance(50);
        w.lock();
        tr_peerPulse(w.tor);
        tr_peerExchange(w.tor);
        w.unlock();
        for (remote &r : remotes) {
            if (!r.peer || w.index_of(r.peer) < 0) {
                r.peer = nullptr;
                continue;
            }
            const std::string out = conn_of(r.peer).take();
            for (size_t at = 0; at + 4 <= out.size();) {
                const uint32_t len = get32(out, at);
                if (len == 13 && out[at + 4] == 6) {
                    const uint32_t index = get32(out, at + 5), begin = get32(out, at + 9), n = get32(out, at + 13);
                    r.requests++;
                    std::string data = w.content.substr((size_t)index * PIECE + begin, n);
                    if (r.spoils.count((int)index)) {
                        r.spoiled_requests++;
                        data[0] = (char)~data[0];
                    }
                    if (w.feed(r.peer, msg(7, be32(index) + be32(begin) + data)) != 0 || w.index_of(r.peer) < 0) {
                        r.peer = nullptr;
                        break;
                    }
                }
                at += 4 + len;
            }
        }
    }
    clock.advance(1001);  // the next pulse removes peers marked failed
    w.lock();
    tr_peerPulse(w.tor);
    w.unlock();
    testing::internal::GetCapturedStdout();
    for (remote &r : remotes)
        if (r.peer && w.index_of(r.peer) < 0)
            r.peer = nullptr;

    ASSERT_TRUE(w.complete());  // every piece passed its hash: byte for byte
    const remote &liar = remotes[0], &honest = remotes[1];
    EXPECT_EQ(nullptr, liar.peer) << "the liar is still connected";
    EXPECT_NE(nullptr, honest.peer) << "the honest peer was dropped";
    EXPECT_LT(liar.spoiled_requests, 200);
    EXPECT_GT(honest.requests, 0);
    EXPECT_TRUE(tr_blameBannedId(w.tor, reinterpret_cast<const uint8_t *>(LIAR)));
    EXPECT_FALSE(tr_blameBannedId(w.tor, reinterpret_cast<const uint8_t *>(HONEST)));

    // Refused for the rest of the torrent's life: by the tracker list, and
    // at its handshake.
    EXPECT_EQ(1, kest_check_addr(w.tor, reinterpret_cast<const uint8_t *>(LIAR)));
    w.lock();
    tr_peer_t *again = w.add_peer(PEER_STATUS_HANDSHAKE);
    w.unlock();
    EXPECT_NE(0, w.feed(again, handshake(w.tor->info.hash, LIAR)));
}

// The blame rules on a torrent whose pieces are failed or passed by hand.
class BlameRules : public ::testing::Test {
protected:
    void SetUp() override { w.lock(); }
    void TearDown() override { w.unlock(); }
    // Piece `piece` checked with its first block from `first` and its second
    // from `second`: good (1) or failed (0), with these bytes.
    void check(int piece, tr_peer_t *first, tr_peer_t *second, const std::string &data, int good)
    {
        tr_blameBlock(w.tor, piece * bpp, first);
        tr_blameBlock(w.tor, piece * bpp + 1, second);
        tr_blamePieceChecked(w.tor, piece, good, reinterpret_cast<const uint8_t *>(data.data()), PIECE);
    }
    void fail(int piece, tr_peer_t *first, tr_peer_t *second) { check(piece, first, second, junk, 0); }
    bool banned(tr_peer_t *p) { return tr_blameBanned(w.tor, p) != 0; }

    peer_clock clock;
    kest_test::log_capture logs;
    wire_torrent w{PIECE, SIZE, false, 4};
    const int bpp = w.blocksPerPiece();
    const std::string junk = std::string((size_t)PIECE, 'x');
};

// A piece that one peer alone spoiled bans it at once; a piece spoiled while
// two peers supplied it costs each a strike, and the third strike bans.
TEST_F(BlameRules, StrikeAndBan)
{
    tr_peer_t *a = w.add_peer(PEER_STATUS_CONNECTED, LIAR);
    tr_peer_t *b = w.add_peer(PEER_STATUS_CONNECTED, HONEST);
    for (int piece = 0; piece < 2; piece++)
        fail(piece, a, b);
    EXPECT_FALSE(banned(a));
    EXPECT_FALSE(banned(b));
    // Failed pieces wait, then go to one peer.
    EXPECT_FALSE(tr_blameMayAsk(w.tor, a, 0, clock.now()));
    clock.advance(TR_BLAME_RETRY_PAUSE_MS);
    EXPECT_TRUE(tr_blameMayAsk(w.tor, a, 0, clock.now()));  // no other peer has it
    EXPECT_FALSE(tr_blameMayAsk(w.tor, b, 0, clock.now()));
    EXPECT_TRUE(tr_blameMayAsk(w.tor, b, 1, clock.now()));
    fail(2, a, b);
    EXPECT_TRUE(banned(a));
    EXPECT_TRUE(banned(b));
    EXPECT_EQ(PEER_CONNECT_FAILED, a->connecting);
    EXPECT_EQ(PEER_CONNECT_FAILED, b->connecting);

    tr_peer_t *alone = w.add_peer(PEER_STATUS_CONNECTED, "-VI0005-33333333333c");
    fail(3, alone, alone);
    EXPECT_TRUE(banned(alone));
}

// Failures shared with a peer that turns out a liar are laid on it: its ban
// takes back the others' strikes, a failure it shares later strikes no one
// else, and when a shared piece passes, the digests name who lied.
TEST_F(BlameRules, SharedFailuresAreSettledByTheLiarsBanOrByDigests)
{
    tr_peer_t *liar = w.add_peer(PEER_STATUS_CONNECTED, LIAR);
    tr_peer_t *honest = w.add_peer(PEER_STATUS_CONNECTED, HONEST);
    tr_peer_t *third = w.add_peer(PEER_STATUS_CONNECTED, "-VI0005-33333333333c");
    tr_peer_t *fourth = w.add_peer(PEER_STATUS_CONNECTED, "-VI0005-44444444444d");

    fail(0, liar, honest);
    fail(1, liar, honest);  // two strikes each
    fail(2, liar, liar);    // the liar alone: banned
    EXPECT_TRUE(banned(liar));
    fail(3, liar, honest);  // laid on the liar
    fail(4, honest, third);
    fail(5, honest, third);
    EXPECT_FALSE(banned(honest)) << "strikes shared with the liar were not taken back";
    EXPECT_FALSE(banned(third));
    fail(6, honest, third);  // third strike for both: ambiguous, both go
    EXPECT_TRUE(banned(honest));
    EXPECT_TRUE(banned(third));

    // The fourth shared a failure with a peer whose block was wrong; the
    // piece passes later and the digests settle it.
    tr_peer_t *cheat = w.add_peer(PEER_STATUS_CONNECTED, "-VI0005-55555555555e");
    const std::string good = w.content.substr((size_t)7 * PIECE, PIECE);
    std::string bad = good;
    bad[0] = (char)~bad[0];
    check(7, cheat, fourth, bad, 0);
    fail(8, cheat, fourth);
    EXPECT_FALSE(banned(cheat));
    check(7, third, third, good, 1);
    EXPECT_TRUE(banned(cheat));
    EXPECT_FALSE(banned(fourth));
    fail(9, fourth, cheat);  // laid on the banned cheat
    tr_peer_t *sixth = w.add_peer(PEER_STATUS_CONNECTED, "-VI0005-66666666666f");
    fail(10, fourth, sixth);
    fail(11, fourth, sixth);
    EXPECT_FALSE(banned(fourth)) << "strikes were kept after the digests named the cheat";
}
