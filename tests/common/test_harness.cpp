// The guard of every test binary's main (tests/support/test_main.cpp): code
// under test that ends the process inside a test makes the run fail, even
// with exit status 0.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/support/make_torrent.h"
#include "tests/support/process.h"

namespace {

std::string self_path()
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, (size_t)n) : "";
}

}  // namespace

// Run only by the test below (it is disabled for ordinary runs).
TEST(HarnessProbe, DISABLED_EndsTheProcessWithStatusZero)
{
    exit(0);
}

TEST(Harness, ExitInsideATestIsAFailure)
{
    kest_test::temp_dir out;
    kest_test::child_process p({self_path(), "--gtest_filter=HarnessProbe.DISABLED_EndsTheProcessWithStatusZero",
                                "--gtest_also_run_disabled_tests"},
                               {}, out.path);
    EXPECT_EQ(p.wait((int)kest_slack_ms(10000)), 1);
    EXPECT_NE(p.err().find("[  FAILED  ] the test program ended with status 0 inside "
                           "HarnessProbe.DISABLED_EndsTheProcessWithStatusZero"),
              std::string::npos)
        << p.err();
    EXPECT_EQ(p.out().find("[  PASSED  ]"), std::string::npos) << p.out();
}
