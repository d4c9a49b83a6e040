#include "common/ratehistory.h"

#include <limits.h>
#include <stdlib.h>

void kest_rateRecord(tr_ratecontrol_t *rc, uint64_t now, int size)
{
    // A transfer in the same millisecond as the newest record joins it: every
    // window reads the same sum, and a block sent as many small sends costs
    // one record instead of one each (those records, interleaved with the
    // loop's other allocations, fragmented its arena).
    tr_transfer_t *last = rc->newest;
    if (last && last->date == now && size >= 0 && last->size <= INT_MAX - size) {
        last->size += size;
        rc->total += size;
        kest_rateTrim(rc, now, KEST_RATE_HISTORY_MS);
        return;
    }
    auto *t = static_cast<tr_transfer_t *>(malloc(sizeof(tr_transfer_t)));
    // Out of memory: the transfer goes uncounted rather than failing the send.
    if (t) {
        t->date = now;
        t->size = size;
        t->prev = rc->newest;
        t->next = nullptr;
        if (rc->newest)
            rc->newest->next = t;
        else
            rc->oldest = t;
        rc->newest = t;
        rc->total += size;
    }
    kest_rateTrim(rc, now, KEST_RATE_HISTORY_MS);
}

void kest_rateTrim(tr_ratecontrol_t *rc, uint64_t now, uint64_t window)
{
    // date < now - window, written so that it cannot wrap when now < window.
    while (rc->oldest && rc->oldest->date + window < now) {
        tr_transfer_t *old = rc->oldest;
        rc->total -= old->size;
        rc->oldest = old->next;
        if (rc->oldest)
            rc->oldest->prev = nullptr;
        else
            rc->newest = nullptr;
        free(old);
    }
}

int64_t kest_rateBytesWithin(const tr_ratecontrol_t *rc, uint64_t now, uint64_t window)
{
    if (window >= KEST_RATE_HISTORY_MS) {
        // The total less what is dated at or before now - window.
        int64_t sum = rc->total;
        for (const tr_transfer_t *t = rc->oldest; t && t->date + window <= now; t = t->next)
            sum -= t->size;
        return sum;
    }
    int64_t sum = 0;
    // date > now - window, again without wrapping.
    for (const tr_transfer_t *t = rc->newest; t && t->date + window > now; t = t->prev)
        sum += t->size;
    return sum;
}

void kest_rateFreeAll(tr_ratecontrol_t *rc)
{
    tr_transfer_t *t = rc->oldest;
    while (t) {
        tr_transfer_t *next = t->next;
        free(t);
        t = next;
    }
    rc->oldest = nullptr;
    rc->newest = nullptr;
    rc->total = 0;
}
