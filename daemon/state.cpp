/*
 * Defines the daemon's shared globals, zero-initialised except type.
 */
#include "daemon/state.h"

// While null, the watchdog counts no open torrents.
tr_handle_t *h;
int handle_count;
int type = -1;
GAsyncQueue *g_queued_packets;
int g_upload_info;
char path_dir[KEST_PATH_MAX];
volatile sig_atomic_t mustDie;
