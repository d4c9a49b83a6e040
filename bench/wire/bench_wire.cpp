// Block choice on a 4 GiB torrent with a full table of 60 peers, and the
// receive path of piece messages (framing, request matching, completion,
// storage and the SHA-1 check of each finished piece) against the storage
// calls alone on the same blocks.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/bridge.h"
#include "engine/completion.h"
#include "engine/fdcache.h"
#include "engine/io.h"
#include "engine/peer.h"
#include "engine/peerpulse_test.h"
#include "engine/ratecontrol.h"
#include "engine/torrent.h"
#include "tests/io/io_torrent.h"
#include "tests/support/make_torrent.h"

namespace {

const uint64_t TOTAL_4GIB = 4ull << 30;

tr_torrent_t *geometry_only(uint64_t total, int pieceSize)
{
    auto *tor = static_cast<tr_torrent_t *>(calloc(1, sizeof(tr_torrent_t)));
    tor->info.pieceSize = pieceSize;
    tor->info.totalSize = total;
    tor->info.pieceCount = (int)((total + (uint64_t)pieceSize - 1) / (uint64_t)pieceSize);
    tor->blockSize = pieceSize > TR_BLOCK_SIZE_MAX ? TR_BLOCK_SIZE_MAX : pieceSize;
    tor->blockCount = (int)((total + (uint64_t)tor->blockSize - 1) / (uint64_t)tor->blockSize);
    tor->completion = tr_cpInit(tor);
    return tor;
}

void free_peers(tr_torrent_t *tor)
{
    for (int i = 0; i < tor->peerCount; i++) {
        tor->peers[i]->status = PEER_STATUS_IDLE;  // no transport to account for
        tr_peerDestroy(nullptr, tor->peers[i]);
    }
    tor->peerCount = 0;
}

enum scenario { EVERY_PEER_HAS_ALL, PEERS_HAVE_HALF, END_PHASE };

// One block choice for one peer, the table full with 60 peers.
//  EVERY_PEER_HAS_ALL: nothing held yet, every piece a candidate of equal
//    rarity: the most work the rarity count can take.
//  PEERS_HAVE_HALF: each peer has a random half of the pieces.
//  END_PHASE: every missing block requested once: the end-phase scan.
void BM_chooseBlock(benchmark::State &state)
{
    tr_torrent_t *tor = geometry_only(TOTAL_4GIB, (int)state.range(0));
    const auto sc = (scenario)state.range(1);
    const int bytes = (tor->info.pieceCount + 7) / 8;
    std::mt19937 rng(1);
    for (int k = 0; k < TR_MAX_PEER_COUNT; k++) {
        tr_peer_t *p = tr_peerInit(0, 0, -1);
        p->bitfield = static_cast<uint8_t *>(malloc((size_t)bytes));
        for (int i = 0; i < bytes; i++)
            p->bitfield[i] = sc == PEERS_HAVE_HALF ? (uint8_t)rng() : 0xff;
        tor->peers[tor->peerCount++] = p;
    }
    if (sc == END_PHASE)
        for (int b = 0; b < tor->blockCount; b++)
            tr_cpDownloaderAdd(tor->completion, b);
    tr_peer_t *asker = tor->peers[0];
    for (auto _ : state)
        benchmark::DoNotOptimize(tr_peerChooseBlock(tor, asker));
    state.counters["pieces"] = tor->info.pieceCount;
    free_peers(tor);
    tr_cpClose(tor->completion);
    free(tor);
}
BENCHMARK(BM_chooseBlock)
    ->ArgsProduct({{256 << 10, 1 << 20, 4 << 20}, {EVERY_PEER_HAS_ALL, PEERS_HAVE_HALF, END_PHASE}})
    ->Unit(benchmark::kMicrosecond);

// ---- receive path --------------------------------------------------------------

const int RECV_PIECE = 256 << 10;
const size_t RECV_SIZE = 32u << 20;

// A downloading torrent with real storage in a temporary folder, and one
// connected peer that has every piece.
struct receiver {
    kest_test::temp_dir meta, data;
    kest_test::torrent_spec spec;
    std::string content;
    tr_torrent_t *tor;
    tr_peer_t *peer;

    std::unique_ptr<kest_test::io_torrent> t;

    receiver()
    {
        content = kest_test::random_bytes(RECV_SIZE, 9);
        spec.pieceSize = RECV_PIECE;
        spec.files = {{"", content}};
        t.reset(new kest_test::io_torrent(kest_test::write_torrent(meta.path, "t.torrent", spec), data.path));
        tor = t->tor;
        tor->upload = tr_rcInit();
        tor->download = tr_rcInit();
        tor->globalUpload = tr_rcInit();
        tor->globalDownload = tr_rcInit();
        tor->peerId = const_cast<char *>("-VI0005-000000000001");
        tor->status = TR_STATUS_DOWNLOAD;
        t->forget_resume();
        if (!t->open())
            abort();
        peer = tr_peerInit(0, 0, -1);
        peer->status = PEER_STATUS_CONNECTED;
        tor->peers[tor->peerCount++] = peer;
    }
    ~receiver()
    {
        peer->status = PEER_STATUS_IDLE;  // no transport to account for
        tr_peerDestroy(nullptr, peer);
        tor->peerCount = 0;
        t->close();
        tr_rcClose(tor->upload);
        tr_rcClose(tor->download);
        tr_rcClose(tor->globalUpload);
        tr_rcClose(tor->globalDownload);
    }
    // Every block as the piece message that carries it.
    std::string piece_message(int block) const
    {
        const int bpp = RECV_PIECE / TR_BLOCK_SIZE_MAX;
        std::string m(13, '\0');
        auto put = [&m](int at, uint32_t v) {
            for (int k = 0; k < 4; k++)
                m[(size_t)(at + k)] = (char)(v >> (24 - 8 * k));
        };
        put(0, TR_BLOCK_SIZE_MAX + 9);
        m[4] = 7;
        put(5, (uint32_t)(block / bpp));
        put(9, (uint32_t)(block % bpp * TR_BLOCK_SIZE_MAX));
        return m + content.substr((size_t)block * TR_BLOCK_SIZE_MAX, TR_BLOCK_SIZE_MAX);
    }
    // Every piece so far passed its check.
    bool pieces_complete(int blocks) const
    {
        for (int p = 0; p < blocks / (RECV_PIECE / TR_BLOCK_SIZE_MAX); p++)
            if (!tr_cpPieceIsComplete(tor->completion, p))
                return false;
        return true;
    }
    // The next block to receive; after the last one, the torrent starts
    // again empty (not timed).
    int next(benchmark::State &state)
    {
        if (block == tor->blockCount) {
            state.PauseTiming();
            if (!pieces_complete(block))
                state.SkipWithError("pieces did not complete");
            tr_lockLock(&tor->lock);
            tr_cpReset(tor->completion);
            peer->outMessagesPos = 0;  // the haves nobody sends
            tr_lockUnlock(&tor->lock);
            block = 0;
            state.ResumeTiming();
        }
        return block++;
    }
    int block = 0;
};

// Piece messages arrive in 1024-byte deliveries, as the library hands over
// what the sender sent, and go through the receive function and the parser:
// each block is matched to its request, stored, and every 16th completes a
// piece that is read back and checked.
void BM_receivePieces(benchmark::State &state)
{
    receiver r;
    std::vector<std::string> messages;
    for (int b = 0; b < r.tor->blockCount; b++)
        messages.push_back(r.piece_message(b));
    const int bpp = RECV_PIECE / TR_BLOCK_SIZE_MAX;
    for (auto _ : state) {
        const int b = r.next(state);
        tr_lockLock(&r.tor->lock);
        r.peer->inRequests[0] = {b / bpp, b % bpp * TR_BLOCK_SIZE_MAX, TR_BLOCK_SIZE_MAX};
        r.peer->inRequestCount = 1;
        tr_cpDownloaderAdd(r.tor->completion, b);
        const std::string &m = messages[(size_t)b];
        for (size_t at = 0; at < m.size(); at += 1024) {
            size_t n = m.size() - at < 1024 ? m.size() - at : 1024;
            if (ks_peerRead(r.tor, r.peer, m.data() + at, (int)n) != 0)
                state.SkipWithError("the parser refused a piece message");
        }
        tr_lockUnlock(&r.tor->lock);
    }
    if (!r.pieces_complete(r.block))
        state.SkipWithError("pieces did not complete");
    state.SetBytesProcessed(state.iterations() * TR_BLOCK_SIZE_MAX);
}
BENCHMARK(BM_receivePieces)->Unit(benchmark::kMicrosecond);

// The same blocks handed straight to the completion tracker and storage.
void BM_storeBlocks(benchmark::State &state)
{
    receiver r;
    const int bpp = RECV_PIECE / TR_BLOCK_SIZE_MAX;
    for (auto _ : state) {
        const int b = r.next(state);
        tr_lockLock(&r.tor->lock);
        tr_cpBlockAdd(r.tor->completion, b);
        if (tr_ioWrite(r.tor->io, b / bpp, b % bpp * TR_BLOCK_SIZE_MAX, TR_BLOCK_SIZE_MAX,
                       reinterpret_cast<const uint8_t *>(r.content.data()) + (size_t)b * TR_BLOCK_SIZE_MAX) != 0)
            state.SkipWithError("write failed");
        tr_lockUnlock(&r.tor->lock);
    }
    if (!r.pieces_complete(r.block))
        state.SkipWithError("pieces did not complete");
    state.SetBytesProcessed(state.iterations() * TR_BLOCK_SIZE_MAX);
}
BENCHMARK(BM_storeBlocks)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv)
{
    // Resume files go to a folder of this run.
    static kest_test::temp_dir home;
    setenv("HOME", home.path.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
