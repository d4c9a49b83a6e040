// Piece storage through the real kestd: a torrent whose data is complete
// seeds after the check, leaves its resume file on SIGINT, and the next
// start trusts that file unless a data file was touched; a task whose files
// cannot be made shows why in "stat".
#include <dirent.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/daemon/node.h"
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

// The record of the task with that info hash in a "stat" reply: {state,
// error}; empty when the reply holds none.
std::pair<std::string, std::string> task_of(const std::string &reply, const std::string &hash)
{
    std::pair<std::string, std::string> out;
    json_t *root = json_loads(reply.c_str(), 0, nullptr);
    size_t i;
    json_t *task;
    json_array_foreach(json_object_get(root, "tasks"), i, task) {
        const char *h = json_string_value(json_object_get(task, "h"));
        if (!h || hash != h)
            continue;
        const char *state = json_string_value(json_object_get(task, "state"));
        const char *error = json_string_value(json_object_get(task, "error"));
        out = {state ? state : "", error ? error : ""};
    }
    json_decref(root);
    return out;
}

// Tasks whose files cannot be made: the admission still answers "Success"
// (it replies before the start), then "stat" shows the state "error" and the
// system's reason with the path; "del" frees the task's slot. A seeding task
// keeps the node running (it ends once its last task is deleted) and two
// slots stay for the failed tasks, so the four of them need their slots
// back.
TEST(DaemonStorage, FailedStartsShowTheirReasonInStat)
{
    temp_dir home, dl, meta, outside, out;
    kest_test::signal_server signaling;
    ASSERT_TRUE(signaling.start());
    const int port = kest_test::free_udp_port();
    const kest_test::torrent_spec keeper = kest_test::small_torrent(31);
    kest_test::write_data(dl.path, keeper);
    child_process node({kKestd, "-e", "-d", dl.path, kest_test::write_torrent(meta.path, "keeper.torrent", keeper)},
                       {"HOME=" + home.path, "KEST_COMMAND_PORT=" + std::to_string(port), "KEST_MAC=02:00:00:00:00:08",
                        "KEST_SIGNAL_PORT=" + std::to_string(signaling.port())},
                       out.path);
    kest_test::controller ctl(port);
    ASSERT_TRUE(ctl.wait_ready(60000)) << node.err();

    const std::string tooLong(300, 'n');
    struct Case {
        const char *what;
        std::string leaf;  // the torrent's one file, below its folder "multi"
        std::function<void(const std::string &folder)> prepare;
        std::string error;  // FOLDER stands for the task's folder
        bool cut;           // the path is too long for the text: its front is cut
        bool asRoot;        // false: root is not refused by permissions
    } cases[] = {
        {"a name too long for the file system", tooLong, [](const std::string &) {}, "File name too long: ...", true,
         true},
        {"a file where a folder must be", "a.bin",
         [](const std::string &f) { kest_test::write_file(f + "/multi", "mine"); },
         "Remove FOLDER/multi, it's in the way.", false, true},
        {"a symbolic link where a folder must be", "a.bin",
         [&](const std::string &f) { ASSERT_EQ(symlink(outside.path.c_str(), (f + "/multi").c_str()), 0); },
         "Symbolic link refused: FOLDER/multi", false, true},
        {"no permission", "a.bin", [](const std::string &f) { ASSERT_EQ(chmod(f.c_str(), 0555), 0); },
         "Permission denied: FOLDER/multi", false, false},
        {"a symbolic link in place of the data file", "a.bin",
         [&](const std::string &f) {
             ASSERT_EQ(mkdir((f + "/multi").c_str(), 0755), 0);
             ASSERT_EQ(symlink((outside.path + "/a.bin").c_str(), (f + "/multi/a.bin").c_str()), 0);
         },
         "Symbolic link refused: FOLDER/multi/a.bin", false, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.asRoot && geteuid() == 0)
            continue;  // this row cannot fail for root
        const std::string folder = dl.path + "/case" + std::to_string(n++);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        kest_test::torrent_spec spec;
        spec.name = "multi";
        spec.multi = true;
        spec.files = {{c.leaf, kest_test::random_bytes(40000, 7 + n)}};
        const std::string torrent = kest_test::write_torrent(meta.path, "t" + std::to_string(n) + ".torrent", spec);
        c.prepare(folder);

        EXPECT_EQ(ctl.request("{\"q\":\"down\",\"f\":\"" + torrent + "\",\"d\":\"" + folder + "\"}", 20000),
                  kest_test::info_reply(true, "Success"));
        const std::string hash = kest_test::hash_hex(spec);
        std::pair<std::string, std::string> task;
        EXPECT_TRUE(kest_test::eventually([&] {
            task = task_of(ctl.request("{\"q\":\"stat\"}"), hash);
            return task.first == "error";
        }, 10000)) << task.first;
        std::string want = c.error;
        if (want.find("FOLDER") != std::string::npos)
            want.replace(want.find("FOLDER"), 6, folder);
        if (c.cut) {
            // The reason and the end of the name stay.
            EXPECT_EQ(task.second.rfind(want, 0), 0u) << task.second;
            EXPECT_EQ(task.second.substr(task.second.size() - 60), tooLong.substr(0, 60)) << task.second;
            EXPECT_LE(task.second.size(), 127u);
        } else {
            EXPECT_EQ(task.second, want);
        }

        EXPECT_EQ(ctl.request("{\"q\":\"del\",\"f\":\"" + torrent + "\"}"),
                  kest_test::info_reply(true, "task " + torrent + " del"));
        EXPECT_TRUE(kest_test::eventually(
            [&] { return task_of(ctl.request("{\"q\":\"stat\"}"), hash).first.empty(); }, 10000));
        chmod(folder.c_str(), 0755);
    }
    DIR *d = opendir(outside.path.c_str());
    int entries = 0;
    while (struct dirent *e = d ? readdir(d) : nullptr)
        entries += e->d_name[0] != '.';
    if (d)
        closedir(d);
    EXPECT_EQ(entries, 0) << "something was made through the link";
    node.signal(SIGINT);
    EXPECT_EQ(node.wait((int)kest_slack_ms(20000)), 0);
}
