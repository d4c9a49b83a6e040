// Transfer rate control: the engine's controllers over the shared 30-second
// transfer history (common/ratehistory): their average rate and an optional
// per-second cap.
#pragma once
#include <stdint.h>

#include "common/ratehistory.h"

// Every operation but tr_rcInit takes the controller's lock for its whole run
// and calls nothing outside this module under it, so controllers may be used
// from any thread and under any other engine lock.

// New controller without limit (-1) and with an empty history; null when
// allocation fails.
tr_ratecontrol_t *tr_rcInit(void);
// KiB/s; any negative value removes the limit.
void tr_rcSetLimit(tr_ratecontrol_t *rc, int limit);
// 1 when there is no limit or when less than the limit's worth of KiB has
// been recorded within the last second; 0 otherwise (always 0 for limit 0).
int tr_rcCanTransfer(tr_ratecontrol_t *rc);
// Records a transfer of size bytes now and drops records older than 30 s.
// Transfers below 100 bytes are not counted (small protocol messages).
void tr_rcTransferred(tr_ratecontrol_t *rc, int size);
// KiB/s over the last 30 s, always divided by the full 30 s; 0 when empty.
float tr_rcRate(tr_ratecontrol_t *rc);
// Frees the history; the limit is kept.
void tr_rcReset(tr_ratecontrol_t *rc);
// Frees the history, the lock and the controller. Null is allowed.
void tr_rcClose(tr_ratecontrol_t *rc);
