// Name resolution for the node's datagram peers: a host name or IPv4 text
// and a port into an IPv4 socket address.
#pragma once
#include <netinet/in.h>

// The first IPv4 address of host (getaddrinfo, so safe on any thread) with
// port in *out: 0, or -1 (out unchanged) for a null host or no address.
int kest_resolve_ipv4(const char *host, int port, struct sockaddr_in *out);
