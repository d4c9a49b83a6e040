// Several KCP connections of one node through one uplink: N senders share a
// drop-tail bottleneck (a seed's access link), each toward its own receiver
// over an otherwise free path. Flows start one after the other, so the share
// each one has moves while they run. Simulated time, seeded: the same
// settings give the same run.
#pragma once
#include "tests/transport/kcp_sim.h"

#include <memory>

namespace kcpsim {

// Runs several KCP sender and receiver pairs in one event loop, to show how flows share a
// bottleneck. The loop jumps to the earliest wake-up or datagram arrival, updates that control
// block, then feeds or drains it and sets its next wake-up. Whatever a control block emits comes
// back through its output callback into the wire queue, with data first passing the uplink that
// all flows share. A flow ends when its receiver has counted all its bytes; the contents are not
// checked.
struct SharedConfig {
    int flows = 8;
    // Must not be zero: the uplink arithmetic divides by it, and zero does not mean unlimited
    // here.
    uint64_t uplink_bps = 20000000;
    uint64_t queue_bytes = 125000;  // 50 ms at 20 Mbit/s
    uint32_t rtt_ms = 40;
    double loss = 0.0;              // before the queue, both ways
    uint64_t bytes_per_flow = 8ull << 20;
    uint32_t stagger_ms = 500;      // flow i starts i x this later
    uint64_t seed = 1;
    std::function<void(ikcp_ctl_t *)> setup;
    uint32_t memory = 0;            // the sending node's KCP budget (0: none)
};

// If the run gives up, complete stays false and sim_us stays 0, while the counters keep what
// happened until then.
struct SharedResult {
    bool complete = false;
    uint64_t sim_us = 0;            // until the last flow's last byte
    uint64_t data_segments = 0;     // sent through the uplink, resends included
    uint64_t new_segments = 0;
    uint64_t overflowed = 0;        // datagrams the queue dropped
    uint64_t datagrams_up = 0, datagrams_down = 0;
};

class SharedSim {
public:
    explicit SharedSim(const SharedConfig &cfg) : cfg_(cfg), rng_(cfg.seed * 7 + 3)
    {
        budget_ = ikcp_budget_t{cfg.memory, 0, 0};
        for (int i = 0; i < cfg.flows; i++) {
            auto f = std::make_unique<Flow>();
            f->sim = this;
            f->index = i;
            f->start_us = (uint64_t)i * cfg.stagger_ms * 1000;
            for (int side = 0; side < 2; side++) {
                f->end[side].flow = f.get();
                f->end[side].side = side;
                ikcp_ctl_t *k = ikcp_create(0x6b637031, &f->end[side]);
                k->output = output;
                // Called unconditionally and has no default; an empty std::function throws here.
                cfg.setup(k);
                if (side == 0 && cfg.memory)
                    ikcp_set_budget(k, &budget_);
                f->end[side].kcp = k;
                f->end[side].wake = f->start_us + (side ? 5000 : 0);
            }
            // Flows live on the heap because each control block keeps a raw pointer to its End,
            // which must not move when the vector grows.
            flows_.push_back(std::move(f));
        }
        buf_.resize(256 * 1024);
    }

    ~SharedSim()
    {
        for (auto &f : flows_)
            for (auto &e : f->end)
                ikcp_release(e.kcp);
    }

    SharedSim(const SharedSim &) = delete;
    SharedSim &operator=(const SharedSim &) = delete;

    // Good for one run per object, since clock, flows and counters are not reset.
    SharedResult run()
    {
        const uint64_t limit = 3600ull * 1000000;
        int done = 0;
        while (done < cfg_.flows) {
            uint64_t next = UINT64_MAX;
            for (auto &f : flows_)
                for (auto &e : f->end)
                    if (!f->done)
                        next = std::min(next, e.wake);
            if (!wire_.empty())
                next = std::min(next, wire_.top().at);
            // Also taken when nothing is left to happen, as next is then still UINT64_MAX.
            if (next > limit)
                return result_;
            now_ = next;
            while (!wire_.empty() && wire_.top().at <= now_) {
                // Copied before the pop because the update below can send, which pushes onto this
                // same queue.
                Packet p = wire_.top();
                wire_.pop();
                End &e = flows_[p.flow]->end[p.side];
                // Late datagrams of a finished flow are discarded, so it cannot be counted as done
                // twice.
                if (flows_[p.flow]->done)
                    continue;
                ikcp_update(e.kcp, ms());
                ikcp_input(e.kcp, p.bytes.data(), (long)p.bytes.size());
                done += after_event(e);
            }
            for (auto &f : flows_)
                for (auto &e : f->end)
                    if (!f->done && e.wake <= now_ && now_ >= f->start_us) {
                        ikcp_update(e.kcp, ms());
                        done += after_event(e);
                    }
        }
        result_.complete = true;
        result_.sim_us = now_;
        return result_;
    }

private:
    struct Flow;
    struct End {
        Flow *flow = nullptr;
        int side = 0;
        ikcp_ctl_t *kcp = nullptr;
        uint64_t wake = 0;
    };
    struct Flow {
        SharedSim *sim = nullptr;
        int index = 0;
        uint64_t start_us = 0;
        uint64_t queued = 0, delivered = 0;
        bool done = false;
        End end[2];
    };
    struct Packet {
        uint64_t at, order;
        int flow, side;
        std::string bytes;
    };
    // priority_queue puts the largest on top, so the comparison is reversed to yield the earliest;
    // equal times leave in sending order.
    struct Later {
        bool operator()(const Packet &a, const Packet &b) const
        {
            return a.at != b.at ? a.at > b.at : a.order > b.order;
        }
    };

    uint32_t ms() const { return 1000 + (uint32_t)(now_ / 1000); }

    // Feeds or drains the end, sets its next wake-up; 1 when its flow just finished.
    int after_event(End &e)
    {
        Flow &f = *e.flow;
        int finished = 0;
        if (e.side == 0) {
            // Keeps at most about two send windows queued. 8 MiB becomes 6100 messages of 1375
            // bytes and a last one of 1108.
            while (f.queued < cfg_.bytes_per_flow && e.kcp->send_queue_count < 2 * e.kcp->send_window) {
                uint64_t n = std::min<uint64_t>(1375, cfg_.bytes_per_flow - f.queued);
                ikcp_send(e.kcp, buf_.data(), (int)n);
                f.queued += n;
                result_.new_segments++;
            }
        } else {
            for (int n; (n = ikcp_recv(e.kcp, buf_.data(), (int)buf_.size())) >= 0;)
                f.delivered += (uint64_t)n;
            if (f.delivered >= cfg_.bytes_per_flow && !f.done) {
                f.done = true;
                finished = 1;
            }
        }
        int32_t wait = ikcp_next_update_in(e.kcp, ms());
        uint64_t at = (now_ / 1000 + (uint64_t)wait) * 1000;
        // The wake-up must lie in the future or the loop would stand still. At 12345 us, a wait of
        // 3 ms gives 15000, but a wait of 0 gives 12000, so 12346 is used.
        e.wake = at > now_ ? at : now_ + 1;
        return finished;
    }

    static int output(const char *buf, int len, ikcp_ctl_t *, void *user)
    {
        auto *e = static_cast<End *>(user);
        e->flow->sim->transmit(*e, buf, len);
        return 0;
    }

    void transmit(const End &from, const char *buf, int len)
    {
        if (from.side == 0) {
            result_.datagrams_up++;
            // One datagram can carry several segments back to back, so step by header plus payload
            // length. Counting comes before the drops below, so lost datagrams are included.
            for (int off = 0; off + KCP_OVERHEAD <= len;) {
                const auto *h = reinterpret_cast<const unsigned char *>(buf + off);
                uint32_t seg_len = (uint32_t)h[20] | (uint32_t)h[21] << 8 | (uint32_t)h[22] << 16 | (uint32_t)h[23] << 24;
                if (h[4] == KCP_CMD_PSH)
                    result_.data_segments++;
                off += KCP_OVERHEAD + (int)seg_len;
            }
        } else {
            result_.datagrams_down++;
        }
        if (rng_.uniform() < cfg_.loss)
            return;
        uint64_t at = now_;
        if (from.side == 0) {
            // The shared uplink: serialised in turn, dropped past the queue.
            uint64_t start = uplink_free_ > now_ ? uplink_free_ : now_;
            // The backlog is the time until the uplink is free, converted to bytes. At 20 Mbit/s,
            // 50000 us is exactly 125000 bytes and still accepted; 50001 us is dropped.
            if ((start - now_) * cfg_.uplink_bps / 8000000 > cfg_.queue_bytes) {
                result_.overflowed++;
                return;
            }
            // Rounded up to whole microseconds: 1400 bytes at 20 Mbit/s take 560 us, 1401 take
            // 561.
            uplink_free_ = start + ((uint64_t)len * 8000000 + cfg_.uplink_bps - 1) / cfg_.uplink_bps;
            at = uplink_free_;
        }
        // Half the round trip in microseconds, 20000 for 40 ms. Datagrams from receivers get only
        // this delay.
        at += (uint64_t)cfg_.rtt_ms * 500;
        wire_.push(Packet{at, order_++, from.flow->index, 1 - from.side, std::string(buf, (size_t)len)});
    }

    SharedConfig cfg_;
    Rng rng_;
    ikcp_budget_t budget_{};
    std::vector<std::unique_ptr<Flow>> flows_;
    std::priority_queue<Packet, std::vector<Packet>, Later> wire_;
    uint64_t order_ = 0;
    uint64_t now_ = 0;
    // When the last accepted datagram will have left; this single time stands for the whole queue.
    uint64_t uplink_free_ = 0;
    std::vector<char> buf_;
    SharedResult result_;
};

}  // namespace kcpsim
