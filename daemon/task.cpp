#include "daemon/task.h"

#include <dirent.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "daemon/fetch.h"
#include "daemon/magnet.h"
#include "daemon/reply.h"
#include "daemon/state.h"
#include "daemon/zelstart.h"
#include "engine/stat.h"

namespace {

// Task threads are detached; shutdown waits for this to reach 0 before the
// engine handle and the command socket go away.
std::atomic<int> g_running_tasks{0};

bool copy_field(char *dst, const char *src)
{
    size_t n = strlen(src);
    if (n >= KEST_TASK_PATH_MAX)
        return false;
    memcpy(dst, src, n + 1);
    return true;
}

// The status record of torrent `index` in a fresh snapshot, formatted in
// `layout`; empty when the torrent has gone meanwhile.
std::string status_of(int index, kest_status_layout layout, const char *key_text)
{
    tr_stat_t *st = nullptr;
    int n = tr_torrentStat(h, &st);
    std::string text;
    if (index >= 0 && index < n)
        text = kest_format_status(layout, key_text, st[index]);
    free(st);
    return text;
}

// The table index of tor, or -1. Call with the handle lock held.
int index_of_locked(tr_torrent_t *tor)
{
    for (int i = 0; i < h->torrentCount; i++)
        if (h->torrents[i] == tor)
            return i;
    return -1;
}

void refuse_folder(int sock, const struct sockaddr_in *from, const char *folder)
{
    std::string msg = "No found dir \"" + kest_echo_text(folder) + "\"";
    kest_send_info(sock, from, msg.c_str(), 0);
}

// A .torrent found or fetched for a hash must be that torrent: another one
// would be admitted under a hash that "ask" and "del" cannot find, and would
// be reused on every later "down". A mismatch removes the file and gives the
// reply text. A file that is no torrent stays for the task thread, which
// answers that it cannot be parsed.
std::string check_torrent_hash(const char *path, const char *hash_text)
{
    tr_info_t info;
    int rc = kest_read_metainfo(path, &info);
    uint8_t raw[20];
    ks_strtohex(raw, hash_text, 20);
    if (rc != 0 || memcmp(info.hash, raw, 20) == 0)
        return "";
    unlink(path);
    return "Torrent file does not match hash " + std::string(hash_text);
}

// The folder and name of the torrent at path, when it lies in the
// preferences directory (where a data file would replace resume files);
// else "".
std::string data_root_in_prefs(const char *path, const char *folder)
{
    tr_info_t info;
    int rc = kest_read_metainfo(path, &info);
    std::string root = std::string(folder && folder[0] ? folder : ".") + "/" + info.name;
    return rc == 0 && tr_pathInPrefsDirectory(root.c_str()) ? root : "";
}

// Starts the task thread of a complete record, which replies; on failure
// replies itself and frees the record.
void start_task(kest_task_info_t *task)
{
    g_running_tasks++;
    GThread *thread = g_thread_try_new("kest_start_up_task", kest_start_up_task, task, nullptr);
    if (!thread) {
        g_running_tasks--;
        kest_send_info(task->socket, &task->sender, "Later try!", 0);
        g_free(task);
        return;
    }
    g_thread_unref(thread);
}

void refuse_task(kest_task_info_t *task, const char *reply)
{
    kest_send_info(task->socket, &task->sender, reply, 0);
    g_free(task);
}

// The end of a fetch, on the fetch worker: the file is checked once, then
// every request that waited for it is admitted, or told why not.
void admit_fetched(const char *hash, void *const *waiters, int count, const char *failure)
{
    std::string why = failure ? failure : "";
    if (why.empty() && count > 0)
        why = check_torrent_hash(static_cast<kest_task_info_t *>(waiters[0])->file_torrent, hash);
    for (int i = 0; i < count; i++) {
        auto *task = static_cast<kest_task_info_t *>(waiters[i]);
        if (why.empty())
            start_task(task);
        else
            refuse_task(task, why.c_str());
    }
}

}  // namespace

int kest_read_metainfo(const char *path, tr_info_t *info)
{
    memset(info, 0, sizeof *info);
    int rc = tr_metainfoParse(info, path);
    free(info->pieceHashes);
    free(info->files);
    info->pieceHashes = nullptr;
    info->files = nullptr;
    return rc;
}

bool kest_folder_can_be_opened(const char *folder)
{
    DIR *d = opendir(folder);
    if (!d)
        return false;
    closedir(d);
    return true;
}

void kest_task_down(int sock, const struct sockaddr_in *from, json_t *request)
{
    json_t *f = json_object_get(request, "f");
    json_t *hash = json_object_get(request, "h");
    if (!f && !hash) {
        kest_send_info(sock, from, "No found torrent file", 0);
        return;
    }
    if (!json_is_string(f) && !json_is_string(hash)) {
        kest_send_info(sock, from, "Unrecognized commands", 0);
        return;
    }
    const char *hash_text = json_is_string(hash) ? json_string_value(hash) : nullptr;
    if (hash_text) {
        // The hash text becomes part of a file name: only 40 hex digits pass.
        if (json_string_length(hash) != 40 || !ks_is_hash_text(hash_text)) {
            kest_send_info(sock, from, "sha1 len error", 0);
            return;
        }
        uint8_t raw[20];
        ks_strtohex(raw, hash_text, 20);
        int found = kest_check_sha1(h, raw);
        if (found == -2) {
            kest_send_info(sock, from, "Later try!", 0);
            return;
        }
        if (found != 0) {
            std::string text = status_of(found == -1 ? 0 : found, KEST_STATUS_DOWN_HASH, hash_text);
            if (!text.empty()) {
                kest_send_ask(sock, from, text.c_str());
                return;
            }
        }
    }

    kest_task_info_t *task = static_cast<kest_task_info_t *>(g_malloc0(sizeof(kest_task_info_t)));
    task->socket = sock;
    task->sender = *from;
    json_t *t = json_object_get(request, "t");
    if (json_is_integer(t))
        task->wait_time = (uint64_t)json_integer_value(t);
    json_t *e = json_object_get(request, "e");
    // A flag: any nonzero value sets it (a narrowed 2^32 would read as 0).
    if (json_is_integer(e))
        task->encrypt = json_integer_value(e) != 0;

    json_t *d = json_object_get(request, "d");
    const char *folder = path_dir;
    bool usable = true;
    if (d) {
        folder = json_is_string(d) ? json_string_value(d) : "";
        usable = kest_folder_can_be_opened(folder) && !(json_is_string(d) && strlen(folder) != json_string_length(d));
    }
    // A cut folder would name another folder.
    if (!usable || !copy_field(task->folder, folder) || tr_pathInPrefsDirectory(task->folder[0] ? task->folder : ".")) {
        refuse_folder(sock, from, folder);
        g_free(task);
        return;
    }
    const char *base = task->folder[0] ? task->folder : ".";

    if (json_is_string(f)) {
        if (!copy_field(task->file_torrent, json_string_value(f)) || strlen(json_string_value(f)) != json_string_length(f)) {
            refuse_task(task, "No found torrent file");
            return;
        }
    } else {
        char path[KEST_TASK_PATH_MAX + 64];
        snprintf(path, sizeof path, "%s/%s.torrent", base, hash_text);
        printf("tmp_buf = %s.\n", path);
        if (!copy_field(task->file_torrent, path)) {
            refuse_task(task, "No found torrent file");
            return;
        }
        // A fetch of this file under way or waiting: this request shares it
        // and is answered when it ends (the file may be half written now).
        int joined = kest_fetch_join(path, task);
        if (joined != 0) {
            if (joined < 0)
                refuse_task(task, KEST_FETCH_BUSY_REPLY);
            return;
        }
        // Fetched off this thread: no command waits on the API service.
        if (ks_check_file(path) != 0) {
            if (kest_fetch_queue(hash_text, path, task, admit_fetched) != 0)
                refuse_task(task, KEST_FETCH_BUSY_REPLY);
            return;
        }
        std::string failure = check_torrent_hash(path, hash_text);
        if (!failure.empty()) {
            refuse_task(task, failure.c_str());
            return;
        }
    }
    start_task(task);
}

void kest_add_task(const char *path, const char *folder, int encrypt, uint64_t wait_time, int sock,
                   const struct sockaddr_in *sender)
{
    std::string in_prefs = data_root_in_prefs(path, folder);
    if (!in_prefs.empty()) {
        refuse_folder(sock, sender, in_prefs.c_str());
        return;
    }
    int rc = tr_torrentInit(h, path);
    printf("\33[0;32;31mret = %d!\n\33[0m", rc);
    switch (rc) {
    case TR_INIT_BAD_METAINFO:
        kest_send_info(sock, sender, "Parse torrent file parsing error or non existence", 0);
        return;
    case TR_INIT_TABLE_FULL:
        kest_send_info(sock, sender, "Exceed the maximum number of tasks", 0);
        return;
    case TR_INIT_NO_PATH:
        return;
    case TR_INIT_DUPLICATE: {
        tr_info_t info;
        int parsed = kest_read_metainfo(path, &info);
        int found = parsed == 0 ? kest_check_sha1(h, info.hash) : 0;
        std::string text;
        if (found != 0)
            text = status_of(found == -1 ? 0 : found, KEST_STATUS_DOWN_FILE, path);
        if (text.empty())
            kest_send_info(sock, sender, "Parse torrent file parsing error or non existence", 0);
        else
            kest_send_ask(sock, sender, text.c_str());
        return;
    }
    case TR_INIT_OK:
        break;
    }

    // tr_torrentInit appended the torrent; find it by its path among the
    // torrents that have no folder yet, since other tasks may have been
    // appended or closed meanwhile.
    kest_torrent_lockLock(h);
    tr_torrent_t *tor = nullptr;
    for (int i = h->torrentCount - 1; i >= 0 && !tor; i--) {
        tr_torrent_t *t = h->torrents[i];
        if (!t->destination && strcmp(t->info.torrentPath, path) == 0)
            tor = t;
    }
    if (tor) {
        tr_torrentSetFolder(h, index_of_locked(tor), folder && folder[0] ? folder : ".");
        __atomic_add_fetch(&handle_count, 1, __ATOMIC_RELAXED);
    }
    kest_torrent_lockUnlock(h);
    if (!tor) {
        kest_send_info(sock, sender, "Parse torrent file parsing error or non existence", 0);
        return;
    }
    kest_send_info(sock, sender, "Success", 1);

    GAsyncQueue *q = ks_zel_init(h);
    if (q)
        g_queued_packets = q;
    kest_set_natinfo(h, type);

    // The flag and the time are set before the start: the torrent thread
    // reads the flag (without a lock) when it loads the resume file.
    kest_torrent_lockLock(h);
    int index = index_of_locked(tor);
    if (index >= 0) {
        kest_set_encrypt(h, index, encrypt);
        kest_set_time(h, index, wait_time);
        tr_torrentStart(h, index);
    }
    kest_torrent_lockUnlock(h);
}

void *kest_start_up_task(void *record)
{
    kest_task_info_t *task = static_cast<kest_task_info_t *>(record);
    kest_add_task(task->file_torrent, task->folder[0] ? task->folder : nullptr, task->encrypt, task->wait_time,
                  task->socket, &task->sender);
    g_free(task);
    g_running_tasks--;
    return nullptr;
}

void kest_task_wait_idle(void)
{
    while (g_running_tasks.load() > 0)
        g_usleep(10 * 1000);
}
