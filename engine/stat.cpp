#include "engine/stat.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "common/clock.h"
#include "common/settings.h"
#include "engine/completion.h"
#include "engine/io.h"
#include "engine/peer.h"
#include "engine/ratecontrol.h"
#include "engine/tracker.h"

namespace {

bool stop_is_due(tr_torrent_t *tor, uint64_t now)
{
    tr_lockLock(&tor->lock);
    int st = tor->status;
    bool due = (st & TR_STATUS_STOPPED) || ((st & TR_STATUS_STOPPING) && now > tor->stopDate + TR_STOP_FORCE_MS);
    tr_lockUnlock(&tor->lock);
    return due;
}

// Completes the stops that are due: claimed under the handle lock, joined
// after it is released, so that no "ask", admission or supervision pass
// waits for a torrent thread to end. A claimed torrent is not closed before
// its stop is finished.
void complete_due_stops(tr_handle_t *h)
{
    tr_torrent_t *due[TR_MAX_TORRENT_COUNT + 1];
    int n = 0;
    uint64_t now = kest_now_ms();
    tr_lockLock(&h->lock);
    for (int i = 0; i < h->torrentCount && n < TR_MAX_TORRENT_COUNT + 1; i++)
        if (stop_is_due(h->torrents[i], now) && tr_torrentClaimStop(h->torrents[i]))
            due[n++] = h->torrents[i];
    tr_lockUnlock(&h->lock);
    for (int i = 0; i < n; i++)
        tr_torrentFinishStop(due[i], 1);
}

}  // namespace

int tr_statEstimateEta(float progress, uint64_t totalSize, float rateDownload)
{
    if (rateDownload < 0.1f)
        return -1;
    float left = (1.0f - progress) * (float)totalSize / rateDownload;
    double eta = (double)left / 1024.0;
    return eta >= 360000.0 ? -1 : (int)eta;
}

namespace {

void count_peers(const tr_torrent_t *tor, tr_stat_t *st)
{
    for (int i = 0; i < tor->peerCount; i++) {
        const tr_peer_t *peer = tor->peers[i];
        if (!tr_peerIsConnected(peer))
            continue;
        st->peersTotal++;
        if (tr_peerIsUploading(peer))
            st->peersUploading++;
        if (tr_peerIsDownloading(peer))
            st->peersDownloading++;
    }
}

int peers_having_piece(const tr_torrent_t *tor, int piece)
{
    int n = 0;
    for (int i = 0; i < tor->peerCount; i++) {
        const uint8_t *bits = tr_peerBitfield(tor->peers[i]);
        if (bits && (bits[piece / 8] & (0x80 >> (piece % 8))))
            n++;
    }
    return n;
}

void fill_availability(const tr_torrent_t *tor, tr_stat_t *st)
{
    for (int j = 0; j < TR_STAT_MAP_SIZE; j++) {
        int p = (int)((int64_t)j * tor->info.pieceCount / TR_STAT_MAP_SIZE);
        if (tor->info.pieceCount > 0 && tr_cpPieceIsComplete(tor->completion, p))
            st->pieces[j] = -1;
        else
            st->pieces[j] = (int8_t)peers_having_piece(tor, p);
    }
}

void fill_record(tr_torrent_t *tor, tr_stat_t *st)
{
    st->info = tor->info;
    st->status = tor->status;
    memcpy(st->error, tor->error, sizeof st->error);
    // Failed storage shows as the torrent's error while it lasts; the
    // tracker's own error comes and goes with its answers.
    if (tor->io && tor->io->failed) {
        st->status |= TR_STATUS_ERROR;
        memcpy(st->error, tor->io->reason, sizeof st->error);
    }
    count_peers(tor, st);
    st->progress = tr_cpCompletionAsFloat(tor->completion);
    st->rateDownload = (st->status & TR_STATUS_DOWNLOAD) ? tr_rcRate(tor->download) : 0.0f;
    st->rateUpload = tr_rcRate(tor->upload);
    st->seeders = tr_trackerSeeders(tor);
    st->leechers = tr_trackerLeechers(tor);
    st->eta = tr_statEstimateEta(st->progress, tor->info.totalSize, st->rateDownload);
    fill_availability(tor, st);
    st->downloaded = tor->downloaded;
    st->uploaded = tor->uploaded;
    st->destination = tor->destination;
}

int index_of_hash(tr_handle_t *h, const uint8_t *hash)
{
    for (int i = 0; i < h->torrentCount; i++)
        if (memcmp(h->torrents[i]->info.hash, hash, 20) == 0)
            return i;
    return -1;
}

}  // namespace

int tr_torrentStat(tr_handle_t *h, tr_stat_t **s)
{
    complete_due_stops(h);
    tr_lockLock(&h->lock);
    if (h->torrentCount == 0) {
        tr_lockUnlock(&h->lock);
        *s = nullptr;
        return 0;
    }
    int n = h->torrentCount;
    tr_stat_t *out = static_cast<tr_stat_t *>(calloc((size_t)n, sizeof(tr_stat_t)));
    for (int i = 0; i < n; i++) {
        tr_torrent_t *tor = h->torrents[i];
        tr_lockLock(&tor->lock);
        fill_record(tor, &out[i]);
        tr_lockUnlock(&tor->lock);
    }
    tr_lockUnlock(&h->lock);
    *s = out;
    return n;
}

tr_torrent_t *kest_find_torrent(tr_handle_t *h, const uint8_t *hash)
{
    tr_lockLock(&h->lock);
    int i = index_of_hash(h, hash);
    tr_torrent_t *tor = i >= 0 ? h->torrents[i] : nullptr;
    tr_lockUnlock(&h->lock);
    return tor;
}

int kest_check_sha1(tr_handle_t *h, const uint8_t *hash)
{
    if (!h)
        return -2;
    tr_lockLock(&h->lock);
    int i = index_of_hash(h, hash);
    tr_lockUnlock(&h->lock);
    if (i < 0)
        return 0;
    return i == 0 ? -1 : i;
}

// Lock-free, because task admission asks for the count while it holds the
// handle lock; the table's writers store the count atomically.
int kest_get_torrent_count(tr_handle_t *h)
{
    return __atomic_load_n(&h->torrentCount, __ATOMIC_ACQUIRE);
}

void kest_set_natinfo(tr_handle_t *h, int type)
{
    tr_lockLock(&h->lock);
    for (int i = 0; i < h->torrentCount; i++)
        h->torrents[i]->natinfo = type;
    tr_lockUnlock(&h->lock);
}

// The setters run under the handle lock taken by task admission, so they
// take none themselves (the lock is not recursive).
void kest_set_encrypt(tr_handle_t *h, int t, int flag)
{
    if (t >= 0 && t < h->torrentCount)
        h->torrents[t]->encrypt = flag;
}
