// The daemon's start of the connection library (context, signaling, NAT
// type), once per process: at start-up with torrents, or with the first
// admitted task.
#pragma once
#include <glib.h>

#include "engine/torrent.h"

struct zel_signal_t;

// Starts the connection library once per process (context, signaling to
// KEST_SIGNAL_HOST:KEST_SIGNAL_PORT, path "/ws"); returns the new packet
// queue, or null when it already ran or the library cannot start.
GAsyncQueue *ks_zel_init(tr_handle_t *handle);
// Fills the signaling settings record (port, host, path) from the settings;
// a null record ends the process with status 0.
void ks_set_signal_info(zel_signal_t *info);
