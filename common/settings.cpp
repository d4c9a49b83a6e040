/*
 * Builds the node's settings in one struct: defaults first, then the environment's overrides on
 * top. The loaders share one contract: a null text means "not set", and the target is written only
 * once the value has passed its checks, so a refused value leaves the default standing. Lists are
 * parsed into a local array and copied over at the end, which keeps a half-good list from mixing
 * with the defaults. The TURN group differs: a bad server, user or password switches the relay
 * off. kest_settings() runs the load once on the real environment and hands out the result.
 */
#include "common/settings.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// Default STUN list: public servers, ports in the order the NAT detection
// tries them. Entries 5 and 6 are one host with two ports.
const kest_stun_server_t kDefaultStun[KEST_STUN_SERVER_COUNT] = {
    {"stun.voipbuster.com", 3478}, {"stun.ekiga.net", 8000},
    {"stun.ideasip.com", 8000},    {"stun.schlund.de", 3478},
    {"stun.voiparound.com", 10000}, {"stun.voiparound.com", 3478},
    {"stun.voipstunt.com", 3478},  {"stun.l.google.com", 19302},
    {"stun.sipgate.net", 3478},    {"stun1.l.google.com", 19302},
    {"stun.stunprotocol.org", 3478},
};

// Copies src with its terminator, or leaves dst untouched and returns false; text is never cut to
// fit. The terminator needs a byte too, so a cap of 256 takes at most 255 characters.
bool copy_bounded(char *dst, size_t cap, const char *src)
{
    size_t n = strlen(src);
    if (n >= cap)
        return false;
    memcpy(dst, src, n + 1);
    return true;
}

bool parse_port(const char *text, int *out)
{
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    // end == text catches an empty or non-numeric text, and *end catches trailing characters such
    // as "3478x". A number too large for long comes back from strtol as the limit of long, which
    // the range test refuses.
    if (end == text || *end != '\0' || v < 1 || v > 65535)
        return false;
    *out = (int)v;
    return true;
}

void warn(const char *name, const char *value)
{
    fprintf(stderr, "kestd: ignoring invalid %s=\"%s\"\n", name, value);
}

// An empty value counts as set: it fits any buffer and replaces the default with an empty string.
// Only a null value keeps the default silently.
void load_text(char *dst, size_t cap, const char *name, const char *value)
{
    if (value && !copy_bounded(dst, cap, value))
        warn(name, value);
}

// A secret: a bad value is reported without the value itself.
void load_secret(char *dst, size_t cap, const char *name, const char *value)
{
    if (value && !copy_bounded(dst, cap, value))
        fprintf(stderr, "kestd: ignoring %s: longer than %zu bytes\n", name, cap - 1);
}

void load_port(int *dst, const char *name, const char *value)
{
    if (value && !parse_port(value, dst))
        warn(name, value);
}

void load_tracker_hosts(kest_settings_t *s, const char *value)
{
    if (!value)
        return;
    const char *comma = strchr(value, ',');
    // Wants exactly one comma with text on both sides. The null test must come first because the
    // later tests count from comma. "a.lan,b.lan" passes with the comma at offset 5; "a.lan",
    // "a.lan," and "a,b,c" are refused. Both lengths are checked here, before either host is
    // written, so the pair changes together or not at all.
    if (!comma || strchr(comma + 1, ',') || comma == value || comma[1] == '\0'
        || (size_t)(comma - value) >= sizeof s->tracker_hosts[0]
        || strlen(comma + 1) >= sizeof s->tracker_hosts[1]) {
        warn("KEST_TRACKER_HOSTS", value);
        return;
    }
    memcpy(s->tracker_hosts[0], value, (size_t)(comma - value));
    s->tracker_hosts[0][comma - value] = '\0';
    strcpy(s->tracker_hosts[1], comma + 1);
}

void load_stun(kest_settings_t *s, const char *value)
{
    if (!value)
        return;
    kest_stun_server_t list[KEST_STUN_SERVER_COUNT] = {};
    int count = 0;
    std::string text(value);
    size_t pos = 0;
    // pos may equal the size: after a trailing comma this runs one more round on an empty item,
    // which has no colon and so refuses the list. An empty value is refused the same way.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t colon = item.rfind(':');
        // The count test has to stay first: with 11 entries stored, list[count] would lie past the
        // end, and the short circuit keeps parse_port from writing there. The last colon splits
        // the item, so "a.lan:3478" gives colon 5 and port 3478. A colon at 0 means an empty host.
        if (count == KEST_STUN_SERVER_COUNT || colon == std::string::npos || colon == 0
            || colon >= sizeof list[0].host
            || !parse_port(item.c_str() + colon + 1, &list[count].port)) {
            warn("KEST_STUN_SERVERS", value);
            return;
        }
        memcpy(list[count].host, item.data(), colon);
        list[count].host[colon] = '\0';
        count++;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    // Copies the whole array, zeroed tail included, so a shorter list leaves no default servers
    // behind the new count.
    memcpy(s->stun, list, sizeof list);
    s->stun_count = count;
}

// A MAC text is six two-digit lowercase hex bytes joined by ':'.
bool is_mac_text(const char *t)
{
    if (strlen(t) != 17)
        return false;
    for (int i = 0; i < 17; i++) {
        char c = t[i];
        // Positions 2, 5, 8, 11 and 14 are the separators, the ones with remainder 2 when divided
        // by 3. Uppercase hex digits fail.
        bool ok = (i % 3 == 2) ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (!ok)
            return false;
    }
    return true;
}

void load_mac(kest_settings_t *s, const char *value)
{
    if (!value)
        return;
    if (is_mac_text(value))
        strcpy(s->mac, value);
    else
        warn("KEST_MAC", value);
}

// A test-only period: 1 ms to one day.
void load_period(int *dst, const char *name, const char *value)
{
    if (!value)
        return;
    char *end = nullptr;
    long v = strtol(value, &end, 10);
    if (end == value || *end != '\0' || v < 1 || v > 86400000L) {
        warn(name, value);
        return;
    }
    *dst = (int)v;
}

// A switch: "0" or "1".
void load_switch(int *dst, const char *name, const char *value)
{
    if (!value)
        return;
    // Compares the whole text, so "01", "true" and an empty value are reported rather than read as
    // a number.
    if (strcmp(value, "0") == 0 || strcmp(value, "1") == 0)
        *dst = value[0] - '0';
    else
        warn(name, value);
}

// One network of KEST_COMMAND_ALLOW: "a.b.c.d/n" (n 0 to 32) or a bare
// address (/32). Host bits beyond the prefix are refused: "10.0.0.5/8"
// more likely means a typo than all of 10/8.
bool parse_ipv4_net(const std::string &item, kest_ipv4_net_t *out)
{
    size_t slash = item.find('/');
    std::string address = item.substr(0, slash);
    int prefix = 32;
    if (slash != std::string::npos) {
        const std::string digits = item.substr(slash + 1);
        // Digits only, and two at most: this shuts out signs and blanks that atoi would accept,
        // and bounds the number at 99 before the test against 32.
        if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        prefix = atoi(digits.c_str());
        if (prefix > 32)
            return false;
    }
    struct in_addr a;
    if (inet_pton(AF_INET, address.c_str(), &a) != 1)
        return false;
    out->addr = ntohl(a.s_addr);
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /8 the
    // shift is 24 and the mask 0xff000000.
    out->mask = prefix == 0 ? 0 : 0xffffffffu << (32 - prefix);
    return (out->addr & ~out->mask) == 0;
}

// Strips spaces only; tabs stay and make the item fail later. Text of nothing but spaces gives an
// empty string.
std::string trimmed(const std::string &text)
{
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Comma-separated networks; blanks around an item are allowed, an empty
// value means none. Any bad item (or too many) keeps the default: none.
void load_command_allow(kest_settings_t *s, const char *value)
{
    if (!value || trimmed(value).empty())
        return;
    kest_ipv4_net_t list[KEST_COMMAND_ALLOW_MAX];
    int count = 0;
    std::string text(value);
    for (size_t pos = 0;;) {
        size_t comma = text.find(',', pos);
        std::string item = trimmed(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        // A full list is detected before &list[count] is used, so a 17th network refuses the whole
        // value. An empty item between two commas fails in inet_pton and does the same.
        if (count == KEST_COMMAND_ALLOW_MAX || !parse_ipv4_net(item, &list[count])) {
            warn("KEST_COMMAND_ALLOW", value);
            return;
        }
        count++;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    // Only the first count entries were filled in, so only those are copied.
    memcpy(s->command_allow, list, sizeof list[0] * (size_t)count);
    s->command_allow_count = count;
}

// A whole number in [lo, hi] (or 0 when zero_ok); a bad value is reported
// and *dst kept.
void load_int(int *dst, const char *name, const char *value, long lo, long hi, bool zero_ok = false)
{
    if (!value)
        return;
    char *end = nullptr;
    long v = strtol(value, &end, 10);
    // zero_ok lets 0 through although it lies below lo: with 128 to 8192, 0 and 128 pass while 100
    // is refused. Callers keep hi within int, which the cast below depends on.
    if (end == value || *end != '\0' || ((v < lo || v > hi) && !(zero_ok && v == 0))) {
        warn(name, value);
        return;
    }
    *dst = (int)v;
}

// A size in bytes, with an optional k or m (KiB, MiB), in [lo, hi]. A bad
// value is reported and *dst kept.
void load_size(int *dst, const char *name, const char *value, long lo, long hi)
{
    if (!value)
        return;
    char *end = nullptr;
    long long v = strtoll(value, &end, 10);
    // The suffix counts only after a number, so a lone "k" still has end == value and is refused.
    // Stepping end past it lets the check below reject "64mb" while "64m" becomes 67108864.
    if (end != value && (*end == 'k' || *end == 'K')) {
        v *= 1024;
        end++;
    } else if (end != value && (*end == 'm' || *end == 'M')) {
        v *= 1024 * 1024;
        end++;
    }
    if (end == value || *end != '\0' || v < lo || v > hi) {
        warn(name, value);
        return;
    }
    *dst = (int)v;
}

void load_transport(kest_transport_settings_t *t, const char *(*getenv_fn)(const char *name))
{
    t->profile = 0;
    const char *name = getenv_fn("KEST_TRANSPORT");
    if (name && strcmp(name, "tuned") == 0)
        t->profile = 1;
    else if (name && *name && strcmp(name, "default") != 0)
        warn("KEST_TRANSPORT", name);
    // -1 marks "not set" because 0 is a valid value for several of these. It must be stored before
    // the loads, which leave their target alone when a variable is missing or bad.
    t->send_window = t->interval = t->fast_resend = t->min_rto = -1;
    t->fresh_acks = t->rto_srtt_pct = t->pacing = t->library_requests = -1;
    t->window_max = t->ack_repeat = t->ack_delay = t->coalesce = t->memory = -1;
    load_int(&t->send_window, "KEST_KCP_SEND_WINDOW", getenv_fn("KEST_KCP_SEND_WINDOW"), 1, 128);
    load_int(&t->interval, "KEST_KCP_INTERVAL", getenv_fn("KEST_KCP_INTERVAL"), 10, 5000);
    load_int(&t->fast_resend, "KEST_KCP_FAST_RESEND", getenv_fn("KEST_KCP_FAST_RESEND"), 0, 100);
    load_int(&t->min_rto, "KEST_KCP_MIN_RTO", getenv_fn("KEST_KCP_MIN_RTO"), 1, 60000);
    load_int(&t->fresh_acks, "KEST_KCP_FRESH_ACKS", getenv_fn("KEST_KCP_FRESH_ACKS"), 0, 1);
    load_int(&t->rto_srtt_pct, "KEST_KCP_RTO_SRTT_PCT", getenv_fn("KEST_KCP_RTO_SRTT_PCT"), 100, 1000, true);
    load_int(&t->pacing, "KEST_KCP_PACING", getenv_fn("KEST_KCP_PACING"), 0, 1);
    load_int(&t->library_requests, "KEST_LIBRARY_REQUESTS", getenv_fn("KEST_LIBRARY_REQUESTS"),
             KEST_LIBRARY_REQUESTS_MIN, KEST_LIBRARY_REQUESTS_MAX);
    load_int(&t->window_max, "KEST_KCP_WINDOW_MAX", getenv_fn("KEST_KCP_WINDOW_MAX"), 128, 8192, true);
    load_int(&t->ack_repeat, "KEST_KCP_ACK_REPEAT", getenv_fn("KEST_KCP_ACK_REPEAT"), 0, 1);
    load_int(&t->ack_delay, "KEST_KCP_ACK_DELAY", getenv_fn("KEST_KCP_ACK_DELAY"), 0, 100);
    load_int(&t->coalesce, "KEST_KCP_COALESCE", getenv_fn("KEST_KCP_COALESCE"), 0, 1);
    load_size(&t->memory, "KEST_KCP_MEMORY", getenv_fn("KEST_KCP_MEMORY"), 1L << 20, 1L << 30);
}

// 0, or -1 when the relay is switched off for a bad value (reported
// without the password).
int load_turn(kest_turn_settings_t *s, const char *(*getenv_fn)(const char *name))
{
    memset(s, 0, sizeof *s);
    s->grace_ms = 2000;
    const char *user = getenv_fn("KEST_TURN_USER");
    const char *pass = getenv_fn("KEST_TURN_PASS");
    const char *only = getenv_fn("KEST_TURN_ONLY");
    const char *grace = getenv_fn("KEST_TURN_GRACE_MS");
    // A longer name or password cut to fit would only be refused by the
    // server, with no word of why.
    if ((user && strlen(user) > KEST_TURN_USER_MAX) || (pass && strlen(pass) > KEST_TURN_USER_MAX)) {
        fprintf(stderr, "KEST_TURN_USER or KEST_TURN_PASS is longer than %d bytes; no relay\n", KEST_TURN_USER_MAX);
        return -1;
    }
    snprintf(s->user, sizeof s->user, "%s", user ? user : "");
    snprintf(s->pass, sizeof s->pass, "%s", pass ? pass : "");
    // Anything other than exactly "1" leaves this off, without a report.
    s->only = only && strcmp(only, "1") == 0;
    // A bad grace period is reported but does not cost the relay; the 2000 set above stays.
    if (grace && *grace) {
        char *end = nullptr;
        long v = strtol(grace, &end, 10);
        if (*end == '\0' && v >= 0 && v <= 10000)
            s->grace_ms = (int)v;
        else
            fprintf(stderr, "KEST_TURN_GRACE_MS \"%s\" is not 0..10000; keeping %d\n", grace, s->grace_ms);
    }
    const char *server = getenv_fn("KEST_TURN_SERVER");
    // No server is a normal state, not an error: the relay is simply unused and turn_bad stays 0.
    if (!server || !*server)
        return 0;
    const char *colon = strrchr(server, ':');
    size_t host_len = colon ? (size_t)(colon - server) : 0;
    int port = 0;
    // A missing colon leaves host_len at 0, so colon + 1 is reached only with a real colon.
    // "turn.lan:3478" gives host_len 8 and port 3478.
    if (!colon || host_len == 0 || host_len >= sizeof s->server_host || !parse_port(colon + 1, &port)) {
        fprintf(stderr, "KEST_TURN_SERVER \"%s\" is not host:port; no relay\n", server);
        return -1;
    }
    memcpy(s->server_host, server, host_len);
    s->server_host[host_len] = '\0';
    s->server_port = port;
    return 0;
}

// Needed because getenv returns a plain char *, and a pointer to it does not convert to the lookup
// type used here.
const char *real_getenv(const char *name) { return getenv(name); }

}  // namespace

void kest_settings_load(kest_settings_t *s, const char *(*getenv_fn)(const char *name))
{
    // Zeroing supplies the defaults not spelled out below: no signal token or CA, TLS off, no
    // allowed command networks, and an empty MAC.
    memset(s, 0, sizeof *s);
    // Defaults point at the lab's servers on loopback; a device is pointed
    // at the maker's servers through the environment.
    strcpy(s->api_host, "127.0.0.1:7541");
    strcpy(s->report_host, "127.0.0.1");
    strcpy(s->signal_host, "127.0.0.1");
    s->signal_port = 7600;
    strcpy(s->tracker_addr, "127.0.0.1");
    strcpy(s->tracker_hosts[0], "tracker.kest.lan");
    strcpy(s->tracker_hosts[1], "tracker2.kest.lan");
    memcpy(s->stun, kDefaultStun, sizeof kDefaultStun);
    s->stun_count = KEST_STUN_SERVER_COUNT;
    strcpy(s->monitor_port_file, "/etc/kest/kest_monitor/rpc_port.json");
    s->command_port = 9099;
    s->pass_ms = 1000;
    s->traffic_period_ms = 30000;
    s->tcp_peers = 1;
    s->signal_announce_ms = 85000;
    s->storage_retry_ms = 60000;

    // Overrides have to follow all the defaults; run earlier, they would be overwritten.
    load_text(s->api_host, sizeof s->api_host, "KEST_API_HOST", getenv_fn("KEST_API_HOST"));
    load_text(s->report_host, sizeof s->report_host, "KEST_REPORT_HOST", getenv_fn("KEST_REPORT_HOST"));
    load_text(s->signal_host, sizeof s->signal_host, "KEST_SIGNAL_HOST", getenv_fn("KEST_SIGNAL_HOST"));
    load_port(&s->signal_port, "KEST_SIGNAL_PORT", getenv_fn("KEST_SIGNAL_PORT"));
    load_secret(s->signal_token, sizeof s->signal_token, "KEST_SIGNAL_TOKEN", getenv_fn("KEST_SIGNAL_TOKEN"));
    load_switch(&s->signal_tls, "KEST_SIGNAL_TLS", getenv_fn("KEST_SIGNAL_TLS"));
    load_text(s->signal_ca, sizeof s->signal_ca, "KEST_SIGNAL_CA", getenv_fn("KEST_SIGNAL_CA"));
    load_text(s->tracker_addr, sizeof s->tracker_addr, "KEST_TRACKER_ADDR", getenv_fn("KEST_TRACKER_ADDR"));
    load_tracker_hosts(s, getenv_fn("KEST_TRACKER_HOSTS"));
    load_stun(s, getenv_fn("KEST_STUN_SERVERS"));
    load_text(s->monitor_port_file, sizeof s->monitor_port_file, "KEST_MONITOR_PORT_FILE",
              getenv_fn("KEST_MONITOR_PORT_FILE"));
    load_port(&s->command_port, "KEST_COMMAND_PORT", getenv_fn("KEST_COMMAND_PORT"));
    load_command_allow(s, getenv_fn("KEST_COMMAND_ALLOW"));
    load_mac(s, getenv_fn("KEST_MAC"));
    load_period(&s->pass_ms, "KEST_PASS_MS", getenv_fn("KEST_PASS_MS"));
    load_period(&s->traffic_period_ms, "KEST_TRAFFIC_PERIOD_MS", getenv_fn("KEST_TRAFFIC_PERIOD_MS"));
    load_switch(&s->tcp_peers, "KEST_TCP_PEERS", getenv_fn("KEST_TCP_PEERS"));
    load_period(&s->signal_announce_ms, "KEST_SIGNAL_ANNOUNCE_MS", getenv_fn("KEST_SIGNAL_ANNOUNCE_MS"));
    load_period(&s->storage_retry_ms, "KEST_STORAGE_RETRY_MS", getenv_fn("KEST_STORAGE_RETRY_MS"));
    load_transport(&s->transport, getenv_fn);
    s->turn_bad = load_turn(&s->turn, getenv_fn) != 0;
    // A refusal can come after the user, password and "only" flag were stored, so the whole group
    // is cleared. An accepted grace override goes with it, back to 2000.
    if (s->turn_bad) {
        memset(&s->turn, 0, sizeof s->turn);
        s->turn.grace_ms = 2000;
    }
}

const kest_settings_t *kest_settings(void)
{
    // A static local is initialized once even when several threads make the first call; the others
    // wait. Later changes to the environment have no effect, and the returned pointer stays valid
    // for the life of the process.
    static const kest_settings_t settings = [] {
        kest_settings_t s;
        kest_settings_load(&s, real_getenv);
        return s;
    }();
    return &settings;
}
