#include "engine/tracker.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "common/clock.h"
#include "common/settings.h"
#include "engine/bencode.h"
#include "engine/completion.h"
#include "engine/fdcache.h"
#include "engine/net.h"
#include "engine/peer.h"
#include "engine/torrent.h"
#include "engine/tracker_test.h"

namespace {

// Test seam only; the wall clock otherwise.
std::atomic<uint64_t (*)(void)> clock_override{nullptr};

uint64_t now_ms()
{
    uint64_t (*now)(void) = clock_override.load(std::memory_order_acquire);
    return now ? now() : kest_now_ms();
}

const int RESERVED = 1;  // tracker sockets are of the descriptor cache's reserved class

void close_connection(tr_tracker_t *tc)
{
    tr_netClose(tc->sock);
    tr_fdSocketClosed(tc->tor->fdCache, RESERVED);
    tc->sock = -1;
    tc->state = TRACKER_IDLE;
}

bool should_connect(const tr_tracker_t *tc, uint64_t now)
{
    if (now < tc->dateTry + TR_TRACKER_RETRY_MS)
        return false;
    if (tc->eventStarted || tc->eventCompleted || tc->eventStopped || tc->pendingPort > 0)
        return true;
    if (now > tc->dateOk + 1000 * (uint64_t)tc->interval)
        return true;
    return now > tc->dateTry + TR_TRACKER_EXTRA_MS && tc->tor->peerCount < TR_TRACKER_FEW_PEERS;
}

const char *connect_reason(const tr_tracker_t *tc)
{
    if (tc->eventStarted)
        return "sending 'started'";
    if (tc->eventCompleted)
        return "sending 'completed'";
    if (tc->eventStopped)
        return "sending 'stopped'";
    if (tc->pendingPort > 0)
        return "sending 'stopped' to change port";
    return "getting peers";
}

// Opens the connection; false ends this pulse.
bool connect_tracker(tr_tracker_t *tc, uint64_t now)
{
    tr_torrent_t *tor = tc->tor;
    if (tr_fdSocketWillCreate(tor->fdCache, RESERVED) != 0)
        return false;
    struct in_addr addr;
    const char *text = kest_settings()->tracker_addr;
    int s = -1;
    if (inet_pton(AF_INET, text, &addr) == 1)
        s = tr_netOpen(addr, htons((uint16_t)tor->info.trackerPort));
    else
        printf("Tracker: address %s is no IPv4 address\n", text);
    if (s < 0) {
        tr_fdSocketClosed(tor->fdCache, RESERVED);
        tc->dateTry = now;
        return false;
    }
    printf("Tracker: connecting to %s:%d (%s)\n", tor->info.trackerHost, tor->info.trackerPort, connect_reason(tc));
    tc->sock = s;
    tc->state = TRACKER_SEND;
    tc->dateTry = now;
    return true;
}

const char *event_text(tr_tracker_t *tc)
{
    if (tc->eventStarted) {
        if (tc->pendingPort > 0) {
            tc->announcePort = tc->pendingPort;
            tc->pendingPort = -1;
        }
        return "&event=started";
    }
    if (tc->eventCompleted)
        return "&event=completed";
    if (tc->eventStopped || tc->pendingPort > 0)
        return "&event=stopped";
    return "";
}

// Formats the request into the buffer, growing it when the request does not
// fit (a cut request would name no torrent). The length, or -1.
int format_request(tr_tracker_t *tc)
{
    tr_torrent_t *tor = tc->tor;
    const char *event = event_text(tc);
    // A path that has a query already takes the parameters after "&".
    const char *sep = strchr(tor->info.announcePath, '?') ? "&" : "?";
    for (;;) {
        int n = snprintf(tc->answer, (size_t)tc->answerSize,
                         "GET %s%sinfo_hash=%s&peer_id=%s&port=%d&uploaded=%lld&downloaded=%lld&left=%lld"
                         "&compact=1&numwant=%d&key=%s%s HTTP/1.1\r\nHost: %s\r\nUser-Agent: Zuroruvareve/%d.%d\r\n"
                         "Connection: close\r\n\r\n",
                         tor->info.announcePath, sep, tor->hashString, tc->peerId, tc->announcePort,
                         (long long)tor->uploaded, (long long)tor->downloaded,
                         (long long)tr_cpLeftBytes(tor->completion), (int)tr_trackerNumwant(tor), tor->announceKey,
                         event, tor->info.trackerHost, 0, 5);
        if (n < 0)
            return -1;
        if (n < tc->answerSize)
            return n;
        char *grown = static_cast<char *>(realloc(tc->answer, (size_t)n + 1));
        if (!grown)
            return -1;
        tc->answer = grown;
        tc->answerSize = n + 1;
    }
}

// False ends this pulse.
bool send_request(tr_tracker_t *tc)
{
    int len = format_request(tc);
    if (len < 0)
        return false;  // out of memory: tried again on a later pulse
    uint32_t ret = tr_netSend(tc->sock, reinterpret_cast<const uint8_t *>(tc->answer), len);
    if (ret & TR_NET_CLOSED) {
        close_connection(tc);
        return false;
    }
    if (ret & TR_NET_AGAIN)
        return true;
    tc->state = TRACKER_RECV;
    tc->answerLen = 0;
    return true;
}

// The id of a peer at address bytes a[0..3] (network order) and port bytes
// p[0..1] (network order): "-VI0005-" plus the port and the address read as
// little-endian numbers, so a node's MAC digits come back in order.
void make_peer_id(char id[21], const uint8_t a[4], const uint8_t p[2])
{
    uint32_t A = (uint32_t)a[0] | (uint32_t)a[1] << 8 | (uint32_t)a[2] << 16 | (uint32_t)a[3] << 24;
    unsigned P = (unsigned)p[0] | (unsigned)p[1] << 8;
    snprintf(id, 21, "-VI%02d%02d-%04x%08x", 0, 5, P, (unsigned)A);
}

void add_peer(tr_tracker_t *tc, const char id[21])
{
    tr_torrent_t *tor = tc->tor;
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(id);
    if (kest_check_addr(tor, raw))
        return;
    tr_peer_t *peer = tr_peerAddOld(tor, "127.0.0.1", TR_PEER_MARKER_PORT);
    if (peer)
        kest_add_addr(peer, raw);
}

// A string of 6-byte entries (its length is a multiple of 6).
void add_compact_peers(tr_tracker_t *tc, const tr_benc_t *peers)
{
    int len = peers->val.s.i;
    printf("Tracker: got %d peers\n", len / 6);
    const uint8_t *entry = reinterpret_cast<const uint8_t *>(peers->val.s.s);
    for (int k = 0; k < len; k += 6) {
        char id[21];
        make_peer_id(id, entry + k, entry + k + 4);
        add_peer(tc, id);
    }
}

// Elements with an "ip" text in dotted IPv4 form and an integer "port" of
// 0..65535 give the same id as their compact entry would; others are
// passed over (a host name would need a blocking look-up).
void add_listed_peers(tr_tracker_t *tc, tr_benc_t *peers)
{
    int count = peers->val.l.count;
    printf("Tracker: got %d peers!\n", count);
    for (int k = 0; k < count; k++) {
        tr_benc_t *elem = &peers->val.l.vals[k];
        tr_benc_t *ip = tr_bencDictFind(elem, "ip");
        tr_benc_t *port = tr_bencDictFind(elem, "port");
        if (!ip || !port || ip->type != TYPE_STR || port->type != TYPE_INT)
            continue;
        struct in_addr addr;
        if (port->val.i < 0 || port->val.i > 65535 || strlen(ip->val.s.s) != (size_t)ip->val.s.i
            || inet_pton(AF_INET, ip->val.s.s, &addr) != 1)
            continue;
        uint8_t p[2] = {(uint8_t)(port->val.i >> 8), (uint8_t)port->val.i};
        char id[21];
        make_peer_id(id, reinterpret_cast<const uint8_t *>(&addr.s_addr), p);
        add_peer(tc, id);
    }
}

// Offset of the answer's dictionary within buf[from..len), or -1.
int find_dictionary(const char *buf, int from, int len)
{
    for (int i = from; i < len - 18; i++)
        if (memcmp(buf + i, "d8:interval", 11) == 0 || memcmp(buf + i, "d8:complete", 11) == 0
            || memcmp(buf + i, "d14:failure reason", 18) == 0)
            return i;
    return -1;
}

// Reads the status line and finds where the body starts. A tracker's
// error page or a proxy's answer is no peer list, and a header that
// happens to hold "d8:interval" must not be taken for one, so only a 2xx
// answer is read and only its body is searched. Returns the body's offset,
// or -1 after printing why the answer is refused.
int http_body(const char *buf, int len)
{
    const char *end = buf + len;
    if (len < 12 || memcmp(buf, "HTTP/", 5) != 0) {
        printf("Tracker: answer without an HTTP status line!\n");
        return -1;
    }
    const char *line_end = static_cast<const char *>(memchr(buf, '\n', (size_t)len));
    const size_t line = line_end ? (size_t)(line_end - buf) : (size_t)len;
    const char *p = static_cast<const char *>(memchr(buf, ' ', line));
    int status = 0;
    if (p && end - p >= 4 && p[1] >= '1' && p[1] <= '9' && p[2] >= '0' && p[2] <= '9' && p[3] >= '0'
        && p[3] <= '9' && (end - p == 4 || p[4] == ' ' || p[4] == '\r' || p[4] == '\n'))
        status = (p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0');
    if (status == 0) {
        printf("Tracker: answer without an HTTP status line!\n");
        return -1;
    }
    if (status < 200 || status > 299) {
        printf("Tracker: HTTP status %d!\n", status);
        return -1;
    }
    // Headers end with an empty line; some servers end lines with LF alone.
    for (const char *q = p; q < end - 1; ++q) {
        if (q[0] != '\n')
            continue;
        if (q[1] == '\n')
            return (int)(q + 2 - buf);
        if (end - q >= 3 && q[1] == '\r' && q[2] == '\n')
            return (int)(q + 3 - buf);
    }
    printf("Tracker: answer without a body!\n");
    return -1;
}

// Reads a dictionary; true when its peer part was usable.
bool read_answer(tr_tracker_t *tc, tr_benc_t *top)
{
    tr_torrent_t *tor = tc->tor;
    tr_benc_t *failure = tr_bencDictFind(top, "failure reason");
    if (failure && failure->type == TYPE_STR) {
        printf("Tracker: %s!\n", failure->val.s.s);
        tor->status |= TR_STATUS_ERROR;
        snprintf(tor->error, sizeof tor->error, "%s", failure->val.s.s);
        return false;
    }
    tor->status &= ~TR_STATUS_ERROR;

    if (tc->interval == 0) {
        tr_benc_t *interval = tr_bencDictFind(top, "interval");
        if (!interval || interval->type != TYPE_INT) {
            printf("Tracker: no 'interval' field\n");
            return false;
        }
        int64_t v = std::min<int64_t>(std::max<int64_t>(interval->val.i, TR_TRACKER_INTERVAL_MIN),
                                      TR_TRACKER_INTERVAL_MAX);
        tc->interval = (int32_t)v;
    }
    tr_benc_t *complete = tr_bencDictFind(top, "complete");
    if (complete && complete->type == TYPE_INT)
        tc->seeders = (int32_t)complete->val.i;
    tr_benc_t *incomplete = tr_bencDictFind(top, "incomplete");
    if (incomplete && incomplete->type == TYPE_INT)
        tc->leechers = (int32_t)incomplete->val.i;

    tr_benc_t *peers = tr_bencDictFind(top, "peers");
    if (!peers) {
        printf("Tracker: no \"peers\" field\n");
        return false;
    }
    if (peers->type == TYPE_LIST) {
        add_listed_peers(tc, peers);
    } else if (peers->type == TYPE_STR) {
        if (peers->val.s.i % 6 != 0) {
            printf("Tracker: \"peers\" of size %d\n", peers->val.s.i);
            return false;
        }
        add_compact_peers(tc, peers);
    }
    return true;
}

void parse_answer(tr_tracker_t *tc, uint64_t now)
{
    const int body = http_body(tc->answer, tc->answerLen);
    if (body < 0)
        return;
    // A chunked body puts a size line before the dictionary, so the
    // dictionary is looked for within the body rather than at its start.
    int at = tc->answerLen - body < 19 ? -1 : find_dictionary(tc->answer, body, tc->answerLen);
    if (at < 0) {
        printf("Tracker: no dictionary in answer!\n");
        return;
    }
    tr_benc_t top;
    memset(&top, 0, sizeof top);
    if (_tr_bencLoad(tc->answer + at, (size_t)(tc->answerLen - at), &top, nullptr) != 0) {
        tr_bencFree(&top);
        printf("Tracker: error parsing bencoded data!\n");
        return;
    }
    bool usable = read_answer(tc, &top);
    tr_bencFree(&top);
    if (!usable)
        return;

    tc->eventStarted = 0;
    tc->eventCompleted = 0;
    tc->dateOk = now;
    if (tc->eventStopped) {
        tc->eventStopped = 0;
        tc->tor->status = TR_STATUS_STOPPED;
    } else if (tc->pendingPort > 0) {
        tc->eventStarted = 1;
    }
}

// Makes room for more of the answer. False when the answer has outgrown
// its bound or memory is short.
bool grow_answer(tr_tracker_t *tc)
{
    if (tc->answerLen > TR_TRACKER_ANSWER_MAX) {
        printf("Tracker: answer larger than %d bytes!\n", TR_TRACKER_ANSWER_MAX);
        return false;
    }
    // Room for one byte more than the bound shows an answer that exceeds it.
    int64_t size = (int64_t)tc->answerSize * 2;
    if (size > TR_TRACKER_ANSWER_MAX + 1)
        size = TR_TRACKER_ANSWER_MAX + 1;
    char *grown = static_cast<char *>(realloc(tc->answer, (size_t)size));
    if (!grown)
        return false;
    tc->answer = grown;
    tc->answerSize = (int32_t)size;
    return true;
}

void receive_answer(tr_tracker_t *tc, uint64_t now)
{
    if (tc->answerLen == tc->answerSize && !grow_answer(tc)) {
        close_connection(tc);  // a failed announce: tried again after the usual gap
        return;
    }
    uint32_t ret = tr_netRecv(tc->sock, reinterpret_cast<uint8_t *>(tc->answer) + tc->answerLen,
                              tc->answerSize - tc->answerLen);
    if (ret & TR_NET_CLOSED) {
        close_connection(tc);
        if (tc->answerLen > 0)
            parse_answer(tc, now);
        return;
    }
    if (ret & TR_NET_AGAIN)
        return;
    tc->answerLen += (int32_t)ret;
}

}  // namespace

void tr_trackerSetClockForTest(uint64_t (*now)(void))
{
    clock_override.store(now, std::memory_order_release);
}

int32_t tr_trackerNumwant(const tr_torrent_t *tor)
{
    uint32_t word = 1u << 31 | 1u << 18;
    // The error bit rides beside the state (a stop keeps it), so only the
    // state bits decide whether the torrent is stopping.
    if ((tor->status & ~TR_STATUS_ERROR) != TR_STATUS_STOPPING)
        word |= 1u << 21 | 1u << 20 | 1u << 1 | 1u;
    word |= (uint32_t)(tor->peerCount & 15) << 12;
    word |= (uint32_t)(tor->natinfo & 15) << 8;
    return (int32_t)word;
}

tr_tracker_t *tr_trackerInit(tr_handle_t *h, tr_torrent_t *tor)
{
    tr_tracker_t *tc = static_cast<tr_tracker_t *>(calloc(1, sizeof(tr_tracker_t)));
    if (!tc)
        return nullptr;
    tc->answer = static_cast<char *>(malloc(TR_TRACKER_ANSWER_INITIAL));
    if (!tc->answer) {
        free(tc);
        return nullptr;
    }
    tc->tor = tor;
    tc->peerId = tor->peerId;
    tc->eventStarted = 1;
    tc->seeders = -1;
    tc->leechers = -1;
    tc->state = TRACKER_IDLE;
    tc->sock = -1;
    tc->answerSize = TR_TRACKER_ANSWER_INITIAL;
    // Task admission starts torrents while it holds the handle lock, so the
    // port is read as an atomic word instead.
    tc->announcePort = __atomic_load_n(&h->listenPort, __ATOMIC_ACQUIRE);
    tc->pendingPort = -1;
    return tc;
}

void tr_trackerPulse(tr_tracker_t *tc)
{
    uint64_t now = now_ms();
    if (tc->state == TRACKER_IDLE) {
        if (!should_connect(tc, now) || !connect_tracker(tc, now))
            return;
    }
    if (tc->state == TRACKER_SEND && !send_request(tc))
        return;
    if (tc->state == TRACKER_RECV)
        receive_answer(tc, now);
    if (tc->state != TRACKER_IDLE && now > tc->dateTry + TR_TRACKER_TIMEOUT_MS) {
        printf("Tracker: timeout reached (60 s)!\n");
        close_connection(tc);
    }
}

void tr_trackerChangePort(tr_tracker_t *tc, int port)
{
    tc->pendingPort = port;
}

void tr_trackerCompleted(tr_tracker_t *tc)
{
    tc->eventStarted = 0;
    tc->eventCompleted = 1;
    tc->eventStopped = 0;
}

void tr_trackerStopped(tr_tracker_t *tc)
{
    tc->eventStarted = 0;
    tc->eventCompleted = 0;
    tc->eventStopped = 1;
    if (tc->state == TRACKER_RECV) {
        close_connection(tc);
        tc->dateTry = 0;
    } else if (tc->state == TRACKER_IDLE) {
        // No 5-second gap before the stop is announced.
        tc->dateTry = 0;
    }
    // While sending, the request that goes out carries the stop.
}

void tr_trackerClose(tr_tracker_t *tc)
{
    if (!tc)
        return;
    if (tc->state != TRACKER_IDLE)
        close_connection(tc);
    free(tc->answer);
    free(tc);
}

int tr_trackerSeeders(tr_torrent_t *tor)
{
    if ((tor->status & TR_STATUS_INACTIVE) || !tor->tracker)
        return 0;
    return tor->tracker->seeders;
}

int tr_trackerLeechers(tr_torrent_t *tor)
{
    if ((tor->status & TR_STATUS_INACTIVE) || !tor->tracker)
        return 0;
    return tor->tracker->leechers;
}

const char *get_tracker_id(tr_tracker_t *tc)
{
    return tc->peerId;
}

void kest_from_dht_addr(tr_torrent_t *tor, uint32_t addr, int port)
{
    struct in_addr a;
    a.s_addr = addr;
    tr_lockLock(&tor->lock);
    tr_peerAddCompact(tor, a, htons((uint16_t)port));
    tr_lockUnlock(&tor->lock);
}
