// The KCP engine: an ARQ protocol that turns send calls into numbered
// segments, packs them into datagrams of at most one MTU, acknowledges,
// retransmits and reassembles them, and hands whole messages back in order.
//
// The engine does no I/O and reads no clock. Its owner
//   - passes the current time in milliseconds to ikcp_update,
//   - feeds every received datagram to ikcp_input,
//   - receives outgoing datagrams through the control block's `output`.
// It has no threads, no locks and no global mutable state: all calls on one
// control block must be serialised by the owner (one thread at a time, or a
// lock per control block). Different control blocks are independent.
//
// Times and sequence numbers are 32-bit and wrap. "a is after b" means that
// (int32_t)(a - b) > 0, so comparisons stay right across the wrap:
//
//        b                 a                       (a - b) as int32 > 0
//   ... -+-----------------+-------- 2^32 | 0 ---------->
//                  b                 a             still > 0 after the wrap
//   ---------------+-----------------+-- 2^32 | 0 --->
//
// Segment wire format (little-endian), several per datagram back to back:
//
//    0        4     5      6       8          12      16      20      24
//   +--------+-----+------+-------+----------+-------+-------+-------+----
//   | chan id| cmd | frag | wnd   | ts       | sn    | una   | len L | L bytes
//   +--------+-----+------+-------+----------+-------+-------+-------+----
#pragma once
#include <stdint.h>

// Segment commands.
enum {
    KCP_CMD_PSH = 81,    // data segment
    KCP_CMD_ACK = 82,    // acknowledges one sequence number, echoing its timestamp
    KCP_CMD_PROBE = 83,  // asks the peer to report its window
    KCP_CMD_WINS = 84,   // reports the window
};

// Log categories (bits of `log_mask`).
enum {
    KCP_LOG_OUTPUT = 1,      // "[RO] %ld bytes": each datagram emitted
    KCP_LOG_INPUT = 2,       // "[RI] %d bytes": each datagram given to ikcp_input
    KCP_LOG_RECV = 8,        // "recv sn=%lu": each segment delivered by ikcp_recv
    KCP_LOG_IN_PSH = 16,     // "input psh: sn=%lu ts=%lu"
    KCP_LOG_IN_ACK = 32,     // "input ack: sn=%lu rtt=%ld rto=%ld"
    KCP_LOG_IN_PROBE = 64,   // "input probe"
    KCP_LOG_IN_WINS = 128,   // "input wins: %lu"
};

enum {
    KCP_OVERHEAD = 24,       // header bytes of one segment
    KCP_PROBE_ASK = 1,       // probe_flags: send a probe
    KCP_PROBE_TELL = 2,      // probe_flags: send a window report
};

// Intrusive circular list link; a list head links to itself when empty.
struct ikcp_list_t {
    ikcp_list_t *prev;
    ikcp_list_t *next;
};

// One segment and its payload, in one allocation.
struct ikcp_segment_t {
    ikcp_list_t node;
    uint32_t channel_id;
    uint32_t cmd;
    uint32_t frag;
    uint32_t wnd;
    uint32_t ts;
    uint32_t sn;
    uint32_t una;
    uint32_t len;
    uint32_t resend_at;  // time of the next resend
    uint32_t rto;        // this segment's time-out
    uint32_t fast_ack;   // times it was skipped by later ACKs
    uint32_t xmit;       // sends so far
    uint32_t room;       // bytes allocated for data (>= len)
    char data[];         // `len` bytes
};

struct ikcp_ctl_t;

// A memory budget shared by several control blocks (a node's connections,
// possibly on different threads): the bytes of segments they hold in their
// windows, sent and unacknowledged plus received out of order. Updated with
// atomic operations; the owner sets `limit` and reads the rest.
struct ikcp_budget_t {
    uint32_t limit;  // bytes; a window grows only while growth keeps `held` under it
    uint32_t held;   // bytes held now
    uint32_t peak;   // most bytes held at once
};

// Emits one datagram of `len` bytes. Runs inside ikcp_flush / ikcp_update, on
// the caller's thread and under whatever lock the caller holds. It must not
// call back into the same control block. Its result is ignored: a datagram
// that could not be sent is made good by the resend.
typedef int (*ikcp_output_fn)(const char *buf, int len, ikcp_ctl_t *kcp, void *user);
// Receives one formatted log line (see the KCP_LOG_* categories).
typedef void (*ikcp_log_fn)(const char *line, ikcp_ctl_t *kcp, void *user);

// The control block. All fields are readable by the owner; the ones the owner
// may set directly are `output`, `log_fn`, `log_mask`, `stream_mode`,
// `min_rto`, `dead_link`, `fresh_acks`, `rto_srtt_pct`, `pacing`,
// `window_max`, `ack_repeat`, `rtt_held_only` and `ack_delay` (`budget` through
// ikcp_set_budget).
struct ikcp_ctl_t {
    uint32_t channel_id;    // must match on both ends
    uint32_t mtu;           // largest datagram emitted (1400)
    uint32_t mss;           // mtu - 24
    int32_t link_state;     // 0 alive, -1 once a segment was sent dead_link times
    uint32_t first_unacked; // oldest unacknowledged sn (next_send_sn when none)
    uint32_t next_send_sn;  // sn of the next new segment
    uint32_t next_recv_sn;  // next sn to be delivered
    uint32_t ssthresh;      // slow-start threshold, segments
    int32_t rttvar;         // RTT variation, ms
    int32_t srtt;           // smoothed RTT, ms; 0 = no sample yet
    int32_t rto;            // current resend time-out, ms
    int32_t min_rto;        // lower bound of rto, ms
    uint32_t send_window;   // segments
    uint32_t recv_window;   // segments
    uint32_t remote_window; // the peer's last reported window
    uint32_t cwnd;          // congestion window, segments
    uint32_t probe_flags;   // KCP_PROBE_ASK | KCP_PROBE_TELL
    uint32_t clock;         // time of the last ikcp_update, ms
    uint32_t interval;      // flush interval, ms
    uint32_t next_flush;    // time of the next flush, ms
    uint32_t recv_buf_count;
    uint32_t send_buf_count;
    uint32_t recv_queue_count;
    uint32_t send_queue_count;
    int32_t nodelay;        // 0 normal, non-zero fast mode
    int32_t updated;        // 1 after the first ikcp_update
    uint32_t next_probe;    // time of the next window probe, ms
    uint32_t probe_wait;    // current probe interval, ms; 0 = not probing
    uint32_t dead_link;     // sends of one segment that declare the link dead
    uint32_t cwnd_bytes;    // congestion-avoidance byte counter
    ikcp_list_t send_queue;  // cut into segments, not yet in flight
    ikcp_list_t recv_queue;  // in order, ready for ikcp_recv
    ikcp_list_t send_buffer; // in flight, in sequence order
    ikcp_list_t recv_buffer; // received out of order, in sequence order
    uint32_t *acklist;      // (sn, ts) pairs to acknowledge at the next flush
    uint32_t ack_count;
    uint32_t ack_capacity;
    void *user;             // owner's data, passed to the callbacks
    char *out_buffer;       // datagram assembly area, 3 x (mtu + 24) bytes
    int32_t fast_resend;    // skipping ACKs that trigger a fast resend; 0 = off
    int32_t no_cwnd;        // 1 = ignore the congestion window
    int32_t stream_mode;    // 1 = byte stream, no message boundaries
    int32_t log_mask;       // KCP_LOG_* bits written to log_fn
    ikcp_output_fn output;
    ikcp_log_fn log_fn;
    // Sender-side options; both 0 (off) after ikcp_create. Neither changes
    // the wire format or what this end accepts.
    // 1: an ACK counts toward a segment's fast resend only when the segment
    // it acknowledges left at or after that segment's last send (the ACK
    // echoes the send time). Otherwise an ACK of an older copy, still in the
    // bottleneck's queue when the resend left, would resend it again.
    int32_t fresh_acks;
    // Percent of srtt below which rto does not fall (0: no such floor), so
    // that a rise of the queue delay does not time out what is still queued.
    int32_t rto_srtt_pct;
    // 1: new data leaves at most at the pacing rate: the best delivery rate
    // of the last 10 sample periods (each max(srtt, 2 intervals) long) times
    // a gain cycled per period (1.25, 0.75, then 1 for six; a probe that
    // raised the best rate by an eighth starts the cycle again after its
    // drain, and the next probe goes further: 1.5, then 2), so that a probe
    // above the rate finds more room and random loss, which lowers each
    // sample, does not drag the rate down. A period whose every RTT sample
    // found a queue standing (see rtt_min) lowers the best rate toward that
    // period's, by an eighth at most. Unpaced until the best rate
    // stops growing by a quarter for three periods that had a sample (the
    // start-up), and then at most 128 segments are in flight. A start-up
    // that those 128 held back ends at its first sample in a ramp: paced at
    // twice the best rate until a queue builds (the period's least RTT an
    // eighth of the path's above it, 4-16 ms) or four periods pass without
    // a quarter more, then a drain. Resends after
    // a time-out wait for the budget like new data; fast resends are never
    // held back but are paid from the same budget.
    int32_t pacing;
    uint32_t pace_acked;          // bytes acknowledged so far (wraps)
    uint32_t pace_sample_acked;   // pace_acked at the start of the sample period
    uint32_t pace_sample_start;   // start of the sample period, ms
    uint32_t pace_last_flush;     // clock of the last flush that paced
    uint32_t pace_rates[10];      // delivery rate samples, bytes/s
    uint32_t pace_periods;        // sample periods so far
    uint32_t pace_cycle;          // place in the gain cycle (mod 8)
    uint32_t pace_cycle_best;     // best rate at the last period's end
    uint32_t pace_best;           // best rate of the start-up, bytes/s
    uint32_t pace_flat;           // start-up periods without a quarter more
    int32_t pace_app_limited;     // the period found nothing to send with room
    int32_t pace_budget;          // bytes that may leave now
    // A queue that stands: with pacing, the least RTT sample of each period
    // is compared with the path's least (kept 10 s). When a whole period's
    // samples stood well above it, the connections through that bottleneck
    // send more than it carries (random loss never raises the RTT), so the
    // rate filter forgets the higher rates of earlier periods.
    uint32_t pace_probe_pct;      // gain of the next probe, percent (0: 125)
    int32_t pace_ramp;            // in the ramp: 1 + periods since the rate last grew a quarter
    uint32_t rtt_min;             // least RTT sample, ms (0: none yet)
    uint32_t rtt_min_at;          // clock of that sample
    uint32_t period_rtt_min;      // least sample of this period (0: none)
    uint32_t period_rtt_count;    // samples of this period
    // Windows sized to the path (0: send_window and recv_window stay as set).
    // With pacing, once the start-up is over, the send window is sized once
    // per sample period: at least the paced rate x (2 srtt + 50 ms), room for
    // a hole to be repaired without stalling; a quarter more after a period
    // in which new data waited for the window (holes that took longer), an
    // eighth less after one in which it did not. The receive window follows
    // the larger of the send window and the window the peer reports (a peer
    // that grew its own window is sending us more), and never shrinks.
    // Both stay between 128 and window_max; a window grows only while the
    // budget (when set) has room for the growth. A peer that reports 128
    // (every standard end) is never sent more than that.
    uint32_t window_max;
    ikcp_budget_t *budget;        // null: no budget (the owner's; outlives the block)
    uint32_t held_bytes;          // this block's share of budget->held
    // 1: each flush repeats the previous flush's ACKs of segments still out
    // of order, in the room left in the last datagram it sends anyway (never
    // in a datagram of its own), so that one lost ACK datagram does not make
    // its segments look lost. Standard senders ignore an ACK of a segment
    // they no longer hold.
    int32_t ack_repeat;
    uint32_t *ack_prev;           // (sn, ts) pairs of the previous flush's out-of-order ACKs
    uint32_t ack_prev_count;
    uint32_t ack_prev_capacity;
    // 1: an ACK gives an RTT sample only when it acknowledges a segment this
    // end still holds, so that repeated ACKs do not inflate srtt.
    int32_t rtt_held_only;
    // ms (0: off): ACKs of segments that arrived in order may wait this long
    // for company, as a TCP receiver's delayed ACKs do: they leave once 8
    // are owed, once the oldest has waited this long, in the room of any
    // datagram sent anyway, and at once after a segment out of order or a
    // duplicate (the sender needs those soon). A slow flow then costs one
    // ACK datagram for several segments instead of one per flush.
    int32_t ack_delay;
    int32_t ack_urgent;           // an ACK owed is for a segment out of order
    uint32_t ack_since;           // when the oldest owed ACK was owed, ms
    uint32_t win_period;          // pace_periods when the windows were last sized
    int32_t win_limited;          // new data waited for the window this period
};

// Makes a control block with the engine's defaults (mtu 1400, windows 32/128,
// rto 200, interval 100, normal mode). The owner sets `output` before the
// first ikcp_update. Returns null, having freed what it took, when memory runs
// out.
ikcp_ctl_t *ikcp_create(uint32_t channel_id, void *user);

// Frees the control block with every queued segment and its buffers.
// A null control block is fatal.
void ikcp_release(ikcp_ctl_t *kcp);

// Queues a message of `len` bytes (data may be null: the payload is then
// zero bytes of that length). Returns 0; -1 when len < 0; -2 when the message
// would need 128 segments or more (nothing is queued then). In stream mode the
// bytes first top up the last queued segment (in place: stream-mode segments
// are allocated whole MSS).
int ikcp_send(ikcp_ctl_t *kcp, const char *data, int len);

// Copies the next complete message into `buf` (capacity `len`; a negative
// capacity peeks: copies without removing, with |len| as the capacity).
// Returns its length; -1 when nothing is queued, -2 when no message is
// complete yet, -3 when the message is longer than the capacity. Removing a
// message may move waiting segments in, and reports a reopened window.
int ikcp_recv(ikcp_ctl_t *kcp, char *buf, int len);

// Length of the next complete message, or -1.
int ikcp_peeksize(const ikcp_ctl_t *kcp);

// Processes one received datagram. Returns 0; -1 for a null datagram, fewer
// than 24 bytes or a foreign channel id; -2 when a payload runs past the end;
// -3 for an unknown command; -4 for a data segment whose fragment count is
// not below the receive window (a message that could never complete). On an error the segments before the bad one stay
// processed and nothing else changes. Safe for any bytes.
int ikcp_input(ikcp_ctl_t *kcp, const char *data, long size);

// Stores one received data segment (taking ownership of it): frees it when it
// is outside the receive window or a duplicate, else files it in sequence
// order and moves ready segments to the receive queue.
void ikcp_parse_data(ikcp_ctl_t *kcp, ikcp_segment_t *seg);

// Emits what is due now: ACKs, probes, window reports, new data, resends.
// Does nothing before the first ikcp_update. A missing `output` is fatal.
void ikcp_flush(ikcp_ctl_t *kcp);

// Sets the clock to `now` (ms) and flushes when the flush time has come;
// flushes come at most once per interval. A jump of 10 s or more either way
// restarts the flush schedule at `now`.
void ikcp_update(ikcp_ctl_t *kcp, uint32_t now);

// Milliseconds from `now` until the control block next needs ikcp_update, for
// an owner that drives the clock with a timer instead of polling. 0 before the
// first ikcp_update, when the flush time has come, or when the clock has
// jumped so far that the schedule restarts; else the time to next_flush, at
// most `interval` in steady running (a clock set back by less than 10 s gives
// the wait until it catches up, as ikcp_update would). Resends (at each
// segment's resend_at), ACKs and new data all leave in flushes, so no event
// comes sooner. The answer holds until the next ikcp_update, ikcp_input,
// ikcp_send or ikcp_recv on the block: ask again after each. Reads nothing but
// the control block.
int32_t ikcp_next_update_in(const ikcp_ctl_t *kcp, uint32_t now);

// nodelay >= 0: fast mode on/off (min_rto becomes 30 or 100); interval >= 0:
// flush interval, limited to 10..5000 ms; resend >= 0: fast-resend threshold
// (0 off); nc >= 0: ignore the congestion window. Negative leaves a setting
// unchanged. Returns 0.
int ikcp_nodelay(ikcp_ctl_t *kcp, int nodelay, int interval, int resend, int nc);

// Sets the send window (when positive) and the receive window (when positive,
// raised to at least 128). Returns 0.
int ikcp_wndsize(ikcp_ctl_t *kcp, int sndwnd, int rcvwnd);

// Counts this block's held segments into `budget` (null: none) from now on,
// moving what it holds from its previous budget. The budget must outlive the
// block or the next ikcp_set_budget.
void ikcp_set_budget(ikcp_ctl_t *kcp, ikcp_budget_t *budget);

// Formats a line (at most 1024 bytes) and hands it to `log_fn` when a bit of
// `mask` is set in `log_mask` and `log_fn` is set.
void ikcp_log(ikcp_ctl_t *kcp, int mask, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
