// kest-signal as a cluster over Redis, loaded with tens of thousands of
// clients on this machine: connections held, memory per connection (each
// instance's and Redis's), relay rate and latency for pairs on the same
// instance and on different instances (same run, so their ratio is fair),
// CPU per relayed message, and the time for every client of an instance to
// announce again after that instance restarts.
//
//   bench_cluster [--clients 50000] [--instances 2] [--messages 20000] [--window 64]
//                 [--sources 8] [--seed 1]
//
// Runs as root (for a descriptor limit above the hard one), with
// redis-server installed. Clients are spread over the loopback source
// addresses 127.0.0.2 and up, so that ephemeral ports do not run out; each
// client is a raw websocket in one epoll loop and behaves as a node does:
// it announces once connected and, when its connection closes, connects
// again after 2 s. The servers run with --quiet and their logs in the
// working folder.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/signal/bench_proc.h"
#include "tests/support/ws_client.h"

namespace {

using kest_bench::cpu_ms;
using kest_bench::free_tcp_port;
using kest_bench::stamp_of;
using kest_test::ws_decoder;
using kest_test::ws_frame;

// Starts Redis and several kest-signal instances, connects simulated clients, times relays between
// them, then kills one instance and times its recovery. Each client process runs one `fleet`, a
// single-threaded epoll loop that connects clients and handles their sockets until the caller's
// condition holds or time runs out. The parent keeps the first slice of clients and relays only
// between those; forked helpers hold the rest and publish their open counts in shared memory.
// Progress is read from those counts and from Redis itself. Servers must accept before the fleets
// start, and helpers stop before the servers do.
int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct options {
    int clients = 50000;
    int instances = 2;
    int messages = 20000;
    int window = 64;
    int sources = 8;
    unsigned seed = 1;
};

const int64_t RECONNECT_NS = 2000LL * 1000 * 1000;  // the node's pause before it connects again
const int MAX_CONNECTING = 1024;                     // connects in progress at once, per process
// Clients per process: this machine allows 20,000 descriptors per process.
const int CLIENTS_PER_PROCESS = 16000;

// Open connections of each helper process, and the word to stop.
struct shared_counts {
    // Each helper tests this once per turn of its loop; nonzero ends the helper.
    volatile int stop;
    // Helper w writes slot w, counted from 1. Slot 0 stays unused because the parent asks its own
    // fleet directly.
    volatile int open[64];
};

// A hard limit already at or above `want` is left alone and only the soft limit rises to meet it.
// Raising the hard limit needs privilege, and a refusal comes back as false.
bool raise_descriptor_limit(rlim_t want)
{
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max < want) {
        rl.rlim_max = want;
        rl.rlim_cur = want;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return false;
    }
    rl.rlim_cur = rl.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}


bool accepts(int port)
{
    int fd = kest_bench::tcp_connect(port);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

// Reads one figure from the process's status file, or gives -1 if the file cannot be opened or the
// field is absent. Asking for ':' right after the name stops a longer field name with the same
// beginning from matching.
long status_kib(pid_t pid, const char *field)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    const size_t n = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0 && line[n] == ':')
            kib = strtol(line + n + 1, nullptr, 10);
    fclose(f);
    return kib;
}


// argv[0] must be a path, since execv does not search PATH. The parent gets a pid even when the
// exec fails; that shows only as the child's early exit, which wait_accepts notices. The log is
// truncated on each call, so a restarted instance begins its log anew.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        // A server started again later must not inherit the clients' sockets.
        for (int d = 3; d < 65536; d++)
            if (fcntl(d, F_GETFD) >= 0)
                close(d);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit rather than exit, so that the failed child does not flush its copy of the parent's
        // stdio buffers.
        _exit(127);
    }
    return pid;
}

// Tries 200 times with 25 ms between, so about 5 s, and gives up early if the process has exited.
// In that case waitpid has already reaped it.
bool wait_accepts(int port, pid_t pid)
{
    for (int i = 0; i < 200; i++) {
        if (accepts(port))
            return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return false;
        usleep(25000);
    }
    return false;
}

std::string node_id(int i)
{
    return "n" + std::to_string(i);
}

std::string candidate(int from, int to, int64_t stamp)
{
    return kest_bench::candidate_text(node_id(from), node_id(to), stamp);
}

// A client moves through these in order: TCP connect, HTTP upgrade, websocket open. A drop from
// any later state leads back to IDLE.
enum { IDLE, CONNECTING, UPGRADING, OPEN };

struct client {
    int fd = -1;
    int state = IDLE;
    int instance = 0;
    // On the now_ns clock; an idle client is left alone until then. The initial 0 lets it connect
    // at once.
    int64_t retry_at = 0;
    // The HTTP reply gathered so far, used only while UPGRADING.
    std::string head;
    std::string out;  // bytes the socket did not take yet
    ws_decoder dec;
};

// Every client in one epoll loop.
class fleet {
public:
    // Clients lo..hi-1 of the whole fleet (ids and instances by their number).
    fleet(const options &o, const std::vector<int> &ports, int lo, int hi)
        : o_(o), ports_(ports), lo_(lo), c_((size_t)(hi - lo))
    {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        // Indexes inside a fleet are local, while instances follow the global number. With lo
        // 16000 and 2 instances, index 1 is client 16001 and belongs to instance 1.
        for (int i = 0; i < hi - lo; i++)
            c_[i].instance = (lo + i) % (int)ports.size();
    }
    int size() const { return (int)c_.size(); }
    int open_count() const { return open_; }
    int instance_of(int i) const { return c_[i].instance; }
    // Bytes sent per message, for a receive handler.
    std::function<void(int to, const std::string &msg)> on_message;

    // Drives connects and reads for up to ms, or until done() holds.
    bool run(int64_t ms, const std::function<bool()> &done)
    {
        const int64_t end = now_ns() + ms * 1000000;
        std::vector<struct epoll_event> ev(4096);
        // done() comes before the clock, so a condition that already holds returns true without
        // touching a socket.
        while (!done()) {
            const int64_t t = now_ns();
            if (t > end)
                return false;
            start_connects(t);
            // The 5 ms limit keeps done() and the reconnect times checked even when no socket has
            // anything to report.
            int n = epoll_wait(ep_, ev.data(), (int)ev.size(), 5);
            for (int k = 0; k < n; k++)
                handle((int)ev[k].data.u32, ev[k].events);
        }
        return true;
    }
    void send(int from, const std::string &text)
    {
        client &c = c_[from];
        // A client that is not open sends nothing, and the caller is not told.
        if (c.state != OPEN)
            return;
        write_out(from, ws_frame(text));
    }

private:
    void start_connects(int64_t t)
    {
        // The scan stops at the limit and resumes from next_ on a later turn, once some handshakes
        // have ended.
        while (connecting_ < MAX_CONNECTING && next_ < (int)c_.size()) {
            // Scan round-robin for idle clients whose time has come.
            int i = next_++;
            client &c = c_[i];
            if (c.state != IDLE || c.retry_at > t)
                continue;
            begin_connect(i);
        }
        // A finished pass starts over at most about every 50 ms; otherwise each turn of the loop
        // would walk thousands of clients that are open or still waiting.
        if (next_ >= (int)c_.size() && t > rescan_at_) {
            next_ = 0;
            rescan_at_ = t + 50 * 1000000LL;
        }
    }
    void begin_connect(int i)
    {
        client &c = c_[i];
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // With no descriptor to be had the client stays IDLE and simply tries again after the
        // usual pause.
        if (c.fd < 0) {
            c.retry_at = now_ns() + RECONNECT_NS;
            return;
        }
        int one = 1;
        // Without this, Nagle's algorithm could hold back small frames and the delay would be
        // counted as relay latency.
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Leaves the choice of the source port to connect, when the destination is known. A plain
        // bind would reserve an ephemeral port per source address, and those run out sooner.
        setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        struct sockaddr_in src = {};
        src.sin_family = AF_INET;
        // With 8 sources, client 0 gets an address ending in 2, client 7 one ending in 9, and
        // client 8 starts again at 2.
        src.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + (uint32_t)((lo_ + i) % o_.sources));
        bind(c.fd, (struct sockaddr *)&src, sizeof src);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)ports_[c.instance]);
        int r = connect(c.fd, (struct sockaddr *)&a, sizeof a);
        // EINPROGRESS is the normal answer of a nonblocking connect. An immediate success takes
        // the same route, because the socket then reports writable on the next wait.
        if (r != 0 && errno != EINPROGRESS) {
            close(c.fd);
            c.fd = -1;
            c.retry_at = now_ns() + RECONNECT_NS;
            return;
        }
        c.state = CONNECTING;
        connecting_++;
        struct epoll_event e = {};
        e.events = EPOLLIN | EPOLLOUT;
        e.data.u32 = (uint32_t)i;
        epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &e);
    }
    // Takes the client out of whichever counter its state had it in, then resets it for a new
    // connection after the pause. Unsent bytes are discarded, and the decoder is replaced so that
    // half a frame from the old connection cannot run into the new one.
    void drop(int i)
    {
        client &c = c_[i];
        if (c.state == CONNECTING || c.state == UPGRADING)
            connecting_--;
        if (c.state == OPEN)
            open_--;
        // Closing alone removes a socket from the epoll set only once no duplicate is left, and a
        // freshly forked child can hold one for a moment.
        epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
        c.state = IDLE;
        c.head.clear();
        c.out.clear();
        c.dec = ws_decoder();
        c.retry_at = now_ns() + RECONNECT_NS;
        if (i < next_)
            next_ = 0;  // it will be found by the next scan
    }
    // Sends at once if it can and queues what the socket refuses. A hard error drops the client,
    // so callers must expect it to be IDLE afterwards.
    void write_out(int i, const std::string &bytes)
    {
        client &c = c_[i];
        // Older bytes are still waiting; sending now would put this frame ahead of them or in the
        // middle of one.
        if (!c.out.empty()) {
            c.out += bytes;
            return;
        }
        ssize_t n = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) {
            drop(i);
            return;
        }
        // EAGAIN counts as nothing sent. If the socket takes 100 bytes of a 300-byte frame, the
        // last 200 go to `out`.
        size_t sent = n < 0 ? 0 : (size_t)n;
        if (sent < bytes.size()) {
            c.out = bytes.substr(sent);
            struct epoll_event e = {};
            // Writability is watched only while something is queued. Epoll is level-triggered
            // here, so an idle writable socket would otherwise wake the loop constantly; flush
            // turns it off again.
            e.events = EPOLLIN | EPOLLOUT;
            e.data.u32 = (uint32_t)i;
            epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &e);
        }
    }
    void flush(int i)
    {
        client &c = c_[i];
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) {
            drop(i);
            return;
        }
        if (n > 0)
            c.out.erase(0, (size_t)n);
        if (c.out.empty()) {
            struct epoll_event e = {};
            e.events = EPOLLIN;
            e.data.u32 = (uint32_t)i;
            epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &e);
        }
    }
    void handle(int i, uint32_t events)
    {
        client &c = c_[i];
        if (c.state == CONNECTING) {
            // The outcome of a nonblocking connect is found in SO_ERROR, not in the event alone.
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err || (events & (EPOLLERR | EPOLLHUP))) {
                drop(i);
                return;
            }
            // connecting_ is not lowered yet: a client counts until its upgrade is accepted, so
            // MAX_CONNECTING bounds unfinished handshakes as well as connects.
            c.state = UPGRADING;
            struct epoll_event e = {};
            e.events = EPOLLIN;
            e.data.u32 = (uint32_t)i;
            epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &e);
            write_out(i, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Protocol: my-echo-protocol\r\n\r\n");
            return;
        }
        if ((events & EPOLLOUT) && !c.out.empty()) {
            // flush may have dropped the client, which leaves no socket to read.
            flush(i);
            if (c_[i].fd < 0)
                return;
        }
        if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
            return;
        char buf[16384];
        // One read per event is enough: whatever is left in the socket is reported again by the
        // next wait.
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (n < 0 && errno == EAGAIN)
                return;
            drop(i);
            return;
        }
        size_t used = 0;
        if (c.state == UPGRADING) {
            c.head.append(buf, (size_t)n);
            size_t end = c.head.find("\r\n\r\n");
            // The reply's header may arrive in several reads; wait for its blank line.
            if (end == std::string::npos)
                return;
            if (c.head.compare(0, 12, "HTTP/1.1 101") != 0) {
                drop(i);
                return;
            }
            // The server may send frames right behind its header, in the same read. They belong to
            // the decoder and would be lost if they were cleared with `head`.
            std::string rest = c.head.substr(end + 4);
            c.head.clear();
            c.state = OPEN;
            connecting_--;
            open_++;
            write_out(i, ws_frame("{\"action\":\"announce\",\"timeout\":4294967295,\"nat\":1,\"peer_id\":\"" +
                                  node_id(lo_ + i) + "\"}"));
            c.dec.feed(rest.data(), rest.size());
            // Marks the whole read as consumed, so the lines below do not feed it a second time.
            // Of a 200-byte read with a 190-byte header, only the last 10 bytes reach the decoder,
            // through `rest`.
            used = (size_t)n;
        }
        if (used == 0)
            c.dec.feed(buf, (size_t)n);
        std::string msg;
        int frames = 0, op = 0;
        // A pong or the receive handler may write on this very client and drop it, so the
        // descriptor is looked at before each further message.
        while (c_[i].fd >= 0 && c.dec.next(&msg, &frames, &op)) {
            if (op == kest_test::WS_CLOSE) {
                drop(i);
                return;
            }
            if (op == kest_test::WS_PING) {
                // A pong returns the ping's payload, as the websocket protocol requires.
                write_out(i, ws_frame(msg, kest_test::WS_PONG));
                continue;
            }
            if (op == kest_test::WS_TEXT && on_message)
                on_message(i, msg);
        }
    }

    // Kept by reference, so the options must outlive the fleet.
    const options &o_;
    std::vector<int> ports_;
    // Global number of the first client; index i here is client lo_ + i, which sets its node id
    // and source address.
    int lo_;
    std::vector<client> c_;
    int ep_ = -1;
    // Clients in CONNECTING or UPGRADING.
    int connecting_ = 0;
    int open_ = 0;
    // Where the connect scan goes on; equal to the number of clients when a pass is complete.
    int next_ = 0;
    int64_t rescan_at_ = 0;
};

// A blocking Redis connection for the bench's own questions.
struct redis_probe {
    redisContext *ctx = nullptr;
    explicit redis_probe(int port)
    {
        // The 5 s bound the connect.
        struct timeval tv = {5, 0};
        ctx = redisConnectWithTimeout("127.0.0.1", port, tv);
    }
    ~redis_probe()
    {
        if (ctx)
            redisFree(ctx);
    }
    long long integer(const char *cmd)
    {
        auto *r = static_cast<redisReply *>(redisCommand(ctx, cmd));
        // -1 stands for a failed command or an unexpected reply, and can never satisfy the
        // callers' "at least this many" tests.
        long long v = r && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
        if (r)
            freeReplyObject(r);
        return v;
    }
    // Ids held on the instance with a generation above gen.
    long long held_since(const std::string &instance, long long gen)
    {
        // Counting inside Redis takes one round trip instead of one per id. A value such as "i0
        // 4211" splits at its last space into instance and generation, and tonumber makes the
        // comparison numeric, so that 1000 ranks above 999.
        const std::string script =
            "local n = 0 for _, k in ipairs(redis.call('KEYS', 'kest-signal:node:*')) do "
            "local v = redis.call('GET', k) if v then local i, g = string.match(v, '^(.*) (%d+)$') "
            "if i == ARGV[1] and tonumber(g) > tonumber(ARGV[2]) then n = n + 1 end end end return n";
        auto *r = static_cast<redisReply *>(redisCommand(ctx, "EVAL %s 0 %s %lld", script.c_str(),
                                                         instance.c_str(), gen));
        long long v = r && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
        if (r)
            freeReplyObject(r);
        return v;
    }
    long long used_memory()
    {
        auto *r = static_cast<redisReply *>(redisCommand(ctx, "INFO memory"));
        long long v = -1;
        if (r && r->type == REDIS_REPLY_STRING) {
            // The colon keeps longer names that begin with used_memory from matching; the 12
            // skipped below is the length of this text.
            const char *p = strstr(r->str, "used_memory:");
            if (p)
                v = atoll(p + 12);
        }
        if (r)
            freeReplyObject(r);
        return v;
    }
};

// Sorts its own copy and takes the value at rank p times the count, rounded down. Five samples at
// 0.5 give index 2, the middle one; the min keeps p = 1 within the vector. No samples give 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

struct relay_result {
    double seconds = 0, rate = 0, median_ms = 0, p99_ms = 0;
    // Redis and all instances together; the time this process spends as the clients is left out.
    long cpu_ms = 0;
    int delivered = 0;
};

}  // namespace

int main(int argc, char **argv)
{
    options o;
    static const struct option longopts[] = {
        {"clients", required_argument, nullptr, 'c'}, {"instances", required_argument, nullptr, 'i'},
        {"messages", required_argument, nullptr, 'm'}, {"window", required_argument, nullptr, 'w'},
        {"sources", required_argument, nullptr, 's'},  {"seed", required_argument, nullptr, 'S'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'c': o.clients = atoi(optarg); break;
        case 'i': o.instances = atoi(optarg); break;
        case 'm': o.messages = atoi(optarg); break;
        case 'w': o.window = atoi(optarg); break;
        case 's': o.sources = atoi(optarg); break;
        case 'S': o.seed = (unsigned)atoi(optarg); break;
        default:
            fprintf(stderr, "usage: bench_cluster [--clients N] [--instances 1-4] [--messages M] [--window W] "
                            "[--sources K] [--seed S]\n");
            return 64;
        }
    }
    // At most 200 sources keeps the last byte of the source address at 201 or below, so it cannot
    // carry into the next byte.
    if (o.clients < 4 || o.instances < 1 || o.instances > 4 || o.window < 1 || o.sources < 1 || o.sources > 200) {
        fprintf(stderr, "bench_cluster: bad options\n");
        return 64;
    }
    const char *redis_bin = access("/usr/bin/redis-server", X_OK) == 0 ? "/usr/bin/redis-server" : nullptr;
    if (!redis_bin) {
        printf("SKIPPED: needs redis-server\n");
        return 77;
    }
    // Each instance holds one descriptor per client it serves; the
    // instances inherit this limit (kest-signal raises its soft limit to it).
    const rlim_t per_instance = (rlim_t)((o.clients + o.instances - 1) / o.instances) + 256;
    if (!raise_descriptor_limit(std::max<rlim_t>(per_instance, CLIENTS_PER_PROCESS + 256))) {
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        fprintf(stderr,
                "bench_cluster: %d clients over %d instance(s) need %lu descriptors per instance; this process may "
                "have %lu (raising it needs CAP_SYS_RESOURCE)\n",
                o.clients, o.instances, (unsigned long)per_instance, (unsigned long)rl.rlim_max);
        return 1;
    }
    // The left side is the number of helpers: 49999 / 16000 = 3 for 50000 clients. Up to 62 are
    // let through, which keeps their slots, counted from 1, inside shared_counts::open.
    if ((o.clients - CLIENTS_PER_PROCESS + CLIENTS_PER_PROCESS - 1) / CLIENTS_PER_PROCESS >= 63) {
        fprintf(stderr, "bench_cluster: too many clients\n");
        return 64;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string signal_bin = std::string(KEST_BINARY_DIR) + "/lab/signal/kest-signal";

    const int redis_port = free_tcp_port();
    // Kept in the foreground so that the pid from fork stays the server's own; the memory and CPU
    // readings and the final kill all use it.
    pid_t redis = spawn({redis_bin, "--port", std::to_string(redis_port), "--bind", "127.0.0.1", "--save", "",
                         "--appendonly", "no", "--daemonize", "no"},
                        "bench-redis.log");
    if (!wait_accepts(redis_port, redis)) {
        fprintf(stderr, "bench_cluster: redis-server did not start\n");
        return 1;
    }
    std::vector<int> ports;
    std::vector<pid_t> inst;
    // Also used for the restart. The same port and instance id let the clients find the instance
    // again and let held_since recognise its entries. ports[k] must be filled in before the call.
    auto start_instance = [&](int k) {
        return spawn({signal_bin, "--port", std::to_string(ports[k]), "--bind", "127.0.0.1", "--quiet", "--redis",
                      "127.0.0.1:" + std::to_string(redis_port), "--instance-id", "i" + std::to_string(k)},
                     "bench-signal-" + std::to_string(k) + ".log");
    };
    for (int k = 0; k < o.instances; k++) {
        ports.push_back(free_tcp_port());
        inst.push_back(start_instance(k));
        if (!wait_accepts(ports[k], inst[k])) {
            fprintf(stderr, "bench_cluster: instance %d did not start\n", k);
            return 1;
        }
    }
    // Signals every server before waiting for any, so they shut down side by side. `inst` is
    // captured by reference, so a restarted instance is reached by its new pid.
    auto cleanup = [&] {
        for (pid_t p : inst)
            kill(p, SIGTERM);
        kill(redis, SIGTERM);
        for (pid_t p : inst)
            waitpid(p, nullptr, 0);
        waitpid(redis, nullptr, 0);
    };
    usleep(300000);
    redis_probe probe(redis_port);
    // Baselines, taken before the first client connects; the per-connection and per-id figures are
    // differences from them.
    std::vector<long> rss0;
    for (pid_t p : inst)
        rss0.push_back(status_kib(p, "VmRSS"));
    const long redis_rss0 = status_kib(redis, "VmRSS");
    const long long redis_mem0 = probe.used_memory();

    // The clients: this process holds the first slice (the relays run
    // between them), helper processes hold the rest, each under the
    // per-process descriptor limit.
    const int slice = std::min(o.clients, CLIENTS_PER_PROCESS);
    // A shared mapping stays one memory across fork, where an ordinary variable would become a
    // private copy in each helper. It starts out zeroed, so no helper sees a stop at first.
    auto *shared = static_cast<shared_counts *>(
        mmap(nullptr, sizeof(shared_counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    std::vector<pid_t> helpers;
    // For 50000 clients the parent keeps 0 to 15999 and three helpers begin at 16000, 32000 and
    // 48000, the last with 2000 clients. They are forked before the parent's own fleet exists and
    // so inherit none of its sockets.
    for (int lo = slice, w = 1; lo < o.clients; lo += CLIENTS_PER_PROCESS, w++) {
        const int hi = std::min(o.clients, lo + CLIENTS_PER_PROCESS);
        pid_t pid = fork();
        if (pid == 0) {
            fleet part(o, ports, lo, hi);
            // In effect without a time limit: run multiplies by 1000000, and half of INT64_MAX
            // leaves room to add the current time without overflow.
            part.run(INT64_MAX / 2000000, [&] {
                shared->open[w] = part.open_count();
                return shared->stop != 0;
            });
            _exit(0);
        }
        helpers.push_back(pid);
    }
    auto stop_helpers = [&] {
        shared->stop = 1;
        for (pid_t p : helpers)
            waitpid(p, nullptr, 0);
    };
    printf("clients %d over %d instance(s) (%d processes), Redis on 127.0.0.1:%d, %d source addresses\n", o.clients,
           o.instances, 1 + (int)helpers.size(), redis_port, o.sources);
    // This slice begins at 0, so local indexes are also node numbers; the relays below use them as
    // both.
    fleet f(o, ports, 0, slice);
    auto open_total = [&] {
        int n = f.open_count();
        for (size_t w = 1; w <= helpers.size(); w++)
            n += shared->open[w];
        return n;
    };
    int64_t t0 = now_ns();
    // Running out of time does not stop the bench; the result is printed and counts towards the
    // exit status.
    bool held = f.run(300000, [&] { return open_total() == o.clients; });
    const double connect_s = (double)(now_ns() - t0) / 1e9;
    // Every announce recorded: one key per id, and the generation counter.
    int64_t next_probe = 0;
    bool registered = f.run(120000, [&] {
        // Each question blocks the event loop until Redis answers, so they are spaced 100 ms
        // apart.
        if (now_ns() < next_probe)
            return false;
        next_probe = now_ns() + 100 * 1000000LL;
        return probe.integer("DBSIZE") >= o.clients + 1;
    });
    const double announce_s = (double)(now_ns() - t0) / 1e9;
    printf("connections held: %d of %d (%s), all connected in %.1f s, all announced in Redis in %.1f s (%s)\n",
           open_total(), o.clients, held ? "all" : "NOT all", connect_s, announce_s,
           registered ? "all" : "NOT all");
    // Waiting through run instead of sleeping keeps the sockets served and pings answered.
    f.run(1000, [] { return false; });  // settle
    for (int k = 0; k < o.instances; k++) {
        const long rss = status_kib(inst[k], "VmRSS");
        // How many client numbers leave remainder k: 10 clients over 3 instances give 4, 3 and 3.
        const int mine = (o.clients + o.instances - 1 - k) / o.instances;
        printf("instance %d: %d connections, RSS %ld KiB (%ld KiB before), %.2f KiB per connection\n", k, mine, rss,
               rss0[k], (double)(rss - rss0[k]) / mine);
    }
    const long redis_rss = status_kib(redis, "VmRSS");
    const long long redis_mem = probe.used_memory();
    printf("redis: RSS %ld KiB (%ld before), %.0f bytes per id; used_memory %.0f bytes per id\n", redis_rss,
           redis_rss0, (double)(redis_rss - redis_rss0) * 1024.0 / o.clients,
           (double)(redis_mem - redis_mem0) / o.clients);

    // Relays: from random senders to random receivers at `window` in flight.
    std::mt19937 rng(o.seed);
    // Only clients of this process can take part, because sending and receiving both go through
    // its fleet.
    std::vector<int> on0, on1;
    for (int i = 0; i < slice; i++) {
        if (f.instance_of(i) == 0)
            on0.push_back(i);
        else if (f.instance_of(i) == 1)
            on1.push_back(i);
    }
    // A closed loop: `window` messages go out first, then each delivery sends the next until
    // o.messages have been sent. A lost message is not replaced, so it leaves one fewer in flight
    // and the run goes on to its 120 s limit.
    auto relay_run = [&](const std::vector<int> &from, const std::vector<int> &to) {
        relay_result r;
        std::vector<double> lat;
        int sent = 0;
        auto send_one = [&] {
            int a = from[rng() % from.size()], b = to[rng() % to.size()];
            while (b == a)
                b = to[rng() % to.size()];
            // The send time travels inside the message and comes back to the same process, so
            // latency is taken on one clock.
            f.send(a, candidate(a, b, now_ns()));
            sent++;
        };
        f.on_message = [&](int, const std::string &msg) {
            int64_t stamp = stamp_of(msg);
            // Messages without a positive stamp are not relays of this bench and do not count.
            if (stamp <= 0)
                return;
            lat.push_back((double)(now_ns() - stamp) / 1e6);
            r.delivered++;
            if (sent < o.messages)
                send_one();
        };
        long cpu0 = cpu_ms(redis);
        for (pid_t p : inst)
            cpu0 += cpu_ms(p);
        int64_t start = now_ns();
        for (int k = 0; k < o.window && sent < o.messages; k++)
            send_one();
        f.run(120000, [&] { return r.delivered >= o.messages; });
        r.seconds = (double)(now_ns() - start) / 1e9;
        long cpu1 = cpu_ms(redis);
        for (pid_t p : inst)
            cpu1 += cpu_ms(p);
        r.cpu_ms = cpu1 - cpu0;
        r.rate = r.delivered / r.seconds;
        r.median_ms = percentile(lat, 0.5);
        r.p99_ms = percentile(lat, 0.99);
        // The handler refers to locals of this call. Clearing it first lets late messages drain
        // without being counted, and keeps it from outliving those locals.
        f.on_message = nullptr;
        f.run(300, [] { return false; });  // stragglers
        return r;
    };
    // CPU milliseconds become microseconds per relay: 1500 ms over 20000 deliveries are 75 us. The
    // max avoids dividing by zero when nothing arrived.
    auto report = [&](const char *what, const relay_result &r) {
        printf("%s: %d of %d delivered in %.2f s: %.0f relays/s, latency median %.2f ms, p99 %.2f ms, "
               "CPU %.1f us per relay (instances + redis)\n",
               what, r.delivered, o.messages, r.seconds, r.rate, r.median_ms, r.p99_ms,
               r.cpu_ms * 1000.0 / std::max(1, r.delivered));
    };
    relay_result same = relay_run(on0, on0);
    report("same-instance", same);
    if (o.instances >= 2) {
        relay_result cross = relay_run(on0, on1);
        report("cross-instance", cross);
        // Shows whether instance 1 alone performs like instance 0; the ratio below uses only the
        // instance 0 run.
        relay_result same2 = relay_run(on1, on1);
        report("same-instance (instance 1)", same2);
        printf("cross / same-instance: rate %.2f, median latency %.2f\n", cross.rate / same.rate,
               cross.median_ms / same.median_ms);
    }

    // Restart instance 0: its clients connect again (after the node's 2 s)
    // and announce; done when Redis holds each of them anew.
    long long gen_now = -1;
    {
        auto *r = static_cast<redisReply *>(redisCommand(probe.ctx, "GET kest-signal:generation"));
        if (r && r->type == REDIS_REPLY_STRING)
            gen_now = atoll(r->str);
        if (r)
            freeReplyObject(r);
    }
    const int moved = (o.clients + o.instances - 1) / o.instances;
    t0 = now_ns();
    // SIGKILL gives the instance no chance to tidy up. Waiting for it makes sure the old process
    // has released the port before the new one binds it.
    kill(inst[0], SIGKILL);
    waitpid(inst[0], nullptr, 0);
    inst[0] = start_instance(0);
    if (!wait_accepts(ports[0], inst[0])) {
        fprintf(stderr, "bench_cluster: instance 0 did not start again\n");
        stop_helpers();
        cleanup();
        return 1;
    }
    const double restart_s = (double)(now_ns() - t0) / 1e9;
    // This process's fleet did not run during the restart and still counts the dead connections as
    // open. Without first waiting for the total to fall, the next line would succeed at once on
    // that old count.
    f.run(5000, [&] { return open_total() < o.clients; });
    bool back = f.run(300000, [&] { return open_total() == o.clients; });
    const double reconnect_s = (double)(now_ns() - t0) / 1e9;
    next_probe = 0;
    bool again = f.run(120000, [&] {
        if (now_ns() < next_probe)
            return false;
        // Twice the earlier spacing, since this question makes Redis walk every node key.
        next_probe = now_ns() + 200 * 1000000LL;
        return probe.held_since("i0", gen_now) >= moved;
    });
    const double again_s = (double)(now_ns() - t0) / 1e9;
    printf("restart of instance 0 (%d clients): up again in %.2f s; all reconnected in %.1f s (%s), all announced "
           "again in Redis in %.1f s (%s) after the kill, the node's 2 s pause included\n",
           moved, restart_s, reconnect_s, back ? "all" : "NOT all", again_s, again ? "all" : "NOT all");
    stop_helpers();
    cleanup();
    // The four waits decide the status; relay figures are only reported.
    return held && registered && back && again ? 0 : 1;
}
