// The KCP engine. See ks_kcp.h for the contract and the wire format.
#include "transport/ks_kcp.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

constexpr uint32_t kMtuDefault = 1400;
constexpr uint32_t kRtoDefault = 200;
constexpr int32_t kRtoMinNormal = 100;
constexpr int32_t kRtoMinFast = 30;
constexpr int32_t kRtoMax = 60000;
constexpr uint32_t kSendWindow = 32;
constexpr uint32_t kRecvWindow = 128;  // also the floor of the receive window
constexpr uint32_t kMaxFragments = 128; // a message needs fewer segments than this
constexpr uint32_t kIntervalDefault = 100;
constexpr uint32_t kSsthreshInit = 2;
constexpr uint32_t kSsthreshMin = 2;
constexpr uint32_t kDeadLink = 20;
constexpr uint32_t kProbeInit = 7000;
constexpr uint32_t kProbeLimit = 120000;
constexpr int32_t kClockJump = 10000;
constexpr uint32_t kPaceSamples = 10;      // entries of pace_rates
constexpr uint32_t kPaceStartupFlat = 3;   // periods without growth that end the start-up
constexpr uint32_t kPaceRampFlat = 4;      // ...and the ramp after it
constexpr int64_t kPaceDebtMax = 1 << 24;  // most bytes of resends the budget owes
// A window sized to the path covers the paced rate for this many round trips
// plus a bottleneck queue's delay: a hole at the window's start takes about
// two round trips to be reported and filled.
constexpr uint32_t kWindowRtts = 2;
constexpr uint32_t kWindowQueueMs = 50;
constexpr uint32_t kAckBatch = 8;  // delayed ACKs owed that leave at once
constexpr int32_t kRttMinKeepMs = 10000;  // the path's least RTT is forgotten after this
constexpr uint32_t kQueueStandMs = 10;
constexpr uint32_t kPaceProbePct = 125;     // a probe's gain, percent...
constexpr uint32_t kPaceProbeMaxPct = 200;  // ...and the most it grows to    // least queue delay (or a quarter RTT) that stands

// These checks guard against programming errors and memory exhaustion, never
// against input: they stay on in release builds and end the process naming
// the condition, as assert() would.
#define KCP_CHECK_TEXT(cond, text)                                                  \
    do {                                                                            \
        if (!(cond)) {                                                              \
            fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", __FILE__, __LINE__, \
                    __func__, text);                                                \
            abort();                                                                \
        }                                                                           \
    } while (0)
#define KCP_CHECK(cond) KCP_CHECK_TEXT(cond, #cond)

// Wrapping difference: positive when `later` is after `earlier`.
inline int32_t diff(uint32_t later, uint32_t earlier)
{
    return (int32_t)(later - earlier);
}

// ---- lists ----

inline void list_init(ikcp_list_t *head)
{
    head->prev = head->next = head;
}

inline bool list_empty(const ikcp_list_t *head)
{
    return head->next == head;
}

// Inserts `node` after `at`.
inline void list_insert_after(ikcp_list_t *at, ikcp_list_t *node)
{
    node->prev = at;
    node->next = at->next;
    at->next->prev = node;
    at->next = node;
}

inline void list_append(ikcp_list_t *head, ikcp_list_t *node)
{
    list_insert_after(head->prev, node);
}

inline void list_remove(ikcp_list_t *node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->prev = node->next = node;
}

inline ikcp_segment_t *seg_of(ikcp_list_t *node)
{
    return reinterpret_cast<ikcp_segment_t *>(node);
}

inline const ikcp_segment_t *seg_of(const ikcp_list_t *node)
{
    return reinterpret_cast<const ikcp_segment_t *>(node);
}

// ---- segments ----

// A segment of `len` bytes with room for `room` (>= len).
ikcp_segment_t *segment_new(uint32_t len, uint32_t room)
{
    auto *seg = static_cast<ikcp_segment_t *>(malloc(sizeof(ikcp_segment_t) + room));
    KCP_CHECK(seg);
    memset(seg, 0, sizeof(ikcp_segment_t));
    list_init(&seg->node);
    seg->len = len;
    seg->room = room;
    return seg;
}

ikcp_segment_t *segment_new(uint32_t len)
{
    return segment_new(len, len);
}

void segment_free(ikcp_segment_t *seg)
{
    free(seg);
}

// Bytes a held segment takes (its allocation), for the memory budget.
inline uint32_t held_size(const ikcp_segment_t *seg)
{
    return (uint32_t)sizeof(ikcp_segment_t) + seg->room;
}

void hold_add(ikcp_ctl_t *kcp, uint32_t bytes)
{
    kcp->held_bytes += bytes;
    ikcp_budget_t *b = kcp->budget;
    if (!b)
        return;
    uint32_t now = __atomic_add_fetch(&b->held, bytes, __ATOMIC_RELAXED);
    uint32_t peak = __atomic_load_n(&b->peak, __ATOMIC_RELAXED);
    while (now > peak && !__atomic_compare_exchange_n(&b->peak, &peak, now, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

void hold_sub(ikcp_ctl_t *kcp, uint32_t bytes)
{
    kcp->held_bytes -= bytes;
    if (kcp->budget)
        __atomic_sub_fetch(&kcp->budget->held, bytes, __ATOMIC_RELAXED);
}

// Whether `extra` more bytes held would pass the budget.
bool over_budget(const ikcp_ctl_t *kcp, uint64_t extra)
{
    const ikcp_budget_t *b = kcp->budget;
    return b && (uint64_t)__atomic_load_n(&b->held, __ATOMIC_RELAXED) + extra > b->limit;
}

void list_free_all(ikcp_list_t *head)
{
    while (!list_empty(head)) {
        ikcp_list_t *node = head->next;
        list_remove(node);
        segment_free(seg_of(node));
    }
}

// ---- wire encoding ----

inline char *put8(char *p, uint8_t v)
{
    *p = (char)v;
    return p + 1;
}

inline char *put16(char *p, uint16_t v)
{
    p[0] = (char)(v & 0xff);
    p[1] = (char)(v >> 8);
    return p + 2;
}

inline char *put32(char *p, uint32_t v)
{
    p[0] = (char)(v & 0xff);
    p[1] = (char)((v >> 8) & 0xff);
    p[2] = (char)((v >> 16) & 0xff);
    p[3] = (char)(v >> 24);
    return p + 4;
}

inline uint32_t get16(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8);
}

inline uint32_t get32(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
           ((uint32_t)p[3] << 24);
}

char *encode_header(char *p, const ikcp_segment_t *seg)
{
    p = put32(p, seg->channel_id);
    p = put8(p, (uint8_t)seg->cmd);
    p = put8(p, (uint8_t)seg->frag);
    p = put16(p, (uint16_t)seg->wnd);
    p = put32(p, seg->ts);
    p = put32(p, seg->sn);
    p = put32(p, seg->una);
    p = put32(p, seg->len);
    return p;
}

// ---- state helpers ----

uint32_t window_unused(const ikcp_ctl_t *kcp)
{
    if (kcp->recv_queue_count < kcp->recv_window)
        return kcp->recv_window - kcp->recv_queue_count;
    return 0;
}

// Moves in-order segments from recv_buffer to recv_queue while there is room.
void move_ready_segments(ikcp_ctl_t *kcp)
{
    while (!list_empty(&kcp->recv_buffer)) {
        ikcp_segment_t *seg = seg_of(kcp->recv_buffer.next);
        if (seg->sn != kcp->next_recv_sn || kcp->recv_queue_count >= kcp->recv_window)
            break;
        list_remove(&seg->node);
        kcp->recv_buf_count--;
        hold_sub(kcp, held_size(seg));
        list_append(&kcp->recv_queue, &seg->node);
        kcp->recv_queue_count++;
        kcp->next_recv_sn++;
    }
}

void shrink_send_buffer(ikcp_ctl_t *kcp)
{
    if (list_empty(&kcp->send_buffer))
        kcp->first_unacked = kcp->next_send_sn;
    else
        kcp->first_unacked = seg_of(kcp->send_buffer.next)->sn;
}

// Drops every in-flight segment numbered before `una`.
void parse_una(ikcp_ctl_t *kcp, uint32_t una)
{
    while (!list_empty(&kcp->send_buffer)) {
        ikcp_segment_t *seg = seg_of(kcp->send_buffer.next);
        if (diff(una, seg->sn) <= 0)
            break;
        kcp->pace_acked += seg->len + KCP_OVERHEAD;
        list_remove(&seg->node);
        hold_sub(kcp, held_size(seg));
        segment_free(seg);
        kcp->send_buf_count--;
    }
}

// Drops the in-flight segment numbered sn; whether it was held.
bool parse_ack(ikcp_ctl_t *kcp, uint32_t sn)
{
    if (diff(sn, kcp->first_unacked) < 0 || diff(sn, kcp->next_send_sn) >= 0)
        return false;
    for (ikcp_list_t *p = kcp->send_buffer.next; p != &kcp->send_buffer; p = p->next) {
        ikcp_segment_t *seg = seg_of(p);
        if (seg->sn == sn) {
            kcp->pace_acked += seg->len + KCP_OVERHEAD;
            list_remove(p);
            hold_sub(kcp, held_size(seg));
            segment_free(seg);
            kcp->send_buf_count--;
            return true;
        }
        if (diff(sn, seg->sn) < 0)
            break;
    }
    return false;
}

// sn: the datagram's largest acknowledged number; ts: the latest send time
// its ACKs of sn echo (used only with fresh_acks).
void parse_fast_ack(ikcp_ctl_t *kcp, uint32_t sn, uint32_t ts)
{
    if (diff(sn, kcp->first_unacked) < 0 || diff(sn, kcp->next_send_sn) >= 0)
        return;
    for (ikcp_list_t *p = kcp->send_buffer.next; p != &kcp->send_buffer; p = p->next) {
        ikcp_segment_t *seg = seg_of(p);
        if (diff(sn, seg->sn) < 0)
            break;
        if (sn == seg->sn)
            continue;
        // seg->ts is the time of this segment's last send.
        if (kcp->fresh_acks && diff(ts, seg->ts) < 0)
            continue;
        seg->fast_ack++;
    }
}

// RTT estimator. Samples can be up to 2^31 - 1 ms when a peer echoes an odd
// timestamp, so the arithmetic runs in 64 bits.
void update_rtt(ikcp_ctl_t *kcp, int32_t rtt)
{
    if (kcp->srtt == 0) {
        kcp->srtt = rtt;
        kcp->rttvar = rtt / 2;
    } else {
        int64_t d = (int64_t)rtt - kcp->srtt;
        if (d < 0)
            d = -d;
        kcp->rttvar = (int32_t)((3 * (int64_t)kcp->rttvar + d) / 4);
        int64_t srtt = (7 * (int64_t)kcp->srtt + rtt) / 8;
        kcp->srtt = (int32_t)(srtt < 1 ? 1 : srtt);
    }
    int64_t spread = 4 * (int64_t)kcp->rttvar;
    if (spread < (int64_t)kcp->interval)
        spread = kcp->interval;
    int64_t rto = (int64_t)kcp->srtt + spread;
    if (kcp->rto_srtt_pct > 0 && rto < (int64_t)kcp->srtt * kcp->rto_srtt_pct / 100)
        rto = (int64_t)kcp->srtt * kcp->rto_srtt_pct / 100;
    if (rto < kcp->min_rto)
        rto = kcp->min_rto;
    if (rto > kRtoMax)
        rto = kRtoMax;
    kcp->rto = (int32_t)rto;
}

// The least RTT of the path and of the current sample period (pacing only).
void note_rtt_floor(ikcp_ctl_t *kcp, uint32_t rtt)
{
    if (!kcp->pacing)
        return;
    uint32_t sample = rtt > 0 ? rtt : 1;
    if (kcp->period_rtt_min == 0 || sample < kcp->period_rtt_min)
        kcp->period_rtt_min = sample;
    kcp->period_rtt_count++;
    if (kcp->rtt_min == 0 || sample <= kcp->rtt_min) {
        kcp->rtt_min = sample;
        kcp->rtt_min_at = kcp->clock;
    }
}

// How long the bottleneck's queue stood through the period just closed: how
// far even its least RTT sample stayed above the path's least, in ms (0:
// none, or too few samples to tell). Also ages the path's least RTT, so that
// a route that grew longer is learnt within 10 s.
uint32_t queue_standing_ms(ikcp_ctl_t *kcp, uint32_t now)
{
    uint32_t least = kcp->period_rtt_min, count = kcp->period_rtt_count;
    kcp->period_rtt_min = kcp->period_rtt_count = 0;
    // A receiver may hold ACKs until a batch is owed; with fewer samples
    // than two batches, every one of them may have waited.
    if (least == 0 || kcp->rtt_min == 0 || count < 2 * kAckBatch)
        return 0;
    if (diff(now, kcp->rtt_min_at) > kRttMinKeepMs || diff(now, kcp->rtt_min_at) < 0) {
        kcp->rtt_min = least;
        kcp->rtt_min_at = now;
        return 0;
    }
    return least > kcp->rtt_min ? least - kcp->rtt_min : 0;
}

// Appends (sn, ts) to a list of pairs, growing it by doubling.
void pair_push(uint32_t **list, uint32_t *count, uint32_t *capacity, uint32_t sn, uint32_t ts)
{
    uint32_t need = *count + 1;
    if (need > *capacity) {
        uint32_t grown = 8;
        while (grown < need)
            grown <<= 1;
        auto *bigger = static_cast<uint32_t *>(malloc((size_t)grown * 2 * sizeof(uint32_t)));
        KCP_CHECK_TEXT(bigger != nullptr, "acklist != ((void *)0)");
        if (*list) {
            memcpy(bigger, *list, (size_t)*count * 2 * sizeof(uint32_t));
            free(*list);
        }
        *list = bigger;
        *capacity = grown;
    }
    (*list)[*count * 2] = sn;
    (*list)[*count * 2 + 1] = ts;
    (*count)++;
}

void ack_push(ikcp_ctl_t *kcp, uint32_t sn, uint32_t ts)
{
    if (kcp->ack_count == 0)
        kcp->ack_since = kcp->clock;
    pair_push(&kcp->acklist, &kcp->ack_count, &kcp->ack_capacity, sn, ts);
}

// Size of the next complete message in 64 bits, or -1.
int64_t peek_size(const ikcp_ctl_t *kcp)
{
    if (list_empty(&kcp->recv_queue))
        return -1;
    const ikcp_segment_t *first = seg_of(kcp->recv_queue.next);
    if (first->frag == 0)
        return first->len;
    if (kcp->recv_queue_count < first->frag + 1)
        return -1;
    int64_t size = 0;
    for (const ikcp_list_t *p = kcp->recv_queue.next; p != &kcp->recv_queue; p = p->next) {
        const ikcp_segment_t *seg = seg_of(p);
        size += seg->len;
        if (seg->frag == 0)
            break;
    }
    return size;
}

// Datagram assembly in out_buffer.
struct Assembler {
    ikcp_ctl_t *kcp;
    char *ptr;

    void emit()
    {
        long size = (long)(ptr - kcp->out_buffer);
        if (size <= 0)
            return;
        ikcp_log(kcp, KCP_LOG_OUTPUT, "[RO] %ld bytes", size);
        kcp->output(kcp->out_buffer, (int)size, kcp, kcp->user);
        ptr = kcp->out_buffer;
    }

    // Makes room for a segment of `payload` bytes.
    void reserve(uint32_t payload)
    {
        size_t used = (size_t)(ptr - kcp->out_buffer);
        if (used > 0 && used + KCP_OVERHEAD + payload > kcp->mtu)
            emit();
    }

    // Whether a header-only segment fits in the datagram being assembled
    // without starting another one (false when none is open).
    bool room_for_control() const
    {
        size_t used = (size_t)(ptr - kcp->out_buffer);
        return used > 0 && used + KCP_OVERHEAD <= kcp->mtu;
    }

    // A control segment (ACK, probe, window report): header only.
    void add_control(const ikcp_segment_t *seg)
    {
        reserve(0);
        ptr = encode_header(ptr, seg);
    }

    void add_data(const ikcp_segment_t *seg)
    {
        reserve(seg->len);
        ptr = encode_header(ptr, seg);
        if (seg->len > 0) {
            memcpy(ptr, seg->data, seg->len);
            ptr += seg->len;
        }
    }
};

// Pacing: closes a sample period when it is due and returns the rate new
// data may leave at now, in bytes/s (0: unpaced). Also refills the budget.
uint32_t pace_rate(ikcp_ctl_t *kcp, uint32_t now)
{
    if (kcp->pace_periods == 0 && kcp->pace_sample_start == 0 && kcp->pace_last_flush == 0) {
        kcp->pace_sample_start = kcp->pace_last_flush = now;
        kcp->pace_sample_acked = kcp->pace_acked;
    }
    uint32_t period = 2 * kcp->interval;
    if (kcp->srtt > 0 && (uint32_t)kcp->srtt > period)
        period = (uint32_t)kcp->srtt;
    int32_t elapsed = diff(now, kcp->pace_sample_start);
    uint32_t best = 0;
    for (uint32_t r : kcp->pace_rates)
        best = r > best ? r : best;
    if (elapsed < 0 || elapsed > kClockJump) {
        // The clock jumped: start the period afresh.
        kcp->pace_sample_start = now;
        kcp->pace_sample_acked = kcp->pace_acked;
    } else if ((uint32_t)elapsed >= period) {
        uint64_t rate = (uint64_t)(kcp->pace_acked - kcp->pace_sample_acked) * 1000 / (uint32_t)elapsed;
        if (rate > 0xffffffffu)
            rate = 0xffffffffu;
        // Standing: more than 10 ms or a quarter of the path's RTT. The
        // ramp stops sooner, at an eighth (4-16 ms): at twice the rate it
        // fills a shallow queue within a round trip.
        uint32_t standing = queue_standing_ms(kcp, now);
        bool stood = standing > std::max(kQueueStandMs, kcp->rtt_min / 4);
        bool building = standing > std::min(std::max(4u, kcp->rtt_min / 8), 16u);
        if (stood && kcp->pace_flat >= kPaceStartupFlat) {
            // More is sent into the bottleneck than it carries: this
            // connection's rate falls to what it got through this period, by
            // an eighth at most per period (random loss lowers that sample
            // too); every other connection through the queue does the same,
            // and the next drain in the gain cycle empties the queue.
            uint32_t floor = std::max((uint32_t)rate, best - best / 8);
            for (uint32_t &r : kcp->pace_rates)
                r = std::min(r, floor);
        } else if (!kcp->pace_app_limited || rate > best) {
            // A period short of data says nothing about the path unless it beat the best.
            kcp->pace_rates[kcp->pace_periods % kPaceSamples] = (uint32_t)rate;
        }
        kcp->pace_periods++;
        kcp->pace_sample_start = now;
        kcp->pace_sample_acked = kcp->pace_acked;
        kcp->pace_app_limited = 0;
        best = 0;
        for (uint32_t r : kcp->pace_rates)
            best = r > best ? r : best;
        // Periods before the first ACK say nothing about the path: only
        // once a sample exists do they count toward ending the start-up.
        if (kcp->pace_flat < kPaceStartupFlat && best > 0 && kcp->win_limited && kcp->window_max > kRecvWindow) {
            // The start-up's window (128) held new data back: the rate can
            // grow no further unpaced, so the paced probes take over now.
            kcp->pace_best = best;
            kcp->pace_flat = kPaceStartupFlat;
            kcp->pace_ramp = 1;
        } else if (kcp->pace_flat < kPaceStartupFlat && best > 0) {
            if ((uint64_t)best * 4 > (uint64_t)kcp->pace_best * 5) {
                kcp->pace_best = best;
                kcp->pace_flat = 0;
            } else {
                kcp->pace_flat++;
            }
        }
        // A probe that found an eighth more room probes again after its
        // drain, instead of a whole cycle later, and goes further than the
        // last (1.25, 1.5, 2): after a connection through the same
        // bottleneck ends, the rate climbs to the room it left in a few
        // periods.
        bool found_room = (uint64_t)best * 8 > (uint64_t)kcp->pace_cycle_best * 9;
        if (kcp->pace_ramp) {
            // The ramp ends when a queue builds or after four periods
            // without a quarter more (a sample lags the sends by a round
            // trip, and loss makes single samples noisy); a drain follows.
            if ((uint64_t)best * 4 > (uint64_t)kcp->pace_best * 5) {
                kcp->pace_best = best;
                kcp->pace_ramp = 1;
            } else {
                kcp->pace_ramp++;
            }
            if (building || kcp->pace_ramp > (int32_t)kPaceRampFlat) {
                kcp->pace_ramp = 0;
                kcp->pace_cycle = 0;  // the drain comes next
            } else {
                kcp->pace_cycle = 7;  // and the ramp's gain again
            }
        } else if (kcp->pace_cycle % 8 == 1) {
            uint32_t gain = kcp->pace_probe_pct ? kcp->pace_probe_pct : kPaceProbePct;
            kcp->pace_probe_pct = found_room ? std::min(kPaceProbeMaxPct, 2 * gain - 100) : kPaceProbePct;
        }
        if (found_room && kcp->pace_cycle % 8 == 1)
            kcp->pace_cycle = 0;
        else
            kcp->pace_cycle++;
        kcp->pace_cycle_best = best;
        if (kcp->pace_flat < kPaceStartupFlat)
            kcp->win_limited = 0;
    }
    int32_t since = diff(now, kcp->pace_last_flush);
    kcp->pace_last_flush = now;
    if (kcp->pace_flat < kPaceStartupFlat || best == 0)
        return 0;
    static const uint32_t gain_pct[8] = {kPaceProbePct, 75, 100, 100, 100, 100, 100, 100};
    uint32_t gain = gain_pct[kcp->pace_cycle % 8];
    if (kcp->pace_cycle % 8 == 0 && kcp->pace_probe_pct)
        gain = kcp->pace_probe_pct;
    if (kcp->pace_ramp)
        gain = kPaceProbeMaxPct;
    uint64_t rate = (uint64_t)best * gain / 100;
    int64_t cap = (int64_t)(rate * 2 * kcp->interval / 1000) + 2 * (int64_t)kcp->mtu;
    int64_t budget = kcp->pace_budget;
    if (since > 0 && since <= kClockJump)
        budget += (int64_t)(rate * (uint32_t)since / 1000);
    if (budget > cap)
        budget = cap;
    // Fast resends may run the budget into debt, but no deeper than it can
    // hold: a larger debt would keep new data and time-out resends waiting
    // for seconds after the fast resends stopped.
    if (budget < -cap)
        budget = -cap;
    if (budget > INT32_MAX)
        budget = INT32_MAX;
    kcp->pace_budget = (int32_t)budget;
    return rate > 0xffffffffu ? 0xffffffffu : (uint32_t)rate;
}

// Whether pacing is still in its start-up: no delivery rate to pace at yet.
bool pace_startup(const ikcp_ctl_t *kcp)
{
    return kcp->pace_flat < kPaceStartupFlat || kcp->pace_best == 0;
}

uint32_t pace_best_rate(const ikcp_ctl_t *kcp)
{
    uint32_t best = 0;
    for (uint32_t r : kcp->pace_rates)
        best = r > best ? r : best;
    return best;
}

// A window of `want` segments in place of `have`: shrinking is always
// allowed; growth only when the budget has room for the segments it adds.
uint32_t budgeted_window(const ikcp_ctl_t *kcp, uint32_t have, uint32_t want)
{
    if (want <= have)
        return want;
    uint64_t extra = (uint64_t)(want - have) * (sizeof(ikcp_segment_t) + kcp->mss);
    return over_budget(kcp, extra) ? have : want;
}

// Windows sized to the path (window_max > 0); see ks_kcp.h.
void adapt_windows(ikcp_ctl_t *kcp)
{
    uint32_t most = kcp->window_max < kRecvWindow ? kRecvWindow : kcp->window_max;
    uint32_t best = pace_best_rate(kcp);
    if (kcp->pacing && !pace_startup(kcp) && best > 0 && kcp->srtt > 0 && kcp->win_period != kcp->pace_periods) {
        kcp->win_period = kcp->pace_periods;
        uint64_t span_ms = (uint64_t)kWindowRtts * (uint32_t)kcp->srtt + kWindowQueueMs;
        uint64_t unit = kcp->mss + KCP_OVERHEAD;
        // The ramp's sends need a window for twice the rate.
        uint64_t rate = kcp->pace_ramp ? (uint64_t)best * kPaceProbeMaxPct / 100 : best;
        uint64_t want = (rate * span_ms / 1000 + unit - 1) / unit;
        uint64_t have = kcp->send_window;
        uint64_t moved = kcp->win_limited ? have + have / 4 : have - have / 8;
        kcp->win_limited = 0;
        if (moved > want)
            want = moved;
        want = want > most ? most : want < kRecvWindow ? kRecvWindow : want;
        kcp->send_window = budgeted_window(kcp, kcp->send_window, (uint32_t)want);
    }
    // The receive window never shrinks (data already sent into it would be
    // dropped); it follows our own window and the one the peer reports.
    uint32_t peer = kcp->remote_window > most ? most : kcp->remote_window;
    uint32_t recv = kcp->send_window > peer ? kcp->send_window : peer;
    if (recv > most)
        recv = most;
    if (recv > kcp->recv_window)
        kcp->recv_window = budgeted_window(kcp, kcp->recv_window, recv);
}

// With ack_repeat: the previous flush's ACKs of segments still out of order
// (una covers the rest) that this flush did not send again, in the room
// left in the datagram being assembled; then this flush's out-of-order ACKs
// become the previous ones.
void repeat_acks(ikcp_ctl_t *kcp, Assembler *out, ikcp_segment_t *ack)
{
    ack->cmd = KCP_CMD_ACK;
    for (uint32_t i = 0; i < kcp->ack_prev_count && out->room_for_control(); i++) {
        uint32_t sn = kcp->ack_prev[i * 2];
        if (diff(sn, kcp->next_recv_sn) <= 0)
            continue;
        bool sent = false;
        for (uint32_t j = 0; j < kcp->ack_count && !sent; j++)
            sent = kcp->acklist[j * 2] == sn;
        if (sent)
            continue;
        ack->sn = sn;
        ack->ts = kcp->ack_prev[i * 2 + 1];
        out->add_control(ack);
    }
    kcp->ack_prev_count = 0;
    for (uint32_t j = 0; j < kcp->ack_count; j++) {
        uint32_t sn = kcp->acklist[j * 2];
        if (diff(sn, kcp->next_recv_sn) > 0)
            pair_push(&kcp->ack_prev, &kcp->ack_prev_count, &kcp->ack_prev_capacity, sn, kcp->acklist[j * 2 + 1]);
    }
}

}  // namespace

ikcp_ctl_t *ikcp_create(uint32_t channel_id, void *user)
{
    auto *kcp = static_cast<ikcp_ctl_t *>(calloc(1, sizeof(ikcp_ctl_t)));
    if (!kcp)
        return nullptr;
    kcp->channel_id = channel_id;
    kcp->user = user;
    kcp->mtu = kMtuDefault;
    kcp->mss = kcp->mtu - KCP_OVERHEAD;
    kcp->out_buffer = static_cast<char *>(malloc((size_t)(kcp->mtu + KCP_OVERHEAD) * 3));
    if (!kcp->out_buffer) {
        free(kcp);
        return nullptr;
    }
    kcp->ssthresh = kSsthreshInit;
    kcp->rto = kRtoDefault;
    kcp->min_rto = kRtoMinNormal;
    kcp->send_window = kSendWindow;
    kcp->recv_window = kRecvWindow;
    kcp->remote_window = kRecvWindow;
    kcp->interval = kIntervalDefault;
    kcp->next_flush = kIntervalDefault;
    kcp->dead_link = kDeadLink;
    list_init(&kcp->send_queue);
    list_init(&kcp->recv_queue);
    list_init(&kcp->send_buffer);
    list_init(&kcp->recv_buffer);
    return kcp;
}

void ikcp_release(ikcp_ctl_t *kcp)
{
    KCP_CHECK(kcp);
    hold_sub(kcp, kcp->held_bytes);
    list_free_all(&kcp->send_buffer);
    list_free_all(&kcp->recv_buffer);
    list_free_all(&kcp->send_queue);
    list_free_all(&kcp->recv_queue);
    free(kcp->out_buffer);
    free(kcp->acklist);
    free(kcp->ack_prev);
    free(kcp);
}

int ikcp_send(ikcp_ctl_t *kcp, const char *data, int len)
{
    KCP_CHECK(kcp->mss > 0);
    if (len < 0)
        return -1;
    uint32_t mss = kcp->mss;
    uint32_t left = (uint32_t)len;

    if (kcp->stream_mode && !list_empty(&kcp->send_queue)) {
        ikcp_segment_t *old = seg_of(kcp->send_queue.prev);
        if (old->len < mss) {
            uint32_t extend = mss - old->len;
            if (extend > left)
                extend = left;
            ikcp_segment_t *seg = old;
            if (old->room < old->len + extend) {
                seg = segment_new(old->len + extend, mss);
                memcpy(seg->data, old->data, old->len);
                seg->len = old->len;
                list_insert_after(&old->node, &seg->node);
                list_remove(&old->node);
                segment_free(old);
            }
            if (data) {
                memcpy(seg->data + seg->len, data, extend);
                data += extend;
            } else {
                memset(seg->data + seg->len, 0, extend);
            }
            seg->len += extend;
            seg->frag = 0;
            left -= extend;
        }
    }
    if (kcp->stream_mode && left == 0)
        return 0;

    uint32_t count = left <= mss ? 1 : (uint32_t)(((uint64_t)left + mss - 1) / mss);
    if (count >= kMaxFragments)
        return -2;

    for (uint32_t i = 0; i < count; i++) {
        uint32_t size = left > mss ? mss : left;
        ikcp_segment_t *seg = segment_new(size, kcp->stream_mode ? mss : size);
        if (size > 0) {
            if (data) {
                memcpy(seg->data, data, size);
                data += size;
            } else {
                memset(seg->data, 0, size);
            }
        }
        seg->frag = kcp->stream_mode ? 0 : count - i - 1;
        list_append(&kcp->send_queue, &seg->node);
        kcp->send_queue_count++;
        left -= size;
    }
    return 0;
}

int ikcp_peeksize(const ikcp_ctl_t *kcp)
{
    KCP_CHECK(kcp);
    int64_t size = peek_size(kcp);
    return size > INT_MAX ? INT_MAX : (int)size;
}

int ikcp_recv(ikcp_ctl_t *kcp, char *buf, int len)
{
    KCP_CHECK(kcp);
    if (list_empty(&kcp->recv_queue))
        return -1;
    bool peek = len < 0;
    int64_t capacity = peek ? -(int64_t)len : len;
    int64_t peeksize = peek_size(kcp);
    if (peeksize < 0)
        return -2;
    if (peeksize > capacity || peeksize > INT_MAX)
        return -3;

    bool was_full = kcp->recv_queue_count >= kcp->recv_window;

    int64_t copied = 0;
    for (ikcp_list_t *p = kcp->recv_queue.next; p != &kcp->recv_queue;) {
        ikcp_segment_t *seg = seg_of(p);
        p = p->next;
        if (buf && seg->len > 0) {
            memcpy(buf, seg->data, seg->len);
            buf += seg->len;
        }
        copied += seg->len;
        uint32_t frag = seg->frag;
        ikcp_log(kcp, KCP_LOG_RECV, "recv sn=%lu", (unsigned long)seg->sn);
        if (!peek) {
            list_remove(&seg->node);
            segment_free(seg);
            kcp->recv_queue_count--;
        }
        if (frag == 0)
            break;
    }
    KCP_CHECK_TEXT(copied == peeksize, "len == peeksize");

    move_ready_segments(kcp);

    if (was_full && kcp->recv_queue_count < kcp->recv_window)
        kcp->probe_flags |= KCP_PROBE_TELL;
    return (int)copied;
}

void ikcp_parse_data(ikcp_ctl_t *kcp, ikcp_segment_t *seg)
{
    uint32_t sn = seg->sn;
    if (diff(sn, kcp->next_recv_sn + kcp->recv_window) >= 0 || diff(sn, kcp->next_recv_sn) < 0) {
        segment_free(seg);
        return;
    }
    // Search from the end: segments mostly arrive in order.
    ikcp_list_t *p = kcp->recv_buffer.prev;
    bool repeat = false;
    for (; p != &kcp->recv_buffer; p = p->prev) {
        ikcp_segment_t *have = seg_of(p);
        if (have->sn == sn) {
            repeat = true;
            break;
        }
        if (diff(sn, have->sn) > 0)
            break;
    }
    if (repeat) {
        segment_free(seg);
    } else {
        list_insert_after(p, &seg->node);
        kcp->recv_buf_count++;
        hold_add(kcp, held_size(seg));
    }
    move_ready_segments(kcp);
}

int ikcp_input(ikcp_ctl_t *kcp, const char *data, long size)
{
    ikcp_log(kcp, KCP_LOG_INPUT, "[RI] %d bytes", (int)size);
    if (data == nullptr || size < KCP_OVERHEAD)
        return -1;

    uint32_t prev_una = kcp->first_unacked;
    bool acked = false;
    uint32_t max_ack = 0;
    uint32_t max_ack_ts = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(data);

    while (size >= KCP_OVERHEAD) {
        uint32_t channel_id = get32(p);
        uint32_t cmd = p[4];
        uint32_t frag = p[5];
        uint32_t wnd = get16(p + 6);
        uint32_t ts = get32(p + 8);
        uint32_t sn = get32(p + 12);
        uint32_t una = get32(p + 16);
        uint32_t len = get32(p + 20);
        p += KCP_OVERHEAD;
        size -= KCP_OVERHEAD;

        if (channel_id != kcp->channel_id)
            return -1;
        if ((unsigned long)size < len)
            return -2;
        if (cmd < KCP_CMD_PSH || cmd > KCP_CMD_WINS)
            return -3;
        // A message of that many fragments could never be completed in the
        // receive queue: held there, its first fragments would stall every
        // message behind them until the connection gives up.
        if (cmd == KCP_CMD_PSH && frag >= kcp->recv_window)
            return -4;

        kcp->remote_window = wnd;
        // An ACK before the una it carries, which may cover its segment too:
        // so we learn whether the ACK found the segment still held.
        bool held = cmd == KCP_CMD_ACK && parse_ack(kcp, sn);
        parse_una(kcp, una);
        shrink_send_buffer(kcp);

        switch (cmd) {
        case KCP_CMD_ACK: {
            int32_t rtt = diff(kcp->clock, ts);
            if (rtt >= 0 && (held || !kcp->rtt_held_only))
                update_rtt(kcp, rtt);
            // A delayed ACK datagram carries several ACKs and the una that
            // covers them: the first ACK's una removes the segments of the
            // rest, which were held all the same (a repeated ACK is always
            // past the una it rides with). The least RTT wants them all:
            // the youngest of a batch waited least at the receiver.
            if (rtt >= 0 && (held || (diff(sn, prev_una) >= 0 && diff(sn, una) < 0)))
                note_rtt_floor(kcp, (uint32_t)rtt);
            if (!acked || diff(sn, max_ack) > 0) {
                acked = true;
                max_ack = sn;
                max_ack_ts = ts;
            } else if (sn == max_ack && diff(ts, max_ack_ts) > 0) {
                max_ack_ts = ts;
            }
            ikcp_log(kcp, KCP_LOG_IN_ACK, "input ack: sn=%lu rtt=%ld rto=%ld", (unsigned long)sn,
                     (long)rtt, (long)kcp->rto);
            break;
        }
        case KCP_CMD_PSH: {
            ikcp_log(kcp, KCP_LOG_IN_PSH, "input psh: sn=%lu ts=%lu", (unsigned long)sn,
                     (unsigned long)ts);
            // Past its budget the node stores nothing beyond the first 128
            // segments of a grown window; the sender resends it later.
            uint32_t accept = kcp->recv_window;
            if (accept > kRecvWindow && over_budget(kcp, sizeof(ikcp_segment_t) + len))
                accept = kRecvWindow;
            if (diff(sn, kcp->next_recv_sn + accept) < 0) {
                if (sn != kcp->next_recv_sn)
                    kcp->ack_urgent = 1;
                ack_push(kcp, sn, ts);
                if (diff(sn, kcp->next_recv_sn) >= 0) {
                    ikcp_segment_t *seg = segment_new(len);
                    seg->channel_id = channel_id;
                    seg->cmd = cmd;
                    seg->frag = frag;
                    seg->wnd = wnd;
                    seg->ts = ts;
                    seg->sn = sn;
                    seg->una = una;
                    if (len > 0)
                        memcpy(seg->data, p, len);
                    ikcp_parse_data(kcp, seg);
                }
            }
            break;
        }
        case KCP_CMD_PROBE:
            kcp->probe_flags |= KCP_PROBE_TELL;
            ikcp_log(kcp, KCP_LOG_IN_PROBE, "input probe");
            break;
        case KCP_CMD_WINS:
            ikcp_log(kcp, KCP_LOG_IN_WINS, "input wins: %lu", (unsigned long)wnd);
            break;
        }
        p += len;
        size -= (long)len;
    }

    if (acked)
        parse_fast_ack(kcp, max_ack, max_ack_ts);

    if (diff(kcp->first_unacked, prev_una) > 0 && kcp->cwnd < kcp->remote_window) {
        uint32_t mss = kcp->mss;
        if (kcp->cwnd < kcp->ssthresh) {
            kcp->cwnd++;
            kcp->cwnd_bytes += mss;
        } else {
            if (kcp->cwnd_bytes < mss)
                kcp->cwnd_bytes = mss;
            kcp->cwnd_bytes += (mss * mss) / kcp->cwnd_bytes + (mss / 16);
            if ((kcp->cwnd + 1) * mss <= kcp->cwnd_bytes)
                kcp->cwnd++;
        }
        if (kcp->cwnd > kcp->remote_window) {
            kcp->cwnd = kcp->remote_window;
            kcp->cwnd_bytes = kcp->remote_window * mss;
        }
    }
    return 0;
}

void ikcp_flush(ikcp_ctl_t *kcp)
{
    if (!kcp->updated)
        return;
    KCP_CHECK(kcp->output);
    uint32_t now = kcp->clock;
    Assembler out{kcp, kcp->out_buffer};

    ikcp_segment_t seg;
    memset(&seg, 0, sizeof(seg));
    seg.channel_id = kcp->channel_id;
    seg.cmd = KCP_CMD_ACK;
    seg.wnd = window_unused(kcp);
    seg.una = kcp->next_recv_sn;

    // Delayed ACKs wait while they are few, young and for segments in order.
    bool hold = kcp->ack_delay > 0 && kcp->ack_count > 0 && !kcp->ack_urgent && kcp->ack_count < kAckBatch
                && diff(now, kcp->ack_since) < kcp->ack_delay;
    if (!hold) {
        for (uint32_t i = 0; i < kcp->ack_count; i++) {
            seg.sn = kcp->acklist[i * 2];
            seg.ts = kcp->acklist[i * 2 + 1];
            out.add_control(&seg);
        }
    }

    if (kcp->remote_window == 0) {
        if (kcp->probe_wait == 0) {
            kcp->probe_wait = kProbeInit;
            kcp->next_probe = now + kcp->probe_wait;
        } else if (diff(now, kcp->next_probe) >= 0) {
            if (kcp->probe_wait < kProbeInit)
                kcp->probe_wait = kProbeInit;
            kcp->probe_wait += kcp->probe_wait / 2;
            if (kcp->probe_wait > kProbeLimit)
                kcp->probe_wait = kProbeLimit;
            kcp->next_probe = now + kcp->probe_wait;
            kcp->probe_flags |= KCP_PROBE_ASK;
        }
    } else {
        kcp->next_probe = 0;
        kcp->probe_wait = 0;
    }

    seg.sn = 0;
    seg.ts = 0;
    if (kcp->probe_flags & KCP_PROBE_ASK) {
        seg.cmd = KCP_CMD_PROBE;
        out.add_control(&seg);
    }
    if (kcp->probe_flags & KCP_PROBE_TELL) {
        seg.cmd = KCP_CMD_WINS;
        out.add_control(&seg);
    }
    kcp->probe_flags = 0;

    uint32_t paced = kcp->pacing ? pace_rate(kcp, now) : 0;
    if (kcp->window_max)
        adapt_windows(kcp);
    uint32_t window = kcp->send_window < kcp->remote_window ? kcp->send_window : kcp->remote_window;
    if (!kcp->no_cwnd && kcp->cwnd < window)
        window = kcp->cwnd;
    // Until pacing has a rate, no more in flight than a standard window.
    if (kcp->pacing && window > kRecvWindow && pace_startup(kcp))
        window = kRecvWindow;

    uint32_t resent = kcp->fast_resend > 0 ? (uint32_t)kcp->fast_resend : 0xffffffffu;
    uint32_t rtomin = kcp->nodelay == 0 ? (uint32_t)(kcp->rto >> 3) : 0;
    bool lost = false;
    bool changed = false;

    // Segments in flight (each sent once at least): time-out and fast
    // resends, in sequence order; new segments follow at the end.
    for (ikcp_list_t *p = kcp->send_buffer.next; p != &kcp->send_buffer; p = p->next) {
        ikcp_segment_t *s = seg_of(p);
        bool send = false;
        if (diff(now, s->resend_at) >= 0) {
            // A paced time-out resend waits for the budget like new data:
            // a window timed out at once would overflow the queue again.
            if (paced && kcp->pace_budget <= 0)
                continue;
            send = true;
            s->xmit++;
            if (kcp->nodelay == 0)
                s->rto += (uint32_t)kcp->rto;
            else
                s->rto += (uint32_t)kcp->rto / 2;
            s->resend_at = now + s->rto;
            lost = true;
        } else if (s->fast_ack >= resent) {
            send = true;
            s->xmit++;
            s->fast_ack = 0;
            s->resend_at = now + s->rto;
            changed = true;
        }
        if (send) {
            if (paced && kcp->pace_budget > -kPaceDebtMax)
                kcp->pace_budget -= (int32_t)(s->len + KCP_OVERHEAD);
            s->ts = now;
            s->wnd = seg.wnd;
            s->una = kcp->next_recv_sn;
            out.add_data(s);
            if (s->xmit >= kcp->dead_link)
                kcp->link_state = -1;
        }
    }

    while (diff(kcp->next_send_sn, kcp->first_unacked + window) < 0 &&
           !list_empty(&kcp->send_queue)) {
        if (paced && kcp->pace_budget <= 0)
            break;
        ikcp_segment_t *s = seg_of(kcp->send_queue.next);
        // Past the node's budget a grown window takes no more than a
        // standard one's 128 segments.
        if (kcp->next_send_sn - kcp->first_unacked >= kRecvWindow && over_budget(kcp, held_size(s)))
            break;
        if (paced)
            kcp->pace_budget -= (int32_t)(s->len + KCP_OVERHEAD);
        list_remove(&s->node);
        list_append(&kcp->send_buffer, &s->node);
        kcp->send_queue_count--;
        kcp->send_buf_count++;
        hold_add(kcp, held_size(s));
        s->channel_id = kcp->channel_id;
        s->cmd = KCP_CMD_PSH;
        s->wnd = seg.wnd;
        s->ts = now;
        s->sn = kcp->next_send_sn++;
        s->una = kcp->next_recv_sn;
        s->fast_ack = 0;
        s->xmit = 1;
        s->rto = (uint32_t)kcp->rto;
        s->resend_at = now + s->rto + rtomin;
        out.add_data(s);
        if (s->xmit >= kcp->dead_link)
            kcp->link_state = -1;
    }

    if (kcp->pacing && list_empty(&kcp->send_queue) && diff(kcp->next_send_sn, kcp->first_unacked + window) < 0)
        kcp->pace_app_limited = 1;
    if (!list_empty(&kcp->send_queue) && window == kcp->send_window
        && diff(kcp->next_send_sn, kcp->first_unacked + window) >= 0)
        kcp->win_limited = 1;

    if (hold) {
        // Held ACKs ride along when a datagram leaves anyway and has room
        // for all of them.
        size_t used = (size_t)(out.ptr - kcp->out_buffer);
        if (used > 0 && used + (size_t)kcp->ack_count * KCP_OVERHEAD <= kcp->mtu) {
            seg.cmd = KCP_CMD_ACK;
            for (uint32_t i = 0; i < kcp->ack_count; i++) {
                seg.sn = kcp->acklist[i * 2];
                seg.ts = kcp->acklist[i * 2 + 1];
                out.add_control(&seg);
            }
            hold = false;
        }
    }
    if (!hold) {
        if (kcp->ack_repeat)
            repeat_acks(kcp, &out, &seg);
        kcp->ack_count = 0;
        kcp->ack_urgent = 0;
    }

    out.emit();

    if (changed) {
        uint32_t inflight = kcp->next_send_sn - kcp->first_unacked;
        kcp->ssthresh = inflight / 2;
        if (kcp->ssthresh < kSsthreshMin)
            kcp->ssthresh = kSsthreshMin;
        kcp->cwnd = kcp->ssthresh + resent;
        kcp->cwnd_bytes = kcp->cwnd * kcp->mss;
    }
    if (lost) {
        kcp->ssthresh = window / 2;
        if (kcp->ssthresh < kSsthreshMin)
            kcp->ssthresh = kSsthreshMin;
        kcp->cwnd = 1;
        kcp->cwnd_bytes = kcp->mss;
    }
    if (kcp->cwnd < 1) {
        kcp->cwnd = 1;
        kcp->cwnd_bytes = kcp->mss;
    }
}

void ikcp_update(ikcp_ctl_t *kcp, uint32_t now)
{
    kcp->clock = now;
    if (!kcp->updated) {
        kcp->updated = 1;
        kcp->next_flush = now;
    }
    int32_t slap = diff(now, kcp->next_flush);
    if (slap >= kClockJump || slap < -kClockJump) {
        kcp->next_flush = now;
        slap = 0;
    }
    if (slap >= 0) {
        kcp->next_flush += kcp->interval;
        if (diff(now, kcp->next_flush) >= 0)
            kcp->next_flush = now + kcp->interval;
        ikcp_flush(kcp);
    }
}

int32_t ikcp_next_update_in(const ikcp_ctl_t *kcp, uint32_t now)
{
    if (!kcp->updated)
        return 0;
    // Everything the engine sends on its own (ACKs, probes, window reports,
    // new data, resends at their resend_at, fast resends) goes out in a
    // flush, and ikcp_update flushes only once next_flush is reached. So a
    // resend_at before next_flush cannot make the update due sooner; and a
    // timer that slept past next_flush towards a later resend_at would leave
    // a stale schedule, which the next datagram's update restarts in step
    // with the peer's, so that every ACK waits a whole interval (measured on
    // the simulated link: 66% instead of 80% of the window's rate). The next
    // flush is therefore the answer, also with segments in flight.
    int32_t wait = diff(kcp->next_flush, now);
    if (wait <= 0 || wait > kClockJump)
        return 0;  // due, or the clock jumped forward or back so far that it restarts
    return wait;
}

int ikcp_nodelay(ikcp_ctl_t *kcp, int nodelay, int interval, int resend, int nc)
{
    if (nodelay >= 0) {
        kcp->nodelay = nodelay;
        kcp->min_rto = nodelay ? kRtoMinFast : kRtoMinNormal;
    }
    if (interval >= 0) {
        if (interval > 5000)
            interval = 5000;
        else if (interval < 10)
            interval = 10;
        kcp->interval = (uint32_t)interval;
    }
    if (resend >= 0)
        kcp->fast_resend = resend;
    if (nc >= 0)
        kcp->no_cwnd = nc;
    return 0;
}

void ikcp_set_budget(ikcp_ctl_t *kcp, ikcp_budget_t *budget)
{
    uint32_t held = kcp->held_bytes;
    hold_sub(kcp, held);
    kcp->budget = budget;
    hold_add(kcp, held);
}

int ikcp_wndsize(ikcp_ctl_t *kcp, int sndwnd, int rcvwnd)
{
    if (sndwnd > 0)
        kcp->send_window = (uint32_t)sndwnd;
    if (rcvwnd > 0)
        kcp->recv_window = (uint32_t)rcvwnd < kRecvWindow ? kRecvWindow : (uint32_t)rcvwnd;
    return 0;
}

void ikcp_log(ikcp_ctl_t *kcp, int mask, const char *fmt, ...)
{
    if ((mask & kcp->log_mask) == 0 || kcp->log_fn == nullptr)
        return;
    char line[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    kcp->log_fn(line, kcp, kcp->user);
}
