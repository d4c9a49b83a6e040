// The signaling TLS settings: a switch and a CA file, with the defaults
// kept for invalid values.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <string>

#include "common/settings.h"

namespace {

// Replaced as a whole for each case below; tls_getenv() hands out pointers into it, so it must
// stay unchanged while a load runs.
std::map<std::string, std::string> g_tls_env;

const char *tls_getenv(const char *name)
{
    auto it = g_tls_env.find(name);
    return it == g_tls_env.end() ? nullptr : it->second.c_str();
}

TEST(SettingsSignalTls, SwitchAndCaFile)
{
    // warned tells whether standard error must mention a KEST_SIGNAL_ variable; it is checked both
    // ways, so valid input has to stay silent about them. In the last row a path of 1024
    // characters is refused on its own: the CA becomes empty, but TLS stays on.
    struct Case {
        std::map<std::string, std::string> env;
        int tls;
        std::string ca;
        bool warned;
    } cases[] = {
        {{}, 0, "", false},
        {{{"KEST_SIGNAL_TLS", "1"}, {"KEST_SIGNAL_CA", "/etc/kest/fleet-ca.pem"}}, 1, "/etc/kest/fleet-ca.pem", false},
        {{{"KEST_SIGNAL_TLS", "0"}}, 0, "", false},
        {{{"KEST_SIGNAL_TLS", "yes"}}, 0, "", true},
        {{{"KEST_SIGNAL_TLS", "1"}, {"KEST_SIGNAL_CA", std::string(1024, 'c')}}, 1, "", true},
    };
    for (const Case &c : cases) {
        g_tls_env = c.env;
        kest_settings_t s;
        testing::internal::CaptureStderr();
        kest_settings_load(&s, tls_getenv);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.signal_tls, c.tls);
        EXPECT_EQ(s.signal_ca, c.ca);
        EXPECT_EQ(err.find("KEST_SIGNAL_") != std::string::npos, c.warned) << err;
    }
}

}  // namespace
