// kest-signal's part in a cluster of instances over Redis: the presence of
// each announced id ("id -> instance", expiring unless announced again),
// one holder per id across instances, and the bus that carries a candidate
// message, unchanged, to the instance that holds its receiver. Everything
// runs on the server's libuv loop; nothing here waits for Redis.
#pragma once
#include <stdint.h>
#include <uv.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

struct redisAsyncContext;

struct signal_cluster_hooks {
    // A candidate message from another instance for an id held here.
    std::function<void(const std::string &to, const std::string &from, std::string text,
                       std::vector<size_t> frame_ends)>
        deliver;
    // The id was announced on another instance as generation gen: the local
    // holder goes, unless its own generation is newer.
    std::function<void(const std::string &id, uint64_t gen)> release;
    // The presence of the id announced on connection conn is recorded as
    // generation gen; gen 0: another instance holds the id (after Redis came
    // back), so the local holder goes.
    std::function<void(const std::string &id, uint64_t conn, uint64_t gen)> registered;
    // Calls the function for every id held here with its connection.
    std::function<void(const std::function<void(const std::string &id, uint64_t conn)> &)> each_local;
    // One log line; drop is true for drops and errors (kept by --quiet).
    std::function<void(bool drop, const std::string &line)> log;
};

// Outcome of routing a candidate message to another instance.
struct signal_route_result {
    bool relayed = false;
    std::string instance;  // the holder's instance when relayed
    const char *reason = "";  // why not
};

class signal_cluster {
public:
    // Presence lasts a little longer than a node's re-announce period (85 s).
    static const int PRESENCE_TTL_S = 95;
    // Bytes of candidate messages on their way through Redis, towards one id
    // and in all: the same bound as a local node's queue, and a cap on what
    // a stalled Redis can make an instance hold.
    static const size_t MAX_INFLIGHT_PER_ID = 1024 * 1024;
    static const size_t MAX_INFLIGHT = 16 * 1024 * 1024;

    signal_cluster() = default;
    signal_cluster(const signal_cluster &) = delete;
    signal_cluster &operator=(const signal_cluster &) = delete;
    ~signal_cluster();

    // Joins: connects to Redis at ip:port (retrying with a back-off while it
    // cannot) and listens on this instance's channel.
    void start(uv_loop_t *loop, const std::string &ip, int port, const std::string &instance,
               signal_cluster_hooks hooks);
    void stop();
    bool up() const { return up_; }

    // Records that conn announced id here; hooks.registered follows.
    void announce(const std::string &id, uint64_t conn);
    // The id's connection (generation gen) closed: its presence goes unless
    // a newer announce has replaced it.
    void forget(const std::string &id, uint64_t gen);
    // Sends a candidate message for `to` to the instance that holds it; done
    // runs once with the outcome (at once when it cannot be sent).
    void route(const std::string &to, const std::string &from, const std::string &text,
               const std::vector<size_t> &frame_ends, std::function<void(const signal_route_result &)> done);

    // Bus message codec, exposed for tests.
    static std::string encode_fields(const std::vector<std::string> &fields);
    static bool decode_fields(const char *data, size_t len, std::vector<std::string> *fields, size_t max_fields);

private:
    void connect();
    void lost(const char *why);
    void schedule_retry();
    void on_connected(redisAsyncContext *ac, int status);
    void on_disconnected(redisAsyncContext *ac);
    void on_bus(const char *data, size_t len);
    void register_again();
    void send_release(const std::string &holder, const std::string &id, uint64_t gen);
    void watchdog();
    static void on_connect_cb(const redisAsyncContext *ac, int status);
    static void on_disconnect_cb(const redisAsyncContext *ac, int status);
    static void on_timer_cb(uv_timer_t *t);

    uv_loop_t *loop_ = nullptr;
    std::string ip_;
    int port_ = 0;
    std::string instance_;
    signal_cluster_hooks hooks_;
    redisAsyncContext *cmd_ = nullptr;  // commands and scripts
    redisAsyncContext *sub_ = nullptr;  // the subscription to this instance's channel
    bool cmd_up_ = false, sub_up_ = false, up_ = false;
    bool stopping_ = false;
    bool reported_down_ = false;
    bool was_up_ = false;
    bool timer_started_ = false;
    uv_timer_t timer_ = {};
    uint64_t retry_at_ms_ = 0;  // 0: no retry waiting
    uint64_t backoff_ms_ = 0;
    uint64_t connecting_since_ms_ = 0;
    uint64_t last_reply_ms_ = 0;
    size_t pending_ = 0;  // commands sent on cmd_ without a reply yet
    std::unordered_map<std::string, size_t> inflight_;
    size_t inflight_total_ = 0;

    friend struct cluster_call;
};
