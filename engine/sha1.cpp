// SHA-1 (FIPS 180-1). A portable compression function, and on x86-64 a
// second one built on the SHA instructions, chosen at run time.
#include "engine/sha1.h"

#include <string.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KS_SHA1_HAVE_SHANI 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

inline uint32_t rol(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Big-endian load written byte by byte, so it is right on any host; the
// compiler turns it into a single load and byte swap where it can.
inline uint32_t loadBe32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

inline void storeBe32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// The round functions and constants of FIPS 180-1, section 5.
#define F0(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define F1(b, c, d) ((b) ^ (c) ^ (d))
#define F2(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
#define F3(b, c, d) ((b) ^ (c) ^ (d))
#define K0 0x5A827999u
#define K1 0x6ED9EBA1u
#define K2 0x8F1BBCDCu
#define K3 0xCA62C1D6u

// The message schedule is kept as a 16-word ring: W[t] overwrites W[t-16].
#define W_AT(t) w[(t) & 15]
#define W_NEXT(t) (W_AT(t) = rol(W_AT((t) - 3) ^ W_AT((t) - 8) ^ W_AT((t) - 14) ^ W_AT(t), 1))

// One round with the variables renamed instead of moved: the caller rotates
// the roles of a..e from round to round.
#define ROUND(a, b, c, d, e, f, k, wt)                 \
    do {                                               \
        e += rol(a, 5) + f(b, c, d) + (k) + (wt);      \
        b = rol(b, 30);                                \
    } while (0)

#define R5(t, f, k, wexpr)                              \
    ROUND(a, b, c, d, e, f, k, wexpr(t));               \
    ROUND(e, a, b, c, d, f, k, wexpr((t) + 1));         \
    ROUND(d, e, a, b, c, f, k, wexpr((t) + 2));         \
    ROUND(c, d, e, a, b, f, k, wexpr((t) + 3));         \
    ROUND(b, c, d, e, a, f, k, wexpr((t) + 4))

#define W_LOAD(t) (W_AT(t) = loadBe32(data + 4 * (t)))

void compressPortable(uint32_t state[5], const uint8_t *data, size_t blocks)
{
    uint32_t w[16];
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

        R5(0, F0, K0, W_LOAD);
        R5(5, F0, K0, W_LOAD);
        R5(10, F0, K0, W_LOAD);
        ROUND(a, b, c, d, e, F0, K0, W_LOAD(15));
        ROUND(e, a, b, c, d, F0, K0, W_NEXT(16));
        ROUND(d, e, a, b, c, F0, K0, W_NEXT(17));
        ROUND(c, d, e, a, b, F0, K0, W_NEXT(18));
        ROUND(b, c, d, e, a, F0, K0, W_NEXT(19));

        R5(20, F1, K1, W_NEXT);
        R5(25, F1, K1, W_NEXT);
        R5(30, F1, K1, W_NEXT);
        R5(35, F1, K1, W_NEXT);

        R5(40, F2, K2, W_NEXT);
        R5(45, F2, K2, W_NEXT);
        R5(50, F2, K2, W_NEXT);
        R5(55, F2, K2, W_NEXT);

        R5(60, F3, K3, W_NEXT);
        R5(65, F3, K3, W_NEXT);
        R5(70, F3, K3, W_NEXT);
        R5(75, F3, K3, W_NEXT);

        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

#undef R5
#undef ROUND
#undef W_LOAD
#undef W_NEXT
#undef W_AT

#ifdef KS_SHA1_HAVE_SHANI
// The SHA instructions keep A, B, C, D in one register (A in the top lane)
// and E in the top lane of another. SHA1RNDS4 runs four rounds of the
// function chosen by its immediate; SHA1NEXTE derives the next group's E
// (A of four rounds back, rotated by 30) and adds it to the next four words;
// SHA1MSG1 and SHA1MSG2 compute four new schedule words from the last
// sixteen, with an XOR of the words eight back in between.
__attribute__((target("sha,ssse3,sse4.1")))
void compressShaNi(uint32_t state[5], const uint8_t *data, size_t blocks)
{
    // Reverses all 16 bytes: big-endian words, with the first word on top.
    const __m128i swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);

    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)state), 0x1B);
    __m128i e0 = _mm_set_epi32((int)state[4], 0, 0, 0);

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abcdSave = abcd;
        const __m128i eSave = e0;
        __m128i e1;

        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 0)), swap);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 16)), swap);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 32)), swap);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 48)), swap);

        // Rounds 0-3: E enters by a plain add.
        e0 = _mm_add_epi32(e0, m0);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);

        // Rounds 4-15: the first schedule words are the block itself.
        e1 = _mm_sha1nexte_epu32(e1, m1);
        e0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
        m0 = _mm_sha1msg1_epu32(m0, m1);

        e0 = _mm_sha1nexte_epu32(e0, m2);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        m1 = _mm_sha1msg1_epu32(m1, m2);
        m0 = _mm_xor_si128(m0, m2);

        e1 = _mm_sha1nexte_epu32(e1, m3);
        e0 = abcd;
        m0 = _mm_sha1msg2_epu32(m0, m3);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
        m2 = _mm_sha1msg1_epu32(m2, m3);
        m1 = _mm_xor_si128(m1, m3);

        // Rounds 16-79: each group consumes the words finished one group
        // earlier while the next ones are under way. Groups come in fours
        // so that the registers return to their roles.
#define KS_GROUP(ein, eout, ma, mb, mc, md, fn)          \
        ein = _mm_sha1nexte_epu32(ein, ma);              \
        eout = abcd;                                     \
        mb = _mm_sha1msg2_epu32(mb, ma);                 \
        abcd = _mm_sha1rnds4_epu32(abcd, ein, fn);       \
        md = _mm_sha1msg1_epu32(md, ma);                 \
        mc = _mm_xor_si128(mc, ma)

        KS_GROUP(e0, e1, m0, m1, m2, m3, 0);  // 16-19
        KS_GROUP(e1, e0, m1, m2, m3, m0, 1);  // 20-23
        KS_GROUP(e0, e1, m2, m3, m0, m1, 1);  // 24-27
        KS_GROUP(e1, e0, m3, m0, m1, m2, 1);  // 28-31
        KS_GROUP(e0, e1, m0, m1, m2, m3, 1);  // 32-35
        KS_GROUP(e1, e0, m1, m2, m3, m0, 1);  // 36-39
        KS_GROUP(e0, e1, m2, m3, m0, m1, 2);  // 40-43
        KS_GROUP(e1, e0, m3, m0, m1, m2, 2);  // 44-47
        KS_GROUP(e0, e1, m0, m1, m2, m3, 2);  // 48-51
        KS_GROUP(e1, e0, m1, m2, m3, m0, 2);  // 52-55
        KS_GROUP(e0, e1, m2, m3, m0, m1, 2);  // 56-59
        KS_GROUP(e1, e0, m3, m0, m1, m2, 3);  // 60-63
        KS_GROUP(e0, e1, m0, m1, m2, m3, 3);  // 64-67
#undef KS_GROUP

        // Rounds 68-79: the last words need no further schedule work.
        e1 = _mm_sha1nexte_epu32(e1, m1);
        e0 = abcd;
        m2 = _mm_sha1msg2_epu32(m2, m1);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
        m3 = _mm_xor_si128(m3, m1);

        e0 = _mm_sha1nexte_epu32(e0, m2);
        e1 = abcd;
        m3 = _mm_sha1msg2_epu32(m3, m2);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 3);

        e1 = _mm_sha1nexte_epu32(e1, m3);
        e0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);

        // E after round 79 is A of round 76 rotated; add the saved E to it.
        e0 = _mm_sha1nexte_epu32(e0, eSave);
        abcd = _mm_add_epi32(abcd, abcdSave);
    }

    _mm_storeu_si128((__m128i *)state, _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = (uint32_t)_mm_extract_epi32(e0, 3);
}

// Read from CPUID directly: not every compiler knows "sha" as a
// __builtin_cpu_supports feature name.
bool cpuHasShaNi()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    bool ssse3 = (c & bit_SSSE3) != 0;
    bool sse41 = (c & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    bool sha = (b & (1u << 29)) != 0;
    return sha && ssse3 && sse41;
}
#endif

bool shaNiUsable()
{
#ifdef KS_SHA1_HAVE_SHANI
    // Asked once per process; the answer cannot change while it runs.
    static const bool shaNi = cpuHasShaNi();
    return shaNi;
#else
    return false;
#endif
}

void compress(int impl, uint32_t state[5], const uint8_t *data, size_t blocks)
{
#ifdef KS_SHA1_HAVE_SHANI
    if (impl != SHA1_IMPL_PORTABLE && shaNiUsable()) {
        compressShaNi(state, data, blocks);
        return;
    }
#endif
    (void)impl;
    compressPortable(state, data, blocks);
}

}  // namespace

int sha1_impl_available(int impl)
{
    switch (impl) {
    case SHA1_IMPL_AUTO:
    case SHA1_IMPL_PORTABLE:
        return 1;
    case SHA1_IMPL_SHANI:
        return shaNiUsable() ? 1 : 0;
    }
    return 0;
}

void sha1_init(SHA1_CTX *ctx)
{
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xEFCDAB89u;
    ctx->state[2] = 0x98BADCFEu;
    ctx->state[3] = 0x10325476u;
    ctx->state[4] = 0xC3D2E1F0u;
    ctx->count = 0;
    ctx->fill = 0;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void sha1_update(SHA1_CTX *ctx, const void *data, size_t len)
{
    sha1_update_impl(ctx, data, len, SHA1_IMPL_AUTO);
}

void sha1_finish(SHA1_CTX *ctx, uint8_t digest[20])
{
    sha1_finish_impl(ctx, digest, SHA1_IMPL_AUTO);
}

void sha1_update_impl(SHA1_CTX *ctx, const void *data, size_t len, int impl)
{
    if (len == 0)
        return;  // data may be null then
    const uint8_t *p = static_cast<const uint8_t *>(data);
    ctx->count += (uint64_t)len * 8;

    if (ctx->fill > 0) {
        size_t take = 64 - ctx->fill;
        if (take > len)
            take = len;
        memcpy(ctx->buffer + ctx->fill, p, take);
        ctx->fill += (uint32_t)take;
        p += take;
        len -= take;
        if (ctx->fill < 64)
            return;
        compress(impl, ctx->state, ctx->buffer, 1);
        ctx->fill = 0;
    }
    // Whole blocks are hashed where they lie, without a copy.
    if (len >= 64) {
        compress(impl, ctx->state, p, len / 64);
        p += len - len % 64;
        len %= 64;
    }
    if (len > 0) {
        memcpy(ctx->buffer, p, len);
        ctx->fill = (uint32_t)len;
    }
}

void sha1_finish_impl(SHA1_CTX *ctx, uint8_t digest[20], int impl)
{
    const uint64_t bits = ctx->count;
    // A 1 bit, zeros up to 56 bytes into the last block, then the length.
    uint8_t pad[72] = {0x80};
    size_t padLen = (ctx->fill < 56) ? 56 - ctx->fill : 120 - ctx->fill;
    for (int i = 0; i < 8; ++i)
        pad[padLen + i] = (uint8_t)(bits >> (56 - 8 * i));
    sha1_update_impl(ctx, pad, padLen + 8, impl);

    for (int i = 0; i < 5; ++i)
        storeBe32(digest + 4 * i, ctx->state[i]);
    memset(ctx, 0, sizeof *ctx);
}
