// sha1_update on 16 KiB blocks, the size of one piece-storage block, through
// the automatic path and through each path on its own.
#include "engine/sha1.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Measures SHA-1 throughput: each registered benchmark hands an implementation id to one shared
// routine, which feeds the same 16 KiB buffer over and over into a single running context and
// finishes the digest once, after the timed loop.
constexpr size_t kBlock = 16384;

void runUpdate(benchmark::State &state, int impl)
{
    // SkipWithError does not leave the function, so the return is needed to keep the timed loop
    // from running.
    if (!sha1_impl_available(impl)) {
        state.SkipWithError("this processor lacks the SHA instructions");
        return;
    }
    std::vector<uint8_t> block(kBlock);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = (uint8_t)(i * 31 + 7);
    SHA1_CTX ctx;
    sha1_init(&ctx);
    // 16384 bytes are 256 whole 64-byte SHA-1 blocks, so no iteration leaves a partial block to
    // the next.
    for (auto _ : state) {
        if (impl == SHA1_IMPL_AUTO)
            sha1_update(&ctx, block.data(), block.size());
        else
            sha1_update_impl(&ctx, block.data(), block.size(), impl);
        benchmark::DoNotOptimize(ctx.state);
    }
    uint8_t digest[20];
    sha1_finish(&ctx, digest);
    benchmark::DoNotOptimize(digest);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBlock);
}

void BM_sha1_update(benchmark::State &state)
{
    runUpdate(state, SHA1_IMPL_AUTO);
}

void BM_sha1_update_portable(benchmark::State &state)
{
    runUpdate(state, SHA1_IMPL_PORTABLE);
}

void BM_sha1_update_shani(benchmark::State &state)
{
    runUpdate(state, SHA1_IMPL_SHANI);
}

}  // namespace

BENCHMARK(BM_sha1_update);
BENCHMARK(BM_sha1_update_portable);
BENCHMARK(BM_sha1_update_shani);
BENCHMARK_MAIN();
