// The connection library's own operations on a rate history (the record
// tr_ratecontrol_t of common/ratehistory, which the engine's controllers
// share), so that a connection's transport can record the bytes it moves
// without calling into the transfer engine. A controller is made, limited and
// read on the engine's side (tr_rcInit, tr_rcSetLimit, tr_rcRate).
#pragma once

#include "common/ratehistory.h"

// Records a transfer of size bytes at zel_date() and drops records more than
// 30000 ms old; sizes below 100 bytes are not counted (the lock is not even
// taken). Any thread; the controller's own lock guards it.
void zel_rcTransferred(tr_ratecontrol_t *rc, int size);
// Frees every record, newest first; the limit stays.
void zel_rcReset(tr_ratecontrol_t *rc);
// zel_rcReset, then destroys the lock and frees the controller. Null is allowed.
void zel_rcClose(tr_ratecontrol_t *rc);
