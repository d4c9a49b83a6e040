// Piece completion tracking: which blocks and pieces a torrent holds, how
// many outstanding requests each block has, and the two block pickers that
// request scheduling rests on. No lock of its own: callers hold the owning
// torrent's lock for every call.
#pragma once
#include <stdint.h>

struct tr_torrent_t;

// Both bitfields are in peer-wire order: item i is bit 7 - (i % 8) of byte
// i / 8, so the most significant bit of byte 0 is item 0.
struct tr_completion_t {
    tr_torrent_t *tor;           // not owned; geometry is read from it
    uint8_t *blockBitfield;      // (blockCount + 7) / 8 bytes, set while held
    uint8_t *blockDownloaders;   // per block: requests counted as outstanding
    int completeBlocks;          // set bits of blockBitfield
    uint8_t *pieceBitfield;      // (pieceCount + 7) / 8 bytes, set once complete
    int *missingBlocks;          // per piece: blocks neither held nor requested
};

// Allocates a tracker for the torrent's geometry (info.pieceSize,
// info.pieceCount, info.totalSize, blockSize, blockCount) and resets it.
// Returns null when allocation fails or the geometry is inconsistent: block
// size not positive, piece size not a multiple of the block size, or a piece
// count that does not match the block count. Such a geometry would place
// blocks outside the arrays.
tr_completion_t *tr_cpInit(tr_torrent_t *tor);
// Frees the arrays and the record. Null is allowed.
void tr_cpClose(tr_completion_t *cp);
// Clears both bitfields and every downloader count; completeBlocks = 0 and
// missingBlocks[p] = the block count of piece p.
void tr_cpReset(tr_completion_t *cp);

// completeBlocks / blockCount, 0.0 to 1.0. A torrent without blocks is 1.0.
float tr_cpCompletionAsFloat(const tr_completion_t *cp);
// Bytes not yet held; the short last block counts with its real size.
int64_t tr_cpLeftBytes(const tr_completion_t *cp);

// Block and piece numbers below are not range-checked: callers pass
// 0 <= block < blockCount and 0 <= piece < pieceCount.

int tr_cpPieceIsComplete(const tr_completion_t *cp, int piece);
// The tracker's own piece bitfield (no copy); valid until tr_cpClose.
uint8_t *tr_cpPieceBitfield(tr_completion_t *cp);

int tr_cpBlockIsComplete(const tr_completion_t *cp, int block);
// The tracker's own block bitfield (no copy); valid until tr_cpClose.
uint8_t *tr_cpBlockBitfield(tr_completion_t *cp);
// Loads a saved block bitfield of (blockCount + 7) / 8 bytes on top of the
// current state (nothing is cleared): every set bit adds its block, and a
// piece whose blocks were all set is added as complete.
void tr_cpBlockBitfieldSet(tr_completion_t *cp, const uint8_t *bits);

// One more / one fewer outstanding request for the block. The counters are
// 8 bits wide; callers keep them below 255 (at most one request per peer).
void tr_cpDownloaderAdd(tr_completion_t *cp, int block);
void tr_cpDownloaderRem(tr_completion_t *cp, int block);
// The block is held / no longer held. Adding a held block or removing one
// not held changes nothing. Removing never clears the piece bit.
void tr_cpBlockAdd(tr_completion_t *cp, int block);
void tr_cpBlockRem(tr_completion_t *cp, int block);
// Adds every block of the piece, then marks the piece complete.
void tr_cpPieceAdd(tr_completion_t *cp, int piece);
// The piece's bytes are gone (storage could not keep them): clears the piece
// bit and removes every block of the piece, so it is neither served nor
// counted, and is asked for again.
void tr_cpPieceRem(tr_completion_t *cp, int piece);

// First block of the piece that is neither held nor requested, or -1.
int tr_cpMissingBlockInPiece(const tr_completion_t *cp, int piece);
// Lowest-numbered block of the piece among the blocks not held that have the
// fewest outstanding requests; writes that count to *downloaders. Returns -1
// and leaves *downloaders untouched when every block of the piece is held.
int tr_cpMostMissingBlockInPiece(const tr_completion_t *cp, int piece, int *downloaders);
