// The descriptor budget of the engine: at most 16 data files kept open and
// handed out to piece storage, and the counts of reserved-class (tracker) and
// normal-class (listening socket, peers) sockets. One per engine handle.
#pragma once
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "engine/platform.h"
#include "engine/safepath.h"

enum {
    TR_FD_SLOT_COUNT = 16,       // data files kept open at once
    TR_FD_RESERVED_LIMIT = 16,   // tracker sockets open at once
    TR_FD_PROBE_LIMIT = 4096,    // most sockets tried by the probe in tr_fdInit
    TR_FD_PROBE_MARGIN = 26,     // descriptors kept back from the normal class
};

// Slot states: single bits, so that callers can test several at once. A slot
// holds a file when its state is above TR_FD_FREE.
enum {
    TR_FD_FREE = 1,     // holds no file
    TR_FD_IDLE = 2,     // file open, stream not handed out; may be evicted
    TR_FD_INUSE = 4,    // stream handed out and not yet released
    TR_FD_CLOSING = 8,  // stream being closed by an eviction; hands off
};

struct tr_fd_slot_t {
    std::string path;  // the path exactly as the caller passed it
    FILE *stream;      // open read-write, unbuffered; null when the slot is free
    int32_t state;
    uint64_t lastUse;  // wall-clock ms of the last open
};

struct tr_fd_t {
    tr_lock_t lock;  // guards every other field
    int32_t reservedCount;
    int32_t normalCount;
    int32_t normalLimit;  // fixed at creation: usable descriptors - 26
    tr_fd_slot_t slots[TR_FD_SLOT_COUNT];
};

// Makes the cache and probes the descriptor limit by creating up to 4096
// sockets and closing them again; normalLimit = sockets made - 26.
tr_fd_t *tr_fdInit(void);

// Hands out the stream of the file at path (opened read-write: the file must
// exist and be a regular file, and a link as its last component is not
// followed; it is neither created nor truncated), opening it if it is not
// cached. A stream is used by one caller at a time: while another caller
// holds it, or while an eviction closes it, this polls every 10 ms without
// the lock. When all 16 slots are held, it polls until one is released;
// otherwise it closes the idle file opened longest ago (lowest slot on a tie;
// a file whose last use lies ahead of the clock waits until the clock passes
// it). A cached file that has been removed since it was opened is closed and
// opened again by its path, so that a vanished file or folder shows. Streams
// are unbuffered: a failed write fails at the write, never later at a flush.
// Returns null when the file cannot be opened (errno tells why); then
// nothing is held and the caller must not release.
FILE *tr_fdFileOpen(tr_fd_t *cache, const char *path);

// The same for the data file `name` (relative) below the download folder
// `folder`, cached under the path folder + "/" + name: no link below folder
// is followed (engine/safepath). On failure *failure (when given) names the
// error and the path where the open stopped.
FILE *tr_fdFileOpenBelow(tr_fd_t *cache, const char *folder, const char *name, tr_path_failure_t *failure);

// The caller is done with the stream for now; the file stays open. A stream
// that the cache does not hold (or null) is ignored.
void tr_fdFileRelease(tr_fd_t *cache, FILE *stream);

// Closes the file at path for good, after waiting for its user to release
// it. 0, or -1 (errno set) when the close reported an error. No cached file
// with that path: nothing happens (0).
int tr_fdFileClose(tr_fd_t *cache, const char *path);

// Asks for one socket of a class (reserved non-zero: tracker; 0: normal) before
// it is created. 0 = allowed and counted; 1 = the class is full.
int tr_fdSocketWillCreate(tr_fd_t *cache, int reserved);

// The same for a normal socket that may pass the limit by up to `over`: a
// newcomer that contends for the place of an idle peer (engine/accept),
// whose descriptor that peer gives back when it goes.
int tr_fdSocketWillCreateOver(tr_fd_t *cache, int over);

// One socket of the class is gone (closed, or its creation failed after it was
// allowed).
void tr_fdSocketClosed(tr_fd_t *cache, int reserved);

// The peer pulse's critical section: the cache's own lock. The holder must not
// call into the cache.
void kest_connecting_lockLock(tr_fd_t *cache);
void kest_connecting_lockUnlock(tr_fd_t *cache);

// Destroys the lock and frees the cache. Streams still cached are not closed.
void tr_fdClose(tr_fd_t *cache);
