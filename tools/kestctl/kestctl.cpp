// kestctl: a controller for people and scripts. Builds one command, sends it
// to a node's command port as one datagram, prints the reply and exits with
// 0 for "r":"yes", 1 for "no", 2 when no reply came within 5 s. "watch" asks
// every second and redraws a live view of the node's tasks. --json prints
// each reply as one compact JSON document per line, for scripts.
#include <arpa/inet.h>
#include <ctype.h>
#include <jansson.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "common/resolve.h"
#include "engine/metainfo.h"
#include "tools/kestctl/watch.h"

namespace {

// Runs one of two paths, both chosen in main. A one-shot command goes through build_request into a
// JSON text, leaves as one datagram, and receive_reply and verdict turn the answer into the exit
// status. The watch command instead loops over exchange on a single socket and hands each reply to
// the parsers or to print_json_line. Both paths give receive_reply a buffer of kReplyMax + 1
// bytes, because it writes a terminator after the data and the JSON parsers read up to that. Bad
// arguments end the process inside bad_usage, so the argument helpers return only accepted values.
enum {
    kExitYes = 0,
    kExitNo = 1,
    kExitNoReply = 2,
    kExitUsage = 64,
    kReplyWaitMs = 5000,
    kReplyMax = 65536,
    kWatchPeriodMs = 1000,
};

// The caller picks the stream: requested help goes to stdout with status 0, while bad_usage sends
// it to stderr, so a script reading stdout never gets the help text after a mistake.
void usage(FILE *out)
{
    fprintf(out,
            "Usage: kestctl [--port N] [--host H] [--json] COMMAND [ARGS]\n"
            "\n"
            "Sends one command to a node's command port (default 127.0.0.1:9099) and prints\n"
            "the reply. Exit status: 0 the node said \"yes\", 1 it said \"no\", 2 no reply\n"
            "within 5 s, 64 bad usage. --json prints each reply as one JSON document on\n"
            "one line (watch: one line a second).\n"
            "\n"
            "Commands:\n"
            "  down -f FILE | -H HASH [-d DIR] [-t PASSES] [-e FLAG]\n"
            "                         start a task from a .torrent file, or by info hash\n"
            "  ask [-f FILE | -H HASH]  status of one task, or of all tasks\n"
            "  stat [-f FILE | -H HASH] status with peer counts (connected, downloading\n"
            "                         from, uploading to), state and rates, as JSON\n"
            "  del -f FILE | -H HASH    stop and close a task\n"
            "  peer -H HASH IP:PORT...  hand extra peer addresses to a task (no reply)\n"
            "  watch [-n FRAMES]        live view of all tasks, redrawn every second\n"
            "                         (-n: stop after that many; exit 2 when the last got no reply)\n"
            "\n"
            "Examples:\n"
            "  kestctl down -f /data/movie.torrent -d /data/cache -t 3600\n"
            "  kestctl down -H 0123456789abcdef0123456789abcdef01234567\n"
            "  kestctl ask\n"
            "  kestctl --json stat\n"
            "  kestctl ask -H 0123456789abcdef0123456789abcdef01234567\n"
            "  kestctl del -f /data/movie.torrent\n"
            "  kestctl watch\n"
            "  kestctl --port 19099 peer -H 0123456789abcdef0123456789abcdef01234567 10.0.0.7:9090\n");
}

// Being noreturn, it can stand where a value would otherwise be needed, as in peer_entry, whose
// later lines rely on the port and address having passed their checks. Half-built JSON objects are
// left to the process exit.
[[noreturn]] void bad_usage(const char *why)
{
    fprintf(stderr, "kestctl: %s\n", why);
    usage(stderr);
    exit(kExitUsage);
}

// Accepts the text only when strtoll consumes all of it: "90x" stops at the x and an empty string
// moves nothing, so both fail. On failure *out keeps its old value, which lets main keep its
// defaults.
bool parse_number(const char *text, long long *out)
{
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (end == text || *end != '\0')
        return false;
    *out = v;
    return true;
}

// "a.b.c.d:port" into the peer-list entry: "ip" holds the four address bytes
// in network order as a little-endian number (the node's in_addr value).
json_t *peer_entry(const char *text)
{
    std::string s(text);
    size_t colon = s.rfind(':');
    long long port;
    struct in_addr a;
    // The order matters: the colon must be known to exist before the text after it is parsed, and
    // port is read only once parse_number has set it. inet_pton takes dotted addresses only, so a
    // host name is refused here.
    if (colon == std::string::npos || !parse_number(s.c_str() + colon + 1, &port) || port < 1 || port > 65535
        || inet_pton(AF_INET, s.substr(0, colon).c_str(), &a) != 1)
        bad_usage("a peer is IP:PORT");
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&a.s_addr);
    uint32_t ip = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    json_t *o = json_object();
    json_object_set_new(o, "ip", json_integer(ip));
    json_object_set_new(o, "port", json_integer(port));
    return o;
}

// Builds the request of `cmd` from its arguments.
json_t *build_request(const std::string &cmd, const std::vector<std::string> &args)
{
    json_t *req = json_object();
    json_object_set_new(req, "q", json_string(cmd.c_str()));
    // Filled only for "peer", but created for each command so that the single json_decref at the
    // end fits all of them.
    json_t *peers = json_array();
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        // Guards each read of args[i + 1]. An option that comes last without its value matches no
        // branch and ends in the "unexpected argument" error.
        bool has_value = i + 1 < args.size();
        long long n;
        // The string options consume their value with ++i inside the branch. The numeric ones must
        // look at args[i + 1] first and step only after it parsed, so that a bad number falls
        // through with i still on the option and the error names "-t" or "-e". Giving an option
        // twice keeps the last value, since setting a key replaces it.
        if (a == "-f" && has_value)
            json_object_set_new(req, "f", json_string(args[++i].c_str()));
        else if (a == "-H" && has_value)
            json_object_set_new(req, "h", json_string(args[++i].c_str()));
        else if (a == "-d" && has_value && cmd == "down")
            json_object_set_new(req, "d", json_string(args[++i].c_str()));
        else if (a == "-t" && has_value && cmd == "down" && parse_number(args[i + 1].c_str(), &n) && n >= 0)
            json_object_set_new(req, "t", json_integer(n)), i++;
        else if (a == "-e" && has_value && cmd == "down" && parse_number(args[i + 1].c_str(), &n))
            json_object_set_new(req, "e", json_integer(n)), i++;
        else if (cmd == "peer" && !a.empty() && a[0] != '-')
            json_array_append_new(peers, peer_entry(a.c_str()));
        else
            bad_usage(("unexpected argument \"" + a + "\"").c_str());
    }
    bool named = json_object_get(req, "f") || json_object_get(req, "h");
    // "ask" and "stat" pass without a name, which is how they ask about all tasks.
    if (cmd == "down" || cmd == "del") {
        if (!named)
            bad_usage("give -f FILE or -H HASH");
    } else if (cmd == "peer") {
        if (!json_object_get(req, "h") || json_array_size(peers) == 0)
            bad_usage("peer needs -H HASH and at least one IP:PORT");
        // json_object_set takes its own reference, unlike the _new calls above. The json_decref
        // below therefore drops only the local one: the array lives on inside req for "peer" and
        // is freed for the other commands.
        json_object_set(req, "peer_list", peers);
    }
    json_decref(peers);
    return req;
}

// 0 for "yes", 1 for anything else. The all-tasks reply carries no "r";
// it is a successful answer.
int verdict(const char *reply)
{
    json_t *root = json_loads(reply, 0, nullptr);
    if (!root)
        return kExitNo;
    // Both lookups return borrowed references into root, so r must be used before root is
    // released.
    json_t *r = json_object_get(root, "r");
    json_t *tasks = json_object_get(root, "task_arry");
    // A reply may carry its "r" inside the first task: {"task_arry":[{"r":"no"}]} gives 1. With an
    // empty array both getters return null, r stays null and the result is 0.
    if (!r && json_is_array(tasks))
        r = json_object_get(json_array_get(tasks, 0), "r");
    int rc = kExitNo;
    if (json_is_string(r))
        rc = strcmp(json_string_value(r), "yes") == 0 ? kExitYes : kExitNo;
    else if (!r && json_is_array(tasks))
        rc = kExitYes;
    json_decref(root);
    return rc;
}

// The monotonic clock keeps deadlines and frame times right when the wall clock is set.
long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits for the node's answer on sock; false after kReplyWaitMs without one.
bool receive_reply(int sock, const struct sockaddr_in &to, std::vector<char> &reply, ssize_t *length)
{
    // The deadline is fixed once, so datagrams from other senders shorten the remaining wait
    // instead of restarting it.
    long long deadline = now_ms() + kReplyWaitMs;
    for (long long now; (now = now_ms()) < deadline;) {
        struct pollfd p = {sock, POLLIN, 0};
        // A timeout and an interrupted poll both return to the loop condition, which alone decides
        // whether time is up.
        if (poll(&p, 1, (int)(deadline - now)) <= 0)
            continue;
        struct sockaddr_in from;
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(sock, reply.data(), kReplyMax, 0, reinterpret_cast<struct sockaddr *>(&from), &len);
        // Only the node's own answer counts.
        if (n < 0 || from.sin_port != to.sin_port || from.sin_addr.s_addr != to.sin_addr.s_addr)
            continue;
        // n is at most kReplyMax, so the terminator fits in the extra byte the callers allocate.
        reply[(size_t)n] = '\0';
        *length = n;
        return true;
    }
    return false;
}

// Content size of the .torrent at path (cached), or -1 when it cannot be read
// from here (the node may name a file on another machine).
int64_t content_size(std::map<std::string, int64_t> &cache, const std::string &path)
{
    // Failures are remembered as -1 too, so watch tries each path once per run rather than once
    // per frame.
    auto it = cache.find(path);
    if (it != cache.end())
        return it->second;
    int64_t size = -1;
    if (!path.empty() && ks_check_file(path.c_str()) == 0) {
        // Zeroed memory leaves the two array pointers null until the parser sets them, and free
        // does nothing with a null pointer.
        tr_info_t *info = static_cast<tr_info_t *>(calloc(1, sizeof(tr_info_t)));
        if (info && tr_metainfoParse(info, path.c_str()) == 0)
            size = (int64_t)info->totalSize;
        if (info) {
            free(info->pieceHashes);
            free(info->files);
        }
        free(info);
    }
    cache[path] = size;
    return size;
}

// The reply as one compact JSON document and a newline; false when it is
// not JSON.
bool print_json_line(const char *reply)
{
    json_t *root = json_loads(reply, 0, nullptr);
    if (!root)
        return false;
    // Newlines inside strings are dumped as escapes, so the document stays on one line. Twelve
    // digits print 0.1 as 0.1; the library's default of 17 would give 0.10000000000000001.
    char *text = json_dumps(root, JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_ENCODE_ANY | JSON_REAL_PRECISION(12));
    json_decref(root);
    if (!text)
        return false;
    fputs(text, stdout);
    fputc('\n', stdout);
    free(text);
    return true;
}

// Sends one request and waits for its answer.
bool exchange(int sock, const struct sockaddr_in &to, const char *request, std::vector<char> &reply, ssize_t *n)
{
    // A failed send returns false at once, without the five-second wait.
    return sendto(sock, request, strlen(request), 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof to) >= 0
           && receive_reply(sock, to, reply, n);
}

// Asks the node for all tasks every second and redraws the view (on a
// terminal in place; otherwise frame after frame); with json, prints each
// reply as one line instead. "stat" first; a node that does not know it is
// asked with "ask" from then on (no peer counts then). frames 0 runs until
// killed.
int watch(int sock, const struct sockaddr_in &to, const std::string &where, long long frames, bool json)
{
    const bool tty = !json && isatty(STDOUT_FILENO);
    bool use_stat = true;
    std::map<std::string, int64_t> sizes;
    std::vector<char> reply(kReplyMax + 1);
    // Declared outside the loop because the exit status reports the last frame only.
    bool answered = false;
    long long due = now_ms();
    for (long long frame = 0; frames == 0 || frame < frames; frame++) {
        // One frame a second, however long the node took to answer.
        long long wait = due - now_ms();
        // With a reply after 300 ms the next frame waits about 700 ms. After a 5 s timeout due
        // lies in the past, so the following frames start without a pause until it has caught up.
        if (wait > 0)
            poll(nullptr, 0, (int)wait);
        due += kWatchPeriodMs;
        ssize_t n = 0;
        std::vector<kest_watch_task> tasks;
        int parsed = KEST_WATCH_BAD_REPLY;
        if (use_stat) {
            answered = exchange(sock, to, "{\"q\":\"stat\"}", reply, &n);
            parsed = answered ? kest_watch_parse_stat(reply.data(), &tasks) : KEST_WATCH_BAD_REPLY;
            // Clearing the flag lets the next block ask again within the same frame, so the switch
            // costs no frame. A missing reply counts as a bad reply, not an unknown command, and
            // leaves "stat" in use.
            if (parsed == KEST_WATCH_UNKNOWN_COMMAND)
                use_stat = false;
        }
        if (!use_stat) {
            answered = exchange(sock, to, "{\"q\":\"ask\"}", reply, &n);
            parsed = answered ? kest_watch_parse(reply.data(), &tasks) : KEST_WATCH_BAD_REPLY;
        }
        if (json) {
            if (!answered)
                fprintf(stderr, "kestctl: no reply from %s within 5 s\n", where.c_str());
            else if (!print_json_line(reply.data()))
                fprintf(stderr, "kestctl: the reply is not JSON: %s\n", reply.data());
            // Output to a pipe is buffered in blocks, so without the flush a reading script would
            // get its lines late and in bursts.
            fflush(stdout);
            continue;
        }
        time_t t = time(nullptr);
        char clock[16];
        strftime(clock, sizeof clock, "%H:%M:%S", localtime(&t));
        // On a terminal the escapes move the cursor home and clear the screen below it. The whole
        // frame is gathered in one string and written at once.
        std::string text = (tty ? "\33[H\33[J" : "") + std::string("node ") + where + "  " + clock + "\n";
        if (!answered)
            text += "  no reply within 5 s\n";
        else if (parsed == KEST_WATCH_NO_TASKS)
            text += "  no tasks\n";
        else if (parsed != KEST_WATCH_TASKS)
            text += "  unexpected reply: " + std::string(reply.data(), (size_t)n) + "\n";
        for (const kest_watch_task &task : tasks)
            text += "  " + kest_watch_line(task, task.size >= 0 ? task.size : content_size(sizes, task.file)) + "\n";
        fputs(text.c_str(), stdout);
        fflush(stdout);
    }
    return answered ? kExitYes : kExitNoReply;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string host = "127.0.0.1";
    long long port = 9099;
    bool json = false;
    int i = 1;
    // Stops at the first argument without a dash, so global options must come before the command;
    // "ask --port 1" is refused later by build_request.
    for (; i < argc && argv[i][0] == '-'; i++) {
        std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            usage(stdout);
            return 0;
        }
        if (opt == "--json") {
            json = true;
            continue;
        }
        if (i + 1 >= argc)
            bad_usage(("missing value of " + opt).c_str());
        if (opt == "--port") {
            if (!parse_number(argv[++i], &port) || port < 1 || port > 65535)
                bad_usage("the port is 1 to 65535");
        } else if (opt == "--host") {
            host = argv[++i];
        } else {
            bad_usage(("unknown option " + opt).c_str());
        }
    }
    if (i >= argc)
        bad_usage("no command");
    std::string cmd = argv[i++];
    if (cmd != "down" && cmd != "ask" && cmd != "stat" && cmd != "del" && cmd != "peer" && cmd != "watch")
        bad_usage(("unknown command " + cmd).c_str());
    long long frames = 0;
    if (cmd == "watch") {
        // Setting i to argc marks the arguments as used. A count of 0 is refused because watch
        // takes 0 to mean no limit, which is what leaving out -n gives.
        if (i + 2 == argc && strcmp(argv[i], "-n") == 0 && parse_number(argv[i + 1], &frames) && frames > 0)
            i = argc;
        else if (i != argc)
            bad_usage("watch takes only -n FRAMES (a positive count)");
        struct sockaddr_in to;
        if (kest_resolve_ipv4(host.c_str(), (int)port, &to) != 0) {
            fprintf(stderr, "kestctl: cannot resolve %s\n", host.c_str());
            return kExitUsage;
        }
        int sock = socket(AF_INET, SOCK_DGRAM, 0);
        if (sock < 0) {
            perror("kestctl: socket");
            return kExitNoReply;
        }
        int rc = watch(sock, to, host + ":" + std::to_string(port), frames, json);
        close(sock);
        return rc;
    }
    // The request is built before the host is resolved, so argument mistakes are reported without
    // touching the network.
    json_t *req = build_request(cmd, std::vector<std::string>(argv + i, argv + argc));
    char *text = json_dumps(req, JSON_COMPACT | JSON_PRESERVE_ORDER);
    json_decref(req);

    struct sockaddr_in to;
    if (kest_resolve_ipv4(host.c_str(), (int)port, &to) != 0) {
        fprintf(stderr, "kestctl: cannot resolve %s\n", host.c_str());
        return kExitUsage;
    }
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0 || sendto(sock, text, strlen(text), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) < 0) {
        perror("kestctl: send");
        return kExitNoReply;
    }
    free(text);
    // No answer is expected here, so status 0 means only that the datagram was sent.
    if (cmd == "peer") {
        close(sock);
        return kExitYes;
    }

    std::vector<char> reply(kReplyMax + 1);
    ssize_t n = 0;
    if (receive_reply(sock, to, reply, &n)) {
        close(sock);
        if (!json) {
            // Writes exactly the bytes received and adds no newline.
            fwrite(reply.data(), 1, (size_t)n, stdout);
        } else if (!print_json_line(reply.data())) {
            fprintf(stderr, "kestctl: the reply is not JSON: %s\n", reply.data());
            return kExitNo;
        }
        return verdict(reply.data());
    }
    fprintf(stderr, "kestctl: no reply from %s:%lld within 5 s\n", host.c_str(), port);
    close(sock);
    return kExitNoReply;
}
