// libFuzzer target: the bytes a tracker sends back, HTTP headers included,
// through the client's receive step and answer parser to the peers that
// enter the torrent's table.
//
// Input: byte 0 chooses the set-up: its low 6 bits how many known peers the
// table holds already (up to 63, so the 60-peer limit is reached), bit 6 a
// stop in progress, bit 7 an interval already learnt. The rest is what the
// tracker sends, before it closes the connection.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>

#include "common/clock.h"
#include "engine/bridge.h"
#include "engine/fdcache.h"
#include "engine/peer.h"
#include "engine/torrent.h"
#include "engine/tracker.h"

namespace {

const char kOwnId[] = "-VI0005-02000000000a";
tr_handle_t *g_h;
tr_torrent_t *g_tor;

bool is_hex(const std::string &s)
{
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void check(const tr_tracker_t *tc, int known)
{
    const tr_torrent_t *tor = tc->tor;
    if (tor->peerCount < 0 || tor->peerCount > TR_MAX_PEER_COUNT)
        abort();
    if (tc->interval != 0 && (tc->interval < TR_TRACKER_INTERVAL_MIN || tc->interval > TR_TRACKER_INTERVAL_MAX))
        abort();
    if (tc->answerSize > TR_TRACKER_ANSWER_MAX + 1 || tc->answerLen > tc->answerSize || tc->state != TRACKER_IDLE)
        abort();
    if (memchr(tor->error, '\0', sizeof tor->error) == nullptr)
        abort();
    std::set<std::string> ids;
    for (int i = 0; i < tor->peerCount; i++) {
        const tr_peer_t *p = tor->peers[i];
        std::string id(reinterpret_cast<const char *>(p->id), 20);
        // Every id is new, never our own, and of the "-VI0005-" form.
        if (!ids.insert(id).second || id == kOwnId || id.compare(0, 8, "-VI0005-") != 0 || !is_hex(id.substr(8)))
            abort();
        if (i >= known && (p->carrier != &ks_peerCarrier || p->status != PEER_STATUS_IDLE || p->socket != -1))
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The client's messages would drown the fuzzer's own output.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    g_h = new tr_handle_t();
    g_h->listenPort = TR_DEFAULT_PORT;
    g_h->fdCache = tr_fdInit();
    g_tor = new tr_torrent_t();
    g_tor->fdCache = g_h->fdCache;
    g_tor->peerId = g_h->peerId;
    memcpy(g_h->peerId, kOwnId, 20);
    tr_lockInit(&g_tor->lock);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    tr_torrent_t *tor = g_tor;
    tor->status = (data[0] & 0x40) ? TR_STATUS_STOPPING : TR_STATUS_DOWNLOAD;
    tor->error[0] = '\0';
    int known = data[0] & 0x3f;
    for (int i = 0; i < known; i++) {
        char id[21];
        snprintf(id, sizeof id, "-VI0005-0300%08x", i);
        tr_peer_t *p = tr_peerAddOld(tor, "127.0.0.1", TR_PEER_MARKER_PORT);
        if (p)
            kest_add_addr(p, reinterpret_cast<const uint8_t *>(id));
    }
    known = tor->peerCount;

    tr_tracker_t *tc = tr_trackerInit(g_h, tor);
    if (data[0] & 0x40)
        tr_trackerStopped(tc);
    if (data[0] & 0x80)
        tc->interval = 60;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 || tr_fdSocketWillCreate(tor->fdCache, 1) != 0)
        abort();
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    // The request has gone out; the answer comes in.
    tc->sock = sv[0];
    tc->state = TRACKER_RECV;
    tc->answerLen = 0;
    tc->dateTry = kest_now_ms();

    const uint8_t *answer = data + 1;
    size_t left = size - 1, sent = 0;
    bool shut = false;
    for (int pulses = 0; tc->state != TRACKER_IDLE; pulses++) {
        if (pulses > 100000)
            abort();  // the client must finish with what it was sent
        while (sent < left) {
            ssize_t n = send(sv[1], answer + sent, left - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += (size_t)n;
        }
        if (sent == left && !shut) {
            shutdown(sv[1], SHUT_WR);
            shut = true;
        }
        tr_trackerPulse(tc);
    }
    check(tc, known);
    if ((data[0] & 0x40) && tc->dateOk != 0 && tor->status != TR_STATUS_STOPPED)
        abort();  // a good answer to "stopped" ends the torrent

    tr_trackerClose(tc);
    close(sv[1]);
    while (tor->peerCount > 0)
        tr_peerRem(tor, 0);
    return 0;
}
