// Properties the node relies on that differ between x86-64 and the 32-bit
// MIPS target: the millisecond clock past 32 bits, 64-bit file offsets, and
// the emulation helpers that timing and lab tests use.
#include "common/clock.h"
#include "tests/common/slack.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

static_assert(sizeof(off_t) == 8, "large-file support (_FILE_OFFSET_BITS=64) must be on");

static uint64_t realtime_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

TEST(Target, ClockIsEpochMillisecondsPast32Bits)
{
    // The same clock brackets the reading, the products taken in 64 bits
    // so that a 32-bit time_t cannot hide an overflow in the clock itself.
    // Not time(): it reads the coarse clock, which lags by up to a tick.
    uint64_t before = realtime_ms();
    uint64_t now = kest_now_ms();
    uint64_t after = realtime_ms();
    EXPECT_GT(now, UINT64_C(0xffffffff));
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(Target, FileOffsetsBeyond4GiB)
{
    const char *dir = getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/kest-target-XXXXXX";
    int fd = mkstemp(&path[0]);
    ASSERT_GE(fd, 0);
    unlink(path.c_str());

    // A sparse file: one byte past 5 GiB takes no room on disk.
    const off_t far = (off_t)5 << 30;
    const char byte = 'k';
    ASSERT_EQ(pwrite(fd, &byte, 1, far), 1);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, far + 1);
    EXPECT_EQ(lseek(fd, 0, SEEK_END), far + 1);
    char back = 0;
    ASSERT_EQ(pread(fd, &back, 1, far), 1);
    EXPECT_EQ(back, byte);
    close(fd);
}

TEST(Target, SlackWidensOnlyUnderEmulation)
{
    EXPECT_EQ(kest_slack_for(nullptr), 1);
    EXPECT_EQ(kest_slack_for(""), 1);
    EXPECT_EQ(kest_slack_for("0"), 1);
    EXPECT_EQ(kest_slack_for("1"), KEST_SLACK_EMULATED);
    EXPECT_GT(KEST_SLACK_EMULATED, 1);
    EXPECT_EQ(kest_slack_ms(100), (uint64_t)100 * (uint64_t)kest_slack());
}

// Lab tests start our own programs; under qemu-user they must go through
// kest_test_emulator(). This binary starting itself proves that path.
TEST(Target, StartsATargetProgram)
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';

    std::vector<const char *> argv;
    if (const char *emulator = kest_test_emulator())
        argv.push_back(emulator);
    argv.push_back(self);
    argv.push_back("--gtest_filter=Target.SlackWidensOnlyUnderEmulation");
    argv.push_back(nullptr);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        execv(argv[0], const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "127 means exec failed";
}
