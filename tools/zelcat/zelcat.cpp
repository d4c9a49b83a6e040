// zelcat: a diagnostic for people who run these devices.
//   zelcat --nat      the node's NAT type, public address and prediction port
//                     from the STUN servers (KEST_STUN_SERVERS), and the time
//                     the detection took;
//   zelcat --id ID    connects to node ID through the signaling server
//                     (KEST_SIGNAL_HOST, KEST_SIGNAL_PORT) and the connection
//                     library, prints the candidates of both ends, the time to
//                     connect and the path taken, then pipes standard input
//                     and output over the KCP stream;
//   zelcat --listen   waits for a connect from another node, then the same.
// Exit status: 0 success (a type found; connected and the stream ended), 1
// failure with the reason on standard error, 64 bad usage.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/settings.h"
#include "tools/zelcat/session.h"
#include "transport/ks_stun.h"

namespace {

enum {
    kExitOk = 0,
    kExitFailed = 1,
    kExitUsage = 64,
};

enum class mode { none, nat, id, listen };

struct options {
    mode what = mode::none;
    const char *node_id = nullptr;
    const char *self_id = nullptr;
    int wait_s = 0;
    bool verbose = false;
};

void usage(FILE *out)
{
    fprintf(out,
            "Usage: zelcat --nat [-v]\n"
            "       zelcat --id NODE_ID [--self ID] [-v]\n"
            "       zelcat --listen [--self ID] [--wait SECONDS] [-v]\n"
            "\n"
            "  --nat           detect the NAT type, the public address and the prediction port\n"
            "                  with the STUN servers of KEST_STUN_SERVERS (host:port,...)\n"
            "  --id NODE_ID    connect to the node aa:bb:cc:dd:ee:ff through the signaling server\n"
            "                  (KEST_SIGNAL_HOST, KEST_SIGNAL_PORT) and pipe standard input and\n"
            "                  output over the connection; what the connect found goes to\n"
            "                  standard error\n"
            "  --listen        wait for a connect from another zelcat, then the same\n"
            "  --self ID       this end's node id (default: KEST_MAC, else this host's MAC)\n"
            "  --wait SECONDS  with --listen: give up when no connect came in that time\n"
            "  -v, --verbose   show the library's debug lines (on standard error)\n"
            "\n"
            "Exit status: 0 success, 1 failure (the reason is printed), 64 bad usage.\n");
}

[[noreturn]] void bad_usage(const char *why)
{
    fprintf(stderr, "zelcat: %s\n", why);
    usage(stderr);
    exit(kExitUsage);
}

void set_mode(options *o, mode m)
{
    if (o->what != mode::none && o->what != m)
        bad_usage("give one of --nat, --id and --listen");
    o->what = m;
}

options parse_options(int argc, char **argv)
{
    static const struct option longopts[] = {
        {"nat", no_argument, nullptr, 'n'},         {"id", required_argument, nullptr, 'i'},
        {"listen", no_argument, nullptr, 'l'},      {"self", required_argument, nullptr, 's'},
        {"wait", required_argument, nullptr, 'w'},  {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},        {nullptr, 0, nullptr, 0},
    };
    options o;
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, "vh", longopts, nullptr)) != -1) {
        switch (c) {
        case 'n': set_mode(&o, mode::nat); break;
        case 'i': set_mode(&o, mode::id); o.node_id = optarg; break;
        case 'l': set_mode(&o, mode::listen); break;
        case 's': o.self_id = optarg; break;
        case 'w': {
            char *end = nullptr;
            long w = strtol(optarg, &end, 10);
            if (!end || *end || w <= 0 || w > 86400)
                bad_usage("--wait takes a number of seconds from 1 to 86400");
            o.wait_s = (int)w;
            break;
        }
        case 'v': o.verbose = true; break;
        case 'h': usage(stdout); exit(kExitOk);
        default: bad_usage("unknown option or missing value");
        }
    }
    if (optind < argc)
        bad_usage("unexpected argument");
    if (o.what == mode::none)
        bad_usage("nothing to do");
    if (o.node_id && (!o.node_id[0] || strlen(o.node_id) > 31))
        bad_usage("a node id has 1 to 31 characters");
    if (o.self_id && (!o.self_id[0] || strlen(o.self_id) > 31))
        bad_usage("--self takes 1 to 31 characters");
    if ((o.self_id || o.wait_s) && o.what == mode::nat)
        bad_usage("--self and --wait go with --id or --listen");
    if (o.wait_s && o.what != mode::listen)
        bad_usage("--wait goes with --listen");
    return o;
}

// The library prints debug lines on standard output; unless asked for they
// go to /dev/null while it runs, and zelcat's own lines keep the real one.
class quiet_stdout {
public:
    explicit quiet_stdout(bool keep)
    {
        if (keep)
            return;
        fflush(stdout);
        saved_ = dup(1);
        int null = open("/dev/null", O_WRONLY);
        if (saved_ >= 0 && null >= 0)
            dup2(null, 1);
        if (null >= 0)
            close(null);
    }
    ~quiet_stdout()
    {
        if (saved_ < 0)
            return;
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }
    quiet_stdout(const quiet_stdout &) = delete;
    quiet_stdout &operator=(const quiet_stdout &) = delete;

private:
    int saved_ = -1;
};

int detect_nat(bool verbose)
{
    zel_gather_result_t r;
    uint64_t start = kest_now_ms();
    {
        quiet_stdout quiet(verbose);
        zel_stun_gather(&r);
    }
    uint64_t took = kest_now_ms() - start;
    if (r.socket >= 0)
        close(r.socket);
    printf("nat type: %d %s\n", r.type, zel_nat_label(r.type));
    if (r.type < ZEL_NAT_BLOCKED) {
        printf("public address: %s:%u\n", r.public_addr, (unsigned)r.public_port);
        printf("local address: %s:%u\n", r.local_addr, (unsigned)r.local_port);
    }
    printf("prediction port: %u\n", (unsigned)r.prediction_port);
    printf("time: %llu ms\n", (unsigned long long)took);
    fflush(stdout);
    int servers = kest_settings()->stun_count;
    if (r.type == ZEL_NAT_BLOCKED) {
        fprintf(stderr, "zelcat: no STUN server answered (%d tried; see KEST_STUN_SERVERS)\n", servers);
        return kExitFailed;
    }
    if (r.type == ZEL_NAT_ERROR) {
        fprintf(stderr,
                "zelcat: NAT detection failed: no server gave a usable answer with a second address "
                "(%d tried; run with -v for details)\n",
                servers);
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv)
{
    options o = parse_options(argc, argv);
    switch (o.what) {
    case mode::nat:
        return detect_nat(o.verbose);
    case mode::id:
    case mode::listen: {
        zelcat_session_options so;
        so.peer_id = o.what == mode::id ? o.node_id : nullptr;
        so.self_id = o.self_id;
        so.wait_s = o.wait_s;
        so.verbose = o.verbose;
        return zelcat_run_session(&so) == 0 ? kExitOk : kExitFailed;
    }
    case mode::none:
        break;
    }
    return kExitUsage;
}
