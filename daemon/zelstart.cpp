#include "daemon/zelstart.h"

GAsyncQueue *ks_zel_init(tr_handle_t *handle)
{
    static bool started;
    kest_torrent_lockLock(handle);
    bool already = started;
    started = true;
    kest_torrent_lockUnlock(handle);
    if (already)
        return nullptr;
    // The connection library (context, signaling, NAT type) starts here once
    // it is built; until then there is no queue and the NAT type stays -1.
    return nullptr;
}
