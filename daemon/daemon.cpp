#include "daemon/daemon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/settings.h"
#include "daemon/command.h"
#include "daemon/http.h"
#include "daemon/magnet.h"
#include "daemon/monitor.h"
#include "daemon/reply.h"
#include "daemon/report.h"
#include "daemon/state.h"
#include "daemon/task.h"
#include "daemon/zelstart.h"
#include "engine/bridge.h"
#include "engine/stat.h"
#include "zelconnect/zelconnect.h"

namespace {

const int kMaxTorrentArgs = 1024;
const int kStopPolls = 10;
const int kStopPollSeconds = 3;

struct options {
    bool help = false;
    bool debug = false;
    int bindPort = TR_DEFAULT_PORT;
    int uploadLimit = 20;
    long long waitTime = 0;
    const char *finish = nullptr;
    char magnet[KEST_PATH_MAX] = {};
    std::vector<const char *> torrents;
};

const char kShortOptions[] = "hisvep:t:d:n:z:y:m:u:f:";
const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"info", no_argument, nullptr, 'i'},
    {"scrape", no_argument, nullptr, 's'},
    {"verbose", no_argument, nullptr, 'v'},
    {"debug", no_argument, nullptr, 'e'},
    {"install_path", required_argument, nullptr, 'z'},
    {"cache_path", required_argument, nullptr, 'y'},
    {"download_dir", required_argument, nullptr, 'd'},
    {"super_ndoe", required_argument, nullptr, 'n'},
    {"time", required_argument, nullptr, 't'},
    {"magnet", required_argument, nullptr, 'm'},
    {"port", required_argument, nullptr, 'p'},
    {"upload", required_argument, nullptr, 'u'},
    {"finish", required_argument, nullptr, 'f'},
    {nullptr, 0, nullptr, 0},
};

// An argument with a blank counts only from after its first blank.
const char *after_first_blank(const char *arg)
{
    const char *blank = strchr(arg, ' ');
    return blank ? blank + 1 : arg;
}

void print_usage(const char *prog)
{
    printf("Usage: %s [options] file.torrent [options]\n\n"
           "Options:\n"
           "  -n, --super_ndoe     dht super node ip:port\n"
           "  -m, --magnet         super magnet link\n"
           "  -d, --download_dir   Where to save downloaded data\n"
           "  -h, --help           Print this help and exit\n"
           "  -i, --info           Print metainfo and exit\n"
           "  -s, --scrape         Print counts of seeders/leechers and exit\n"
           "  -v, --verbose <int>  Verbose level (0 to 2, default = 0)\n"
           "  -p, --port <int>     Port we should listen on (default = %d)\n"
           "  -u, --upload <int>   Maximum upload rate (-1 = no limit, default = 20)\n"
           "  -f, --finish <shell script> Command you wish to run on completion\n",
           prog, TR_DEFAULT_PORT);
}

// Copies an option value into a fixed field; an over-long value ends the
// process, because a cut path would name another folder.
void copy_option(char *dst, const char *value, const char *what)
{
    if (strlen(value) >= KEST_PATH_MAX) {
        fprintf(stderr, "%s is too long (at most %d characters)\n", what, KEST_PATH_MAX - 1);
        exit(1);
    }
    strcpy(dst, value);
}

// A decimal option value as an int; values beyond the int range are held
// at its ends, so that a huge -p stays invalid instead of wrapping into a
// valid port.
int int_option(const char *text)
{
    long long v = strtoll(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

// Parses the command line. -v ends the process here, before anything else.
void parse_options(int argc, char **argv, options *o)
{
    optind = 1;
    for (;;) {
        int c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (c == -1) {
            for (int i = optind; i < argc && (int)o->torrents.size() < kMaxTorrentArgs; i++)
                o->torrents.push_back(argv[i]);
            return;
        }
        switch (c) {
        case 'h': o->help = true; break;
        case 'i': case 's': case 'z': case 'y': break;
        case 'v':
            printf("106\n");
            exit(0);
        case 'e': o->debug = true; break;
        case 'd':
            copy_option(path_dir, after_first_blank(optarg), "download_dir");
            printf("\033[0;32;31mpath_dir =%s!\n\033[0m", path_dir);
            break;
        case 'n':
            // The super-node address is kept by nobody; a value without ':'
            // ends the parse, and the rest of the line is ignored.
            if (!strchr(optarg, ':'))
                return;
            break;
        case 't': o->waitTime = atoll(after_first_blank(optarg)); break;
        case 'm':
            copy_option(o->magnet, optarg, "magnet");
            printf("\33[0;32;31moptarg =%s!\n\33[0m", o->magnet);
            break;
        case 'p':
            o->bindPort = int_option(optarg);
            printf("bindPort = %d\n", o->bindPort);
            break;
        case 'u': o->uploadLimit = int_option(optarg); break;
        case 'f': o->finish = optarg; break;
        default:
            // Unknown option or missing argument: stop here.
            return;
        }
    }
}

void redirect_output_to_null()
{
    int fd = open("/dev/null", O_WRONLY);
    if (fd < 0)
        exit(1);
    fflush(stdout);
    fflush(stderr);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO)
        close(fd);
}

// Settles the download folder through the device's monitor when -d was not
// given; without an answer the process ends there.
void settle_download_folder()
{
    ks_get_cache_dir(path_dir);
}

void hand_off(const options &o)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        printf("l_sockfd=%d\n", sock);
        exit(0);
    }
    const char *folder = path_dir[0] ? path_dir : "./";
    char buf[KEST_HANDOFF_SIZE];
    for (const char *path : o.torrents) {
        if (kest_format_handoff(buf, folder, "f", path, o.waitTime) != 0) {
            fprintf(stderr, "Torrent path too long to hand over (%s)\n", path);
            continue;
        }
        ks_test(buf, sock);
    }
    char hash[41];
    if (o.magnet[0] && ks_magnetinfoParse(hash, o.magnet) == 0) {
        if (kest_format_handoff(buf, folder, "h", hash, o.waitTime) == 0)
            ks_test(buf, sock);
    }
    close(sock);
    exit(0);
}

void run_command_channel(void *)
{
    kest_udp_command();
}

void on_sigint(int)
{
    mustDie = 1;
}

void on_sigsegv(int)
{
    // Async-signal-safe only: no lock, no stdio, no clean-up.
    static const char msg[] = "sigHandler_sigsegv = sigHandler_sigsegv.\n";
    ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)ignored;
    _exit(1);
}

void install_signal_handlers()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigint;
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_sigsegv;
    sigaction(SIGSEGV, &sa, nullptr);
}

void raise_core_limit()
{
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = 2147483647;
    setrlimit(RLIMIT_CORE, &rl);
}

// Stops torrent i, waits up to 10 polls for the engine to finish the stop,
// then closes it (its successors move down one index).
void stop_and_close(int i)
{
    tr_torrentStop(h, i);
    for (int poll = 0; poll < kStopPolls; poll++) {
        tr_stat_t *st = nullptr;
        int n = tr_torrentStat(h, &st);
        bool inactive = i < n && (st[i].status & TR_STATUS_INACTIVE);
        free(st);
        if (inactive)
            break;
        sleep(kStopPollSeconds);
    }
    tr_torrentClose(h, i);
}

// The progress text of one record, padded with blanks to 79 characters.
// Records in no running state keep the previous text.
void format_progress(const tr_stat_t &st, char line[80])
{
    char text[80];
    if (st.status & TR_STATUS_CHECK)
        snprintf(text, sizeof text, "Checking files... %.2f %%", st.progress * 100.0);
    else if (st.status & TR_STATUS_DOWNLOAD)
        snprintf(text, sizeof text, "Progress: %.2f %%, %d peer%s, dl from %d (%.2f KB/s), ul to %d (%.2f KB/s)",
                 st.progress * 100.0, st.peersTotal, st.peersTotal == 1 ? "" : "s", st.peersUploading,
                 st.rateDownload, st.peersDownloading, st.rateUpload);
    else if (st.status & TR_STATUS_SEED)
        snprintf(text, sizeof text, "Seeding, uploading to %d of %d peer(s), %.2f KB/s", st.peersDownloading,
                 st.peersTotal, st.rateUpload);
    else
        return;
    snprintf(line, 80, "%-79s", text);
}

void run_completion_command(const char *finish)
{
    if (!finish)
        return;
    // The command is the operator's own, given on the command line.
    int rc = system(finish);
    (void)rc;
}

// One supervision pass over a fresh status snapshot.
void supervise(int pass, const char *finish, uint32_t sums[2], char line[80])
{
    tr_stat_t *s = nullptr;
    int n = tr_torrentStat(h, &s);
    for (int i = 0; i < n; i++) {
        if (pass % 5 == 0) {
            sums[0] += (uint32_t)s[i].uploaded;
            sums[1] += (uint32_t)s[i].downloaded;
        }
        if (pass % 60 == 0)
            kest_post_machine_report(&s[i], n);
        format_progress(s[i], line);
        fprintf(stderr, "\r%s", line);
        if (s[i].status & TR_STATUS_ERROR)
            fprintf(stderr, "\n%s\n", s[i].error);
        if (tr_getFinished(h, i)) {
            tr_setFinished(h, i, 0);
            run_completion_command(finish);
        }
    }
    free(s);
}

void supervision_loop(const char *finish)
{
    int pass = 0;
    uint32_t prev[2] = {0, 0};
    char line[80] = "";
    while (!mustDie) {
        g_usleep((gulong)kest_settings()->pass_ms * 1000);
        if (kest_get_torrent_count(h) == 0)
            continue;
        pass++;
        uint32_t sums[2] = {0, 0};
        supervise(pass, finish, sums, line);
        if (pass % 5 == 0) {
            set_bytes(sums[0] - prev[0], sums[1] - prev[1]);
            prev[0] = sums[0];
            prev[1] = sums[1];
        }
        int c = kest_check_outtime(h);
        if (c < 0)
            continue;
        stop_and_close(c);
        if (kest_get_torrent_count(h) == 0)
            exit(KEST_EXIT_OK);
    }
}

void shutdown_engine()
{
    fprintf(stderr, "\n");
    printf("\33[0;32;31mmustDie =%d!\n\33[0m", (int)mustDie);
    printf("\33[0;32;31mexit count = %d!\n\33[0m", kest_get_torrent_count(h));
    while (kest_get_torrent_count(h) > 0)
        stop_and_close(0);
    // The engine stops using connections first (its peers are gone, its
    // disconnect threads have ended), then the library goes; the links of
    // connections that the library released without telling the engine go
    // last.
    tr_close(h);
    h = nullptr;
    zel_shutdown(ks_get_ctx());
    ks_set_ctx(nullptr);
    ks_bridgeRelease();
    if (g_queued_packets) {
        g_async_queue_unref(g_queued_packets);
        g_queued_packets = nullptr;
    }
}

}  // namespace

int kest_format_handoff(char *buf, const char *folder, const char *key, const char *value, long long wait_time)
{
    memset(buf, 0, KEST_HANDOFF_SIZE);
    int n = snprintf(buf, KEST_HANDOFF_SIZE,
                     "{\n                \"q\":\"down\",\n                \"d\":\"%s\",\n                \"%s\":\"%s\",\n"
                     "                \"t\":%lld\n            }\n",
                     kest_json_escape(folder).c_str(), key, kest_json_escape(value).c_str(), wait_time);
    if (n < 0 || n >= KEST_HANDOFF_SIZE) {
        memset(buf, 0, KEST_HANDOFF_SIZE);
        return -1;
    }
    return 0;
}

int kest_check_exec(int port)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        printf("Could not create socket (%s)", strerror(errno));
        return -1;
    }
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons((uint16_t)port);
    int rc = bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    close(sock);
    if (rc != 0) {
        printf("Could not bind port11 %d\n", port);
        return 1;
    }
    return 0;
}

int ks_test(char *buf, int sock)
{
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((uint16_t)kest_settings()->command_port);
    sendto(sock, buf, KEST_HANDOFF_SIZE, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);

    // Only the running daemon's answer counts: wait for a datagram from the
    // command port, up to the time limit.
    uint64_t deadline = kest_now_ms() + KEST_HANDOFF_WAIT_MS;
    for (;;) {
        uint64_t now = kest_now_ms();
        if (now >= deadline)
            break;
        struct pollfd pfd = {sock, POLLIN, 0};
        if (poll(&pfd, 1, (int)(deadline - now)) <= 0)
            continue;
        char reply[KEST_HANDOFF_REPLY_MAX + 1];
        struct sockaddr_in from;
        socklen_t fromlen = sizeof from;
        ssize_t n = recvfrom(sock, reply, KEST_HANDOFF_REPLY_MAX, 0, reinterpret_cast<struct sockaddr *>(&from),
                             &fromlen);
        if (n < 0 || from.sin_port != to.sin_port || from.sin_addr.s_addr != to.sin_addr.s_addr)
            continue;
        reply[n] = '\0';
        printf("recv = %s\n", reply);
        fflush(stdout);
        return 0;
    }
    printf("recv timeout\n");
    fflush(stdout);
    return 0;
}

int main_do(int argc, char **argv)
{
    options o;
    parse_options(argc, argv, &o);
    // Before any thread can use libcurl.
    kest_http_global_init();
    if (!o.debug)
        redirect_output_to_null();
    settle_download_folder();

    if (kest_check_exec(kest_settings()->command_port) != 0)
        hand_off(o);
    if (o.help) {
        print_usage(argv[0]);
        return 0;
    }
    if (o.bindPort < 1 || o.bindPort > 65535) {
        printf("Invalid port '%d'\n", o.bindPort);
        return KEST_EXIT_FAILED_START;
    }
    raise_core_limit();
    h = tr_init();

    if (!o.torrents.empty()) {
        GAsyncQueue *q = ks_zel_init(h);
        if (q)
            g_queued_packets = q;
        for (const char *path : o.torrents) {
            if (tr_torrentInit(h, path) == TR_INIT_OK)
                handle_count++;
            else
                printf("Failed opening torrent file %s'\n", path);
        }
        kest_set_natinfo(h, type);
    }

    if (o.uploadLimit == 20)
        o.uploadLimit = -1;
    install_signal_handlers();
    tr_setBindPort(h, o.bindPort);
    tr_setUploadLimit(h, o.uploadLimit);

    for (int i = 0; i < handle_count; i++) {
        if (path_dir[0]) {
            // A folder that cannot be used (or lies among the resume files)
            // is a failed start.
            if (!kest_folder_can_be_opened(path_dir) || tr_pathInPrefsDirectory(path_dir)) {
                printf("No found dir \"%s\"\n", path_dir);
                return KEST_EXIT_FAILED_START;
            }
            tr_torrentSetFolder(h, i, path_dir);
        } else {
            tr_torrentSetFolder(h, i, ".");
        }
    }
    for (int i = 0; i < handle_count; i++) {
        if (o.waitTime)
            kest_set_time(h, i, (uint64_t)o.waitTime);
        tr_torrentStart(h, i);
    }
    tr_thread_t command_thread;
    tr_threadCreate(&command_thread, run_command_channel, nullptr);
    traffic_main(h);

    supervision_loop(o.finish);
    // The command and task threads use the handle that shutdown closes.
    kest_udp_command_stop();
    tr_threadJoin(&command_thread);
    shutdown_engine();
    return 0;
}
