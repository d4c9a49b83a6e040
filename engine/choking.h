// Choking (tr_choking_t): which interested peers this node uploads to. One
// state serves the whole engine; its pulse looks at the peers of every open
// torrent together, keeps at most `slots` of them unchoked by rate, rotates
// one optimistic unchoke and gives peers that send nothing a random chance.
#pragma once
#include "engine/platform.h"

struct tr_handle_t;

enum {
    TR_CHOKING_NO_LIMIT_SLOTS = 4242,  // slots without an upload limit
    TR_CHOKING_RIPE_MS = 10000,        // no new choke or unchoke before this
    TR_CHOKING_OPTIMISTIC_MS = 30000,  // least life of an optimistic unchoke
};

// Below this download rate (KiB/s) a peer counts as sending nothing.
constexpr float TR_CHOKING_IDLE_RATE = 0.1f;

struct tr_choking_t {
    tr_lock_t lock;       // guards the record and serialises pulses
    tr_handle_t *handle;  // not owned
    int slots;
};

// New state for the handle, without a limit. Null when memory is short.
tr_choking_t *tr_chokingInit(tr_handle_t *h);
// Upload limit in KiB/s; negative: no limit. slots = (int)(sqrt(2 * limit) + 0.5).
void tr_chokingSetLimit(tr_choking_t *c, int limit);
// One choking pass over every connected peer of every open torrent. The
// caller holds the handle lock; the pass takes the choking lock and then
// every torrent's lock in table order.
void tr_chokingPulse(tr_choking_t *c);
// Destroys the lock and frees the record. Null is allowed.
void tr_chokingClose(tr_choking_t *c);
