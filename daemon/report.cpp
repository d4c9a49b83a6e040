#include "daemon/report.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <jansson.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "common/clock.h"
#include "common/settings.h"
#include "daemon/http.h"
#include "daemon/state.h"

int prv_upload_info;
uint64_t g_prv_time;

namespace {

// The counters since the last report the monitor accepted. int, because
// "sb" and "rb" are signed decimal numbers; they wrap like the sums.
std::mutex g_counter_lock;
unsigned g_sent, g_received;
int g_monitor_port = KEST_MONITOR_PORT_FIRST;

// Connects a non-blocking TCP socket to 127.0.0.1:port, retrying while the
// connect is in progress. Returns the socket, -2 when no socket could be
// made, or -1 when this port failed.
int connect_monitor(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -2;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    for (int tries = 0; tries < KEST_TRAFFIC_CONNECT_TRIES; tries++) {
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 || errno == EISCONN)
            return fd;
        // EALREADY is the same handshake still under way on a retry.
        if (errno != EINPROGRESS && errno != EINTR && errno != EALREADY)
            break;
        g_usleep(KEST_TRAFFIC_CONNECT_GAP_MS * 1000);
    }
    close(fd);
    return -1;
}

// True when the monitor's reply names success within its first 255 bytes.
bool monitor_accepted(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    int rc = poll(&p, 1, KEST_TRAFFIC_REPLY_WAIT_MS);
    if (rc < 0) {
        perror("select");
        return false;
    }
    if (rc == 0) {
        printf("timeout\n");
        return false;
    }
    char reply[KEST_TRAFFIC_REPLY_MAX + 1];
    ssize_t n = recv(fd, reply, KEST_TRAFFIC_REPLY_MAX, 0);
    if (n <= 0)
        return false;
    reply[n] = '\0';
    return strstr(reply, "HTTP/1.1 200 OK") != nullptr;
}

void *traffic_thread(void *)
{
    if (g_prv_time == 0)
        g_prv_time = kest_now_ms();
    for (;;) {
        kest_find_update_count();
        kest_traffic_cycle();
        g_usleep((gulong)kest_settings()->traffic_period_ms * 1000);
    }
    return nullptr;
}

json_t *json_text(const char *text)
{
    json_t *v = json_string(text);
    return v ? v : json_string("");
}

json_t *entry(json_t *name, json_int_t v, json_int_t p)
{
    json_t *o = json_object();
    json_object_set_new(o, "n", name);
    json_object_set_new(o, "v", json_integer(v));
    json_object_set_new(o, "p", json_integer(p));
    return o;
}

}  // namespace

void set_bytes(uint32_t uploaded, uint32_t downloaded)
{
    std::lock_guard<std::mutex> guard(g_counter_lock);
    g_sent += uploaded;
    g_received += downloaded;
}

void kest_traffic_counters(int *sent, int *received)
{
    std::lock_guard<std::mutex> guard(g_counter_lock);
    *sent = (int)g_sent;
    *received = (int)g_received;
}

int kest_traffic_cycle(void)
{
    unsigned sent, received;
    {
        std::lock_guard<std::mutex> guard(g_counter_lock);
        sent = g_sent;
        received = g_received;
    }
    char msg[160];
    int len = snprintf(msg, sizeof msg, "GET method {\"cmd\":\"traffic\", \"cp\":\"webrtc\", \"sb\":%d, \"rb\":%d}",
                       (int)sent, (int)received);
    if (g_monitor_port >= KEST_MONITOR_PORT_END)
        g_monitor_port = KEST_MONITOR_PORT_FIRST;
    for (; g_monitor_port < KEST_MONITOR_PORT_END; g_monitor_port++) {
        int fd = connect_monitor(g_monitor_port);
        if (fd == -2)
            return -1;
        if (fd < 0)
            continue;
        if (send(fd, msg, (size_t)len, MSG_NOSIGNAL) != len) {
            close(fd);
            return -1;
        }
        bool ok = monitor_accepted(fd);
        close(fd);
        if (ok) {
            // Only what was reported is taken off: bytes added since the
            // message was made stay for the next one.
            std::lock_guard<std::mutex> guard(g_counter_lock);
            g_sent -= sent;
            g_received -= received;
            return g_monitor_port;
        }
    }
    return -1;
}

void traffic_main(tr_handle_t *)
{
    GThread *t = g_thread_try_new("traffic", traffic_thread, nullptr, nullptr);
    if (t)
        g_thread_unref(t);
}

void kest_find_update_count(void)
{
    int now_count = __atomic_load_n(&g_upload_info, __ATOMIC_RELAXED);
    if (now_count == 0)
        return;
    if (prv_upload_info == 0) {
        prv_upload_info = now_count;
        return;
    }
    uint64_t now = kest_now_ms();
    if (now_count != prv_upload_info) {
        prv_upload_info = now_count;
        g_prv_time = now;
        return;
    }
    if (now > g_prv_time && now - g_prv_time > KEST_REPORT_WATCHDOG_MS) {
        // With a torrent still open the supervision loop should be
        // reporting: it is stuck, a fault a service manager restarts. With
        // none open the node is idle and ends on purpose. The count is read
        // without the handle lock, which a stuck loop may hold.
        int open = h ? __atomic_load_n(&h->torrentCount, __ATOMIC_RELAXED) : 0;
        // _exit: the other threads still run, and exit's clean-up of
        // process-wide objects under them could crash and turn either end
        // into a different status.
        fflush(stdout);
        fflush(stderr);
        _exit(open > 0 ? KEST_EXIT_STALLED : KEST_EXIT_OK);
    }
}

char *kest_machine_report_text(const tr_stat_t *st, int count)
{
    char mac[32] = "";
    if (kest_get_mac(mac) != 0)
        mac[0] = '\0';
    json_t *root = json_object();
    json_object_set_new(root, "mac", json_text(mac));
    json_object_set_new(root, "pf", json_string("zel_p2p"));
    json_object_set_new(root, "cu", json_integer(4));
    json_object_set_new(root, "mt", json_integer(100000));
    json_object_set_new(root, "bf", json_integer(100000));
    json_object_set_new(root, "mf", json_integer(100000));
    json_object_set_new(root, "ca", json_integer(100000));
    json_t *ps = json_array();
    json_array_append_new(ps, entry(json_text(st->info.name), (json_int_t)st->uploaded, (json_int_t)st->downloaded));
    json_array_append_new(ps, entry(json_string("p2p_completion"), count, (st->status & TR_STATUS_SEED) ? 1 : 0));
    json_object_set_new(root, "ps", ps);
    char *text = json_dumps(root, JSON_INDENT(3) | JSON_PRESERVE_ORDER);
    json_decref(root);
    return text;
}

void kest_post_machine_report(const tr_stat_t *st, int count)
{
    __atomic_add_fetch(&g_upload_info, 1, __ATOMIC_RELAXED);
    char *text = kest_machine_report_text(st, count);
    if (!text)
        return;
    char url[320];
    snprintf(url, sizeof url, "http://%s:%d/v1/node/machine", kest_settings()->report_host, KEST_REPORT_PORT);
    const char *headers[] = {"Content-Type: application/json", "Cache-Control: no-cache", nullptr};
    char answer[4096];
    int status = kest_curl_cmd("POST", url, headers, text, (long)strlen(text), answer, sizeof answer, 1);
    if (status != 200)
        printf("recv %d\n", status);
    fprintf(stderr, "%s\n", text);
    free(text);
}
