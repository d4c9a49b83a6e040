// The daemon's process-wide state: the engine handle, the admitted-torrent
// count, the NAT type, the packet queue, the machine-report count, the
// download folder and the stop flag. The main thread owns it; the command
// channel, the task threads and the reports read it through this header.
#pragma once
#include <glib.h>
#include <signal.h>

#include "engine/torrent.h"

enum {
    KEST_PATH_MAX = 1024,  // path_dir and the magnet link, with the zero byte
};

// Exit statuses. A start that failed (a port that cannot be bound, no
// cache directory, an unusable download folder, an invalid port) is told
// apart from the ends on purpose, which give 0 (hand-off, -v, -h, the last
// timed-out torrent closed, SIGINT, the report watchdog of an idle node).
// The watchdog of a node whose torrents are open but whose supervision loop
// stopped reporting gives KEST_EXIT_STALLED, so that a service manager
// restarts it as after a crash.
enum {
    KEST_EXIT_OK = 0,
    KEST_EXIT_FAILED_START = 1,
    KEST_EXIT_STALLED = 2,
};

extern tr_handle_t *h;                 // the engine handle
extern int handle_count;               // torrents admitted so far (atomic builtins)
extern int type;                       // NAT type, -1 until ks_zel_init has run
extern GAsyncQueue *g_queued_packets;  // created by ks_zel_init
extern int g_upload_info;              // machine reports posted (atomic builtins)
extern char path_dir[KEST_PATH_MAX];   // the download folder (-d or the monitor's)
extern volatile sig_atomic_t mustDie;  // set by SIGINT
