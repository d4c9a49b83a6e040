// Who supplied the blocks of each piece being fetched, and what a piece that
// fails its hash costs them: strikes, a ban for the torrent's life, and a
// paced re-fetch from one other peer. Touched only under the torrent lock.
#pragma once
#include <stdint.h>

struct tr_torrent_t;
struct tr_peer_t;
struct tr_blame_t;

enum {
    TR_BLAME_STRIKES_MAX = 3,        // failed pieces a peer may take part in
    TR_BLAME_RETRY_PAUSE_MS = 1000,  // a failed piece is not asked for meanwhile
};

tr_blame_t *tr_blameNew(int pieceCount, int blocksPerPiece);
void tr_blameFree(tr_blame_t *blame);

// The peer supplied the block (about to be stored).
void tr_blameBlock(tr_torrent_t *tor, int block, const tr_peer_t *peer);
// Storage checked the piece; data (size bytes) is what it read, or null.
// A failure strikes its suppliers (none when a banned peer shared it), bans
// a peer that supplied it alone or reaches its third strike, and marks
// banned peers of the table failed. A pass after a failure bans every
// earlier supplier whose block differs. A ban takes back the strikes of the
// pieces the banned peer shared.
void tr_blamePieceChecked(tr_torrent_t *tor, int piece, int good, const uint8_t *data, int size);

// Whether the peer is banned from this torrent (by node id, or by address
// for peers reached by address).
int tr_blameBanned(const tr_torrent_t *tor, const tr_peer_t *peer);
int tr_blameBannedId(const tr_torrent_t *tor, const uint8_t id[20]);
// Whether blocks of the piece may be asked of the peer now: a failed piece
// waits TR_BLAME_RETRY_PAUSE_MS, then goes to one peer that did not supply
// it (any one when no such peer has it) until it passes.
int tr_blameMayAsk(const tr_torrent_t *tor, const tr_peer_t *peer, int piece, uint64_t now);
// Failed pieces the torrent holds state for (0 on the fast path).
int tr_blameSuspectCount(const tr_torrent_t *tor);
