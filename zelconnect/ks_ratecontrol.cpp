// Adds to, empties and frees a rate history, changing its records only while a scoped guard holds
// the controller's lock.
#define ZEL_SOURCE "zelconnect/ks_ratecontrol"

#include "zelconnect/ks_ratecontrol.h"

#include <stdlib.h>

#include "zelconnect/ks_public.h"

namespace {

// The controller's lock, traced like the library lock.
class rc_hold {
public:
    // Takes the caller's function and line, so the lock trace names the operation, not this guard.
    rc_hold(tr_ratecontrol_t *rc, const char *func, int line) : rc_(rc), func_(func), line_(line)
    {
        zel_mutex_lock(&rc_->lock, ZEL_SOURCE, func_, line_);
    }
    ~rc_hold() { zel_mutex_unlock(&rc_->lock, ZEL_SOURCE, func_, line_); }
    // A copy would unlock the same mutex twice.
    rc_hold(const rc_hold &) = delete;
    rc_hold &operator=(const rc_hold &) = delete;

private:
    tr_ratecontrol_t *rc_;
    const char *func_;
    int line_;
};

}  // namespace

void zel_rcTransferred(tr_ratecontrol_t *rc, int size)
{
    if (size < KEST_RATE_MIN_COUNTED)
        return;
    rc_hold hold(rc, __func__, __LINE__);
    kest_rateRecord(rc, zel_date(), size);
}

void zel_rcReset(tr_ratecontrol_t *rc)
{
    rc_hold hold(rc, __func__, __LINE__);
    kest_rateFreeAll(rc);
}

void zel_rcClose(tr_ratecontrol_t *rc)
{
    if (!rc)
        return;
    zel_rcReset(rc);
    // The reset released the lock on returning; no other thread may still use rc.
    pthread_mutex_destroy(&rc->lock);
    free(rc);
}
