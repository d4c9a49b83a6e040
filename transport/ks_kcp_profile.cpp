// The transport profile; see ks_kcp_profile.h.
#include "transport/ks_kcp_profile.h"

#include "transport/ks_kcp_bind.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

void zel_kcp_profile_compose(zel_kcp_profile_t *p, const kest_transport_settings_t *t)
{
    zel_kcp_profile_defaults(p, t->profile == 1 ? ZEL_PROFILE_TUNED : ZEL_PROFILE_DEFAULT);
    // Each setting given alone wins over the profile's value.
    const struct {
        int *field;
        int given;
    } overrides[] = {
        {&p->send_window, t->send_window}, {&p->interval, t->interval},
        {&p->fast_resend, t->fast_resend}, {&p->min_rto, t->min_rto},
        {&p->fresh_acks, t->fresh_acks},   {&p->rto_srtt_pct, t->rto_srtt_pct},
        {&p->pacing, t->pacing},           {&p->library_requests, t->library_requests},
        {&p->window_max, t->window_max},   {&p->ack_repeat, t->ack_repeat},
        {&p->ack_delay, t->ack_delay},     {&p->coalesce, t->coalesce},
        {&p->memory, t->memory},
    };
    for (const auto &o : overrides)
        if (o.given >= 0)
            *o.field = o.given;
}

void zel_kcp_profile_load(zel_kcp_profile_t *p, const char *(*getenv_fn)(const char *name))
{
    kest_settings_t all;
    kest_settings_load(&all, getenv_fn);
    zel_kcp_profile_compose(p, &all.transport);
}

const zel_kcp_profile_t *zel_kcp_profile(void)
{
    static const zel_kcp_profile_t profile = [] {
        zel_kcp_profile_t p;
        zel_kcp_profile_compose(&p, &kest_settings()->transport);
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

int zel_connect_request_depth(zel_connect_t *conn, double rate_bps, int block_size)
{
    return zel_kcp_request_depth(zel_kcp_profile(), rate_bps, zel_kcp_srtt(conn), block_size);
}
