// libFuzzer target: one command datagram into the command channel's request
// handler, with a live engine handle holding one open task (so "ask",
// "stat" and "del" also take their paths that find it), replies sent to a
// local sink socket and the API service pointed at a closed port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "daemon/command.h"
#include "daemon/state.h"
#include "daemon/http.h"

namespace {

int g_sock = -1;
int g_sink = -1;
struct sockaddr_in g_from;

int bound_udp(struct sockaddr_in *addr)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<struct sockaddr *>(addr), sizeof *addr);
    socklen_t len = sizeof *addr;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(addr), &len);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// A one-piece single-file torrent; the piece hash need not match (the task
// is never started).
std::string bstr(const std::string &s) { return std::to_string(s.size()) + ":" + s; }

std::string tiny_torrent()
{
    return "d" + bstr("announce") + bstr("http://127.0.0.1:1/announce") + bstr("info") + "d" + bstr("length")
           + "i1000e" + bstr("name") + bstr("a.data") + bstr("piece length") + "i16384e" + bstr("pieces")
           + bstr(std::string(20, 'x')) + "ee";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static char home[] = "/tmp/kest-fuzz-XXXXXX";
    if (!mkdtemp(home))
        abort();
    setenv("HOME", home, 1);
    setenv("KEST_API_HOST", "127.0.0.1:1", 1);
    setenv("KEST_MAC", "02:00:00:00:00:09", 1);
    snprintf(path_dir, sizeof path_dir, "%s", home);
    // The handler's debug lines would drown the fuzzer's own output.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    kest_http_global_init();
    h = tr_init();
    std::string torrent = std::string(home) + "/a.torrent";
    FILE *f = fopen(torrent.c_str(), "wb");
    std::string bytes = tiny_torrent();
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0)
        abort();
    if (tr_torrentInit(h, torrent.c_str()) != TR_INIT_OK)
        abort();
    struct sockaddr_in own;
    g_sock = bound_udp(&own);
    g_sink = bound_udp(&g_from);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char buf[KEST_COMMAND_MAX + 1];
    if (size > KEST_COMMAND_MAX)
        size = KEST_COMMAND_MAX;
    memcpy(buf, data, size);
    buf[size] = '\0';
    kest_handle_command(g_sock, &g_from, buf);
    char reply[65536];
    while (recv(g_sink, reply, sizeof reply, 0) > 0) {
    }
    return 0;
}
