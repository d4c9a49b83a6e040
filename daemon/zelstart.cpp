/*
 * Brings up the connection library in a fixed order: context, connection callback, signaling from
 * the settings, then NAT type and local address, both printed to stdout.
 */
#include "daemon/zelstart.h"

#include <stdio.h>
#include <stdlib.h>

#include "common/settings.h"
#include "daemon/state.h"
#include "engine/bridge.h"
#include "zelconnect/zelconnect.h"

void ks_set_signal_info(zel_signal_t *info)
{
    if (!info)
        exit(0);
    const kest_settings_t *s = kest_settings();
    info->port = (uint16_t)s->signal_port;
    // A host longer than the field is cut to fit and still ends in a zero byte.
    snprintf(info->host, sizeof info->host, "%s", s->signal_host);
    snprintf(info->path, sizeof info->path, "%s", "/ws");
}

GAsyncQueue *ks_zel_init(tr_handle_t *handle)
{
    // The lock covers only this flag, so of two simultaneous callers one goes on. It is set before
    // zel_init runs, so after a failed start later calls also return null.
    static bool started;
    kest_torrent_lockLock(handle);
    bool already = started;
    started = true;
    kest_torrent_lockUnlock(handle);
    if (already)
        return nullptr;
    ks_set_ctx(zel_init());
    auto *ctx = ks_get_ctx();
    if (!ctx)
        return nullptr;
    // Connections that other nodes open reach the engine through its bridge.
    zel_connect_setcb(ctx, ks_conn_callback);
    auto *info = static_cast<zel_signal_t *>(g_malloc0(sizeof(zel_signal_t)));
    info->ctx = ctx;
    ks_set_signal_info(info);
    zel_signal_init(info);
    // A STUN classification when the type is not known yet (KEST_STUN_SERVERS).
    type = zel_get_nat(nullptr);
    printf("type %d\n", type);
    char local_host[64] = "";
    zel_get_local_host(local_host);
    printf("local_host %s\n", local_host);
    return g_async_queue_new();
}
