// KCP goodput and CPU cost over the simulated lossy link (tests/transport/kcp_sim.h),
// with the node's connection settings: windows 128/128, fast mode, 10 ms
// interval, fast resend after 2, no congestion window, min_rto 10.
//
// The path: 40 ms round trip, 100 Mbit/s each way, random loss in both
// directions, no duplication or reordering. Messages are one full segment
// (1376 bytes), so the window's cap is 128 x 1376 bytes per round trip
// (4.40 MB/s at 40 ms).
//
// Counters of each run:
//   goodput_MBps      bytes delivered in order / simulated time, in 10^6 B/s
//   link_share_pct    goodput as a share of the link's capacity (12.5 MB/s)
//   cap_share_pct     goodput as a share of the window's cap
//   resent_pct        data segments sent beyond the first copy, per segment
//   sim_cpu_ms_MiB    CPU of the whole simulation per MiB delivered: both
//                     control blocks, the link model and the event queue, no
//                     byte check. The engine's own share is below this.
#include "tests/transport/kcp_shared_sim.h"
#include "tests/transport/kcp_sim.h"
#include "transport/ks_kcp_bind.h"
#include "transport/ks_kcp_profile.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kTransfer = 32 * kMiB;
constexpr double kLinkBps = 100e6;
constexpr double kCapBps = 128.0 * 1376 / 0.040;  // bytes per second

double thread_cpu_s()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Applies the node's settings of a transport profile to a control block.
std::function<void(ikcp_ctl_t *)> profile_setup(int profile)
{
    return [profile](ikcp_ctl_t *kcp) {
        zel_kcp_profile_t p;
        zel_kcp_profile_defaults(&p, profile);
        zel_kcp_profile_apply(kcp, &p);
    };
}

kcpsim::Config path(double loss)
{
    kcpsim::Config c = kcpsim::symmetric(40, (uint64_t)kLinkBps, loss, 0.0, 0.0, 42);
    c.total_bytes = kTransfer;
    c.message_size = 1376;
    c.verify = false;
    return c;
}

void BM_KcpTransfer(benchmark::State &state)
{
    double loss = (double)state.range(0) / 100.0;
    kcpsim::Result r;
    double sim_cpu = 0;
    for (auto _ : state) {
        kcpsim::Config c = path(loss);
        double t0 = thread_cpu_s();
        kcpsim::Sim sim(c);
        r = sim.run();
        sim_cpu += thread_cpu_s() - t0;
        if (!r.complete) {
            state.SkipWithError(r.failure.c_str());
            return;
        }
    }
    double secs = (double)r.sim_us / 1e6;
    double goodput = (double)r.delivered / secs;
    double mib = (double)r.delivered / kMiB;
    uint64_t segments = (r.delivered + 1375) / 1376;
    state.counters["goodput_MBps"] = goodput / 1e6;
    state.counters["link_share_pct"] = 100.0 * goodput / (kLinkBps / 8);
    state.counters["cap_share_pct"] = 100.0 * goodput / kCapBps;
    state.counters["resent_pct"] = 100.0 * (double)(r.stats[0].data_segments - segments) / (double)segments;
    state.counters["sim_cpu_ms_MiB"] = 1000.0 * sim_cpu / (double)state.iterations() / mib;
    state.counters["sim_s"] = secs;
}

// The engine alone: two control blocks joined directly (no loss, no delay,
// datagrams handed over in place), 10 ms of clock per round. Measures the
// CPU per MiB of both ends: send, segmenting, flush, input, ACKs, recv.
struct Direct {
    ikcp_ctl_t *kcp;
    std::vector<char> arena;        // emitted datagrams, back to back
    std::vector<uint32_t> lengths;

    static int output(const char *buf, int len, ikcp_ctl_t *, void *user)
    {
        auto *d = static_cast<Direct *>(user);
        d->arena.insert(d->arena.end(), buf, buf + len);
        d->lengths.push_back((uint32_t)len);
        return 0;
    }
    void deliver_to(Direct &other)
    {
        size_t at = 0;
        for (uint32_t len : lengths) {
            ikcp_input(other.kcp, arena.data() + at, (long)len);
            at += len;
        }
        arena.clear();
        lengths.clear();
    }
};

void BM_KcpEngineOnly(benchmark::State &state)
{
    const uint64_t total = 64 * kMiB;
    std::vector<char> msg(1376, 'k'), buf(2000);
    double cpu = 0;
    for (auto _ : state) {
        double t0 = thread_cpu_s();
        Direct a{ikcp_create(1, nullptr), {}, {}}, b{ikcp_create(1, nullptr), {}, {}};
        for (Direct *d : {&a, &b}) {
            d->kcp->user = d;
            d->kcp->output = Direct::output;
            ikcp_wndsize(d->kcp, 128, 128);
            ikcp_nodelay(d->kcp, 1, 10, 2, 1);
            d->kcp->min_rto = 10;
            d->arena.reserve(256 * 1400);
        }
        uint64_t sent = 0, got = 0;
        uint32_t now = 0;
        while (got < total) {
            while (sent < total && a.kcp->send_queue_count < 256) {
                ikcp_send(a.kcp, msg.data(), (int)msg.size());
                sent += msg.size();
            }
            ikcp_update(a.kcp, now);
            a.deliver_to(b);
            for (int n; (n = ikcp_recv(b.kcp, buf.data(), (int)buf.size())) > 0;)
                got += (uint64_t)n;
            ikcp_update(b.kcp, now + 5);
            b.deliver_to(a);
            now += 10;
        }
        ikcp_release(a.kcp);
        ikcp_release(b.kcp);
        cpu += thread_cpu_s() - t0;
    }
    state.SetBytesProcessed((int64_t)(total * state.iterations()));
    state.counters["cpu_ms_MiB"] = 1000.0 * cpu / (double)state.iterations() / 64.0;
}

// A transport profile through a bottleneck like the lab's: 20 Mbit/s each
// way, a drop-tail queue of 125 kB (50 ms), 4 MiB of full segments, mean of
// seeds 1-3. Both ends take the profile's settings, as two nodes would.
// Arguments: profile (ZEL_PROFILE_*), RTT ms, loss %, where the loss strikes
// (0: after the queue, on the wire; 1: before it, like a drop on a router in
// front of the bottleneck, as in the lab), and whether ACKs are lost too
// (1: both directions, as in the lab; 0: data only).
//   sim_s      simulated seconds to the last byte
//   sends      data segments on the wire per new segment
//   overflows  datagrams the queue dropped, per transfer
void BM_KcpProfile(benchmark::State &state)
{
    const int profile = (int)state.range(0);
    const uint32_t rtt = (uint32_t)state.range(1);
    const double loss = (double)state.range(2) / 100.0;
    const bool before = state.range(3) != 0;
    const bool ack_loss = state.range(4) != 0;
    double secs = 0, sends = 0, overflows = 0;
    for (auto _ : state) {
        secs = sends = overflows = 0;
        for (uint64_t seed = 1; seed <= 3; seed++) {
            kcpsim::Config c = kcpsim::symmetric(rtt, 20000000, loss, 0.0, 0.0, seed);
            for (auto &l : c.link) {
                l.queue_bytes = 125000;
                l.loss_before_queue = before;
            }
            if (!ack_loss)
                c.link[1].loss = 0;
            c.total_bytes = 4 * kMiB;
            c.verify = false;
            c.setup = profile_setup(profile);
            kcpsim::Result r = kcpsim::Sim(c).run();
            if (!r.complete) {
                state.SkipWithError(r.failure.c_str());
                return;
            }
            uint64_t segments = (r.delivered + 1374) / 1375;
            secs += (double)r.sim_us / 1e6 / 3;
            sends += (double)r.stats[0].data_segments / (double)segments / 3;
            overflows += (double)r.stats[0].overflowed / 3;
        }
    }
    state.counters["sim_s"] = secs;
    state.counters["sends"] = sends;
    state.counters["overflows"] = overflows;
}

void profile_cases(benchmark::internal::Benchmark *b)
{
    for (int profile : {ZEL_PROFILE_DEFAULT, ZEL_PROFILE_TUNED})
        for (int rtt : {1, 20, 80})
            for (int loss : {0, 2, 5, 10})
                for (int before : {0, 1})
                    for (int acks : {1, 0})
                        if (loss > 0 || (before == 0 && acks == 1))
                            b->Args({profile, rtt, loss, before, acks});
    b->ArgNames({"profile", "rtt", "loss", "before", "ackloss"});
}

// Windows past 128 segments (the table): 32 MiB through the same
// bottleneck (20 Mbit/s, 125 kB queue), loss before the queue, both ways;
// mean of seeds 1-3. Arguments: sender's profile, receiver's profile, RTT
// ms, loss %, window_max (0: the profile's), ack_repeat (-1: the profile's),
// MiB (0: 32).
//   sim_s      simulated seconds to the last byte (link limit: 13.7 s)
//   sends      data segments on the wire per new segment
//   overflows  datagrams the queue dropped, per transfer
//   window     most segments the sender had in flight
//   srtt_ms    the sender's smoothed RTT at the end
//   acks       datagrams the receiver sent per datagram the sender sent
void BM_KcpWindow(benchmark::State &state)
{
    const int sender = (int)state.range(0), receiver = (int)state.range(1);
    const uint32_t rtt = (uint32_t)state.range(2);
    const double loss = (double)state.range(3) / 100.0;
    const int window_max = (int)state.range(4), repeat = (int)state.range(5);
    const uint64_t mib = state.range(6) ? (uint64_t)state.range(6) : 32;
    double secs = 0, sends = 0, overflows = 0, window = 0, srtt = 0, acks = 0;
    for (auto _ : state) {
        secs = sends = overflows = window = srtt = acks = 0;
        for (uint64_t seed = 1; seed <= 3; seed++) {
            kcpsim::Config c = kcpsim::symmetric(rtt, 20000000, loss, 0.0, 0.0, seed);
            for (auto &l : c.link) {
                l.queue_bytes = 125000;
                l.loss_before_queue = true;
            }
            c.total_bytes = mib * kMiB;
            c.verify = false;
            auto setup = [window_max, repeat](int profile) {
                return [=](ikcp_ctl_t *kcp) {
                    zel_kcp_profile_t p;
                    zel_kcp_profile_defaults(&p, profile);
                    if (window_max > 0 && profile == ZEL_PROFILE_TUNED)
                        p.window_max = window_max;
                    if (repeat >= 0 && profile == ZEL_PROFILE_TUNED)
                        p.ack_repeat = repeat;
                    zel_kcp_profile_apply(kcp, &p);
                };
            };
            c.setup = setup(sender);
            c.setup_receiver = setup(receiver);
            c.memory = ZEL_KCP_MEMORY;
            kcpsim::Result r = kcpsim::Sim(c).run();
            if (!r.complete) {
                state.SkipWithError(r.failure.c_str());
                return;
            }
            uint64_t segments = (r.delivered + 1374) / 1375;
            secs += (double)r.sim_us / 1e6 / 3;
            sends += (double)r.stats[0].data_segments / (double)segments / 3;
            overflows += (double)r.stats[0].overflowed / 3;
            window = std::max(window, (double)r.most_in_flight[0]);
            srtt += (double)r.srtt[0] / 3;
            acks += (double)r.stats[1].datagrams / (double)r.stats[0].datagrams / 3;
        }
    }
    state.counters["sim_s"] = secs;
    state.counters["sends"] = sends;
    state.counters["overflows"] = overflows;
    state.counters["window"] = window;
    state.counters["srtt_ms"] = srtt;
    state.counters["acks"] = acks;
}

void window_cases(benchmark::internal::Benchmark *b)
{
    const int T = ZEL_PROFILE_TUNED, D = ZEL_PROFILE_DEFAULT;
    for (int rtt : {1, 20, 80, 160})
        for (int loss : {0, 5, 10}) {
            b->Args({T, T, rtt, loss, 128, 0, 0});   // before: windows of 128, no repeats
            b->Args({T, T, rtt, loss, 0, 0, 0});     // grown windows alone
            b->Args({T, T, rtt, loss, 0, -1, 0});    // the tuned profile
            b->Args({T, T, rtt, loss, 0, -1, 4});    // the same, 4 MiB (the lab's sessions)
            b->Args({T, D, rtt, loss, 0, -1, 0});    // tuned sender, default receiver
            b->Args({D, T, rtt, loss, 0, -1, 0});    // default sender, tuned receiver
            b->Args({D, T, rtt, loss, 0, 0, 0});     // the same without repeated ACKs
            b->Args({D, D, rtt, loss, 0, -1, 0});
            b->Args({D, D, rtt, loss, 0, -1, 4});
        }
    b->ArgNames({"send", "recv", "rtt", "loss", "wmax", "repeat", "MiB"});
}

// Datagrams on the wire for one slow flow, as a seed's share toward each of
// many leechers: RATE Mbit/s each way (the bottleneck's queue 50 ms), RTT
// 40 ms, no loss, 4 MiB; both ends of one profile. Arguments: profile, rate
// in Mbit/s.
//   per_data   datagrams both ways per data datagram the sender sent
//   acks       the receiver's datagrams per data datagram
void BM_KcpSlowFlow(benchmark::State &state)
{
    const int profile = (int)state.range(0);
    const uint64_t bps = (uint64_t)state.range(1) * 1000000;
    kcpsim::Result r;
    for (auto _ : state) {
        kcpsim::Config c = kcpsim::symmetric(40, bps, 0.0, 0.0, 0.0, 1);
        for (auto &l : c.link)
            l.queue_bytes = bps / 8 / 20;
        c.total_bytes = 4 * kMiB;
        c.verify = false;
        c.setup = profile_setup(profile);
        r = kcpsim::Sim(c).run();
        if (!r.complete) {
            state.SkipWithError(r.failure.c_str());
            return;
        }
    }
    double data = (double)r.stats[0].datagrams;
    state.counters["per_data"] = (data + (double)r.stats[1].datagrams) / data;
    state.counters["acks"] = (double)r.stats[1].datagrams / data;
    state.counters["sim_s"] = (double)r.sim_us / 1e6;
}

// One node's connections through its one uplink, as a seed's toward N
// leechers: 20 Mbit/s, 50 ms of queue, RTT 40 ms, flows started 500 ms apart,
// 8 MiB each. Arguments: profile, flows, loss %.
//   vs_bound   time to the last byte / (all bytes at the uplink's rate)
//   sends      data segments through the uplink per new segment
//   overflows  datagrams the queue dropped
void BM_KcpSharedUplink(benchmark::State &state)
{
    const int profile = (int)state.range(0);
    kcpsim::SharedResult r;
    kcpsim::SharedConfig c;
    for (auto _ : state) {
        c.flows = (int)state.range(1);
        c.loss = (double)state.range(2) / 100.0;
        c.memory = ZEL_KCP_MEMORY;
        c.setup = profile_setup(profile);
        r = kcpsim::SharedSim(c).run();
        if (!r.complete) {
            state.SkipWithError("time limit reached");
            return;
        }
    }
    double bound = (double)c.bytes_per_flow * c.flows * 8 / (double)c.uplink_bps;
    state.counters["sim_s"] = (double)r.sim_us / 1e6;
    state.counters["vs_bound"] = (double)r.sim_us / 1e6 / bound;
    state.counters["sends"] = (double)r.data_segments / (double)r.new_segments;
    state.counters["overflows"] = (double)r.overflowed;
}

BENCHMARK(BM_KcpEngineOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KcpSlowFlow)->ArgsProduct({{ZEL_PROFILE_DEFAULT, ZEL_PROFILE_TUNED}, {1, 2, 5, 20}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KcpSharedUplink)->ArgsProduct({{ZEL_PROFILE_DEFAULT, ZEL_PROFILE_TUNED}, {1, 3, 8, 16}, {0, 5}})->ArgNames({"profile", "flows", "loss"})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KcpWindow)->Apply(window_cases)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KcpProfile)->Apply(profile_cases)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_KcpTransfer)->Arg(0)->Arg(1)->Arg(5)->Arg(10)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
