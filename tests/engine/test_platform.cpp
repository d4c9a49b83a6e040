// The engine's run-time services: the preferences directory, which tests
// can point at a HOME of their own, and the test of paths inside it.
#include "engine/platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "engine/platform_test.h"
#include "tests/support/make_torrent.h"

using kest_test::temp_dir;

// tr_getPrefsDirectory is asked three times around two changes of HOME. Its answer has to stay on
// the first folder until the reset, so a test that changes HOME must reset before it asks.
TEST(PrefsDirectory, FollowsHomeAfterAReset)
{
    temp_dir first, second;
    setenv("HOME", first.path.c_str(), 1);
    tr_resetPrefsDirectoryForTest();
    EXPECT_EQ(std::string(tr_getPrefsDirectory()), first.path + "/.zuroruvareve");
    // Without a reset the first HOME stays, as on the device.
    setenv("HOME", second.path.c_str(), 1);
    EXPECT_EQ(std::string(tr_getPrefsDirectory()), first.path + "/.zuroruvareve");
    tr_resetPrefsDirectoryForTest();
    EXPECT_EQ(std::string(tr_getPrefsDirectory()), second.path + "/.zuroruvareve");
    struct stat st;
    // The test never makes this directory itself, so it exists only if the calls above created it.
    EXPECT_EQ(stat((second.path + "/.zuroruvareve").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(PrefsDirectory, PathsInsideAreFoundThroughLinksAndDots)
{
    temp_dir home;
    setenv("HOME", home.path.c_str(), 1);
    tr_resetPrefsDirectoryForTest();
    const std::string prefs = tr_getPrefsDirectory();
    // A path through this link shares no text with the real one beyond the home folder, so
    // comparing strings alone would miss it.
    ASSERT_EQ(symlink(prefs.c_str(), (home.path + "/link").c_str()), 0);
    ASSERT_EQ(mkdir((home.path + "/data").c_str(), 0755), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The relative cases resolve against the working directory, which the whole process shares.
    // The loop uses EXPECT, not ASSERT, so a failed case still reaches the chdir back.
    ASSERT_EQ(chdir(home.path.c_str()), 0);
    struct Case {
        std::string path;
        int inside;
    } cases[] = {
        {prefs, 1},
        {prefs + "/", 1},
        {prefs + "/resume.0123", 1},
        {prefs + "/not/made/yet", 1},
        {home.path + "/link/resume.0123", 1},
        {home.path + "/data/../.zuroruvareve/x", 1},
        {home.path + "/data/new/../../.zuroruvareve", 1},
        {".zuroruvareve/x", 1},
        {"./link", 1},
        {home.path, 0},
        {home.path + "/data", 0},
        {home.path + "/.zuroruvareve2/x", 0},
        {home.path + "/.zuroruvarev", 0},
        {"data/x", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tr_pathInPrefsDirectory(c.path.c_str()), c.inside) << c.path;
    ASSERT_EQ(chdir(cwd), 0);
}
