// kest-signal: the lab's signaling server. Nodes connect with the websocket
// protocol "my-echo-protocol" on path "/ws" and announce their id; every
// "candidate" message is relayed, unchanged (same text, same frames), to the
// node named by its "to_peer_id". Anything else is dropped. One log line on
// standard output per announce, relay or drop (--quiet keeps the drops and
// errors only).
//
// Who may announce an id: anyone; with --token-file, whoever sends the
// file's first line as "token"; with --fleet-key-file, only the device whose
// own token (the HMAC of its id under the fleet key) comes with the announce,
// so that a stolen token speaks for one id. --cert and --key serve wss://.
//
// With --redis, instances share one fleet: presence of ids and the bus that
// carries candidates between instances live in Redis (signal_cluster.h).
//
//   kest-signal [--port 7600] [--bind 127.0.0.1] [--token-file FILE | --fleet-key-file FILE]
//               [--cert FILE --key FILE] [--redis HOST:PORT [--instance-id NAME]] [--quiet]
//   kest-signal --fleet-key-file FILE --device-token ID
#include <arpa/inet.h>
#include <ctype.h>
#include <getopt.h>
#include <jansson.h>
#include <libwebsockets.h>
#include <netdb.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>
#include <uv.h>

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "lab/signal/signal_auth.h"
#include "lab/signal/signal_cluster.h"

namespace {

const char PROTOCOL_NAME[] = "my-echo-protocol";
const char PATH[] = "/ws";
// Limit for one whole message, summed over its frames: 65536 bytes pass, one more closes the
// connection.
const size_t MAX_MESSAGE = 64 * 1024;
// A node that does not read is cut off from further relays past this much.
const size_t MAX_QUEUED_BYTES = 1024 * 1024;
// How often run_lws wakes to look at g_stop, so a stop signal is noticed within about a tenth of a
// second. The libuv loop does not use it.
const lws_usec_t STOP_POLL_US = 100 * LWS_US_PER_MS;
// Returned for bad options and also for files that cannot be read, while a failure to listen
// returns 1.
const int EXIT_USAGE = 64;
const size_t MAX_INSTANCE_ID = 64;

// A message on its way out, with the ends of its frames.
struct out_msg {
    std::string text;
    // Offsets into text, rising, the last equal to its size: frames of 10 and 5 bytes give {10,
    // 15}. write_next reads frame_ends[next], so a queued message needs at least one entry.
    std::vector<size_t> frame_ends;
    size_t next = 0;  // index of the next frame to write
};

// State of one connection. It is created when the websocket is established and deleted in the
// CLOSED callback. The id stays set even after another connection takes it over, so holding an id
// means being its entry in g_nodes, not having it here.
struct session {
    uint64_t conn = 0;               // serial of the connection, never reused
    std::string id;                  // announced id, empty before the announce
    std::string addr;                // peer address, for the log
    std::string rx;                  // the message being received
    std::vector<size_t> frame_ends;  // ends of its frames so far
    std::deque<out_msg> outq;
    // Sum of the text sizes in outq. A message counts in full until its last frame is written, so
    // a partly sent one still takes up its whole size.
    size_t queued_bytes = 0;
    // In a cluster: the generation of the id's presence (0 while the
    // announce is on its way to Redis), the newest generation announced on
    // another instance meanwhile, and whether the connection is to close
    // because the id went elsewhere.
    uint64_t gen = 0;
    uint64_t released_by = 0;
    bool closing = false;
};

// libwebsockets allocates this as plain zeroed memory and runs no constructors on it, so it holds
// just a pointer to a session made with new.
struct per_session {
    session *s;
};

// Maps each announced id to the connection that gets its relays. A connection has at most one
// entry, since announce drops the old id first. The pointers are not owned, so an entry must be
// gone before its connection is.
std::unordered_map<std::string, struct lws *> g_nodes;
signal_auth g_auth;
bool g_quiet = false;
uint64_t g_next_conn = 1;
signal_cluster *g_cluster = nullptr;  // null: a single server
// Written from a signal handler in the libwebsockets loop, hence the volatile sig_atomic_t.
volatile sig_atomic_t g_stop;
lws_sorted_usec_list_t g_stop_poll;
struct lws_context *g_lws;

// Null when the connection has no session, before it is established or after it closed. Callers
// treat that as a node that is not there.
session *session_of(struct lws *wsi)
{
    auto *pss = static_cast<per_session *>(lws_wsi_user(wsi));
    return pss ? pss->s : nullptr;
}

// Flushes after every line, so a log read through a pipe or a file is up to date.
void vlog(const char *fmt, va_list ap)
{
    vprintf(fmt, ap);
    putchar('\n');
    fflush(stdout);
}

// Drops and errors: always logged.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
}

// Announces and relays: left out with --quiet.
void log_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char *fmt, ...)
{
    if (g_quiet)
        return;
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
}

// Top-level JSON objects of a message: spans found by a brace scan that
// skips string contents. `clean` is false when anything but white space lies
// outside the objects, or an object is left open.
struct split_result {
    std::vector<std::pair<size_t, size_t>> spans;
    bool clean = true;
};

// For `{"a":"}"} x {}` the spans are (0, 9) and (12, 14), the end being one past the brace. The
// brace inside the string is skipped, and the "x" makes `clean` false. The scan only finds
// boundaries; parse_object decides whether a span is valid JSON.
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
            // Strings begin only inside an object. A stray quote between objects falls through to
            // the last branch and marks the text as not clean, instead of swallowing the objects
            // after it.
            in_string = true;
        } else if (ch == '{') {
            if (depth++ == 0)
                start = i;
        } else if (ch == '}' && depth > 0) {
            if (--depth == 0)
                r.spans.emplace_back(start, i + 1);
        } else if (depth == 0 && !strchr(" \t\r\n", ch)) {
            // Also reached by a "}" with no open object, because the branch above requires a depth
            // over zero.
            r.clean = false;
        }
    }
    // An object left open gets no span, so `{"a":1` yields no spans at all and handle_message
    // drops it.
    if (depth != 0)
        r.clean = false;
    return r;
}

// `json` is true only for text that parsed as an object. A field that is missing or not a string
// is empty, so the users of this struct cannot tell "absent" from "empty" and treat both alike.
struct parsed_object {
    std::string action, peer_id, to_peer_id, token;
    bool json = false;
};

parsed_object parse_object(const char *text, size_t len)
{
    parsed_object p;
    json_error_t err;
    // Takes a length because the span lies inside a longer message and has no end mark of its own.
    json_t *root = json_loadb(text, len, 0, &err);
    if (!root)
        return p;
    p.json = json_is_object(root);
    // json_string_value gives null for a missing key and for a value of another type, so
    // "peer_id": 5 reads as an empty id. The text is copied because json_decref frees the
    // original.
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

// The id's holder goes: it gets no more relays and its connection closes.
void close_holder(struct lws *wsi, session *s, const char *why)
{
    // The entry goes now rather than at the close, so the id is free for another connection at
    // once. The CLOSED callback then finds no entry of this connection and does not call forget on
    // the cluster.
    auto it = g_nodes.find(s->id);
    if (it != g_nodes.end() && it->second == wsi)
        g_nodes.erase(it);
    log_line("release %s from %s: %s, closing", s->id.c_str(), s->addr.c_str(), why);
    // The close itself happens in write_next, since libwebsockets closes a connection when its own
    // callback returns -1. Until then the flag makes enqueue refuse new messages.
    s->closing = true;
    lws_callback_on_writable(wsi);
}

// Makes this connection the holder of the id. A refused announce returns before anything changes,
// so an id announced earlier stays in force. In a cluster the id works locally at once, and the
// `registered` hook confirms or revokes it later.
void announce(struct lws *wsi, session *s, const parsed_object &o)
{
    if (o.peer_id.empty()) {
        log_line("drop announce from %s: no peer_id", s->addr.c_str());
        return;
    }
    // A null result means the announce is allowed; otherwise it is the reason for the log.
    if (const char *why = signal_auth_refusal(g_auth, o.peer_id, o.token)) {
        log_line("drop announce %s from %s: %s", o.peer_id.c_str(), s->addr.c_str(), why);
        return;
    }
    // The connection changes its id, so the old one is given up first. That applies only while
    // this connection still holds it: if a newer one took it over, its entry must stay.
    if (!s->id.empty() && s->id != o.peer_id) {
        auto it = g_nodes.find(s->id);
        if (it != g_nodes.end() && it->second == wsi) {
            g_nodes.erase(it);
            if (g_cluster)
                g_cluster->forget(s->id, s->gen);
        }
    }
    auto it = g_nodes.find(o.peer_id);
    bool replaces = it != g_nodes.end() && it->second != wsi;
    // An older connection with this id is left open but loses the entry, so relays go to the newer
    // one from here on.
    g_nodes[o.peer_id] = wsi;
    s->id = o.peer_id;
    // Back to "announce on its way", also when the same id is announced again. A generation or
    // release kept from the earlier announce would be compared with the wrong one in the hooks.
    s->gen = 0;
    s->released_by = 0;
    log_info("announce %s from %s%s", o.peer_id.c_str(), s->addr.c_str(),
             replaces ? " (replaces the older connection)" : "");
    // Comes after g_nodes and the session are set, because the `registered` hook looks the id up
    // there and compares conn.
    if (g_cluster)
        g_cluster->announce(o.peer_id, s->conn);
}

// Whether the sender may send o: only as the id it announced.
bool sender_ok(const session *s, const parsed_object &o)
{
    // Without the test for an empty id, a connection that never announced could send a candidate
    // with no peer_id, since the two empty strings are equal.
    if (!s->id.empty() && o.peer_id == s->id)
        return true;
    log_line("drop candidate from %s: its peer_id \"%s\" is not the id this connection announced (\"%s\")",
             s->addr.c_str(), o.peer_id.c_str(), s->id.c_str());
    return false;
}

struct lws *local_node(const std::string &id)
{
    auto it = g_nodes.find(id);
    return it == g_nodes.end() ? nullptr : it->second;
}

// Adds a message to the node's queue and asks for a writable callback; nothing is written here.
// False means that the message was not taken. With 1000000 bytes queued, 50000 more are refused,
// because 1050000 is over the limit of 1048576.
bool enqueue(struct lws *to, out_msg msg)
{
    session *t = session_of(to);
    if (!t || t->closing || t->queued_bytes + msg.text.size() > MAX_QUEUED_BYTES)
        return false;
    t->queued_bytes += msg.text.size();
    t->outq.push_back(std::move(msg));
    lws_callback_on_writable(to);
    return true;
}

// Logs the relay of a message made of the given (from, to) objects, or
// their drop with the reason.
void log_relay(const std::vector<std::pair<std::string, std::string>> &objects, size_t bytes, size_t frames,
               const char *via, const char *drop_reason)
{
    // One line per object, though the size and frame count are those of the whole message they
    // came in. Drops use log_line, so they show even with --quiet.
    for (const auto &o : objects) {
        if (drop_reason)
            log_line("drop candidate %s -> %s: %s", o.first.c_str(), o.second.c_str(), drop_reason);
        else
            log_info("relay %s -> %s (%zu bytes in %zu frame(s))%s%s", o.first.c_str(), o.second.c_str(), bytes,
                     frames, via ? " via " : "", via ? via : "");
    }
}

// A message for an id that no client here holds goes to the instance that
// holds it, when this server is one of a cluster.
void relay_elsewhere(std::vector<std::pair<std::string, std::string>> objects, const std::string &to, out_msg msg)
{
    if (!g_cluster) {
        log_relay(objects, msg.text.size(), msg.frame_ends.size(), nullptr, "no such node");
        return;
    }
    const size_t bytes = msg.text.size(), frames = msg.frame_ends.size();
    // The result comes through a callback that may run after this function has returned, so the
    // lambda holds copies of the names and sizes instead of references. `objects` must not be
    // empty, as its first sender is passed along.
    g_cluster->route(to, objects.front().first, msg.text, msg.frame_ends,
                     [objects, bytes, frames](const signal_route_result &r) {
                         log_relay(objects, bytes, frames, r.instance.c_str(), r.relayed ? nullptr : r.reason);
                     });
}

void relay(std::vector<std::pair<std::string, std::string>> objects, const std::string &to, out_msg msg)
{
    // A connection on this server comes first; the cluster is asked only when none here holds the
    // id.
    struct lws *wsi = local_node(to);
    if (!wsi) {
        relay_elsewhere(std::move(objects), to, std::move(msg));
        return;
    }
    // Read before the move below, which leaves msg without its contents.
    const size_t bytes = msg.text.size(), frames = msg.frame_ends.size();
    const bool ok = enqueue(wsi, std::move(msg));
    log_relay(objects, bytes, frames, nullptr, ok ? nullptr : "the node's queue is full");
}

// Handles one complete message in two ways: relayed whole, with its frames kept, if it passes the
// test below, or else taken apart and handled object by object. It reads s->rx and s->frame_ends,
// which `receive` clears after the return.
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

    // A message made only of candidates from the sender for one node goes on
    // as it came.
    bool whole = split.clean && !s->id.empty();
    // Two candidates from "a" to "b" in one message stay together. If one of them names "c", or an
    // announce is among them, the message is split and each object is judged by itself.
    for (const parsed_object &o : objects)
        whole = whole && o.json && o.action == "candidate" && o.peer_id == s->id &&
                o.to_peer_id == objects.front().to_peer_id;
    if (whole) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const parsed_object &o : objects)
            pairs.emplace_back(o.peer_id, o.to_peer_id);
        out_msg msg;
        msg.text = s->rx;
        msg.frame_ends = s->frame_ends;
        relay(std::move(pairs), objects.front().to_peer_id, std::move(msg));
        return;
    }
    if (!split.clean)
        log_line("drop text outside JSON objects from %s", s->addr.c_str());
    // In order, so an announce takes effect for what follows it: a first message with an announce
    // of "a" and then a candidate from "a" gets both through. A dropped object does not stop the
    // ones after it.
    for (size_t i = 0; i < objects.size(); i++) {
        const parsed_object &o = objects[i];
        if (!o.json) {
            log_line("drop object from %s: not JSON", s->addr.c_str());
        } else if (o.action == "announce") {
            announce(wsi, s, o);
        } else if (o.action == "candidate") {
            if (sender_ok(s, o)) {
                out_msg msg;
                // Only the object's own text, without what surrounded it. The original frame
                // borders do not fit this piece, so it goes out as a single frame.
                msg.text = s->rx.substr(split.spans[i].first, split.spans[i].second - split.spans[i].first);
                msg.frame_ends.push_back(msg.text.size());
                relay({{o.peer_id, o.to_peer_id}}, o.to_peer_id, std::move(msg));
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
    // Checked before the queue, so messages still waiting are not sent. lws_close_reason sets the
    // status and text, and the -1 makes libwebsockets close the connection. The length leaves out
    // the end mark of the string.
    if (s->closing) {
        static const char reason[] = "announced elsewhere";
        lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL,
                         reinterpret_cast<unsigned char *>(const_cast<char *>(reason)), sizeof reason - 1);
        return -1;
    }
    if (s->outq.empty())
        return 0;
    out_msg &m = s->outq.front();
    // With frame_ends {10, 15} the first call sends bytes 0 to 10 as a text frame without FIN, and
    // the second sends 10 to 15 as a continuation with FIN. The receiver thus gets the frames the
    // sender made.
    size_t begin = m.next == 0 ? 0 : m.frame_ends[m.next - 1];
    size_t end = m.frame_ends[m.next];
    bool first = m.next == 0;
    bool last = m.next + 1 == m.frame_ends.size();
    int flags = first ? LWS_WRITE_TEXT : LWS_WRITE_CONTINUATION;
    if (!last)
        flags |= LWS_WRITE_NO_FIN;
    // lws_write puts the frame header in front of the payload, so the buffer must have LWS_PRE
    // free bytes before it.
    std::vector<unsigned char> frame(LWS_PRE + (end - begin));
    memcpy(frame.data() + LWS_PRE, m.text.data() + begin, end - begin);
    // A negative result or a short write counts as failure, and the connection closes.
    if (lws_write(wsi, frame.data() + LWS_PRE, end - begin, (enum lws_write_protocol)flags) < (int)(end - begin))
        return -1;
    if (last) {
        // The size is taken off before the pop, because `m` refers to the front element and is
        // gone after it.
        s->queued_bytes -= m.text.size();
        s->outq.pop_front();
    } else {
        m.next++;
    }
    // A request for a writable callback holds for one call, so it has to be repeated while
    // anything is queued.
    if (!s->outq.empty())
        lws_callback_on_writable(wsi);
    return 0;
}

bool path_is_ws(struct lws *wsi)
{
    // A path that does not fit makes lws_hdr_copy fail, and the connection is refused just like
    // one with the wrong path.
    char uri[256] = "";
    if (lws_hdr_copy(wsi, uri, sizeof uri, WSI_TOKEN_GET_URI) < 0)
        return false;
    return strcmp(uri, PATH) == 0;
}

// Collects the pieces of a message in s->rx. One websocket frame may come in several calls, so
// frame ends and the message end are worked out here rather than taken per call.
int receive(struct lws *wsi, session *s, const char *in, size_t len)
{
    // Checked before the append, so rx never grows past the limit, however many frames a message
    // has.
    if (s->rx.size() + len > MAX_MESSAGE) {
        log_line("drop message from %s: over %zu bytes, closing", s->addr.c_str(), MAX_MESSAGE);
        static const char reason[] = "message too large";
        lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE,
                         reinterpret_cast<unsigned char *>(const_cast<char *>(reason)), sizeof reason - 1);
        return -1;
    }
    s->rx.append(in, len);
    // Zero bytes left means that this piece ends its frame. A frame of 10000 bytes may come in
    // three pieces, and only the last one records an end, 10000.
    if (lws_remaining_packet_payload(wsi) == 0)
        s->frame_ends.push_back(s->rx.size());
    // Both tests are needed: the final flag belongs to the frame, so it is already set for the
    // early pieces of the last frame.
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
    // Comes before the connection is established, so there is no session yet and nothing to clean
    // up on refusal.
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
        if (!path_is_ws(wsi)) {
            log_line("drop connection: path is not %s", PATH);
            return -1;
        }
        return 0;
    case LWS_CALLBACK_ESTABLISHED: {
        pss->s = new session;
        // A number rather than the pointer identifies the connection to the cluster, since the
        // address of a closed connection can be used again for a new one.
        pss->s->conn = g_next_conn++;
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
            // The entry is removed only if it is this connection's. One that was replaced, or that
            // close_holder took out, must not delete the newer holder or withdraw its presence.
            auto it = g_nodes.find(pss->s->id);
            if (it != g_nodes.end() && it->second == wsi) {
                g_nodes.erase(it);
                if (g_cluster)
                    g_cluster->forget(pss->s->id, pss->s->gen);
            }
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

// The cluster's calls into the server.
signal_cluster_hooks cluster_hooks()
{
    signal_cluster_hooks h;
    // Messages from other instances pass through the same queue and the same limit as local ones.
    // A drop here is logged on this side.
    h.deliver = [](const std::string &to, const std::string &from, std::string text, std::vector<size_t> ends) {
        struct lws *wsi = local_node(to);
        out_msg msg;
        msg.text = std::move(text);
        msg.frame_ends = std::move(ends);
        if (!wsi)
            log_line("drop candidate %s -> %s from another instance: no such node here", from.c_str(), to.c_str());
        else if (!enqueue(wsi, std::move(msg)))
            log_line("drop candidate %s -> %s from another instance: the node's queue is full", from.c_str(),
                     to.c_str());
    };
    h.release = [](const std::string &id, uint64_t gen) {
        struct lws *wsi = local_node(id);
        session *s = wsi ? session_of(wsi) : nullptr;
        if (!s)
            return;
        // While gen is 0 the two announces cannot be compared yet, so the highest generation seen
        // is kept until `registered` brings this connection's own.
        if (s->gen == 0)
            s->released_by = std::max(s->released_by, gen);  // decided when its own generation comes
        else if (s->gen < gen)
            close_holder(wsi, s, "announced again on another instance");
    };
    h.registered = [](const std::string &id, uint64_t conn, uint64_t gen) {
        struct lws *wsi = local_node(id);
        session *s = wsi ? session_of(wsi) : nullptr;
        // The answer may come after the connection closed or another one took the id. The serial
        // shows this: an answer for connection 7 while 9 holds the id is not for the holder, and
        // the generation it brought is withdrawn.
        if (!s || s->conn != conn) {
            // That connection has gone or lost the id meanwhile.
            if (gen)
                g_cluster->forget(id, gen);
            return;
        }
        // Generation 0 in the answer means that the announce did not win the id. There is nothing
        // to forget, only the connection to close.
        if (gen == 0) {
            close_holder(wsi, s, "another instance holds it");
            return;
        }
        // Keeps the higher number, so that an answer with an older generation does not set the
        // session back.
        s->gen = std::max(s->gen, gen);
        // Settles a release that came too early: with released_by 8 a generation of 7 loses and
        // the connection closes, while a generation of 9 is the newer one and stays.
        if (s->released_by > s->gen)
            close_holder(wsi, s, "announced again on another instance");
    };
    // Walks g_nodes itself, so fn must not add or remove entries while it runs.
    h.each_local = [](const std::function<void(const std::string &, uint64_t)> &fn) {
        for (const auto &n : g_nodes)
            if (session *s = session_of(n.second))
                fn(n.first, s->conn);
    };
    h.log = [](bool drop, const std::string &line) {
        if (drop)
            log_line("%s", line.c_str());
        else
            log_info("%s", line.c_str());
    };
    return h;
}

void on_signal(int)
{
    // Only sets the flag, as little else is allowed inside a signal handler. run_lws does the
    // actual stopping.
    g_stop = 1;
}

void poll_stop(lws_sorted_usec_list_t *sul)
{
    // Does nothing but set itself again. The timer makes lws_service return regularly even when no
    // client sends anything, which gives run_lws the chance to test g_stop.
    lws_sul_schedule(g_lws, 0, sul, poll_stop, STOP_POLL_US);
}

// Room for one descriptor per connected node.
void raise_descriptor_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        // Raising the soft limit up to the hard one needs no privileges. If it fails, the server
        // goes on with the limit it had.
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

void usage(FILE *to)
{
    fprintf(to,
            "usage: kest-signal [--port N] [--bind ADDRESS] [--token-file FILE | --fleet-key-file FILE]\n"
            "                   [--cert FILE --key FILE] [--redis HOST:PORT [--instance-id NAME]] [--quiet]\n"
            "       kest-signal --fleet-key-file FILE --device-token ID\n"
            "  --port N              TCP port (default 7600)\n"
            "  --bind ADDRESS        local address to listen on (default 127.0.0.1)\n"
            "  --token-file FILE     refuse announces whose \"token\" is not FILE's first line\n"
            "  --fleet-key-file FILE refuse announces whose \"token\" is not the device's own: the\n"
            "                        lowercase hex HMAC-SHA256 of the id under the key in FILE\n"
            "  --device-token ID     print the token of the device ID under the fleet key and exit\n"
            "  --cert FILE, --key FILE  serve TLS (wss://) with this PEM certificate and key\n"
            "  --redis HOST:PORT     join the instances that share this Redis (HOST resolved once)\n"
            "  --instance-id NAME    this instance's name in the cluster (default HOSTNAME:PORT)\n"
            "  --quiet               log drops and errors only, not every announce and relay\n");
}

// Limits the name to 1 to 64 letters, digits and "._:-". The colon must be allowed, because the
// default name has the form HOSTNAME:PORT.
bool valid_instance_id(const std::string &id)
{
    if (id.empty() || id.size() > MAX_INSTANCE_ID)
        return false;
    for (char c : id)
        if (!isalnum((unsigned char)c) && !strchr("._:-", c))
            return false;
    return true;
}

// HOST:PORT, the host resolved to an IPv4 address now: the cluster path
// never waits on a name look-up.
bool parse_redis(const char *text, std::string *ip, int *port)
{
    // The last colon separates the port, so "redis:6379" gives the host "redis" and port 6379. A
    // text with no colon or with nothing before it is refused.
    const char *colon = strrchr(text, ':');
    if (!colon || colon == text)
        return false;
    char *end = nullptr;
    long p = strtol(colon + 1, &end, 10);
    // strtol alone would accept "redis:" as 0 and "6379x" as 6379, so an empty number and trailing
    // text are tested for as well as the range.
    if (!colon[1] || *end || p < 1 || p > 65535)
        return false;
    std::string host(text, colon);
    struct addrinfo hints = {}, *res = nullptr;
    // Only IPv4 results are asked for, which is what makes the cast to sockaddr_in below valid.
    // The first address found is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return false;
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr, addr, sizeof addr);
    freeaddrinfo(res);
    *ip = addr;
    *port = (int)p;
    return true;
}

bool readable(const char *path, const char *what)
{
    if (access(path, R_OK) == 0)
        return true;
    fprintf(stderr, "kest-signal: cannot read %s \"%s\"\n", what, path);
    return false;
}

// The loop: libuv's when the library has it (one event loop for the
// websockets and the cluster's Redis connections), else libwebsockets' own.
struct server_loop {
    uv_loop_t uv = {};
    // Set by main once the context exists, and decides between run_uv and run_lws.
    bool use_uv = false;
    uv_signal_t sigterm = {}, sigint = {};
};

void on_uv_signal(uv_signal_t *h, int)
{
    // libuv calls this from the loop, not from inside the signal, so calling uv_stop here is
    // allowed.
    g_stop = 1;
    uv_stop(h->loop);
}

void run_uv(server_loop *l)
{
    uv_signal_init(&l->uv, &l->sigterm);
    uv_signal_init(&l->uv, &l->sigint);
    uv_signal_start(&l->sigterm, on_uv_signal, SIGTERM);
    uv_signal_start(&l->sigint, on_uv_signal, SIGINT);
    // Returns after uv_stop. The cluster is stopped next, while the loop and the websocket context
    // both still exist.
    uv_run(&l->uv, UV_RUN_DEFAULT);
    if (g_cluster)
        g_cluster->stop();
    // uv_close only begins the closing. The handles are finished in later turns of the loop, which
    // is why it runs on after the context is destroyed.
    uv_close(reinterpret_cast<uv_handle_t *>(&l->sigterm), nullptr);
    uv_close(reinterpret_cast<uv_handle_t *>(&l->sigint), nullptr);
    lws_context_destroy(g_lws);
    // Lets the closed handles finish; bounded, in case one lingers.
    for (int i = 0; i < 1000 && uv_run(&l->uv, UV_RUN_NOWAIT); i++) {
    }
    uv_loop_close(&l->uv);
}

void run_lws()
{
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    // Starts the timer chain before the loop. The first lws_service could otherwise sleep through
    // a stop signal.
    poll_stop(&g_stop_poll);
    while (!g_stop && lws_service(g_lws, 0) >= 0) {
    }
    // The timer entry is a global that the context links to, so it is taken out before the context
    // goes.
    lws_sul_cancel(&g_stop_poll);
    lws_context_destroy(g_lws);
}

}  // namespace

int main(int argc, char **argv)
{
    int port = 7600;
    const char *bind_addr = "127.0.0.1";
    const char *cert = nullptr, *key = nullptr, *redis = nullptr, *device = nullptr;
    std::string instance;
    static const struct option longopts[] = {
        {"port", required_argument, nullptr, 'p'},
        {"bind", required_argument, nullptr, 'b'},
        {"token-file", required_argument, nullptr, 't'},
        {"fleet-key-file", required_argument, nullptr, 'f'},
        {"device-token", required_argument, nullptr, 'd'},
        {"cert", required_argument, nullptr, 'c'},
        {"key", required_argument, nullptr, 'k'},
        {"redis", required_argument, nullptr, 'r'},
        {"instance-id", required_argument, nullptr, 'i'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "p:b:t:h", longopts, nullptr)) != -1) {
        char *end = nullptr;
        switch (opt) {
        case 'p':
            port = (int)strtol(optarg, &end, 10);
            // Refuses an empty argument, trailing text as in "76x" and numbers outside 1 to 65535,
            // which strtol would let through.
            if (!*optarg || *end || port < 1 || port > 65535) {
                fprintf(stderr, "kest-signal: bad port \"%s\"\n", optarg);
                return EXIT_USAGE;
            }
            break;
        case 'b':
            bind_addr = optarg;
            break;
        case 't':
        case 'f':
            // The mode doubles as a "seen" mark: a second token or key option, of either kind, is
            // an error instead of replacing the first.
            if (g_auth.mode != SIGNAL_AUTH_NONE) {
                fprintf(stderr, "kest-signal: one of --token-file and --fleet-key-file, once\n");
                return EXIT_USAGE;
            }
            // Set before the file is read, but a failed read ends the program, so the server does
            // not start in this mode without its secret.
            g_auth.mode = opt == 't' ? SIGNAL_AUTH_SHARED : SIGNAL_AUTH_FLEET;
            if (!(opt == 't' ? signal_auth_read_token(optarg, &g_auth.secret)
                             : signal_auth_read_fleet_key(optarg, &g_auth.secret)))
                return EXIT_USAGE;
            break;
        case 'd':
            device = optarg;
            break;
        case 'c':
            cert = optarg;
            break;
        case 'k':
            key = optarg;
            break;
        case 'r':
            redis = optarg;
            break;
        case 'i':
            instance = optarg;
            if (!valid_instance_id(instance)) {
                fprintf(stderr, "kest-signal: bad instance id \"%s\" (1 to %zu of A-Z a-z 0-9 . _ : -)\n", optarg,
                        MAX_INSTANCE_ID);
                return EXIT_USAGE;
            }
            break;
        case 'q':
            g_quiet = true;
            break;
        case 'h':
            usage(stdout);
            return 0;
        default:
            usage(stderr);
            return EXIT_USAGE;
        }
    }
    // `!cert != !key` is true when just one of the two is given. A device token can only be made
    // from a fleet key, and an instance name has a use only with Redis. These tests wait until all
    // options are read, so their order does not matter.
    if (optind != argc || !cert != !key || (device && g_auth.mode != SIGNAL_AUTH_FLEET) ||
        (!instance.empty() && !redis)) {
        usage(stderr);
        return EXIT_USAGE;
    }
    // Prints the token and ends before any socket is opened, so this works next to a running
    // server.
    if (device) {
        printf("%s\n", signal_auth_device_token(g_auth.secret, device).c_str());
        return 0;
    }
    // Tested here so that the message names the file; a failed context below could only say that
    // something is wrong.
    if (cert && (!readable(cert, "certificate") || !readable(key, "key")))
        return EXIT_USAGE;
    std::string redis_ip;
    int redis_port = 0;
    if (redis && !parse_redis(redis, &redis_ip, &redis_port)) {
        fprintf(stderr, "kest-signal: bad --redis \"%s\" (HOST:PORT, HOST an IPv4 address or a name)\n", redis);
        return EXIT_USAGE;
    }
    if (redis && instance.empty()) {
        char host[256] = "";
        // One byte less than the buffer, which starts out zeroed, so the name is terminated even
        // if gethostname cuts it off. On a host "node1" with the default port the instance becomes
        // "node1:7600".
        gethostname(host, sizeof host - 1);
        instance = std::string(host) + ":" + std::to_string(port);
        if (!valid_instance_id(instance)) {
            fprintf(stderr, "kest-signal: give --instance-id (\"%s\" cannot name an instance)\n", instance.c_str());
            return EXIT_USAGE;
        }
    }
    raise_descriptor_limit();
    signal(SIGPIPE, SIG_IGN);
    lws_set_log_level(LLL_ERR, nullptr);

    struct lws_protocols protocols[2];
    // Also leaves the second entry all zero, which is how libwebsockets finds the end of the list.
    memset(protocols, 0, sizeof protocols);
    protocols[0].name = PROTOCOL_NAME;
    protocols[0].callback = callback;
    // Makes libwebsockets allocate one per_session for each connection and pass it to the callback
    // as `user`.
    protocols[0].per_session_data_size = sizeof(per_session);
    protocols[0].rx_buffer_size = 4096;

    // Initialised before the context, which is given a pointer to it and attaches its own handles
    // to the loop.
    static server_loop loop;
    uv_loop_init(&loop.uv);
    void *foreign_loops[1] = {&loop.uv};
    struct lws_context_creation_info info;
    memset(&info, 0, sizeof info);
    info.port = port;
    info.iface = bind_addr;
    info.protocols = protocols;
    info.gid = -1;
    info.uid = -1;
    info.options = LWS_SERVER_OPTION_DISABLE_IPV6 | LWS_SERVER_OPTION_LIBUV;
    info.foreign_loops = foreign_loops;
    if (cert) {
        info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
        info.ssl_cert_filepath = cert;
        info.ssl_private_key_filepath = key;
    }
    g_lws = lws_create_context(&info);
    // Tells which attempt worked: the first asks for libuv, and only if it fails does the one
    // below try without.
    loop.use_uv = g_lws != nullptr;
    // Falls back to libwebsockets' own loop, but not with --redis, because the cluster's
    // connections run on the libuv loop. A port in use fails both attempts and ends in the message
    // below.
    if (!g_lws && !redis) {
        info.options &= ~(uint64_t)LWS_SERVER_OPTION_LIBUV;
        info.foreign_loops = nullptr;
        g_lws = lws_create_context(&info);
    }
    if (!g_lws) {
        fprintf(stderr, "kest-signal: cannot listen on %s:%d%s\n", bind_addr, port,
                redis ? " with the libuv event loop (libwebsockets-evlib-uv)"
                      : cert ? " (or cannot use the certificate and key)" : "");
        return 1;
    }
    static signal_cluster cluster;
    if (redis) {
        g_cluster = &cluster;
        // Started before the loop runs, so its hooks are in place by the time the first client can
        // announce an id.
        cluster.start(&loop.uv, redis_ip, redis_port, instance, cluster_hooks());
    }
    const char *auth = g_auth.mode == SIGNAL_AUTH_SHARED  ? ", announces need the token"
                       : g_auth.mode == SIGNAL_AUTH_FLEET ? ", announces need the device's token"
                                                          : "";
    // Uses log_line, so the start and stop lines appear even with --quiet.
    log_line("kest-signal listening on %s:%d, path %s%s%s%s%s", bind_addr, port, PATH, auth, cert ? ", TLS" : "",
             redis ? ", cluster instance " : "", redis ? instance.c_str() : "");
    if (loop.use_uv)
        run_uv(&loop);
    else
        run_lws();
    log_line("kest-signal stopped");
    return 0;
}
