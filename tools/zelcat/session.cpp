#include "tools/zelcat/session.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <inttypes.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/settings.h"
#include "engine/platform.h"
#include "transport/ks_kcp_bind.h"
#include "transport/ks_stun.h"
#include "transport/ks_turn.h"
#include "zelconnect/zelconnect.h"

namespace {

enum : char { FRAME_DATA = 'D', FRAME_END = 'E' };
const int FRAME_PAYLOAD = ZEL_KCP_PIECE - 1;
const int STDIN_CHUNK = 64 * 1024;
const int WAKE_MS = 100;
// The library gives up on a connect within 20 s (no answer) or 15 s of
// punching; this only bounds the wait should no event come at all.
const int CONNECT_BOUND_S = 60;
// After a good end the connection stays open this long, so that a lost ACK
// of the peer's last frame is answered when it sends it again.
const int LINGER_MS = 1000;
// A node is ready once NAT detection has run and its socket pool holds a
// socket, as on a node that has been running for a while; at most this long.
const int READY_BOUND_S = 30;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("zelcat: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

std::string addr_text(const struct sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

struct session {
    std::mutex m;
    std::condition_variable cv;
    zel_connect_t *conn = nullptr;
    bool listening = false;
    bool failed = false;
    int fail_event = 0;
    std::string fail_peer;
    bool fail_had_candidates = false;
    bool peer_ended = false;
    bool closed = false;
    uint64_t connected_at = 0;
    uint64_t first_data_at = 0;
    uint64_t peer_end_at = 0;
    uint64_t received = 0;
    int out_fd = -1;
};

// Records of other nodes' connects come to the context's callback without
// user data, so the callbacks find the session here.
session *g_session;

void write_all(session *s, const char *data, size_t length)
{
    while (length > 0 && s->out_fd >= 0) {
        ssize_t n = write(s->out_fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Nobody reads our output any more; the data is dropped.
            close(s->out_fd);
            s->out_fd = -1;
            return;
        }
        data += n;
        length -= (size_t)n;
    }
}

// Event loop thread. Every call, the ticks included, may mean that the
// window moved, so the main thread is woken.
int on_read(zel_connect_t *, void *usrdata, char *data, int length)
{
    auto *s = static_cast<session *>(usrdata);
    std::lock_guard<std::mutex> hold(s->m);
    if (length > 0 && data[0] == FRAME_DATA) {
        if (!s->first_data_at)
            s->first_data_at = zel_date();
        s->received += (uint64_t)(length - 1);
        write_all(s, data + 1, (size_t)(length - 1));
    } else if (length > 0 && data[0] == FRAME_END && !s->peer_ended) {
        s->peer_ended = true;
        s->peer_end_at = zel_date();
        if (s->out_fd >= 0)
            close(s->out_fd);
        s->out_fd = -1;
    }
    s->cv.notify_all();
    return 0;
}

void on_close(zel_connect_t *, void *usrdata)
{
    auto *s = static_cast<session *>(usrdata);
    std::lock_guard<std::mutex> hold(s->m);
    s->closed = true;
    s->cv.notify_all();
}

std::string list_candidates(const struct sockaddr_in *c);

void say_candidates(const zel_connect_t *conn)
{
    say("local candidates: %s", list_candidates(conn->local_candidates).c_str());
    say("remote candidates: %s", list_candidates(conn->remote_candidates).c_str());
}

bool is_failure(int event)
{
    return event == ZEL_EVENT_ERROR || event == ZEL_EVENT_REFUSED || event == ZEL_EVENT_TIMEOUT;
}

// The connection callback: ours (connecting) or the context's (waiting). A
// pending connect's time-out comes with the library lock held, so nothing
// here calls back into the library for our own connect; the main thread
// ends it.
void on_event(zel_connect_t *conn, int event, void *)
{
    session *s = g_session;
    std::unique_lock<std::mutex> hold(s->m);
    bool ours = conn == s->conn || (!s->conn && !s->listening);
    if (event == ZEL_EVENT_CONNECTED && !s->conn) {
        s->conn = conn;
        s->connected_at = zel_date();
        zel_set_userdata(conn, s);
        zel_event_setcb(conn, on_read, on_close);
        s->cv.notify_all();
        return;
    }
    if (event == ZEL_EVENT_CONNECTED || (is_failure(event) && !ours)) {
        // Another node's connect while we serve one, or one that failed while
        // we wait: it is ended here (its callback runs without the lock).
        hold.unlock();
        if (is_failure(event)) {
            say("a connect from %s failed (event %d)", conn->peer_id, event);
            say_candidates(conn);
        }
        zel_disconnect(conn);
        return;
    }
    if (is_failure(event) && !s->failed) {
        s->failed = true;
        s->fail_event = event;
        s->fail_peer = conn->peer_id;
        s->fail_had_candidates = conn->remote_candidates[0].sin_port != 0;
        if (!s->conn)
            s->conn = conn;
        s->cv.notify_all();
    }
}

std::string self_id(const zelcat_session_options *o)
{
    if (o->self_id)
        return o->self_id;
    char mac[32] = "";
    kest_get_mac(mac);
    return mac;
}

// Standard output carries the data: the library's debug lines go to standard
// error (-v) or nowhere. Returns the descriptor of the real standard output.
int keep_stdout_for_data(bool verbose)
{
    fflush(stdout);
    int data_fd = dup(1);
    int sink = verbose ? dup(2) : open("/dev/null", O_WRONLY);
    if (sink >= 0) {
        dup2(sink, 1);
        close(sink);
    }
    return data_fd;
}

std::string list_candidates(const struct sockaddr_in *c)
{
    std::string text;
    int i = 0;
    for (; i < ZEL_CANDIDATE_MAX && c[i].sin_port != 0 && i < 2; i++)
        text += (text.empty() ? "" : " ") + addr_text(c[i]);
    int predicted = 0;
    for (int k = i; k < ZEL_CANDIDATE_MAX && c[k].sin_port != 0; k++)
        predicted++;
    if (predicted)
        text += ", predicted " + addr_text(c[i]) + ".." + std::to_string(ntohs(c[i + predicted - 1].sin_port)) + " (" +
                std::to_string(predicted) + ")";
    return text.empty() ? "none" : text;
}

std::string path_taken(const zel_connect_t *conn)
{
    if (zel_connect_path(conn, nullptr, nullptr) == 1)
        return "relay, through our TURN relay " + addr_text(static_cast<ks_turn_t *>(conn->relay)->relayed) +
               " to the peer at " + addr_text(conn->remote_addr);
    if (ks_turn_is_server_ip(conn->remote_addr.sin_addr.s_addr))
        return "relay, straight to the peer's TURN relay " + addr_text(conn->remote_addr);
    static const char *const kinds[] = {"the peer's local address", "the peer's public address"};
    std::string direct = "direct, ";
    for (int i = 0; i < ZEL_CANDIDATE_MAX && conn->remote_candidates[i].sin_port != 0; i++) {
        const struct sockaddr_in &c = conn->remote_candidates[i];
        if (c.sin_port == conn->remote_addr.sin_port && c.sin_addr.s_addr == conn->remote_addr.sin_addr.s_addr)
            return direct + addr_text(conn->remote_addr) + " (remote candidate " + std::to_string(i + 1) + ", " +
                   (i < 2 ? kinds[i] : "a predicted port") + ")";
    }
    return direct + addr_text(conn->remote_addr) + " (not among the candidates: the peer's NAT mapped it anew)";
}

void describe(const zel_connect_t *conn, uint64_t since)
{
    say("connected: %s (%s)", conn->peer_id, conn->passive ? "it connected to us" : "we connected");
    say("connect time: %" PRIu64 " ms", zel_date() - since);
    int type = zel_get_nat(nullptr);
    say("nat type: %d %s", type, zel_nat_label(type));
    say_candidates(conn);
    say("path: %s", path_taken(conn).c_str());
}

std::string failure_reason(const session &s, const char *peer)
{
    std::string node = s.fail_peer.empty() ? (peer ? peer : "the node") : s.fail_peer;
    if (s.connected_at)
        return "connection lost: nothing received from " + node + " for 20 s";
    switch (s.fail_event) {
    case ZEL_EVENT_TIMEOUT:
        return s.fail_had_candidates
                   ? "no greeting from " + node + " within 15 s of punching: the NATs on the way let no punch through"
                   : "no answer from " + node +
                         " within 20 s (not announced on the signaling server, or its answer did not come)";
    case ZEL_EVENT_ERROR:
        return "the connection to " + node + " could not be made (socket, bind or KCP)";
    case ZEL_EVENT_REFUSED:
        return node + " refused the connect";
    default:
        return "the connect to " + node + " failed (event " + std::to_string(s.fail_event) + ")";
    }
}

// One frame: 1 queued, 0 not now (the library's send queue holds its most:
// ZEL_SEND_FULL), -1 failed.
int send_frame(zel_connect_t *conn, char type, const char *data, int length)
{
    char frame[ZEL_KCP_PIECE];
    frame[0] = type;
    if (length > 0)
        memcpy(frame + 1, data, (size_t)length);
    int64_t n = zel_send_data(conn, frame, length + 1, nullptr);
    if (n == ZEL_SEND_FULL)
        return 0;
    return n == length + 1 ? 1 : -1;
}

class piping {
public:
    piping(session *s, zel_connect_t *conn) : s_(s), conn_(conn) {}

    // Pipes until both ends have ended their input and ours is all
    // acknowledged (true), or the connection fails (false).
    bool run(uint64_t *sent)
    {
        std::vector<char> buf(STDIN_CHUNK);
        bool input_open = true;
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(s_->m);
                if (s_->failed)
                    return false;
                if (!input_open && s_->peer_ended && zel_kcp_waiting(conn_) == 0)
                    return true;
                // Segments queued or unacknowledged before reading more
                // input: two of the connection's windows.
                if (!input_open || zel_kcp_waiting(conn_) > zel_kcp_send_backlog_max(conn_)) {
                    s_->cv.wait_for(hold, std::chrono::milliseconds(WAKE_MS));
                    continue;
                }
            }
            struct pollfd p = {0, POLLIN, 0};
            int ready = poll(&p, 1, WAKE_MS);
            if (ready < 0 && errno != EINTR)
                input_open = end_input();
            if (ready <= 0)
                continue;
            ssize_t n = read(0, buf.data(), buf.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                input_open = end_input();
                continue;
            }
            for (ssize_t at = 0; at < n; at += FRAME_PAYLOAD) {
                int len = (int)(n - at < FRAME_PAYLOAD ? n - at : FRAME_PAYLOAD);
                if (!send_waiting(FRAME_DATA, buf.data() + at, len))
                    return false;
                *sent += (uint64_t)len;
            }
        }
    }

private:
    // Sends one frame, waiting while the send queue is full; false when the
    // connection failed meanwhile or the send did.
    bool send_waiting(char type, const char *data, int length)
    {
        for (;;) {
            int r = send_frame(conn_, type, data, length);
            if (r != 0)
                return r > 0;
            std::unique_lock<std::mutex> hold(s_->m);
            if (s_->failed)
                return false;
            s_->cv.wait_for(hold, std::chrono::milliseconds(WAKE_MS));
        }
    }
    bool end_input()
    {
        send_waiting(FRAME_END, nullptr, 0);
        return false;
    }
    session *s_;
    zel_connect_t *conn_;
};

// Waits for the session's connection or its failure; false on a failure or
// when the time runs out (reason printed).
bool wait_for_connection(session *s, const zelcat_session_options *o)
{
    int bound_s = o->peer_id ? CONNECT_BOUND_S : o->wait_s;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bound_s);
    std::unique_lock<std::mutex> hold(s->m);
    while (!s->failed && !s->connected_at) {
        if (bound_s && std::chrono::steady_clock::now() >= deadline)
            break;
        s->cv.wait_for(hold, std::chrono::milliseconds(WAKE_MS));
    }
    if (s->connected_at)
        return true;
    if (s->failed) {
        say("failed: %s", failure_reason(*s, o->peer_id).c_str());
        if (s->conn)
            say_candidates(s->conn);
    }
    else if (o->peer_id)
        say("failed: no outcome of the connect to %s within %d s", o->peer_id, bound_s);
    else
        say("failed: no connect came within %d s", bound_s);
    return false;
}

// Ends our connection (the main thread: no library lock is held here) and
// waits briefly for its close.
void end_connection(session *s)
{
    zel_connect_t *conn;
    {
        std::lock_guard<std::mutex> hold(s->m);
        conn = s->conn;
        s->conn = nullptr;
    }
    if (!conn)
        return;
    bool notified = conn->close_cb != nullptr;
    zel_disconnect(conn);
    if (!notified)
        return;  // closed at once, or closes on the loop before zel_shutdown ends it
    std::unique_lock<std::mutex> hold(s->m);
    s->cv.wait_for(hold, std::chrono::seconds(2), [s] { return s->closed; });
}

// Waits until the node is ready (NAT type known, a pooled socket) and says so.
void wait_until_ready()
{
    uint64_t start = zel_date();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(READY_BOUND_S);
    while (zel_pooled_sockets(ks_get_ctx()) == 0 && std::chrono::steady_clock::now() < deadline)
        g_usleep(WAKE_MS * 1000);
    if (zel_pooled_sockets(ks_get_ctx()) == 0) {
        say("not ready after %d s: no pooled socket (no STUN server answered?); going on without", READY_BOUND_S);
        return;
    }
    int type = zel_get_nat(nullptr);
    say("ready: nat type %d %s after %" PRIu64 " ms", type, zel_nat_label(type), zel_date() - start);
}

int start_signaling()
{
    const kest_settings_t *st = kest_settings();
    auto *info = static_cast<zel_signal_t *>(g_malloc0(sizeof(zel_signal_t)));
    info->ctx = ks_get_ctx();
    info->port = (uint16_t)st->signal_port;
    snprintf(info->host, sizeof info->host, "%s", st->signal_host);
    snprintf(info->path, sizeof info->path, "/ws");
    if (zel_signal_init(info) == 0)
        return 0;
    say("failed: the signaling server %s:%d did not answer within 10 s (KEST_SIGNAL_HOST, KEST_SIGNAL_PORT)",
        st->signal_host, st->signal_port);
    return -1;
}

}  // namespace

int zelcat_run_session(const zelcat_session_options *o)
{
    signal(SIGPIPE, SIG_IGN);
    session s;
    s.listening = o->peer_id == nullptr;
    g_session = &s;
    s.out_fd = keep_stdout_for_data(o->verbose);
    std::string self = self_id(o);
    if (self.empty()) {
        say("failed: no node id (give --self ID, or set KEST_MAC)");
        return -1;
    }
    // One context per process: the library's own (ks_get_ctx).
    ks_set_ctx(zel_init());
    auto *ctx = ks_get_ctx();
    if (!ctx) {
        say("failed: the connection library could not start");
        return -1;
    }
    zel_set_ctx_id(ctx, self.c_str());
    set_id(self.c_str());
    if (s.listening)
        zel_connect_setcb(ctx, on_event);
    int rc = -1;
    uint64_t sent = 0;
    uint64_t started = zel_date();
    if (start_signaling() == 0) {
        say("node: %s", self.c_str());
        wait_until_ready();
        bool up = false;
        if (s.listening) {
            say("waiting for a connect");
            up = wait_for_connection(&s, o);
        } else {
            say("connecting to %s", o->peer_id);
            started = zel_date();
            int started_rc = zel_connect(ctx, o->peer_id, ZEL_PROTOCOL_KCP, 1, on_event, &s);
            if (started_rc != 0)
                say("failed: the connect did not start (%d)", started_rc);
            else
                up = wait_for_connection(&s, o);
        }
        if (up) {
            zel_connect_t *conn = s.conn;
            describe(conn, conn->passive ? conn->created_ms : started);
            piping pipe(&s, conn);
            bool good = pipe.run(&sent);
            if (good) {
                std::unique_lock<std::mutex> hold(s.m);
                s.cv.wait_for(hold, std::chrono::milliseconds(LINGER_MS), [&s] { return s.failed; });
                rc = 0;
            } else {
                std::lock_guard<std::mutex> hold(s.m);
                say("failed: %s", failure_reason(s, o->peer_id).c_str());
            }
            std::lock_guard<std::mutex> hold(s.m);
            uint64_t took = s.peer_end_at > s.first_data_at && s.first_data_at ? s.peer_end_at - s.first_data_at : 0;
            say("sent: %" PRIu64 " bytes", sent);
            say("received: %" PRIu64 " bytes in %" PRIu64 " ms", s.received, took);
            uint64_t relayed_in = 0, relayed_out = 0;
            if (zel_connect_path(conn, &relayed_in, &relayed_out) == 1)
                say("relayed: %" PRIu64 " bytes in, %" PRIu64 " bytes out", relayed_in, relayed_out);
        }
    }
    end_connection(&s);
    zel_shutdown(ctx);
    ks_set_ctx(nullptr);
    g_session = nullptr;
    if (s.out_fd >= 0)
        close(s.out_fd);
    return rc;
}
