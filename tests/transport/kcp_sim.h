// A lossy-link simulator for the KCP engine: two control blocks joined by a
// simulated link with its own clock, one-way delay, bandwidth, loss,
// duplication and reordering. Every random choice comes from seeded
// generators, so a run with the same settings and seed is the same run.
//
// Time is simulated in microseconds; the control blocks see milliseconds
// (plus a start offset, so that runs can cross the 32-bit wrap). Nothing
// sleeps: the loop jumps from one event (a datagram arrival or a control
// block's wake-up) to the next.
//
// Endpoint 0 sends `total_bytes` as a stream of messages; endpoint 1 checks
// every byte and every message length, in order, as it arrives.
#pragma once
#include "transport/ks_kcp.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <queue>
#include <string>
#include <vector>

namespace kcpsim {

// splitmix64: small, fast, and the same on every platform.
struct Rng {
    uint64_t state;
    explicit Rng(uint64_t seed) : state(seed) {}
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double uniform()
    {
        return (double)(next() >> 11) * (1.0 / 9007199254740992.0);
    }
    uint32_t below(uint32_t n)
    {
        return (uint32_t)(next() % n);
    }
};

// The byte at stream offset i: a hash of i's 8-byte block, so any slice can
// be produced or checked without keeping the stream.
inline uint8_t stream_byte(uint64_t i)
{
    Rng r(i >> 3);
    return (uint8_t)(r.next() >> ((i & 7) * 8));
}

inline void stream_fill(char *out, uint64_t offset, size_t n)
{
    size_t k = 0;
    while (k < n) {
        uint64_t i = offset + k;
        uint64_t word = Rng(i >> 3).next();
        for (uint32_t b = (uint32_t)(i & 7); b < 8 && k < n; b++, k++)
            out[k] = (char)(uint8_t)(word >> (b * 8));
    }
}

// One direction of the link.
struct LinkConfig {
    uint32_t delay_us = 20000;          // one-way propagation delay
    uint64_t bandwidth_bps = 100000000; // serialisation rate; 0 = unlimited
    double loss = 0.0;                  // chance a datagram is dropped
    double duplicate = 0.0;             // chance a datagram arrives twice
    double reorder = 0.0;               // chance a datagram is held back...
    uint32_t reorder_us = 5000;         // ...by up to this much extra delay
    uint64_t queue_bytes = 0;           // drop-tail limit of the send queue; 0 = none
    // Where random loss strikes: after the queue and the wire (the datagram
    // took its share of the bandwidth), or before the queue, as a drop on a
    // router in front of the bottleneck does.
    bool loss_before_queue = false;
};

struct LinkStats {
    uint64_t datagrams = 0;   // handed to the link
    uint64_t bytes = 0;
    uint64_t lost = 0;        // dropped at random
    uint64_t overflowed = 0;  // dropped by the queue limit
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
    uint64_t data_segments = 0;  // KCP data segments carried (first sends and resends)
};

enum class Drive {
    Tick,   // ikcp_update every millisecond, as a polling owner would
    Timer,  // ikcp_update when ikcp_next_update_in says so
};

struct Config {
    LinkConfig link[2];  // link[0]: endpoint 0 -> 1, link[1]: 1 -> 0
    uint64_t seed = 1;
    Drive drive = Drive::Timer;
    uint64_t total_bytes = 1 << 20;
    // Message sizes: fixed `message_size`, or uniform in [1, max] when
    // `random_messages` is set (messages above the MSS are fragmented).
    uint32_t message_size = 1375;
    bool random_messages = false;
    uint32_t random_message_max = 4000;
    uint32_t clock_start_ms = 1000;    // the control blocks' first time
    // Endpoint 1 starts this much later, so that the two flush schedules are
    // out of phase. Half an interval is the average case; 0 lines both
    // schedules up, which with delays that are whole intervals makes every
    // datagram wait a full interval for the other side's next flush.
    uint32_t receiver_start_us = 5000;
    uint32_t initial_sn = 0;           // both ends start their numbers here
    uint32_t channel_id = 0x6b637031;
    uint64_t time_limit_us = 3600ull * 1000000;  // give up after an hour of simulated time
    bool verify = true;                // check every byte (benchmarks may skip it)
    bool keep_boundaries = true;       // check message lengths (off for stream mode)
    // Applied to both control blocks after creation. The default is the
    // node's setting for every connection.
    std::function<void(ikcp_ctl_t *)> setup = [](ikcp_ctl_t *kcp) {
        ikcp_wndsize(kcp, 128, 128);
        ikcp_nodelay(kcp, 1, 10, 2, 1);
        kcp->min_rto = 10;
    };
    // When set, endpoint 1 (the receiver) takes this instead of `setup`:
    // two nodes of different settings.
    std::function<void(ikcp_ctl_t *)> setup_receiver;
    // Each endpoint is a node with a KCP memory budget of this many bytes
    // (0: none).
    uint32_t memory = 0;
};

struct Result {
    bool complete = false;       // every byte arrived
    bool intact = true;          // every byte and message length matched
    uint64_t delivered = 0;      // bytes handed up in order
    uint64_t messages = 0;
    uint64_t sim_us = 0;         // simulated time until the last byte arrived
    uint64_t updates = 0;        // ikcp_update calls, both ends
    LinkStats stats[2];
    // Per endpoint, the most seen after any event: segments in flight
    // (next_send_sn - first_unacked), send and receive windows, and bytes
    // held against the budget (its peak; 0 without one).
    uint32_t most_in_flight[2] = {0, 0};
    uint32_t most_send_window[2] = {0, 0};
    uint32_t most_recv_window[2] = {0, 0};
    uint32_t budget_peak[2] = {0, 0};
    int32_t srtt[2] = {0, 0};    // at the end
    int32_t rto[2] = {0, 0};
    std::string failure;         // first mismatch, for the test's message
};

class Sim {
public:
    explicit Sim(const Config &cfg) : cfg_(cfg), link_rng_{Rng(cfg.seed * 2 + 1), Rng(cfg.seed * 2 + 2)},
        msg_rng_(cfg.seed ^ 0x5bd1e995u)
    {
        for (int i = 0; i < 2; i++) {
            ep_[i].sim = this;
            ep_[i].index = i;
            ep_[i].kcp = ikcp_create(cfg.channel_id, &ep_[i]);
            ep_[i].kcp->output = output;
            if (i == 1 && cfg.setup_receiver)
                cfg.setup_receiver(ep_[i].kcp);
            else
                cfg.setup(ep_[i].kcp);
            budget_[i] = ikcp_budget_t{cfg.memory, 0, 0};
            if (cfg.memory)
                ikcp_set_budget(ep_[i].kcp, &budget_[i]);
            ikcp_ctl_t *k = ep_[i].kcp;
            k->first_unacked = k->next_send_sn = k->next_recv_sn = cfg.initial_sn;
        }
        recv_buf_.resize(256 * 1024);
    }

    ~Sim()
    {
        for (auto &e : ep_)
            ikcp_release(e.kcp);
    }

    Sim(const Sim &) = delete;
    Sim &operator=(const Sim &) = delete;

    ikcp_ctl_t *kcp(int i) { return ep_[i].kcp; }

    Result run()
    {
        Result &r = result_;
        uint64_t now = 0;
        ep_[0].wake = 0;
        ep_[1].wake = cfg_.receiver_start_us;
        while (r.delivered < cfg_.total_bytes && r.intact) {
            uint64_t next = ep_[0].wake < ep_[1].wake ? ep_[0].wake : ep_[1].wake;
            if (!wire_.empty() && wire_.top().at < next)
                next = wire_.top().at;
            if (next > cfg_.time_limit_us) {
                r.failure = "time limit reached";
                break;
            }
            now = next;
            now_ = now;
            while (!wire_.empty() && wire_.top().at <= now) {
                Packet p = wire_.top();
                wire_.pop();
                Endpoint &e = ep_[p.to];
                // As the node does: set the clock, then give the datagram.
                update(e);
                ikcp_input(e.kcp, p.bytes.data(), (long)p.bytes.size());
                after_event(e);
            }
            for (auto &e : ep_) {
                if (e.wake <= now) {
                    update(e);
                    after_event(e);
                }
            }
        }
        r.sim_us = now;
        r.complete = r.intact && r.delivered == cfg_.total_bytes;
        r.stats[0] = stats_[0];
        r.stats[1] = stats_[1];
        for (int i = 0; i < 2; i++) {
            r.budget_peak[i] = budget_[i].peak;
            r.srtt[i] = ep_[i].kcp->srtt;
            r.rto[i] = ep_[i].kcp->rto;
        }
        return r;
    }

private:
    struct Endpoint {
        Sim *sim = nullptr;
        int index = 0;
        ikcp_ctl_t *kcp = nullptr;
        uint64_t wake = 0;
    };

    struct Packet {
        uint64_t at;
        uint64_t order;
        int to;
        std::string bytes;
    };
    struct Later {
        bool operator()(const Packet &a, const Packet &b) const
        {
            return a.at != b.at ? a.at > b.at : a.order > b.order;
        }
    };

    uint32_t ms() const { return cfg_.clock_start_ms + (uint32_t)(now_ / 1000); }

    void update(Endpoint &e)
    {
        result_.updates++;
        ikcp_update(e.kcp, ms());
    }

    // Feeds the sender, drains the receiver, and sets the next wake-up.
    void after_event(Endpoint &e)
    {
        if (e.index == 0)
            feed(e);
        else
            drain(e);
        const ikcp_ctl_t *k = e.kcp;
        Result &r = result_;
        uint32_t in_flight = k->next_send_sn - k->first_unacked;
        r.most_in_flight[e.index] = std::max(r.most_in_flight[e.index], in_flight);
        r.most_send_window[e.index] = std::max(r.most_send_window[e.index], k->send_window);
        r.most_recv_window[e.index] = std::max(r.most_recv_window[e.index], k->recv_window);
        if (cfg_.drive == Drive::Tick) {
            e.wake = (now_ / 1000 + 1) * 1000;
            return;
        }
        int32_t wait = 0;
        wait = ikcp_next_update_in(e.kcp, ms());
        uint64_t at = (now_ / 1000 + (uint64_t)wait) * 1000;
        e.wake = at > now_ ? at : now_ + 1;
    }

    void feed(Endpoint &e)
    {
        std::vector<char> &buf = send_buf_;
        while (sent_ < cfg_.total_bytes && e.kcp->send_queue_count < 2 * e.kcp->send_window) {
            uint64_t size = cfg_.random_messages ? 1 + msg_rng_.below(cfg_.random_message_max)
                                                 : cfg_.message_size;
            if (size > cfg_.total_bytes - sent_)
                size = cfg_.total_bytes - sent_;
            buf.resize(size);
            if (cfg_.verify)
                stream_fill(buf.data(), sent_, size);
            int rc = 0;
            rc = ikcp_send(e.kcp, buf.data(), (int)size);
            if (rc != 0) {
                result_.intact = false;
                result_.failure = "ikcp_send refused a message";
                return;
            }
            if (cfg_.keep_boundaries)
                lengths_.push_back((uint32_t)size);
            sent_ += size;
        }
    }

    void drain(Endpoint &e)
    {
        for (;;) {
            int n = 0;
            n = ikcp_recv(e.kcp, recv_buf_.data(), (int)recv_buf_.size());
            if (n < 0)
                return;
            Result &r = result_;
            if (cfg_.keep_boundaries) {
                if (lengths_.empty() || (uint32_t)n != lengths_.front()) {
                    r.intact = false;
                    r.failure = "message " + std::to_string(r.messages) + " has length " +
                                std::to_string(n);
                    return;
                }
                lengths_.pop_front();
            }
            if (cfg_.verify) {
                check_buf_.resize((size_t)n);
                stream_fill(check_buf_.data(), r.delivered, (size_t)n);
                if (memcmp(check_buf_.data(), recv_buf_.data(), (size_t)n) != 0) {
                    r.intact = false;
                    r.failure = "bytes differ in message " + std::to_string(r.messages) + " at offset " +
                                std::to_string(r.delivered);
                    return;
                }
            }
            r.delivered += (uint64_t)n;
            r.messages++;
        }
    }

    static int output(const char *buf, int len, ikcp_ctl_t *, void *user)
    {
        auto *e = static_cast<Endpoint *>(user);
        e->sim->transmit(e->index, buf, len);
        return 0;
    }

    void transmit(int from, const char *buf, int len)
    {
        const LinkConfig &lc = cfg_.link[from];
        LinkStats &st = stats_[from];
        Rng &rng = link_rng_[from];
        st.datagrams++;
        st.bytes += (uint64_t)len;
        for (int off = 0; off + KCP_OVERHEAD <= len;) {
            const auto *h = reinterpret_cast<const unsigned char *>(buf + off);
            uint32_t seg_len = (uint32_t)h[20] | (uint32_t)h[21] << 8 | (uint32_t)h[22] << 16 |
                               (uint32_t)h[23] << 24;
            if (h[4] == KCP_CMD_PSH)
                st.data_segments++;
            off += KCP_OVERHEAD + (int)seg_len;
        }

        if (lc.loss_before_queue && rng.uniform() < lc.loss) {
            st.lost++;
            return;
        }
        // Serialisation: the datagram leaves when the link is free.
        uint64_t start = link_free_[from] > now_ ? link_free_[from] : now_;
        if (lc.queue_bytes && lc.bandwidth_bps &&
            (start - now_) * lc.bandwidth_bps / 8000000 > lc.queue_bytes) {
            st.overflowed++;
            return;
        }
        uint64_t wire_us = lc.bandwidth_bps ? ((uint64_t)len * 8000000 + lc.bandwidth_bps - 1) / lc.bandwidth_bps : 0;
        link_free_[from] = start + wire_us;
        if (!lc.loss_before_queue && rng.uniform() < lc.loss) {
            st.lost++;
            return;
        }
        uint64_t at = link_free_[from] + lc.delay_us;
        if (rng.uniform() < lc.reorder) {
            st.reordered++;
            at += 1 + rng.below(lc.reorder_us);
        }
        std::string bytes(buf, (size_t)len);
        if (rng.uniform() < lc.duplicate) {
            st.duplicated++;
            wire_.push(Packet{at + 1 + rng.below(lc.reorder_us + 1), order_++, 1 - from, bytes});
        }
        wire_.push(Packet{at, order_++, 1 - from, std::move(bytes)});
    }

    Config cfg_;
    Endpoint ep_[2];
    ikcp_budget_t budget_[2] = {};
    Rng link_rng_[2];
    Rng msg_rng_;
    uint64_t link_free_[2] = {0, 0};
    LinkStats stats_[2];
    std::priority_queue<Packet, std::vector<Packet>, Later> wire_;
    uint64_t order_ = 0;
    uint64_t now_ = 0;
    uint64_t sent_ = 0;
    std::deque<uint32_t> lengths_;
    std::vector<char> send_buf_, recv_buf_, check_buf_;
    Result result_;
};

// Both directions alike: the usual way to set up a symmetric path.
inline Config symmetric(uint32_t rtt_ms, uint64_t bandwidth_bps, double loss, double duplicate,
                        double reorder, uint64_t seed)
{
    Config c;
    for (auto &l : c.link) {
        l.delay_us = rtt_ms * 500;
        l.bandwidth_bps = bandwidth_bps;
        l.loss = loss;
        l.duplicate = duplicate;
        l.reorder = reorder;
    }
    c.seed = seed;
    return c;
}

}  // namespace kcpsim
