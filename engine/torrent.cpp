#include "engine/torrent.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/settings.h"
#include "engine/accept.h"
#include "engine/blame.h"
#include "engine/bridge.h"
#include "engine/choking.h"
#include "engine/completion.h"
#include "engine/fdcache.h"
#include "engine/io.h"
#include "engine/net.h"
#include "engine/peer.h"
#include "engine/peerpulse.h"
#include "engine/peertcp.h"
#include "engine/ratecontrol.h"
#include "engine/torrent_test.h"
#include "engine/tracker.h"

namespace {

std::atomic<void (*)(tr_torrent_t *)> g_join_hook{nullptr};

// Status changes of the cycle keep the error bit: the tracker client and
// the storage set it independently of the cycle, and a stop must not hide
// it. Called with the torrent lock held (or before the thread exists).
void set_state(tr_torrent_t *tor, int bits)
{
    tor->status = bits | (tor->status & TR_STATUS_ERROR);
}

// ---- Seams for the parts of the engine that are not built yet. ----------
// Each one is the single place where the later module's call goes.

// Peer pulse and tracker pulse of one torrent pass. Without a tracker
// client (no memory for one) nobody can confirm a stop, so a pending stop
// is confirmed here.
void pulse_peers_and_tracker(tr_torrent_t *tor)
{
    // The pulse, and a wake for every peer with something queued: what
    // other threads queue (choking's unchoke, keep-alives) leaves with the
    // next pass, not only when the remote sends. The peers' own drivers
    // send it; this thread drives TCP peers only, in its wait.
    tr_peerPass(tor);
    if (tor->tracker)
        tr_trackerPulse(tor->tracker);
    else if (tor->status & TR_STATUS_STOPPING)
        set_state(tor, TR_STATUS_STOPPED);
}

// Removes every peer of the torrent (under its lock).
void remove_peers(tr_torrent_t *tor)
{
    while (tor->peerCount > 0)
        tr_peerRem(tor, 0);
}

// Piece storage: prepares the data files and loads the resume file or checks
// the pieces. False when the files cannot be prepared (the error text says
// why).
bool storage_open(tr_torrent_t *tor)
{
    tor->io = tr_ioInit(tor);
    return tor->io != nullptr;
}

void storage_save_resume(tr_torrent_t *tor)
{
    if (tor->io)
        tr_ioSaveResume(tor->io);
}

// False when a stop cut the check short: the storage state is partial.
bool storage_checked(const tr_torrent_t *tor)
{
    return !tor->io->checkIncomplete;
}

// Failed storage is tried again after its back-off (engine/io).
void storage_retry(tr_torrent_t *tor)
{
    if (tor->io)
        tr_ioRetry(tor->io);
}

// Every piece has been stored and passed its check. Blocks are marked held
// before their write, so all blocks held is not enough: the last piece may
// still be on its way to the disk, or fail its hash.
bool all_pieces_checked(const tr_torrent_t *tor)
{
    if (tor->completion->completeBlocks != tor->blockCount)
        return false;
    for (int p = 0; p < tor->info.pieceCount; p++)
        if (!tr_cpPieceIsComplete(tor->completion, p))
            return false;
    return true;
}

// Takes the storage off the torrent under its lock, so nobody starts a new
// read or write on it, then closes it (waiting for one still running).
void storage_close(tr_torrent_t *tor)
{
    tr_lockLock(&tor->lock);
    tr_io_t *io = tor->io;
    tor->io = nullptr;
    tr_ioClose(io);
    tr_lockUnlock(&tor->lock);
}

// The tracker client and the peers are freed here, under the torrent's
// lock, pointers cleared: once per stop, after the torrent thread has been
// joined (tr_torrentFinishStop is the only caller).
void release_tracker_and_peers(tr_torrent_t *tor)
{
    // The accept thread, choking and the status read reach them under the
    // torrent lock.
    tr_trackerClose(tor->tracker);
    tor->tracker = nullptr;
    remove_peers(tor);
}

// ---------------------------------------------------------------------------

bool is_running(const tr_torrent_t *tor)
{
    return (tor->status & (TR_STATUS_CHECK | TR_STATUS_DOWNLOAD | TR_STATUS_SEED)) != 0;
}

// Torrent operations take no handle lock (admission calls some of them while
// holding it), so the table is read and written with atomic word accesses.
tr_torrent_t *torrent_at(tr_handle_t *h, int t)
{
    if (t < 0 || t >= __atomic_load_n(&h->torrentCount, __ATOMIC_ACQUIRE))
        return nullptr;
    return __atomic_load_n(&h->torrents[t], __ATOMIC_ACQUIRE);
}

void make_peer_id(char out[21], const char *mac)
{
    char digits[13] = {};
    int n = 0;
    for (const char *p = mac; *p && n < 12; p++)
        if (*p != ':')
            digits[n++] = *p;
    snprintf(out, 21, "-VI%02d%02d-", 0, 5);
    // With no MAC the id ends in zero bytes, as on a device without one.
    memcpy(out + 8, digits, 12);
    out[20] = '\0';
}

void make_announce_key(char out[21])
{
    for (int i = 0; i < 20; i++) {
        int v = tr_rand(36);
        out[i] = (char)(v < 26 ? 'a' + v : '0' + (v - 26));
    }
    out[20] = '\0';
}

// Tracker rewrite: every announce goes to one of two known hosts.
void rewrite_tracker(tr_info_t *inf)
{
    const kest_settings_t *s = kest_settings();
    const char *first = s->tracker_hosts[0];
    const char *host = strncmp(inf->trackerHost, first, strlen(first)) == 0 ? first : s->tracker_hosts[1];
    snprintf(inf->trackerHost, sizeof inf->trackerHost, "%s", host);
    inf->trackerPort = TR_TRACKER_PORT;
}

// "/x/announce?q" gives "/x/scrape?q"; a last component that does not
// start with "announce" gives no scrape path.
void make_scrape_path(char out[1024], const char *announcePath)
{
    out[0] = '\0';
    const char *slash = strrchr(announcePath, '/');
    if (!slash || strncmp(slash + 1, "announce", 8) != 0)
        return;
    snprintf(out, 1024, "%.*sscrape%s", (int)(slash + 1 - announcePath), announcePath, slash + 1 + 8);
}

void make_hash_string(char out[61], const uint8_t hash[20])
{
    for (int i = 0; i < 20; i++)
        snprintf(out + 3 * i, 4, "%%%02x", hash[i]);
}

bool hash_is_open(tr_handle_t *h, const uint8_t hash[20])
{
    for (int i = 0; i < h->torrentCount; i++)
        if (memcmp(h->torrents[i]->info.hash, hash, 20) == 0)
            return true;
    return false;
}

void free_info(tr_info_t *inf)
{
    free(inf->pieceHashes);
    free(inf->files);
    inf->pieceHashes = nullptr;
    inf->files = nullptr;
}

void torrent_thread(void *arg)
{
    tr_torrent_t *tor = static_cast<tr_torrent_t *>(arg);
    tr_lockLock(&tor->lock);
    tr_cpReset(tor->completion);
    if (!storage_open(tor)) {
        // Without its files the torrent cannot transfer: it shows the error
        // and stops.
        tor->status = TR_STATUS_STOPPED | TR_STATUS_ERROR;
        tr_lockUnlock(&tor->lock);
        tr_msg(4, "Thread exited");
        return;
    }
    // A stop during the check leaves a partial state: the thread ends at
    // once and keeps nothing of it.
    if (storage_checked(tor)) {
        // A stop that came while the check ran (it drops the lock around
        // file reads) must not be overwritten.
        if (tor->status & TR_STATUS_CHECK)
            set_state(tor, all_pieces_checked(tor) ? TR_STATUS_SEED : TR_STATUS_DOWNLOAD);
        while (!tor->die) {
            storage_retry(tor);
            if ((tor->status & TR_STATUS_DOWNLOAD) && all_pieces_checked(tor)) {
                set_state(tor, TR_STATUS_SEED);
                tor->finished = 1;
                if (tor->tracker)
                    tr_trackerCompleted(tor->tracker);
                storage_save_resume(tor);
            } else if ((tor->status & TR_STATUS_SEED) && !all_pieces_checked(tor)) {
                // Storage lost pieces (unreadable, or their files gone): they
                // are fetched again.
                set_state(tor, TR_STATUS_DOWNLOAD);
            }
            pulse_peers_and_tracker(tor);
            if (tor->status & TR_STATUS_STOPPED)
                break;
            // TCP peers are served while the thread waits for the next pass.
            tr_peerTcpWait(tor, TR_PULSE_MS);
        }
    }
    tr_lockUnlock(&tor->lock);
    storage_close(tor);
    tr_lockLock(&tor->lock);
    set_state(tor, TR_STATUS_STOPPED);
    tr_lockUnlock(&tor->lock);
    tr_msg(4, "Thread exited");
}

}  // namespace

int tr_torrentClaimStop(tr_torrent_t *tor)
{
    int expected = TR_RUN_THREAD;
    return tor->runState.compare_exchange_strong(expected, TR_RUN_COMPLETING) ? 1 : 0;
}

void tr_torrentFinishStop(tr_torrent_t *tor, int set_inactive)
{
    tor->die = 1;
    if (void (*hook)(tr_torrent_t *) = g_join_hook.load())
        hook(tor);
    tr_threadJoin(&tor->thread);
    tr_msg(4, "Thread joined");
    tr_lockLock(&tor->lock);
    release_tracker_and_peers(tor);
    // The error bit outlives the stop, so a storage failure stays visible.
    if (set_inactive)
        set_state(tor, TR_STATUS_INACTIVE);
    tr_lockUnlock(&tor->lock);
    // The last touch: a caller waiting for this stop may free the torrent.
    tor->runState = TR_RUN_NONE;
}

void tr_torrentCompleteStop(tr_torrent_t *tor, int set_inactive)
{
    if (tr_torrentClaimStop(tor)) {
        tr_torrentFinishStop(tor, set_inactive);
        return;
    }
    // Another thread claimed it; its join takes at most a pass of the
    // torrent thread.
    while (tor->runState == TR_RUN_COMPLETING)
        usleep(1000);
}

void tr_torrentSetJoinHookForTest(void (*hook)(tr_torrent_t *tor))
{
    g_join_hook = hook;
}

tr_handle_t *tr_init(void)
{
    char *mac = kest_mac_buffer();
    if (mac[0] == '\0')
        kest_get_mac(mac);
    // The connection library knows this node by its MAC text.
    ks_bridgeSetNodeId(mac);

    tr_handle_t *h = static_cast<tr_handle_t *>(calloc(1, sizeof(tr_handle_t)));
    make_peer_id(h->peerId, mac);
    make_announce_key(h->announceKey);
    signal(SIGPIPE, SIG_IGN);

    h->uploadLimiter = tr_rcInit();
    h->downloadLimiter = tr_rcInit();
    h->fdCache = tr_fdInit();
    h->choking = tr_chokingInit(h);
    h->listenPort = TR_DEFAULT_PORT;
    h->listenSocket = -1;
    if (tr_fdSocketWillCreate(h->fdCache, 0) == 0)
        h->listenSocket = tr_netBind(TR_DEFAULT_PORT);

    h->acceptStop = 0;
    tr_lockInit(&h->lock);
    tr_threadCreate(&h->acceptThread, tr_acceptThread, h);
    return h;
}

void tr_setBindPort(tr_handle_t *h, int port)
{
    if (port == h->listenPort)
        return;
    int sock = -1;
    if (tr_fdSocketWillCreate(h->fdCache, 0) == 0)
        sock = tr_netBind(port);

    tr_lockLock(&h->lock);
    // Atomic: tr_trackerInit reads it without the handle lock.
    __atomic_store_n(&h->listenPort, port, __ATOMIC_RELEASE);
    for (int i = 0; i < h->torrentCount; i++) {
        tr_torrent_t *tor = h->torrents[i];
        tr_lockLock(&tor->lock);
        if (tor->tracker)
            tr_trackerChangePort(tor->tracker, port);
        tr_lockUnlock(&tor->lock);
    }
    if (h->listenSocket >= 0) {
        tr_netClose(h->listenSocket);
        tr_fdSocketClosed(h->fdCache, 0);
    }
    h->listenSocket = sock;
    tr_lockUnlock(&h->lock);
}

void tr_setUploadLimit(tr_handle_t *h, int limit)
{
    tr_rcSetLimit(h->uploadLimiter, limit);
    if (h->choking)
        tr_chokingSetLimit(h->choking, limit);
}

int tr_torrentInit(tr_handle_t *h, const char *path)
{
    if (!path)
        return TR_INIT_NO_PATH;
    if (__atomic_load_n(&h->torrentCount, __ATOMIC_ACQUIRE) >= TR_MAX_TORRENT_COUNT)
        return TR_INIT_TABLE_FULL;

    tr_torrent_t *tor = static_cast<tr_torrent_t *>(calloc(1, sizeof(tr_torrent_t)));
    if (tr_metainfoParse(&tor->info, path) != 0) {
        free_info(&tor->info);
        free(tor);
        return TR_INIT_BAD_METAINFO;
    }
    rewrite_tracker(&tor->info);

    tr_lockLock(&h->lock);
    bool duplicate = hash_is_open(h, tor->info.hash);
    tr_lockUnlock(&h->lock);
    if (duplicate) {
        free_info(&tor->info);
        free(tor);
        return TR_INIT_DUPLICATE;
    }

    tor->status = TR_STATUS_INACTIVE;
    tor->peerId = h->peerId;
    tor->announceKey = h->announceKey;
    tor->finished = 0;
    make_scrape_path(tor->scrape, tor->info.announcePath);
    make_hash_string(tor->hashString, tor->info.hash);
    tor->blockSize = tor->info.pieceSize > TR_BLOCK_SIZE_MAX ? TR_BLOCK_SIZE_MAX : tor->info.pieceSize;
    tor->blockCount = (int)((tor->info.totalSize + (uint64_t)tor->blockSize - 1) / (uint64_t)tor->blockSize);
    tor->completion = tr_cpInit(tor);
    if (!tor->completion) {
        // A piece size that is no multiple of the block size cannot be
        // tracked block by block.
        fprintf(stderr, "Unusable piece geometry (%s)\n", path);
        free_info(&tor->info);
        free(tor);
        return TR_INIT_BAD_METAINFO;
    }
    tor->blame = tr_blameNew(tor->info.pieceCount, tor->info.pieceSize / tor->blockSize);
    tr_lockInit(&tor->lock);
    tor->globalUpload = h->uploadLimiter;
    tor->globalDownload = h->downloadLimiter;
    tor->fdCache = h->fdCache;
    tor->upload = tr_rcInit();
    tor->download = tr_rcInit();
    tor->idCarrier = &ks_peerCarrier;
    tor->addrCarrier = &tr_tcpCarrier;

    tr_lockLock(&h->lock);
    // Another thread may have filled the table or opened the same torrent
    // while the metainfo was read; check again before appending.
    int rc = TR_INIT_OK;
    if (h->torrentCount >= TR_MAX_TORRENT_COUNT)
        rc = TR_INIT_TABLE_FULL;
    else if (hash_is_open(h, tor->info.hash))
        rc = TR_INIT_DUPLICATE;
    else
    {
        __atomic_store_n(&h->torrents[h->torrentCount], tor, __ATOMIC_RELEASE);
        __atomic_store_n(&h->torrentCount, h->torrentCount + 1, __ATOMIC_RELEASE);
    }
    tr_lockUnlock(&h->lock);
    if (rc != TR_INIT_OK) {
        tr_lockClose(&tor->lock);
        tr_cpClose(tor->completion);
        tr_blameFree(tor->blame);
        tr_rcClose(tor->upload);
        tr_rcClose(tor->download);
        free_info(&tor->info);
        free(tor);
    }
    return rc;
}

void tr_torrentSetFolder(tr_handle_t *h, int t, const char *path)
{
    tr_torrent_t *tor = torrent_at(h, t);
    if (!tor)
        return;
    free(tor->destination);
    tor->destination = strdup(path);
}

void tr_torrentStart(tr_handle_t *h, int t)
{
    tr_torrent_t *tor = torrent_at(h, t);
    if (!tor || is_running(tor))
        return;
    // The thread of the last run ends first. (Task admission starts only new
    // torrents, which have none, so it never joins under the handle lock.)
    tr_torrentCompleteStop(tor, 0);
    // A new run: the error of the last one is gone.
    tor->status = TR_STATUS_CHECK;
    // Under the lock: the status read may be reading the counts meanwhile.
    tr_lockLock(&tor->lock);
    tor->tracker = tr_trackerInit(h, tor);
    tr_lockUnlock(&tor->lock);
    tor->date = kest_now_ms();
    tor->die = 0;
    tr_threadCreate(&tor->thread, torrent_thread, tor);
    tor->runState = TR_RUN_THREAD;
}

void tr_torrentStop(tr_handle_t *h, int t)
{
    tr_torrent_t *tor = torrent_at(h, t);
    if (!tor || !is_running(tor))
        return;
    tr_lockLock(&tor->lock);
    if (tor->tracker)
        tr_trackerStopped(tor->tracker);
    tr_rcReset(tor->download);
    tr_rcReset(tor->upload);
    set_state(tor, TR_STATUS_STOPPING);
    tor->stopDate = kest_now_ms();
    tr_lockUnlock(&tor->lock);
}

void tr_torrentClose(tr_handle_t *h, int t)
{
    tr_torrent_t *tor = torrent_at(h, t);
    if (!tor || is_running(tor))
        return;
    tr_torrentCompleteStop(tor, 0);

    tr_lockLock(&h->lock);
    // Task admission starts torrents under the handle lock; one that was
    // started since the check above stays open.
    if (h->torrents[t] != tor || is_running(tor) || tor->runState != TR_RUN_NONE) {
        tr_lockUnlock(&h->lock);
        return;
    }
    // Out of the table first, so that neither the accept thread nor choking
    // nor a status read finds it again.
    __atomic_store_n(&h->torrentCount, h->torrentCount - 1, __ATOMIC_RELEASE);
    for (int i = t; i < h->torrentCount; i++)
        __atomic_store_n(&h->torrents[i], h->torrents[i + 1], __ATOMIC_RELEASE);
    __atomic_store_n(&h->torrents[h->torrentCount], nullptr, __ATOMIC_RELEASE);
    // Peers that the accept thread attached to a torrent that never ran (or
    // ran and stopped) are still in its table; their sockets close here.
    tr_lockLock(&tor->lock);
    remove_peers(tor);
    tr_lockUnlock(&tor->lock);
    tr_lockUnlock(&h->lock);
    // Library callbacks may still hold links to this torrent; none may be
    // inside it when it is freed. Waited for without the handle lock, which
    // "ask", admission, accepting and choking need meanwhile.
    ks_bridgeTorrentGone(tor);
    tr_lockClose(&tor->lock);
    tr_cpClose(tor->completion);
    tr_blameFree(tor->blame);
    tr_rcClose(tor->upload);
    tr_rcClose(tor->download);
    free(tor->destination);
    free_info(&tor->info);
    free(tor);
}

void tr_close(tr_handle_t *h)
{
    h->acceptStop = 1;
    tr_threadJoin(&h->acceptThread);
    // A passive connection's first data may be looking for a torrent here.
    ks_bridgeHandleGone(h);
    tr_lockClose(&h->lock);
    tr_msg(4, "Accept thread joined");
    for (int i = 0; i < h->pendingPeerCount; i++)
        tr_peerDestroy(h->fdCache, h->pendingPeers[i]);
    h->pendingPeerCount = 0;
    if (h->listenSocket >= 0) {
        tr_netClose(h->listenSocket);
        tr_fdSocketClosed(h->fdCache, 0);
    }
    tr_chokingClose(h->choking);
    tr_fdClose(h->fdCache);
    tr_rcClose(h->uploadLimiter);
    tr_rcClose(h->downloadLimiter);
    free(h);
}

int tr_getFinished(tr_handle_t *h, int t)
{
    tr_torrent_t *tor = torrent_at(h, t);
    return tor ? tor->finished.load() : 0;
}

void tr_setFinished(tr_handle_t *h, int t, int val)
{
    tr_torrent_t *tor = torrent_at(h, t);
    if (tor)
        tor->finished = val;
}

void kest_torrent_lockLock(tr_handle_t *h) { tr_lockLock(&h->lock); }
void kest_torrent_lockUnlock(tr_handle_t *h) { tr_lockUnlock(&h->lock); }

