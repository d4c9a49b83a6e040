// kest-monitor: the lab stand-in for the device's monitor process. Writes
// the port file, answers "method?partition" with the configured
// "storage_cache", and takes traffic messages on one port of 49193..49202,
// appending each "sb"/"rb" pair to a log file.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/listener.h>
#include <getopt.h>
#include <jansson.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

namespace {

// Upper limit in bytes for what one traffic connection may have waiting. Input of 1024 bytes is
// still examined; with 1025 the connection closes without a reply or a log line.
enum { kTrafficMax = 1024 };

// Filled by main from the options before any socket opens. The callbacks only read it.
struct config {
    // write_port_file also creates a file of this name plus ".tmp" beside it, so the folder must
    // exist and be writable.
    std::string port_file = "/etc/kest/kest_monitor/rpc_port.json";
    int rpc_port = 0;  // 0: any free port
    // Sent back as given, with no check that the folder exists. Left out of the options, the
    // answer holds an empty string.
    std::string storage_cache;
    int traffic_port = 49193;
    // Empty means that traffic messages are answered but not logged.
    std::string traffic_log;
    // The raw bytes sent back after a complete message. The default is a whole HTTP response with
    // no body; a value from the command line is sent as typed, with nothing added.
    std::string traffic_reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
};

config g_cfg;

void usage(const char *prog)
{
    printf("Usage: %s --storage-cache DIR [--port-file PATH] [--rpc-port N]\n"
           "          [--traffic-port 49193..49202] [--traffic-log FILE] [--traffic-reply TEXT]\n"
           "  Writes {\"rpc_port\":N} to PATH, answers GET /method?partition with\n"
           "  {\"storage_cache\":DIR}, and appends \"sb=<n> rb=<n>\" for each traffic message.\n",
           prog);
}

// The query is part of the comparison, so "/method" alone gets a 404, as does any method but GET.
// The answer is built anew per request from g_cfg.storage_cache.
void on_rpc(struct evhttp_request *req, void *)
{
    if (evhttp_request_get_command(req) != EVHTTP_REQ_GET
        || strcmp(evhttp_request_get_uri(req), "/method?partition") != 0) {
        evhttp_send_error(req, 404, "Not Found");
        return;
    }
    json_t *o = json_object();
    json_object_set_new(o, "storage_cache", json_string(g_cfg.storage_cache.c_str()));
    char *text = json_dumps(o, JSON_COMPACT);
    struct evbuffer *body = evbuffer_new();
    // Copies the text, which is why it can be freed once the reply is sent.
    evbuffer_add(body, text, strlen(text));
    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "application/json");
    evhttp_send_reply(req, 200, "OK", body);
    evbuffer_free(body);
    free(text);
    json_decref(o);
}

// Logs one pair if the message holds both counts as JSON integers, and does nothing otherwise.
// From `GET method {"sb":10,"rb":20}` the object starts at index 11, and the log gets "sb=10
// rb=20".
void log_traffic(const std::string &msg)
{
    size_t brace = msg.find('{');
    // With flags 0, jansson accepts one value with nothing but white space after it. A failure
    // gives null, and the jansson calls below take null: the look-ups return null, the integer
    // tests are false and the decref does nothing.
    json_t *o = brace == std::string::npos ? nullptr : json_loads(msg.c_str() + brace, 0, nullptr);
    // Borrowed from `o`, so sb and rb may be used only until the decref at the end.
    json_t *sb = json_object_get(o, "sb");
    json_t *rb = json_object_get(o, "rb");
    if (json_is_integer(sb) && json_is_integer(rb) && !g_cfg.traffic_log.empty()) {
        FILE *log = fopen(g_cfg.traffic_log.c_str(), "ab");
        if (log) {
            fprintf(log, "sb=%lld rb=%lld\n", (long long)json_integer_value(sb), (long long)json_integer_value(rb));
            fclose(log);
        }
    }
    json_decref(o);
}

// Becomes the write callback once the reply is queued. The connection closes only when the output
// buffer is empty, so that the reply is not cut short. Freeing the bufferevent closes the socket
// too, because of BEV_OPT_CLOSE_ON_FREE.
void close_after_write(struct bufferevent *bev, void *)
{
    if (evbuffer_get_length(bufferevent_get_output(bev)) == 0)
        bufferevent_free(bev);
}

void on_traffic_event(struct bufferevent *bev, short what, void *)
{
    // Covers a peer that leaves halfway through a message: what had arrived goes with the buffer
    // and is not logged.
    if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR))
        bufferevent_free(bev);
}

// A traffic message is one JSON object after "GET method "; it has no line
// end, so it is complete once its braces balance.
void on_traffic_read(struct bufferevent *bev, void *)
{
    struct evbuffer *in = bufferevent_get_input(bev);
    size_t len = evbuffer_get_length(in);
    if (len > kTrafficMax) {
        bufferevent_free(bev);
        return;
    }
    std::string msg(len, '\0');
    // A copy, not a removal. An incomplete message stays in the input buffer, and the next call
    // scans it again from the start together with the new bytes.
    evbuffer_copyout(in, &msg[0], len);
    // For `GET method {"a":{}}` the depth goes 1, 2, 1, 0 and the message is complete at the last
    // brace. The `opened` test keeps a "}" ahead of the first "{" from taking the depth below
    // zero.
    int depth = 0;
    bool opened = false, complete = false;
    for (char c : msg) {
        if (c == '{') {
            depth++;
            opened = true;
        } else if (c == '}' && opened && --depth == 0) {
            complete = true;
            break;
        }
    }
    if (!complete)
        return;
    // Takes out everything read so far, including bytes after the closing brace. log_traffic works
    // on the copy in msg.
    evbuffer_drain(in, len);
    log_traffic(msg);
    // One message per connection: the read callback is removed, so later input is ignored, and
    // close_after_write takes over to end the connection once the reply is out.
    bufferevent_setcb(bev, nullptr, close_after_write, on_traffic_event, nullptr);
    bufferevent_write(bev, g_cfg.traffic_reply.data(), g_cfg.traffic_reply.size());
}

void on_traffic_accept(struct evconnlistener *listener, evutil_socket_t fd, struct sockaddr *, int, void *)
{
    struct event_base *base = evconnlistener_get_base(listener);
    // BEV_OPT_CLOSE_ON_FREE gives the socket to the bufferevent, so the other callbacks need only
    // bufferevent_free to end the connection.
    struct bufferevent *bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
    bufferevent_setcb(bev, on_traffic_read, nullptr, on_traffic_event, nullptr);
    // A new bufferevent does not read until EV_READ is enabled, so without this line
    // on_traffic_read would not run.
    bufferevent_enable(bev, EV_READ | EV_WRITE);
}

void write_port_file(int port)
{
    // The text is written beside the target and renamed over it. Both names are in one folder, so
    // the rename is a single step, and a reader finds the old file or the complete new one, never
    // half of it.
    std::string tmp = g_cfg.port_file + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    // The tests run in order and stop at the first failure. fclose is checked as well, since
    // buffered text may reach the disk only then, and a failed write must not be renamed into
    // place.
    if (!f || fprintf(f, "{\"rpc_port\":%d}", port) < 0 || fclose(f) != 0
        || rename(tmp.c_str(), g_cfg.port_file.c_str()) != 0) {
        fprintf(stderr, "kest-monitor: cannot write %s\n", g_cfg.port_file.c_str());
        exit(1);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const struct option opts[] = {
        {"port-file", required_argument, nullptr, 'f'},    {"rpc-port", required_argument, nullptr, 'p'},
        {"storage-cache", required_argument, nullptr, 's'}, {"traffic-port", required_argument, nullptr, 't'},
        {"traffic-log", required_argument, nullptr, 'l'},   {"traffic-reply", required_argument, nullptr, 'r'},
        {"help", no_argument, nullptr, 'h'},                {nullptr, 0, nullptr, 0},
    };
    for (int c; (c = getopt_long(argc, argv, "f:p:s:t:l:r:h", opts, nullptr)) != -1;) {
        switch (c) {
        case 'f': g_cfg.port_file = optarg; break;
        case 'p': g_cfg.rpc_port = atoi(optarg); break;
        case 's': g_cfg.storage_cache = optarg; break;
        case 't': g_cfg.traffic_port = atoi(optarg); break;
        case 'l': g_cfg.traffic_log = optarg; break;
        case 'r': g_cfg.traffic_reply = optarg; break;
        case 'h': usage(argv[0]); return 0;
        default: usage(argv[0]); return 2;
        }
    }
    // Also catches text that is not a number, which atoi turns into 0. The check comes before any
    // socket is opened.
    if (g_cfg.traffic_port < 49193 || g_cfg.traffic_port > 49202) {
        fprintf(stderr, "kest-monitor: the traffic port must be within 49193..49202\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    struct event_base *base = event_base_new();

    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    // Loopback only, like the rpc server below: neither port can be reached from another machine.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)g_cfg.traffic_port);
    // LEV_OPT_REUSEABLE allows a restart to bind while old connections on the port are still
    // winding down. The 16 is the backlog of connections waiting to be accepted.
    struct evconnlistener *traffic =
        evconnlistener_new_bind(base, on_traffic_accept, nullptr, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, 16,
                                reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    if (!traffic) {
        fprintf(stderr, "kest-monitor: cannot listen on port %d\n", g_cfg.traffic_port);
        return 1;
    }

    struct evhttp *rpc = evhttp_new(base);
    // The variant that returns a handle is needed because the socket is asked for its port further
    // down.
    struct evhttp_bound_socket *bound = evhttp_bind_socket_with_handle(rpc, "127.0.0.1", (uint16_t)g_cfg.rpc_port);
    if (!bound) {
        fprintf(stderr, "kest-monitor: cannot listen on port %d\n", g_cfg.rpc_port);
        return 1;
    }
    evhttp_set_gencb(rpc, on_rpc, nullptr);
    struct sockaddr_in got;
    socklen_t len = sizeof got;
    // With --rpc-port 0 the kernel chooses the port, so the number must be read back from the
    // socket. The port file and the start line use this value, not the configured one.
    getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<struct sockaddr *>(&got), &len);
    int port = ntohs(got.sin_port);
    // Written last, so that a reader that sees the file finds both ports open.
    write_port_file(port);
    printf("kest-monitor: rpc port %d, traffic port %d\n", port, g_cfg.traffic_port);
    fflush(stdout);
    event_base_dispatch(base);
    // Reached only if the loop ends. The listener and the rpc server go before the base that their
    // events are registered with.
    evconnlistener_free(traffic);
    evhttp_free(rpc);
    event_base_free(base);
    return 0;
}
