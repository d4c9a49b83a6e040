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
