// IPv4 TCP sockets with one set of conventions for the whole engine: every
// socket is non-blocking, a connect under way counts as success, and send and
// receive report "try later" and "connection finished" as flag values beside
// the byte count. No descriptor accounting here: callers ask the descriptor
// cache (engine/fdcache.h) before socket creation and tell it after a close.
#pragma once
#include <netinet/in.h>
#include <stdint.h>

// Results of tr_netSend and tr_netRecv: a byte count (0 .. 2^30 - 1), or one
// of these flags. Test them with a bitwise and, the closed flag first.
constexpr uint32_t TR_NET_AGAIN = 0x80000000u;   // nothing moved now; try on a later pulse
constexpr uint32_t TR_NET_CLOSED = 0x40000000u;  // connection finished; close the socket

// Dotted IPv4 address or host name to an address (network order). 0 on
// success; -1, after printing "Could not resolve (<host>)!", when the name
// does not resolve.
int tr_netResolve(const char *host, struct in_addr *addr);

// A non-blocking socket connected or connecting to address:port (port in
// network order), or -1. A refused connect usually shows only later, as
// TR_NET_CLOSED from the first send or receive.
int tr_netOpen(struct in_addr addr, in_port_t port);

// A non-blocking socket listening on port (host order) on every interface,
// or -1 when no socket can be made. When the port cannot be bound, prints
// "Could not bind port <port>" and ends the process with status 1.
int tr_netBind(int port);

// Accepts one pending connection as a non-blocking socket and gives the
// peer's address and port (network order); -1 when none is pending or on error.
int tr_netAccept(int listenSocket, struct in_addr *addr, in_port_t *port);

// Turns off the delay of small writes (Nagle) on a peer socket, so that
// requests and other short messages go out at once rather than waiting for
// the acknowledgement of what was sent before. 0, or -1 on failure.
int tr_netSetNoDelay(int s);

// Acknowledges what has arrived on a peer socket at once, instead of after
// the usual delay. 0, or -1 on failure.
int tr_netQuickAck(int s);

// One send without flags: the count sent (0 for an empty send), TR_NET_AGAIN
// (buffer full, or the connect still under way) or TR_NET_CLOSED (any other
// error; SIGPIPE must be ignored, as the engine handle does).
uint32_t tr_netSend(int s, const uint8_t *data, int length);

// One receive: the count received (never 0), TR_NET_AGAIN when nothing is
// there yet, or TR_NET_CLOSED when the peer closed or on a hard error.
uint32_t tr_netRecv(int s, uint8_t *buffer, int capacity);

// Closes the descriptor; the result of close().
int tr_netClose(int s);

// The one byte every byte of peer traffic over the connection library is
// combined with (exclusive or), in both directions, on every node.
constexpr uint8_t KS_SCRAMBLE_MASK = 0xa5;

// Combines length bytes of data with KS_SCRAMBLE_MASK, in place.
void ks_scramble(uint8_t *data, int length);

