// Metainfo parser: fields of single- and multi-file torrents, announce URLs,
// name cleaning and safety, every refusal with its message, file errors,
// and agreement with mktorrent and libtorrent on generated torrents.
#include "engine/metainfo.h"
#include "engine/sha1.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// --- A small bencode writer for building torrents in the tests. ---

std::string bInt(long long v)
{
    return "i" + std::to_string(v) + "e";
}

std::string bStr(const std::string &s)
{
    return std::to_string(s.size()) + ":" + s;
}

std::string bList(const std::vector<std::string> &items)
{
    std::string out = "l";
    for (const std::string &i : items)
        out += i;
    return out + "e";
}

// Entries in the order given; a value of "" leaves the key out.
std::string bDict(const std::vector<std::pair<std::string, std::string>> &entries)
{
    std::string out = "d";
    for (const auto &e : entries)
        if (!e.second.empty())
            out += bStr(e.first) + e.second;
    return out + "e";
}

std::string hashes(int count)
{
    std::string out;
    for (int i = 0; i < count * 20; ++i)
        out += (char)(i * 7 + 1);
    return out;
}

std::string sha1Of(const std::string &data)
{
    SHA1_CTX ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, data.data(), data.size());
    uint8_t d[20];
    sha1_finish(&ctx, d);
    return std::string((const char *)d, 20);
}

std::string toHex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A valid single-file info dictionary: 100000 bytes in pieces of 32768.
struct InfoSpec {
    std::string name = bStr("file.bin");
    std::string pieceLength = bInt(32768);
    std::string pieces = bStr(hashes(4));
    std::string length = bInt(100000);
    std::string files;  // set for a multi-file torrent

    std::string encode() const
    {
        return bDict({{"files", files},
                      {"length", files.empty() ? length : ""},
                      {"name", name},
                      {"piece length", pieceLength},
                      {"pieces", pieces}});
    }
};

std::string torrent(const std::string &info, const std::string &announce = bStr("http://tracker.example:6969/announce"))
{
    return bDict({{"announce", announce}, {"comment", bStr("test")}, {"info", info}});
}

std::string fileEntry(long long length, const std::vector<std::string> &path)
{
    std::vector<std::string> elems;
    for (const std::string &p : path)
        elems.push_back(bStr(p));
    return bDict({{"length", bInt(length)}, {"path", bList(elems)}});
}

// Result of one parse: the code, what went to standard error and the record.
struct ParseResult {
    int rc;
    std::string err;
    tr_info_t inf;
};

class Metainfo : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "kest-metainfo-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        dir_ = tmpl;
    }
    void TearDown() override
    {
        for (ParseResult *r : results_) {
            free(r->inf.pieceHashes);
            free(r->inf.files);
            delete r;
        }
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }

    std::string write(const std::string &name, const std::string &bytes)
    {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Parses path; the record lives until the test ends and is freed then.
    ParseResult &parse(const std::string &path)
    {
        ParseResult *r = new ParseResult();
        results_.push_back(r);
        ::testing::internal::CaptureStderr();
        r->rc = tr_metainfoParse(&r->inf, path.c_str());
        r->err = ::testing::internal::GetCapturedStderr();
        return *r;
    }

    ParseResult &parseBytes(const std::string &bytes) { return parse(write("t.torrent", bytes)); }

    fs::path dir_;
    std::vector<ParseResult *> results_;
};

TEST_F(Metainfo, SingleFileTorrentFillsEveryField)
{
    const std::string info = InfoSpec().encode();
    const std::string path = write("single.torrent", torrent(info));
    ParseResult &r = parse(path);
    ASSERT_EQ(0, r.rc) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_STREQ(path.c_str(), r.inf.torrentPath);
    EXPECT_EQ(sha1Of(info), std::string((const char *)r.inf.hash, 20));
    EXPECT_STREQ("file.bin", r.inf.name);
    EXPECT_STREQ("tracker.example", r.inf.trackerHost);
    EXPECT_EQ(6969, r.inf.trackerPort);
    EXPECT_STREQ("/announce", r.inf.announcePath);
    EXPECT_EQ(32768, r.inf.pieceSize);
    EXPECT_EQ(4, r.inf.pieceCount);
    EXPECT_EQ(100000u, r.inf.totalSize);
    ASSERT_NE(nullptr, r.inf.pieceHashes);
    EXPECT_EQ(hashes(4), std::string((const char *)r.inf.pieceHashes, 80));
    ASSERT_EQ(1, r.inf.fileCount);
    ASSERT_NE(nullptr, r.inf.files);
    EXPECT_STREQ("file.bin", r.inf.files[0].name);
    EXPECT_EQ(100000u, r.inf.files[0].length);
}

TEST_F(Metainfo, MultiFileTorrentJoinsPathsInOrder)
{
    InfoSpec spec;
    spec.name = bStr("album");
    spec.files = bList({fileEntry(40000, {"cd1", "track1.flac"}),
                        fileEntry(0, {"empty"}),
                        fileEntry(60001, {"cd2", "deep", "track2.flac"})});
    spec.pieces = bStr(hashes(4));  // 100001 bytes need 4 pieces of 32768
    ParseResult &r = parseBytes(torrent(spec.encode()));
    ASSERT_EQ(0, r.rc) << r.err;
    EXPECT_STREQ("album", r.inf.name);
    EXPECT_EQ(100001u, r.inf.totalSize);
    ASSERT_EQ(3, r.inf.fileCount);
    EXPECT_STREQ("album/cd1/track1.flac", r.inf.files[0].name);
    EXPECT_EQ(40000u, r.inf.files[0].length);
    EXPECT_STREQ("album/empty", r.inf.files[1].name);
    EXPECT_EQ(0u, r.inf.files[1].length);
    EXPECT_STREQ("album/cd2/deep/track2.flac", r.inf.files[2].name);
    EXPECT_EQ(60001u, r.inf.files[2].length);
}

TEST_F(Metainfo, AnnounceUrlsSplitIntoHostPortAndPath)
{
    struct Case {
        std::string url;
        bool ok;
        std::string host;
        int port;
        std::string path;
    } cases[] = {
        {"http://tracker.example:6969/announce", true, "tracker.example", 6969, "/announce"},
        {"http://tracker.example/a/announce", true, "tracker.example", 80, "/a/announce"},
        {"udp://tracker.example:80", true, "tracker.example", 80, "/announce"},
        {"  http://10.0.0.1:8080/ann?key=1", true, "10.0.0.1", 8080, "/ann?key=1"},
        {"http://tracker.example/path:with:colons", true, "tracker.example", 80, "/path:with:colons"},
        {"http://" + std::string(255, 'h') + "/a", true, std::string(255, 'h'), 80, "/a"},
        {"http://h/" + std::string(1022, 'p'), true, "h", 80, "/" + std::string(1022, 'p')},
        {"ftp://tracker.example:21/announce", false, "", 0, ""},
        {"https://tracker.example/announce", false, "", 0, ""},
        {"http://tracker.example", false, "", 0, ""},
        {"http://:6969/announce", false, "", 0, ""},
        {"http:///announce", false, "", 0, ""},
        {"http://tracker.example:/announce", false, "", 0, ""},
        {"http://tracker.example:http/announce", false, "", 0, ""},
        {"http://tracker.example:0/announce", false, "", 0, ""},
        {"http://tracker.example:65536/announce", false, "", 0, ""},
        {"http://tracker.example:69x/announce", false, "", 0, ""},
        {"http://" + std::string(256, 'h') + "/a", false, "", 0, ""},
        {"http://h/" + std::string(1023, 'p'), false, "", 0, ""},
        {std::string("http://h/a\0/b", 13), false, "", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url.substr(0, 60));
        ParseResult &r = parseBytes(torrent(InfoSpec().encode(), bStr(c.url)));
        if (!c.ok) {
            EXPECT_EQ(1, r.rc);
            // Shown without the leading spaces and up to a zero byte.
            const std::string shown = c.url.substr(0, c.url.find('\0')).substr(c.url.find_first_not_of(' '));
            EXPECT_EQ("Invalid announce URL (" + shown + ")\n", r.err);
            continue;
        }
        ASSERT_EQ(0, r.rc) << r.err;
        EXPECT_EQ(c.host, r.inf.trackerHost);
        EXPECT_EQ(c.port, r.inf.trackerPort);
        EXPECT_EQ(c.path, r.inf.announcePath);
    }
}

TEST_F(Metainfo, PieceCountMustMatchTheTotalSize)
{
    struct Case {
        long long length;
        int pieceBytes;
        const char *err;  // null: accepted
    } cases[] = {
        {100000, 80, nullptr},
        {100000, 60, "Size of hashes and files don't match\n"},
        {100000, 100, "Size of hashes and files don't match\n"},
        {65536, 40, nullptr},  // an exact multiple needs no extra piece
        {65537, 60, nullptr},
        {0, 0, nullptr},
        {100000, 81, "Invalid \"piece\" string (size is 81)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes, " + std::to_string(c.pieceBytes) + " hash bytes");
        InfoSpec spec;
        spec.length = bInt(c.length);
        spec.pieces = bStr(std::string((size_t)c.pieceBytes, 'x'));
        ParseResult &r = parseBytes(torrent(spec.encode()));
        if (c.err) {
            EXPECT_EQ(1, r.rc);
            EXPECT_EQ(c.err, r.err);
            EXPECT_EQ(nullptr, r.inf.pieceHashes);  // released on failure
            EXPECT_EQ(nullptr, r.inf.files);
        } else {
            EXPECT_EQ(0, r.rc) << r.err;
            EXPECT_EQ(c.pieceBytes / 20, r.inf.pieceCount);
        }
    }
}

TEST_F(Metainfo, InfoHashIgnoresOtherTopLevelEntries)
{
    const std::string info = InfoSpec().encode();
    ParseResult &a = parseBytes(torrent(info, bStr("http://one.example:1/announce")));
    const std::string moved = bDict({{"announce", bStr("udp://two.example:2")},
                                     {"created by", bStr("someone else")},
                                     {"info", info},
                                     {"z", bList({bInt(1)})}});
    ParseResult &b = parseBytes(moved);
    ASSERT_EQ(0, a.rc) << a.err;
    ASSERT_EQ(0, b.rc) << b.err;
    EXPECT_EQ(0, memcmp(a.inf.hash, b.inf.hash, 20));
    EXPECT_STREQ("two.example", b.inf.trackerHost);

    // While any byte of the info value changes it.
    InfoSpec other;
    other.name = bStr("file.bim");
    ParseResult &c = parseBytes(torrent(other.encode()));
    ASSERT_EQ(0, c.rc) << c.err;
    EXPECT_NE(0, memcmp(a.inf.hash, c.inf.hash, 20));
}

TEST_F(Metainfo, NamesAreCleanedToUtf8)
{
    struct Case {
        std::string raw;
        std::string clean;
    } cases[] = {
        {"caf\xE9", "caf\xC3\xA9"},                       // Latin-1 e acute
        {"caf\xC3\xA9", "caf\xC3\xA9"},                   // already UTF-8
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"end\xC3", "end\xC3\x83"},                        // lead byte cut off at the end
        {"\xC3" "A", "\xC3\x83" "A"},                      // lead byte without continuation
        {"\xE2\x82" "x", "\xC3\xA2\xC2\x82" "x"},          // three-byte lead, one continuation
        {"\x80\xFF\xF8", "\xC2\x80\xC3\xBF\xC3\xB8"},      // bytes that start no sequence
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(toHex(c.raw));
        InfoSpec single;
        single.name = bStr(c.raw);
        ParseResult &r = parseBytes(torrent(single.encode()));
        ASSERT_EQ(0, r.rc) << r.err;
        EXPECT_EQ(c.clean, r.inf.name);
        EXPECT_EQ(c.clean, r.inf.files[0].name);

        InfoSpec multi;
        multi.name = bStr(c.raw);
        multi.files = bList({fileEntry(100000, {c.raw, "x" + c.raw})});
        ParseResult &m = parseBytes(torrent(multi.encode()));
        ASSERT_EQ(0, m.rc) << m.err;
        EXPECT_EQ(c.clean + "/" + c.clean + "/x" + c.clean, m.inf.files[0].name);
    }
}

TEST_F(Metainfo, NamesThatWouldLeaveTheDownloadFolderAreRefused)
{
    struct Case {
        const char *what;
        std::string name;
        std::vector<std::string> path;  // empty vector with multi: an empty "path" list
        bool multi;
        const char *err;
    } cases[] = {
        {"empty name", "", {}, false, "Refusing torrent: unsafe name \"\"\n"},
        {"dot name", ".", {}, false, "Refusing torrent: unsafe name \".\"\n"},
        {"dot-dot name", "..", {}, false, "Refusing torrent: unsafe name \"..\"\n"},
        {"name with slash", "../etc", {}, false, "Refusing torrent: unsafe name \"../etc\"\n"},
        {"absolute name", "/etc", {"passwd"}, true, "Refusing torrent: unsafe name \"/etc\"\n"},
        {"name with zero byte", std::string("..\0x", 4), {}, false, "Refusing torrent: unsafe name \"..\"\n"},
        {"empty element", "d", {"a", ""}, true, "Refusing torrent: unsafe path element \"\" in file 0\n"},
        {"dot element", "d", {"."}, true, "Refusing torrent: unsafe path element \".\" in file 0\n"},
        {"dot-dot element", "d", {"..", "..", "etc"}, true,
         "Refusing torrent: unsafe path element \"..\" in file 0\n"},
        {"element with slash", "d", {"a/../../b"}, true,
         "Refusing torrent: unsafe path element \"a/../../b\" in file 0\n"},
        {"element with zero byte", "d", {std::string("ok\0/x", 5)}, true,
         "Refusing torrent: unsafe path element \"ok\" in file 0\n"},
        {"empty path list", "d", {}, true, "Refusing torrent: file 0 has an empty \"path\" list\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InfoSpec spec;
        spec.name = bStr(c.name);
        if (c.multi)
            spec.files = bList({fileEntry(100000, c.path)});
        ParseResult &r = parseBytes(torrent(spec.encode()));
        EXPECT_EQ(1, r.rc);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(nullptr, r.inf.pieceHashes);
        EXPECT_EQ(nullptr, r.inf.files);
    }

    // The refusal looks at every file, not only the first.
    InfoSpec spec;
    spec.name = bStr("d");
    spec.files = bList({fileEntry(50000, {"fine"}), fileEntry(50000, {"..", "x"})});
    ParseResult &r = parseBytes(torrent(spec.encode()));
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ("Refusing torrent: unsafe path element \"..\" in file 1\n", r.err);

    // Dots inside a name are ordinary.
    spec.files = bList({fileEntry(50000, {"..a", "b..", "..."}), fileEntry(50000, {".hidden"})});
    ParseResult &ok = parseBytes(torrent(spec.encode()));
    ASSERT_EQ(0, ok.rc) << ok.err;
    EXPECT_STREQ("d/..a/b../...", ok.inf.files[0].name);
    EXPECT_STREQ("d/.hidden", ok.inf.files[1].name);
}

// Two entries naming one disk file would let later pieces overwrite checked
// ones; names are compared as they land on disk, after cleaning.
TEST_F(Metainfo, TwoFilesWithOnePathAreRefused)
{
    struct Case {
        const char *what;
        std::vector<std::vector<std::string>> paths;
        const char *err;  // null: accepted
    } cases[] = {
        {"same name", {{"a"}, {"b"}, {"a"}}, "Refusing torrent: files 0 and 2 have the same path\n"},
        {"same folders and name", {{"x", "y"}, {"x", "y"}}, "Refusing torrent: files 0 and 1 have the same path\n"},
        {"Latin-1 and UTF-8 spellings", {{"\xe9"}, {"\xc3\xa9"}},
         "Refusing torrent: files 0 and 1 have the same path\n"},
        {"same name in other folders", {{"x", "a"}, {"y", "a"}, {"a"}}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InfoSpec spec;
        spec.name = bStr("d");
        std::vector<std::string> entries;
        long long left = 100000;
        for (size_t i = 0; i < c.paths.size(); i++) {
            long long length = i + 1 < c.paths.size() ? 100 : left;
            left -= length;
            entries.push_back(fileEntry(length, c.paths[i]));
        }
        spec.files = bList(entries);
        ParseResult &r = parseBytes(torrent(spec.encode()));
        if (c.err) {
            EXPECT_EQ(1, r.rc);
            EXPECT_EQ(c.err, r.err);
            EXPECT_EQ(nullptr, r.inf.files);
        } else {
            EXPECT_EQ(0, r.rc) << r.err;
        }
    }
}

TEST_F(Metainfo, MissingOrMistypedEntriesAreRefused)
{
    const std::string info = InfoSpec().encode();
    auto withInfo = [](void (*edit)(InfoSpec &)) {
        InfoSpec spec;
        edit(spec);
        return torrent(spec.encode());
    };
    struct Case {
        const char *what;
        std::string bytes;
        const char *err;
    } cases[] = {
        {"not bencode", "this is no torrent", "Error while parsing bencoded data\n"},
        {"empty file", "", "Error while parsing bencoded data\n"},
        {"top is a list", bList({info}), "Could not find \"info\" dictionary\n"},
        {"no info", bDict({{"announce", bStr("http://t/a")}}), "Could not find \"info\" dictionary\n"},
        {"info is a string", torrent(bStr("info")), "Could not find \"info\" dictionary\n"},
        {"no announce", bDict({{"info", info}}), "No \"announce\" entry\n"},
        {"announce is a number", torrent(info, bInt(80)), "No \"announce\" entry\n"},
        {"no piece length", withInfo([](InfoSpec &s) { s.pieceLength = ""; }), "No \"piece length\" entry\n"},
        {"piece length is text", withInfo([](InfoSpec &s) { s.pieceLength = bStr("32768"); }),
         "No \"piece length\" entry\n"},
        {"piece length zero", withInfo([](InfoSpec &s) { s.pieceLength = bInt(0); }),
         "Invalid \"piece length\" entry (0)\n"},
        {"piece length negative", withInfo([](InfoSpec &s) { s.pieceLength = bInt(-32768); }),
         "Invalid \"piece length\" entry (-32768)\n"},
        {"piece length beyond 31 bits", withInfo([](InfoSpec &s) { s.pieceLength = bInt(4294967296 + 32768); }),
         "Invalid \"piece length\" entry (4295000064)\n"},
        {"no pieces", withInfo([](InfoSpec &s) { s.pieces = ""; }), "No \"pieces\" entry\n"},
        {"pieces is a list", withInfo([](InfoSpec &s) { s.pieces = bList({}); }), "No \"pieces\" entry\n"},
        {"no name", withInfo([](InfoSpec &s) { s.name = ""; }), "No \"name\" entry\n"},
        {"name is a number", withInfo([](InfoSpec &s) { s.name = bInt(1); }), "No \"name\" entry\n"},
        {"no length", withInfo([](InfoSpec &s) { s.length = ""; }),
         "No valid \"length\" entry in the \"info\" dictionary\n"},
        {"negative length", withInfo([](InfoSpec &s) { s.length = bInt(-100000); }),
         "No valid \"length\" entry in the \"info\" dictionary\n"},
        {"files is a dictionary", withInfo([](InfoSpec &s) { s.files = bDict({{"a", bInt(1)}}); }),
         "Invalid \"files\" entry: a list of at least one file is needed\n"},
        {"files is empty", withInfo([](InfoSpec &s) { s.files = bList({}); }),
         "Invalid \"files\" entry: a list of at least one file is needed\n"},
        {"file is a number", withInfo([](InfoSpec &s) { s.files = bList({bInt(5)}); }),
         "No valid \"path\" entry in file 0\n"},
        {"file without path",
         withInfo([](InfoSpec &s) { s.files = bList({fileEntry(1, {"a"}), bDict({{"length", bInt(1)}})}); }),
         "No valid \"path\" entry in file 1\n"},
        {"path is a string",
         withInfo([](InfoSpec &s) { s.files = bList({bDict({{"length", bInt(1)}, {"path", bStr("a")}})}); }),
         "No valid \"path\" entry in file 0\n"},
        {"path element is a number",
         withInfo([](InfoSpec &s) { s.files = bList({bDict({{"length", bInt(1)}, {"path", bList({bInt(1)})}})}); }),
         "Invalid \"path\" entry in file 0\n"},
        {"file without length",
         withInfo([](InfoSpec &s) { s.files = bList({bDict({{"path", bList({bStr("a")})}})}); }),
         "No valid \"length\" entry in file 0\n"},
        {"file length negative", withInfo([](InfoSpec &s) { s.files = bList({fileEntry(-1, {"a"})}); }),
         "No valid \"length\" entry in file 0\n"},
        {"total size overflows",
         withInfo([](InfoSpec &s) {
             s.files = bList({fileEntry(INT64_MAX, {"a"}), fileEntry(INT64_MAX, {"b"}), fileEntry(2, {"c"})});
         }),
         "Total size of files is too large\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ParseResult &r = parseBytes(c.bytes);
        EXPECT_EQ(1, r.rc);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(nullptr, r.inf.pieceHashes);
        EXPECT_EQ(nullptr, r.inf.files);
    }
}

TEST_F(Metainfo, NamesLongerThanTheirFieldsAreRefused)
{
    InfoSpec fits;
    fits.name = bStr(std::string(1023, 'n'));
    ParseResult &a = parseBytes(torrent(fits.encode()));
    ASSERT_EQ(0, a.rc) << a.err;
    EXPECT_EQ(1023u, strlen(a.inf.name));

    InfoSpec tooLong;
    tooLong.name = bStr(std::string(1024, 'n'));
    ParseResult &b = parseBytes(torrent(tooLong.encode()));
    EXPECT_EQ(1, b.rc);
    EXPECT_EQ("Name too long (1024 bytes)\n", b.err);

    // 600 Latin-1 bytes grow to 1200 bytes of UTF-8.
    InfoSpec grows;
    grows.name = bStr(std::string(600, '\xE9'));
    ParseResult &c = parseBytes(torrent(grows.encode()));
    EXPECT_EQ(1, c.rc);
    EXPECT_EQ("Name too long (600 bytes)\n", c.err);

    InfoSpec joined;
    joined.name = bStr(std::string(500, 'n'));
    joined.files = bList({fileEntry(100000, {std::string(500, 'a'), std::string(21, 'b')})});
    ParseResult &d = parseBytes(torrent(joined.encode()));
    ASSERT_EQ(0, d.rc) << d.err;  // 500 + 1 + 500 + 1 + 21 = 1023, and the zero byte
    joined.files = bList({fileEntry(100000, {std::string(500, 'a'), std::string(22, 'b')})});
    ParseResult &e = parseBytes(torrent(joined.encode()));
    EXPECT_EQ(1, e.rc);
    EXPECT_EQ("File name too long in file 0\n", e.err);
}

TEST_F(Metainfo, FileProblemsAreReportedAndCheckedBeforeReading)
{
    const std::string missing = (dir_ / "missing.torrent").string();
    ParseResult &a = parse(missing);
    EXPECT_EQ(1, a.rc);
    EXPECT_EQ("Could not stat file (" + missing + ")\n", a.err);
    EXPECT_EQ(1, ks_check_file(missing.c_str()));

    ParseResult &b = parse(dir_.string());
    EXPECT_EQ(1, b.rc);
    EXPECT_EQ("Not a regular file (" + dir_.string() + ")\n", b.err);
    EXPECT_EQ(2, ks_check_file(dir_.string().c_str()));

    // Exactly 2 MiB is read (and fails as bencode); one byte more is refused unread.
    const std::string limit = write("limit.torrent", std::string(TR_MAX_TORRENT_FILE_SIZE, 'x'));
    ParseResult &c = parse(limit);
    EXPECT_EQ(1, c.rc);
    EXPECT_EQ("Error while parsing bencoded data\n", c.err);
    EXPECT_EQ(0, ks_check_file(limit.c_str()));

    const std::string big = write("big.torrent", std::string(TR_MAX_TORRENT_FILE_SIZE + 1, 'x'));
    ParseResult &d = parse(big);
    EXPECT_EQ(1, d.rc);
    EXPECT_EQ("", d.err);
    EXPECT_EQ(3, ks_check_file(big.c_str()));

    const std::string good = write("good.torrent", torrent(InfoSpec().encode()));
    EXPECT_EQ(0, ks_check_file(good.c_str()));
    if (geteuid() != 0) {  // root reads it anyway
        chmod(good.c_str(), 0);
        ParseResult &e = parse(good);
        EXPECT_EQ(1, e.rc);
        EXPECT_EQ("Could not open file (" + good + ")\n", e.err);
    }
}

int openDescriptors()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

TEST_F(Metainfo, NoParseLeavesADescriptorOpen)
{
    InfoSpec bad;
    bad.pieces = bStr(hashes(3));
    const std::vector<std::string> paths = {
        write("good.torrent", torrent(InfoSpec().encode())),
        write("garbage.torrent", "d4:info"),
        write("mismatch.torrent", torrent(bad.encode())),
        write("url.torrent", torrent(InfoSpec().encode(), bStr("gopher://x/"))),
        dir_.string(),
    };
    const int before = openDescriptors();
    for (int round = 0; round < 3; ++round)
        for (const std::string &p : paths)
            parse(p);
    EXPECT_EQ(before, openDescriptors());
}

// --- Agreement with independent tools on torrents that mktorrent makes. ---

// Runs argv, returns its exit status; its standard output goes to out.
int run(const std::vector<std::string> &argv, std::string *out)
{
    int pipeFd[2];
    if (pipe(pipeFd) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFd[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            dup2(devnull, 2);
        close(pipeFd[0]);
        close(pipeFd[1]);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(pipeFd[1]);
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(pipeFd[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, (size_t)n);
    close(pipeFd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// libtorrent's view of a torrent, names as hex so that any bytes survive.
const char *kLibtorrentDump = R"(
import sys, libtorrent as lt
ti = lt.torrent_info(sys.argv[1])
print("hash", str(ti.info_hash()))
print("name", ti.name().encode().hex())
print("piece_length", ti.piece_length())
print("num_pieces", ti.num_pieces())
print("total", ti.total_size())
fs = ti.files()
for i in range(fs.num_files()):
    print("file", fs.file_path(i).encode().hex(), fs.file_size(i))
)";

const char *kPython = "/usr/bin/python3";

struct ToolView {
    std::string hash, name;
    long long pieceLength = -1, pieces = -1, total = -1;
    std::vector<std::pair<std::string, unsigned long long>> files;
};

std::string fromHex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += (char)strtol(h.substr(i, 2).c_str(), nullptr, 16);
    return out;
}

bool libtorrentView(const std::string &path, ToolView *v)
{
    std::string out;
    if (run({kPython, "-c", kLibtorrentDump, path}, &out) != 0)
        return false;
    std::istringstream in(out);
    std::string key;
    while (in >> key) {
        if (key == "hash") {
            in >> v->hash;
        } else if (key == "name") {
            in >> v->name;
            v->name = fromHex(v->name);
        } else if (key == "piece_length") {
            in >> v->pieceLength;
        } else if (key == "num_pieces") {
            in >> v->pieces;
        } else if (key == "total") {
            in >> v->total;
        } else if (key == "file") {
            std::string name;
            unsigned long long size;
            in >> name >> size;
            v->files.emplace_back(fromHex(name), size);
        }
    }
    return !v->hash.empty();
}

class MetainfoAgreement : public Metainfo {
  protected:
    void SetUp() override
    {
        Metainfo::SetUp();
        if (run({"mktorrent", "-h"}, nullptr) == 127)
            GTEST_SKIP() << "mktorrent is not installed";
        if (run({kPython, "-c", "import libtorrent"}, nullptr) != 0)
            GTEST_SKIP() << "python3 with libtorrent is not installed";
    }

    void makeFile(const fs::path &path, size_t size, unsigned seed)
    {
        fs::create_directories(path.parent_path());
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i)
            data[i] = (char)((i * 131 + seed * 7919) >> 3);
        std::ofstream(path, std::ios::binary) << data;
    }

    // Makes a torrent of target with mktorrent; extra options go before it.
    std::string makeTorrent(const fs::path &target, int pieceExponent, std::vector<std::string> extra = {})
    {
        const std::string out = (dir_ / (target.filename().string() + ".torrent")).string();
        std::vector<std::string> argv = {"mktorrent", "-t", "1", "-l", std::to_string(pieceExponent),
                                         "-a", "http://tracker.example:6969/announce", "-o", out};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(target.string());
        EXPECT_EQ(0, run(argv, nullptr)) << "mktorrent failed on " << target;
        return out;
    }

    // Compares our parse with libtorrent's; names only when they are UTF-8
    // already, since libtorrent cleans other bytes its own way.
    void expectAgreement(const std::string &torrentPath, bool compareNames = true)
    {
        ToolView lt;
        ASSERT_TRUE(libtorrentView(torrentPath, &lt)) << "libtorrent could not read " << torrentPath;
        ParseResult &r = parse(torrentPath);
        ASSERT_EQ(0, r.rc) << r.err;
        EXPECT_EQ(lt.hash, toHex(std::string((const char *)r.inf.hash, 20)));
        EXPECT_EQ(lt.pieceLength, r.inf.pieceSize);
        EXPECT_EQ(lt.pieces, r.inf.pieceCount);
        EXPECT_EQ(lt.total, (long long)r.inf.totalSize);
        ASSERT_EQ(lt.files.size(), (size_t)r.inf.fileCount);
        if (compareNames) {
            EXPECT_EQ(lt.name, r.inf.name);
        }
        // libtorrent may list files in another order; match them by name.
        std::map<std::string, unsigned long long> ours, theirs(lt.files.begin(), lt.files.end());
        for (int i = 0; i < r.inf.fileCount; ++i)
            ours[r.inf.files[i].name] = r.inf.files[i].length;
        if (compareNames) {
            EXPECT_EQ(theirs, ours);
        }
    }
};

TEST_F(MetainfoAgreement, SingleFileWithUtf8Name)
{
    const fs::path file = dir_ / "src" / "h\xC3\xA9llo w\xC3\xB6rld \xE2\x82\xAC.bin";
    makeFile(file, 300001, 1);
    expectAgreement(makeTorrent(file, 15));
}

TEST_F(MetainfoAgreement, MultiFileWithUtf8NamesAndFolders)
{
    const fs::path root = dir_ / "src" / "\xC3\xBC" "ber-set";
    makeFile(root / "a.bin", 70000, 2);
    makeFile(root / "\xE6\x97\xA5\xE6\x9C\xAC" / "b.bin", 1, 3);
    makeFile(root / "\xE6\x97\xA5\xE6\x9C\xAC" / "deeper" / "c \xC3\xA7.dat", 131072, 4);
    makeFile(root / "z.txt", 16384, 5);
    const std::string path = makeTorrent(root, 15);
    expectAgreement(path);

    ParseResult &r = parse(path);
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ(4, r.inf.fileCount);
    EXPECT_EQ(70000u + 1 + 131072 + 16384, r.inf.totalSize);
}

TEST_F(MetainfoAgreement, Latin1NameComesOutAsUtf8)
{
    const fs::path file = dir_ / "src" / "plain.bin";
    makeFile(file, 50000, 6);
    const std::string path = makeTorrent(file, 15, {"-n", "caf\xE9 cr\xE8me"});
    expectAgreement(path, false);
    ParseResult &r = parse(path);
    ASSERT_EQ(0, r.rc) << r.err;
    EXPECT_STREQ("caf\xC3\xA9 cr\xC3\xA8me", r.inf.name);
    EXPECT_STREQ("caf\xC3\xA9 cr\xC3\xA8me", r.inf.files[0].name);
}

}  // namespace
