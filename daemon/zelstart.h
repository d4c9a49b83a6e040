// The daemon's start of the connection library (context, signaling, NAT
// type), once per process: at start-up with torrents, or with the first
// admitted task.
#pragma once
#include <glib.h>

#include "engine/torrent.h"

// Starts the connection library once per process; returns the new packet
// queue, or null when it already ran or the library cannot start.
GAsyncQueue *ks_zel_init(tr_handle_t *handle);
