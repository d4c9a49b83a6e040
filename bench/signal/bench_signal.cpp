// kest-signal under 1000 connected nodes: memory per connected node, and the
// relay rate and latency of candidate messages between random pairs of
// them. Side by side in the same run, the same clients and messages go
// through a bare relay (plain TCP, a length prefix instead of websocket
// frames, no JSON), which shows what the websocket server costs.
//
//   bench_signal [--nodes N] [--messages M] [--window W] [--seed S]
//
// Prints one line per figure. The server runs as a child process with its
// log sent to /dev/null.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/signal/bench_proc.h"
#include "tests/support/ws_client.h"

namespace {

using kest_bench::cpu_ms;
using kest_bench::free_tcp_port;
using kest_bench::rss_kib;
using kest_bench::stamp_of;
using kest_bench::tcp_connect;

using clock_type = std::chrono::steady_clock;

// Drives many client sockets from one thread through a common transport interface, so the same
// measuring loop runs over websocket connections to a child server and over a relay thread inside
// this process. Each message carries the steady-clock time of its send in its text; on arrival
// that time is read back and subtracted, which works because sender and receiver share one process
// and clock. main starts the server, connects and registers the nodes, then makes a windowed pass
// and a one-at-a-time pass on each transport. A failed step makes the later ones be skipped, and
// the child is then terminated and reaped.
int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

struct options {
    int nodes = 1000;
    int messages = 20000;
    int window = 64;
    unsigned seed = 1;
};

// Must run before the server is forked, because the child inherits the raised limit. A node takes
// one descriptor for its websocket and two more for the bare relay, whose both ends live here, so
// 1000 nodes need a little over 3000. Failure is ignored.
void raise_descriptor_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// Pads to at least four digits: 7 gives bench-0007, 12345 gives bench-12345. Announce and
// candidate texts both take their ids from here, so they match.
std::string node_id(int i)
{
    char id[32];
    snprintf(id, sizeof id, "bench-%04d", i);
    return id;
}

std::string candidate(int from, int to, int64_t stamp)
{
    return kest_bench::candidate_text(node_id(from), node_id(to), stamp);
}

// The clients' side of one transport: how a text goes out and comes back.
class transport {
public:
    virtual ~transport() = default;
    // True only when the whole message went out in one call. The destination is no argument: the
    // candidate text names it, and the bare relay is told it beforehand through set_destination.
    virtual bool send(int from, const std::string &text) = 0;
    // Feeds bytes read on client i; appends complete messages to out.
    virtual void feed(int i, const char *data, size_t n, std::vector<std::string> *out) = 0;
    virtual int fd(int i) const = 0;
    virtual int count() const = 0;
};

// Keeps one blocking socket and one decoder per node under the same index. The decoders must stay
// separate, since a frame may be split over several reads of its own connection.
class websocket_clients : public transport {
public:
    bool open_all(int port, int n)
    {
        // -1 marks a slot not yet opened, so the destructor closes only real descriptors after a
        // partial open.
        fds_.assign(n, -1);
        dec_.resize(n);
        for (int i = 0; i < n; i++) {
            int fd = tcp_connect(port);
            if (fd < 0)
                return false;
            std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                              "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Protocol: my-echo-protocol\r\n\r\n";
            if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size())
                return false;
            std::string head;
            char c;
            // Reads byte by byte so that nothing past the blank line is taken: what follows it
            // already belongs to the websocket stream and must reach the decoder. A close or an
            // error ends the loop too.
            while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1)
                head += c;
            if (head.compare(0, 12, "HTTP/1.1 101") != 0)
                return false;
            // Has to be stored before the announce, because send looks the descriptor up by index.
            // Nothing here waits for the announce to take effect; all_registered confirms that
            // later.
            fds_[i] = fd;
            std::string ann = "{\"action\":\"announce\",\"timeout\":4294967295,\"nat\":1,\"peer_id\":\"" + node_id(i) + "\"}";
            if (!send(i, ann))
                return false;
        }
        return true;
    }
    ~websocket_clients() override
    {
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    bool send(int from, const std::string &text) override
    {
        std::string f = kest_test::ws_frame(text);
        return ::send(fds_[from], f.data(), f.size(), MSG_NOSIGNAL) == (ssize_t)f.size();
    }
    void feed(int i, const char *data, size_t n, std::vector<std::string> *out) override
    {
        dec_[i].feed(data, n);
        std::string m;
        int frames, op;
        // One read can finish several messages or none, so the decoder is drained until it has no
        // complete one left. Kinds other than text are taken out and dropped.
        while (dec_[i].next(&m, &frames, &op))
            if (op == kest_test::WS_TEXT)
                out->push_back(m);
    }
    int fd(int i) const override { return fds_[i]; }
    int count() const override { return (int)fds_.size(); }

private:
    std::vector<int> fds_;
    std::vector<kest_test::ws_decoder> dec_;
};

// A bare relay for comparison: a thread with epoll that reads
// [4-byte length][2-byte destination][text] and writes [4-byte length][text]
// to the destination's connection.
class bare_relay : public transport {
public:
    // The thread starts last, when the vectors have their final size. From then on it alone uses
    // rx_ and the server ends, while the caller's thread uses in_ and the client ends, so no lock
    // is needed.
    bool open_all(int n)
    {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_, (struct sockaddr *)&a, sizeof a) != 0 || listen(listen_, 1024) != 0)
            return false;
        socklen_t len = sizeof a;
        // No port was set, so the kernel chose one at bind; this reads it back for the connects
        // below.
        getsockname(listen_, (struct sockaddr *)&a, &len);
        server_fds_.assign(n, -1);
        client_fds_.assign(n, -1);
        rx_.resize(n);
        in_.resize(n);
        for (int i = 0; i < n; i++) {
            // The connect completes through the listen backlog before accept is called, so one
            // thread can do both. Going pair by pair keeps client i and server end i on the same
            // connection.
            client_fds_[i] = tcp_connect(ntohs(a.sin_port));
            server_fds_[i] = accept(listen_, nullptr, nullptr);
            if (client_fds_[i] < 0 || server_fds_[i] < 0)
                return false;
            int one = 1;
            setsockopt(server_fds_[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        epfd_ = epoll_create1(0);
        for (int i = 0; i < n; i++) {
            struct epoll_event ev = {};
            ev.events = EPOLLIN;
            ev.data.u32 = (uint32_t)i;
            epoll_ctl(epfd_, EPOLL_CTL_ADD, server_fds_[i], &ev);
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }
    ~bare_relay() override
    {
        // The thread must have ended before its descriptors are closed. It sees the flag within
        // about 50 ms, the longest epoll_wait sleeps. If open_all failed early, there is no thread
        // to join.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int fd : server_fds_)
            if (fd >= 0)
                close(fd);
        for (int fd : client_fds_)
            if (fd >= 0)
                close(fd);
        if (epfd_ >= 0)
            close(epfd_);
        if (listen_ >= 0)
            close(listen_);
    }
    void set_destination(int to) { next_to_ = to; }
    bool send(int from, const std::string &text) override
    {
        std::string f;
        uint32_t len = (uint32_t)text.size();
        // The length is in host byte order, as both ends are in this process, and counts the text
        // alone: a 300-byte text goes out as 306 bytes.
        f.append((const char *)&len, 4);
        // Sixteen bits are enough because main accepts at most 30000 nodes.
        uint16_t to = (uint16_t)next_to_;
        f.append((const char *)&to, 2);
        f += text;
        return ::send(client_fds_[from], f.data(), f.size(), MSG_NOSIGNAL) == (ssize_t)f.size();
    }
    void feed(int i, const char *data, size_t n, std::vector<std::string> *out) override
    {
        in_[i].append(data, n);
        while (in_[i].size() >= 4) {
            uint32_t len;
            memcpy(&len, in_[i].data(), 4);
            // A message still incomplete stays buffered for the next read: with 200 of the 304
            // bytes of a 300-byte text here, nothing is taken out.
            if (in_[i].size() < 4 + len)
                break;
            out->push_back(in_[i].substr(4, len));
            in_[i].erase(0, 4 + len);
        }
    }
    int fd(int i) const override { return client_fds_[i]; }
    int count() const override { return (int)client_fds_.size(); }

private:
    void run()
    {
        struct epoll_event evs[64];
        while (!stop_) {
            int n = epoll_wait(epfd_, evs, 64, 50);
            for (int k = 0; k < n; k++) {
                int i = (int)evs[k].data.u32;
                char buf[65536];
                // The socket is blocking, but epoll has just reported it readable. One read per
                // event is enough, since epoll is level-triggered and reports leftover bytes
                // again.
                ssize_t got = recv(server_fds_[i], buf, sizeof buf, 0);
                if (got <= 0)
                    continue;
                rx_[i].append(buf, (size_t)got);
                while (rx_[i].size() >= 6) {
                    uint32_t len;
                    uint16_t to;
                    memcpy(&len, rx_[i].data(), 4);
                    memcpy(&to, rx_[i].data() + 4, 2);
                    if (rx_[i].size() < 6 + len)
                        break;
                    std::string out;
                    out.append((const char *)&len, 4);
                    // Passes on the length and the text without the two destination bytes, so 306
                    // bytes read become 304 written, the layout feed expects.
                    out.append(rx_[i], 6, len);
                    ::send(server_fds_[to], out.data(), out.size(), MSG_NOSIGNAL);
                    rx_[i].erase(0, 6 + len);
                }
            }
        }
    }
    int listen_ = -1, epfd_ = -1;
    std::vector<int> server_fds_, client_fds_;
    // Unfinished input per connection: rx_ on the relay's side, in_ on the clients' side.
    std::vector<std::string> rx_, in_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int next_to_ = 0;
};

// Holds one latency per delivered message, in order of arrival. seconds is set only when a run
// completes.
struct run_result {
    double seconds = 0;
    int delivered = 0;
    std::vector<double> latency_us;
};

// Sends `messages` candidate messages between random pairs, at most
// `window` in flight, and times each from send to arrival.
bool relay_run(transport *t, bare_relay *bare, int messages, int window, std::mt19937 *rng, run_result *r)
{
    int n = t->count();
    int ep = epoll_create1(0);
    for (int i = 0; i < n; i++) {
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u32 = (uint32_t)i;
        epoll_ctl(ep, EPOLL_CTL_ADD, t->fd(i), &ev);
    }
    std::uniform_int_distribution<int> pick(0, n - 1);
    int sent = 0;
    auto send_one = [&] {
        int from = pick(*rng), to = pick(*rng);
        // Ends only if there are at least two nodes, which main checks.
        while (to == from)
            to = pick(*rng);
        if (bare)
            bare->set_destination(to);
        // The stamp is taken before the text is built, so latency includes building and framing
        // it.
        if (!t->send(from, candidate(from, to, now_ns())))
            return false;
        sent++;
        return true;
    };
    auto start = clock_type::now();
    for (int k = 0; k < window && sent < messages; k++)
        if (!send_one())
            return false;
    auto last_progress = clock_type::now();
    std::vector<std::string> got;
    struct epoll_event evs[64];
    while (r->delivered < messages) {
        // The timeout lets the stall check below run even when nothing arrives.
        int ready = epoll_wait(ep, evs, 64, 100);
        for (int k = 0; k < ready; k++) {
            int i = (int)evs[k].data.u32;
            char buf[65536];
            ssize_t len = recv(t->fd(i), buf, sizeof buf, MSG_DONTWAIT);
            if (len > 0)
                t->feed(i, buf, (size_t)len, &got);
        }
        // One arrival time serves the whole batch, taken after all ready sockets were read. The
        // sends made in the loop below therefore don't add to the latency of later messages in the
        // batch.
        int64_t now = now_ns();
        for (const std::string &m : got) {
            int64_t stamp = stamp_of(m);
            if (stamp < 0)
                continue;
            r->latency_us.push_back((double)(now - stamp) / 1000.0);
            r->delivered++;
            last_progress = clock_type::now();
            // Each delivery releases one new send, which keeps the window full: with a window of
            // 64, the first delivery brings the 65th send.
            if (sent < messages && !send_one())
                return false;
        }
        got.clear();
        // Measured from the last delivery, not from the start, so a long run that still moves is
        // not cut off.
        if (clock_type::now() - last_progress > std::chrono::seconds(10)) {
            fprintf(stderr, "bench_signal: no delivery for 10 s (%d of %d delivered)\n", r->delivered, messages);
            close(ep);
            return false;
        }
    }
    r->seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    close(ep);
    return true;
}

// Each node sends one message to itself; the server relays it only after
// that node's announce, so all are back once every node is registered.
bool all_registered(transport *t)
{
    int n = t->count();
    for (int i = 0; i < n; i++)
        if (!t->send(i, candidate(i, i, now_ns())))
            return false;
    int back = 0;
    std::vector<std::string> got;
    // This limit covers the whole step, however much progress is made.
    auto deadline = clock_type::now() + std::chrono::seconds(30);
    while (back < n && clock_type::now() < deadline) {
        for (int i = 0; i < n; i++) {
            char buf[65536];
            ssize_t len = recv(t->fd(i), buf, sizeof buf, MSG_DONTWAIT);
            if (len > 0)
                t->feed(i, buf, (size_t)len, &got);
        }
        back += (int)got.size();
        got.clear();
        usleep(1000);
    }
    return back == n;
}

// Takes p from 0 to 1 and picks the nearest rank in a sorted copy. For five values, p = 0.5 gives
// 0.5 * 4 + 0.5 = 2.5, cut to index 2, the middle one; p = 1 gives index 4, the largest. No values
// give 0.
double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, (size_t)(p * (double)(v.size() - 1) + 0.5))];
}

void report(const char *what, const run_result &r)
{
    printf("%-32s %7d msgs %8.0f msgs/s  latency us: median %7.0f  p99 %7.0f  worst %7.0f\n", what, r.delivered,
           r.delivered / r.seconds, percentile(r.latency_us, 0.5), percentile(r.latency_us, 0.99),
           percentile(r.latency_us, 1.0));
}

pid_t start_server(int port)
{
    std::string path = std::string(KEST_BINARY_DIR) + "/lab/signal/kest-signal";
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::string p = std::to_string(port);
        execl(path.c_str(), path.c_str(), "--port", p.c_str(), "--bind", "127.0.0.1", (char *)nullptr);
        // Reached only if execl failed. _exit leaves the stdio buffers copied from the parent
        // unflushed.
        _exit(127);
    }
    // Polls until the port accepts a connection, up to 100 times 50 ms, about 5 s. The probe
    // connection is closed at once.
    for (int i = 0; i < 100; i++) {
        int fd = tcp_connect(port);
        if (fd >= 0) {
            close(fd);
            return pid;
        }
        usleep(50000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace

int main(int argc, char **argv)
{
    options o;
    static const struct option longopts[] = {
        {"nodes", required_argument, nullptr, 'n'},
        {"messages", required_argument, nullptr, 'm'},
        {"window", required_argument, nullptr, 'w'},
        {"seed", required_argument, nullptr, 's'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "n:m:w:s:", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'n': o.nodes = atoi(optarg); break;
        case 'm': o.messages = atoi(optarg); break;
        case 'w': o.window = atoi(optarg); break;
        case 's': o.seed = (unsigned)atoi(optarg); break;
        default:
            fprintf(stderr, "usage: bench_signal [--nodes N] [--messages M] [--window W] [--seed S]\n");
            return 64;
        }
    }
    if (o.nodes < 2 || o.nodes > 30000 || o.messages < 1 || o.window < 1) {
        fprintf(stderr, "bench_signal: bad arguments\n");
        return 64;
    }
    raise_descriptor_limit();
    // An ignored signal stays ignored across fork and exec, so the server also starts with SIGPIPE
    // ignored.
    signal(SIGPIPE, SIG_IGN);
    int port = free_tcp_port();
    pid_t server = start_server(port);
    if (server < 0) {
        fprintf(stderr, "bench_signal: kest-signal did not start\n");
        return 1;
    }
    usleep(200000);
    // The base for the per-node figure, so it must be read before any node connects.
    long rss_idle = rss_kib(server);
    int status = 1;
    {
        // Destroyed at the end of this block, so the node connections close before the server is
        // told to stop.
        websocket_clients ws;
        if (!ws.open_all(port, o.nodes)) {
            fprintf(stderr, "bench_signal: could not connect %d nodes\n", o.nodes);
        } else {
            // Every node is registered once a message to itself comes back.
            std::mt19937 rng(o.seed);
            bool ok = all_registered(&ws);
            long rss_full = rss_kib(server);
            printf("kest-signal: %d nodes connected and announced; RSS %ld KiB idle, %ld KiB with the nodes: "
                   "%.1f KiB per node\n",
                   o.nodes, rss_idle, rss_full, (double)(rss_full - rss_idle) / o.nodes);
            run_result loaded, single;
            // Read right around the windowed pass, so connecting and the one-at-a-time pass don't
            // count in the CPU figure.
            long cpu0 = cpu_ms(server);
            ok = ok && relay_run(&ws, nullptr, o.messages, o.window, &rng, &loaded);
            long cpu1 = cpu_ms(server);
            // With a window of 1 each message leaves only after the previous one arrived, so no
            // queueing among them enters the latency. The default 20000 messages give 2000 here.
            ok = ok && relay_run(&ws, nullptr, o.messages / 10, 1, &rng, &single);
            bare_relay bare;
            run_result bare_loaded, bare_single;
            // Opened only after the server's passes, so the relay thread doesn't compete with them
            // for CPU.
            ok = ok && bare.open_all(o.nodes);
            ok = ok && relay_run(&bare, &bare, o.messages, o.window, &rng, &bare_loaded);
            ok = ok && relay_run(&bare, &bare, o.messages / 10, 1, &rng, &bare_single);
            if (ok) {
                char what[64];
                snprintf(what, sizeof what, "kest-signal, window %d", o.window);
                report(what, loaded);
                snprintf(what, sizeof what, "bare relay, window %d", o.window);
                report(what, bare_loaded);
                report("kest-signal, one at a time", single);
                report("bare relay, one at a time", bare_single);
                // For example, 400 ms over 20000 messages prints 20.0.
                printf("kest-signal CPU: %.1f ms per 1000 relays\n", (double)(cpu1 - cpu0) * 1000.0 / o.messages);
                // A rate ratio below 1 or a latency ratio above 1 means kest-signal is the slower
                // one.
                printf("ratios kest-signal / bare relay: rate %.2f, median latency (window %d) %.2f, "
                       "median latency (one at a time) %.2f\n",
                       (loaded.delivered / loaded.seconds) / (bare_loaded.delivered / bare_loaded.seconds), o.window,
                       percentile(loaded.latency_us, 0.5) / percentile(bare_loaded.latency_us, 0.5),
                       percentile(single.latency_us, 0.5) / percentile(bare_single.latency_us, 0.5));
                // Set only after every pass succeeded; otherwise the exit status stays 1.
                status = 0;
            }
        }
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return status;
}
