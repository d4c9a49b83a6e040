// The 30-second transfer history that both the engine's rate controllers
// and the connection library's connection meters keep: the record
// (tr_ratecontrol_t, shared by both sides), appending a counted transfer,
// trimming what the window has left behind, and summing a window. Locking
// and clocks belong to the callers; nothing here takes a lock.
#pragma once
#include <pthread.h>
#include <stdint.h>

enum {
    KEST_RATE_MIN_COUNTED = 100,    // transfers below this many bytes are not counted
    KEST_RATE_HISTORY_MS = 30000,   // how far back the history reaches
};

// One counted transfer. The controller owns its records.
struct tr_transfer_t {
    uint64_t date;        // wall-clock ms (seconds x 1000 + microseconds / 1000)
    int size;             // bytes moved
    tr_transfer_t *prev;  // next older record, null for the oldest
    tr_transfer_t *next;  // next newer record, null for the newest
};

struct tr_ratecontrol_t {
    pthread_mutex_t lock;     // guards every field; taken by the callers
    int limit;                // KiB/s; negative means no limit (the engine's cap)
    tr_transfer_t *newest;
    tr_transfer_t *oldest;
    // Sum of every record's size, kept by the functions below: a read of
    // the whole history then looks only at the records at its old edge
    // instead of walking 30 s of them (about 1000 a second per 1 MB/s),
    // which a read per received datagram made the node's largest cost.
    int64_t total;
};

// Appends a transfer of size bytes dated now and drops the records older than
// the history. A transfer dated like the newest record is added to it. If no
// record can be allocated the transfer goes uncounted.
void kest_rateRecord(tr_ratecontrol_t *rc, uint64_t now, int size);
// Drops the records dated strictly before now - window.
void kest_rateTrim(tr_ratecontrol_t *rc, uint64_t now, uint64_t window);
// Sum of the sizes dated strictly after now - window (64-bit: thirty seconds
// of a fast channel exceed INT_MAX). A window of the whole history costs the
// records dated at or before now - window, which a trim leaves few of.
int64_t kest_rateBytesWithin(const tr_ratecontrol_t *rc, uint64_t now, uint64_t window);
// Frees every record; both ends become null.
void kest_rateFreeAll(tr_ratecontrol_t *rc);
