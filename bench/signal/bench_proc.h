// Bench support for the signaling benchmarks: loopback ports and
// connections, a process's memory and CPU time from /proc, and the
// candidate text that carries its send time.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace kest_bench {

inline int free_tcp_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (struct sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, (struct sockaddr *)&a, &len);
    close(s);
    return ntohs(a.sin_port);
}

inline int tcp_connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline long rss_kib(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    fclose(f);
    return kib;
}

// User + system CPU time of a process in ms.
inline long cpu_ms(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char *p = strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return (long)((utime + stime) * 1000 / (unsigned long)sysconf(_SC_CLK_TCK));
}

// A candidate message in the node's layout (two candidates, about 300
// bytes) whose "t" member carries the send time.
inline std::string candidate_text(const std::string &from, const std::string &to, int64_t stamp)
{
    return "{\"action\":\"candidate\",\"peer_id\":\"" + from + "\",\"to_peer_id\":\"" + to +
           "\",\"candidate\":{\"nat_type\":1,\"is_client\":1,\"prediction_port\":0,\"remote_secretkey\":" +
           std::to_string(stamp) + ",\"convention_number\":19,\"candidate_list\":[{\"ip\":\"192.168.1.20\","
           "\"port\":40000},{\"ip\":\"203.0.113.7\",\"port\":40000}],\"t\":\"" + std::to_string(stamp) + "\"}}";
}

inline int64_t stamp_of(const std::string &msg)
{
    size_t at = msg.find("\"t\":\"");
    return at == std::string::npos ? -1 : strtoll(msg.c_str() + at + 5, nullptr, 10);
}

}  // namespace kest_bench
