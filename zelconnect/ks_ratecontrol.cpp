#define ZEL_SOURCE "zelconnect/ks_ratecontrol"

#include "zelconnect/ks_ratecontrol.h"

#include <stdlib.h>

#include "zelconnect/ks_public.h"

namespace {

const int MIN_COUNTED_SIZE = 100;

// The controller's lock, traced like the library lock.
class rc_hold {
public:
    rc_hold(tr_ratecontrol_t *rc, const char *func, int line) : rc_(rc), func_(func), line_(line)
    {
        zel_mutex_lock(&rc_->lock, ZEL_SOURCE, func_, line_);
    }
    ~rc_hold() { zel_mutex_unlock(&rc_->lock, ZEL_SOURCE, func_, line_); }
    rc_hold(const rc_hold &) = delete;
    rc_hold &operator=(const rc_hold &) = delete;

private:
    tr_ratecontrol_t *rc_;
    const char *func_;
    int line_;
};

void free_newest_first(tr_ratecontrol_t *rc)
{
    tr_transfer_t *t = rc->newest;
    while (t) {
        tr_transfer_t *older = t->prev;
        free(t);
        t = older;
    }
    rc->newest = nullptr;
    rc->oldest = nullptr;
}

}  // namespace

void zel_rcTransferred(tr_ratecontrol_t *rc, int size)
{
    if (size < MIN_COUNTED_SIZE)
        return;
    rc_hold hold(rc, __func__, __LINE__);
    tr_rcRecordLocked(rc, zel_date(), size);
}

void zel_rcReset(tr_ratecontrol_t *rc)
{
    rc_hold hold(rc, __func__, __LINE__);
    free_newest_first(rc);
}

void zel_rcClose(tr_ratecontrol_t *rc)
{
    if (!rc)
        return;
    zel_rcReset(rc);
    pthread_mutex_destroy(&rc->lock);
    free(rc);
}
