// The live view of `kestctl watch`: turns a node's all-tasks "ask" reply into
// one line per task (progress bar, rates, peers, state, time left).
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

struct kest_watch_task {
    std::string file;  // "f": the task's .torrent path on the node
    std::string name;  // "n"
    double ul = 0;     // KiB/s
    double dl = 0;     // KiB/s
    double percent = 0;
};

enum { KEST_WATCH_TASKS = 0, KEST_WATCH_NO_TASKS = 1, KEST_WATCH_BAD_REPLY = -1 };

// Reads the tasks out of a reply: KEST_WATCH_TASKS with the list,
// KEST_WATCH_NO_TASKS for the node's "Undiscovered task nothing", or
// KEST_WATCH_BAD_REPLY for anything else.
int kest_watch_parse(const char *reply, std::vector<kest_watch_task> *tasks);

// One line for a task. totalBytes is the size of its content, or -1 when
// unknown (then no time left can be given). The reply carries no peer count,
// so peers show as "?".
std::string kest_watch_line(const kest_watch_task &task, int64_t totalBytes);
