/*
 * Feeds canned node replies to the two reply readers and checks the result code, the tasks they
 * fill in and the text line made from a task. The first test covers acceptance and refusal, the
 * second follows accepted replies through a parsed task into its line, and the third builds tasks
 * by hand so that the line's arithmetic is tested without a reader. Each test is a table of rows
 * run by one loop, and no state passes from one row or test to the next.
 */
#include "tools/kestctl/watch.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Both readers share this signature, so one table can hold rows for either and the loop calls
// whichever the row names.
typedef int (*parser)(const char *reply, std::vector<kest_watch_task> *tasks);

// The node's all-tasks reply for one task, as it formats it.
std::string reply_of(const std::string &ul, const std::string &dl, const std::string &s)
{
    // The values go into the JSON as they are, without escaping, so a quote or backslash in an
    // argument would change the structure of the reply. Units belong to the argument: the rates
    // carry " KB/s" and the share " %".
    return "{\"task_arry\": [{\"f\": \"/c/a.torrent\", \"n\": \"movie.bin\", \"ul\": \"" + ul + "\", \"dl\": \"" + dl
           + "\", \"s\": \"" + s + "\"}]}";
}

// The node's "stat" reply for one task with 3 peers (2 it downloads from, 1
// it uploads to).
const char kStatReply[] =
    "{\"r\":\"yes\",\"tasks\":[{\"h\":\"0123456789abcdef0123456789abcdef01234567\",\"f\":\"/c/a.torrent\","
    "\"n\":\"movie.bin\",\"state\":\"downloading\",\"status\":2,\"progress\":42.5,\"dl\":300.25,\"ul\":1.5,"
    "\"eta\":10,\"size\":1048576,\"downloaded\":1,\"uploaded\":2,"
    "\"peers\":{\"total\":3,\"downloading_from\":2,\"uploading_to\":1},\"seeders\":0,\"leechers\":0}]}";

// The same task once its storage has failed: the node names the reason.
const char kErrorReply[] =
    "{\"r\":\"yes\",\"tasks\":[{\"h\":\"0123456789abcdef0123456789abcdef01234567\",\"f\":\"/c/a.torrent\","
    "\"n\":\"movie.bin\",\"state\":\"error\",\"status\":258,\"error\":\"No space left on device: /c/movie.bin\","
    "\"progress\":42.5,\"dl\":0,\"ul\":1.5,\"eta\":-1,\"size\":1048576,\"downloaded\":1,\"uploaded\":2,"
    "\"peers\":{\"total\":1,\"downloading_from\":0,\"uploading_to\":1},\"seeders\":0,\"leechers\":0}]}";

// Both readers over the replies they are given: what each takes, what each
// refuses.
TEST(Watch, RepliesAreReadOrRefused)
{
    struct row {
        const char *name;
        parser parse;
        std::string reply;
        int rc;
        // Size of the vector after the call; 0 in every row whose code is not KEST_WATCH_TASKS.
        size_t tasks;
    } const rows[] = {
        {"ask: one task", kest_watch_parse, reply_of("1.50 KB/s", "300.25 KB/s", "42.00 %"), KEST_WATCH_TASKS, 1},
        {"ask: two tasks", kest_watch_parse,
         "{\"task_arry\": [{\"f\": \"a\", \"n\": \"a\", \"ul\": \"0.00 KB/s\", \"dl\": \"0.00 KB/s\", \"s\": \"0.00 %\"},"
         "{\"f\": \"b\", \"n\": \"b\", \"ul\": \"0.00 KB/s\", \"dl\": \"0.00 KB/s\", \"s\": \"100.00 %\"}]}",
         KEST_WATCH_TASKS, 2},
        {"ask: no task open", kest_watch_parse,
         "{\n        \"r\":\"yes\",\n        \"m\":\"Undiscovered task nothing\"\n        }\n", KEST_WATCH_NO_TASKS, 0},
        {"ask: another answer", kest_watch_parse, "{\"r\":\"no\",\"m\":\"Later try!\"}", KEST_WATCH_BAD_REPLY, 0},
        {"ask: a rate that is no number", kest_watch_parse, reply_of("fast", "1.00 KB/s", "1.00 %"),
         KEST_WATCH_BAD_REPLY, 0},
        {"ask: a missing key", kest_watch_parse,
         "{\"task_arry\": [{\"f\": \"a\", \"n\": \"a\", \"ul\": \"0.00 KB/s\"}]}", KEST_WATCH_BAD_REPLY, 0},
        {"ask: not JSON", kest_watch_parse, "task_arry", KEST_WATCH_BAD_REPLY, 0},
        {"stat: one task", kest_watch_parse_stat, kStatReply, KEST_WATCH_TASKS, 1},
        {"stat: a task in error", kest_watch_parse_stat, kErrorReply, KEST_WATCH_TASKS, 1},
        {"stat: no task open", kest_watch_parse_stat, "{\"r\":\"yes\",\"tasks\":[]}", KEST_WATCH_NO_TASKS, 0},
        // An older node: the caller asks with "ask" instead.
        {"stat: unknown command", kest_watch_parse_stat,
         "{\n        \"r\":\"no\",\n        \"m\":\"Unrecognized commands\"\n        }\n", KEST_WATCH_UNKNOWN_COMMAND, 0},
        {"stat: another refusal", kest_watch_parse_stat, "{\"r\":\"no\",\"m\":\"Later try!\"}", KEST_WATCH_BAD_REPLY, 0},
        {"stat: peer counts missing", kest_watch_parse_stat,
         "{\"r\":\"yes\",\"tasks\":[{\"n\":\"a\",\"progress\":1,\"dl\":0,\"ul\":0}]}", KEST_WATCH_BAD_REPLY, 0},
        {"stat: a count that is text", kest_watch_parse_stat,
         "{\"r\":\"yes\",\"tasks\":[{\"progress\":1,\"dl\":0,\"ul\":0,"
         "\"peers\":{\"total\":\"3\",\"downloading_from\":0,\"uploading_to\":0}}]}",
         KEST_WATCH_BAD_REPLY, 0},
        {"stat: an ask reply", kest_watch_parse_stat, reply_of("1.50 KB/s", "300.25 KB/s", "42.00 %"),
         KEST_WATCH_BAD_REPLY, 0},
        {"stat: not JSON", kest_watch_parse_stat, "tasks", KEST_WATCH_BAD_REPLY, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Starts with three stale entries, a count no row expects. A reader that appended would
        // leave 4 for a one-task reply, and one that returned early without clearing would leave 3
        // where 0 is due, so refusals must empty the vector too.
        std::vector<kest_watch_task> tasks(3);
        EXPECT_EQ(r.parse(r.reply.c_str(), &tasks), r.rc);
        EXPECT_EQ(tasks.size(), r.tasks);
    }
}

// What a task read from each kind of reply holds, and how its line shows it.
// Values the reply does not carry keep their "unknown" defaults.
TEST(Watch, TasksCarryWhatTheReplySaid)
{
    struct row {
        const char *name;
        parser parse;
        std::string reply;
        const char *file, *state, *error;
        // Filled by position, upload before download, while the stat reply has "dl" first. The
        // differing values (1.5 and 300.25) make a swap show up.
        double ul, dl, percent;
        int64_t size;
        int peers, from, to;
        // The bracketed pair is downloading-from, then uploading-to: 3 peers with 2 and 1 give
        // "peers 3 (2/1)". A count of -1 shows as "?".
        const char *inLine;  // shown in the task's line
    } const rows[] = {
        {"ask", kest_watch_parse, reply_of("1.50 KB/s", "300.25 KB/s", "42.00 %"), "/c/a.torrent", "", "", 1.5,
         300.25, 42.0, -1, -1, -1, -1, "peers ?"},
        {"stat", kest_watch_parse_stat, kStatReply, "/c/a.torrent", "downloading", "", 1.5, 300.25, 42.5, 1048576, 3,
         2, 1, "peers 3 (2/1)"},
        {"stat, error", kest_watch_parse_stat, kErrorReply, "/c/a.torrent", "error",
         "No space left on device: /c/movie.bin", 1.5, 0, 42.5, 1048576, 1, 0, 1, "peers 1 (0/1)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<kest_watch_task> tasks;
        // An ASSERT, because tasks[0] below needs at least one entry; a failure here ends the
        // whole test, later rows included.
        ASSERT_EQ(r.parse(r.reply.c_str(), &tasks), KEST_WATCH_TASKS);
        const kest_watch_task &t = tasks[0];
        EXPECT_EQ(t.file, r.file);
        EXPECT_EQ(t.name, "movie.bin");
        EXPECT_EQ(t.state, r.state);
        EXPECT_EQ(t.error, r.error);
        EXPECT_DOUBLE_EQ(t.ul, r.ul);
        EXPECT_DOUBLE_EQ(t.dl, r.dl);
        EXPECT_DOUBLE_EQ(t.percent, r.percent);
        EXPECT_EQ(t.size, r.size);
        EXPECT_EQ(t.peers, r.peers);
        EXPECT_EQ(t.downloadingFrom, r.from);
        EXPECT_EQ(t.uploadingTo, r.to);
        // The total is a separate argument; here it is the task's own size, which is -1 for the
        // "ask" row.
        std::string line = kest_watch_line(t, t.size);
        EXPECT_NE(line.find(r.inLine), std::string::npos) << line;
        // Skipped for an empty word, since searching for "" succeeds in any line and would prove
        // nothing.
        if (*r.state) {
            EXPECT_NE(line.find(r.state), std::string::npos) << line;
        }
        if (*r.error) {
            EXPECT_EQ(line.substr(line.size() - strlen(r.error)), r.error) << line;
        }
    }
}

TEST(Watch, LineShowsBarStateAndTimeLeft)
{
    // 64-bit so that the "far off" row's 2048 * MiB, 2147483648, does not overflow a 32-bit int by
    // one.
    const int64_t MiB = 1024 * 1024;
    struct row {
        const char *name;
        double dl, percent;
        // Bytes, while dl is in KiB/s. Time left is the missing share of the total divided by the
        // rate: 5400 * 1024 bytes at 0 % and 1 KiB/s give 5400 s, shown as 1:30:00. With -1 there
        // is nothing to divide, hence "left ?".
        int64_t total;
        const char *state;  // the node's word, or "" when it gave none
        const char *error;
        // The bar has 20 cells of 5 % each, so 50 % fills 10 and 10 % fills 2. Where the state is
        // empty, shown is the word the line works out itself: "seeding" at 100 % even with no
        // download, otherwise "waiting" at rate 0 and "downloading" above it.
        const char *bar, *shown, *end;
    } const rows[] = {
        // 50 MiB left at 1024 KiB/s: 50 s.
        {"downloading", 1024, 50, 100 * MiB, "", "", "##########----------", "downloading", "left 0:00:50"},
        {"size unknown", 1024, 50, -1, "", "", "##########----------", "downloading", "left ?"},
        {"nothing coming in", 0, 10, 100 * MiB, "", "", "##------------------", "waiting", "left ?"},
        {"complete", 0, 100, 100 * MiB, "", "", "####################", "seeding", "left done"},
        // 2 GiB at 1 KiB/s is beyond what a rate can tell.
        {"far off", 1, 0, 2048 * MiB, "", "", "--------------------", "downloading", "left ?"},
        // 90 minutes.
        {"hours", 1, 0, 5400 * 1024, "", "", "--------------------", "downloading", "left 1:30:00"},
        // The reason ends the line; a control character in it is not sent
        // to the terminal.
        {"error", 0, 10, 100 * MiB, "error", "Symbolic link refused: /c/\x1b[2Jx", "##------------------", "error",
         "left ?  Symbolic link refused: /c/?[2Jx"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh task for each row; the fields not set below, the peer counts among them, keep
        // their defaults.
        kest_watch_task t;
        t.name = "movie.bin";
        t.dl = r.dl;
        // The same in every row, so "waiting" is expected even while the task uploads.
        t.ul = 2;
        t.percent = r.percent;
        t.state = r.state;
        t.error = r.error;
        std::string line = kest_watch_line(t, r.total);
        // The brackets pin the bar's width: without them a longer bar containing the same run
        // would match as well.
        EXPECT_NE(line.find(std::string("[") + r.bar + "]"), std::string::npos) << line;
        EXPECT_NE(line.find(r.shown), std::string::npos) << line;
        // Compares the tail, so nothing may follow the time left or the error text. In the error
        // row the escape byte becomes "?" while the printable "[2J" after it stays.
        EXPECT_EQ(line.substr(line.size() - strlen(r.end)), r.end) << line;
        EXPECT_NE(line.find("peers ?"), std::string::npos) << line;
        EXPECT_EQ(line.find("movie.bin"), 0u) << line;
    }
}

}  // namespace
