// SHA-1: the FIPS 180 test vectors, any split of the input into updates,
// and agreement of the portable and SHA-instruction paths.
#include "engine/sha1.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string hex(const uint8_t digest[20])
{
    std::string out;
    // Two hex digits and the terminating zero that snprintf writes.
    char two[3];
    for (int i = 0; i < 20; ++i) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        out += two;
    }
    return out;
}

// Hashes data through the chosen path in pieces of chunk bytes; 0 means one single piece. Empty
// data makes no update call at all and goes straight to the finish.
std::string digestOf(const std::string &data, int impl = SHA1_IMPL_AUTO, size_t chunk = 0)
{
    SHA1_CTX ctx;
    sha1_init(&ctx);
    if (chunk == 0)
        chunk = data.size() ? data.size() : 1;
    for (size_t off = 0; off < data.size(); off += chunk)
        sha1_update_impl(&ctx, data.data() + off, std::min(chunk, data.size() - off), impl);
    uint8_t digest[20];
    sha1_finish_impl(&ctx, digest, impl);
    return hex(digest);
}

// Keeps the paths that can run on this machine, so tests looping over the result skip the SHA
// instructions where they are absent.
std::vector<int> availableImpls()
{
    std::vector<int> impls;
    for (int impl : {SHA1_IMPL_AUTO, SHA1_IMPL_PORTABLE, SHA1_IMPL_SHANI})
        if (sha1_impl_available(impl))
            impls.push_back(impl);
    return impls;
}

TEST(Sha1, StandardVectors)
{
    struct Case {
        std::string data;
        const char *digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
    };
    for (int impl : availableImpls()) {
        for (const Case &c : cases) {
            // Names the length instead of the data, as one vector is a million bytes long.
            SCOPED_TRACE("impl " + std::to_string(impl) + ", " + std::to_string(c.data.size()) + " bytes");
            EXPECT_EQ(c.digest, digestOf(c.data, impl));
            // One byte per call makes the context carry partly filled blocks from call to call.
            EXPECT_EQ(c.digest, digestOf(c.data, impl, 1));
        }
    }
}

TEST(Sha1, PublicCallsMatchTheAutomaticPath)
{
    SHA1_CTX ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, "ab", 2);
    // An empty update with a null pointer between two real ones must leave the digest of "abc"
    // unchanged.
    sha1_update(&ctx, nullptr, 0);
    sha1_update(&ctx, "c", 1);
    uint8_t digest[20];
    sha1_finish(&ctx, digest);
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", hex(digest));
}

// Lengths around the block and padding boundaries, fed in every kind of
// split, must give one digest, on every available path.
TEST(Sha1, AnySplitAndEveryPathGiveTheSameDigest)
{
    // The fixed seed gives the same data and splits in each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    std::string data(3 * 64 + 1 + 16384, '\0');
    for (char &c : data)
        c = (char)rng();

    const std::vector<int> impls = availableImpls();
    std::vector<size_t> lengths;
    // 0 to 193 bytes spans three whole blocks and one byte more. It includes 55 and 56, where the
    // padding and the 8-byte length stop fitting into the last block.
    for (size_t n = 0; n <= 3 * 64 + 1; ++n)
        lengths.push_back(n);
    lengths.push_back(16384);
    lengths.push_back(data.size());

    for (size_t n : lengths) {
        const std::string msg = data.substr(0, n);
        // The portable path, fed in one piece, is the reference; StandardVectors checks that path
        // against known digests.
        const std::string want = digestOf(msg, SHA1_IMPL_PORTABLE);
        for (int impl : impls) {
            // 64 keeps each call on a block boundary, while 63 and 65 shift the boundary a little
            // with each call.
            for (size_t chunk : {(size_t)0, (size_t)1, (size_t)7, (size_t)63, (size_t)64, (size_t)65}) {
                ASSERT_EQ(want, digestOf(msg, impl, chunk))
                    << n << " bytes, impl " << impl << ", chunks of " << chunk;
            }
        }
        // Random splits, also through the public calls.
        SHA1_CTX ctx;
        sha1_init(&ctx);
        for (size_t off = 0; off < n;) {
            // The remainder can be 0, so empty updates occur among the others; the loop ends
            // because later draws still advance off.
            size_t take = std::min<size_t>(rng() % 150, n - off);
            sha1_update(&ctx, msg.data() + off, take);
            off += take;
        }
        uint8_t digest[20];
        sha1_finish(&ctx, digest);
        ASSERT_EQ(want, hex(digest)) << n << " bytes, random splits";
    }
}

TEST(Sha1, ShaInstructionsAreUsedWhereThePlatformHasThem)
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    // The builtin promises only a nonzero value for a supported feature, so it is turned into 1
    // before comparing.
    EXPECT_EQ(__builtin_cpu_supports("sha") ? 1 : 0, sha1_impl_available(SHA1_IMPL_SHANI));
#else
    EXPECT_EQ(0, sha1_impl_available(SHA1_IMPL_SHANI));
#endif
    EXPECT_EQ(1, sha1_impl_available(SHA1_IMPL_PORTABLE));
    // A number that names no implementation must be reported as unavailable.
    EXPECT_EQ(0, sha1_impl_available(99));
}

}  // namespace
