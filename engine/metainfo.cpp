// Metainfo: reads a .torrent file into a tr_info_t record.
#include "engine/metainfo.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/bencode.h"
#include "engine/sha1.h"

namespace {

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Frees a bencode tree however the parse leaves the function.
struct BencTree {
    tr_benc_t top{};
    BencTree() = default;
    BencTree(const BencTree &) = delete;
    BencTree &operator=(const BencTree &) = delete;
    ~BencTree() { tr_bencFree(&top); }
};

bool isContinuation(unsigned char c)
{
    return c >= 0x80 && c <= 0xBF;
}

// Number of continuation bytes a lead byte announces, or -1 when the byte
// cannot start a UTF-8 sequence.
int continuationCount(unsigned char c)
{
    if (c >= 0xC0 && c <= 0xDF)
        return 1;
    if (c >= 0xE0 && c <= 0xEF)
        return 2;
    if (c >= 0xF0 && c <= 0xF7)
        return 3;
    return -1;
}

// Appends src to out, keeping well-formed UTF-8 sequences and reading every
// other high byte as Latin-1, so that names from older tools still come out
// as UTF-8.
void appendUtf8Clean(std::string &out, const char *src, size_t len)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(src);
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            out += (char)c;
            continue;
        }
        const int more = continuationCount(c);
        bool sequence = more > 0 && i + (size_t)more < len;
        for (int k = 1; sequence && k <= more; ++k)
            sequence = isContinuation(s[i + k]);
        if (sequence) {
            out.append(src + i, (size_t)more + 1);
            i += (size_t)more;
        } else {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
}

// A name or path element becomes one component of a path under the
// download folder, so it may not climb out of it, name the folder itself,
// hold a separator, or be cut short by a zero byte.
bool isSafeComponent(const tr_benc_t *s)
{
    const std::string v(s->val.s.s, (size_t)s->val.s.i);
    return !v.empty() && v != "." && v != ".." && v.find('/') == std::string::npos &&
           v.find('\0') == std::string::npos;
}

bool isString(const tr_benc_t *v)
{
    return v && v->type == TYPE_STR;
}

bool isInt(const tr_benc_t *v)
{
    return v && v->type == TYPE_INT;
}

bool isList(const tr_benc_t *v)
{
    return v && v->type == TYPE_LIST;
}

bool isDict(const tr_benc_t *v)
{
    return v && v->type == TYPE_DICT;
}

// Copies text into a fixed field; refuses what would not fit, because a cut
// host or name would silently name something else.
bool copyField(char *field, size_t size, const std::string &text)
{
    if (text.size() >= size || text.find('\0') != std::string::npos)
        return false;
    memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

// Reads the whole file into buf, with the messages of a failed open or read.
bool readTorrentFile(const char *path, size_t size, std::vector<char> &buf)
{
    FilePtr f(fopen(path, "rb"));
    if (!f) {
        fprintf(stderr, "Could not open file (%s)\n", path);
        return false;
    }
    buf.resize(size);
    if (size > 0 && fread(buf.data(), 1, size, f.get()) != size) {
        fprintf(stderr, "Read error (%s)\n", path);
        return false;
    }
    return true;
}

// Splits "http://host:port/path" or "udp://host:port/path" into the tracker
// fields. The port defaults to 80, the path to "/announce" when only a port
// is given.
bool parseAnnounce(tr_info_t *inf, const tr_benc_t *announce)
{
    const char *url = announce->val.s.s;
    while (*url == ' ')
        ++url;

    const char *rest;
    if (strncmp(url, "http://", 7) == 0)
        rest = url + 7;
    else if (strncmp(url, "udp://", 6) == 0)
        rest = url + 6;
    else
        rest = nullptr;

    const char *colon = rest ? strchr(rest, ':') : nullptr;
    const char *slash = rest ? strchr(rest, '/') : nullptr;
    std::string host, path;
    long port = 80;
    // A zero byte inside the URL would cut it short without notice.
    const bool whole = strlen(announce->val.s.s) == (size_t)announce->val.s.i;
    bool ok = whole && rest && (colon || slash);
    if (ok && colon && (!slash || colon < slash)) {
        host.assign(rest, (size_t)(colon - rest));
        // The port is digits only, up to the path or the end.
        char *after;
        port = strtol(colon + 1, &after, 10);
        ok = colon[1] >= '0' && colon[1] <= '9' && after == (slash ? slash : colon + strlen(colon)) &&
             port >= 1 && port <= 65535;
        path = slash ? slash : "/announce";
    } else if (ok) {
        host.assign(rest, (size_t)(slash - rest));
        path = slash;
    }
    ok = ok && !host.empty() && copyField(inf->trackerHost, sizeof inf->trackerHost, host) &&
         copyField(inf->announcePath, sizeof inf->announcePath, path);
    if (!ok) {
        fprintf(stderr, "Invalid announce URL (%s)\n", url);
        return false;
    }
    inf->trackerPort = (int)port;
    return true;
}

// "name", then "/" and each element of the file's "path" list.
bool buildFileName(const std::string &name, const tr_benc_t *pathList, int index, std::string &out)
{
    if (pathList->val.l.count == 0) {
        fprintf(stderr, "Refusing torrent: file %d has an empty \"path\" list\n", index);
        return false;
    }
    out = name;
    for (int k = 0; k < pathList->val.l.count; ++k) {
        const tr_benc_t *elem = &pathList->val.l.vals[k];
        if (!isString(elem)) {
            fprintf(stderr, "Invalid \"path\" entry in file %d\n", index);
            return false;
        }
        if (!isSafeComponent(elem)) {
            fprintf(stderr, "Refusing torrent: unsafe path element \"%s\" in file %d\n",
                    elem->val.s.s, index);
            return false;
        }
        out += '/';
        appendUtf8Clean(out, elem->val.s.s, (size_t)elem->val.s.i);
    }
    return true;
}

// Reads a file length: a non-negative integer.
bool readLength(tr_benc_t *entry, const char *what, uint64_t *out)
{
    const tr_benc_t *length = isDict(entry) ? tr_bencDictFind(entry, "length") : nullptr;
    if (!isInt(length) || length->val.i < 0) {
        fprintf(stderr, "No valid \"length\" entry in %s\n", what);
        return false;
    }
    *out = (uint64_t)length->val.i;
    return true;
}

bool addToTotal(tr_info_t *inf, uint64_t length)
{
    if (inf->totalSize + length < inf->totalSize) {
        fprintf(stderr, "Total size of files is too large\n");
        return false;
    }
    inf->totalSize += length;
    return true;
}

bool parseFiles(tr_info_t *inf, tr_benc_t *info, const std::string &name)
{
    inf->totalSize = 0;
    tr_benc_t *files = tr_bencDictFind(info, "files");
    if (!files) {
        // A single file, named after the torrent.
        inf->fileCount = 1;
        inf->files = static_cast<tr_fileentry_t *>(calloc(1, sizeof(tr_fileentry_t)));
        if (!inf->files)
            return false;
        memcpy(inf->files[0].name, inf->name, sizeof inf->name);
        return readLength(info, "the \"info\" dictionary", &inf->files[0].length) &&
               addToTotal(inf, inf->files[0].length);
    }

    if (!isList(files) || files->val.l.count == 0) {
        fprintf(stderr, "Invalid \"files\" entry: a list of at least one file is needed\n");
        return false;
    }
    inf->fileCount = files->val.l.count;
    inf->files = static_cast<tr_fileentry_t *>(calloc((size_t)inf->fileCount, sizeof(tr_fileentry_t)));
    if (!inf->files)
        return false;

    std::string fileName;
    // Two entries with one path are one disk file: later pieces would
    // overwrite checked ones.
    std::unordered_map<std::string, int> seen;
    for (int i = 0; i < inf->fileCount; ++i) {
        tr_benc_t *entry = &files->val.l.vals[i];
        tr_fileentry_t *file = &inf->files[i];
        tr_benc_t *path = isDict(entry) ? tr_bencDictFind(entry, "path") : nullptr;
        if (!isList(path)) {
            fprintf(stderr, "No valid \"path\" entry in file %d\n", i);
            return false;
        }
        if (!buildFileName(name, path, i, fileName))
            return false;
        if (!copyField(file->name, sizeof file->name, fileName)) {
            fprintf(stderr, "File name too long in file %d\n", i);
            return false;
        }
        auto known = seen.emplace(fileName, i);
        if (!known.second) {
            fprintf(stderr, "Refusing torrent: files %d and %d have the same path\n", known.first->second, i);
            return false;
        }
        const std::string what = "file " + std::to_string(i);
        if (!readLength(entry, what.c_str(), &file->length) || !addToTotal(inf, file->length))
            return false;
    }
    return true;
}

// Every step after the file is in memory; the tree is freed by the caller.
bool parseTree(tr_info_t *inf, tr_benc_t *top)
{
    tr_benc_t *info = tr_bencDictFind(top, "info");
    if (!isDict(info)) {
        fprintf(stderr, "Could not find \"info\" dictionary\n");
        return false;
    }
    SHA1_CTX sha;
    sha1_init(&sha);
    sha1_update(&sha, info->begin, (size_t)(info->end - info->begin));
    sha1_finish(&sha, inf->hash);

    tr_benc_t *announce = tr_bencDictFind(top, "announce");
    if (!isString(announce)) {
        fprintf(stderr, "No \"announce\" entry\n");
        return false;
    }
    if (!parseAnnounce(inf, announce))
        return false;

    tr_benc_t *pieceLength = tr_bencDictFind(info, "piece length");
    if (!isInt(pieceLength)) {
        fprintf(stderr, "No \"piece length\" entry\n");
        return false;
    }
    // Zero would divide by zero below; the size must be a positive int.
    if (pieceLength->val.i <= 0 || pieceLength->val.i > 0x7fffffff) {
        fprintf(stderr, "Invalid \"piece length\" entry (%lld)\n", (long long)pieceLength->val.i);
        return false;
    }
    inf->pieceSize = (int)pieceLength->val.i;

    tr_benc_t *pieces = tr_bencDictFind(info, "pieces");
    if (!isString(pieces)) {
        fprintf(stderr, "No \"pieces\" entry\n");
        return false;
    }
    if (pieces->val.s.i % 20 != 0) {
        fprintf(stderr, "Invalid \"piece\" string (size is %d)\n", pieces->val.s.i);
        return false;
    }
    inf->pieceCount = pieces->val.s.i / 20;
    inf->pieceHashes = reinterpret_cast<uint8_t *>(pieces->val.s.s);
    pieces->val.s.s = nullptr;  // the record owns it now
    pieces->val.s.i = 0;

    tr_benc_t *name = tr_bencDictFind(info, "name");
    if (!isString(name)) {
        fprintf(stderr, "No \"name\" entry\n");
        return false;
    }
    if (!isSafeComponent(name)) {
        fprintf(stderr, "Refusing torrent: unsafe name \"%s\"\n", name->val.s.s);
        return false;
    }
    std::string cleanName;
    appendUtf8Clean(cleanName, name->val.s.s, (size_t)name->val.s.i);
    if (!copyField(inf->name, sizeof inf->name, cleanName)) {
        fprintf(stderr, "Name too long (%d bytes)\n", name->val.s.i);
        return false;
    }

    if (!parseFiles(inf, info, cleanName))
        return false;

    const uint64_t size = (uint64_t)inf->pieceSize;
    const uint64_t needed = inf->totalSize / size + (inf->totalSize % size != 0 ? 1 : 0);
    if ((uint64_t)inf->pieceCount != needed) {
        fprintf(stderr, "Size of hashes and files don't match\n");
        return false;
    }
    return true;
}

// Returns 0 when the path can be read as a torrent file, else the code of
// ks_check_file; st receives the file's status.
int checkFile(const char *path, struct stat *st)
{
    if (stat(path, st) != 0)
        return 1;
    if (!S_ISREG(st->st_mode))
        return 2;
    if (st->st_size > TR_MAX_TORRENT_FILE_SIZE)
        return 3;
    return 0;
}

}  // namespace

int tr_metainfoParse(tr_info_t *inf, const char *path)
{
    if (!inf || !path)
        return 1;
    snprintf(inf->torrentPath, sizeof inf->torrentPath, "%s", path);

    struct stat st;
    switch (checkFile(path, &st)) {
    case 0:
        break;
    case 1:
        fprintf(stderr, "Could not stat file (%s)\n", path);
        return 1;
    case 2:
        fprintf(stderr, "Not a regular file (%s)\n", path);
        return 1;
    default:
        return 1;  // larger than a torrent file may be
    }

    bool ok;
    {
        std::vector<char> buf;
        if (!readTorrentFile(path, (size_t)st.st_size, buf))
            return 1;
        BencTree tree;
        if (_tr_bencLoad(buf.data(), buf.size(), &tree.top, nullptr) != 0) {
            fprintf(stderr, "Error while parsing bencoded data\n");
            return 1;
        }
        ok = parseTree(inf, &tree.top);
    }
    if (!ok) {
        // Leave nothing behind that a caller could forget to free.
        free(inf->pieceHashes);
        inf->pieceHashes = nullptr;
        free(inf->files);
        inf->files = nullptr;
        return 1;
    }
    return 0;
}

int ks_check_file(const char *path)
{
    if (!path)
        return 1;
    struct stat st;
    return checkFile(path, &st);
}
