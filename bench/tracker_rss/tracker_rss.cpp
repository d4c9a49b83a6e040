// Memory one tracker answer costs the node: the tracker client receives an
// answer over a socket pair (as from a tracker that sent it and closed) and
// parses it; the process's resident size is read before, at its peak during
// the announce (the peak is reset first) and after.
//
//   bench_tracker_rss [KIND]   KIND: lists (default), dicts, strings, compact
//
// "lists" is the hostile answer d8:intervali10e5:peersl + 524,188 x "le" +
// "ee", just under the 1 MiB answer bound; "dicts" uses "de"; "strings" a
// list of 0-byte strings; "compact" a 1 MiB compact peer string for scale.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/clock.h"
#include "engine/fdcache.h"
#include "engine/peer.h"
#include "engine/torrent.h"
#include "engine/tracker.h"

namespace {

// A field of /proc/self/status in KiB, or -1.
long status_kib(const char *field)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long v = -1;
    const size_t n = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0 && line[n] == ':')
            v = strtol(line + n + 1, nullptr, 10);
    fclose(f);
    return v;
}

// Resets VmHWM to the current resident size.
bool reset_peak()
{
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = write(fd, "5", 1) == 1;
    close(fd);
    return ok;
}

std::string answer_of(const std::string &kind)
{
    std::string body;
    if (kind == "lists" || kind == "dicts") {
        body = "d8:intervali10e5:peersl";
        const char *pair = kind == "lists" ? "le" : "de";
        for (int i = 0; i < 524188; i++)
            body += pair;
        body += "ee";
    } else if (kind == "strings") {
        body = "d8:intervali10e5:peersl";
        for (int i = 0; i < 524188; i++)
            body += "0:";
        body += "ee";
    } else if (kind == "compact") {
        std::string peers(174760 * 6, '\x01');
        body = "d8:intervali10e5:peers" + std::to_string(peers.size()) + ":" + peers + "e";
    } else {
        return "";
    }
    return "HTTP/1.1 200 OK\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string kind = argc > 1 ? argv[1] : "lists";
    const std::string answer = answer_of(kind);
    if (answer.empty()) {
        fprintf(stderr, "usage: bench_tracker_rss [lists|dicts|strings|compact]\n");
        return 64;
    }
    auto *h = new tr_handle_t();
    h->listenPort = TR_DEFAULT_PORT;
    h->fdCache = tr_fdInit();
    auto *tor = new tr_torrent_t();
    tor->fdCache = h->fdCache;
    tor->peerId = h->peerId;
    memcpy(h->peerId, "-VI0005-02000000000a", 20);
    tr_lockInit(&tor->lock);
    tor->status = TR_STATUS_DOWNLOAD;

    tr_tracker_t *tc = tr_trackerInit(h, tor);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 || tr_fdSocketWillCreate(tor->fdCache, 1) != 0)
        return 1;
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    tc->sock = sv[0];
    tc->state = TRACKER_RECV;
    tc->answerLen = 0;
    tc->dateTry = kest_now_ms();

    const long before = status_kib("VmRSS");
    if (!reset_peak())
        fprintf(stderr, "cannot reset the peak; it includes the set-up\n");
    size_t sent = 0;
    bool shut = false;
    for (int pulses = 0; tc->state != TRACKER_IDLE && pulses < 1000000; pulses++) {
        while (sent < answer.size()) {
            ssize_t n = send(sv[1], answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += (size_t)n;
        }
        if (sent == answer.size() && !shut) {
            shutdown(sv[1], SHUT_WR);
            shut = true;
        }
        tr_trackerPulse(tc);
    }
    const long peak = status_kib("VmHWM");
    const long after = status_kib("VmRSS");
    fprintf(stderr, "%s: answer %zu bytes; RSS before %ld KiB, peak %ld KiB (+%ld KiB), after %ld KiB (+%ld KiB)\n",
            kind.c_str(), answer.size(), before, peak, peak - before, after, after - before);
    tr_trackerClose(tc);
    close(sv[1]);
    return 0;
}
