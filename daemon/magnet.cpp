/*
 * Gets a 40-character hash text out of a magnet link and turns hexadecimal text into bytes. The
 * parser first treats its input as a path and reads that file; only when stat fails is the input
 * taken as the link itself. It checks the length of the hash but not its characters, so
 * ks_is_hash_text is the test to make before decoding, which relies on valid digits.
 */
#include "daemon/magnet.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "engine/metainfo.h"

namespace {

int hex_value(char c)
{
    c = (char)toupper((unsigned char)c);
    // 55 is 'A' - 10, so 'F' (70) gives 15; upper-casing first lets one subtraction serve both
    // cases.
    return (c >= '0' && c <= '9') ? c - '0' : c - 55;
}

// Reads the file that holds a magnet link. 0 on success, 1 on failure.
int read_magnet_file(const char *path, const struct stat &st, std::string *out)
{
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "Not a regular file (%s)\n", path);
        return 1;
    }
    if (st.st_size > TR_MAX_TORRENT_FILE_SIZE) {
        fprintf(stderr, "Torrent file is too big (%d bytes)\n", (int)st.st_size);
        return 1;
    }
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "Could not open file (%s)\n", path);
        return 1;
    }
    out->resize((size_t)st.st_size);
    size_t got = fread(&(*out)[0], 1, out->size(), f);
    fclose(f);
    if (got != out->size()) {
        fprintf(stderr, "Read error (%s)\n", path);
        return 1;
    }
    return 0;
}

}  // namespace

void ks_strtohex(uint8_t *out, const char *text, int n)
{
    for (int i = 0; i < n; i++)
        out[i] = (uint8_t)(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
}

int ks_is_hash_text(const char *text)
{
    // The zero byte of a shorter text is no digit, so the loop returns there and never reads past
    // the end.
    for (int i = 0; i < 40; i++)
        if (!isxdigit((unsigned char)text[i]))
            return 0;
    return text[40] == '\0';
}

int ks_magnetinfoParse(char out[41], const char *text)
{
    std::string link;
    struct stat st;
    if (stat(text, &st) == 0) {
        if (read_magnet_file(text, st, &link) != 0)
            return 1;
    } else {
        fprintf(stderr, "Could not stat file (%s)\n", text);
        link = text;
    }
    // Preference goes by prefix, not by position in the link.
    static const char *const prefixes[] = {"sha1:", "SHA1:", "btih:", "BTIH:"};
    for (const char *prefix : prefixes) {
        size_t at = link.find(prefix);
        if (at == std::string::npos)
            continue;
        // Each prefix is five characters long, hence at + 5. A hash cut short after the first
        // prefix found fails the whole parse; later prefixes are not tried.
        std::string hash = link.substr(at + 5, 40);
        // A zero byte inside the file would shorten the hash; count only text.
        if (hash.size() < 40 || hash.find('\0') != std::string::npos)
            return 1;
        memcpy(out, hash.data(), 40);
        out[40] = '\0';
        return 0;
    }
    fprintf(stderr, "Could not Parse magnet  file (%s)\n", text);
    return 1;
}
