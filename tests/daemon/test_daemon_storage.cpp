// Piece storage through the real kestd: a torrent whose data is complete
// seeds after the check, leaves its resume file on SIGINT, and the next
// start trusts that file unless a data file was touched.
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/make_torrent.h"
#include "tests/support/process.h"
#include "tests/support/signal_server.h"

using kest_test::child_process;
using kest_test::temp_dir;

namespace {

const std::string kKestd = std::string(KEST_BINARY_DIR) + "/daemon/kestd";

class DaemonStorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 6 pieces of 32 KiB and a short one, in two files with an empty one
        // between them: F = 3, B = 13 blocks, P = 7.
        spec.name = "seed";
        spec.multi = true;
        spec.files = {{"a.bin", kest_test::random_bytes(100000, 21)},
                      {"empty", ""},
                      {"b/c.bin", kest_test::random_bytes(100000, 22)}};
        torrentPath = kest_test::write_torrent(dir.path, "t.torrent", spec);
        kest_test::write_data(data.path, spec);
        // A node with torrents connects to the signaling server at start.
        ASSERT_TRUE(signaling.start());
    }

    std::unique_ptr<child_process> start()
    {
        std::vector<std::string> env = {"HOME=" + home.path,
                                        "KEST_COMMAND_PORT=" + std::to_string(kest_test::free_udp_port()),
                                        "KEST_MAC=02:00:00:00:00:07", "TR_DEBUG=2",
                                        "KEST_SIGNAL_PORT=" + std::to_string(signaling.port())};
        return std::make_unique<child_process>(
            std::vector<std::string>{kKestd, "-e", "-d", data.path, torrentPath}, env, out.path);
    }

    // Waits for text on standard error; false after the time bound.
    static bool wait_for(child_process &p, const std::string &text, int ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kest_slack_ms((uint64_t)ms));
        while (std::chrono::steady_clock::now() < deadline) {
            if (p.err().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Runs kestd until it seeds, then stops it with SIGINT; its stderr.
    std::string run_until_seeding()
    {
        auto p = start();
        EXPECT_TRUE(wait_for(*p, "Seeding, uploading to 0 of 0 peer(s)", 10000)) << p->err();
        p->signal(SIGINT);
        EXPECT_EQ(p->wait((int)kest_slack_ms(20000)), 0);
        return p->err();
    }

    std::string resume_file()
    {
        std::string name;
        DIR *d = opendir((home.path + "/.zuroruvareve").c_str());
        if (!d)
            return "";
        while (struct dirent *ent = readdir(d))
            if (strncmp(ent->d_name, "resume.", 7) == 0)
                name = ent->d_name;
        closedir(d);
        return name;
    }

    kest_test::torrent_spec spec;
    std::string torrentPath;
    temp_dir home, dir, data, out;
    kest_test::signal_server signaling;
};

}  // namespace

TEST_F(DaemonStorageTest, CompleteDataSeedsAndTheNextStartLoadsTheResumeFile)
{
    std::string first = run_until_seeding();
    EXPECT_NE(first.find("Checking pieces..."), std::string::npos);

    std::string name = resume_file();
    ASSERT_EQ(name.size(), 7u + 40u) << name;
    for (char c : name.substr(7))
        EXPECT_TRUE(isdigit((unsigned char)c) || (c >= 'a' && c <= 'f')) << name;
    std::string bytes = kest_test::read_all(home.path + "/.zuroruvareve/" + name);
    const size_t L = 4 * 3 + 2 + 4 * 7;
    ASSERT_EQ(bytes.size(), 35 + L);
    EXPECT_EQ(bytes.substr(0, 9), std::string("\1\0\0\0\1", 5) + std::string(1, (char)L) + std::string(3, '\0'));
    EXPECT_EQ(bytes.substr(9 + 12, 2), std::string("\xff\xf8", 2));  // 13 blocks held

    std::string second = run_until_seeding();
    EXPECT_NE(second.find("Resume file '" + home.path + "/.zuroruvareve/" + name + "' loaded"), std::string::npos);
    EXPECT_EQ(second.find("Checking pieces..."), std::string::npos) << second;
}

TEST_F(DaemonStorageTest, TouchedDataFileMakesTheNextStartCheck)
{
    run_until_seeding();
    ASSERT_FALSE(resume_file().empty());
    std::string touched = data.path + "/seed/b/c.bin";
    struct stat st;
    ASSERT_EQ(stat(touched.c_str(), &st), 0);
    struct timeval tv[2] = {{st.st_atime, 0}, {st.st_mtime + 5, 0}};
    ASSERT_EQ(utimes(touched.c_str(), tv), 0);

    std::string second = run_until_seeding();
    EXPECT_NE(second.find("Checking pieces..."), std::string::npos) << second;
}

TEST_F(DaemonStorageTest, DataPathInTheWayShowsTheErrorAndNeverSeeds)
{
    std::string blocked = data.path + "/seed/b";
    ASSERT_EQ(system(("rm -rf '" + blocked + "'").c_str()), 0);
    kest_test::write_file(blocked, "not a folder");
    auto p = start();
    EXPECT_TRUE(wait_for(*p, "\nRemove " + blocked + ", it's in the way.\n", 10000)) << p->err();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait((int)kest_slack_ms(20000)), 0);
    EXPECT_EQ(p->err().find("Seeding"), std::string::npos);
    EXPECT_EQ(kest_test::read_all(blocked), "not a folder");
}
