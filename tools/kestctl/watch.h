// The live view of `kestctl watch`: turns a node's "stat" reply (or, from a
// node without "stat", its all-tasks "ask" reply) into one line per task
// (progress bar, rates, peers, state, time left).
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
    int64_t size = -1;     // content bytes; -1 unknown ("ask" does not say)
    std::string state;     // the node's word; empty when it did not say
    std::string error;     // the node's error text ("stat"), empty for none
    int peers = -1;        // connected peers; -1 unknown
    int downloadingFrom = -1;
    int uploadingTo = -1;
};

enum {
    KEST_WATCH_TASKS = 0,
    KEST_WATCH_NO_TASKS = 1,
    KEST_WATCH_UNKNOWN_COMMAND = 2,  // the node does not know the command
    KEST_WATCH_BAD_REPLY = -1,
};

// Reads the tasks out of a reply: KEST_WATCH_TASKS with the list,
// KEST_WATCH_NO_TASKS for the node's "Undiscovered task nothing", or
// KEST_WATCH_BAD_REPLY for anything else.
int kest_watch_parse(const char *reply, std::vector<kest_watch_task> *tasks);

// Reads the tasks out of a "stat" reply: KEST_WATCH_TASKS with the list
// (KEST_WATCH_NO_TASKS when it is empty), KEST_WATCH_UNKNOWN_COMMAND when
// the node answered "Unrecognized commands" (an older node: ask instead), or
// KEST_WATCH_BAD_REPLY for anything else.
int kest_watch_parse_stat(const char *reply, std::vector<kest_watch_task> *tasks);

// One line for a task. totalBytes is the size of its content, or -1 when
// unknown (then no time left can be given). Peer counts the reply did not
// carry ("ask") show as "?". A task's error text ends the line.
std::string kest_watch_line(const kest_watch_task &task, int64_t totalBytes);
