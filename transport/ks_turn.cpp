// Keeps a TURN relay for a connection on the connection's own UDP socket. ks_turn_allocate blocks
// while it obtains a relayed address; after that nothing waits: requests go out at once, a copy
// stays in t->pending, and the answers come back through ks_turn_input. Resends and refreshes have
// no thread of their own; tick_locked does them at the end of ks_turn_input, ks_turn_send and
// ks_turn_tick, so one of these has to be called regularly or the allocation lapses. Pending
// requests, permissions and the channel are handled under t->lock. ks_turn_attach hands the relay
// to a connection, and ks_turn_drop has to run while the socket is still open, because giving the
// allocation back takes one last datagram.
#define ZEL_SOURCE "transport/ks_turn"

#include "transport/ks_turn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <mutex>

#include "common/resolve.h"
#include "zelconnect/ks_public.h"
#include "zelconnect/ks_websocket.h"
#include "zelconnect/ks_zelconnect.h"

using namespace ks_turn_wire;

namespace {

const uint32_t LIFETIME_S = 600;              // asked of the server
const uint64_t PERMISSION_REFRESH_MS = 240000;  // permissions last 300 s
const uint64_t CHANNEL_REFRESH_MS = 300000;     // channels last 600 s
// Counts sends of one request, the first included.
const int RETRIES_MAX = 6;
// Stale-nonce repeats per request. Passing this value as auth_retries means "do not repeat", which
// the releasing refreshes rely on.
const int AUTH_RETRIES_MAX = 2;

// Both sides are in network order; the family is not compared, as only IPv4 addresses are handled
// here.
bool same_addr(const struct sockaddr_in &a, const struct sockaddr_in &b)
{
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}


// Sends iov to the server with a full time-to-live of its own: a pooled
// socket still has a short one (it opens the NAT mapping without reaching
// the peer), which would not reach a server some hops away.
ssize_t send_to_server(int sock, const struct sockaddr_in &server, struct iovec *iov, size_t iovs)
{
    // The union gives the byte buffer the alignment that the cmsghdr access below needs.
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr msg = {};
    msg.msg_name = const_cast<struct sockaddr_in *>(&server);
    msg.msg_namelen = sizeof server;
    msg.msg_iov = iov;
    msg.msg_iovlen = iovs;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_TTL;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    // The time-to-live travels as control data of this one datagram, so the socket's own setting
    // stays as it is for the packets sent to peers.
    int ttl = 64;
    memcpy(CMSG_DATA(c), &ttl, sizeof ttl);
    // Callers hold t->lock at runtime, so a full socket buffer must fail here instead of blocking;
    // a lost request is sent again by tick_locked.
    return sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ssize_t send_buf(int sock, const struct sockaddr_in &server, const uint8_t *buf, size_t len)
{
    struct iovec iov = {const_cast<uint8_t *>(buf), len};
    return send_to_server(sock, server, &iov, 1);
}

// After an allocation found no server, or was refused, connections do not
// wait for another one during a minute.
// Under a lock, not a 64-bit atomic: 32-bit targets would need libatomic.
std::mutex g_unavailable_lock;
// Time of the last failed allocation in zel_date milliseconds, shared by the whole process; 0
// means no failure is remembered.
uint64_t g_unavailable_since = 0;
const uint64_t UNAVAILABLE_MS = 60000;

uint64_t unavailable_since()
{
    std::lock_guard<std::mutex> hold(g_unavailable_lock);
    return g_unavailable_since;
}

void set_unavailable_since(uint64_t when)
{
    std::lock_guard<std::mutex> hold(g_unavailable_lock);
    g_unavailable_since = when;
}

void text_addr(const struct sockaddr_in &a, char out[32])
{
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    snprintf(out, 32, "%s:%u", ip, (unsigned)ntohs(a.sin_port));
}

// Whether a relayed address can be offered to peers: ordinary unicast (the
// candidate classes), with a port; loopback only from a server on loopback,
// which a lab or demo node uses.
bool relayed_reachable(const struct sockaddr_in &relayed, const struct sockaddr_in &server)
{
    int cls = zel_candidate_class(ntohl(relayed.sin_addr.s_addr));
    if (relayed.sin_port == 0 || cls == ZEL_CAND_NEVER)
        return false;
    return cls != ZEL_CAND_LOOPBACK || (ntohl(server.sin_addr.s_addr) >> 24) == 127;
}

// --- runtime transactions (under t->lock) ---

void send_raw(ks_turn_t *t, const uint8_t *buf, size_t len)
{
    send_buf(t->sock, t->server, buf, len);
}

// Starts a request: it replaces any pending one of the same method.
void start_request(ks_turn_t *t, uint16_t method, writer &w, const uint8_t tid[KS_TURN_TID_LEN], uint64_t now,
                   int auth_retries)
{
    // The caller has written the header and the method's own attributes. The integrity attribute
    // has to come last, since it covers what stands before it.
    w.attr(ATTR_USERNAME, ks_turn_settings()->user, strlen(ks_turn_settings()->user));
    w.attr(ATTR_REALM, t->realm, strlen(t->realm));
    w.attr(ATTR_NONCE, t->nonce, strlen(t->nonce));
    w.integrity(t->key);
    if (w.bad) {
        // Sized for the longest texts we take, so this is a fault of ours;
        // a relay whose requests cannot go out is of no use any more.
        printf("turn: request 0x%03x does not fit %u bytes; relay stopped\n", (unsigned)method,
               (unsigned)sizeof t->pending[0].msg);
        t->failed = 1;
        return;
    }
    // Slot choice: the pending request of the same method, else a free slot, else slot 0.
    // Overwriting the old request also drops its transaction id, so a late answer to it no longer
    // matches in answer().
    ks_turn_pending_t *slot = nullptr;
    for (auto &p : t->pending)
        if (p.tries && p.method == method)
            slot = &p;
    for (auto &p : t->pending)
        if (!slot && !p.tries)
            slot = &p;
    if (!slot)
        slot = &t->pending[0];
    memcpy(slot->tid, tid, KS_TURN_TID_LEN);
    slot->method = method;
    // The finished bytes are kept, so that a resend carries the same transaction id and an answer
    // to either copy counts.
    memcpy(slot->msg, w.buf, w.len);
    slot->len = (uint16_t)w.len;
    slot->tries = 1;
    slot->auth_retries = (uint8_t)auth_retries;
    slot->next_ms = now + 500;
    send_raw(t, w.buf, w.len);
}

// Asks for all known peer addresses in one request. A request replaces the pending one of its
// method, so a request with only the new address could push out one that is still unanswered.
void send_permission(ks_turn_t *t, uint64_t now, int auth_retries)
{
    if (t->perm_count == 0)
        return;
    uint8_t buf[KS_TURN_REQUEST_MAX];
    uint8_t tid[KS_TURN_TID_LEN];
    zel_random_bytes(tid, sizeof tid);
    writer w(buf, sizeof buf);
    w.header(type_of(KS_TURN_CREATE_PERMISSION, KS_TURN_CLASS_REQUEST), tid);
    for (int i = 0; i < t->perm_count; i++) {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = t->perm_ips[i];
        a.sin_port = htons(1);  // permissions are per IP; the port is ignored
        w.xor_addr(ATTR_XOR_PEER_ADDRESS, a);
    }
    start_request(t, KS_TURN_CREATE_PERMISSION, w, tid, now, auth_retries);
    // Set when sending, not when answered: a lost request is resent from its slot, and the next
    // full round comes after 240 s, before the 300 s run out.
    t->perm_refresh_ms = now + PERMISSION_REFRESH_MS;
}

void send_channel_bind(ks_turn_t *t, uint64_t now, int auth_retries)
{
    if (!t->channel)
        return;
    uint8_t buf[KS_TURN_REQUEST_MAX];
    uint8_t tid[KS_TURN_TID_LEN];
    zel_random_bytes(tid, sizeof tid);
    writer w(buf, sizeof buf);
    w.header(type_of(KS_TURN_CHANNEL_BIND, KS_TURN_CLASS_REQUEST), tid);
    // The channel number fills the upper 16 bits of the attribute and the lower 16 stay zero:
    // 0x4000 goes out as 0x40000000.
    w.attr32(ATTR_CHANNEL_NUMBER, (uint32_t)t->channel << 16);
    w.xor_addr(ATTR_XOR_PEER_ADDRESS, t->channel_peer);
    start_request(t, KS_TURN_CHANNEL_BIND, w, tid, now, auth_retries);
    t->channel_refresh_ms = now + CHANNEL_REFRESH_MS;
}

// Extends the allocation by the given seconds; a lifetime of 0 gives it back to the server.
void send_refresh(ks_turn_t *t, uint32_t lifetime, uint64_t now, int auth_retries)
{
    uint8_t buf[KS_TURN_REQUEST_MAX];
    uint8_t tid[KS_TURN_TID_LEN];
    zel_random_bytes(tid, sizeof tid);
    writer w(buf, sizeof buf);
    w.header(type_of(KS_TURN_REFRESH, KS_TURN_CLASS_REQUEST), tid);
    w.attr32(ATTR_LIFETIME, lifetime);
    start_request(t, KS_TURN_REFRESH, w, tid, now, auth_retries);
    // Half the lifetime in milliseconds: 600 * 500 is 300 s. The answer moves this when the server
    // grants another time.
    t->refresh_ms = now + (uint64_t)LIFETIME_S * 500;
}

// Takes a success or error answer from the server. It has to match a pending request in both
// method and transaction id, so duplicates and answers to replaced requests fall through without
// effect.
void answer(ks_turn_t *t, const uint8_t *buf, size_t len, const ks_turn_msg_t &m, uint64_t now)
{
    ks_turn_pending_t *slot = nullptr;
    for (auto &p : t->pending)
        if (p.tries && p.method == m.method && memcmp(p.tid, m.tid, KS_TURN_TID_LEN) == 0)
            slot = &p;
    if (!slot)
        return;
    // A success must prove it comes from the server that knows our key.
    if (m.cls == KS_TURN_CLASS_SUCCESS && (!m.integrity_at || !ks_turn_check_integrity(buf, len, &m, t->key)))
        return;
    int auth_retries = slot->auth_retries;
    // The slot is freed before the repeats below, which may take the same slot again; clearing it
    // afterwards would wipe the new request. A success that failed the check above has not come
    // this far, so its request stays pending and is resent.
    slot->tries = 0;
    if (m.cls == KS_TURN_CLASS_ERROR) {
        if (m.error_code == 438 && m.nonce[0] && auth_retries < AUTH_RETRIES_MAX) {
            // Stale nonce: the same request again with the new one.
            memcpy(t->nonce, m.nonce, sizeof t->nonce);
            // The request is built anew, not resent, because the nonce is part of what the
            // integrity attribute covers. It also gets a new transaction id.
            if (m.method == KS_TURN_CREATE_PERMISSION)
                send_permission(t, now, auth_retries + 1);
            else if (m.method == KS_TURN_CHANNEL_BIND)
                send_channel_bind(t, now, auth_retries + 1);
            else if (m.method == KS_TURN_REFRESH)
                send_refresh(t, LIFETIME_S, now, auth_retries + 1);
            return;
        }
        printf("turn: %s refused with %d\n",
               m.method == KS_TURN_REFRESH ? "refresh" : m.method == KS_TURN_CHANNEL_BIND ? "channel bind"
                                                                                          : "permission",
               m.error_code);
        // Without a channel, data still flows as Send indications, so a refused bind does not end
        // the relay. A refused permission changes nothing here and is asked for again at its next
        // refresh. A refused refresh means the allocation cannot be kept.
        if (m.method == KS_TURN_CHANNEL_BIND) {
            t->channel = 0;
            t->channel_ready = 0;
        } else if (m.method == KS_TURN_REFRESH) {
            t->failed = 1;
        }
        return;
    }
    if (m.method == KS_TURN_CHANNEL_BIND)
        t->channel_ready = 1;
    else if (m.method == KS_TURN_REFRESH && m.has_lifetime) {
        // The server may grant less than we asked: the next refresh comes
        // at half of what it granted, before the allocation lapses.
        t->expires_ms = now + (uint64_t)m.lifetime * 1000;
        // A grant of 600 s puts the next refresh 300 s ahead. For a grant of 0 the time set by
        // send_refresh stays, as otherwise a refresh would be due on every tick.
        if (m.lifetime > 0)
            t->refresh_ms = now + (uint64_t)m.lifetime * 500;
    }
}

// Sends whatever is due; the caller holds t->lock. Once t->failed is set it does nothing, so a
// stopped relay sends no resends or refreshes. The signed differences treat a time still ahead of
// now as not due.
void tick_locked(ks_turn_t *t, uint64_t now)
{
    if (t->failed)
        return;
    for (auto &p : t->pending) {
        if (!p.tries || (int64_t)(now - p.next_ms) < 0)
            continue;
        // The sixth send has had its wait too, so the request is given up and its slot becomes
        // free.
        if (p.tries >= RETRIES_MAX) {
            p.tries = 0;
            continue;
        }
        send_raw(t, p.msg, p.len);
        // The waits double up to 4 s: sends go out at 0, 0.5, 1.5, 3.5, 7.5 and 11.5 s, and the
        // slot is freed at 15.5 s. Ticks that come late push these times back.
        p.next_ms = now + (500u << (p.tries < 3 ? p.tries : 3));
        p.tries++;
    }
    if ((int64_t)(now - t->refresh_ms) >= 0)
        send_refresh(t, LIFETIME_S, now, 0);
    if (t->perm_count && (int64_t)(now - t->perm_refresh_ms) >= 0)
        send_permission(t, now, 0);
    if (t->channel && (int64_t)(now - t->channel_refresh_ms) >= 0)
        send_channel_bind(t, now, 0);
}

// --- the blocking allocation ---

// Sends req and waits for the server's answer with the same transaction id,
// resending with growing waits. The answer's length, or -1.
long transact(int sock, const struct sockaddr_in &server, const uint8_t *req, size_t req_len,
              const uint8_t tid[KS_TURN_TID_LEN], const int *stop, uint8_t *ans, size_t cap, ks_turn_msg_t *msg)
{
    // Five sends and 3.9 s of waiting in all before the server counts as silent.
    static const int waits_ms[] = {300, 600, 1000, 1000, 1000};
    for (int wait : waits_ms) {
        send_buf(sock, server, req, req_len);
        uint64_t deadline = zel_date() + (uint64_t)wait;
        for (;;) {
            if (stop && __atomic_load_n(stop, __ATOMIC_ACQUIRE))
                return -1;
            int64_t left = (int64_t)(deadline - zel_date());
            if (left <= 0)
                break;
            struct pollfd pfd = {sock, POLLIN, 0};
            // Waits are cut into slices of at most 100 ms, so that a raised stop flag is noticed
            // soon.
            if (poll(&pfd, 1, left > 100 ? 100 : (int)left) <= 0)
                continue;
            struct sockaddr_in from = {};
            socklen_t from_len = sizeof from;
            ssize_t n = recvfrom(sock, ans, cap, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&from), &from_len);
            // Datagrams from other senders are read and dropped, and the wait goes on with the
            // time that is left.
            if (n <= 0 || !same_addr(from, server))
                continue;
            // Each resend uses the same transaction id, so an answer to an earlier send is
            // accepted as well.
            if (ks_turn_parse(ans, (size_t)n, msg) != 0 || memcmp(msg->tid, tid, KS_TURN_TID_LEN) != 0)
                continue;
            return (long)n;
        }
    }
    return -1;
}

}  // namespace

// Reads the full settings and copies out the relay's part. *s is filled even when -1 reports bad
// relay settings.
int ks_turn_settings_load(ks_turn_settings_t *s, const char *(*getenv_fn)(const char *name))
{
    kest_settings_t all;
    kest_settings_load(&all, getenv_fn);
    *s = all.turn;
    return all.turn_bad ? -1 : 0;
}

namespace {
ks_turn_settings_t g_settings;
std::once_flag g_settings_once;
}  // namespace

const ks_turn_settings_t *ks_turn_settings(void)
{
    std::call_once(g_settings_once, [] { g_settings = kest_settings()->turn; });
    return &g_settings;
}

void ks_turn_test_set_settings(const ks_turn_settings_t *s)
{
    // Uses up the one-time load first; otherwise a later first call of ks_turn_settings would
    // overwrite the settings given here.
    ks_turn_settings();
    g_settings = *s;
    set_unavailable_since(0);
}

namespace {
ks_turn_t *allocate(int sock, const int *stop, const ks_turn_settings_t *s);
}  // namespace

// Returns a relay on sock, or null when no server is set, the socket is invalid, the attempt
// failed, or a failure less than 60 s ago still holds attempts back. It blocks while it talks to
// the server and reads from sock, so nobody else may be reading there. The socket stays the
// caller's: releasing the relay does not close it.
ks_turn_t *ks_turn_allocate(int sock, const int *stop)
{
    const ks_turn_settings_t *s = ks_turn_settings();
    if (!s->server_host[0] || sock < 0)
        return nullptr;
    uint64_t since = unavailable_since();
    if (since && zel_date() - since < UNAVAILABLE_MS)
        return nullptr;
    ks_turn_t *t = allocate(sock, stop, s);
    // An attempt cut short by the stop flag says nothing about the server, so it does not start
    // the pause.
    if (!t && !(stop && __atomic_load_n(stop, __ATOMIC_ACQUIRE)))
        set_unavailable_since(zel_date());
    return t;
}

namespace {

ks_turn_t *allocate(int sock, const int *stop, const ks_turn_settings_t *s)
{
    struct sockaddr_in server;
    if (kest_resolve_ipv4(s->server_host, s->server_port, &server) != 0) {
        printf("turn: cannot resolve %s\n", s->server_host);
        return nullptr;
    }
    uint8_t req[KS_TURN_REQUEST_MAX];
    uint8_t ans[1500];
    ks_turn_msg_t m;
    char realm[KS_TURN_TEXT_MAX + 1] = "";
    char nonce[KS_TURN_TEXT_MAX + 1] = "";
    uint8_t key[16] = {};
    // Set once a round has brought a realm and nonce; from then on requests carry credentials and
    // answers are checked with the key.
    bool authed = false;
    // First without credentials (the server names its realm and nonce),
    // then with them, once more for each stale nonce.
    for (int round = 0; round < 2 + AUTH_RETRIES_MAX; round++) {
        // A new id for each round, so that a late answer to the previous round cannot be taken for
        // this one's.
        uint8_t tid[KS_TURN_TID_LEN];
        zel_random_bytes(tid, sizeof tid);
        writer w(req, sizeof req);
        w.header(type_of(KS_TURN_ALLOCATE, KS_TURN_CLASS_REQUEST), tid);
        // 17 is the IP protocol number of UDP; it goes in the top byte and the other three stay
        // zero.
        w.attr32(ATTR_REQUESTED_TRANSPORT, 17u << 24);
        w.attr32(ATTR_LIFETIME, LIFETIME_S);
        if (authed) {
            w.attr(ATTR_USERNAME, s->user, strlen(s->user));
            w.attr(ATTR_REALM, realm, strlen(realm));
            w.attr(ATTR_NONCE, nonce, strlen(nonce));
            w.integrity(key);
        }
        if (w.bad) {
            printf("turn: allocate request does not fit %u bytes; no relay\n", (unsigned)sizeof req);
            return nullptr;
        }
        long n = transact(sock, server, req, w.len, tid, stop, ans, sizeof ans, &m);
        if (n < 0) {
            printf("turn: no answer from %s:%d\n", s->server_host, s->server_port);
            return nullptr;
        }
        if (m.method != KS_TURN_ALLOCATE)
            return nullptr;
        // A usual run takes two rounds: the first is refused with 401 and names realm and nonce,
        // the second succeeds. A 438 in between costs one more round, up to four in all.
        if (m.cls == KS_TURN_CLASS_ERROR && (m.error_code == 401 || m.error_code == 438) && m.nonce[0]
            && (m.realm[0] || realm[0])) {
            // A 401 to a request that already had credentials means they are wrong, and repeating
            // would not help. A 438 only means that the nonce has aged.
            if (authed && m.error_code == 401) {
                printf("turn: %s:%d refused the credentials of user \"%s\"\n", s->server_host, s->server_port,
                       s->user);
                return nullptr;
            }
            // A later error may leave the realm out; then the one from before is kept. The key
            // depends on the realm, so it is computed again each time.
            if (m.realm[0])
                memcpy(realm, m.realm, sizeof realm);
            memcpy(nonce, m.nonce, sizeof nonce);
            ks_turn_key(s->user, realm, s->pass, key);
            authed = true;
            continue;
        }
        if (m.cls == KS_TURN_CLASS_ERROR) {
            printf("turn: allocation refused with %d\n", m.error_code);
            return nullptr;
        }
        if (m.cls != KS_TURN_CLASS_SUCCESS || !m.has_relayed)
            return nullptr;
        if (authed && !ks_turn_check_integrity(ans, (size_t)n, &m, key)) {
            printf("turn: allocation answer failed its integrity check\n");
            return nullptr;
        }
        if (!relayed_reachable(m.relayed, server)) {
            char relayed[32];
            text_addr(m.relayed, relayed);
            printf("turn: relayed address %s is no address a peer can reach; no relay\n", relayed);
            return nullptr;
        }
        // Zeroed memory is the right start: no pending request, no permission, no channel, not
        // failed. The first tick then has nothing to do until the refresh is due.
        auto *t = static_cast<ks_turn_t *>(calloc(1, sizeof(ks_turn_t)));
        if (!t)
            return nullptr;
        pthread_mutex_init(&t->lock, nullptr);
        t->sock = sock;
        t->server = server;
        t->relayed = m.relayed;
        t->mapped = m.mapped;
        memcpy(t->realm, realm, sizeof t->realm);
        memcpy(t->nonce, nonce, sizeof t->nonce);
        memcpy(t->key, key, sizeof t->key);
        uint64_t now = zel_date();
        // An answer without a lifetime counts as granting the 600 s that were asked for.
        uint32_t life = m.has_lifetime ? m.lifetime : LIFETIME_S;
        t->expires_ms = now + (uint64_t)life * 1000;
        t->refresh_ms = now + (uint64_t)life * 500;
        char relayed[32];
        text_addr(t->relayed, relayed);
        printf("turn: relayed address %s (lifetime %u s)\n", relayed, (unsigned)life);
        return t;
    }
    return nullptr;
}

}  // namespace

// Gives the allocation back and frees t. The refresh with lifetime 0 is sent once and its answer
// is not awaited. The mutex is destroyed as well, so no other thread may still be using t. Null is
// allowed.
void ks_turn_release(ks_turn_t *t)
{
    if (!t)
        return;
    pthread_mutex_lock(&t->lock);
    // A relay marked failed sends nothing, so one already given back by ks_turn_direct_won is not
    // released twice.
    if (!t->failed && t->sock >= 0)
        send_refresh(t, 0, zel_date(), AUTH_RETRIES_MAX);
    pthread_mutex_unlock(&t->lock);
    pthread_mutex_destroy(&t->lock);
    OPENSSL_cleanse(t->key, sizeof t->key);
    free(t);
}

// Gives the allocation back to the server but keeps t itself, which remains valid until
// ks_turn_release.
void ks_turn_direct_won(ks_turn_t *t, uint64_t now)
{
    if (!t)
        return;
    pthread_mutex_lock(&t->lock);
    if (!t->failed && t->sock >= 0) {
        printf("turn: direct path won; relay released\n");
        // With the repeats already used up, a stale-nonce answer cannot make answer() send a
        // refresh of 600 s, which would ask to extend the allocation just given back.
        send_refresh(t, 0, now, AUTH_RETRIES_MAX);
        // Nothing more goes to the server for it: no refresh, permission,
        // channel or retransmission (the release above is sent once).
        t->failed = 1;
    }
    pthread_mutex_unlock(&t->lock);
}

void ks_turn_permit(ks_turn_t *t, const struct sockaddr_in *candidates, int count, uint64_t now)
{
    if (!t || !candidates)
        return;
    pthread_mutex_lock(&t->lock);
    // The list ends at count or at the first entry with port 0. Permissions are per IP, so two
    // candidates at one address with different ports take one place; once the table is full,
    // further addresses are left out.
    for (int i = 0; i < count && candidates[i].sin_port != 0; i++) {
        uint32_t ip = candidates[i].sin_addr.s_addr;
        bool known = false;
        for (int k = 0; k < t->perm_count; k++)
            known = known || t->perm_ips[k] == ip;
        if (!known && t->perm_count < KS_TURN_PERMISSIONS_MAX)
            t->perm_ips[t->perm_count++] = ip;
    }
    t->armed_ms = now;
    // Sent even when no address was new, which renews the permissions already held.
    send_permission(t, now, 0);
    pthread_mutex_unlock(&t->lock);
}

// Sorts one received datagram. NOT_TURN means it did not come from the server and is the caller's
// to handle; CONSUMED means there is nothing to pass on. Only with PAYLOAD are the three outputs
// set, and *payload points into buf, so it lasts only as long as buf does.
int ks_turn_input(ks_turn_t *t, uint8_t *buf, size_t len, const struct sockaddr_in *from, uint64_t now,
                  uint8_t **payload, size_t *payload_len, struct sockaddr_in *peer)
{
    if (!t || !from || !same_addr(*from, t->server))
        return KS_TURN_IN_NOT_TURN;
    pthread_mutex_lock(&t->lock);
    int result = KS_TURN_IN_CONSUMED;
    uint16_t channel = 0;
    const uint8_t *p = nullptr;
    size_t n = 0;
    ks_turn_msg_t m;
    if (ks_turn_parse_channel_data(buf, len, &channel, &p, &n) == 0) {
        // Channel data does not name its peer, so that comes from channel_peer. channel_ready is
        // not asked for, because data on a new channel can overtake the answer to its bind.
        if (t->channel && channel == t->channel) {
            *payload = const_cast<uint8_t *>(p);
            *payload_len = n;
            *peer = t->channel_peer;
            result = KS_TURN_IN_PAYLOAD;
        }
    } else if (ks_turn_parse(buf, len, &m) == 0) {
        if (m.method == KS_TURN_DATA && m.cls == KS_TURN_CLASS_INDICATION && m.has_peer && m.data) {
            bool permitted = false;
            // Only the IP is compared, as the permissions hold no port; a peer may thus arrive
            // from a port that was not among its candidates.
            for (int k = 0; k < t->perm_count; k++)
                permitted = permitted || t->perm_ips[k] == m.peer.sin_addr.s_addr;
            if (permitted) {
                *payload = const_cast<uint8_t *>(m.data);
                *payload_len = m.data_len;
                *peer = m.peer;
                result = KS_TURN_IN_PAYLOAD;
            }
        } else if (m.cls == KS_TURN_CLASS_SUCCESS || m.cls == KS_TURN_CLASS_ERROR) {
            answer(t, buf, len, m, now);
        }
    }
    if (result == KS_TURN_IN_PAYLOAD)
        t->relayed_in += *payload_len;
    tick_locked(t, now);
    pthread_mutex_unlock(&t->lock);
    return result;
}

// Sends one datagram to the peer through the relay and returns the payload length, not the bytes
// on the wire, or -1. The limit on len leaves 64 bytes for the headers, so that the 16-bit length
// fields cannot overflow.
int64_t ks_turn_send(ks_turn_t *t, const uint8_t *data, size_t len, const struct sockaddr_in *peer, uint64_t now)
{
    if (!t || !data || !peer || len > 0xFFFF - 64)
        return -1;
    pthread_mutex_lock(&t->lock);
    uint8_t head[64];
    uint8_t pad[4] = {};
    struct iovec iov[3];
    // The payload is sent from the caller's buffer without a copy; iov[0] gets the header of
    // whichever form is chosen below.
    iov[1] = {const_cast<uint8_t *>(data), len};
    int iovs = 2;
    // The channel form costs 4 bytes of header against 36 for an indication, but it works only
    // after the server has confirmed the bind.
    if (t->channel_ready && same_addr(*peer, t->channel_peer)) {
        put16(head, t->channel);
        put16(head + 2, (uint16_t)len);
        iov[0] = {head, 4};
    } else {
        // Send indication: header, XOR-PEER-ADDRESS, then the DATA
        // attribute's header; the payload and its padding follow as they are.
        uint8_t tid[KS_TURN_TID_LEN];
        zel_random_bytes(tid, sizeof tid);
        writer w(head, sizeof head);
        w.header(type_of(KS_TURN_SEND, KS_TURN_CLASS_INDICATION), tid);
        w.xor_addr(ATTR_XOR_PEER_ADDRESS, *peer);
        // Attributes are padded to 4 bytes. For len 5, padded is 8: DATA's own length says 5, the
        // message length is 32 + 4 + 8 - 20 = 24, and 3 zero bytes follow the payload.
        size_t padded = (len + 3) & ~(size_t)3;
        put16(head + w.len, ATTR_DATA);
        put16(head + w.len + 2, (uint16_t)len);
        // Replaces the message length in the header, since the DATA attribute was added without
        // the writer.
        put16(head + 2, (uint16_t)(w.len + 4 + padded - HEADER_LEN));
        iov[0] = {head, w.len + 4};
        if (padded > len)
            iov[iovs++] = {pad, padded - len};
    }
    ssize_t sent = send_to_server(t->sock, t->server, iov, (size_t)iovs);
    if (sent > 0)
        t->relayed_out += len;
    tick_locked(t, now);
    pthread_mutex_unlock(&t->lock);
    return sent < 0 ? -1 : (int64_t)len;
}

// Binds the relay's single channel to this peer. Calling it again for the same peer does nothing;
// for another peer the channel moves, and ks_turn_send uses indications until the new bind is
// confirmed.
void ks_turn_use_peer(ks_turn_t *t, const struct sockaddr_in *peer, uint64_t now)
{
    if (!t || !peer)
        return;
    pthread_mutex_lock(&t->lock);
    if (!t->channel || !same_addr(*peer, t->channel_peer)) {
        t->channel = KS_TURN_CHANNEL_FIRST;
        t->channel_ready = 0;
        t->channel_peer = *peer;
        send_channel_bind(t, now, 0);
    }
    pthread_mutex_unlock(&t->lock);
}

void ks_turn_tick(ks_turn_t *t, uint64_t now)
{
    if (!t)
        return;
    pthread_mutex_lock(&t->lock);
    tick_locked(t, now);
    pthread_mutex_unlock(&t->lock);
}

ks_turn_t *ks_turn_of(const zel_connect_t *conn)
{
    return conn ? static_cast<ks_turn_t *>(conn->relay) : nullptr;
}

void ks_turn_drop(zel_connect_t *conn)
{
    if (!conn || !conn->relay)
        return;
    ks_turn_t *t = ks_turn_of(conn);
    // Cleared first, so the connection does not point to the relay while it is being freed.
    conn->relay = nullptr;
    // The socket is still open here: the release can leave.
    ks_turn_release(t);
}

void ks_turn_punch_failed(zel_connect_t *conn)
{
    // A connection that had a relay is left out: the note only serves to ask for one next time,
    // and it is pointless without a configured server.
    if (conn && !conn->relay && ks_turn_settings()->server_host[0]) {
        printf("no direct path to \"%s\": the next connect asks for a relay\n", conn->peer_id);
        ks_turn_note_direct_failure(conn->peer_id);
    }
}

// Hands t to the connection, which from now on releases it through ks_turn_drop, and puts the
// relayed address among the candidates offered to the peer.
void ks_turn_attach(zel_connect_t *conn, ks_turn_t *t)
{
    if (!conn || !t)
        return;
    conn->relay = t;
    struct sockaddr_in *c = conn->local_candidates;
    int n = 0;
    while (n < ZEL_CANDIDATE_MAX && c[n].sin_port != 0)
        n++;
    // In relay-only mode the local and public addresses are removed, so that the peer is offered
    // no direct path.
    if (ks_turn_settings()->only) {
        memset(conn->local_candidates, 0, sizeof conn->local_candidates);
        c[0] = t->relayed;
        return;
    }
    // With no slot left the list stays as it is; the relay is attached all the same.
    if (n >= ZEL_CANDIDATE_MAX)
        return;
    // The relay goes in just before the last candidate: {local, public} becomes {local, relay,
    // public}, a single entry becomes {relay, entry}, and an empty list gets the relay alone.
    int at = n > 0 ? n - 1 : 0;
    memmove(&c[at + 1], &c[at], sizeof c[0] * (size_t)(n - at));
    c[at] = t->relayed;
}

namespace {
void relay_close(zel_connect_t *conn)
{
    ks_turn_t *t = ks_turn_of(conn);
    // Taken out before the drop, which frees t. The drop in turn has to come before the inner
    // close, as that may close the socket the release is sent from.
    void (*inner)(zel_connect_t *) = t ? t->inner_close : nullptr;
    if (t) {
        char peer[32];
        text_addr(conn->remote_addr, peer);
        printf("connection to \"%s\" closed: path %s, relayed %llu bytes in, %llu out\n", conn->peer_id,
               conn->path_relay ? "relay" : "direct", (unsigned long long)t->relayed_in,
               (unsigned long long)t->relayed_out);
    }
    ks_turn_drop(conn);
    if (inner)
        inner(conn);
}
}  // namespace

void ks_turn_wrap_close(zel_connect_t *conn)
{
    ks_turn_t *t = ks_turn_of(conn);
    // Wrapping twice would store relay_close as its own inner close, and the transport's real
    // close would never run.
    if (!t || conn->transport_close == relay_close)
        return;
    t->inner_close = conn->transport_close;
    conn->transport_close = relay_close;
}

int ks_turn_grace_ms(const zel_connect_t *conn)
{
    const ks_turn_settings_t *s = ks_turn_settings();
    if (s->only)
        return 0;
    // The passive side gets the plain time, the connecting side (or a null conn) three times as
    // much: with grace_ms 500 that is 500 and 1500 ms.
    return conn && conn->passive ? s->grace_ms : 3 * s->grace_ms;
}

// Returns 1 for a relayed path, 0 for a direct one and -1 without a connection, in which case the
// outputs are not touched. The byte counts are 0 unless the path is the relay; either output may
// be null.
int zel_connect_path(const zel_connect_t *conn, uint64_t *relayed_in, uint64_t *relayed_out)
{
    if (!conn)
        return -1;
    ks_turn_t *t = ks_turn_of(conn);
    uint64_t in = 0, out = 0;
    if (t && conn->path_relay) {
        // The lock keeps the two 64-bit counters from being read halfway through an update on
        // 32-bit targets.
        pthread_mutex_lock(&t->lock);
        in = t->relayed_in;
        out = t->relayed_out;
        pthread_mutex_unlock(&t->lock);
    }
    if (relayed_in)
        *relayed_in = in;
    if (relayed_out)
        *relayed_out = out;
    return conn->path_relay ? 1 : 0;
}

// Takes ip in network order. The server's name is looked up by the first call only, and that
// outcome, a failed lookup included, holds for the rest of the process.
int ks_turn_is_server_ip(uint32_t ip)
{
    static struct sockaddr_in server;
    static int known = -1;
    static std::once_flag once;
    std::call_once(once, [] {
        const ks_turn_settings_t *s = ks_turn_settings();
        known = s->server_host[0] && kest_resolve_ipv4(s->server_host, s->server_port, &server) == 0;
    });
    return known == 1 && server.sin_addr.s_addr == ip;
}
