// kest-tracker: the lab's HTTP tracker. Answers "GET /announce" with a
// bencoded dictionary whose compact "peers" name every other node of the
// swarm by its MAC: a node's peer id is "-VI0005-" plus the 12 hex digits of
// its MAC, and each entry carries the last 8 digits as a little-endian
// 32-bit number A (bytes 0..3) and the first 4 as a little-endian 16-bit
// number P (bytes 4..5), so that "-VI0005-%04x%08x"(P, A) gives the digits
// back. Logs one line per announce on standard output.
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <map>
#include <string>

namespace {

// Defaults used when an option is absent. main() is the only writer and finishes before the event
// loop starts, so the request handlers can read these values as constants.
struct config {
    std::string bind = "0.0.0.0";
    int port = 6969;
    int interval = 60;  // seconds
};

// What the last announce of a node left behind. port and left are -1 when the announce had no
// usable number; a left of -1 is not 0, so such a node counts as incomplete.
struct node {
    uint8_t entry[6];   // the compact entry built from the MAC digits
    int port;           // as announced; not used for the entry
    long long left;
    uint64_t lastSeen;  // ms
};

config g_cfg;
// info hash (20 bytes) -> peer id (20 bytes) -> node
std::map<std::string, std::map<std::string, node>> g_swarms;

// Wall-clock milliseconds. Both parts are widened before the arithmetic, so the product does not
// overflow where time_t has 32 bits.
uint64_t now_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u;
}

void usage(const char *prog)
{
    printf("Usage: %s [--port N] [--bind ADDR] [--interval SECONDS]\n"
           "  HTTP tracker for the lab: GET /announce on ADDR:N (default 0.0.0.0:6969),\n"
           "  answering compact peers built from each node's MAC, with the given\n"
           "  announce interval (default 60). Nodes silent for 2 intervals are dropped.\n",
           prog);
}

// The value of one hex digit in either case, or -1, which callers use to refuse the whole text.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "%xx" and "+" decoding that keeps zero bytes. False on a bad escape.
bool url_decode(const std::string &in, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == '+') {
            *out += ' ';
        } else if (in[i] == '%') {
            // The length test comes first, so the two digits are read only when they exist: "%4"
            // at the end is refused, while "%2F" gives 2 * 16 + 15 = 47.
            if (i + 2 >= in.size() || hex_value(in[i + 1]) < 0 || hex_value(in[i + 2]) < 0)
                return false;
            *out += (char)(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            // Skips the two digits; the loop's own step then passes the percent sign.
            i += 2;
        } else {
            *out += in[i];
        }
    }
    return true;
}

// The query's parameters (first occurrence of each name wins).
std::map<std::string, std::string> parse_query(const char *query)
{
    std::map<std::string, std::string> params;
    std::string q = query ? query : "";
    size_t start = 0;
    // start may equal the size, as after a trailing "&": the last part is then empty, has no "="
    // and is skipped.
    while (start <= q.size()) {
        size_t amp = q.find('&', start);
        std::string part = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        size_t eq = part.find('=');
        std::string name, value;
        // Splits at the first "=", so "a=b=c" gives the value "b=c". Splitting comes before
        // decoding, which keeps an escaped "&" or "=" inside its value. A part with no "=" or with
        // a bad escape is left out, and the other parameters still count.
        if (eq != std::string::npos && url_decode(part.substr(0, eq), &name)
            && url_decode(part.substr(eq + 1), &value))
            params.emplace(name, value);
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
    return params;
}

// A bencoded string: the length in bytes, a colon, then the raw bytes, so "peers" becomes
// "5:peers". Zero bytes in s are kept because the length comes from size().
std::string bstr(const std::string &s)
{
    return std::to_string(s.size()) + ":" + s;
}

std::string hex_of(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The compact entry of a peer id whose last 12 characters are hex digits.
bool entry_of(const std::string &peerId, uint8_t entry[6])
{
    if (peerId.size() != 20)
        return false;
    uint64_t digits = 0;
    for (size_t i = 8; i < 20; i++) {
        int v = hex_value(peerId[i]);
        if (v < 0)
            return false;
        // Twelve digits of 4 bits fill the low 48 bits. For "0123456789ab", A is 0x456789ab and P
        // is 0x0123, so the entry's bytes are ab 89 67 45 23 01.
        digits = digits << 4 | (uint64_t)v;
    }
    uint32_t A = (uint32_t)digits;
    uint16_t P = (uint16_t)(digits >> 32);
    entry[0] = (uint8_t)A;
    entry[1] = (uint8_t)(A >> 8);
    entry[2] = (uint8_t)(A >> 16);
    entry[3] = (uint8_t)(A >> 24);
    entry[4] = (uint8_t)P;
    entry[5] = (uint8_t)(P >> 8);
    return true;
}

// Reads a whole decimal text within lo..hi. On failure *out is left alone, so callers can preset
// the value that stands for "not given". The limit of 19 characters is the digit count of
// INT64_MAX.
bool parse_integer(const std::string &text, long long lo, long long hi, long long *out)
{
    if (text.empty() || text.size() > 19)
        return false;
    char *end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (*end || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Sends body with status 200. The body goes in with its explicit size since compact peers can
// contain zero bytes. The buffer still belongs to this function after the send, so it is freed
// here.
void reply(struct evhttp_request *req, const std::string &body)
{
    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "text/plain");
    struct evbuffer *buf = evbuffer_new();
    evbuffer_add(buf, body.data(), body.size());
    evhttp_send_reply(req, 200, "OK", buf);
    evbuffer_free(buf);
}

// A refusal is also an HTTP 200: BitTorrent clients look for the "failure reason" key in the
// dictionary. A bad hash gives "d14:failure reason17:invalid info_hashe".
void refuse(struct evhttp_request *req, const std::string &reason)
{
    printf("refused: %s\n", reason.c_str());
    reply(req, "d" + bstr("failure reason") + bstr(reason) + "e");
}

// Forgets nodes not heard from for two intervals, 120000 ms at the default 60 s, and then the
// swarms left empty. No timer runs this; it happens on each valid announce, before the peers are
// chosen.
void drop_silent_nodes(uint64_t now)
{
    uint64_t limit = 2 * 1000 * (uint64_t)g_cfg.interval;
    for (auto s = g_swarms.begin(); s != g_swarms.end();) {
        // Adding the limit to lastSeen, instead of subtracting lastSeen from now, keeps nodes when
        // the clock is set back: the unsigned difference would wrap to a huge age. erase() returns
        // the next iterator, so the loop advances either way.
        for (auto n = s->second.begin(); n != s->second.end();)
            n = now > n->second.lastSeen + limit ? s->second.erase(n) : std::next(n);
        s = s->second.empty() ? g_swarms.erase(s) : std::next(s);
    }
}

void on_announce(struct evhttp_request *req, const char *query)
{
    std::map<std::string, std::string> p = parse_query(query);
    // A missing parameter becomes an empty string here and fails the checks below. Later
    // insertions into p do not move these strings, so the references stay valid.
    const std::string &hash = p["info_hash"];
    const std::string &peerId = p["peer_id"];
    uint8_t entry[6];
    if (hash.size() != 20) {
        refuse(req, "invalid info_hash");
        return;
    }
    if (!entry_of(peerId, entry)) {
        refuse(req, "invalid peer_id");
        return;
    }
    long long port = -1, left = -1;
    parse_integer(p["port"], 0, 65535, &port);
    parse_integer(p["left"], 0, INT64_MAX, &left);
    const std::string &event = p["event"];
    // The node's own counts, logged as they came (what a node has moved).
    long long uploaded = -1, downloaded = -1;
    parse_integer(p["uploaded"], 0, INT64_MAX, &uploaded);
    parse_integer(p["downloaded"], 0, INT64_MAX, &downloaded);

    uint64_t now = now_ms();
    // Must come before the swarm is looked up: it can erase whole swarms, which would leave the
    // reference below dangling.
    drop_silent_nodes(now);
    std::map<std::string, node> &swarm = g_swarms[hash];
    if (event == "stopped") {
        swarm.erase(peerId);
    } else {
        node &n = swarm[peerId];
        memcpy(n.entry, entry, sizeof entry);
        n.port = (int)port;
        n.left = left;
        n.lastSeen = now;
    }

    int complete = 0, incomplete = 0;
    std::string peers;
    for (const auto &kv : swarm) {
        (kv.second.left == 0 ? complete : incomplete)++;
        // Never the asking node itself, and nobody to a node that leaves.
        if (kv.first != peerId && event != "stopped")
            peers.append(reinterpret_cast<const char *>(kv.second.entry), 6);
    }
    // The lookup above creates the swarm if it is new, so a "stopped" for an unknown hash, or from
    // the last node, would otherwise leave an empty one. swarm must not be used after this.
    if (swarm.empty())
        g_swarms.erase(hash);

    printf("announce info_hash=%s peer_id=%s event=%s port=%lld left=%lld uploaded=%lld downloaded=%lld -> "
           "complete=%d incomplete=%d peers=%zu\n",
           hex_of(hash).c_str(), peerId.c_str(), event.empty() ? "none" : event.c_str(), port, left, uploaded,
           downloaded, complete, incomplete, peers.size() / 6);
    // The keys go out in sorted order, as bencoding requires of a dictionary. With one other node,
    // still downloading, a seeder gets complete 1, incomplete 1 and 6 bytes of peers.
    reply(req, "d" + bstr("complete") + "i" + std::to_string(complete) + "e" + bstr("incomplete") + "i"
                   + std::to_string(incomplete) + "e" + bstr("interval") + "i" + std::to_string(g_cfg.interval)
                   + "e" + bstr("peers") + bstr(peers) + "e");
}

// Compares only the part before "?", and passes on the query still escaped, since parse_query()
// has to split it before decoding.
void on_request(struct evhttp_request *req, void *)
{
    const char *uri = evhttp_request_get_uri(req);
    const char *q = strchr(uri, '?');
    std::string path = q ? std::string(uri, (size_t)(q - uri)) : std::string(uri);
    if (evhttp_request_get_command(req) != EVHTTP_REQ_GET || path != "/announce") {
        evhttp_send_error(req, 404, "Not Found");
        return;
    }
    on_announce(req, q ? q + 1 : "");
}

bool parse_option_number(const char *text, int lo, int hi, int *out)
{
    long long v;
    if (!parse_integer(text, lo, hi, &v))
        return false;
    *out = (int)v;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    const struct option opts[] = {
        {"port", required_argument, nullptr, 'p'},     {"bind", required_argument, nullptr, 'b'},
        {"interval", required_argument, nullptr, 'i'}, {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    for (int c; (c = getopt_long(argc, argv, "p:b:i:h", opts, nullptr)) != -1;) {
        switch (c) {
        case 'p':
            if (!parse_option_number(optarg, 1, 65535, &g_cfg.port)) {
                fprintf(stderr, "kest-tracker: bad port %s\n", optarg);
                return 2;
            }
            break;
        case 'b': g_cfg.bind = optarg; break;
        case 'i':
            if (!parse_option_number(optarg, 1, 86400, &g_cfg.interval)) {
                fprintf(stderr, "kest-tracker: bad interval %s\n", optarg);
                return 2;
            }
            break;
        case 'h': usage(argv[0]); return 0;
        default: usage(argv[0]); return 2;
        }
    }
    // Line buffering makes each log line appear at once even when standard output is a pipe or a
    // file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Without this, writing to a connection the client has already closed could end the process.
    signal(SIGPIPE, SIG_IGN);
    struct event_base *base = event_base_new();
    struct evhttp *http = evhttp_new(base);
    if (!http || evhttp_bind_socket(http, g_cfg.bind.c_str(), (uint16_t)g_cfg.port) != 0) {
        fprintf(stderr, "kest-tracker: cannot listen on %s:%d\n", g_cfg.bind.c_str(), g_cfg.port);
        return 1;
    }
    evhttp_set_gencb(http, on_request, nullptr);
    printf("kest-tracker: listening on %s:%d, interval %d s\n", g_cfg.bind.c_str(), g_cfg.port, g_cfg.interval);
    // The listening socket keeps an event pending, so this does not return in normal service. The
    // server is freed before the base it runs on.
    event_base_dispatch(base);
    evhttp_free(http);
    event_base_free(base);
    return 0;
}
