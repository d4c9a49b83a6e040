// kest-api: the lab stand-in for the maker's API service. Serves the URL of
// a .torrent file by info hash ("/v4/node/torrent/<hash>"), the files
// themselves ("/files/<name>"), and takes machine reports (POST
// "/v1/node/machine" on the report port), appending each body to a log.
#include <ctype.h>
#include <dirent.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <getopt.h>
#include <jansson.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "engine/metainfo.h"

namespace {

// Defaults for a run with no options. main fills the single instance g_cfg while it reads the
// command line, before either server listens, and the handlers only read it after that.
struct config {
    std::string host = "127.0.0.1";
    int port = 7541;
    int report_port = 7542;
    // Joined to file names with "/" wherever a file is opened, so a relative path counts from the
    // working directory of the process.
    std::string dir = ".";
    // Empty means that reports are answered but not stored.
    std::string report_log;
};

config g_cfg;

void usage(const char *prog)
{
    printf("Usage: %s --dir DIR [--host H] [--port N] [--report-port N] [--report-log FILE]\n"
           "  Serves /v4/node/torrent/<hash> and /files/<name> from the .torrent files in DIR on\n"
           "  port N (default 7541), and appends machine reports posted to /v1/node/machine on the\n"
           "  report port (default 7542) to FILE.\n",
           prog);
}

// The text is copied into the buffer by its strlen, so the caller may free it as soon as this
// returns. evhttp_send_reply moves the contents of `body` into the response but leaves the buffer
// itself to its creator, hence the free after the send.
void reply_json(struct evhttp_request *req, int code, const char *reason, const char *json)
{
    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "application/json");
    struct evbuffer *body = evbuffer_new();
    evbuffer_add(body, json, strlen(json));
    evhttp_send_reply(req, code, reason, body);
    evbuffer_free(body);
}

// Reads exactly 20 bytes, high half first, and gives 40 lowercase digits: a byte of 0xAF becomes
// "af". The lower case matters because find_torrent compares the result with a lowercased request.
std::string hex_of(const uint8_t *hash)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 20; i++) {
        out += digits[hash[i] >> 4];
        out += digits[hash[i] & 15];
    }
    return out;
}

// The name of the .torrent file in the folder whose info hash is `hash`
// (hex, either case), or an empty string.
std::string find_torrent(const std::string &hash)
{
    std::string want = hash;
    for (char &c : want)
        c = (char)tolower((unsigned char)c);
    // The folder is read again for each lookup, with no index kept, so a .torrent file added or
    // removed while the server runs counts from the next request. The price is a parse of each
    // file up to the match.
    DIR *d = opendir(g_cfg.dir.c_str());
    if (!d)
        return "";
    std::string found;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // Nine is one character plus the eight of ".torrent". The test skips a file called just
        // ".torrent", and it runs first so that size() - 8 cannot wrap below zero for shorter
        // names such as "..".
        if (name.size() < 9 || name.compare(name.size() - 8, 8, ".torrent") != 0)
            continue;
        tr_info_t info;
        // Zeroed so that both pointers freed below are null, and their free does nothing, if the
        // parser fails before it sets them.
        memset(&info, 0, sizeof info);
        int rc = tr_metainfoParse(&info, (g_cfg.dir + "/" + name).c_str());
        // Freed before the result is looked at, so that failed, unmatched and matching files all
        // release their arrays on one path. info.hash is still read below.
        free(info.pieceHashes);
        free(info.files);
        if (rc == 0 && hex_of(info.hash) == want) {
            // The first match ends the scan. If two files carry the same info hash, the order of
            // readdir decides which name is returned.
            found = name;
            break;
        }
    }
    closedir(d);
    return found;
}

void on_torrent_lookup(struct evhttp_request *req, const char *hash)
{
    std::string name = find_torrent(hash);
    if (name.empty()) {
        reply_json(req, 404, "Not Found", "{\"error\":\"unknown torrent\"}");
        return;
    }
    json_t *o = json_object();
    std::string url = "http://" + g_cfg.host + ":" + std::to_string(g_cfg.port) + "/files/" + name;
    // The _new form takes over the reference to the string, so the one json_decref at the end
    // releases both values.
    json_object_set_new(o, "torrent", json_string(url.c_str()));
    // json_dumps hands back a malloc'd string that belongs to this function. It can go right after
    // reply_json, which keeps its own copy.
    char *text = json_dumps(o, JSON_COMPACT);
    reply_json(req, 200, "OK", text);
    free(text);
    json_decref(o);
}

// The name comes already percent-decoded from on_api, so the check sees the real characters:
// "/files/..%2Fx" arrives as "../x" and is refused for its slash. Decoding after the check would
// undo it.
void on_file(struct evhttp_request *req, const char *name)
{
    // Only plain names inside the folder.
    if (!*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        evhttp_send_error(req, 404, "Not Found");
        return;
    }
    FILE *f = fopen((g_cfg.dir + "/" + name).c_str(), "rb");
    if (!f) {
        evhttp_send_error(req, 404, "Not Found");
        return;
    }
    struct evbuffer *body = evbuffer_new();
    char buf[4096];
    size_t n;
    // Gathers the whole file in memory before the reply starts. A file of 10000 bytes comes as
    // 4096, 4096 and 1808, and the next fread returns 0 and ends the loop.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        evbuffer_add(body, buf, n);
    fclose(f);
    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "application/x-bittorrent");
    evhttp_send_reply(req, 200, "OK", body);
    evbuffer_free(body);
}

// Splits the path from any query, decodes it once and picks a handler by prefix. A URI that does
// not parse, an unknown path and a method other than GET all end in the same 404.
void on_api(struct evhttp_request *req, void *)
{
    const char *uri = evhttp_request_get_uri(req);
    struct evhttp_uri *parsed = evhttp_uri_parse(uri);
    const char *path = parsed ? evhttp_uri_get_path(parsed) : nullptr;
    // The 0 leaves "+" as it is, so a file name with a plus sign is not turned into one with a
    // space.
    char *decoded = path ? evhttp_uridecode(path, 0, nullptr) : nullptr;
    // An array rather than a pointer, so that sizeof gives the length with its end mark: 18 here,
    // and sizeof - 1 is the 17 characters to compare and then step over.
    const char kLookup[] = "/v4/node/torrent/";
    const char kFiles[] = "/files/";
    if (!decoded || evhttp_request_get_command(req) != EVHTTP_REQ_GET)
        evhttp_send_error(req, 404, "Not Found");
    else if (strncmp(decoded, kLookup, sizeof kLookup - 1) == 0)
        on_torrent_lookup(req, decoded + sizeof kLookup - 1);
    else if (strncmp(decoded, kFiles, sizeof kFiles - 1) == 0)
        on_file(req, decoded + sizeof kFiles - 1);
    else
        evhttp_send_error(req, 404, "Not Found");
    // Must come after the handlers, which were given pointers into this string. It is null when
    // the URI had no usable path, and free accepts that.
    free(decoded);
    if (parsed)
        evhttp_uri_free(parsed);
}

void on_report(struct evhttp_request *req, void *)
{
    // Compares the raw URI, so a report sent with a query string added gets a 404.
    if (evhttp_request_get_command(req) != EVHTTP_REQ_POST
        || strcmp(evhttp_request_get_uri(req), "/v1/node/machine") != 0) {
        evhttp_send_error(req, 404, "Not Found");
        return;
    }
    struct evbuffer *in = evhttp_request_get_input_buffer(req);
    size_t len = evbuffer_get_length(in);
    // Copied by length rather than as a C string, so zero bytes in a report reach the log too. An
    // empty body leaves just a line end there.
    std::string body(len, '\0');
    evbuffer_copyout(in, &body[0], len);
    if (!g_cfg.report_log.empty()) {
        // Opened and closed for each report, so every record is flushed before the reply, and a
        // log that was moved away is created anew. If it cannot be opened, the client still gets
        // code 0.
        FILE *log = fopen(g_cfg.report_log.c_str(), "ab");
        if (log) {
            fwrite(body.data(), 1, body.size(), log);
            fputc('\n', log);
            fclose(log);
        }
    }
    reply_json(req, 200, "OK", "{\"code\":0}");
}

// Called once per port with the same host. No paths are registered, so the general callback
// receives every request and does its own routing. A failed bind ends the process, so callers get
// a listening server or do not return.
struct evhttp *listen_http(struct event_base *base, int port, void (*cb)(struct evhttp_request *, void *))
{
    struct evhttp *http = evhttp_new(base);
    if (!http || evhttp_bind_socket(http, g_cfg.host.c_str(), (uint16_t)port) != 0) {
        fprintf(stderr, "kest-api: cannot listen on %s:%d\n", g_cfg.host.c_str(), port);
        exit(1);
    }
    evhttp_set_gencb(http, cb, nullptr);
    return http;
}

}  // namespace

int main(int argc, char **argv)
{
    const struct option opts[] = {
        {"dir", required_argument, nullptr, 'd'},       {"host", required_argument, nullptr, 'H'},
        {"port", required_argument, nullptr, 'p'},      {"report-port", required_argument, nullptr, 'r'},
        {"report-log", required_argument, nullptr, 'l'}, {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    for (int c; (c = getopt_long(argc, argv, "d:H:p:r:l:h", opts, nullptr)) != -1;) {
        switch (c) {
        case 'd': g_cfg.dir = optarg; break;
        case 'H': g_cfg.host = optarg; break;
        case 'p': g_cfg.port = atoi(optarg); break;
        case 'r': g_cfg.report_port = atoi(optarg); break;
        case 'l': g_cfg.report_log = optarg; break;
        case 'h': usage(argv[0]); return 0;
        default: usage(argv[0]); return 2;
        }
    }
    // Without this, writing to a connection that the client has closed could kill the process. Now
    // the write fails with an error that libevent handles.
    signal(SIGPIPE, SIG_IGN);
    struct event_base *base = event_base_new();
    struct evhttp *api = listen_http(base, g_cfg.port, on_api);
    struct evhttp *reports = listen_http(base, g_cfg.report_port, on_report);
    printf("kest-api: serving %s on %s:%d, reports on port %d\n", g_cfg.dir.c_str(), g_cfg.host.c_str(),
           g_cfg.port, g_cfg.report_port);
    // Output to a pipe is held back until flushed. As both ports are bound by now, whoever waits
    // for this line can connect at once.
    fflush(stdout);
    // Runs as long as events are pending, and the two listening sockets keep it so. The frees
    // below run only if the loop ends, servers first because their events belong to the base.
    event_base_dispatch(base);
    evhttp_free(api);
    evhttp_free(reports);
    event_base_free(base);
    return 0;
}
