// The transport profile: the sender-side settings of every KCP connection
// and the request depth of library peers, from the node's settings (read
// once from the environment in common/settings).
//
// KEST_TRANSPORT=default (or unset) keeps the node's original settings;
// KEST_TRANSPORT=tuned selects settings measured to waste fewer resends
// through a small bottleneck queue and to fill longer paths. Each setting can
// also be set alone by its own variable, which overrides the profile's value.
// Nothing here changes the wire format or the 32 requests a remote may queue
// with us. A tuned end's windows grow past 128 segments only toward a peer
// that reports a larger window itself (every receiver reports its free
// window in each segment), so nodes of either profile interoperate.
//
// A bad value is reported on standard error and the profile's value is kept.
#pragma once

#include "common/settings.h"
#include "transport/ks_kcp.h"

enum {
    ZEL_PROFILE_DEFAULT = 0,
    ZEL_PROFILE_TUNED = 1,
    ZEL_REQUESTS_MIN = KEST_LIBRARY_REQUESTS_MIN,  // requests outstanding at one library peer, fixed depth
    ZEL_REQUESTS_MAX = KEST_LIBRARY_REQUESTS_MAX,  // most a remote may queue with us (the wire protocol's limit)
};

struct zel_kcp_profile_t {
    int profile;       // KEST_TRANSPORT: ZEL_PROFILE_DEFAULT or ZEL_PROFILE_TUNED
    int send_window;   // KEST_KCP_SEND_WINDOW: segments in flight, 1..128
    int interval;      // KEST_KCP_INTERVAL: flush interval, 10..5000 ms
    int fast_resend;   // KEST_KCP_FAST_RESEND: skipping ACKs that resend, 0 (off)..100
    int min_rto;       // KEST_KCP_MIN_RTO: 1..60000 ms
    int fresh_acks;    // KEST_KCP_FRESH_ACKS: 0 or 1 (ikcp_ctl_t::fresh_acks)
    int rto_srtt_pct;  // KEST_KCP_RTO_SRTT_PCT: 0 (none) or 100..1000 (ikcp_ctl_t::rto_srtt_pct)
    int pacing;        // KEST_KCP_PACING: 0 or 1 (ikcp_ctl_t::pacing)
    // KEST_KCP_WINDOW_MAX: 0 (fixed windows) or 128..8192 segments
    // (ikcp_ctl_t::window_max)
    int window_max;
    int ack_repeat;    // KEST_KCP_ACK_REPEAT: 0 or 1 (ikcp_ctl_t::ack_repeat)
    int ack_delay;     // KEST_KCP_ACK_DELAY: 0 (off)..100 ms (ikcp_ctl_t::ack_delay)
    // KEST_KCP_COALESCE: 0 or 1: on a connection whose user reads a byte
    // stream (zel_connect_byte_stream), sends fill whole segments
    // (ikcp_ctl_t::stream_mode) instead of one segment per send
    int coalesce;
    // KEST_KCP_MEMORY: bytes all of the node's KCP windows may hold
    // (ikcp_budget_t::limit), 1 MiB..1 GiB; a number with an optional k or m
    int memory;
    // KEST_LIBRARY_REQUESTS: most requests outstanding at one library peer,
    // 8..32. At 8 the depth is fixed; above, it follows rate x RTT.
    int library_requests;
};

// Fills p with the values of the named profile (ZEL_PROFILE_*).
void zel_kcp_profile_defaults(zel_kcp_profile_t *p, int profile);
// Fills p from the transport settings: the profile's values, then each
// setting given alone.
void zel_kcp_profile_compose(zel_kcp_profile_t *p, const kest_transport_settings_t *t);
// Fills p from the environment through getenv_fn (null result: not set), as
// the node's settings read it: KEST_TRANSPORT first, then each setting's own
// variable. Exposed for tests.
void zel_kcp_profile_load(zel_kcp_profile_t *p, const char *(*getenv_fn)(const char *name));
// The process-wide profile. Thread-safe; the environment is read once.
const zel_kcp_profile_t *zel_kcp_profile(void);
// Applies the profile's engine settings to a new control block (both windows
// start at 128 or the send window's setting). fresh_acks also takes RTT
// samples only from ACKs of segments still held (rtt_held_only).
void zel_kcp_profile_apply(ikcp_ctl_t *kcp, const zel_kcp_profile_t *p);
// The node's KCP memory budget (limit: the profile's memory), shared by every
// connection of the process. Thread-safe.
ikcp_budget_t *zel_kcp_budget(void);
// Requests to keep outstanding at a library peer: enough blocks of
// block_size bytes to cover rate x srtt, plus two to cover the jitter,
// between 8 and p->library_requests. rate_bps: bytes per second received
// from the peer; srtt_ms: the path's smoothed RTT (<= 0: unknown, 8).
int zel_kcp_request_depth(const zel_kcp_profile_t *p, double rate_bps, int srtt_ms, int block_size);
