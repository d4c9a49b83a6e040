// kest-signal: the lab's signaling server. Nodes connect with the websocket
// protocol "my-echo-protocol" on path "/ws" and announce their id; every
// "candidate" message is relayed, unchanged (same text, same frames), to the
// node named by its "to_peer_id". Anything else is dropped. One log line on
// standard output per announce, relay or drop. With --token-file, an
// announce counts only when its "token" equals the file's first line, so
// that nobody without the secret can take over a node's id.
//
//   kest-signal [--port 7600] [--bind 127.0.0.1] [--token-file FILE]
#include <getopt.h>
#include <jansson.h>
#include <libwebsockets.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <deque>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

const char PROTOCOL_NAME[] = "my-echo-protocol";
const char PATH[] = "/ws";
const size_t MAX_MESSAGE = 64 * 1024;
// A node that does not read is cut off from further relays past this much.
const size_t MAX_QUEUED_BYTES = 1024 * 1024;
const lws_usec_t STOP_POLL_US = 100 * LWS_US_PER_MS;
const int EXIT_USAGE = 64;
const size_t MAX_TOKEN = 1024;

// A message on its way out, with the ends of its frames.
struct out_msg {
    std::string text;
    std::vector<size_t> frame_ends;
    size_t next = 0;  // index of the next frame to write
};

struct session {
    std::string id;                  // announced id, empty before the announce
    std::string addr;                // peer address, for the log
    std::string rx;                  // the message being received
    std::vector<size_t> frame_ends;  // ends of its frames so far
    std::deque<out_msg> outq;
    size_t queued_bytes = 0;
};

struct per_session {
    session *s;
};

std::unordered_map<std::string, struct lws *> g_nodes;
std::string g_token;  // empty: announces need none
volatile sig_atomic_t g_stop;
lws_sorted_usec_list_t g_stop_poll;
struct lws_context *g_lws;

session *session_of(struct lws *wsi)
{
    auto *pss = static_cast<per_session *>(lws_wsi_user(wsi));
    return pss ? pss->s : nullptr;
}

void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
}

// Top-level JSON objects of a message: spans found by a brace scan that
// skips string contents. `clean` is false when anything but white space lies
// outside the objects, or an object is left open.
struct split_result {
    std::vector<std::pair<size_t, size_t>> spans;
    bool clean = true;
};

split_result split_objects(const std::string &text)
{
    split_result r;
    int depth = 0;
    bool in_string = false, escape = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++) {
        char ch = text[i];
        if (in_string) {
            if (escape)
                escape = false;
            else if (ch == '\\')
                escape = true;
            else if (ch == '"')
                in_string = false;
        } else if (depth > 0 && ch == '"') {
            in_string = true;
        } else if (ch == '{') {
            if (depth++ == 0)
                start = i;
        } else if (ch == '}' && depth > 0) {
            if (--depth == 0)
                r.spans.emplace_back(start, i + 1);
        } else if (depth == 0 && !strchr(" \t\r\n", ch)) {
            r.clean = false;
        }
    }
    if (depth != 0)
        r.clean = false;
    return r;
}

struct parsed_object {
    std::string action, peer_id, to_peer_id, token;
    bool json = false;
};

parsed_object parse_object(const char *text, size_t len)
{
    parsed_object p;
    json_error_t err;
    json_t *root = json_loadb(text, len, 0, &err);
    if (!root)
        return p;
    p.json = json_is_object(root);
    auto str = [root](const char *key) {
        const char *v = json_string_value(json_object_get(root, key));
        return std::string(v ? v : "");
    };
    p.action = str("action");
    p.peer_id = str("peer_id");
    p.to_peer_id = str("to_peer_id");
    p.token = str("token");
    json_decref(root);
    return p;
}

// Whether given is the token, in a time that depends only on the token's
// length, so that the answer's timing tells nothing of how much matched.
bool token_matches(const std::string &given)
{
    const std::string &want = g_token;
    volatile unsigned char diff = given.size() != want.size();
    for (size_t i = 0; i < want.size(); i++) {
        const unsigned char g = i < given.size() ? (unsigned char)given[i] : 0;
        diff = diff | (unsigned char)(g ^ (unsigned char)want[i]);
    }
    return diff == 0;
}

void announce(struct lws *wsi, session *s, const parsed_object &o)
{
    if (o.peer_id.empty()) {
        log_line("drop announce from %s: no peer_id", s->addr.c_str());
        return;
    }
    if (!g_token.empty() && !token_matches(o.token)) {
        log_line("drop announce %s from %s: %s token", o.peer_id.c_str(), s->addr.c_str(),
                 o.token.empty() ? "no" : "wrong");
        return;
    }
    if (!s->id.empty() && s->id != o.peer_id) {
        auto it = g_nodes.find(s->id);
        if (it != g_nodes.end() && it->second == wsi)
            g_nodes.erase(it);
    }
    auto it = g_nodes.find(o.peer_id);
    bool replaces = it != g_nodes.end() && it->second != wsi;
    g_nodes[o.peer_id] = wsi;
    s->id = o.peer_id;
    log_line("announce %s from %s%s", o.peer_id.c_str(), s->addr.c_str(),
             replaces ? " (replaces the older connection)" : "");
}

// The node a candidate message goes to, or null (with the reason logged).
struct lws *relay_target(session *s, const parsed_object &o)
{
    if (s->id.empty() || o.peer_id != s->id) {
        log_line("drop candidate from %s: its peer_id \"%s\" is not the id this connection announced (\"%s\")",
                 s->addr.c_str(), o.peer_id.c_str(), s->id.c_str());
        return nullptr;
    }
    auto it = g_nodes.find(o.to_peer_id);
    if (it == g_nodes.end()) {
        log_line("drop candidate %s -> %s: no such node", o.peer_id.c_str(), o.to_peer_id.c_str());
        return nullptr;
    }
    return it->second;
}

bool enqueue(struct lws *to, out_msg msg)
{
    session *t = session_of(to);
    if (!t || t->queued_bytes + msg.text.size() > MAX_QUEUED_BYTES)
        return false;
    t->queued_bytes += msg.text.size();
    t->outq.push_back(std::move(msg));
    lws_callback_on_writable(to);
    return true;
}

void relay(struct lws *to, const parsed_object &o, out_msg msg)
{
    size_t bytes = msg.text.size();
    if (enqueue(to, std::move(msg)))
        log_line("relay %s -> %s (%zu bytes)", o.peer_id.c_str(), o.to_peer_id.c_str(), bytes);
    else
        log_line("drop candidate %s -> %s: the node's queue is full", o.peer_id.c_str(), o.to_peer_id.c_str());
}

void handle_message(struct lws *wsi, session *s)
{
    split_result split = split_objects(s->rx);
    if (split.spans.empty()) {
        log_line("drop message from %s: no JSON object", s->addr.c_str());
        return;
    }
    std::vector<parsed_object> objects;
    for (const auto &span : split.spans)
        objects.push_back(parse_object(s->rx.data() + span.first, span.second - span.first));

    // A message made only of candidates for one node goes on as it came.
    struct lws *single = nullptr;
    bool whole = split.clean;
    for (const parsed_object &o : objects) {
        if (!whole || !o.json || o.action != "candidate" || o.peer_id != s->id || s->id.empty()) {
            whole = false;
            break;
        }
        auto it = g_nodes.find(o.to_peer_id);
        if (it == g_nodes.end() || (single && it->second != single)) {
            whole = false;
            break;
        }
        single = it->second;
    }
    if (whole && single) {
        out_msg msg;
        msg.text = s->rx;
        msg.frame_ends = s->frame_ends;
        size_t bytes = msg.text.size();
        bool ok = enqueue(single, std::move(msg));
        for (const parsed_object &o : objects) {
            if (ok)
                log_line("relay %s -> %s (%zu bytes in %zu frame(s))", o.peer_id.c_str(), o.to_peer_id.c_str(),
                         bytes, s->frame_ends.size());
            else
                log_line("drop candidate %s -> %s: the node's queue is full", o.peer_id.c_str(),
                         o.to_peer_id.c_str());
        }
        return;
    }
    if (!split.clean)
        log_line("drop text outside JSON objects from %s", s->addr.c_str());
    for (size_t i = 0; i < objects.size(); i++) {
        const parsed_object &o = objects[i];
        if (!o.json) {
            log_line("drop object from %s: not JSON", s->addr.c_str());
        } else if (o.action == "announce") {
            announce(wsi, s, o);
        } else if (o.action == "candidate") {
            if (struct lws *to = relay_target(s, o)) {
                out_msg msg;
                msg.text = s->rx.substr(split.spans[i].first, split.spans[i].second - split.spans[i].first);
                msg.frame_ends.push_back(msg.text.size());
                relay(to, o, std::move(msg));
            }
        } else {
            log_line("drop object from %s: action \"%s\"", s->addr.c_str(), o.action.c_str());
        }
    }
}

// Writes the next frame of the first queued message; more come in later
// writable callbacks (one write per callback).
int write_next(struct lws *wsi, session *s)
{
    if (s->outq.empty())
        return 0;
    out_msg &m = s->outq.front();
    size_t begin = m.next == 0 ? 0 : m.frame_ends[m.next - 1];
    size_t end = m.frame_ends[m.next];
    bool first = m.next == 0;
    bool last = m.next + 1 == m.frame_ends.size();
    int flags = first ? LWS_WRITE_TEXT : LWS_WRITE_CONTINUATION;
    if (!last)
        flags |= LWS_WRITE_NO_FIN;
    std::vector<unsigned char> frame(LWS_PRE + (end - begin));
    memcpy(frame.data() + LWS_PRE, m.text.data() + begin, end - begin);
    if (lws_write(wsi, frame.data() + LWS_PRE, end - begin, (enum lws_write_protocol)flags) < (int)(end - begin))
        return -1;
    if (last) {
        s->queued_bytes -= m.text.size();
        s->outq.pop_front();
    } else {
        m.next++;
    }
    if (!s->outq.empty())
        lws_callback_on_writable(wsi);
    return 0;
}

bool path_is_ws(struct lws *wsi)
{
    char uri[256] = "";
    if (lws_hdr_copy(wsi, uri, sizeof uri, WSI_TOKEN_GET_URI) < 0)
        return false;
    return strcmp(uri, PATH) == 0;
}

int receive(struct lws *wsi, session *s, const char *in, size_t len)
{
    if (s->rx.size() + len > MAX_MESSAGE) {
        log_line("drop message from %s: over %zu bytes, closing", s->addr.c_str(), MAX_MESSAGE);
        static const char reason[] = "message too large";
        lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE,
                         reinterpret_cast<unsigned char *>(const_cast<char *>(reason)), sizeof reason - 1);
        return -1;
    }
    s->rx.append(in, len);
    if (lws_remaining_packet_payload(wsi) == 0)
        s->frame_ends.push_back(s->rx.size());
    if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
        handle_message(wsi, s);
        s->rx.clear();
        s->frame_ends.clear();
    }
    return 0;
}

int callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len)
{
    auto *pss = static_cast<per_session *>(user);
    switch (reason) {
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
        if (!path_is_ws(wsi)) {
            log_line("drop connection: path is not %s", PATH);
            return -1;
        }
        return 0;
    case LWS_CALLBACK_ESTABLISHED: {
        pss->s = new session;
        char addr[128] = "?";
        lws_get_peer_simple(wsi, addr, sizeof addr);
        pss->s->addr = addr;
        return 0;
    }
    case LWS_CALLBACK_RECEIVE:
        return pss && pss->s ? receive(wsi, pss->s, static_cast<const char *>(in), len) : -1;
    case LWS_CALLBACK_SERVER_WRITEABLE:
        return pss && pss->s ? write_next(wsi, pss->s) : 0;
    case LWS_CALLBACK_CLOSED:
        if (pss && pss->s) {
            auto it = g_nodes.find(pss->s->id);
            if (it != g_nodes.end() && it->second == wsi)
                g_nodes.erase(it);
            delete pss->s;
            pss->s = nullptr;
        }
        return 0;
    case LWS_CALLBACK_HTTP:
        // Only websocket upgrades are served.
        return -1;
    default:
        return 0;
    }
}

void on_signal(int)
{
    g_stop = 1;
}

void poll_stop(lws_sorted_usec_list_t *sul)
{
    lws_sul_schedule(g_lws, 0, sul, poll_stop, STOP_POLL_US);
}

// Room for one descriptor per connected node.
void raise_descriptor_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

void usage(FILE *to)
{
    fprintf(to, "usage: kest-signal [--port N] [--bind ADDRESS] [--token-file FILE]\n"
                "  --port N           TCP port (default 7600)\n"
                "  --bind ADDRESS     local address to listen on (default 127.0.0.1)\n"
                "  --token-file FILE  refuse announces whose \"token\" is not FILE's first line\n");
}

// The token: the file's first line without its line end. False (with the
// reason on standard error, never the token) when it cannot be read, is
// empty or too long.
bool read_token(const char *path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "kest-signal: cannot read token file \"%s\"\n", path);
        return false;
    }
    std::string line;
    char ch;
    while (line.size() <= MAX_TOKEN && in.get(ch) && ch != '\n')
        line.push_back(ch);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty() || line.size() > MAX_TOKEN) {
        fprintf(stderr, "kest-signal: token file \"%s\" must start with a line of 1 to %zu bytes\n", path,
                MAX_TOKEN);
        return false;
    }
    *out = line;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    int port = 7600;
    const char *bind_addr = "127.0.0.1";
    static const struct option longopts[] = {
        {"port", required_argument, nullptr, 'p'},
        {"bind", required_argument, nullptr, 'b'},
        {"token-file", required_argument, nullptr, 't'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "p:b:t:h", longopts, nullptr)) != -1) {
        char *end = nullptr;
        switch (opt) {
        case 'p':
            port = (int)strtol(optarg, &end, 10);
            if (!*optarg || *end || port < 1 || port > 65535) {
                fprintf(stderr, "kest-signal: bad port \"%s\"\n", optarg);
                return EXIT_USAGE;
            }
            break;
        case 'b':
            bind_addr = optarg;
            break;
        case 't':
            if (!read_token(optarg, &g_token))
                return EXIT_USAGE;
            break;
        case 'h':
            usage(stdout);
            return 0;
        default:
            usage(stderr);
            return EXIT_USAGE;
        }
    }
    if (optind != argc) {
        usage(stderr);
        return EXIT_USAGE;
    }
    raise_descriptor_limit();
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    lws_set_log_level(LLL_ERR, nullptr);

    struct lws_protocols protocols[2];
    memset(protocols, 0, sizeof protocols);
    protocols[0].name = PROTOCOL_NAME;
    protocols[0].callback = callback;
    protocols[0].per_session_data_size = sizeof(per_session);
    protocols[0].rx_buffer_size = 4096;

    struct lws_context_creation_info info;
    memset(&info, 0, sizeof info);
    info.port = port;
    info.iface = bind_addr;
    info.protocols = protocols;
    info.gid = -1;
    info.uid = -1;
    info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
    g_lws = lws_create_context(&info);
    if (!g_lws) {
        fprintf(stderr, "kest-signal: cannot listen on %s:%d\n", bind_addr, port);
        return 1;
    }
    log_line("kest-signal listening on %s:%d, path %s%s", bind_addr, port, PATH,
             g_token.empty() ? "" : ", announces need the token");
    poll_stop(&g_stop_poll);
    while (!g_stop && lws_service(g_lws, 0) >= 0) {
    }
    lws_sul_cancel(&g_stop_poll);
    lws_context_destroy(g_lws);
    log_line("kest-signal stopped");
    return 0;
}
