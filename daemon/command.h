// The command channel: one UDP socket on the command port, one datagram at
// a time ("down", "ask", "stat", "del", "peer"), at most one reply per
// request. Only loopback and the networks of KEST_COMMAND_ALLOW may command
// the node; datagrams from anywhere else get no reply and have no effect.
#pragma once
#include <netinet/in.h>

struct kest_settings_t;

enum {
    KEST_COMMAND_MAX = 8192,       // request datagram
    KEST_COMMAND_WAIT_S = 5,       // receive time-out between datagrams
    KEST_COMMAND_REFUSED_LOGGED = 64,  // sources whose first refused datagram is logged
};

// Nonzero when a datagram from `from` may command the node: any loopback
// address, or an address in one of the settings' command_allow networks.
int kest_command_sender_allowed(const struct kest_settings_t *s, const struct sockaddr_in *from);

// Thread body: binds the command port (a failed bind ends the process with
// status KEST_EXIT_FAILED_START) and serves datagrams until
// kest_udp_command_stop. It returns after the request in hand, the fetch
// worker (daemon/fetch) and every task thread have finished. A stop ends
// the run in hand, or the next one when it comes first.
void kest_udp_command(void);

// Asks the command thread to end (it wakes at once, and HTTP transfers end
// within a second); join it afterwards. Shutdown does this before the
// engine handle is closed, which the command and task threads use.
void kest_udp_command_stop(void);

// Handles one request text (zero-terminated) from `from`, replying on sock.
// Never keeps anything between calls; safe on any input.
void kest_handle_command(int sock, const struct sockaddr_in *from, const char *text);
