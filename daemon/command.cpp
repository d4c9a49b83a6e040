#include "daemon/command.h"

#include <arpa/inet.h>
#include <errno.h>
#include <jansson.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "common/settings.h"
#include "daemon/fetch.h"
#include "daemon/http.h"
#include "daemon/magnet.h"
#include "daemon/reply.h"
#include "daemon/state.h"
#include "daemon/task.h"
#include "engine/peer.h"
#include "engine/tracker.h"

namespace {

std::atomic<bool> g_command_stop{false};
std::atomic<int> g_command_sock{-1};

// The whole text of a request, quoted in "Couldn't parse response %s".
std::string parse_failure(const char *text)
{
    return "Couldn't parse response " + kest_echo_text(text);
}

// The open torrent's index for an info hash, or -1.
int index_of_hash(const uint8_t hash[20])
{
    int found = kest_check_sha1(h, hash);
    if (found == 0 || found == -2)
        return -1;
    return found == -1 ? 0 : found;
}

// The open torrent's index for a .torrent path (its hash into `hash`); -1
// not open; -2 unreadable.
int index_of_file(const char *path, uint8_t hash[20])
{
    tr_info_t info;
    if (kest_read_metainfo(path, &info) != 0)
        return -2;
    memcpy(hash, info.hash, 20);
    return index_of_hash(hash);
}

// Sends the one-task status reply of torrent `index`; false when it has
// gone since it was looked up.
bool send_status(int sock, const struct sockaddr_in *from, int index, kest_status_layout layout, const char *key)
{
    tr_stat_t *st = nullptr;
    int n = tr_torrentStat(h, &st);
    bool sent = false;
    if (index >= 0 && index < n) {
        kest_send_ask(sock, from, kest_format_status(layout, key, st[index]).c_str());
        sent = true;
    }
    free(st);
    return sent;
}

void send_undiscovered(int sock, const struct sockaddr_in *from, const char *what)
{
    std::string msg = "Undiscovered task " + kest_echo_text(what);
    kest_send_info(sock, from, msg.c_str(), 1);
}

std::string rate_text(float kib)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.2f KB/s", kib);
    return buf;
}

void send_all_tasks(int sock, const struct sockaddr_in *from)
{
    tr_stat_t *st = nullptr;
    int n = tr_torrentStat(h, &st);
    if (n <= 0) {
        free(st);
        send_undiscovered(sock, from, "nothing");
        return;
    }
    json_t *root = json_object();
    json_t *tasks = json_array();
    for (int i = 0; i < n; i++) {
        json_t *task = json_object();
        char percent[64];
        snprintf(percent, sizeof percent, "%.2f %%", st[i].progress * 100.0);
        json_object_set_new(task, "f", kest_json_text(st[i].info.torrentPath));
        json_object_set_new(task, "n", kest_json_text(st[i].info.name));
        json_object_set_new(task, "ul", json_string(rate_text(st[i].rateUpload).c_str()));
        json_object_set_new(task, "dl", json_string(rate_text(st[i].rateDownload).c_str()));
        json_object_set_new(task, "s", json_string(percent));
        json_array_append_new(tasks, task);
    }
    free(st);
    json_object_set_new(root, "task_arry", tasks);
    char *text = json_dumps(root, JSON_INDENT(6) | JSON_PRESERVE_ORDER);
    if (text)
        kest_send_ask(sock, from, text);
    free(text);
    json_decref(root);
}

// What "ask", "stat" and "del" name: a task by "f" (before "h"), or none.
struct named_task {
    enum { NONE, FILE, HASH } kind = NONE;
    const char *text = nullptr;  // the path or hash text as the request gave it
    int index = -1;              // the open torrent's index, -1 when not open
    uint8_t hash[20] = {};       // its info hash, when a file was read or a hash text is valid
};

// Reads the task the request names. False when a "no" reply has been sent:
// a name that is not a string, or a .torrent that cannot be read.
bool read_named_task(int sock, const struct sockaddr_in *from, json_t *req, const char *text, named_task *t)
{
    json_t *f = json_object_get(req, "f");
    json_t *name = f ? f : json_object_get(req, "h");
    if (!name)
        return true;
    if (!json_is_string(name)) {
        kest_send_info(sock, from, parse_failure(text).c_str(), 0);
        return false;
    }
    t->text = json_string_value(name);
    if (f) {
        t->kind = named_task::FILE;
        t->index = index_of_file(t->text, t->hash);
        if (t->index == -2) {
            std::string msg = "Couldn't parse file " + kest_echo_text(t->text);
            kest_send_info(sock, from, msg.c_str(), 0);
            return false;
        }
        return true;
    }
    t->kind = named_task::HASH;
    if (ks_is_hash_text(t->text)) {
        ks_strtohex(t->hash, t->text, 20);
        t->index = index_of_hash(t->hash);
    }
    return true;
}

void handle_ask(int sock, const struct sockaddr_in *from, json_t *req, const char *text)
{
    named_task t;
    if (!read_named_task(sock, from, req, text, &t))
        return;
    if (t.kind == named_task::NONE) {
        send_all_tasks(sock, from);
        return;
    }
    kest_status_layout layout = t.kind == named_task::FILE ? KEST_STATUS_ASK_FILE : KEST_STATUS_ASK_HASH;
    if (t.index < 0 || !send_status(sock, from, t.index, layout, t.text))
        send_undiscovered(sock, from, t.text);
}

// The open torrent with that info hash, or null. Handle lock held.
tr_torrent_t *torrent_with_hash(const uint8_t *hash)
{
    for (int t = 0; t < h->torrentCount; t++)
        if (memcmp(h->torrents[t]->info.hash, hash, 20) == 0)
            return h->torrents[t];
    return nullptr;
}

// Counts, into each record's peersDownloading, the connected peers this node
// uploads to: those it unchokes that want its data, and any it is sending a
// block to. The snapshot's own count takes only the last kind, a block
// caught half-sent; over the connection library a block leaves in one
// send, so it read 0 while a seed uploaded at full speed.
void count_uploading_to(tr_stat_t *st, int n)
{
    if (!h)
        return;
    // Handle lock before torrent lock, as everywhere.
    kest_torrent_lockLock(h);
    for (int i = 0; i < n; i++) {
        tr_torrent_t *tor = torrent_with_hash(st[i].info.hash);
        if (!tor)
            continue;
        int count = 0;
        tr_lockLock(&tor->lock);
        for (int k = 0; k < tor->peerCount; k++) {
            const tr_peer_t *peer = tor->peers[k];
            if (tr_peerIsConnected(peer)
                && ((tr_peerIsUnchoked(peer) && tr_peerIsInterested(peer)) || tr_peerIsDownloading(peer)))
                count++;
        }
        tr_lockUnlock(&tor->lock);
        st[i].peersDownloading = count;
    }
    kest_torrent_lockUnlock(h);
}

// Every task's status with its peer counts and state, or the one task that
// "f" or "h" names, in the "stat" layout. Names are checked as for "ask";
// the named task is found in the snapshot by its hash, so a close meanwhile
// cannot give another task's record.
void handle_stat(int sock, const struct sockaddr_in *from, json_t *req, const char *text)
{
    json_t *f = json_object_get(req, "f");
    json_t *hash = json_object_get(req, "h");
    if ((f && hash) || (hash && !json_is_string(hash))) {
        kest_send_info(sock, from, parse_failure(text).c_str(), 0);
        return;
    }
    named_task t;
    if (!read_named_task(sock, from, req, text, &t))
        return;
    if (t.kind == named_task::HASH && !ks_is_hash_text(t.text)) {
        send_undiscovered(sock, from, t.text);
        return;
    }
    tr_stat_t *st = nullptr;
    int n = h ? tr_torrentStat(h, &st) : 0;
    count_uploading_to(st, n);
    std::string reply;
    if (t.kind == named_task::NONE) {
        reply = kest_format_stat(st, n);
    } else {
        for (int i = 0; i < n && reply.empty(); i++)
            if (memcmp(st[i].info.hash, t.hash, 20) == 0)
                reply = kest_format_stat(st + i, 1);
    }
    free(st);
    if (t.kind != named_task::NONE && reply.empty())
        send_undiscovered(sock, from, t.text);
    else if (reply.empty())
        kest_send_info(sock, from, "Couldn't make the status reply", 0);
    else
        kest_send_ask(sock, from, reply.c_str());
}

// Shortens the task time of the torrent at `index` to 2 passes, if it is
// still the torrent the request named.
bool shorten_task_time(int index, const uint8_t *hash)
{
    kest_torrent_lockLock(h);
    bool same = index < h->torrentCount && memcmp(h->torrents[index]->info.hash, hash, 20) == 0;
    if (same)
        kest_set_time(h, index, 2);
    kest_torrent_lockUnlock(h);
    return same;
}

void handle_del(int sock, const struct sockaddr_in *from, json_t *req, const char *text)
{
    named_task t;
    if (!read_named_task(sock, from, req, text, &t))
        return;
    if (t.kind == named_task::NONE) {
        kest_send_info(sock, from, parse_failure(text).c_str(), 1);
        return;
    }
    if (t.kind == named_task::HASH)
        printf("magnet_sha1 = %s.\n", t.text);
    if (t.index >= 0 && shorten_task_time(t.index, t.hash)) {
        std::string msg = "task " + kest_echo_text(t.text) + " del";
        kest_send_info(sock, from, msg.c_str(), 1);
    } else {
        send_undiscovered(sock, from, t.text);
    }
}

// Extra peer addresses for a torrent. The torrent is named by its 40-digit
// hash text, like in the other commands. Never replies.
void handle_peer(json_t *req)
{
    json_t *hash = json_object_get(req, "h");
    json_t *list = json_object_get(req, "peer_list");
    if (!json_is_string(hash) || !json_is_array(list) || json_array_size(list) == 0)
        return;
    const char *hash_text = json_string_value(hash);
    if (!ks_is_hash_text(hash_text))
        return;
    uint8_t raw[20];
    ks_strtohex(raw, hash_text, 20);
    if (!h)
        return;
    // The handle lock is held throughout, so that a close meanwhile cannot
    // free the torrent under the additions.
    kest_torrent_lockLock(h);
    tr_torrent_t *tor = torrent_with_hash(raw);
    size_t i;
    json_t *item;
    if (tor) {
        json_array_foreach(list, i, item) {
            json_t *ip = json_object_get(item, "ip");
            json_t *port = json_object_get(item, "port");
            if (json_is_integer(ip) && json_is_integer(port))
                kest_from_dht_addr(tor, (uint32_t)json_integer_value(ip), (uint16_t)json_integer_value(port));
        }
    }
    kest_torrent_lockUnlock(h);
}

// Sources whose refused datagrams have been logged. The first refusal of
// each source is logged; the list is bounded, so a flood from forged
// sources costs a fixed amount of memory and at most one line more.
class refusal_log {
public:
    void refused(const struct sockaddr_in &from)
    {
        const uint32_t addr = from.sin_addr.s_addr;
        for (int i = 0; i < count_; i++)
            if (seen_[i] == addr)
                return;
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        if (count_ < KEST_COMMAND_REFUSED_LOGGED) {
            seen_[count_++] = addr;
            fprintf(stderr, "kestd: refused a command from %s: only loopback and KEST_COMMAND_ALLOW may command "
                            "this node\n", text);
        } else if (!overflowed_) {
            overflowed_ = true;
            fprintf(stderr, "kestd: refused a command from %s; refusals from further sources are not logged\n",
                    text);
        }
    }

private:
    uint32_t seen_[KEST_COMMAND_REFUSED_LOGGED] = {};
    int count_ = 0;
    bool overflowed_ = false;
};

}  // namespace

int kest_command_sender_allowed(const kest_settings_t *s, const struct sockaddr_in *from)
{
    if (from->sin_family != AF_INET)
        return 0;
    const uint32_t addr = ntohl(from->sin_addr.s_addr);
    if ((addr >> 24) == 127)
        return 1;
    for (int i = 0; i < s->command_allow_count; i++)
        if ((addr & s->command_allow[i].mask) == s->command_allow[i].addr)
            return 1;
    return 0;
}

void kest_handle_command(int sock, const struct sockaddr_in *from, const char *text)
{
    json_error_t err;
    json_t *req = json_loads(text, 0, &err);
    if (!req) {
        char msg[KEST_ECHO_MAX];
        snprintf(msg, sizeof msg, "Couldn't parse response: error on line %d: %s", err.line, err.text);
        kest_send_info(sock, from, msg, 0);
        return;
    }
    json_t *q = json_object_get(req, "q");
    const char *cmd = json_is_string(q) ? json_string_value(q) : "";
    if (strcasecmp(cmd, "down") == 0)
        kest_task_down(sock, from, req);
    else if (strcasecmp(cmd, "ask") == 0)
        handle_ask(sock, from, req, text);
    else if (strcasecmp(cmd, "stat") == 0)
        handle_stat(sock, from, req, text);
    else if (strcasecmp(cmd, "del") == 0)
        handle_del(sock, from, req, text);
    else if (strcasecmp(cmd, "peer") == 0)
        handle_peer(req);
    else
        kest_send_info(sock, from, "Unrecognized commands", 0);
    json_decref(req);
}

void kest_udp_command(void)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        perror("Creatingsocket failed.");
        return;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons((uint16_t)kest_settings()->command_port);
    // No address reuse: the start-up check of a second daemon must fail.
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        printf("\33[0;32;31mBind()error.\n\33[0m");
        fflush(stdout);
        exit(KEST_EXIT_FAILED_START);
    }
    printf("\33[0;32;31msrever start success.\n\33[0m");
    g_command_sock = sock;
    static char buf[KEST_COMMAND_MAX + 1];
    refusal_log refusals;
    while (!g_command_stop) {
        struct timeval wait = {KEST_COMMAND_WAIT_S, 0};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        struct sockaddr_in from;
        memset(&from, 0, sizeof from);
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(sock, buf, KEST_COMMAND_MAX, 0, reinterpret_cast<struct sockaddr *>(&from), &len);
        if (g_command_stop)
            break;
        if (n < 0 || len < sizeof from || from.sin_family != AF_INET)
            continue;
        // Any host that can reach the port could command the node, and
        // replies to a forged source would amplify: others get nothing.
        if (!kest_command_sender_allowed(kest_settings(), &from)) {
            refusals.refused(from);
            continue;
        }
        buf[n] = '\0';
        printf("\33[0;32;31mrecv cmd: %s\n\33[0m", buf);
        kest_handle_command(sock, &from, buf);
    }
    // The fetch worker and task threads reply on this socket; the worker
    // starts task threads, so it ends first.
    kest_fetch_stop();
    kest_task_wait_idle();
    g_command_sock = -1;
    close(sock);
    // A stop ends this run (or the next, when it came first), not every
    // later one: the channel can be run again in the same process.
    g_command_stop = false;
}

void kest_udp_command_stop(void)
{
    g_command_stop = true;
    // A .torrent fetch in hand ends within a second (its partial file is
    // removed, its reply still goes out).
    kest_http_stop_transfers(1);
    // Only the receiving side: it wakes the receive at once, and replies of
    // the request in hand and of task threads can still be sent.
    int sock = g_command_sock.load();
    if (sock >= 0)
        shutdown(sock, SHUT_RD);
}
