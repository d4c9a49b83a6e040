#define ZEL_SOURCE "zelconnect/ks_websocket"

#include "zelconnect/ks_websocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <jansson.h>
#include <libwebsockets.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "common/settings.h"
#include "zelconnect/ks_candidates.h"
#include "zelconnect/ks_signal_worker.h"
#include "zelconnect/ks_transport.h"
#include "zelconnect/ks_event.h"
#include "zelconnect/ks_public.h"
#include "zelconnect/ks_websocket_test.h"

using namespace zel_core;

namespace {

const char PROTOCOL_NAME[] = "my-echo-protocol";
const size_t PER_SESSION_BYTES = 204;
const gulong RECONNECT_PAUSE_MS = 2000;
const gulong STOP_POLL_MS = 50;
const int INIT_WAIT_STEPS = 20;
const gulong INIT_WAIT_STEP_MS = 500;
const lws_usec_t SERVICE_TICK_US = 50 * LWS_US_PER_MS;
const json_int_t ANNOUNCE_TIMEOUT = 4294967295LL;
// Texts waiting for one connection, in number and in bytes (a candidate
// message is 1 to 3 KiB): a small device holds at most 64 KiB for a stalled
// connection, which beyond that drops new messages as if it were down.
const guint OUTBOX_MAX = 64;
const size_t OUTBOX_BYTES_MAX = 64 * 1024;

// Connection state values.
enum { WS_UP = 0, WS_CLOSED = 1, WS_ERROR = 2 };

// The client state of one websocket connection, owned by the signaling
// thread for the connection's life.
struct ws_client {
    zel_ctx_t *ctx = nullptr;
    struct lws_context *lws_ctx = nullptr;
    int state = WS_UP;
    int writable = 0;
    struct lws *wsi = nullptr;    // the connection while it is alive
    struct lws *g_wsi = nullptr;  // handed over to the loop, which moves it into ctx->wsi
    bool handed = false;
    lws_sorted_usec_list_t tick = {};
    zel_signal_rx_t rx = {};
};

int load_flag(const int *flag)
{
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}

// Sleeps ms in short steps, returning early once signal_stop is raised.
void pause_unless_stopped(zel_ctx_t *ctx, gulong ms)
{
    for (gulong waited = 0; waited < ms && !load_flag(&ctx->signal_stop); waited += STOP_POLL_MS)
        g_usleep(STOP_POLL_MS * 1000);
}

void quiet_lws_once()
{
    static std::once_flag once;
    std::call_once(once, [] { lws_set_log_level(LLL_ERR, nullptr); });
}

// Queues a malloc'd text for the signaling connection and wakes its thread;
// takes the text. -1 (text freed) when no connection is writable.
//
// The server relays nothing from or to a node before its announce, and the
// announce may wait for a STUN run while a connect's candidates are ready:
// so an announce goes to the head of the queue, and nothing is written on a
// connection before its first announce has been queued.
int queue_text(zel_ctx_t *ctx, char *text, bool announce)
{
    int rc = -1;
    const size_t bytes = strlen(text);
    ZEL_LOCK(&ctx->mutex);
    if (ctx->wsi && ctx->lws_context && g_queue_get_length(ctx->outbox) < OUTBOX_MAX
        && ctx->outbox_bytes + bytes <= OUTBOX_BYTES_MAX) {
        ctx->outbox_bytes += bytes;
        if (announce) {
            g_queue_push_head(ctx->outbox, text);
            ctx->announced = 1;
        } else {
            g_queue_push_tail(ctx->outbox, text);
        }
        lws_cancel_service(ctx->lws_context);
        text = nullptr;
        rc = 0;
    }
    ZEL_UNLOCK(&ctx->mutex);
    free(text);
    return rc;
}

void drop_outbox_locked(zel_ctx_t *ctx)
{
    while (!g_queue_is_empty(ctx->outbox))
        free(g_queue_pop_head(ctx->outbox));
    ctx->outbox_bytes = 0;
}

// The connection is gone: nothing more may be written on it.
void connection_lost(ws_client *c, int state)
{
    c->state = state;
    ZEL_LOCK(&c->ctx->mutex);
    if (c->wsi && c->ctx->wsi == c->wsi) {
        c->ctx->wsi = nullptr;
        drop_outbox_locked(c->ctx);
    }
    ZEL_UNLOCK(&c->ctx->mutex);
    c->wsi = nullptr;
    c->g_wsi = nullptr;
}

void write_next(ws_client *c, struct lws *wsi)
{
    char *text = nullptr;
    bool more = false;
    ZEL_LOCK(&c->ctx->mutex);
    if (c->ctx->wsi == wsi && c->ctx->announced) {
        text = static_cast<char *>(g_queue_pop_head(c->ctx->outbox));
        if (text)
            c->ctx->outbox_bytes -= strlen(text);
        more = !g_queue_is_empty(c->ctx->outbox);
    }
    ZEL_UNLOCK(&c->ctx->mutex);
    if (text) {
        zel_websocket_write_data(wsi, text);
        free(text);
    }
    if (more)
        lws_callback_on_writable(wsi);
}

int zel_websocket_callback(struct lws *wsi, enum lws_callback_reasons reason, void *, void *in, size_t len)
{
    auto *c = wsi ? static_cast<ws_client *>(lws_context_user(lws_get_context(wsi))) : nullptr;
    if (!c)
        return 0;
    switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        connection_lost(c, WS_ERROR);
        printf("deconnect %d\n", 1);
        break;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        c->wsi = wsi;
        if (!c->writable)
            lws_callback_on_writable(wsi);
        break;
    case LWS_CALLBACK_CLIENT_CLOSED:
    case LWS_CALLBACK_CLOSED:
        connection_lost(c, WS_CLOSED);
        break;
    case LWS_CALLBACK_CLIENT_RECEIVE:
        // A message may arrive in several pieces; it has ended when its
        // final frame has no payload left.
        zel_signal_frame(&c->rx, static_cast<const char *>(in), in ? len : 0, lws_frame_is_binary(wsi),
                         lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0);
        break;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
        c->writable = 1;
        if (!c->handed)
            c->g_wsi = wsi;
        write_next(c, wsi);
        break;
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED: {
        ZEL_LOCK(&c->ctx->mutex);
        bool waiting = c->wsi && c->ctx->wsi == c->wsi && c->ctx->announced && !g_queue_is_empty(c->ctx->outbox);
        ZEL_UNLOCK(&c->ctx->mutex);
        if (waiting)
            lws_callback_on_writable(c->wsi);
        break;
    }
    default:
        break;
    }
    return 0;
}

// Keeps lws_service returning every 50 ms, so that the loop sees the
// re-announce time and signal_stop.
void service_tick(lws_sorted_usec_list_t *sul)
{
    ws_client *c = lws_container_of(sul, ws_client, tick);
    lws_sul_schedule(c->lws_ctx, 0, &c->tick, service_tick, SERVICE_TICK_US);
}

void start_announce(zel_ctx_t *ctx)
{
    zel_worker_start(ctx, "zel_announce_node", zel_announce_node, ctx);
}

struct lws *connect_client(struct lws_context *lws_ctx, const char *host, const char *path, int port,
                           char *host_header, size_t host_header_size)
{
    snprintf(host_header, host_header_size, "%s:%d", host, port);
    struct lws_client_connect_info info;
    memset(&info, 0, sizeof info);
    info.context = lws_ctx;
    info.address = host;
    info.port = port;
    info.ssl_connection = kest_settings()->signal_tls ? LCCSCF_USE_SSL : 0;
    info.path = path;
    info.host = host_header;
    info.origin = nullptr;
    info.protocol = PROTOCOL_NAME;
    info.ietf_version_or_minus_one = -1;
    return lws_client_connect_via_info(&info);
}

json_t *candidate_list(const zel_connect_t *conn)
{
    json_t *list = json_array();
    for (int i = 0; i < ZEL_CANDIDATE_MAX && conn->local_candidates[i].sin_port != 0; i++) {
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &conn->local_candidates[i].sin_addr, ip, sizeof ip);
        json_t *item = json_object();
        json_object_set_new(item, "ip", json_string(ip));
        json_object_set_new(item, "port", json_integer(ntohs(conn->local_candidates[i].sin_port)));
        json_array_append_new(list, item);
    }
    return list;
}

uint64_t key_value(const uint8_t key[8])
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | key[i];
    return v;
}

json_int_t member_int(json_t *object, const char *key)
{
    return json_integer_value(json_object_get(object, key));
}

struct in_addr member_ipv4(json_t *object)
{
    struct in_addr addr = {};
    const char *text = json_string_value(json_object_get(object, "ip"));
    // Not dotted IPv4 text: address 0, which counts as private.
    if (!text || inet_pton(AF_INET, text, &addr) != 1)
        addr.s_addr = 0;
    return addr;
}

// Reads the candidate list into msg, keeping only candidates that can be a
// peer (zel_candidate_class); true when a kept one is public, or loopback
// while this node runs on loopback.
bool read_candidates(json_t *list, zel_signal_msg_t *msg, int *count, int loopback)
{
    bool usable = false;
    size_t n = json_array_size(list);
    if (n > ZEL_CANDIDATE_MAX)
        n = ZEL_CANDIDATE_MAX;
    int kept = 0;
    for (size_t i = 0; i < n; i++) {
        json_t *item = json_array_get(list, i);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr = member_ipv4(item);
        json_int_t port = member_int(item, "port");
        sa.sin_port = htons((uint16_t)port);
        const int cls = zel_candidate_class(ntohl(sa.sin_addr.s_addr));
        if (port <= 0 || port > 65535 || cls == ZEL_CAND_NEVER || (cls == ZEL_CAND_LOOPBACK && !loopback)) {
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
            printf("candidate %s:%lld from \"%s\" dropped: no peer can be there\n", ip, (long long)port,
                   msg->peer_id);
            continue;
        }
        if (cls == ZEL_CAND_PUBLIC || cls == ZEL_CAND_LOOPBACK)
            usable = true;
        msg->remote_candidates[kept++] = sa;
    }
    *count = kept;
    return usable;
}

// Advances the scanner over one byte; true when the byte is the "}" that
// closes a top-level object.
bool scan_byte(zel_json_scan_t *s, char ch)
{
    if (s->in_string) {
        if (s->escape)
            s->escape = 0;
        else if (ch == '\\')
            s->escape = 1;
        else if (ch == '"')
            s->in_string = 0;
        return false;
    }
    // Strings exist only inside objects; a quote between objects is not one.
    if (ch == '"' && s->depth > 0)
        s->in_string = 1;
    else if (ch == '{')
        s->depth++;
    else if (ch == '}')
        return --s->depth == 0;
    return false;
}

enum { RESYNC_NONE = 0, RESYNC_SKIP_OBJECT = 1, RESYNC_SEEK_BRACE = 2 };

// Consumes bytes while resynchronising; returns how many (a '{' that ends the
// search is left for the buffer).
size_t resync_skip(zel_signal_rx_t *rx, const char *data, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        if (rx->resync == RESYNC_SKIP_OBJECT) {
            if (scan_byte(&rx->skip, data[i]))
                rx->resync = RESYNC_SEEK_BRACE;
        } else if (data[i] == '{') {
            rx->resync = RESYNC_NONE;
            return i;
        }
    }
    return length;
}

void drop_overlong(zel_signal_rx_t *rx)
{
    printf("signaling text over %d bytes without an end, dropped\n", ZEL_WSDATA_SIZE);
    memset(&rx->wsdata, 0, sizeof rx->wsdata);
    if (rx->end.depth > 0) {
        rx->resync = RESYNC_SKIP_OBJECT;
        rx->skip = rx->end;
    } else {
        rx->resync = RESYNC_SEEK_BRACE;
    }
    rx->end = zel_json_scan_t{};
}

}  // namespace

void zel_signal_set_observer(zel_ctx_t *ctx, zel_signal_observer_t fn, void *arg)
{
    ctx->signal_observer = fn;
    ctx->signal_observer_arg = arg;
}

int zel_signal_init(zel_signal_t *settings)
{
    if (!settings)
        return 1;
    zel_ctx_t *ctx = settings->ctx;
    if (!ctx) {
        g_free(settings);
        return 1;
    }
    // One signaling thread per context; the lock keeps a concurrent second
    // start and zel_signal_shutdown from missing it.
    ZEL_LOCK(&ctx->mutex);
    GThread *thread = nullptr;
    if (!ctx->signal_thread && !load_flag(&ctx->signal_stop)) {
        thread = g_thread_try_new("zel_run_thread", zel_run_thread, settings, nullptr);
        ctx->signal_thread = thread;
    }
    ZEL_UNLOCK(&ctx->mutex);
    if (!thread) {
        g_free(settings);
        return 1;
    }
    for (int step = 0; step <= INIT_WAIT_STEPS; step++) {
        ZEL_LOCK(&ctx->mutex);
        bool up = ctx->wsi != nullptr;
        ZEL_UNLOCK(&ctx->mutex);
        if (up)
            return 0;
        if (step == INIT_WAIT_STEPS || load_flag(&ctx->signal_stop))
            break;
        g_usleep(INIT_WAIT_STEP_MS * 1000);
    }
    return 1;
}

void zel_signal_shutdown(zel_ctx_t *ctx)
{
    ZEL_LOCK(&ctx->mutex);
    __atomic_store_n(&ctx->signal_stop, 1, __ATOMIC_RELEASE);
    if (ctx->lws_context)
        lws_cancel_service(ctx->lws_context);
    GThread *thread = ctx->signal_thread;
    ctx->signal_thread = nullptr;
    ZEL_UNLOCK(&ctx->mutex);
    if (thread)
        g_thread_join(thread);
}

void *zel_run_thread(void *arg)
{
    auto *settings = static_cast<zel_signal_t *>(arg);
    zel_ctx_t *ctx = settings->ctx;
    // Without TLS the token crosses the network in clear text.
    if (kest_settings()->signal_token[0] != '\0' && !kest_settings()->signal_tls)
        printf("warning: KEST_SIGNAL_TOKEN is sent without TLS; set KEST_SIGNAL_TLS=1\n");
    while (zel_connect_signal(ctx, settings->host, settings->path, settings->port) == 0) {
        pause_unless_stopped(ctx, RECONNECT_PAUSE_MS);
        if (load_flag(&ctx->signal_stop))
            break;
    }
    g_free(settings);
    return nullptr;
}

int zel_connect_signal(zel_ctx_t *ctx, const char *host, const char *path, int port)
{
    quiet_lws_once();
    ws_client client;
    client.ctx = ctx;
    zel_signal_rx_init(&client.rx, ctx, nullptr);
    // A node whose signaling server is on loopback runs on loopback (the
    // demo); only such a node takes loopback candidates.
    client.rx.loopback = zel_host_is_loopback(host);

    struct lws_protocols protocols[2];
    memset(protocols, 0, sizeof protocols);
    protocols[0].name = PROTOCOL_NAME;
    protocols[0].callback = zel_websocket_callback;
    protocols[0].per_session_data_size = PER_SESSION_BYTES;
    protocols[0].user = ctx;

    struct lws_context_creation_info info;
    memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = protocols;
    info.gid = -1;
    info.uid = -1;
    info.user = &client;
    // wss://: libwebsockets checks the server's certificate against the
    // system's trust store, or against a fleet's own CA.
    if (kest_settings()->signal_tls) {
        info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
        if (kest_settings()->signal_ca[0] != '\0')
            info.client_ssl_ca_filepath = kest_settings()->signal_ca;
    }
    struct lws_context *lws_ctx = lws_create_context(&info);
    if (!lws_ctx) {
        printf("[Main] context is NULL.\n");
        return 0;
    }
    client.lws_ctx = lws_ctx;
    char host_header[300];
    if (!connect_client(lws_ctx, host, path, port, host_header, sizeof host_header)) {
        printf("[test] l_wsi create error =%d.\n", errno);
        lws_context_destroy(lws_ctx);
        return 0;
    }
    ZEL_LOCK(&ctx->mutex);
    ctx->lws_context = lws_ctx;
    ZEL_UNLOCK(&ctx->mutex);
    service_tick(&client.tick);

    const gint64 period_us = (gint64)kest_settings()->signal_announce_ms * 1000;
    gint64 since = g_get_monotonic_time();
    while (client.state == WS_UP) {
        lws_service(lws_ctx, 50);
        if (client.writable && client.g_wsi && !client.handed) {
            ZEL_LOCK(&ctx->mutex);
            ctx->wsi = client.g_wsi;
            ctx->announced = 0;
            ZEL_UNLOCK(&ctx->mutex);
            client.g_wsi = nullptr;
            client.handed = true;
            start_announce(ctx);
        }
        if (g_get_monotonic_time() - since > period_us) {
            since = g_get_monotonic_time();
            start_announce(ctx);
        }
        if (load_flag(&ctx->signal_stop))
            break;
    }

    ZEL_LOCK(&ctx->mutex);
    ctx->wsi = nullptr;
    ctx->lws_context = nullptr;
    drop_outbox_locked(ctx);
    ZEL_UNLOCK(&ctx->mutex);
    lws_sul_cancel(&client.tick);
    lws_context_destroy(lws_ctx);
    printf("[Main] deconnect signal.\n");
    return load_flag(&ctx->signal_stop) ? 1 : 0;
}

void *zel_announce_node(void *arg)
{
    auto *ctx = static_cast<zel_ctx_t *>(arg);
    zel_name_thread("zel_announce_node");
    char id[32];
    zel_get_ctx_id(ctx, id);
    // May first run a pool gathering (STUN) when the type is not known yet.
    int nat = zel_transports.nat_type(ctx);
    // Printed without the secret; sent with it when it is set.
    char *shown = zel_announce_text(id, nat, nullptr);
    if (shown)
        printf("send = %s\n", shown);
    const char *token = kest_settings()->signal_token;
    char *text = token[0] != '\0' ? zel_announce_text(id, nat, token) : shown;
    if (text != shown)
        free(shown);
    if (text)
        queue_text(ctx, text, true);
    zel_worker_done(ctx);
    return nullptr;
}

char *zel_announce_text(const char *id, int nat, const char *token)
{
    json_t *root = json_object();
    json_object_set_new(root, "action", json_string("announce"));
    json_object_set_new(root, "timeout", json_integer(ANNOUNCE_TIMEOUT));
    json_object_set_new(root, "nat", json_integer(nat));
    json_object_set_new(root, "peer_id", json_string(id));
    // A server that asks for the shared secret refuses announces without
    // it; without the setting the announce stays as it was.
    if (token && token[0] != '\0') {
        json_t *value = json_string(token);
        if (!value)
            printf("KEST_SIGNAL_TOKEN is not UTF-8 text; announcing without it\n");
        json_object_set_new(root, "token", value);
    }
    char *text = json_dumps(root, JSON_PRESERVE_ORDER | JSON_INDENT(3));
    json_decref(root);
    return text;
}

int zel_websocket_write_data(struct lws *wsi, const char *text)
{
    if (!wsi)
        return 0;
    if (!text)
        return -1;
    size_t n = strlen(text);
    std::vector<unsigned char> frame(LWS_PRE + n);
    memcpy(frame.data() + LWS_PRE, text, n);
    return lws_write(wsi, frame.data() + LWS_PRE, n, LWS_WRITE_TEXT);
}

int zel_send_signal_data(zel_ctx_t *ctx, const zel_connect_t *conn, int prediction_port, int nat_type)
{
    if (!ctx || !conn)
        return -1;
    char id[32];
    zel_get_ctx_id(ctx, id);
    json_t *cand = json_object();
    json_object_set_new(cand, "nat_type", json_integer(nat_type));
    json_object_set_new(cand, "is_client", json_integer(conn->passive ? 0 : 1));
    json_object_set_new(cand, "prediction_port", json_integer(prediction_port));
    json_object_set_new(cand, "remote_secretkey", json_integer((json_int_t)key_value(conn->secretkey)));
    json_object_set_new(cand, "convention_number", json_integer(conn->convention_number));
    json_object_set_new(cand, "candidate_list", candidate_list(conn));
    json_t *root = json_object();
    json_object_set_new(root, "action", json_string("candidate"));
    json_object_set_new(root, "peer_id", json_string(id));
    json_object_set_new(root, "to_peer_id", json_string(conn->peer_id));
    json_object_set_new(root, "candidate", cand);
    char *text = json_dumps(root, JSON_PRESERVE_ORDER | JSON_INDENT(6));
    json_decref(root);
    if (!text)
        return -1;
    printf("send size = %d\n", (int)strlen(text));
    printf("send info = %s\n", text);
    return queue_text(ctx, text, false);
}

void zel_signal_rx_init(zel_signal_rx_t *rx, zel_ctx_t *ctx, zel_signal_deliver_t deliver)
{
    memset(rx, 0, sizeof *rx);
    rx->ctx = ctx;
    rx->deliver = deliver ? deliver : zel_signal_dispatch;
}

void zel_signal_receive(zel_signal_rx_t *rx, const char *data, size_t length)
{
    while (length > 0) {
        if (rx->resync != RESYNC_NONE) {
            size_t skipped = resync_skip(rx, data, length);
            data += skipped;
            length -= skipped;
            continue;
        }
        size_t room = ZEL_WSDATA_SIZE - rx->wsdata.len;
        size_t n = length < room ? length : room;
        zel_buf_json_string(rx, data, n);
        data += n;
        length -= n;
        zel_check_json(rx);
        if (rx->wsdata.len == ZEL_WSDATA_SIZE)
            drop_overlong(rx);
    }
}

void zel_signal_frame(zel_signal_rx_t *rx, const char *data, size_t length, int binary, int message_end)
{
    // The server relays JSON text; binary messages are no candidates.
    if (!binary && data && length > 0)
        zel_signal_receive(rx, data, length);
    if (!message_end || rx->resync == RESYNC_NONE)
        return;
    // The oversized text ended with its message: the next message starts
    // clean. Waiting for its braces to balance instead left the client deaf
    // for the rest of the connection after one frame of "{".
    printf("signaling message over %d bytes ended, next message read afresh\n", ZEL_WSDATA_SIZE);
    memset(&rx->wsdata, 0, sizeof rx->wsdata);
    rx->resync = RESYNC_NONE;
    rx->end = zel_json_scan_t{};
    rx->skip = zel_json_scan_t{};
}

int zel_buf_json_string(zel_signal_rx_t *rx, const char *data, size_t length)
{
    uint32_t previous = rx->wsdata.len;
    size_t room = ZEL_WSDATA_SIZE - previous;
    size_t n = length < room ? length : room;
    memcpy(rx->wsdata.data + previous, data, n);
    rx->wsdata.len = previous + (uint32_t)n;
    return (int)previous;
}

void zel_check_json(zel_signal_rx_t *rx)
{
    char *buf = rx->wsdata.data;
    size_t fill = rx->wsdata.len;
    size_t end = strnlen(buf, fill);
    zel_json_scan_t scan = {};
    size_t start = 0;
    for (size_t i = 0; i < end; i++) {
        if (!scan_byte(&scan, buf[i]))
            continue;
        size_t len = i + 1 - start;
        printf("%.*s\n", (int)len, buf + start);
        zel_parse_signal_simple(rx, buf + start, len);
        start = i + 1;
    }
    rx->end = scan;
    if (scan.depth == 0) {
        memset(buf, 0, fill);
        rx->wsdata.len = 0;
        return;
    }
    size_t tail = end - start;
    memmove(buf, buf + start, tail);
    memset(buf + tail, 0, fill - tail);
    rx->wsdata.len = (uint32_t)tail;
}

void zel_parse_signal_simple(zel_signal_rx_t *rx, const char *text, size_t length)
{
    json_error_t err;
    json_t *root = json_loadb(text, length, 0, &err);
    if (!root) {
        printf("[test]Couldn't parse response: error on line %d: %s\n", err.line, err.text);
        return;
    }
    json_t *cand = json_object_get(root, "candidate");
    if (!json_is_object(cand)) {
        json_decref(root);
        return;
    }
    zel_signal_msg_t msg;
    memset(&msg, 0, sizeof msg);
    msg.nat_type = (int)member_int(cand, "nat_type");
    msg.convention_number = (int)member_int(cand, "convention_number");
    uint16_t prediction_port = (uint16_t)member_int(cand, "prediction_port");
    msg.remote_secretkey = (uint64_t)member_int(cand, "remote_secretkey");
    msg.is_client = (int)member_int(cand, "is_client");
    const char *peer = json_string_value(json_object_get(root, "peer_id"));
    snprintf(msg.peer_id, sizeof msg.peer_id, "%s", peer ? peer : "");
    printf("PEER = %s!\n", msg.peer_id);

    int n = 0;
    json_t *list = json_object_get(cand, "candidate_list");
    bool usable = json_array_size(list) > 0 && read_candidates(list, &msg, &n, rx->loopback);
    json_decref(root);
    if (!usable || msg.peer_id[0] == '\0') {
        printf("candidate message from \"%s\" dropped: %s\n", msg.peer_id,
               usable ? "no sender id" : "no public candidate");
        return;
    }
    predict_ports(&msg, n, prediction_port);
    msg.kind = 1;
    rx->deliver(rx->ctx, &msg);
}
