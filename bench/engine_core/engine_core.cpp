// Hot paths of the completion tracker (a 4 GiB torrent's geometry), of the
// rate controller (a full 30-second history) and of the bencode reader (long
// lists, as a hostile .torrent or tracker answer may hold).
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "engine/bencode.h"
#include "engine/completion.h"
#include "engine/ratecontrol.h"
#include "engine/ratecontrol_test.h"
#include "engine/torrent.h"

namespace {

const uint64_t TOTAL_4GIB = 4ull << 30;

// A 4 GiB torrent with the given piece size and 16384-byte blocks.
tr_torrent_t *make_torrent(int pieceSize)
{
    auto *tor = static_cast<tr_torrent_t *>(calloc(1, sizeof(tr_torrent_t)));
    tor->info.pieceSize = pieceSize;
    tor->info.totalSize = TOTAL_4GIB;
    tor->info.pieceCount = (int)((TOTAL_4GIB + (uint64_t)pieceSize - 1) / (uint64_t)pieceSize);
    tor->blockSize = pieceSize > TR_BLOCK_SIZE_MAX ? TR_BLOCK_SIZE_MAX : pieceSize;
    tor->blockCount = (int)((TOTAL_4GIB + (uint64_t)tor->blockSize - 1) / (uint64_t)tor->blockSize);
    return tor;
}

// Blocks arrive scattered over the torrent; an odd stride visits every block
// of the power-of-two count once per round.
void BM_cpBlockAdd(benchmark::State &state)
{
    tr_torrent_t *tor = make_torrent((int)state.range(0));
    tr_completion_t *cp = tr_cpInit(tor);
    const int blocks = tor->blockCount;
    int b = 0;
    int added = 0;
    for (auto _ : state) {
        tr_cpBlockAdd(cp, b);
        b = (b + 7919) % blocks;
        if (++added == blocks) {
            state.PauseTiming();
            tr_cpReset(cp);
            added = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["blocks"] = blocks;
    tr_cpClose(cp);
    free(tor);
}
BENCHMARK(BM_cpBlockAdd)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20);

// Worst case for the end-game picker: no block held, every block requested
// once, so the whole piece is scanned.
void BM_cpMostMissingBlockInPiece(benchmark::State &state)
{
    tr_torrent_t *tor = make_torrent((int)state.range(0));
    tr_completion_t *cp = tr_cpInit(tor);
    for (int b = 0; b < tor->blockCount; b++)
        tr_cpDownloaderAdd(cp, b);
    const int pieces = tor->info.pieceCount;
    int p = 0;
    for (auto _ : state) {
        int count = 0;
        benchmark::DoNotOptimize(tr_cpMostMissingBlockInPiece(cp, p, &count));
        benchmark::DoNotOptimize(count);
        p = (p + 1) % pieces;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["blocks/piece"] = tor->info.pieceSize / tor->blockSize;
    tr_cpClose(cp);
    free(tor);
}
BENCHMARK(BM_cpMostMissingBlockInPiece)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20);

// The rate controller reads this clock here, so a 30-second history is built
// and kept without waiting: call n happens at n * 1000 / rate ms.
uint64_t fake_calls;
uint64_t fake_rate;
uint64_t fake_now()
{
    return 1765000000000ull + fake_calls * 1000 / fake_rate;
}

// Fills 30 s of history at `rate` transfers per second; returns the records.
tr_ratecontrol_t *make_full_history(uint64_t rate)
{
    tr_rcSetClockForTest(fake_now);
    fake_rate = rate;
    fake_calls = 0;
    tr_ratecontrol_t *rc = tr_rcInit();
    for (uint64_t i = 0; i < rate * 30; i++, fake_calls++)
        tr_rcTransferred(rc, 16384);
    return rc;
}

int history_length(const tr_ratecontrol_t *rc)
{
    int n = 0;
    for (const tr_transfer_t *t = rc->oldest; t; t = t->next)
        n++;
    return n;
}

// Steady state: every call appends one record and trims the expired ones.
void BM_rcTransferred(benchmark::State &state)
{
    tr_ratecontrol_t *rc = make_full_history((uint64_t)state.range(0));
    for (auto _ : state) {
        tr_rcTransferred(rc, 16384);
        fake_calls++;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["records"] = history_length(rc);
    tr_rcClose(rc);
    tr_rcSetClockForTest(nullptr);
}
BENCHMARK(BM_rcTransferred)->Arg(100)->Arg(1000)->Arg(10000);

// Walks the whole 30-second window.
void BM_rcRate(benchmark::State &state)
{
    tr_ratecontrol_t *rc = make_full_history((uint64_t)state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(tr_rcRate(rc));
    state.SetItemsProcessed(state.iterations());
    state.counters["records"] = history_length(rc);
    tr_rcClose(rc);
    tr_rcSetClockForTest(nullptr);
}
BENCHMARK(BM_rcRate)->Arg(100)->Arg(1000)->Arg(10000);

// Walks the last second of the window (limit set, so the walk happens).
void BM_rcCanTransfer(benchmark::State &state)
{
    tr_ratecontrol_t *rc = make_full_history((uint64_t)state.range(0));
    tr_rcSetLimit(rc, 1 << 30);
    for (auto _ : state)
        benchmark::DoNotOptimize(tr_rcCanTransfer(rc));
    state.SetItemsProcessed(state.iterations());
    tr_rcClose(rc);
    tr_rcSetClockForTest(nullptr);
}
BENCHMARK(BM_rcCanTransfer)->Arg(100)->Arg(1000)->Arg(10000);

// Parsing one list of n small integers.
void BM_bencLoadList(benchmark::State &state)
{
    std::string text = "l";
    for (int64_t i = 0; i < state.range(0); i++)
        text += "i" + std::to_string(i % 1000) + "e";
    text += "e";
    for (auto _ : state) {
        tr_benc_t val;
        benchmark::DoNotOptimize(_tr_bencLoad(text.data(), text.size(), &val, nullptr));
        tr_bencFree(&val);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_bencLoadList)->Arg(1000)->Arg(30000)->Arg(300000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
