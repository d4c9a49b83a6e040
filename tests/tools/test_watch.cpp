#include "tools/kestctl/watch.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// The node's all-tasks reply for one task, as it formats it.
std::string reply_of(const std::string &ul, const std::string &dl, const std::string &s)
{
    return "{\"task_arry\": [{\"f\": \"/c/a.torrent\", \"n\": \"movie.bin\", \"ul\": \"" + ul + "\", \"dl\": \"" + dl
           + "\", \"s\": \"" + s + "\"}]}";
}

TEST(Watch, RepliesAreReadOrRefused)
{
    struct row {
        const char *name;
        std::string reply;
        int rc;
        size_t tasks;
    } const rows[] = {
        {"one task", reply_of("1.50 KB/s", "300.25 KB/s", "42.00 %"), KEST_WATCH_TASKS, 1},
        {"two tasks",
         "{\"task_arry\": [{\"f\": \"a\", \"n\": \"a\", \"ul\": \"0.00 KB/s\", \"dl\": \"0.00 KB/s\", \"s\": \"0.00 %\"},"
         "{\"f\": \"b\", \"n\": \"b\", \"ul\": \"0.00 KB/s\", \"dl\": \"0.00 KB/s\", \"s\": \"100.00 %\"}]}",
         KEST_WATCH_TASKS, 2},
        {"no task open", "{\n        \"r\":\"yes\",\n        \"m\":\"Undiscovered task nothing\"\n        }\n",
         KEST_WATCH_NO_TASKS, 0},
        {"another answer", "{\"r\":\"no\",\"m\":\"Later try!\"}", KEST_WATCH_BAD_REPLY, 0},
        {"a rate that is no number", reply_of("fast", "1.00 KB/s", "1.00 %"), KEST_WATCH_BAD_REPLY, 0},
        {"a missing key", "{\"task_arry\": [{\"f\": \"a\", \"n\": \"a\", \"ul\": \"0.00 KB/s\"}]}",
         KEST_WATCH_BAD_REPLY, 0},
        {"not JSON", "task_arry", KEST_WATCH_BAD_REPLY, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<kest_watch_task> tasks(3);
        EXPECT_EQ(kest_watch_parse(r.reply.c_str(), &tasks), r.rc);
        EXPECT_EQ(tasks.size(), r.tasks);
    }
    std::vector<kest_watch_task> tasks;
    ASSERT_EQ(kest_watch_parse(reply_of("1.50 KB/s", "300.25 KB/s", "42.00 %").c_str(), &tasks), KEST_WATCH_TASKS);
    EXPECT_EQ(tasks[0].file, "/c/a.torrent");
    EXPECT_EQ(tasks[0].name, "movie.bin");
    EXPECT_DOUBLE_EQ(tasks[0].ul, 1.5);
    EXPECT_DOUBLE_EQ(tasks[0].dl, 300.25);
    EXPECT_DOUBLE_EQ(tasks[0].percent, 42.0);
}

// The node's "stat" reply for one task with 3 peers (2 it downloads from, 1
// it uploads to).
const char kStatReply[] =
    "{\"r\":\"yes\",\"tasks\":[{\"h\":\"0123456789abcdef0123456789abcdef01234567\",\"f\":\"/c/a.torrent\","
    "\"n\":\"movie.bin\",\"state\":\"downloading\",\"status\":2,\"progress\":42.5,\"dl\":300.25,\"ul\":1.5,"
    "\"eta\":10,\"size\":1048576,\"downloaded\":1,\"uploaded\":2,"
    "\"peers\":{\"total\":3,\"downloading_from\":2,\"uploading_to\":1},\"seeders\":0,\"leechers\":0}]}";

TEST(Watch, StatRepliesAreReadOrRefused)
{
    struct row {
        const char *name;
        std::string reply;
        int rc;
        size_t tasks;
    } const rows[] = {
        {"one task", kStatReply, KEST_WATCH_TASKS, 1},
        {"no task open", "{\"r\":\"yes\",\"tasks\":[]}", KEST_WATCH_NO_TASKS, 0},
        // An older node: the caller asks with "ask" instead.
        {"unknown command", "{\n        \"r\":\"no\",\n        \"m\":\"Unrecognized commands\"\n        }\n",
         KEST_WATCH_UNKNOWN_COMMAND, 0},
        {"another refusal", "{\"r\":\"no\",\"m\":\"Later try!\"}", KEST_WATCH_BAD_REPLY, 0},
        {"peer counts missing", "{\"r\":\"yes\",\"tasks\":[{\"n\":\"a\",\"progress\":1,\"dl\":0,\"ul\":0}]}",
         KEST_WATCH_BAD_REPLY, 0},
        {"a count that is text",
         "{\"r\":\"yes\",\"tasks\":[{\"progress\":1,\"dl\":0,\"ul\":0,"
         "\"peers\":{\"total\":\"3\",\"downloading_from\":0,\"uploading_to\":0}}]}",
         KEST_WATCH_BAD_REPLY, 0},
        {"an ask reply", reply_of("1.50 KB/s", "300.25 KB/s", "42.00 %"), KEST_WATCH_BAD_REPLY, 0},
        {"not JSON", "tasks", KEST_WATCH_BAD_REPLY, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<kest_watch_task> tasks(3);
        EXPECT_EQ(kest_watch_parse_stat(r.reply.c_str(), &tasks), r.rc);
        EXPECT_EQ(tasks.size(), r.tasks);
    }
    std::vector<kest_watch_task> tasks;
    ASSERT_EQ(kest_watch_parse_stat(kStatReply, &tasks), KEST_WATCH_TASKS);
    const kest_watch_task &t = tasks[0];
    EXPECT_EQ(t.file, "/c/a.torrent");
    EXPECT_EQ(t.state, "downloading");
    EXPECT_DOUBLE_EQ(t.percent, 42.5);
    EXPECT_EQ(t.size, 1048576);
    EXPECT_EQ(t.peers, 3);
    EXPECT_EQ(t.downloadingFrom, 2);
    EXPECT_EQ(t.uploadingTo, 1);
    std::string line = kest_watch_line(t, t.size);
    EXPECT_NE(line.find("peers 3 (2/1)"), std::string::npos) << line;
    EXPECT_NE(line.find("downloading"), std::string::npos) << line;
}

TEST(Watch, LineShowsBarStateAndTimeLeft)
{
    const int64_t MiB = 1024 * 1024;
    struct row {
        const char *name;
        double dl, percent;
        int64_t total;
        const char *bar, *state, *left;
    } const rows[] = {
        // 50 MiB left at 1024 KiB/s: 50 s.
        {"downloading", 1024, 50, 100 * MiB, "##########----------", "downloading", "left 0:00:50"},
        {"size unknown", 1024, 50, -1, "##########----------", "downloading", "left ?"},
        {"nothing coming in", 0, 10, 100 * MiB, "##------------------", "waiting", "left ?"},
        {"complete", 0, 100, 100 * MiB, "####################", "seeding", "left done"},
        // 2 GiB at 1 KiB/s is beyond what a rate can tell.
        {"far off", 1, 0, 2048 * MiB, "--------------------", "downloading", "left ?"},
        // 90 minutes.
        {"hours", 1, 0, 5400 * 1024, "--------------------", "downloading", "left 1:30:00"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        kest_watch_task t;
        t.name = "movie.bin";
        t.dl = r.dl;
        t.ul = 2;
        t.percent = r.percent;
        std::string line = kest_watch_line(t, r.total);
        EXPECT_NE(line.find(std::string("[") + r.bar + "]"), std::string::npos) << line;
        EXPECT_NE(line.find(r.state), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.size() - strlen(r.left)), r.left) << line;
        EXPECT_NE(line.find("peers ?"), std::string::npos) << line;
        EXPECT_EQ(line.find("movie.bin"), 0u) << line;
    }
}

}  // namespace
