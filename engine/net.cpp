#include "engine/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Counts must stay clear of the two flag bits.
constexpr int MAX_TRANSFER = 0x3fffffff;

int clamp_length(int length)
{
    if (length < 0)
        return 0;
    return length > MAX_TRANSFER ? MAX_TRANSFER : length;
}

// Non-blocking, or closed: on failure the socket is gone and -1 comes back.
int make_nonblocking(int s)
{
    int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) {
        close(s);
        return -1;
    }
    return s;
}

int create_socket()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    return make_nonblocking(s);
}

bool would_block(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK;
}

}  // namespace

int tr_netResolve(const char *host, struct in_addr *addr)
{
    if (!host || !addr)
        return -1;
    // 255.255.255.255 equals inet_addr's error value and goes to the lookup.
    in_addr_t dotted = inet_addr(host);
    if (dotted != INADDR_NONE) {
        addr->s_addr = dotted;
        return 0;
    }
    // getaddrinfo instead of gethostbyname: several threads resolve at once
    // (tracker clients, peer commands) and gethostbyname shares one buffer.
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *answer = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &answer) != 0 || !answer) {
        printf("Could not resolve (%s)!\n", host);
        return -1;
    }
    // Copied out: ai_addr is a plain sockaddr, not aligned for sockaddr_in.
    struct sockaddr_in found;
    memcpy(&found, answer->ai_addr, sizeof found);
    *addr = found.sin_addr;
    freeaddrinfo(answer);
    return 0;
}

int tr_netOpen(struct in_addr addr, in_port_t port)
{
    int s = create_socket();
    if (s < 0)
        return -1;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = port;
    if (connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0 && errno != EINPROGRESS) {
        printf("Could not connect socket (%s)\n", strerror(errno));
        close(s);
        return -1;
    }
    return s;
}

int tr_netBind(int port)
{
    int s = create_socket();
    if (s < 0)
        return -1;
    int reuse = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons((uint16_t)port);
    if (bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0) {
        // A failed start: the status tells a supervisor (and a test run)
        // that the node did not come up, unlike a clean stop.
        printf("Could not bind port %d", port);
        fflush(stdout);
        close(s);
        exit(1);
    }
    listen(s, 5);
    return s;
}

int tr_netAccept(int listenSocket, struct in_addr *addr, in_port_t *port)
{
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    int s = accept(listenSocket, reinterpret_cast<struct sockaddr *>(&sa), &len);
    if (s < 0)
        return -1;
    if (addr)
        *addr = sa.sin_addr;
    if (port)
        *port = sa.sin_port;
    return make_nonblocking(s);
}

int tr_netSetNoDelay(int s)
{
    int on = 1;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : -1;
}

int tr_netQuickAck(int s)
{
    int on = 1;
    return setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on) == 0 ? 0 : -1;
}

uint32_t tr_netSend(int s, const uint8_t *data, int length)
{
    ssize_t n = send(s, data, (size_t)clamp_length(length), 0);
    if (n >= 0)
        return (uint32_t)n;
    // ENOTCONN: the connect of a non-blocking socket is still under way.
    if (would_block(errno) || errno == ENOTCONN)
        return TR_NET_AGAIN;
    return TR_NET_CLOSED;
}

uint32_t tr_netRecv(int s, uint8_t *buffer, int capacity)
{
    ssize_t n = recv(s, buffer, (size_t)clamp_length(capacity), 0);
    if (n > 0)
        return (uint32_t)n;
    if (n == 0)
        return TR_NET_CLOSED;
    if (would_block(errno))
        return TR_NET_AGAIN;
    printf("close read11111 errno = %d!\n", errno);
    return TR_NET_CLOSED;
}

int tr_netClose(int s)
{
    return close(s);
}

void ks_scramble(uint8_t *data, int length)
{
    for (int i = 0; i < length; i++)
        data[i] ^= KS_SCRAMBLE_MASK;
}
