/*
 * Records in Redis which instance holds which id and passes messages between instances over
 * publish/subscribe. One connection carries commands and a second the subscription to this
 * instance's channel; up_ is set only when both are ready. Failures of either end in lost(), which
 * drops both and sets a retry time that the timer's watchdog acts on. A routed message is
 * published to the holder's channel, where on_bus decodes it and calls the hooks. Everything runs
 * on the libuv loop's thread and nothing is locked.
 */
#include "lab/signal/signal_cluster.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <hiredis/adapters/libuv.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char NODE_KEY[] = "kest-signal:node:";
// One counter serves all ids, so a later registration gets a higher generation whichever id or
// instance it is for.
const char GEN_KEY[] = "kest-signal:generation";
const char CHANNEL[] = "kest-signal:instance:";
const size_t MAX_BUS_MESSAGE = 64 * 1024 + 4096;  // a message and its routing fields
const uint64_t TICK_MS = 250;
const uint64_t FIRST_BACKOFF_MS = 250;
const uint64_t MAX_BACKOFF_MS = 8000;
const uint64_t STALL_MS = 5000;  // a connect or a reply that takes longer means Redis is lost

// Records "id -> instance generation" and returns {generation, previous
// value}. ARGV[3] "keep" (registering again after Redis was lost) leaves an
// entry of another instance alone and returns generation 0 with it.
const char ANNOUNCE_SCRIPT[] =
    "local old = redis.call('GET', KEYS[1]) or ''\n"
    "if ARGV[3] == 'keep' and old ~= '' and string.sub(old, 1, #ARGV[1] + 1) ~= ARGV[1] .. ' ' then\n"
    "  return {0, old}\n"
    "end\n"
    "local g = redis.call('INCR', KEYS[2])\n"
    "redis.call('SET', KEYS[1], ARGV[1] .. ' ' .. g, 'EX', tonumber(ARGV[2]))\n"
    "return {g, old}\n";

// Deletes the presence only while it is still the given one.
const char FORGET_SCRIPT[] =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end\n"
    "return 0\n";

// Publishes the message on the channel of the instance holding the id:
// {instance, receivers}, or nil for an unknown id.
const char ROUTE_SCRIPT[] =
    "local v = redis.call('GET', KEYS[1])\n"
    "if not v then return false end\n"
    "local inst = string.match(v, '^(.*) %d+$')\n"
    "if not inst then return false end\n"
    "return {inst, redis.call('PUBLISH', ARGV[1] .. inst, ARGV[2])}\n";

uint64_t now_ms(uv_loop_t *loop)
{
    // uv_now returns a time cached by the loop; without the update, a long callback would make
    // deadlines start in the past.
    uv_update_time(loop);
    return uv_now(loop);
}

std::string instance_of(const std::string &presence)
{
    // The generation has no space in it, so the last space is the divider even if the instance
    // name has some: "eu west 12" gives "eu west".
    size_t space = presence.rfind(' ');
    return space == std::string::npos ? std::string() : presence.substr(0, space);
}

std::string reply_text(const redisReply *r)
{
    return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) ? std::string(r->str, r->len)
                                                                                 : std::string();
}

long long reply_int(const redisReply *r)
{
    // -1 lies below every real generation and receiver count, so callers catch a missing or odd
    // reply with one test against zero.
    return r && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
}

// Reads the comma-separated end offsets of a message's frames. They must rise strictly and the
// last must equal size: for size 7, "3,7" gives {3, 7}, while "3,3" and "3,6" are refused. An
// empty list is refused too.
bool parse_frame_ends(const std::string &text, size_t size, std::vector<size_t> *ends)
{
    size_t pos = 0, last = 0;
    while (pos < text.size()) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        char *end = nullptr;
        unsigned long v = strtoul(item.c_str(), &end, 10);
        // With last starting at 0, v <= last also refuses a first frame of no bytes.
        if (item.empty() || *end || v <= last || v > size || ends->size() >= size)
            return false;
        ends->push_back((size_t)v);
        last = (size_t)v;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return !ends->empty() && ends->back() == size;
}

}  // namespace

// One command's completion; the reply is null when the connection went.
struct cluster_call {
    // The call is made by send and deleted by callback, or by send itself if hiredis refuses the
    // command.
    signal_cluster *cluster;
    std::function<void(redisReply *)> done;
    bool counted;  // sent on cmd_, so counted in pending_

    static void callback(redisAsyncContext *, void *reply, void *privdata)
    {
        auto *call = static_cast<cluster_call *>(privdata);
        signal_cluster *c = call->cluster;
        // lost() sets pending_ to zero, and hiredis puts off a free asked for inside a callback,
        // so completions can still arrive after the reset; the test keeps the count from going
        // below zero.
        if (call->counted && c->pending_ > 0)
            c->pending_--;
        // A null reply is no sign of life from Redis, so it leaves the watchdog's clock alone.
        if (reply)
            c->last_reply_ms_ = now_ms(c->loop_);
        call->done(static_cast<redisReply *>(reply));
        delete call;
    }

    // Sends argv on the command connection; done runs with null at once
    // when it cannot be sent.
    static void send(signal_cluster *c, const std::vector<std::string> &args, std::function<void(redisReply *)> done)
    {
        if (!c->cmd_ || !c->cmd_up_) {
            done(nullptr);
            return;
        }
        // Arguments go with their lengths, so they may hold spaces or zero bytes. The pointers
        // need only last until redisAsyncCommandArgv returns, as it copies the command into its
        // own buffer.
        std::vector<const char *> argv;
        std::vector<size_t> lens;
        for (const std::string &a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        auto *call = new cluster_call{c, std::move(done), true};
        // After an idle minute the last reply is 60 s old; without this restart the watchdog would
        // take the first new command for a stall at its next tick.
        if (c->pending_ == 0)
            c->last_reply_ms_ = now_ms(c->loop_);
        c->pending_++;
        // callback does not run for a refused command, so its count, completion and deletion are
        // settled here.
        if (redisAsyncCommandArgv(c->cmd_, callback, call, (int)argv.size(), argv.data(), lens.data()) != REDIS_OK) {
            c->pending_--;
            call->done(nullptr);
            delete call;
        }
    }
};

signal_cluster::~signal_cluster()
{
    stop();
}

// Writes each field as its length, a colon and its bytes, so no byte needs escaping: {"R", "ab",
// "7"} becomes "1:R2:ab1:7".
std::string signal_cluster::encode_fields(const std::vector<std::string> &fields)
{
    std::string out;
    for (const std::string &f : fields) {
        out += std::to_string(f.size());
        out += ':';
        out += f;
    }
    return out;
}

// Reverses encode_fields, appending to fields. Empty input succeeds with no fields, and a refusal
// may leave those read so far, so callers must check the result before using them.
bool signal_cluster::decode_fields(const char *data, size_t len, std::vector<std::string> *fields, size_t max_fields)
{
    size_t pos = 0;
    while (pos < len) {
        if (fields->size() == max_fields)
            return false;
        size_t n = 0, digits = 0;
        // Seven digits keep n below ten million, so it cannot overflow; an eighth is then found
        // where the colon should be and refused.
        while (pos < len && data[pos] >= '0' && data[pos] <= '9' && digits < 7) {
            n = n * 10 + (size_t)(data[pos++] - '0');
            digits++;
        }
        // pos >= len is tested before the subtraction, which would otherwise wrap. For "5:abc", n
        // is 5 but only 3 bytes follow the colon, so it is refused.
        if (digits == 0 || pos >= len || data[pos] != ':' || n > len - pos - 1)
            return false;
        pos++;
        fields->emplace_back(data + pos, n);
        pos += n;
    }
    return true;
}

// The instance name is both the channel listened on and the holder stored for each id, so two
// processes sharing one would receive each other's messages. The hooks are set before connect(),
// which may already log a failure.
void signal_cluster::start(uv_loop_t *loop, const std::string &ip, int port, const std::string &instance,
                           signal_cluster_hooks hooks)
{
    loop_ = loop;
    ip_ = ip;
    port_ = port;
    instance_ = instance;
    hooks_ = std::move(hooks);
    uv_timer_init(loop_, &timer_);
    timer_.data = this;
    // Running before the first connect, the timer also retries when that attempt fails.
    uv_timer_start(&timer_, on_timer_cb, TICK_MS, TICK_MS);
    timer_started_ = true;
    connect();
}

void signal_cluster::stop()
{
    // Makes a second stop, or one before start, do nothing, so the destructor can call it in
    // either case.
    if (stopping_ || !loop_)
        return;
    stopping_ = true;
    if (timer_started_) {
        uv_timer_stop(&timer_);
        uv_close(reinterpret_cast<uv_handle_t *>(&timer_), nullptr);
        timer_started_ = false;
    }
    // The members are cleared before the frees because redisAsyncFree completes waiting commands
    // with null; a completion that tries to send again then finds no connection.
    redisAsyncContext *cmd = cmd_, *sub = sub_;
    cmd_ = sub_ = nullptr;
    cmd_up_ = sub_up_ = up_ = false;
    if (cmd)
        redisAsyncFree(cmd);
    if (sub)
        redisAsyncFree(sub);
}

void signal_cluster::connect()
{
    // Must be cleared, or the next tick would connect again and schedule_retry would ignore a
    // failure of this attempt.
    retry_at_ms_ = 0;
    connecting_since_ms_ = now_ms(loop_);
    cmd_ = redisAsyncConnect(ip_.c_str(), port_);
    // A connection that has subscribed takes hardly any other commands, hence the second one.
    sub_ = redisAsyncConnect(ip_.c_str(), port_);
    for (redisAsyncContext *ac : {cmd_, sub_}) {
        if (!ac || ac->err) {
            // Either failure gives up both connections, since lost() frees whichever was made.
            lost(ac ? ac->errstr : "out of memory");
            return;
        }
        ac->data = this;
        redisLibuvAttach(ac, loop_);
        redisAsyncSetConnectCallback(ac, on_connect_cb);
        redisAsyncSetDisconnectCallback(ac, on_disconnect_cb);
    }
    const std::string channel = CHANNEL + instance_;
    const char *argv[] = {"SUBSCRIBE", channel.c_str()};
    const size_t lens[] = {9, channel.size()};
    // hiredis holds the command until the connection is made, and keeps its callback for the
    // messages that follow on the channel.
    redisAsyncCommandArgv(
        sub_,
        [](redisAsyncContext *ac, void *r, void *) {
            auto *c = static_cast<signal_cluster *>(ac->data);
            auto *reply = static_cast<redisReply *>(r);
            // The data is null once lost() has let go of the context. Both kinds handled below
            // have three elements: kind, channel, and a count or payload.
            if (!c || !reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != 3)
                return;
            const std::string kind = reply_text(reply->element[0]);
            if (kind == "subscribe") {
                // The subscription's confirmation counts, not the connect: ids are then announced
                // only once messages for them can arrive here.
                c->sub_up_ = true;
                c->on_connected(ac, REDIS_OK);
            } else if (kind == "message" && reply->element[2]->type == REDIS_REPLY_STRING) {
                c->on_bus(reply->element[2]->str, reply->element[2]->len);
            }
        },
        nullptr, 2, argv, lens);
}

void signal_cluster::on_connect_cb(const redisAsyncContext *ac, int status)
{
    auto *c = static_cast<signal_cluster *>(ac->data);
    if (c)
        c->on_connected(const_cast<redisAsyncContext *>(ac), status);
}

void signal_cluster::on_disconnect_cb(const redisAsyncContext *ac, int)
{
    auto *c = static_cast<signal_cluster *>(ac->data);
    if (c)
        c->on_disconnected(const_cast<redisAsyncContext *>(ac));
}

// Runs when each connection is made or fails, and again when the subscription is confirmed; the
// last missing piece brings the cluster up.
void signal_cluster::on_connected(redisAsyncContext *ac, int status)
{
    if (status != REDIS_OK) {
        // hiredis frees a context whose connect failed.
        if (ac == cmd_)
            cmd_ = nullptr;
        if (ac == sub_)
            sub_ = nullptr;
        // The pointer was cleared above so that lost() does not free the context a second time;
        // errstr stays readable until this callback returns.
        lost(ac->errstr[0] ? ac->errstr : "cannot connect");
        return;
    }
    if (ac == cmd_)
        cmd_up_ = true;
    if (up_ || !cmd_up_ || !sub_up_)
        return;
    up_ = true;
    connecting_since_ms_ = 0;
    // Only a full join resets the backoff, so a Redis that accepts connections but never confirms
    // the subscription is still retried ever more slowly.
    backoff_ms_ = 0;
    last_reply_ms_ = now_ms(loop_);
    if (reported_down_ || !was_up_)
        hooks_.log(reported_down_, "cluster: redis " + ip_ + ":" + std::to_string(port_) +
                                       (was_up_ || reported_down_ ? " reachable again" : " joined") +
                                       ", instance \"" + instance_ + "\"");
    reported_down_ = false;
    was_up_ = true;
    // Also covers ids that arrived while Redis was away, which announce() had skipped.
    register_again();
}

void signal_cluster::on_disconnected(redisAsyncContext *ac)
{
    // hiredis frees the context after this callback.
    if (ac == cmd_)
        cmd_ = nullptr;
    // With its own pointer cleared, the closing context is left to hiredis, and lost() frees only
    // the other one.
    if (ac == sub_)
        sub_ = nullptr;
    if (!stopping_)
        lost("connection closed");
}

void signal_cluster::lost(const char *why)
{
    // Cleared before the frees below, so that completions run by them cannot send on a dying
    // connection.
    up_ = cmd_up_ = sub_up_ = false;
    // One log line per outage, however many retries fail. It is written before the frees because
    // why may point into a context.
    if (!reported_down_) {
        reported_down_ = true;
        hooks_.log(true, "cluster: redis " + ip_ + ":" + std::to_string(port_) + " unreachable (" + why +
                             "): serving the ids held here, retrying");
    }
    redisAsyncContext *cmd = cmd_, *sub = sub_;
    cmd_ = sub_ = nullptr;
    if (cmd) {
        // Null data makes the connection callbacks ignore this context, so freeing it does not
        // lead back into lost(). Waiting commands still complete with null, as they hold their own
        // pointer to the cluster.
        cmd->data = nullptr;
        redisAsyncFree(cmd);
    }
    if (sub) {
        sub->data = nullptr;
        redisAsyncFree(sub);
    }
    pending_ = 0;
    schedule_retry();
}

void signal_cluster::schedule_retry()
{
    // A retry already set stands, so several failures of one attempt lengthen the backoff once.
    if (stopping_ || retry_at_ms_)
        return;
    // Waits 250, 500, 1000, 2000, 4000 and then 8000 ms between attempts.
    backoff_ms_ = backoff_ms_ ? std::min(backoff_ms_ * 2, MAX_BACKOFF_MS) : FIRST_BACKOFF_MS;
    retry_at_ms_ = now_ms(loop_) + backoff_ms_;
    connecting_since_ms_ = 0;
}

void signal_cluster::on_timer_cb(uv_timer_t *t)
{
    static_cast<signal_cluster *>(t->data)->watchdog();
}

// Zero in retry_at_ms_ or connecting_since_ms_ means that the deadline is not set. The stall tests
// catch a peer that vanished without closing the connection, which raises no disconnect event. An
// idle connection is not probed, so its loss shows only after the next command.
void signal_cluster::watchdog()
{
    const uint64_t now = now_ms(loop_);
    if (retry_at_ms_ && now >= retry_at_ms_) {
        connect();
        return;
    }
    if (!up_ && connecting_since_ms_ && now - connecting_since_ms_ > STALL_MS)
        lost("connect timed out");
    else if (up_ && pending_ > 0 && now - last_reply_ms_ > STALL_MS)
        lost("no reply for 5 s");
}

void signal_cluster::register_again()
{
    if (!hooks_.each_local)
        return;
    // The ids are copied first, so that each_local has finished its walk before any command or
    // hook runs.
    std::vector<std::pair<std::string, uint64_t>> held;
    hooks_.each_local([&held](const std::string &id, uint64_t conn) { held.emplace_back(id, conn); });
    for (const auto &h : held) {
        const std::string id = h.first;
        const uint64_t conn = h.second;
        // "keep" lets an id that moved to another instance during the outage stay there, instead
        // of being pulled back by this older connection.
        cluster_call::send(this,
                           {"EVAL", ANNOUNCE_SCRIPT, "2", NODE_KEY + id, GEN_KEY, instance_,
                            std::to_string(PRESENCE_TTL_S), "keep"},
                           [this, id, conn](redisReply *r) {
                               // Generation 0 is passed on as well: it tells the hook that another
                               // instance holds the id. An odd integer reply becomes 0 too.
                               if (r && r->type == REDIS_REPLY_ARRAY && r->elements == 2)
                                   hooks_.registered(id, conn, (uint64_t)std::max(0LL, reply_int(r->element[0])));
                           });
    }
}

// Takes the id over whoever held it. If the entry was "a 7" and instance b announces, it becomes
// "b 8", and b asks a to release the id with generation 8.
void signal_cluster::announce(const std::string &id, uint64_t conn)
{
    if (!up_)
        return;  // registered once Redis is back
    cluster_call::send(this,
                       {"EVAL", ANNOUNCE_SCRIPT, "2", NODE_KEY + id, GEN_KEY, instance_,
                        std::to_string(PRESENCE_TTL_S), "force"},
                       [this, id, conn](redisReply *r) {
                           if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2)
                               return;
                           const long long gen = reply_int(r->element[0]);
                           if (gen <= 0)
                               return;
                           hooks_.registered(id, conn, (uint64_t)gen);
                           const std::string holder = instance_of(reply_text(r->element[1]));
                           // An empty holder means there was no earlier entry; an entry of this
                           // same instance needs no message on the bus.
                           if (!holder.empty() && holder != instance_)
                               send_release(holder, id, (uint64_t)gen);
                       });
}

// Nobody waits for the outcome: if the old holder is gone, the message simply reaches no
// subscriber.
void signal_cluster::send_release(const std::string &holder, const std::string &id, uint64_t gen)
{
    cluster_call::send(this, {"PUBLISH", CHANNEL + holder, encode_fields({"R", id, std::to_string(gen)})},
                       [](redisReply *) {});
}

void signal_cluster::forget(const std::string &id, uint64_t gen)
{
    if (!up_ || gen == 0)
        return;  // an entry left behind expires
    // The full value is compared, so a late forget of "a 7" leaves a newer "b 8" in place.
    cluster_call::send(this, {"EVAL", FORGET_SCRIPT, "1", NODE_KEY + id, instance_ + " " + std::to_string(gen)},
                       [](redisReply *) {});
}

// Calls done once, either before returning, when the message is refused or cannot be sent, or
// later with Redis's answer; callers must cope with both.
void signal_cluster::route(const std::string &to, const std::string &from, const std::string &text,
                           const std::vector<size_t> &frame_ends,
                           std::function<void(const signal_route_result &)> done)
{
    signal_route_result res;
    if (!up_) {
        res.reason = "the cluster's redis is unreachable";
        done(res);
        return;
    }
    // The bus carries nothing bigger than a message and its routing fields.
    if (to.size() + from.size() + text.size() + 64 > MAX_BUS_MESSAGE) {
        res.reason = "too large for the cluster's bus";
        done(res);
        return;
    }
    // This creates the entry if it is missing, so a refusal below erases an unused one; otherwise
    // refused ids would pile up in the map.
    size_t &held = inflight_[to];
    if (held + text.size() > MAX_INFLIGHT_PER_ID || inflight_total_ + text.size() > MAX_INFLIGHT) {
        if (held == 0)
            inflight_.erase(to);
        res.reason = "too much on its way to the node's instance";
        done(res);
        return;
    }
    // Counted before sending, because send may run the completion at once and that subtracts the
    // same bytes.
    held += text.size();
    inflight_total_ += text.size();
    std::string ends;
    for (size_t e : frame_ends)
        ends += (ends.empty() ? "" : ",") + std::to_string(e);
    const size_t bytes = text.size();
    cluster_call::send(this,
                       {"EVAL", ROUTE_SCRIPT, "1", NODE_KEY + to, CHANNEL, encode_fields({"C", to, from, ends, text})},
                       [this, to, bytes, done](redisReply *r) {
                           auto it = inflight_.find(to);
                           if (it != inflight_.end()) {
                               // The clamp keeps the unsigned count from wrapping round to a huge
                               // value that would block the id for good.
                               it->second -= std::min(it->second, bytes);
                               if (it->second == 0)
                                   inflight_.erase(it);
                           }
                           inflight_total_ -= std::min(inflight_total_, bytes);
                           signal_route_result res;
                           if (!r || r->type == REDIS_REPLY_ERROR) {
                               res.reason = "the cluster's redis did not take it";
                           } else if (r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
                               // The script returns false for an unknown id, which arrives as nil
                               // and not as an array.
                               res.reason = "no such node";
                           } else if (reply_int(r->element[1]) <= 0) {
                               // The entry outlives a crashed instance until it expires, so an id
                               // can be found while nobody listens on the channel.
                               res.reason = "the node's instance is gone";
                               res.instance = reply_text(r->element[0]);
                           } else {
                               // Redis handed the message to a subscriber; whether the node itself
                               // received it is not known here.
                               res.relayed = true;
                               res.instance = reply_text(r->element[0]);
                           }
                           done(res);
                       });
}

void signal_cluster::on_bus(const char *data, size_t len)
{
    std::vector<std::string> f;
    // Five is the most fields a known kind has, so decoding stops early on anything longer.
    if (len > MAX_BUS_MESSAGE || !decode_fields(data, len, &f, 5) || f.empty()) {
        hooks_.log(true, "cluster: drop bus message: malformed");
        return;
    }
    if (f[0] == "C" && f.size() == 5) {
        std::vector<size_t> ends;
        // Checked before f[4] is moved out, so that the deliver hook gets frame ends that cover
        // the text exactly.
        if (!parse_frame_ends(f[3], f[4].size(), &ends)) {
            hooks_.log(true, "cluster: drop bus message: bad frames");
            return;
        }
        hooks_.deliver(f[1], f[2], std::move(f[4]), std::move(ends));
    } else if (f[0] == "R" && f.size() == 3) {
        hooks_.release(f[1], strtoull(f[2].c_str(), nullptr, 10));
    } else {
        hooks_.log(true, "cluster: drop bus message: unknown kind");
    }
}
