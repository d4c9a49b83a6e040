/*
 * Asks the resolver for IPv4 datagram addresses and copies the first into the caller's struct
 * before the result list is freed, then stores the port in network byte order.
 */
#include "common/resolve.h"

#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

int kest_resolve_ipv4(const char *host, int port, struct sockaddr_in *out)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    if (!host || getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return -1;
    memcpy(out, res->ai_addr, sizeof *out);
    out->sin_port = htons((uint16_t)port);
    freeaddrinfo(res);
    return 0;
}
