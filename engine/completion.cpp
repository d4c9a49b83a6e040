/*
 * Keeps the block and piece bookkeeping of one torrent. Two facts per block drive it, the held bit
 * and the count of outstanding requests; completeBlocks and missingBlocks are derived from them
 * and adjusted step by step, so a change to either fact must go through the functions here. The
 * piece bit is separate: adding blocks one at a time leaves it alone, and tr_cpPieceAdd sets it.
 * tr_cpInit has to succeed first, because the index arithmetic relies on the geometry it accepted.
 * The pickers and queries only read this state.
 */
#include "engine/completion.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/completion_test.h"
#include "engine/torrent.h"

namespace {

// Exact and at least 1, since tr_cpInit turns down other geometries; pieces of 262144 bytes with
// blocks of 16384 give 16. The divisions by this value below depend on that.
int blocks_per_piece(const tr_completion_t *cp)
{
    return cp->tor->info.pieceSize / cp->tor->blockSize;
}

int piece_of_block(const tr_completion_t *cp, int block)
{
    return block / blocks_per_piece(cp);
}

int first_block_of_piece(const tr_completion_t *cp, int piece)
{
    return piece * blocks_per_piece(cp);
}

// n(p): every piece has blocks-per-piece blocks except the last, which has
// the remainder (or the full count when the division is exact).
int block_count_of_piece(const tr_completion_t *cp, int piece)
{
    const int bpp = blocks_per_piece(cp);
    if (piece < cp->tor->info.pieceCount - 1)
        return bpp;
    // With 35 blocks at 16 per piece the last piece has 35 % 16 = 3; with 32 blocks the remainder
    // is 0 and the last piece is a full 16.
    const int rest = cp->tor->blockCount % bpp;
    return rest ? rest : bpp;
}

bool bit_is_set(const uint8_t *bits, int i)
{
    // Item 10 is tested in byte 1 with the mask 0x80 >> 2 = 0x20.
    return (bits[i / 8] & (0x80 >> (i % 8))) != 0;
}

void set_bit(uint8_t *bits, int i)
{
    bits[i / 8] |= (uint8_t)(0x80 >> (i % 8));
}

void clear_bit(uint8_t *bits, int i)
{
    bits[i / 8] &= (uint8_t)~(0x80 >> (i % 8));
}

size_t bitfield_bytes(int items)
{
    // Widened before the addition so that a count near the top of int cannot overflow; 9 items
    // need 2 bytes.
    return ((size_t)items + 7) / 8;
}

// Zero-filled; never null for a zero count, so an empty torrent still has
// valid arrays.
void *alloc_zeroed(size_t count, size_t size)
{
    return calloc(count ? count : 1, size);
}

bool geometry_is_consistent(const tr_torrent_t *tor)
{
    const int pieceSize = tor->info.pieceSize;
    const int blockSize = tor->blockSize;
    // The order matters: a zero block size must be caught before the remainder divides by it, and
    // a piece smaller than a block would make bpp zero below.
    if (blockSize <= 0 || pieceSize < blockSize || pieceSize % blockSize != 0)
        return false;
    if (tor->blockCount < 0 || tor->info.pieceCount < 0)
        return false;
    // Every block must fall in a piece and every piece's blocks below
    // blockCount: pieceCount = blockCount / blocks-per-piece, rounded up.
    const int64_t bpp = pieceSize / blockSize;
    // 35 blocks at 16 per piece need (35 + 15) / 16 = 3 pieces. The sum is done in 64 bits because
    // blockCount + bpp may exceed int.
    return (int64_t)tor->info.pieceCount == ((int64_t)tor->blockCount + bpp - 1) / bpp;
}

// The slow definition of missingBlocks[piece], computed from the bits and request counts; the
// running counters are compared against it.
int missing_blocks_recount(const tr_completion_t *cp, int piece)
{
    const int first = first_block_of_piece(cp, piece);
    const int n = block_count_of_piece(cp, piece);
    int missing = 0;
    for (int b = first; b < first + n; b++)
        if (!bit_is_set(cp->blockBitfield, b) && cp->blockDownloaders[b] == 0)
            missing++;
    return missing;
}

#ifndef NDEBUG
// Debug builds check the counters of the piece an operation touches, on entry
// and on exit. A full recount would make every call linear in the torrent.
class piece_invariant_guard {
public:
    piece_invariant_guard(const tr_completion_t *cp, int piece) : cp_(cp), piece_(piece) { check(); }
    // Checking in the destructor covers the early returns of the guarded functions as well.
    ~piece_invariant_guard() { check(); }
    piece_invariant_guard(const piece_invariant_guard &) = delete;
    piece_invariant_guard &operator=(const piece_invariant_guard &) = delete;

private:
    void check() const
    {
        assert(cp_->completeBlocks >= 0 && cp_->completeBlocks <= cp_->tor->blockCount);
        assert(cp_->missingBlocks[piece_] == missing_blocks_recount(cp_, piece_));
    }
    const tr_completion_t *cp_;
    int piece_;
};
// Declares a local that lives to the end of the enclosing function, so it belongs before the first
// change to the counters.
#define CP_PIECE_INVARIANT_CHECK(cp, piece) piece_invariant_guard invariant_guard_((cp), (piece))
#else
#define CP_PIECE_INVARIANT_CHECK(cp, piece) ((void)0)
#endif

}  // namespace

tr_completion_t *tr_cpInit(tr_torrent_t *tor)
{
    if (!tor || !geometry_is_consistent(tor))
        return nullptr;
    // Zeroed so that array pointers not yet filled in are null, which lets tr_cpClose clean up
    // after a partial allocation.
    auto *cp = static_cast<tr_completion_t *>(calloc(1, sizeof(tr_completion_t)));
    if (!cp)
        return nullptr;
    cp->tor = tor;
    cp->blockBitfield = static_cast<uint8_t *>(alloc_zeroed(bitfield_bytes(tor->blockCount), 1));
    cp->blockDownloaders = static_cast<uint8_t *>(alloc_zeroed((size_t)tor->blockCount, 1));
    cp->pieceBitfield = static_cast<uint8_t *>(alloc_zeroed(bitfield_bytes(tor->info.pieceCount), 1));
    cp->missingBlocks = static_cast<int *>(alloc_zeroed((size_t)tor->info.pieceCount, sizeof(int)));
    if (!cp->blockBitfield || !cp->blockDownloaders || !cp->pieceBitfield || !cp->missingBlocks) {
        tr_cpClose(cp);
        return nullptr;
    }
    // Zeroed memory is not yet a valid state: missingBlocks must start at each piece's block
    // count.
    tr_cpReset(cp);
    return cp;
}

void tr_cpClose(tr_completion_t *cp)
{
    if (!cp)
        return;
    free(cp->blockBitfield);
    free(cp->blockDownloaders);
    free(cp->pieceBitfield);
    free(cp->missingBlocks);
    free(cp);
}

// The arrays are cleared in place, so pointers handed out by the bitfield getters stay valid.
void tr_cpReset(tr_completion_t *cp)
{
    const tr_torrent_t *tor = cp->tor;
    memset(cp->blockBitfield, 0, bitfield_bytes(tor->blockCount));
    memset(cp->blockDownloaders, 0, (size_t)tor->blockCount);
    memset(cp->pieceBitfield, 0, bitfield_bytes(tor->info.pieceCount));
    cp->completeBlocks = 0;
    for (int p = 0; p < tor->info.pieceCount; p++)
        cp->missingBlocks[p] = block_count_of_piece(cp, p);
}

float tr_cpCompletionAsFloat(const tr_completion_t *cp)
{
    // 0 / 0 would be NaN; a torrent with nothing to fetch is complete.
    if (cp->tor->blockCount == 0)
        return 1.0f;
    return (float)cp->completeBlocks / (float)cp->tor->blockCount;
}

int64_t tr_cpLeftBytes(const tr_completion_t *cp)
{
    const tr_torrent_t *tor = cp->tor;
    int64_t left = (int64_t)(tor->blockCount - cp->completeBlocks) * tor->blockSize;
    const int lastBlock = tor->blockCount - 1;
    const int64_t tail = (int64_t)(tor->info.totalSize % (uint64_t)tor->blockSize);
    // Every missing block was counted at full size, so a short last one is corrected here. With
    // 40000 bytes in 3 blocks of 16384 and none held, 49152 - (16384 - 7232) = 40000. If the last
    // block is held it was not counted, and nothing is taken off.
    if (lastBlock >= 0 && tail != 0 && !bit_is_set(cp->blockBitfield, lastBlock))
        left -= tor->blockSize - tail;
    return left;
}

// Reads the piece bit alone; a piece whose blocks all arrived through tr_cpBlockAdd is not
// complete here until tr_cpPieceAdd is called.
int tr_cpPieceIsComplete(const tr_completion_t *cp, int piece)
{
    return bit_is_set(cp->pieceBitfield, piece);
}

uint8_t *tr_cpPieceBitfield(tr_completion_t *cp)
{
    return cp->pieceBitfield;
}

int tr_cpBlockIsComplete(const tr_completion_t *cp, int block)
{
    return bit_is_set(cp->blockBitfield, block);
}

// Treat the result as read-only: a bit changed through this pointer would leave completeBlocks and
// missingBlocks behind.
uint8_t *tr_cpBlockBitfield(tr_completion_t *cp)
{
    return cp->blockBitfield;
}

void tr_cpBlockBitfieldSet(tr_completion_t *cp, const uint8_t *bits)
{
    for (int p = 0; p < cp->tor->info.pieceCount; p++) {
        const int first = first_block_of_piece(cp, p);
        const int n = block_count_of_piece(cp, p);
        bool all = true;
        for (int b = first; b < first + n; b++) {
            if (bit_is_set(bits, b))
                tr_cpBlockAdd(cp, b);
            else
                all = false;
        }
        // The blocks are already held by now, so this call only adds the piece bit. A partly set
        // piece keeps its blocks without that bit.
        if (all)
            tr_cpPieceAdd(cp, p);
    }
}

void tr_cpDownloaderAdd(tr_completion_t *cp, int block)
{
    const int piece = piece_of_block(cp, block);
    CP_PIECE_INVARIANT_CHECK(cp, piece);
    // Only the first request for a block not held takes it out of the missing count; a second one
    // raises just the request counter.
    if (cp->blockDownloaders[block] == 0 && !bit_is_set(cp->blockBitfield, block))
        cp->missingBlocks[piece]--;
    cp->blockDownloaders[block]++;
}

void tr_cpDownloaderRem(tr_completion_t *cp, int block)
{
    const int piece = piece_of_block(cp, block);
    CP_PIECE_INVARIANT_CHECK(cp, piece);
    // Must pair with an earlier tr_cpDownloaderAdd, since an unsigned 8-bit counter at 0 would
    // wrap to 255. The decrement comes first so that the test below sees whether this was the last
    // request.
    cp->blockDownloaders[block]--;
    if (cp->blockDownloaders[block] == 0 && !bit_is_set(cp->blockBitfield, block))
        cp->missingBlocks[piece]++;
}

void tr_cpBlockAdd(tr_completion_t *cp, int block)
{
    const int piece = piece_of_block(cp, block);
    CP_PIECE_INVARIANT_CHECK(cp, piece);
    if (bit_is_set(cp->blockBitfield, block))
        return;
    cp->completeBlocks++;
    // A requested block already left the missing count in tr_cpDownloaderAdd; subtracting again
    // would count it twice. Its request count stays until tr_cpDownloaderRem.
    if (cp->blockDownloaders[block] == 0)
        cp->missingBlocks[piece]--;
    set_bit(cp->blockBitfield, block);
}

void tr_cpBlockRem(tr_completion_t *cp, int block)
{
    const int piece = piece_of_block(cp, block);
    CP_PIECE_INVARIANT_CHECK(cp, piece);
    if (!bit_is_set(cp->blockBitfield, block))
        return;
    cp->completeBlocks--;
    // With requests still outstanding the block is not missing yet; the last tr_cpDownloaderRem
    // adds it back.
    if (cp->blockDownloaders[block] == 0)
        cp->missingBlocks[piece]++;
    clear_bit(cp->blockBitfield, block);
}

void tr_cpPieceAdd(tr_completion_t *cp, int piece)
{
    const int first = first_block_of_piece(cp, piece);
    const int n = block_count_of_piece(cp, piece);
    for (int b = first; b < first + n; b++)
        tr_cpBlockAdd(cp, b);
    set_bit(cp->pieceBitfield, piece);
}

void tr_cpPieceRem(tr_completion_t *cp, int piece)
{
    // Needed here because tr_cpBlockRem leaves the piece bit as it is.
    clear_bit(cp->pieceBitfield, piece);
    const int first = first_block_of_piece(cp, piece);
    const int n = block_count_of_piece(cp, piece);
    for (int b = first; b < first + n; b++)
        tr_cpBlockRem(cp, b);
}

int tr_cpMissingBlockInPiece(const tr_completion_t *cp, int piece)
{
    const int first = first_block_of_piece(cp, piece);
    const int n = block_count_of_piece(cp, piece);
    for (int b = first; b < first + n; b++)
        if (!bit_is_set(cp->blockBitfield, b) && cp->blockDownloaders[b] == 0)
            return b;
    return -1;
}

int tr_cpMostMissingBlockInPiece(const tr_completion_t *cp, int piece, int *downloaders)
{
    const int first = first_block_of_piece(cp, piece);
    const int n = block_count_of_piece(cp, piece);
    int best = -1;
    // The largest value the 8-bit counter can hold. The best < 0 test still accepts a first
    // candidate with that count, which would not be smaller.
    int fewest = 255;
    for (int b = first; b < first + n; b++) {
        if (bit_is_set(cp->blockBitfield, b))
            continue;
        const int count = cp->blockDownloaders[b];
        // Only a strictly smaller count replaces the candidate, so the
        // lowest-numbered block of the fewest-requested ones is kept.
        if (best < 0 || count < fewest) {
            best = b;
            fewest = count;
            if (fewest == 0)
                break;  // nothing can have fewer
        }
    }
    if (best < 0)
        return -1;
    *downloaders = fewest;
    return best;
}

// Walks every block of the torrent and stops at the first mismatch, completeBlocks before the
// pieces. The piece bits are not compared with the blocks.
int tr_cpCheckInvariants(const tr_completion_t *cp, char *err, size_t errlen)
{
    const tr_torrent_t *tor = cp->tor;
    int held = 0;
    for (int b = 0; b < tor->blockCount; b++)
        held += bit_is_set(cp->blockBitfield, b);
    if (held != cp->completeBlocks) {
        if (err)
            snprintf(err, errlen, "completeBlocks is %d, bitfield holds %d", cp->completeBlocks, held);
        return 1;
    }
    for (int p = 0; p < tor->info.pieceCount; p++) {
        const int missing = missing_blocks_recount(cp, p);
        if (missing != cp->missingBlocks[p]) {
            if (err)
                snprintf(err, errlen, "missingBlocks[%d] is %d, recount gives %d", p, cp->missingBlocks[p],
                         missing);
            return 1;
        }
    }
    return 0;
}
