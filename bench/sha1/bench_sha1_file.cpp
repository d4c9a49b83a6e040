// Hashes one file with our SHA-1 and prints the digest the way sha1sum
// does, so compare.sh can time both on the same file.
//   bench_sha1_file [auto|portable|shani] FILE
#include "engine/sha1.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

namespace {

// Hashes a file in pieces of up to 1 MiB through the implementation chosen by name on the command
// line, then prints lower-case hex, two spaces and the path. It exits with 2 for bad arguments or
// a path the processor cannot run, and with 1 when the file cannot be opened or read.
struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};

int implByName(const char *name)
{
    if (strcmp(name, "auto") == 0)
        return SHA1_IMPL_AUTO;
    if (strcmp(name, "portable") == 0)
        return SHA1_IMPL_PORTABLE;
    if (strcmp(name, "shani") == 0)
        return SHA1_IMPL_SHANI;
    return -1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || implByName(argv[1]) < 0) {
        fprintf(stderr, "usage: %s auto|portable|shani FILE\n", argv[0]);
        return 2;
    }
    const int impl = implByName(argv[1]);
    if (!sha1_impl_available(impl)) {
        fprintf(stderr, "%s: the %s path cannot run on this processor\n", argv[0], argv[1]);
        return 2;
    }
    std::unique_ptr<FILE, FileCloser> f(fopen(argv[2], "rb"));
    if (!f) {
        perror(argv[2]);
        return 1;
    }
    std::vector<unsigned char> buf(1 << 20);
    SHA1_CTX ctx;
    sha1_init(&ctx);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f.get())) > 0)
        sha1_update_impl(&ctx, buf.data(), n, impl);
    // fread returns 0 both at the end of the file and on an error; without this test a failed read
    // would print the digest of a truncated file.
    if (ferror(f.get())) {
        perror(argv[2]);
        return 1;
    }
    uint8_t digest[20];
    sha1_finish_impl(&ctx, digest, impl);
    for (uint8_t b : digest)
        printf("%02x", b);
    printf("  %s\n", argv[2]);
    return 0;
}
