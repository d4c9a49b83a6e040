// Test support: a UDP socket bound to a free loopback port.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A UDP socket on a free loopback port, with its address in *me (where
// replies to it go); -1 when it cannot be bound.
inline int loopback_udp_socket(struct sockaddr_in *me)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    *me = {};
    me->sin_family = AF_INET;
    me->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(me), sizeof *me) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof *me;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(me), &len);
    return fd;
}
