// The main of every test binary: GoogleTest's own, plus a guard. Code under
// test that ends the process (exit() from a listening port that cannot be
// bound, a start-up failure, a watchdog) would otherwise leave a test that
// never finished looking like one that passed when the status is 0. While
// the tests run, any exit of this process counts as a failure and names the
// test it cut short. Death tests (forked or re-executed children) and child
// processes are left alone.
//
// Every binary also runs a STUN server on loopback (tests/support/
// stun_responder.h) and points KEST_STUN_SERVERS at it, for itself and the
// programs its tests start: nothing a test starts may ask public STUN
// servers or wait on DNS.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "tests/support/stun_responder.h"

namespace {

pid_t g_pid;
std::atomic<bool> g_running{false};
char g_current[512] = "(between tests)";

class remember_current_test : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &info) override
    {
        snprintf(g_current, sizeof g_current, "%s.%s", info.test_suite_name(), info.name());
    }
    void OnTestEnd(const testing::TestInfo &) override
    {
        snprintf(g_current, sizeof g_current, "(between tests)");
    }
};

void fail_exit_during_tests(int status, void *)
{
    if (!g_running || getpid() != g_pid)
        return;
    fprintf(stderr, "\n[  FAILED  ] the test program ended with status %d inside %s\n", status, g_current);
    fflush(stderr);
    _exit(status != 0 ? status : 1);
}

bool is_death_test_child(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0)
            return true;
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    bool death_child = is_death_test_child(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    kest_test::stun_responder stun;
    if (stun.ready())
        setenv("KEST_STUN_SERVERS", stun.server().c_str(), 1);
    else
        fprintf(stderr, "warning: no STUN server on loopback; KEST_STUN_SERVERS left as it is\n");
    testing::UnitTest::GetInstance()->listeners().Append(new remember_current_test);
    g_pid = getpid();
    if (!death_child)
        on_exit(fail_exit_during_tests, nullptr);
    g_running = true;
    int rc = RUN_ALL_TESTS();
    g_running = false;
    return rc;
}
