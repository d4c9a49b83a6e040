#include "common/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

std::map<std::string, std::string> g_env;

const char *fake_getenv(const char *name)
{
    auto it = g_env.find(name);
    return it == g_env.end() ? nullptr : it->second.c_str();
}

kest_settings_t load(std::map<std::string, std::string> env)
{
    g_env = std::move(env);
    kest_settings_t s;
    kest_settings_load(&s, fake_getenv);
    return s;
}

}  // namespace

TEST(Settings, DefaultsKeepTheBuiltInValues)
{
    kest_settings_t s = load({});
    EXPECT_EQ(s.command_port, 9099);
    EXPECT_EQ(s.signal_port, 7600);
    EXPECT_STREQ(s.monitor_port_file, "/etc/kest/kest_monitor/rpc_port.json");
    EXPECT_EQ(s.stun_count, KEST_STUN_SERVER_COUNT);
    EXPECT_EQ(s.stun[1].port, 8000);
    EXPECT_EQ(s.stun[4].port, 10000);
    EXPECT_STREQ(s.stun[4].host, s.stun[5].host);
    EXPECT_STREQ(s.mac, "");
    EXPECT_EQ(s.pass_ms, 1000);
    EXPECT_EQ(s.traffic_period_ms, 30000);
    EXPECT_EQ(s.tcp_peers, 1);
    EXPECT_EQ(s.signal_announce_ms, 85000);
    EXPECT_EQ(s.storage_retry_ms, 60000);
}

TEST(Settings, OverridesAreTaken)
{
    kest_settings_t s = load({{"KEST_COMMAND_PORT", "19099"},
                              {"KEST_TRACKER_HOSTS", "a.example,b.example"},
                              {"KEST_STUN_SERVERS", "127.0.0.1:3478,127.0.0.2:3479"},
                              {"KEST_MAC", "02:00:00:00:00:01"},
                              {"KEST_API_HOST", "127.0.0.1:8080"},
                              {"KEST_PASS_MS", "50"},
                              {"KEST_TRAFFIC_PERIOD_MS", "300"},
                              {"KEST_TCP_PEERS", "0"},
                              {"KEST_SIGNAL_ANNOUNCE_MS", "400"},
                              {"KEST_STORAGE_RETRY_MS", "500"}});
    EXPECT_EQ(s.command_port, 19099);
    EXPECT_STREQ(s.tracker_hosts[0], "a.example");
    EXPECT_STREQ(s.tracker_hosts[1], "b.example");
    ASSERT_EQ(s.stun_count, 2);
    EXPECT_STREQ(s.stun[1].host, "127.0.0.2");
    EXPECT_EQ(s.stun[1].port, 3479);
    EXPECT_STREQ(s.mac, "02:00:00:00:00:01");
    EXPECT_STREQ(s.api_host, "127.0.0.1:8080");
    EXPECT_EQ(s.pass_ms, 50);
    EXPECT_EQ(s.traffic_period_ms, 300);
    EXPECT_EQ(s.tcp_peers, 0);
    EXPECT_EQ(s.signal_announce_ms, 400);
    EXPECT_EQ(s.storage_retry_ms, 500);
}

TEST(Settings, InvalidOverridesKeepTheDefault)
{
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
        {"KEST_TCP_PEERS", ""},             {"KEST_STORAGE_RETRY_MS", "0"},
    };
    kest_settings_t def = load({});
    for (const Case &c : cases) {
        kest_settings_t s = load({{c.name, c.value}});
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        EXPECT_EQ(s.command_port, def.command_port);
        EXPECT_STREQ(s.tracker_hosts[0], def.tracker_hosts[0]);
        EXPECT_EQ(s.stun_count, def.stun_count);
        EXPECT_STREQ(s.stun[1].host, def.stun[1].host);
        EXPECT_STREQ(s.mac, "");
        EXPECT_EQ(s.pass_ms, 1000);
        EXPECT_EQ(s.traffic_period_ms, 30000);
        EXPECT_EQ(s.tcp_peers, 1);
        EXPECT_EQ(s.signal_announce_ms, 85000);
        EXPECT_EQ(s.storage_retry_ms, 60000);
    }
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
    EXPECT_NE(err.find("KEST_SIGNAL_TOKEN"), std::string::npos);
    EXPECT_EQ(err.find("kkkk"), std::string::npos) << err;
}
