/*
 * Checks how kest_settings_load() turns environment variables into settings, without touching the
 * real environment. load() puts a map behind a fake getenv and returns the filled struct; field()
 * then renders one setting as text, so that tables of strings can cover numbers, hosts and lists
 * alike. The tables check defaults, accepted values and refused ones, and the remaining tests
 * cover credentials that must not reach standard error. The fake environment is one global map
 * that each load() replaces.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

std::map<std::string, std::string> g_env;

// Like getenv(), returns null for an unset name, which differs from a name set to "". The pointer
// refers into g_env and is good only until the next load().
const char *fake_getenv(const char *name)
{
    auto it = g_env.find(name);
    return it == g_env.end() ? nullptr : it->second.c_str();
}

// Replaces the whole environment, so nothing carries over from an earlier case. s has no
// initializer here, so the loader itself has to give a value to what the tests read.
kest_settings_t load(std::map<std::string, std::string> env)
{
    g_env = std::move(env);
    kest_settings_t s;
    kest_settings_load(&s, fake_getenv);
    return s;
}

// Each setting as text, by its variable, whatever its type.
std::string field(const kest_settings_t &s, const std::string &name)
{
    auto num = [](long v) { return std::to_string(v); };
    // Joins the servers as "host:port,host:port", the same form the variable takes, so a valid
    // value comes back unchanged.
    auto stun = [&] {
        std::string t;
        for (int i = 0; i < s.stun_count; i++)
            t += std::string(i ? "," : "") + s.stun[i].host + ":" + num(s.stun[i].port);
        return t;
    };
    // The whole table is built on each call, whichever name is asked for. A new row in the test
    // tables needs its variable here too, or the lookup below fails the test.
    const std::map<std::string, std::string> all = {
        {"KEST_COMMAND_PORT", num(s.command_port)},
        {"KEST_SIGNAL_PORT", num(s.signal_port)},
        {"KEST_MONITOR_PORT_FILE", s.monitor_port_file},
        {"KEST_TRACKER_HOSTS", std::string(s.tracker_hosts[0]) + "," + s.tracker_hosts[1]},
        {"KEST_STUN_SERVERS", stun()},
        {"KEST_MAC", s.mac},
        {"KEST_API_HOST", s.api_host},
        {"KEST_PASS_MS", num(s.pass_ms)},
        {"KEST_TRAFFIC_PERIOD_MS", num(s.traffic_period_ms)},
        {"KEST_TCP_PEERS", num(s.tcp_peers)},
        {"KEST_SIGNAL_ANNOUNCE_MS", num(s.signal_announce_ms)},
        {"KEST_STORAGE_RETRY_MS", num(s.storage_retry_ms)},
        {"KEST_TRANSPORT", num(s.transport.profile)},
        {"KEST_KCP_SEND_WINDOW", num(s.transport.send_window)},
        {"KEST_KCP_RTO_SRTT_PCT", num(s.transport.rto_srtt_pct)},
        {"KEST_LIBRARY_REQUESTS", num(s.transport.library_requests)},
        {"KEST_KCP_WINDOW_MAX", num(s.transport.window_max)},
        {"KEST_KCP_MEMORY", num(s.transport.memory)},
        {"KEST_TURN_SERVER", std::string(s.turn.server_host) + ":" + num(s.turn.server_port)},
        {"KEST_TURN_USER", s.turn.user},
        {"KEST_TURN_GRACE_MS", num(s.turn.grace_ms)},
        {"KEST_TURN_ONLY", num(s.turn.only)},
    };
    auto it = all.find(name);
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void; the
    // return below therefore still has to handle a missing name.
    EXPECT_NE(it, all.end()) << name;
    return it == all.end() ? "" : it->second;
}

}  // namespace

TEST(Settings, DefaultsAndOverrides)
{
    // Where fallback is null the default is not compared as text; the STUN list is checked in part
    // by the separate expectations below. taken differs from value where the loader converts:
    // "tuned" is stored as profile 1, and "4m" as 4 * 1024 * 1024 = 4194304.
    struct Case {
        const char *name;
        const char *fallback;  // the value without the variable
        const char *value;     // set to this
        const char *taken;     // the setting then
    } cases[] = {
        {"KEST_COMMAND_PORT", "9099", "19099", "19099"},
        {"KEST_SIGNAL_PORT", "7600", "7601", "7601"},
        {"KEST_MONITOR_PORT_FILE", "/etc/kest/kest_monitor/rpc_port.json", "/tmp/p.json", "/tmp/p.json"},
        {"KEST_TRACKER_HOSTS", "tracker.kest.lan,tracker2.kest.lan", "a.example,b.example", "a.example,b.example"},
        {"KEST_STUN_SERVERS", nullptr, "127.0.0.1:3478,127.0.0.2:3479", "127.0.0.1:3478,127.0.0.2:3479"},
        {"KEST_MAC", "", "02:00:00:00:00:01", "02:00:00:00:00:01"},
        {"KEST_API_HOST", "127.0.0.1:7541", "127.0.0.1:8080", "127.0.0.1:8080"},
        {"KEST_PASS_MS", "1000", "50", "50"},
        {"KEST_TRAFFIC_PERIOD_MS", "30000", "300", "300"},
        {"KEST_TCP_PEERS", "1", "0", "0"},
        {"KEST_SIGNAL_ANNOUNCE_MS", "85000", "400", "400"},
        {"KEST_STORAGE_RETRY_MS", "60000", "500", "500"},
        {"KEST_TRANSPORT", "0", "tuned", "1"},
        {"KEST_KCP_SEND_WINDOW", "-1", "64", "64"},  // -1: the profile's own value
        {"KEST_KCP_RTO_SRTT_PCT", "-1", "0", "0"},
        {"KEST_LIBRARY_REQUESTS", "-1", "32", "32"},
        {"KEST_KCP_WINDOW_MAX", "-1", "1024", "1024"},
        {"KEST_KCP_MEMORY", "-1", "4m", "4194304"},
        {"KEST_TURN_SERVER", ":0", "turn.example:3478", "turn.example:3478"},
        {"KEST_TURN_USER", "", "kest", "kest"},
        {"KEST_TURN_GRACE_MS", "2000", "0", "0"},
        {"KEST_TURN_ONLY", "0", "1", "1"},
    };
    const kest_settings_t def = load({});
    EXPECT_EQ(def.stun_count, KEST_STUN_SERVER_COUNT);
    EXPECT_EQ(def.stun[1].port, 8000);
    EXPECT_EQ(def.stun[4].port, 10000);
    EXPECT_STREQ(def.stun[4].host, def.stun[5].host);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fallback) {
            EXPECT_EQ(field(def, c.name), c.fallback);
        }
        // Loads with this one variable set, so a setting cannot pass thanks to another row.
        EXPECT_EQ(field(load({{c.name, c.value}}), c.name), c.taken);
    }
}

TEST(Settings, InvalidOverridesKeepTheDefault)
{
    // Covers values just outside a range (port 0 and 65536), trailing characters ("9x") and wrong
    // counts (one or three tracker hosts). "h:1,h:0" shows that one bad STUN entry refuses the
    // whole list, and the empty KEST_TCP_PEERS that set-but-empty is an error there, not the same
    // as unset.
    struct Case {
        const char *name;
        const char *value;
    } cases[] = {
        {"KEST_COMMAND_PORT", "0"},         {"KEST_COMMAND_PORT", "65536"},
        {"KEST_COMMAND_PORT", "9x"},        {"KEST_TRACKER_HOSTS", "onlyone"},
        {"KEST_TRACKER_HOSTS", ",b"},       {"KEST_TRACKER_HOSTS", "a,b,c"},
        {"KEST_STUN_SERVERS", "host"},      {"KEST_STUN_SERVERS", "h:1,h:0"},
        {"KEST_MAC", "not-a-mac"},          {"KEST_PASS_MS", "0"},
        {"KEST_TRAFFIC_PERIOD_MS", "-5"},  {"KEST_SIGNAL_ANNOUNCE_MS", "x"},
        {"KEST_TCP_PEERS", "2"},            {"KEST_TCP_PEERS", "yes"},
        {"KEST_TCP_PEERS", ""},             {"KEST_TRANSPORT", "fast"},
        {"KEST_KCP_SEND_WINDOW", "129"},    {"KEST_KCP_RTO_SRTT_PCT", "99"},
        {"KEST_LIBRARY_REQUESTS", "7"},     {"KEST_TURN_SERVER", "host"},
        {"KEST_TURN_SERVER", "host:0"},     {"KEST_TURN_GRACE_MS", "10001"},
        {"KEST_STORAGE_RETRY_MS", "0"},     {"KEST_KCP_WINDOW_MAX", "127"},
        {"KEST_KCP_MEMORY", "1k"},
    };
    const kest_settings_t def = load({});
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // Capturing starts just before the load, so the text checked below comes from this case
        // alone.
        testing::internal::CaptureStderr();
        kest_settings_t s = load({{c.name, c.value}});
        EXPECT_NE(testing::internal::GetCapturedStderr(), "") << "refused without a word";
        EXPECT_EQ(field(s, c.name), field(def, c.name));
    }
}

// A TURN user or password longer than the requests are sized for switches
// the relay off, and the password is never printed.
TEST(Settings, OverlongTurnCredentialsSwitchTheRelayOff)
{
    // One character over the limit. Repeating a single letter lets the search for "pppp" below
    // notice even a shortened echo of the value.
    const std::string longer(KEST_TURN_USER_MAX + 1, 'p');
    for (const char *which : {"KEST_TURN_USER", "KEST_TURN_PASS"}) {
        SCOPED_TRACE(which);
        testing::internal::CaptureStderr();
        // The server itself is valid, so an empty host afterwards can only come from the overlong
        // credential.
        kest_settings_t s = load({{"KEST_TURN_SERVER", "turn.example:3478"}, {which, longer}});
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(s.turn_bad);
        EXPECT_STREQ(s.turn.server_host, "");
        EXPECT_EQ(err.find("pppp"), std::string::npos) << err;
    }
    // Exactly the maximum length is still accepted, which pins the limit from both sides.
    kest_settings_t fits = load({{"KEST_TURN_SERVER", "turn.example:3478"},
                                 {"KEST_TURN_PASS", std::string(KEST_TURN_USER_MAX, 'p')}});
    EXPECT_FALSE(fits.turn_bad);
    EXPECT_STREQ(fits.turn.server_host, "turn.example");
}

// The signaling secret: taken as given, empty by default, and never echoed
// when it is refused.
TEST(Settings, SignalTokenIsTakenAndNeverPrinted)
{
    EXPECT_STREQ(load({}).signal_token, "");
    EXPECT_STREQ(load({{"KEST_SIGNAL_TOKEN", "s3cret"}}).signal_token, "s3cret");
    const std::string longer(200, 'k');
    testing::internal::CaptureStderr();
    kest_settings_t s = load({{"KEST_SIGNAL_TOKEN", longer}});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(s.signal_token, "");
    // The message must name the variable, so the refusal can be traced, while the next check makes
    // sure that no run of the value appears with it.
    EXPECT_NE(err.find("KEST_SIGNAL_TOKEN"), std::string::npos);
    EXPECT_EQ(err.find("kkkk"), std::string::npos) << err;
}
