#define ZEL_SOURCE "transport/ks_stun"

#include "transport/ks_stun.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include <atomic>
#include <mutex>
#include <random>
#include <vector>

#include "common/clock.h"
#include "common/resolve.h"
#include "common/settings.h"
#include "transport/ks_stun_test.h"
#include "zelconnect/ks_public.h"
#include "zelconnect/ks_websocket.h"
#include "zelconnect/ks_zelconnect.h"

namespace zel_stun_internal {

bool stopped(const int *stop)
{
    return stop && __atomic_load_n(stop, __ATOMIC_ACQUIRE) != 0;
}

// Texts copied here are dotted IPv4 addresses, which fit every buffer.
void copy_text(char *dst, size_t cap, const char *src)
{
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace zel_stun_internal

using namespace zel_stun_internal;

namespace {

const char kIdAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const char kWildcard[] = "0.0.0.0";

enum {
    STUN_BINDING_REQUEST = 0x0001,
    STUN_BINDING_RESPONSE = 0x0101,
    STUN_ATTR_MAPPED_ADDRESS = 0x0001,
    STUN_ATTR_CHANGE_REQUEST = 0x0003,
    STUN_ATTR_CHANGED_ADDRESS = 0x0005,
    STUN_FAMILY_IPV4 = 1,
    STUN_FAMILY_IPV6 = 2,
    // Stray datagrams (other transactions, keep-alive echoes) read while
    // waiting for one answer, at most.
    STUN_STRAY_MAX = 64,
    // A full check instead of the quick path on every 90th attempt.
    QUICK_RECHECK_EVERY = 90,
    // How often a wait for an answer looks at the stop flag.
    STOP_POLL_MS = 100,
};


// The process-wide NAT results. The run writes them from several threads
// (pool refills, connects, announces, start-up), so they sit behind a leaf
// lock of their own; nothing else is called while it is held.
struct nat_results {
    std::mutex lock;
    int type = -1;
    char public_addr[32] = "";
    int port_changed = 0;
    int attempts = 0;
    // Test hooks (ks_stun_test.h).
    std::vector<kest_stun_server_t> test_servers;
    bool use_test_servers = false;
};

nat_results g_nat;
std::atomic<int> g_timeout_ms{ZEL_STUN_TIMEOUT_MS};

uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
void put16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)(v >> 8); p[1] = (uint8_t)v; }

// A known cone type: the only cached results that allow the short paths.
bool is_cone(int type) { return type >= ZEL_NAT_OPEN_FULLCONE && type <= ZEL_NAT_PORTRESTRICTED; }

void addr_text(uint32_t host_order, char out[ZEL_TEXT_ADDR_LEN])
{
    struct in_addr a;
    a.s_addr = htonl(host_order);
    inet_ntop(AF_INET, &a, out, ZEL_TEXT_ADDR_LEN);
}


// One address attribute (MAPPED-ADDRESS or CHANGED-ADDRESS): 1 byte ignored,
// family, port, IPv4 address. -1 for a bad length or a family other than IPv4.
int read_address(const uint8_t *value, uint16_t len, uint8_t *family, uint16_t *port, uint32_t *addr)
{
    if (len != 8 && len != 20)
        return -1;
    if (value[1] == STUN_FAMILY_IPV6) {
        printf("ipv6 is not implemented yet\n");
        return -1;
    }
    if (value[1] != STUN_FAMILY_IPV4)
        return -1;
    *family = value[1];
    *port = get16(value + 2);
    *addr = get32(value + 4);
    return 0;
}

int resolve_ipv4(const char *host, int port, struct sockaddr_in *out)
{
    if (kest_resolve_ipv4(host, port, out) != 0) {
        printf("no such host, %s\n", host ? host : "(null)");
        return -1;
    }
    return 0;
}

// Copies the arrival address out of an IP_PKTINFO control message.
void read_pktinfo(struct msghdr *msg, char *local_addr)
{
    for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            struct in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            inet_ntop(AF_INET, &info.ipi_addr, local_addr, ZEL_TEXT_ADDR_LEN);
            return;
        }
    }
}

// Whether an answer to a request sent to `to` with change_flags came from
// where the request asked: a changed address and port where the flags ask
// for a change, the same ones where they do not, and exactly `expect` (the
// server's CHANGED-ADDRESS) when given. A server that ignores CHANGE-REQUEST
// answers from its own address, and taking that answer made a node behind
// a NAT believe it had none. Requests without change flags are answered
// from anywhere.
bool from_asked_source(const struct sockaddr_in &from, const struct sockaddr_in &to, int change_flags,
                       const struct sockaddr_in *expect)
{
    if (change_flags == 0)
        return true;
    const bool same_addr = from.sin_addr.s_addr == to.sin_addr.s_addr;
    const bool same_port = from.sin_port == to.sin_port;
    if (((change_flags & 0x04) != 0) == same_addr || ((change_flags & 0x02) != 0) == same_port)
        return false;
    return !expect || (from.sin_addr.s_addr == expect->sin_addr.s_addr && from.sin_port == expect->sin_port);
}

// One binding transaction with an already resolved server; `expect`: where
// the answer to a change request must come from (null: see above).
int stun_transaction(int sock, const struct sockaddr_in &to, int change_flags, zel_stun_result_t *result,
                     char *local_addr, const int *stop, const struct sockaddr_in *expect = nullptr)
{
    char id[ZEL_STUN_ID_LEN];
    zel_stun_make_id(id);
    uint8_t req[28];
    int n = zel_stun_build_request(req, id, change_flags);
    if (sendto(sock, req, n, 0, (const struct sockaddr *)&to, sizeof to) != n)
        return -1;
    if (local_addr) {
        int on = 1;
        setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    uint64_t deadline = kest_now_ms() + (uint64_t)g_timeout_ms.load();
    // Receives that brought no answer to this request (strays, would-block).
    int strays = 0;
    while (strays <= STUN_STRAY_MAX) {
        uint64_t now = kest_now_ms();
        if (now >= deadline || stopped(stop))
            return -1;
        uint64_t left = deadline - now;
        struct pollfd p = {sock, POLLIN, 0};
        int rc = poll(&p, 1, (int)(stop && left > STOP_POLL_MS ? (uint64_t)STOP_POLL_MS : left));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0) {
            printf("select failure\n");
            return -1;
        }
        if (rc == 0)
            continue;  // the deadline or the next look at the stop flag
        uint8_t buf[ZEL_STUN_ANSWER_MAX];
        union {
            struct cmsghdr align;
            char space[CMSG_SPACE(sizeof(struct in_pktinfo))];
        } control;
        struct sockaddr_in from;
        struct iovec iov = {buf, sizeof buf};
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.space;
        msg.msg_controllen = sizeof control.space;
        ssize_t got = recvmsg(sock, &msg, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            strays++;
            continue;
        }
        if (got < 0)
            return -1;
        zel_stun_result_t answer;
        int parsed = zel_stun_parse_answer(buf, (size_t)got, id, &answer);
        if (parsed == ZEL_STUN_NOT_OURS) {
            strays++;
            continue;
        }
        if (parsed == ZEL_STUN_BAD)
            return -1;
        char from_text[ZEL_TEXT_ADDR_LEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof from_text);
        // Only the server can know the transaction id, so an answer from
        // the wrong place means the change was not made: unanswered.
        if (!from_asked_source(from, to, change_flags, expect)) {
            printf("STUN answer to change request %d came from %s:%d: the server ignores the change\n",
                   change_flags, from_text, ntohs(from.sin_port));
            return -1;
        }
        if (answer.mapped_family
            && !zel_stun_mapped_possible(answer.mapped_addr, answer.mapped_port, ntohl(from.sin_addr.s_addr))) {
            printf("STUN answer from %s:%d names an impossible mapped address\n", from_text, ntohs(from.sin_port));
            return -1;
        }
        if (local_addr)
            read_pktinfo(&msg, local_addr);
        *result = answer;
        return 0;
    }
    return -1;
}

std::vector<kest_stun_server_t> server_list()
{
    {
        std::lock_guard<std::mutex> g(g_nat.lock);
        if (g_nat.use_test_servers)
            return g_nat.test_servers;
    }
    const kest_settings_t *s = kest_settings();
    return std::vector<kest_stun_server_t>(s->stun, s->stun + s->stun_count);
}

zel_nat_state_t snapshot()
{
    std::lock_guard<std::mutex> g(g_nat.lock);
    zel_nat_state_t st;
    st.type = g_nat.type;
    copy_text(st.public_addr, sizeof st.public_addr, g_nat.public_addr);
    st.port_changed = g_nat.port_changed;
    st.attempts = g_nat.attempts;
    return st;
}

// An attempt reached a result (a recorded failure or the end of the run):
// count it and remember the first public address that an answer showed.
void count_attempt(const char *mapped_text)
{
    std::lock_guard<std::mutex> g(g_nat.lock);
    g_nat.attempts++;
    if (mapped_text && g_nat.public_addr[0] == '\0')
        copy_text(g_nat.public_addr, sizeof g_nat.public_addr, mapped_text);
}

void set_port_changed()
{
    std::lock_guard<std::mutex> g(g_nat.lock);
    g_nat.port_changed = 1;
}

int open_bound_socket(const char *local_addr, uint16_t local_port)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0)
        return -1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(local_port);
    if (inet_pton(AF_INET, local_addr, &a.sin_addr) != 1
        || bind(sock, (struct sockaddr *)&a, sizeof a) != 0) {
        if (errno == EADDRINUSE)
            printf("addr in use, try another port\n");
        close(sock);
        return -1;
    }
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return sock;
}

// One server attempt of a gathering walk.
class server_attempt {
public:
    server_attempt(const kest_stun_server_t &server, zel_gather_result_t *out, const int *stop)
        : server_(server), out_(out), stop_(stop)
    {
    }
    ~server_attempt()
    {
        if (sock_ >= 0)
            close(sock_);
    }
    // True when the run ends here (out filled, socket handed over); false
    // when out->type holds the recorded failure and the next server is due.
    bool run()
    {
        sock_ = open_bound_socket(local_addr_, local_port_);
        if (sock_ < 0 || zel_get_local_sockaddr(sock_, local_addr_, &local_port_) != 0)
            return fail(ZEL_NAT_ERROR, kWildcard, nullptr);
        st_ = snapshot();
        if (resolve_ipv4(server_.host, server_.port, &server_addr_) != 0)
            return fail_test_one();
        bool quick = is_cone(st_.type) && !st_.port_changed && st_.attempts % QUICK_RECHECK_EVERY != 0;
        return quick ? quick_path() : full_path();
    }

private:
    int request(const struct sockaddr_in &to, int flags, zel_stun_result_t *r, bool want_local,
                const struct sockaddr_in *expect = nullptr)
    {
        out_->requests++;
        memset(r, 0, sizeof *r);
        return stun_transaction(sock_, to, flags, r, want_local ? local_addr_ : nullptr, stop_, expect);
    }

    bool quick_path()
    {
        if (strcmp(local_addr_, kWildcard) == 0) {
            zel_stun_result_t r;
            if (request(server_addr_, 0, &r, true) != 0)
                return fail_test_one();
        }
        return finish(st_.type, st_.public_addr, local_port_, nullptr);
    }

    bool full_path()
    {
        zel_stun_result_t first;
        if (request(server_addr_, 0, &first, true) != 0)
            return fail_test_one();
        char mapped[ZEL_TEXT_ADDR_LEN];
        addr_text(first.mapped_addr, mapped);
        // Only an answer that carried a mapped address may become the
        // remembered public address.
        const char *seen = first.mapped_family ? mapped : nullptr;
        if (first.mapped_port != local_port_) {
            printf("changed_port = %d, local_port = %d!\n", first.mapped_port, local_port_);
            set_port_changed();
        }
        if (is_cone(st_.type))
            return finish(st_.type, st_.public_addr[0] ? st_.public_addr : mapped, first.mapped_port, seen);
        bool open = strcmp(local_addr_, mapped) == 0;
        if (first.changed_addr == 0 || first.changed_port == 0)
            return fail(ZEL_NAT_ERROR, mapped, seen);
        struct sockaddr_in changed;
        memset(&changed, 0, sizeof changed);
        changed.sin_family = AF_INET;
        changed.sin_port = htons(first.changed_port);
        changed.sin_addr.s_addr = htonl(first.changed_addr);
        zel_stun_result_t r;
        if (request(server_addr_, ZEL_STUN_CHANGE_ADDR_PORT, &r, false, &changed) == 0)
            return finish(open ? ZEL_NAT_OPEN_FULLCONE : ZEL_NAT_FULLCONE, mapped, first.mapped_port, seen);
        zel_stun_result_t second;
        if (request(changed, 0, &second, false) != 0) {
            printf("failed to send request to alterative server\n");
            return fail(ZEL_NAT_ERROR, mapped, seen);
        }
        if (second.mapped_addr != first.mapped_addr || second.mapped_port != first.mapped_port) {
            if (second.mapped_port != first.mapped_port)
                out_->prediction_port = second.mapped_port;
            return finish(open ? ZEL_NAT_OPEN_SYMMETRIC : ZEL_NAT_SYMMETRIC, mapped, first.mapped_port, seen);
        }
        if (request(changed, ZEL_STUN_CHANGE_PORT, &r, false) == 0)
            return finish(open ? ZEL_NAT_OPEN_RESTRICTED : ZEL_NAT_RESTRICTED, mapped, first.mapped_port, seen);
        return finish(open ? ZEL_NAT_OPEN_PORTRESTRICTED : ZEL_NAT_PORTRESTRICTED, mapped, first.mapped_port, seen);
    }

    bool fail_test_one()
    {
        printf("stun_host =%s, stun_port =%d\n", server_.host, server_.port);
        return fail(ZEL_NAT_BLOCKED, kWildcard, nullptr);
    }

    // Records type t for this server: the socket closes and the next server
    // starts again from the wildcard address and an ephemeral port.
    // `seen` is the mapped address of an answer to this attempt, if any.
    bool fail(int type, const char *public_addr, const char *seen)
    {
        count_attempt(seen);
        out_->type = type;
        copy_text(out_->public_addr, sizeof out_->public_addr, public_addr);
        return false;
    }

    // The run ends with `type`; the socket goes to the caller.
    bool finish(int type, const char *public_addr, uint16_t public_port, const char *seen)
    {
        count_attempt(seen);
        out_->type = type;
        out_->socket = sock_;
        sock_ = -1;
        out_->server_addr = server_addr_;
        out_->local_port = local_port_;
        copy_text(out_->local_addr, sizeof out_->local_addr, local_addr_);
        out_->public_port = public_port;
        copy_text(out_->public_addr, sizeof out_->public_addr, public_addr);
        return true;
    }

    const kest_stun_server_t &server_;
    zel_gather_result_t *out_;
    const int *stop_;
    int sock_ = -1;
    char local_addr_[ZEL_TEXT_ADDR_LEN] = "0.0.0.0";
    uint16_t local_port_ = 0;
    struct sockaddr_in server_addr_ = {};
    zel_nat_state_t st_ = {};
};

void set_cache(int type)
{
    std::lock_guard<std::mutex> g(g_nat.lock);
    g_nat.type = type;
}

}  // namespace

int zel_stun_internal::cached_type()
{
    return snapshot().type;
}

const char *zel_nat_label(int type)
{
    static const char *const labels[] = {
        "Open-FullCone",    "FullCone",  "Open-Restricted", "Restricted", "Open-PortRestricted",
        "PortRestricted",   "Open-Symmetric", "Symmetric", "Blocked",    "Error",
    };
    if (type < 0 || type > ZEL_NAT_ERROR)
        return "Unknown";
    return labels[type];
}

void zel_stun_make_id(char id[ZEL_STUN_ID_LEN])
{
    // 62 characters: bytes from 248 up are redrawn so that every character
    // is equally likely.
    size_t filled = 0;
    uint8_t pool[64];
    while (filled < ZEL_STUN_ID_LEN) {
        ssize_t n = getrandom(pool, sizeof pool, 0);
        if (n <= 0) {
            std::random_device rd;
            for (auto &b : pool)
                b = (uint8_t)rd();
            n = sizeof pool;
        }
        for (ssize_t i = 0; i < n && filled < ZEL_STUN_ID_LEN; i++) {
            if (pool[i] < 248)
                id[filled++] = kIdAlphabet[pool[i] % 62];
        }
    }
}

int zel_stun_build_request(uint8_t *out, const char id[ZEL_STUN_ID_LEN], int change_flags)
{
    put16(out, STUN_BINDING_REQUEST);
    put16(out + 2, change_flags ? 8 : 0);
    memcpy(out + 4, id, ZEL_STUN_ID_LEN);
    if (!change_flags)
        return ZEL_STUN_HEADER_LEN;
    put16(out + 20, STUN_ATTR_CHANGE_REQUEST);
    put16(out + 22, 4);
    out[24] = out[25] = out[26] = 0;
    out[27] = (uint8_t)change_flags;
    return ZEL_STUN_HEADER_LEN + 8;
}

int zel_stun_parse_answer(const uint8_t *buf, size_t len, const char id[ZEL_STUN_ID_LEN],
                          zel_stun_result_t *result)
{
    memset(result, 0, sizeof *result);
    if (!buf || len < ZEL_STUN_HEADER_LEN || memcmp(buf + 4, id, ZEL_STUN_ID_LEN) != 0)
        return ZEL_STUN_NOT_OURS;
    if (get16(buf) != STUN_BINDING_RESPONSE)
        return ZEL_STUN_ANSWER;
    size_t remaining = get16(buf + 2);
    // A message that claims more bytes than arrived was cut on the way.
    if (remaining > len - ZEL_STUN_HEADER_LEN)
        return ZEL_STUN_BAD;
    const uint8_t *p = buf + ZEL_STUN_HEADER_LEN;
    while (remaining > 0) {
        if (remaining < 4)
            return ZEL_STUN_BAD;
        uint16_t type = get16(p);
        uint16_t alen = get16(p + 2);
        if ((size_t)alen > remaining - 4)
            return ZEL_STUN_BAD;
        if (type == STUN_ATTR_MAPPED_ADDRESS) {
            if (read_address(p + 4, alen, &result->mapped_family, &result->mapped_port, &result->mapped_addr) != 0)
                return ZEL_STUN_BAD;
        } else if (type == STUN_ATTR_CHANGED_ADDRESS) {
            if (read_address(p + 4, alen, &result->changed_family, &result->changed_port, &result->changed_addr)
                != 0)
                return ZEL_STUN_BAD;
        }
        // Values are padded to 4 bytes; a last value without its padding
        // still ends the walk cleanly.
        size_t step = 4 + (((size_t)alen + 3) & ~(size_t)3);
        if (step > remaining)
            step = remaining;
        p += step;
        remaining -= step;
    }
    return ZEL_STUN_ANSWER;
}

int zel_stun_mapped_possible(uint32_t mapped_addr, uint16_t mapped_port, uint32_t from_addr)
{
    // No packet carries source port 0 or a source in 0/8, multicast 224/4
    // or 240/4, and a loopback source never leaves its host, so a server
    // reached elsewhere cannot have seen one.
    if (mapped_port == 0 || (mapped_addr >> 24) == 0 || (mapped_addr >> 28) >= 0xE)
        return 0;
    if ((mapped_addr >> 24) == 127 && (from_addr >> 24) != 127)
        return 0;
    return 1;
}

int zel_stun_request(int sock, const char *host, int port, int change_flags, zel_stun_result_t *result,
                     char *local_addr)
{
    if (!result)
        return -1;
    memset(result, 0, sizeof *result);
    struct sockaddr_in to;
    if (resolve_ipv4(host, port, &to) != 0)
        return -1;
    return stun_transaction(sock, to, change_flags, result, local_addr, nullptr);
}

int zel_stun_gather(zel_gather_result_t *out)
{
    return zel_stun_gather_until(out, nullptr);
}

int zel_stun_gather_until(zel_gather_result_t *out, const int *stop)
{
    memset(out, 0, sizeof *out);
    out->socket = -1;
    out->type = ZEL_NAT_ERROR;  // an empty list is an error too
    copy_text(out->local_addr, sizeof out->local_addr, kWildcard);
    copy_text(out->public_addr, sizeof out->public_addr, kWildcard);
    for (const kest_stun_server_t &server : server_list()) {
        if (stopped(stop))
            break;
        server_attempt attempt(server, out, stop);
        if (attempt.run())
            break;
    }
    // A run cut short by a stop found nothing out about the NAT.
    if (!stopped(stop))
        set_cache(out->type);
    return out->type;
}

int zel_get_local_sockaddr(int sock, char *out, uint16_t *port)
{
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    if (!out || !port || getsockname(sock, (struct sockaddr *)&a, &len) != 0 || a.sin_family != AF_INET)
        return -1;
    inet_ntop(AF_INET, &a.sin_addr, out, ZEL_TEXT_ADDR_LEN);
    *port = ntohs(a.sin_port);
    return 0;
}

void zel_add_sockaddr(struct sockaddr_in *out, const char *addr, uint16_t port)
{
    struct in_addr a;
    if (!out || !addr || port == 0 || inet_pton(AF_INET, addr, &a) != 1)
        return;
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    out->sin_addr = a;
}

void zel_stun_test_get_state(zel_nat_state_t *out) { *out = snapshot(); }

void zel_stun_test_set_state(const zel_nat_state_t *state)
{
    std::lock_guard<std::mutex> g(g_nat.lock);
    g_nat.type = state->type;
    copy_text(g_nat.public_addr, sizeof g_nat.public_addr, state->public_addr);
    g_nat.port_changed = state->port_changed;
    g_nat.attempts = state->attempts;
}

void zel_stun_test_reset(void)
{
    zel_nat_state_t fresh = {-1, "", 0, 0};
    zel_stun_test_set_state(&fresh);
}

void zel_stun_test_set_servers(const kest_stun_server_t *servers, int count)
{
    std::lock_guard<std::mutex> g(g_nat.lock);
    g_nat.use_test_servers = count >= 0;
    if (count > 0)
        g_nat.test_servers.assign(servers, servers + count);
    else
        g_nat.test_servers.clear();
}

void zel_stun_test_set_timeout_ms(int ms) { g_timeout_ms = ms > 0 ? ms : (int)ZEL_STUN_TIMEOUT_MS; }
