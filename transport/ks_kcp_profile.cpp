// The transport profile; see ks_kcp_profile.h.
#include "transport/ks_kcp_profile.h"

#include "transport/ks_kcp_bind.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

void warn(const char *name, const char *value)
{
    fprintf(stderr, "kestd: ignoring invalid %s=\"%s\"\n", name, value);
}

// A whole number in [lo, hi] (or 0 when zero_ok). A bad value is reported
// and *dst kept.
void load_int(int *dst, const char *name, const char *value, long lo, long hi, bool zero_ok = false)
{
    if (!value)
        return;
    char *end = nullptr;
    long v = strtol(value, &end, 10);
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

const char *real_getenv(const char *name) { return getenv(name); }

}  // namespace

void zel_kcp_profile_defaults(zel_kcp_profile_t *p, int profile)
{
    memset(p, 0, sizeof *p);
    p->profile = profile;
    // The node's original connection settings.
    p->send_window = ZEL_KCP_WINDOW;
    p->interval = ZEL_KCP_INTERVAL;
    p->fast_resend = ZEL_KCP_FAST_RESEND;
    p->min_rto = ZEL_KCP_MIN_RTO;
    p->fresh_acks = 0;
    p->rto_srtt_pct = 0;
    p->library_requests = ZEL_REQUESTS_MIN;
    p->memory = ZEL_KCP_MEMORY;
    if (profile == ZEL_PROFILE_TUNED) {
        // Measured through a 20 Mbit/s drop-tail queue of 50 ms (docs/decisions.md):
        // stale ACKs and time-outs shorter than the queue's delay resent
        // what was still queued; with fresh ACKs only, one of them is
        // enough evidence of a loss; a window sent at once overflowed
        // the queue, which pacing avoids.
        p->fast_resend = 1;
        p->min_rto = 100;
        p->fresh_acks = 1;
        p->rto_srtt_pct = 130;
        p->pacing = 1;
        p->library_requests = ZEL_REQUESTS_MAX;
        // Past 128 segments at RTT 80 ms and more (20 Mbit/s: 200 kB in
        // flight), and ACKs that survive a lost ACK datagram.
        p->window_max = ZEL_KCP_WINDOW_MAX;
        p->ack_repeat = 1;
        // One ACK datagram for several segments of a slow flow (a seed's
        // share toward each of many leechers), as TCP's delayed ACKs.
        p->ack_delay = 4 * ZEL_KCP_INTERVAL;
        // The engine sends at most 1024 bytes at a time: a segment each
        // would take a third more packets than the MSS needs.
        p->coalesce = 1;
    }
}

void zel_kcp_profile_load(zel_kcp_profile_t *p, const char *(*getenv_fn)(const char *name))
{
    int profile = ZEL_PROFILE_DEFAULT;
    const char *name = getenv_fn("KEST_TRANSPORT");
    if (name && strcmp(name, "tuned") == 0)
        profile = ZEL_PROFILE_TUNED;
    else if (name && *name && strcmp(name, "default") != 0)
        warn("KEST_TRANSPORT", name);
    zel_kcp_profile_defaults(p, profile);
    load_int(&p->send_window, "KEST_KCP_SEND_WINDOW", getenv_fn("KEST_KCP_SEND_WINDOW"), 1, 128);
    load_int(&p->interval, "KEST_KCP_INTERVAL", getenv_fn("KEST_KCP_INTERVAL"), 10, 5000);
    load_int(&p->fast_resend, "KEST_KCP_FAST_RESEND", getenv_fn("KEST_KCP_FAST_RESEND"), 0, 100);
    load_int(&p->min_rto, "KEST_KCP_MIN_RTO", getenv_fn("KEST_KCP_MIN_RTO"), 1, 60000);
    load_int(&p->fresh_acks, "KEST_KCP_FRESH_ACKS", getenv_fn("KEST_KCP_FRESH_ACKS"), 0, 1);
    load_int(&p->rto_srtt_pct, "KEST_KCP_RTO_SRTT_PCT", getenv_fn("KEST_KCP_RTO_SRTT_PCT"), 100, 1000, true);
    load_int(&p->pacing, "KEST_KCP_PACING", getenv_fn("KEST_KCP_PACING"), 0, 1);
    load_int(&p->library_requests, "KEST_LIBRARY_REQUESTS", getenv_fn("KEST_LIBRARY_REQUESTS"), ZEL_REQUESTS_MIN,
             ZEL_REQUESTS_MAX);
    load_int(&p->window_max, "KEST_KCP_WINDOW_MAX", getenv_fn("KEST_KCP_WINDOW_MAX"), ZEL_KCP_WINDOW, 8192, true);
    load_int(&p->ack_repeat, "KEST_KCP_ACK_REPEAT", getenv_fn("KEST_KCP_ACK_REPEAT"), 0, 1);
    load_int(&p->ack_delay, "KEST_KCP_ACK_DELAY", getenv_fn("KEST_KCP_ACK_DELAY"), 0, 100);
    load_int(&p->coalesce, "KEST_KCP_COALESCE", getenv_fn("KEST_KCP_COALESCE"), 0, 1);
    load_size(&p->memory, "KEST_KCP_MEMORY", getenv_fn("KEST_KCP_MEMORY"), 1L << 20, 1L << 30);
}

const zel_kcp_profile_t *zel_kcp_profile(void)
{
    static const zel_kcp_profile_t profile = [] {
        zel_kcp_profile_t p;
        zel_kcp_profile_load(&p, real_getenv);
        return p;
    }();
    return &profile;
}

void zel_kcp_profile_apply(ikcp_ctl_t *kcp, const zel_kcp_profile_t *p)
{
    ikcp_wndsize(kcp, p->send_window, ZEL_KCP_WINDOW);
    ikcp_nodelay(kcp, 1, p->interval, p->fast_resend, 1);
    kcp->min_rto = p->min_rto;
    kcp->fresh_acks = p->fresh_acks;
    kcp->rto_srtt_pct = p->rto_srtt_pct;
    kcp->pacing = p->pacing;
    kcp->rtt_held_only = p->fresh_acks;
    kcp->window_max = (uint32_t)p->window_max;
    kcp->ack_repeat = p->ack_repeat;
    kcp->ack_delay = p->ack_delay;
}

ikcp_budget_t *zel_kcp_budget(void)
{
    static ikcp_budget_t budget = {(uint32_t)zel_kcp_profile()->memory, 0, 0};
    return &budget;
}

int zel_kcp_request_depth(const zel_kcp_profile_t *p, double rate_bps, int srtt_ms, int block_size)
{
    int most = p->library_requests;
    if (most <= ZEL_REQUESTS_MIN || srtt_ms <= 0 || block_size <= 0 || !(rate_bps > 0))
        return ZEL_REQUESTS_MIN;
    double blocks = ceil(rate_bps * srtt_ms / 1000.0 / block_size) + 2;
    if (blocks < ZEL_REQUESTS_MIN)
        return ZEL_REQUESTS_MIN;
    return blocks > most ? most : (int)blocks;
}

int zel_requests_most(void)
{
    return zel_kcp_profile()->library_requests;
}

void zel_connect_byte_stream(zel_connect_t *conn)
{
    if (zel_kcp_profile()->coalesce)
        zel_kcp_byte_stream(conn);
}

int zel_send_backlog_most(zel_connect_t *conn)
{
    return zel_kcp_backlog_most(conn);
}

int zel_connect_request_depth(zel_connect_t *conn, double rate_bps, int block_size)
{
    return zel_kcp_request_depth(zel_kcp_profile(), rate_bps, zel_kcp_srtt(conn), block_size);
}
