// Task admission: turns a "down" request into a running torrent, fetching
// the .torrent file from the API service when only the hash is known.
#pragma once
#include <jansson.h>
#include <netinet/in.h>
#include <stdint.h>

#include "engine/metainfo.h"

enum { KEST_TASK_PATH_MAX = 512 };

// One admitted task, filled by the command thread, freed by its task thread
// (or by the fetch worker when its fetch fails).
struct kest_task_info_t {
    int socket;
    int encrypt;
    uint64_t wait_time;
    struct sockaddr_in sender;
    char file_torrent[KEST_TASK_PATH_MAX];
    char folder[KEST_TASK_PATH_MAX];   // empty means "."
};

// Whether folder names a directory this process can open.
bool kest_folder_can_be_opened(const char *folder);

// Reads the .torrent at path for a look at it (hash, name) and frees its
// arrays at once. 0 on success, 1 when it cannot be parsed.
int kest_read_metainfo(const char *path, tr_info_t *info);

// "down" on the command thread: checks the request, picks the folder, finds
// the .torrent file and starts a task thread, or replies itself. A file that
// must come from the API service is fetched by the fetch worker
// (daemon/fetch), which then starts the task thread or replies; the command
// thread goes on at once.
void kest_task_down(int sock, const struct sockaddr_in *from, json_t *request);

// Opens and starts one torrent and sends exactly one reply (none when the
// engine reports a missing path). folder may be null (".").
void kest_add_task(const char *path, const char *folder, int encrypt, uint64_t wait_time, int sock,
                   const struct sockaddr_in *sender);

// Task thread body (GThreadFunc): runs kest_add_task for the record and
// frees it.
void *kest_start_up_task(void *record);

// Waits until no task thread runs any more.
void kest_task_wait_idle(void);
