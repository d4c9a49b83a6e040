// The engine handle (shared services, torrent table, listening socket) and
// the torrent lifecycle: init, folder, start, stop, close, and the torrent
// thread that pulses peers and tracker every 150 ms.
#pragma once
#include <stdint.h>

#include <atomic>

#include "engine/metainfo.h"
#include "engine/platform.h"

struct tr_ratecontrol_t;
struct tr_fd_t;
struct tr_choking_t;
struct tr_peer_t;
struct tr_completion_t;
struct tr_blame_t;
struct tr_tracker_t;
struct tr_io_t;
struct tr_carrier_t;

// Torrent status bits.
enum {
    TR_STATUS_CHECK = 0x1,      // checking: thread prepares and checks the files
    TR_STATUS_DOWNLOAD = 0x2,   // downloading: running, not all blocks held
    TR_STATUS_SEED = 0x4,       // seeding: running, all blocks held
    TR_STATUS_STOPPING = 0x8,   // stopping: stop asked, thread still runs
    TR_STATUS_STOPPED = 0x10,   // stopped: stop confirmed or thread ended
    TR_STATUS_INACTIVE = 0x20,  // inactive: not running
    TR_STATUS_ERROR = 0x100,    // error text is valid; combined with the others
};

enum {
    TR_MAX_TORRENT_COUNT = 3,  // open torrents at once (the table has one slot more)
    TR_MAX_PEER_COUNT = 60,    // peers per torrent, and pending peers
    TR_BLOCK_SIZE_MAX = 16384,
    TR_DEFAULT_PORT = 9090,
    TR_TRACKER_PORT = 6969,
    TR_PULSE_MS = 150,
    TR_STOP_FORCE_MS = 60000,  // stopping this long is completed by the status read
};

// tr_torrent_t::runState values.
enum {
    TR_RUN_NONE = 0,
    TR_RUN_THREAD = 1,
    TR_RUN_COMPLETING = 2,
};

// tr_torrentInit results.
enum {
    TR_INIT_OK = 0,
    TR_INIT_BAD_METAINFO = 1,
    TR_INIT_DUPLICATE = 2,
    TR_INIT_TABLE_FULL = 3,
    TR_INIT_NO_PATH = 4,
};

struct tr_torrent_t {
    tr_info_t info;
    tr_ratecontrol_t *globalUpload;
    tr_ratecontrol_t *globalDownload;
    tr_ratecontrol_t *upload;
    tr_ratecontrol_t *download;
    tr_fd_t *fdCache;
    // status, finished, die and acceptStop are written by one thread and
    // polled by another without a lock, so they are atomic words.
    std::atomic<int> status;
    std::atomic<int> finished;
    char error[128];
    char *peerId;
    char *announceKey;
    char hashString[61];
    char scrape[1024];
    char *destination;
    int blockSize;
    int blockCount;
    tr_completion_t *completion;
    tr_blame_t *blame;  // suppliers of pieces in progress, strikes and bans
    std::atomic<int> die;
    tr_thread_t thread;
    tr_lock_t lock;
    tr_tracker_t *tracker;
    tr_io_t *io;
    uint64_t stopDate;
    int peerCount;
    tr_peer_t *peers[TR_MAX_PEER_COUNT];
    uint64_t date;
    uint64_t downloaded;
    uint64_t uploaded;
    uint64_t wait_time;
    int encrypt;
    int natinfo;
    int connectcount;
    // Whether a torrent thread exists that nobody has joined yet (see
    // tr_torrentCompleteStop): TR_RUN_NONE, TR_RUN_THREAD or
    // TR_RUN_COMPLETING while one caller ends and joins it.
    std::atomic<int> runState;
    // The carriers of peers that enter the table by address: nodes reached
    // by id through the connection library, and standard clients over TCP.
    const tr_carrier_t *idCarrier;
    const tr_carrier_t *addrCarrier;
};

struct tr_handle_t {
    int torrentCount;
    tr_torrent_t *torrents[TR_MAX_TORRENT_COUNT + 1];
    tr_ratecontrol_t *uploadLimiter;
    tr_ratecontrol_t *downloadLimiter;
    tr_fd_t *fdCache;
    tr_choking_t *choking;
    int listenPort;
    int listenSocket;
    int pendingPeerCount;
    tr_peer_t *pendingPeers[TR_MAX_PEER_COUNT];
    char peerId[21];
    char announceKey[21];
    std::atomic<int> acceptStop;
    tr_thread_t acceptThread;
    tr_lock_t lock;
};

tr_handle_t *tr_init(void);
void tr_setBindPort(tr_handle_t *h, int port);
void tr_setUploadLimit(tr_handle_t *h, int limit);
int tr_torrentInit(tr_handle_t *h, const char *path);
void tr_torrentSetFolder(tr_handle_t *h, int t, const char *path);
void tr_torrentStart(tr_handle_t *h, int t);
void tr_torrentStop(tr_handle_t *h, int t);
void tr_torrentClose(tr_handle_t *h, int t);
void tr_close(tr_handle_t *h);
int tr_getFinished(tr_handle_t *h, int t);
void tr_setFinished(tr_handle_t *h, int t, int val);

void kest_torrent_lockLock(tr_handle_t *h);
void kest_torrent_lockUnlock(tr_handle_t *h);


// Completing a stop: sets die, joins the torrent thread, then frees what the
// run left behind (tracker client, peers) under the torrent lock and, when
// set_inactive is nonzero, sets inactive (the error bit stays). It happens
// exactly once per thread: the caller that claims it (runState
// TR_RUN_THREAD -> TR_RUN_COMPLETING) does the work; another caller waits
// until runState is TR_RUN_NONE. Nothing happens when no thread exists.
// Joins, so the caller holds neither the handle lock nor the torrent lock.
void tr_torrentCompleteStop(tr_torrent_t *tor, int set_inactive);

// The two halves of tr_torrentCompleteStop, for the status read: it claims
// stops under the handle lock (1 when this caller got the claim) and
// finishes the claimed ones after releasing it. A claimed torrent is not
// freed before its stop is finished (tr_torrentClose waits for it).
int tr_torrentClaimStop(tr_torrent_t *tor);
void tr_torrentFinishStop(tr_torrent_t *tor, int set_inactive);
