// Torrent status snapshots and the daemon's task bookkeeping on the handle:
// lookup by info hash, per-task values and task time-outs.
#pragma once
#include <stdint.h>

#include "engine/tasktime.h"
#include "engine/torrent.h"

enum { TR_STAT_MAP_SIZE = 120 };

struct tr_stat_t {
    tr_info_t info;            // copy; pieceHashes and files still belong to the torrent
    int status;
    char error[128];
    float progress;            // 0.0 .. 1.0
    float rateDownload;        // KiB/s, 0 unless downloading
    float rateUpload;          // KiB/s
    int eta;                   // seconds, -1 when unknown
    int peersTotal;
    int peersUploading;
    int peersDownloading;
    int8_t pieces[TR_STAT_MAP_SIZE];  // -1 held, else how many peers have it
    int seeders;
    int leechers;
    uint64_t downloaded;
    uint64_t uploaded;
    const char *destination;   // the torrent's own string, valid while it is open
};

// Snapshot of every open torrent, in table order, into a new array that the
// caller frees with free(). Also completes confirmed or overlong stops.
// Returns the number of records; with no torrent, 0 and a null array.
int tr_torrentStat(tr_handle_t *h, tr_stat_t **s);

// Seconds to completion at rateDownload (KiB/s); -1 below 0.1 KiB/s or
// when it would take 100 hours or more.
int tr_statEstimateEta(float progress, uint64_t totalSize, float rateDownload);

// The open torrent with that info hash, or null.
tr_torrent_t *kest_find_torrent(tr_handle_t *h, const uint8_t *hash);

// -2 without a handle; 0 not open; -1 open at index 0; else its index.
int kest_check_sha1(tr_handle_t *h, const uint8_t *hash);

int kest_get_torrent_count(tr_handle_t *h);
void kest_set_natinfo(tr_handle_t *h, int type);
void kest_set_encrypt(tr_handle_t *h, int t, int flag);
