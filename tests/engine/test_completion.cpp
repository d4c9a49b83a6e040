/*
 * Tests the bookkeeping of which blocks and pieces of a torrent are held and which blocks are
 * requested. Torrents are built by hand with only their geometry filled in, and a completion
 * object is created on top of each. Fixed cases cover the geometry, bitfield order, request
 * counts, block pickers and loading of saved blocks. A long random run then compares the object
 * with a simple model after each step. The counters are also recounted by tr_cpCheckInvariants, so
 * a drift shows even where a test does not look at it directly.
 */
#include "engine/completion.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <random>
#include <vector>

#include "engine/completion_test.h"
#include "engine/torrent.h"

namespace {

// Torrents here come from calloc, so they must go back through free and not delete.
struct torrent_free {
    void operator()(tr_torrent_t *tor) const { free(tor); }
};
// Lets unique_ptr close a completion, also when a failed ASSERT leaves the test early.
struct completion_close {
    void operator()(tr_completion_t *cp) const { tr_cpClose(cp); }
};
using torrent_ptr = std::unique_ptr<tr_torrent_t, torrent_free>;
using completion_ptr = std::unique_ptr<tr_completion_t, completion_close>;

// The geometry a torrent gets when it is created: blocks of the piece size
// capped at 16384, block count rounded up, piece count rounded up.
torrent_ptr make_torrent(int pieceSize, uint64_t totalSize)
{
    // Zeroed memory, so the fields not set below start as 0 or null.
    torrent_ptr tor(static_cast<tr_torrent_t *>(calloc(1, sizeof(tr_torrent_t))));
    tor->info.pieceSize = pieceSize;
    tor->info.totalSize = totalSize;
    // Adding the divisor minus one before dividing rounds up; a total of 0 gives 0 pieces.
    tor->info.pieceCount = (int)((totalSize + (uint64_t)pieceSize - 1) / (uint64_t)pieceSize);
    tor->blockSize = pieceSize > TR_BLOCK_SIZE_MAX ? TR_BLOCK_SIZE_MAX : pieceSize;
    // For 213092 bytes in 16384-byte blocks this is 229475 / 16384 = 14, the last block holding
    // 100 bytes.
    tor->blockCount = (int)((totalSize + (uint64_t)tor->blockSize - 1) / (uint64_t)tor->blockSize);
    return tor;
}

// Recounts the counters from the per-block state and prints the checker's own message on a
// mismatch.
void expect_invariants(const tr_completion_t *cp)
{
    char err[128] = "";
    EXPECT_EQ(0, tr_cpCheckInvariants(cp, err, sizeof err)) << err;
}

// Gives each test a fresh completion over a small torrent. Blocks 0-3, 4-7, 8-11 and 12-13 make up
// pieces 0 to 3, and the block numbers in the tests rely on this layout.
class CompletionTest : public ::testing::Test {
protected:
    // 4 pieces of 4 blocks of 16384 bytes, the last piece 2 blocks with a
    // short last block of 100 bytes: 14 blocks.
    void SetUp() override
    {
        tor_ = make_torrent(65536, 65536ull * 3 + 16384 + 100);
        cp_.reset(tr_cpInit(tor_.get()));
        ASSERT_NE(nullptr, cp_);
        ASSERT_EQ(14, tor_->blockCount);
        ASSERT_EQ(4, tor_->info.pieceCount);
    }
    // Runs after each test of the fixture, so a test that damages the counters on purpose must put
    // them back first.
    void TearDown() override { expect_invariants(cp()); }
    tr_completion_t *cp() { return cp_.get(); }

    // Declared before cp_, because members are destroyed in reverse order: the completion is
    // closed before its torrent is freed.
    torrent_ptr tor_;
    completion_ptr cp_;
};

// Geometry: blocks per piece, the last piece's block count, bytes left with a
// short last block, and the progress figure at the ends.
struct geometry_case {
    // Becomes part of the generated test name, so it must stay distinct once its punctuation is
    // replaced.
    const char *name;
    int pieceSize;
    uint64_t totalSize;
    int blockSize;
    int blockCount;
    int pieceCount;
    int lastPieceBlocks;
    int64_t lastBlockBytes;
};

// In the remainder case, 180124 bytes need 11 blocks. Two full pieces take 8 of them, which leaves
// 3 for the last piece, the final one 100 bytes short.
const geometry_case geometry_cases[] = {
    {"one piece below one block", 8192, 5000, 8192, 1, 1, 1, 5000},
    {"piece exactly one block", 16384, 16384 * 3, 16384, 3, 3, 1, 16384},
    {"total of 16385 bytes in 16384-byte blocks", 32768, 16385, 16384, 2, 1, 2, 1},
    {"last piece has the remainder", 65536, 65536 * 2 + 16384 * 3 - 100, 16384, 11, 3, 3, 16384 - 100},
    {"last piece exact multiple keeps full count", 65536, 65536 * 3, 16384, 12, 3, 4, 16384},
    {"last piece one byte", 65536, 65536 * 2 + 1, 16384, 9, 3, 1, 1},
    {"4 GiB of 4 MiB pieces", 4 << 20, 4ull << 30, 16384, 262144, 1024, 256, 16384},
};

class CompletionGeometry : public ::testing::TestWithParam<geometry_case> {};

// Fills a torrent in three stages, all pieces but the last, then all blocks but the last, then the
// rest, and checks the bytes left after each stage.
TEST_P(CompletionGeometry, PiecesBlocksAndBytesLeft)
{
    const geometry_case &c = GetParam();
    torrent_ptr tor = make_torrent(c.pieceSize, c.totalSize);
    ASSERT_EQ(c.blockSize, tor->blockSize);
    ASSERT_EQ(c.blockCount, tor->blockCount);
    ASSERT_EQ(c.pieceCount, tor->info.pieceCount);
    completion_ptr cp(tr_cpInit(tor.get()));
    ASSERT_NE(nullptr, cp);

    // Blocks in a full piece; only the last piece may have fewer.
    const int bpp = c.pieceSize / c.blockSize;
    for (int p = 0; p < c.pieceCount; p++)
        ASSERT_EQ(p == c.pieceCount - 1 ? c.lastPieceBlocks : bpp, cp->missingBlocks[p]) << "piece " << p;
    // Nothing is held yet, so the short last block must already be counted at its real size.
    EXPECT_EQ((int64_t)c.totalSize, tr_cpLeftBytes(cp.get()));
    EXPECT_EQ(0.0f, tr_cpCompletionAsFloat(cp.get()));

    // Every piece but the last: bytes left falls by whole blocks.
    for (int p = 0; p < c.pieceCount - 1; p++)
        tr_cpPieceAdd(cp.get(), p);
    // Only the final block may be short. In the remainder case this is 2 * 16384 + 16284 = 49052.
    const int64_t lastPieceBytes = (int64_t)(c.lastPieceBlocks - 1) * c.blockSize + c.lastBlockBytes;
    EXPECT_EQ(lastPieceBytes, tr_cpLeftBytes(cp.get()));

    // The last piece: its first block is the one after all full pieces, and
    // its last block is the torrent's last block.
    const int last = c.pieceCount - 1;
    EXPECT_EQ(last * bpp, tr_cpMissingBlockInPiece(cp.get(), last));
    // Does not run when the last piece has a single block; that block is then the one still
    // missing below.
    for (int b = last * bpp; b < c.blockCount - 1; b++)
        tr_cpBlockAdd(cp.get(), b);
    EXPECT_EQ(c.lastBlockBytes, tr_cpLeftBytes(cp.get()));
    EXPECT_EQ(c.blockCount - 1, tr_cpMissingBlockInPiece(cp.get(), last));
    EXPECT_FALSE(tr_cpPieceIsComplete(cp.get(), last));

    // The piece may already be partly held. The complete count below must equal blockCount, so
    // blocks held before are not counted a second time.
    tr_cpPieceAdd(cp.get(), last);
    EXPECT_EQ(0, tr_cpLeftBytes(cp.get()));
    EXPECT_EQ(1.0f, tr_cpCompletionAsFloat(cp.get()));
    EXPECT_EQ(c.blockCount, cp->completeBlocks);
    EXPECT_EQ(-1, tr_cpMissingBlockInPiece(cp.get(), last));
    expect_invariants(cp.get());
}

INSTANTIATE_TEST_SUITE_P(Cases, CompletionGeometry, ::testing::ValuesIn(geometry_cases),
                         [](const ::testing::TestParamInfo<geometry_case> &info) {
                             // Test names may hold only letters, digits and underscores, so spaces
                             // and hyphens are replaced. The cast matters because isalnum is
                             // undefined for negative char values.
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return name;
                         });

// Init must return null when the counts do not fit each other. The fields are set by hand because
// make_torrent derives matching counts and would divide by zero for a piece size of 0.
TEST(CompletionInit, RefusesGeometryThatPlacesBlocksOutsideTheArrays)
{
    struct bad_case {
        const char *name;
        int pieceSize;
        int pieceCount;
        int blockSize;
        int blockCount;
    };
    // With 65536-byte pieces, 8 blocks fill exactly 2 pieces, so 3 is too many; 9 blocks reach
    // into a third, so 2 is too few.
    const bad_case cases[] = {
        {"block size zero", 16384, 1, 0, 1},
        {"piece size zero", 0, 1, 16384, 1},
        {"piece size not a multiple of the block size", 20000, 2, 16384, 3},
        {"more pieces than the blocks fill", 65536, 3, 16384, 8},
        {"fewer pieces than the blocks need", 65536, 2, 16384, 9},
        {"negative block count", 16384, 0, 16384, -1},
    };
    for (const bad_case &c : cases) {
        torrent_ptr tor(static_cast<tr_torrent_t *>(calloc(1, sizeof(tr_torrent_t))));
        tor->info.pieceSize = c.pieceSize;
        tor->info.pieceCount = c.pieceCount;
        tor->blockSize = c.blockSize;
        tor->blockCount = c.blockCount;
        EXPECT_EQ(nullptr, tr_cpInit(tor.get())) << c.name;
    }
    // Null is accepted at both ends: init answers null and close does nothing harmful with it.
    EXPECT_EQ(nullptr, tr_cpInit(nullptr));
    tr_cpClose(nullptr);
}

// With no blocks the progress would be 0 / 0, so the expected figure is fixed at 1.
TEST(CompletionInit, EmptyTorrentIsCompleteNotNaN)
{
    torrent_ptr tor = make_torrent(16384, 0);
    completion_ptr cp(tr_cpInit(tor.get()));
    ASSERT_NE(nullptr, cp);
    EXPECT_EQ(1.0f, tr_cpCompletionAsFloat(cp.get()));
    EXPECT_EQ(0, tr_cpLeftBytes(cp.get()));
    // Gives the load a valid pointer, although no bit in it stands for a block.
    const uint8_t none = 0;
    tr_cpBlockBitfieldSet(cp.get(), &none);
    EXPECT_EQ(0, cp->completeBlocks);
}

// The highest bit of the first byte is index 0. Block 9 is bit 1 of byte 1 (0x40) and block 13 is
// bit 5 (0x04), together 0x44.
TEST_F(CompletionTest, BitfieldsUseWireOrder)
{
    tr_cpBlockAdd(cp(), 0);
    tr_cpBlockAdd(cp(), 9);
    tr_cpBlockAdd(cp(), 13);
    const uint8_t *blocks = tr_cpBlockBitfield(cp());
    EXPECT_EQ(0x80, blocks[0]);
    EXPECT_EQ(0x44, blocks[1]);  // blocks 9 and 13

    tr_cpPieceAdd(cp(), 3);
    tr_cpPieceAdd(cp(), 1);
    // Piece 1 gives 0x40 and piece 3 gives 0x10.
    EXPECT_EQ(0x50, tr_cpPieceBitfield(cp())[0]);
    EXPECT_TRUE(tr_cpPieceIsComplete(cp(), 1));
    EXPECT_FALSE(tr_cpPieceIsComplete(cp(), 2));
    // Block 12 was never added alone; adding piece 3 brought it in. Block 11 belongs to piece 2,
    // which was not added.
    EXPECT_TRUE(tr_cpBlockIsComplete(cp(), 12));
    EXPECT_FALSE(tr_cpBlockIsComplete(cp(), 11));
}

TEST_F(CompletionTest, AddingTwiceAndRemovingUnheldChangeNothing)
{
    tr_cpBlockAdd(cp(), 5);
    tr_cpBlockAdd(cp(), 5);
    EXPECT_EQ(1, cp()->completeBlocks);
    EXPECT_EQ(3, cp()->missingBlocks[1]);

    // Block 6 shares piece 1 with the held block 5, so a wrong decrement would show in that
    // piece's counter.
    tr_cpBlockRem(cp(), 6);
    EXPECT_EQ(1, cp()->completeBlocks);
    EXPECT_EQ(3, cp()->missingBlocks[1]);

    tr_cpBlockRem(cp(), 5);
    tr_cpBlockRem(cp(), 5);
    EXPECT_EQ(0, cp()->completeBlocks);
    EXPECT_EQ(4, cp()->missingBlocks[1]);
}

// missingBlocks counts blocks that are neither held nor requested. A block leaves the count on its
// first request or on arrival, whichever comes first, and returns only when neither applies.
TEST_F(CompletionTest, BlockHeldWhileRequestOutstandingIsNotMissingAgain)
{
    tr_cpDownloaderAdd(cp(), 4);
    EXPECT_EQ(3, cp()->missingBlocks[1]);
    tr_cpBlockAdd(cp(), 4);  // arrives while still counted as requested
    EXPECT_EQ(3, cp()->missingBlocks[1]);
    tr_cpDownloaderRem(cp(), 4);
    EXPECT_EQ(3, cp()->missingBlocks[1]);
    EXPECT_EQ(0, cp()->blockDownloaders[4]);

    // A second request released while the block is not held makes it
    // missing again only when the last request goes.
    tr_cpDownloaderAdd(cp(), 5);
    tr_cpDownloaderAdd(cp(), 5);
    // Piece 1 is down to 2: block 4 is held and block 5 requested. The second request for block 5
    // does not lower it again.
    EXPECT_EQ(2, cp()->missingBlocks[1]);
    tr_cpDownloaderRem(cp(), 5);
    EXPECT_EQ(2, cp()->missingBlocks[1]);
    tr_cpDownloaderRem(cp(), 5);
    EXPECT_EQ(3, cp()->missingBlocks[1]);
}

// The piece bit is stored apart from the blocks. Removing all four blocks restores the missing
// count but leaves the bit set, and a reset clears it.
TEST_F(CompletionTest, FailedPieceLosesItsBlocksButKeepsItsBit)
{
    tr_cpPieceAdd(cp(), 2);
    for (int b = 8; b < 12; b++)
        tr_cpBlockRem(cp(), b);
    EXPECT_TRUE(tr_cpPieceIsComplete(cp(), 2));
    EXPECT_EQ(0, cp()->completeBlocks);
    EXPECT_EQ(4, cp()->missingBlocks[2]);
    EXPECT_EQ(8, tr_cpMissingBlockInPiece(cp(), 2));

    tr_cpReset(cp());
    EXPECT_FALSE(tr_cpPieceIsComplete(cp(), 2));
}

TEST_F(CompletionTest, ResetClearsEverything)
{
    tr_cpPieceAdd(cp(), 0);
    tr_cpDownloaderAdd(cp(), 5);
    tr_cpDownloaderAdd(cp(), 13);
    tr_cpReset(cp());
    EXPECT_EQ(0, cp()->completeBlocks);
    for (int b = 0; b < 14; b++) {
        EXPECT_FALSE(tr_cpBlockIsComplete(cp(), b));
        EXPECT_EQ(0, cp()->blockDownloaders[b]);
    }
    EXPECT_FALSE(tr_cpPieceIsComplete(cp(), 0));
    // The full block count of each piece; the last has only blocks 12 and 13.
    const int expected[] = {4, 4, 4, 2};
    for (int p = 0; p < 4; p++)
        EXPECT_EQ(expected[p], cp()->missingBlocks[p]);
}

// The picker returns the lowest block that is neither held nor requested. It answers -1 once none
// is left, even though blocks 5 and 6 have not arrived.
TEST_F(CompletionTest, MissingBlockSkipsHeldAndRequested)
{
    tr_cpBlockAdd(cp(), 4);
    tr_cpDownloaderAdd(cp(), 5);
    EXPECT_EQ(6, tr_cpMissingBlockInPiece(cp(), 1));
    tr_cpDownloaderAdd(cp(), 6);
    tr_cpBlockAdd(cp(), 7);
    EXPECT_EQ(-1, tr_cpMissingBlockInPiece(cp(), 1));
    // The last piece only has blocks 12 and 13.
    tr_cpBlockAdd(cp(), 12);
    EXPECT_EQ(13, tr_cpMissingBlockInPiece(cp(), 3));
}

// tr_cpMostMissingBlockInPiece on piece 1 (blocks 4..7): per block, held or
// its downloader count, and the expected block and count.
TEST_F(CompletionTest, MostMissingPicksLowestOfTheFewestRequested)
{
    // Negative, so it cannot be mistaken for a downloader count.
    const int HELD = -1;
    struct pick_case {
        const char *name;
        int state[4];
        int block;
        int count;
    };
    const pick_case cases[] = {
        {"nothing requested", {0, 0, 0, 0}, 4, 0},
        {"all requested, lowest of the fewest", {2, 1, 3, 1}, 5, 1},
        {"held blocks are skipped even with no requests", {HELD, 2, HELD, 2}, 5, 2},
        {"a later smaller count wins", {3, 3, 2, 1}, 7, 1},
        {"unrequested after requested", {1, HELD, 0, 0}, 6, 0},
        {"single block left", {HELD, HELD, HELD, 4}, 7, 4},
    };
    for (const pick_case &c : cases) {
        // One completion serves all cases, so holdings and requests of the previous case must go
        // first.
        tr_cpReset(cp());
        for (int i = 0; i < 4; i++) {
            if (c.state[i] == HELD)
                tr_cpBlockAdd(cp(), 4 + i);
            else
                for (int k = 0; k < c.state[i]; k++)
                    tr_cpDownloaderAdd(cp(), 4 + i);
        }
        // No case expects this value, so a call that fails to write the count is noticed.
        int count = -7;
        EXPECT_EQ(c.block, tr_cpMostMissingBlockInPiece(cp(), 1, &count)) << c.name;
        EXPECT_EQ(c.count, count) << c.name;
        expect_invariants(cp());
    }

    // The last case left four requests on block 7. Once the piece is held they no longer matter:
    // the answer is -1 and the count argument stays as it was.
    tr_cpPieceAdd(cp(), 1);
    int untouched = 42;
    EXPECT_EQ(-1, tr_cpMostMissingBlockInPiece(cp(), 1, &untouched));
    EXPECT_EQ(42, untouched);
}

TEST_F(CompletionTest, LoadingSavedBlocksCompletesOnlyFullPieces)
{
    tr_cpBlockAdd(cp(), 1);  // held before loading; loading clears nothing
    // Pieces 0 and 3 fully saved, piece 1 without block 6, piece 2 empty;
    // bits past block 13 are ignored.
    const uint8_t saved[2] = {0xFD, 0x0F};  // blocks 0-5, 7; 12, 13 and two stray bits
    // The load adds seven blocks from the first byte and two from the second. Block 1 was held
    // already and counts once, giving 9.
    tr_cpBlockBitfieldSet(cp(), saved);
    EXPECT_TRUE(tr_cpPieceIsComplete(cp(), 0));
    EXPECT_FALSE(tr_cpPieceIsComplete(cp(), 1));
    EXPECT_FALSE(tr_cpPieceIsComplete(cp(), 2));
    EXPECT_TRUE(tr_cpPieceIsComplete(cp(), 3));
    EXPECT_EQ(9, cp()->completeBlocks);
    EXPECT_EQ(1, cp()->missingBlocks[1]);
    EXPECT_EQ(6, tr_cpMissingBlockInPiece(cp(), 1));
    // Only blocks 12 and 13 remain of 0x0F; the two stray bits are not stored.
    EXPECT_EQ(0x0C, tr_cpBlockBitfield(cp())[1]);

    // A piece bit earned by an earlier load survives a second load that
    // has the piece's blocks clear.
    const uint8_t nothing[2] = {0, 0};
    tr_cpBlockBitfieldSet(cp(), nothing);
    EXPECT_TRUE(tr_cpPieceIsComplete(cp(), 0));
    EXPECT_EQ(9, cp()->completeBlocks);
}

// Changes counters directly, behind the functions that keep them, and expects the recount to
// object. Each counter is restored afterwards, or the check in TearDown would fail too.
TEST_F(CompletionTest, InvariantCheckNoticesCorruptCounters)
{
    char err[128] = "";
    cp()->missingBlocks[2]--;
    EXPECT_NE(0, tr_cpCheckInvariants(cp(), err, sizeof err));
    EXPECT_STREQ("missingBlocks[2] is 3, recount gives 4", err);
    cp()->missingBlocks[2]++;
    // No block is held, so a count of 1 cannot match.
    cp()->completeBlocks = 1;
    EXPECT_NE(0, tr_cpCheckInvariants(cp(), err, sizeof err));
    cp()->completeBlocks = 0;
}

// Random operation sequences against a plain model of held blocks, request
// counts and piece bits; the counters and every answer must agree after each
// step. Geometry with a short last piece and a short last block.
TEST(CompletionSequences, RandomOperationsKeepInvariants)
{
    // Six full pieces make 24 blocks. The last piece adds two full blocks and one of 777 bytes, 27
    // in all.
    torrent_ptr tor = make_torrent(65536, 65536ull * 6 + 16384 * 2 + 777);
    completion_ptr cp(tr_cpInit(tor.get()));
    ASSERT_NE(nullptr, cp);
    const int blocks = tor->blockCount;
    const int pieces = tor->info.pieceCount;
    const int bpp = 4;
    ASSERT_EQ(27, blocks);
    ASSERT_EQ(7, pieces);

    std::vector<bool> held(blocks);
    std::vector<int> requests(blocks);
    std::vector<bool> pieceBit(pieces);
    // One past the piece's last block, cut at the block count: piece 6 ends at 27, not 28.
    auto piece_end = [&](int p) { return std::min(blocks, (p + 1) * bpp); };

    // The fixed seed repeats the same sequence on each run, so the step number in a failure
    // message is enough to find it again.
    std::mt19937 rng(20261215);
    for (int step = 0; step < 20000; step++) {
        const int b = (int)(rng() % (unsigned)blocks);
        const int p = (int)(rng() % (unsigned)pieces);
        switch (rng() % 9) {
        case 0:
        case 1:
            // Keeps the number of open requests per block bounded; at 60 the step does nothing.
            if (requests[b] < 60) {
                tr_cpDownloaderAdd(cp.get(), b);
                requests[b]++;
            }
            break;
        case 2:
        case 3:
            // A request is released only if the model has one open, so the count never goes below
            // zero.
            if (requests[b] > 0) {
                tr_cpDownloaderRem(cp.get(), b);
                requests[b]--;
            }
            break;
        case 4:
            // The model leaves pieceBit alone: filling a piece block by block does not mark it
            // complete. Removing a block below does not clear the mark either.
            tr_cpBlockAdd(cp.get(), b);
            held[b] = true;
            break;
        case 5:
            tr_cpBlockRem(cp.get(), b);
            held[b] = false;
            break;
        case 6:
            // Adding a whole piece happens in about 1 of 36 steps, so that partly filled pieces
            // remain common.
            if (rng() % 4 == 0) {
                tr_cpPieceAdd(cp.get(), p);
                for (int i = p * bpp; i < piece_end(p); i++)
                    held[i] = true;
                pieceBit[p] = true;
            }
            break;
        case 7: {
            // 27 blocks need 4 bytes, which leaves five random bits past the end that the load
            // must ignore.
            std::vector<uint8_t> saved((blocks + 7) / 8);
            for (auto &byte : saved)
                byte = (uint8_t)rng();
            tr_cpBlockBitfieldSet(cp.get(), saved.data());
            for (int q = 0; q < pieces; q++) {
                // Judged from the saved bits alone. A piece whose missing bits are covered by
                // blocks held earlier does not earn its bit from this load.
                bool all = true;
                for (int i = q * bpp; i < piece_end(q); i++) {
                    // Block 9 is byte 1 with mask 0x80 >> 1 = 0x40.
                    if (saved[i / 8] & (0x80 >> (i % 8)))
                        held[i] = true;
                    else
                        all = false;
                }
                if (all)
                    pieceBit[q] = true;
            }
            break;
        }
        case 8:
            // Resets come about once in 450 steps, leaving time for state to build up between
            // them.
            if (rng() % 50 == 0) {
                tr_cpReset(cp.get());
                held.assign(blocks, false);
                requests.assign(blocks, 0);
                pieceBit.assign(pieces, false);
            }
            break;
        }

        char err[128] = "";
        ASSERT_EQ(0, tr_cpCheckInvariants(cp.get(), err, sizeof err)) << "step " << step << ": " << err;

        int heldCount = 0;
        for (int i = 0; i < blocks; i++) {
            ASSERT_EQ((int)held[i], tr_cpBlockIsComplete(cp.get(), i) ? 1 : 0) << "step " << step;
            ASSERT_EQ(requests[i], cp->blockDownloaders[i]) << "step " << step;
            heldCount += held[i];
        }
        for (int q = 0; q < pieces; q++)
            ASSERT_EQ((bool)pieceBit[q], tr_cpPieceIsComplete(cp.get(), q) != 0) << "step " << step;
        ASSERT_EQ(heldCount, cp->completeBlocks);
        // Counts each missing block as full size, then takes off 15607 if the 777-byte last block
        // is among them. With nothing held this gives 442368 - 15607 = 426761, the torrent's
        // total.
        int64_t left = (int64_t)(blocks - heldCount) * 16384;
        if (!held[blocks - 1])
            left -= 16384 - 777;
        ASSERT_EQ(left, tr_cpLeftBytes(cp.get()));
        ASSERT_FLOAT_EQ((float)heldCount / (float)blocks, tr_cpCompletionAsFloat(cp.get()));

        // Both pickers on the piece just touched, from the model.
        int firstFree = -1, fewestBlock = -1, fewest = 255;
        for (int i = p * bpp; i < piece_end(p); i++) {
            if (held[i])
                continue;
            if (firstFree < 0 && requests[i] == 0)
                firstFree = i;
            // The strict comparison keeps the lowest block when counts are equal.
            if (fewestBlock < 0 || requests[i] < fewest) {
                fewestBlock = i;
                fewest = requests[i];
            }
        }
        ASSERT_EQ(firstFree, tr_cpMissingBlockInPiece(cp.get(), p)) << "step " << step;
        int count = -1;
        ASSERT_EQ(fewestBlock, tr_cpMostMissingBlockInPiece(cp.get(), p, &count)) << "step " << step;
        // With the whole piece held there is no count to compare, since the call leaves its
        // argument alone.
        if (fewestBlock >= 0) {
            ASSERT_EQ(fewest, count) << "step " << step;
        }
    }
}

}  // namespace
