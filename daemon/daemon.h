// The node daemon's entry and main thread: options, the single-instance
// hand-off, engine start-up, the one-second supervision loop and shutdown.
#pragma once
#include <stdint.h>
#include <sys/socket.h>

enum {
    KEST_HANDOFF_SIZE = 1024,    // a hand-off datagram, padded with zero bytes
    KEST_HANDOFF_REPLY_MAX = 512,
    KEST_HANDOFF_WAIT_MS = 5000, // how long ks_test waits for the running daemon
};

// Runs the daemon; returns the process exit status.
int main_do(int argc, char **argv);

// 0 when no daemon holds the command port, 1 when one does (bind failed),
// -1 when no socket could be made.
int kest_check_exec(int port);

// Sends the 1024-byte hand-off buffer to the local command port and prints
// the reply ("recv = %s"), or "recv timeout" after 5 seconds. Returns 0.
int ks_test(char *buf, int sock);

// Formats a hand-off message into buf (1024 bytes). key is "f" or "h".
// Returns 0, or -1 when it does not fit.
int kest_format_handoff(char *buf, const char *folder, const char *key, const char *value, long long wait_time);
