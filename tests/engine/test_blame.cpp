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

// A piece that one peer alone spoiled bans it at once; a piece spoiled while
// two peers supplied it costs each a strike, and the third strike bans.
TEST(Blame, StrikeAndBanRules)
{
    peer_clock clock;
    kest_test::log_capture logs;
    wire_torrent w{PIECE, SIZE, false, 4};
    w.lock();
    tr_peer_t *a = w.add_peer(PEER_STATUS_CONNECTED, LIAR);
    tr_peer_t *b = w.add_peer(PEER_STATUS_CONNECTED, HONEST);
    const int bpp = w.blocksPerPiece();
    std::string junk((size_t)PIECE, 'x');
    auto fail_piece = [&](int piece, tr_peer_t *first, tr_peer_t *second) {
        tr_blameBlock(w.tor, piece * bpp, first);
        tr_blameBlock(w.tor, piece * bpp + 1, second);
        tr_blamePieceChecked(w.tor, piece, 0, reinterpret_cast<const uint8_t *>(junk.data()), PIECE);
    };
    for (int piece = 0; piece < 2; piece++)
        fail_piece(piece, a, b);
    EXPECT_FALSE(tr_blameBanned(w.tor, a));
    EXPECT_FALSE(tr_blameBanned(w.tor, b));
    // Failed pieces wait, then go to one peer.
    EXPECT_FALSE(tr_blameMayAsk(w.tor, a, 0, clock.now()));
    clock.advance(TR_BLAME_RETRY_PAUSE_MS);
    EXPECT_TRUE(tr_blameMayAsk(w.tor, a, 0, clock.now()));  // no other peer has it
    EXPECT_FALSE(tr_blameMayAsk(w.tor, b, 0, clock.now()));
    EXPECT_TRUE(tr_blameMayAsk(w.tor, b, 1, clock.now()));
    fail_piece(2, a, b);
    EXPECT_TRUE(tr_blameBanned(w.tor, a));
    EXPECT_TRUE(tr_blameBanned(w.tor, b));
    EXPECT_EQ(PEER_CONNECT_FAILED, a->connecting);
    EXPECT_EQ(PEER_CONNECT_FAILED, b->connecting);

    tr_peer_t *alone = w.add_peer(PEER_STATUS_CONNECTED, "-VI0005-33333333333c");
    tr_blameBlock(w.tor, 3 * bpp, alone);
    tr_blamePieceChecked(w.tor, 3, 0, reinterpret_cast<const uint8_t *>(junk.data()), PIECE);
    EXPECT_TRUE(tr_blameBanned(w.tor, alone));
    w.unlock();
}

// Failures shared with a peer that turns out a liar are laid on it: its ban
// takes back the others' strikes, a failure it shares later strikes no one
// else, and when a shared piece passes, the digests name who lied.
TEST(Blame, SharedFailuresAreSettledByTheLiarsBanOrByDigests)
{
    peer_clock clock;
    kest_test::log_capture logs;
    wire_torrent w{PIECE, SIZE, false, 4};
    w.lock();
    tr_peer_t *liar = w.add_peer(PEER_STATUS_CONNECTED, LIAR);
    tr_peer_t *honest = w.add_peer(PEER_STATUS_CONNECTED, HONEST);
    tr_peer_t *third = w.add_peer(PEER_STATUS_CONNECTED, "-VI0005-33333333333c");
    tr_peer_t *fourth = w.add_peer(PEER_STATUS_CONNECTED, "-VI0005-44444444444d");
    const int bpp = w.blocksPerPiece();
    const std::string junk((size_t)PIECE, 'x');
    auto check = [&](int piece, tr_peer_t *first, tr_peer_t *second, const std::string &data, int good) {
        tr_blameBlock(w.tor, piece * bpp, first);
        tr_blameBlock(w.tor, piece * bpp + 1, second);
        tr_blamePieceChecked(w.tor, piece, good, reinterpret_cast<const uint8_t *>(data.data()), PIECE);
    };
    auto banned = [&](tr_peer_t *p) { return tr_blameBanned(w.tor, p) != 0; };

    check(0, liar, honest, junk, 0);
    check(1, liar, honest, junk, 0);  // two strikes each
    check(2, liar, liar, junk, 0);    // the liar alone: banned
    EXPECT_TRUE(banned(liar));
    check(3, liar, honest, junk, 0);  // laid on the liar
    check(4, honest, third, junk, 0);
    check(5, honest, third, junk, 0);
    EXPECT_FALSE(banned(honest)) << "strikes shared with the liar were not taken back";
    EXPECT_FALSE(banned(third));
    check(6, honest, third, junk, 0);  // third strike for both: ambiguous, both go
    EXPECT_TRUE(banned(honest));
    EXPECT_TRUE(banned(third));

    // The fourth shared a failure with a peer whose block was wrong; the
    // piece passes later and the digests settle it.
    tr_peer_t *cheat = w.add_peer(PEER_STATUS_CONNECTED, "-VI0005-55555555555e");
    const std::string good = w.content.substr((size_t)7 * PIECE, PIECE);
    std::string bad = good;
    bad[0] = (char)~bad[0];
    check(7, cheat, fourth, bad, 0);
    check(8, cheat, fourth, junk, 0);
    EXPECT_FALSE(banned(cheat));
    check(7, third, third, good, 1);
    EXPECT_TRUE(banned(cheat));
    EXPECT_FALSE(banned(fourth));
    check(9, fourth, cheat, junk, 0);  // laid on the banned cheat
    tr_peer_t *sixth = w.add_peer(PEER_STATUS_CONNECTED, "-VI0005-66666666666f");
    check(10, fourth, sixth, junk, 0);
    check(11, fourth, sixth, junk, 0);
    EXPECT_FALSE(banned(fourth)) << "strikes were kept after the digests named the cheat";
    w.unlock();
}
