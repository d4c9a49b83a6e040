// The node daemon's entry and main thread: options, the single-instance
// hand-off, engine start-up, the one-second supervision loop and shutdown.
#pragma once
#include <glib.h>
#include <signal.h>
#include <stdint.h>
#include <sys/socket.h>

#include "engine/torrent.h"

enum {
    KEST_PATH_MAX = 1024,        // path_dir and the magnet link, with the zero byte
    KEST_HANDOFF_SIZE = 1024,    // a hand-off datagram, padded with zero bytes
    KEST_HANDOFF_REPLY_MAX = 512,
    KEST_HANDOFF_WAIT_MS = 5000, // how long ks_test waits for the running daemon
};

// Process-wide state of the daemon, read by the command channel, the task
// threads and the reports.
extern tr_handle_t *h;                 // the engine handle
extern int handle_count;               // torrents admitted so far
extern int type;                       // NAT type, -1 until ks_zel_init has run
extern GAsyncQueue *g_queued_packets;  // created by ks_zel_init
extern int g_upload_info;              // machine reports posted
extern char path_dir[KEST_PATH_MAX];   // the download folder (-d or the monitor's)
extern volatile sig_atomic_t mustDie;  // set by SIGINT

// Runs the daemon; returns the process exit status.
int main_do(int argc, char **argv);

// Whether folder names a directory this process can open.
bool kest_folder_can_be_opened(const char *folder);

// 0 when no daemon holds the command port, 1 when one does (bind failed),
// -1 when no socket could be made.
int kest_check_exec(int port);

// Sends the 1024-byte hand-off buffer to the local command port and prints
// the reply ("recv = %s"), or "recv timeout" after 5 seconds. Returns 0.
int ks_test(char *buf, int sock);

// Formats a hand-off message into buf (1024 bytes). key is "f" or "h".
// Returns 0, or -1 when it does not fit.
int kest_format_handoff(char *buf, const char *folder, const char *key, const char *value, long long wait_time);

// Starts the connection library once per process (context, signaling to
// KEST_SIGNAL_HOST:KEST_SIGNAL_PORT, path "/ws"); returns the new packet
// queue, or null when it already ran or the library cannot start.
GAsyncQueue *ks_zel_init(tr_handle_t *handle);
// Fills the signaling settings record (port, host, path) from the settings;
// a null record ends the process with status 0.
void ks_set_signal_info(struct zel_signal_t *info);
