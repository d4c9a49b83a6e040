// The .torrent fetches of "down" by hash: one worker thread asks the API
// service for a torrent's URL and fetches the file, so that the command
// thread never waits on the network. Fetches wait in a bounded queue; two
// requests for the same file share one fetch.
#pragma once

enum {
    KEST_FETCH_QUEUE_MAX = 4,    // fetches waiting behind the one under way
    KEST_FETCH_WAITERS_MAX = 8,  // requests sharing one fetch
};

// The ("no") reply to a "down" that finds no room among the fetches.
inline constexpr char KEST_FETCH_BUSY_REPLY[] = "Too many torrent fetches waiting, try later";

// Told once, on the worker thread, how the fetch of hash ended for all its
// waiters: failure is null when the file is in place, else the reply text
// for the controller.
typedef void (*kest_fetch_done_fn)(const char *hash, void *const *waiters, int count, const char *failure);

// Adds waiter to the fetch of path that is waiting or under way, if there
// is one and it has room for one more. 1 when it was added (the fetch's done
// function will tell it), 0 when there is no such fetch, -1 when that fetch
// has its most waiters. While a fetch of path exists, the file there may be
// partly written, so the caller asks this before it looks at the file.
int kest_fetch_join(const char *path, void *waiter);

// Queues the fetch of the .torrent of hash (40 hex digits) into path, with
// its first waiter; starts the worker if it is not running. 0 when queued,
// -1 when the queue is full or the worker cannot start (nothing is kept and
// done is not called).
int kest_fetch_queue(const char *hash, const char *path, void *waiter, kest_fetch_done_fn done);

// Ends the worker: the fetch under way ends as its transfers do (the
// daemon's stop ends them within a second), waiting fetches are not made
// and their waiters are told "Later try!". Returns once the worker has
// ended and every waiter has been told. A later kest_fetch_queue starts it
// again.
void kest_fetch_stop(void);

