#include "engine/tasktime.h"

#include <mutex>

#include "engine/platform.h"
#include "engine/torrent.h"

namespace {

// Guards every torrent's wait_time: "del" sets it from the command thread
// while the supervision loop counts it down, and admission sets it while
// holding the handle lock, so this is a leaf lock of its own (a 64-bit
// atomic would need libatomic on 32-bit targets).
std::mutex g_wait_lock;

}  // namespace

void kest_set_time(tr_handle_t *h, int t, uint64_t passes)
{
    // The table's writers store the count atomically; admission holds the
    // handle lock here, so it is read without it.
    if (t < 0 || t >= __atomic_load_n(&h->torrentCount, __ATOMIC_ACQUIRE))
        return;
    std::lock_guard<std::mutex> guard(g_wait_lock);
    __atomic_load_n(&h->torrents[t], __ATOMIC_ACQUIRE)->wait_time = passes;
}

void kest_set_torrent_time(tr_torrent_t *tor, uint64_t passes)
{
    std::lock_guard<std::mutex> guard(g_wait_lock);
    tor->wait_time = passes;
}

int kest_check_outtime(tr_handle_t *h)
{
    tr_lockLock(&h->lock);
    int found = -1;
    {
        std::lock_guard<std::mutex> guard(g_wait_lock);
        for (int i = 0; i < h->torrentCount && found < 0; i++) {
            uint64_t &w = h->torrents[i]->wait_time;
            if (w == 1)
                found = i;
            else if (w > 1)
                w--;
        }
    }
    tr_lockUnlock(&h->lock);
    return found;
}
