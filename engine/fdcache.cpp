#include "engine/fdcache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <vector>

#include "common/clock.h"
#include "engine/net.h"

namespace {

constexpr useconds_t POLL_US = 10 * 1000;

// Gives the lock up for one poll period so that the thread we wait for can
// make progress.
void wait_unlocked(tr_fd_t *cache)
{
    tr_lockUnlock(&cache->lock);
    usleep(POLL_US);
    tr_lockLock(&cache->lock);
}

int find_path(const tr_fd_t *cache, const char *path)
{
    for (int i = 0; i < TR_FD_SLOT_COUNT; i++) {
        const tr_fd_slot_t &slot = cache->slots[i];
        if (slot.state != TR_FD_FREE && slot.path == path)
            return i;
    }
    return -1;
}

int find_free(const tr_fd_t *cache)
{
    for (int i = 0; i < TR_FD_SLOT_COUNT; i++)
        if (cache->slots[i].state == TR_FD_FREE)
            return i;
    return -1;
}

// The idle slot used longest ago, the lowest one on a tie. A slot whose last
// use lies ahead of the clock (the clock was set back) does not qualify.
int find_victim(const tr_fd_t *cache, uint64_t now)
{
    uint64_t best = now + 1;
    int victim = -1;
    for (int i = 0; i < TR_FD_SLOT_COUNT; i++) {
        const tr_fd_slot_t &slot = cache->slots[i];
        if (slot.state == TR_FD_IDLE && slot.lastUse < best) {
            best = slot.lastUse;
            victim = i;
        }
    }
    return victim;
}

void free_slot(tr_fd_slot_t *slot)
{
    slot->stream = nullptr;
    slot->path.clear();
    slot->state = TR_FD_FREE;
}

// The stream is closed outside the lock; TR_FD_CLOSING keeps everybody else
// off the slot meanwhile, and anyone who wants its file waits for the close.
void evict(tr_fd_t *cache, int i)
{
    tr_fd_slot_t *slot = &cache->slots[i];
    tr_msg(4, "Closing %s", slot->path.c_str());
    slot->state = TR_FD_CLOSING;
    FILE *stream = slot->stream;
    tr_lockUnlock(&cache->lock);
    fclose(stream);
    tr_lockLock(&cache->lock);
    free_slot(slot);
}

// Opens the file read-write as an unbuffered stream: below folder without
// following links when folder is given, else by path (its last component
// not followed). Only a regular file will do.
FILE *open_stream(const char *path, const char *folder, const char *name, tr_path_failure_t *failure)
{
    int fd = folder ? tr_openBelow(folder, name, O_RDWR, 0, false, failure)
                    : open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EISDIR;
    FILE *stream = err ? nullptr : fdopen(fd, "r+");
    if (!stream) {
        err = err ? err : errno;
        close(fd);
        if (failure) {
            failure->err = err;
            failure->path = path;
        }
        errno = err;
        return nullptr;
    }
    // Every write reaches the file at once, so that its failure is seen
    // there: a buffer flushed later could fail after the piece was counted.
    setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

FILE *open_in_slot(tr_fd_t *cache, int i, const char *path, const char *folder, const char *name,
                   tr_path_failure_t *failure)
{
    tr_fd_slot_t *slot = &cache->slots[i];
    tr_msg(4, "Opening %s", path);
    FILE *stream = open_stream(path, folder, name, failure);
    if (!stream)
        return nullptr;  // the slot stays free, so a later open tries again
    slot->path = path;
    slot->stream = stream;
    slot->state = TR_FD_INUSE;
    slot->lastUse = kest_now_ms();
    return stream;
}

// A cached file that no folder holds any more (removed, or its folder
// removed): writes to it would vanish with it.
bool removed(FILE *stream)
{
    struct stat st;
    return fstat(fileno(stream), &st) == 0 && st.st_nlink == 0;
}

FILE *open_cached(tr_fd_t *cache, const char *path, const char *folder, const char *name,
                  tr_path_failure_t *failure)
{
    tr_lockLock(&cache->lock);
    for (;;) {
        int i = find_path(cache, path);
        if (i >= 0) {
            tr_fd_slot_t *slot = &cache->slots[i];
            // One user per stream: two threads seeking and transferring on one
            // stream would move each other's file position.
            if (slot->state != TR_FD_IDLE) {
                wait_unlocked(cache);
                continue;
            }
            if (removed(slot->stream)) {
                tr_msg(4, "Closing %s (removed)", path);
                fclose(slot->stream);
                free_slot(slot);
                continue;
            }
            slot->state = TR_FD_INUSE;
            slot->lastUse = kest_now_ms();
            tr_lockUnlock(&cache->lock);
            return slot->stream;
        }

        i = find_free(cache);
        if (i < 0) {
            int victim = find_victim(cache, kest_now_ms());
            if (victim < 0)
                wait_unlocked(cache);
            else
                evict(cache, victim);
            // Look again from the start: while the lock was given up another
            // thread may have opened this very file.
            continue;
        }

        FILE *stream = open_in_slot(cache, i, path, folder, name, failure);
        int err = errno;
        tr_lockUnlock(&cache->lock);
        errno = err;
        return stream;
    }
}

}  // namespace

tr_fd_t *tr_fdInit(void)
{
    tr_fd_t *cache = new tr_fd_t();
    tr_lockInit(&cache->lock);

    std::vector<int> probe;
    probe.reserve(TR_FD_PROBE_LIMIT);
    while ((int)probe.size() < TR_FD_PROBE_LIMIT) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0)
            break;
        probe.push_back(s);
    }
    for (int s : probe)
        tr_netClose(s);
    int usable = (int)probe.size();
    tr_msg(4, "%d usable file descriptors", usable);

    cache->normalLimit = usable - TR_FD_PROBE_MARGIN;
    cache->reservedCount = 0;
    cache->normalCount = 0;
    for (tr_fd_slot_t &slot : cache->slots)
        free_slot(&slot);
    return cache;
}

FILE *tr_fdFileOpen(tr_fd_t *cache, const char *path)
{
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    return open_cached(cache, path, nullptr, nullptr, nullptr);
}

FILE *tr_fdFileOpenBelow(tr_fd_t *cache, const char *folder, const char *name, tr_path_failure_t *failure)
{
    if (!folder || !name) {
        errno = EINVAL;
        return nullptr;
    }
    const std::string path = std::string(folder) + "/" + name;
    return open_cached(cache, path.c_str(), folder, name, failure);
}

void tr_fdFileRelease(tr_fd_t *cache, FILE *stream)
{
    if (!stream)
        return;
    tr_lockLock(&cache->lock);
    for (tr_fd_slot_t &slot : cache->slots) {
        if (slot.state != TR_FD_FREE && slot.stream == stream) {
            if (slot.state == TR_FD_INUSE)
                slot.state = TR_FD_IDLE;
            break;
        }
    }
    tr_lockUnlock(&cache->lock);
}

int tr_fdFileClose(tr_fd_t *cache, const char *path)
{
    if (!path)
        return 0;
    int rc = 0, err = 0;
    tr_lockLock(&cache->lock);
    for (;;) {
        int i = find_path(cache, path);
        if (i < 0)
            break;
        tr_fd_slot_t *slot = &cache->slots[i];
        // Closing a stream under its user, or one an eviction is closing
        // already, would free it twice.
        if (slot->state != TR_FD_IDLE) {
            wait_unlocked(cache);
            continue;
        }
        tr_msg(4, "Closing %s", path);
        rc = fclose(slot->stream);
        err = errno;
        free_slot(slot);
        break;
    }
    tr_lockUnlock(&cache->lock);
    errno = err;
    return rc == 0 ? 0 : -1;
}

int tr_fdSocketWillCreate(tr_fd_t *cache, int reserved)
{
    int refused = 1;
    tr_lockLock(&cache->lock);
    if (reserved) {
        if (cache->reservedCount < TR_FD_RESERVED_LIMIT) {
            cache->reservedCount++;
            refused = 0;
        }
    } else if (cache->normalCount < cache->normalLimit) {
        cache->normalCount++;
        refused = 0;
    }
    tr_lockUnlock(&cache->lock);
    return refused;
}

int tr_fdSocketWillCreateOver(tr_fd_t *cache, int over)
{
    int refused = 1;
    tr_lockLock(&cache->lock);
    if (cache->normalCount < cache->normalLimit + over) {
        cache->normalCount++;
        refused = 0;
    }
    tr_lockUnlock(&cache->lock);
    return refused;
}

void tr_fdSocketClosed(tr_fd_t *cache, int reserved)
{
    tr_lockLock(&cache->lock);
    if (reserved)
        cache->reservedCount--;
    else
        cache->normalCount--;
    tr_lockUnlock(&cache->lock);
}

void kest_connecting_lockLock(tr_fd_t *cache)
{
    tr_lockLock(&cache->lock);
}

void kest_connecting_lockUnlock(tr_fd_t *cache)
{
    tr_lockUnlock(&cache->lock);
}

void tr_fdClose(tr_fd_t *cache)
{
    if (!cache)
        return;
    tr_lockClose(&cache->lock);
    delete cache;
}
