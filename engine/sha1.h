// SHA-1 (FIPS 180-1) for info hashes and piece checks.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct SHA1_CTX {
    uint32_t state[5];
    uint64_t count;         // message length in bits
    uint8_t buffer[64];
    uint32_t fill;          // bytes waiting in buffer
};

void sha1_init(SHA1_CTX *ctx);
void sha1_update(SHA1_CTX *ctx, const void *data, size_t len);
void sha1_finish(SHA1_CTX *ctx, uint8_t digest[20]);

// The same hash through a chosen compression path, so that tests and
// benchmarks can check the paths against each other on one machine.
// SHA1_IMPL_AUTO is what sha1_update and sha1_finish use: the SHA
// instructions when the processor has them, else the portable code.
// Asking for SHA1_IMPL_SHANI where it is not available gives the portable path.
enum {
    SHA1_IMPL_AUTO = 0,
    SHA1_IMPL_PORTABLE = 1,
    SHA1_IMPL_SHANI = 2,
};
// 1 when the path can run on this processor, else 0.
int sha1_impl_available(int impl);
void sha1_update_impl(SHA1_CTX *ctx, const void *data, size_t len, int impl);
void sha1_finish_impl(SHA1_CTX *ctx, uint8_t digest[20], int impl);
