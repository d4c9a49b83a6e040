#include "engine/ratecontrol.h"

#include <pthread.h>
#include <stdlib.h>

#include <atomic>

#include "common/clock.h"
#include "engine/ratecontrol_test.h"

// The history itself (records, trim, sums) is common/ratehistory, which the
// connection library's meters use too; this adds the clock, the lock and the cap.

namespace {

const uint64_t LIMIT_WINDOW_MS = 1000;
// Bytes to KiB per millisecond-window: 1000 / 1024.
const double KIB_PER_BYTE_MS = 0.9765625;

// Test seam only; the wall clock otherwise. Atomic so that swapping it is
// not a data race with controllers used on other threads.
std::atomic<uint64_t (*)(void)> clock_override{nullptr};

uint64_t now_ms()
{
    uint64_t (*now)(void) = clock_override.load(std::memory_order_acquire);
    return now ? now() : kest_now_ms();
}

class lock_guard {
public:
    explicit lock_guard(tr_ratecontrol_t *rc) : rc_(rc) { pthread_mutex_lock(&rc_->lock); }
    ~lock_guard() { pthread_mutex_unlock(&rc_->lock); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;

private:
    tr_ratecontrol_t *rc_;
};

}  // namespace

void tr_rcSetClockForTest(uint64_t (*now)(void))
{
    clock_override.store(now, std::memory_order_release);
}

tr_ratecontrol_t *tr_rcInit(void)
{
    auto *rc = static_cast<tr_ratecontrol_t *>(calloc(1, sizeof(tr_ratecontrol_t)));
    if (!rc)
        return nullptr;
    if (pthread_mutex_init(&rc->lock, nullptr) != 0) {
        free(rc);
        return nullptr;
    }
    rc->limit = -1;
    return rc;
}

void tr_rcSetLimit(tr_ratecontrol_t *rc, int limit)
{
    lock_guard hold(rc);
    rc->limit = limit;
}

int tr_rcCanTransfer(tr_ratecontrol_t *rc)
{
    lock_guard hold(rc);
    if (rc->limit < 0)
        return 1;
    const int64_t sum = kest_rateBytesWithin(rc, now_ms(), LIMIT_WINDOW_MS);
    const float used = (float)((double)sum * KIB_PER_BYTE_MS / 1000.0);
    return (float)rc->limit > used;
}

void tr_rcTransferred(tr_ratecontrol_t *rc, int size)
{
    if (size < KEST_RATE_MIN_COUNTED)
        return;
    lock_guard hold(rc);
    kest_rateRecord(rc, now_ms(), size);
}

float tr_rcRate(tr_ratecontrol_t *rc)
{
    lock_guard hold(rc);
    const uint64_t now = now_ms();
    // Records past the window count for nothing; trimmed only by the next
    // counted transfer, a channel that fell silent kept 30 s of them (about
    // 1000 a second per 1 MB/s) for as long as it stayed silent.
    kest_rateTrim(rc, now, KEST_RATE_HISTORY_MS);
    const int64_t sum = kest_rateBytesWithin(rc, now, KEST_RATE_HISTORY_MS);
    return (float)((double)sum * KIB_PER_BYTE_MS / 30000.0);
}

void tr_rcReset(tr_ratecontrol_t *rc)
{
    lock_guard hold(rc);
    kest_rateFreeAll(rc);
}

void tr_rcClose(tr_ratecontrol_t *rc)
{
    if (!rc)
        return;
    tr_rcReset(rc);
    pthread_mutex_destroy(&rc->lock);
    free(rc);
}
