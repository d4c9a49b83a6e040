#include "engine/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/completion.h"
#include "engine/fdcache.h"
#include "engine/io_test.h"
#include "engine/platform_test.h"
#include "engine/sha1.h"
#include "engine/stat.h"
#include "engine/torrent.h"
#include "tests/io/io_torrent.h"
#include "tests/support/lab_tracker.h"
#include "tests/support/make_torrent.h"
#include "tests/support/process.h"

using kest_test::io_torrent;
using kest_test::temp_dir;
using kest_test::torrent_spec;

namespace {

class IoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("HOME", home.path.c_str(), 1);
        tr_resetPrefsDirectoryForTest();
    }

    static std::string content(const torrent_spec &spec)
    {
        std::string all;
        for (const auto &f : spec.files)
            all += f.content;
        return all;
    }
    std::string torrent(const torrent_spec &spec) { return kest_test::write_torrent(dir.path, "t.torrent", spec); }
    std::string resume_path(const tr_torrent_t *tor)
    {
        std::string p = home.path + "/.zuroruvareve/resume.";
        char hex[3];
        for (int i = 0; i < 20; i++) {
            snprintf(hex, sizeof hex, "%02x", tor->info.hash[i]);
            p += hex;
        }
        return p;
    }
    std::string data_path(const torrent_spec &spec, const std::string &file = "")
    {
        return spec.multi ? data.path + "/" + spec.name + "/" + file : data.path + "/" + spec.name;
    }
    // Every block of every piece, the last piece first, pieces in random
    // order, the blocks of each piece in random order.
    static std::vector<int> block_order(io_torrent &t, unsigned seed)
    {
        std::mt19937 rng(seed);
        int P = t.tor->info.pieceCount, bpp = t.tor->info.pieceSize / t.tor->blockSize;
        std::vector<int> pieces;
        for (int p = 0; p < P - 1; p++)
            pieces.push_back(p);
        std::shuffle(pieces.begin(), pieces.end(), rng);
        pieces.insert(pieces.begin(), P - 1);
        std::vector<int> order;
        for (int p : pieces) {
            std::vector<int> blocks;
            for (int k = 0; k < t.blocks_of_piece(p); k++)
                blocks.push_back(p * bpp + k);
            std::shuffle(blocks.begin(), blocks.end(), rng);
            order.insert(order.end(), blocks.begin(), blocks.end());
        }
        return order;
    }
    static bool piece_hashes_right(io_torrent &t, int piece)
    {
        tr_torrent_t *tor = t.tor;
        int size = piece == tor->info.pieceCount - 1
                       ? (int)(tor->info.totalSize - (uint64_t)piece * (uint64_t)tor->info.pieceSize)
                       : tor->info.pieceSize;
        std::vector<uint8_t> buf((size_t)size);
        tr_lockLock(&tor->lock);
        int rc = tr_ioRead(tor->io, piece, 0, size, buf.data());
        tr_lockUnlock(&tor->lock);
        if (rc != 0)
            return false;
        SHA1_CTX ctx;
        uint8_t d[20];
        sha1_init(&ctx);
        sha1_update(&ctx, buf.data(), buf.size());
        sha1_finish(&ctx, d);
        return memcmp(d, tor->info.pieceHashes + 20 * piece, 20) == 0;
    }

    // Status reads of the handle's only torrent until it is inactive or
    // timeout_ms has passed; the last status (and error text).
    static int status_once_inactive(tr_handle_t *h, int timeout_ms, std::string *error = nullptr)
    {
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kest_slack_ms((uint64_t)timeout_ms));
        int st = 0;
        while (!(st & TR_STATUS_INACTIVE) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            tr_stat_t *s = nullptr;
            if (tr_torrentStat(h, &s) != 1) {
                free(s);
                return -1;
            }
            st = s[0].status;
            if (error)
                *error = s[0].error;
            free(s);
        }
        return st;
    }

    temp_dir home, dir, data;
};

// 9 full pieces and a short one; 2 blocks per piece, the last piece has 1.
torrent_spec single_file()
{
    torrent_spec spec;
    spec.name = "single.bin";
    spec.files.push_back({"", kest_test::random_bytes(32768 * 9 + 5000, 1)});
    return spec;
}

// Files cut across pieces and blocks, with an empty file in the middle.
torrent_spec multi_file()
{
    torrent_spec spec;
    spec.name = "multi";
    spec.multi = true;
    spec.files = {{"a.bin", kest_test::random_bytes(20000, 2)},
                  {"sub/empty", ""},
                  {"sub/b.bin", kest_test::random_bytes(50001, 3)},
                  {"c.bin", kest_test::random_bytes(7, 4)},
                  {"d/e/f.bin", kest_test::random_bytes(100000, 5)}};
    return spec;
}

}  // namespace

TEST_F(IoTest, RandomOrderDownloadEndsWithEveryPieceInItsOwnSlot)
{
    for (const torrent_spec &spec : {single_file(), multi_file()}) {
        SCOPED_TRACE(spec.name);
        io_torrent t(torrent(spec), data.path);
        tr_io_t *io = t.open();
        ASSERT_NE(io, nullptr);
        const int P = t.tor->info.pieceCount;
        EXPECT_EQ(io->slotsInUse, 0);
        std::string all = content(spec);
        std::vector<int> order = block_order(t, 7);
        for (size_t i = 0; i < order.size(); i++) {
            ASSERT_EQ(t.write_block(order[i], all), 0);
            // The short last piece went to slot 0 and stays out of the last
            // slot until that slot is in the used area.
            if (i == 0) {
                EXPECT_EQ(io->slotOfPiece[P - 1], 0);
            }
            if (io->slotsInUse < P) {
                EXPECT_NE(io->slotOfPiece[P - 1], P - 1);
            }
            for (int p = 0; p < P; p++) {
                if (io->slotOfPiece[p] >= 0) {
                    ASSERT_EQ(io->pieceInSlot[io->slotOfPiece[p]], p);
                }
            }
        }
        EXPECT_EQ(t.tor->completion->completeBlocks, t.tor->blockCount);
        EXPECT_EQ(io->slotsInUse, P);
        for (int p = 0; p < P; p++) {
            EXPECT_EQ(io->slotOfPiece[p], p);
            EXPECT_TRUE(tr_cpPieceIsComplete(t.tor->completion, p)) << p;
        }
        t.close();
        for (const auto &f : spec.files)
            EXPECT_TRUE(kest_test::read_all(data_path(spec, f.path)) == f.content) << f.path;
    }
}

// Two threads write at once, as the torrent thread and the exchange step do;
// piece moves must not lose a write or mark a piece whose slot holds stale
// bytes as complete.
TEST_F(IoTest, ConcurrentWritersEndWithEveryPieceRight)
{
    torrent_spec spec = multi_file();
    spec.pieceSize = 16384;
    spec.files.push_back({"g.bin", kest_test::random_bytes(16384 * 60, 8)});
    io_torrent t(torrent(spec), data.path);
    ASSERT_NE(t.open(), nullptr);
    std::string all = content(spec);
    std::vector<int> order = block_order(t, 9);
    std::vector<int> halves[2];
    for (size_t i = 0; i < order.size(); i++)
        halves[i % 2].push_back(order[i]);
    std::vector<std::thread> writers;
    for (auto &half : halves)
        writers.emplace_back([&t, &all, &half] {
            for (int b : half)
                t.write_block(b, all);
        });
    for (auto &w : writers)
        w.join();
    EXPECT_EQ(t.tor->completion->completeBlocks, t.tor->blockCount);
    for (int p = 0; p < t.tor->info.pieceCount; p++) {
        EXPECT_EQ(t.tor->io->slotOfPiece[p], p);
        EXPECT_TRUE(piece_hashes_right(t, p)) << p;
    }
    t.close();
    for (const auto &f : spec.files)
        EXPECT_TRUE(kest_test::read_all(data_path(spec, f.path)) == f.content) << f.path;
}

TEST_F(IoTest, PieceCorruptedOnDiskFailsItsHashAndIsFetchedAgain)
{
    torrent_spec spec = single_file();
    io_torrent t(torrent(spec), data.path);
    tr_io_t *io = t.open();
    ASSERT_NE(io, nullptr);
    std::string all = content(spec);
    const int piece = 3, first = piece * 2;

    ASSERT_EQ(t.write_block(first, all), 0);
    // Flush the cached stream, then damage the block on disk.
    tr_fdFileClose(t.tor->fdCache, data_path(spec).c_str());
    int slot = io->slotOfPiece[piece];
    int fd = open(data_path(spec).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "XYZ", 3, (off_t)slot * 32768 + 100), 3);
    close(fd);

    EXPECT_EQ(t.write_block(first + 1, all), 0);
    EXPECT_FALSE(tr_cpBlockIsComplete(t.tor->completion, first));
    EXPECT_FALSE(tr_cpBlockIsComplete(t.tor->completion, first + 1));
    EXPECT_FALSE(tr_cpPieceIsComplete(t.tor->completion, piece));
    EXPECT_EQ(t.tor->completion->missingBlocks[piece], 2);
    EXPECT_EQ(io->slotOfPiece[piece], slot);

    ASSERT_EQ(t.write_block(first + 1, all), 0);
    ASSERT_EQ(t.write_block(first, all), 0);
    EXPECT_TRUE(tr_cpPieceIsComplete(t.tor->completion, piece));
    EXPECT_TRUE(piece_hashes_right(t, piece));
}

TEST_F(IoTest, RequestsOutsideThePieceAreRefused)
{
    torrent_spec spec = single_file();
    io_torrent t(torrent(spec), data.path);
    tr_io_t *io = t.open();
    ASSERT_NE(io, nullptr);
    ASSERT_EQ(t.write_block(0, content(spec)), 0);
    uint8_t buf[32768 + 1] = {};
    struct Case {
        int piece, begin, length;
    } cases[] = {{0, 32768, 1}, {0, -1, 10}, {0, 100, 32768}, {0, 0, 0}, {10, 0, 1}, {-1, 0, 1}, {9, 0, 5001}};
    tr_lockLock(&t.tor->lock);
    for (const Case &c : cases) {
        EXPECT_EQ(tr_ioWrite(io, c.piece, c.begin, c.length, buf), 1) << c.piece << " " << c.begin;
        EXPECT_EQ(tr_ioRead(io, c.piece, c.begin, c.length, buf), 1) << c.piece << " " << c.begin;
    }
    EXPECT_EQ(tr_ioRead(io, 5, 0, 16, buf), 1);  // no slot yet
    EXPECT_EQ(tr_ioRead(io, 0, 0, 16384, buf), 0);
    tr_lockUnlock(&t.tor->lock);
}

TEST_F(IoTest, ResumeFileLayoutAndWhichFilesAreTrusted)
{
    torrent_spec spec = single_file();
    std::string all = content(spec);
    std::string good;
    uint8_t expectHash[20];
    {
        io_torrent t(torrent(spec), data.path);
        ASSERT_NE(t.open(), nullptr);
        memcpy(expectHash, t.tor->info.hash, 20);
        for (int b : block_order(t, 3))
            ASSERT_EQ(t.write_block(b, all), 0);
        t.tor->downloaded = 0x0102030405060708ull;
        t.tor->uploaded = 77;
        t.close();
        good = kest_test::read_all(resume_path(t.tor));
    }
    struct stat st;
    ASSERT_EQ(stat(data_path(spec).c_str(), &st), 0);

    // F = 1, B = 19 blocks, P = 10: L = 4 + 3 + 40.
    const size_t L = 47;
    ASSERT_EQ(good.size(), 35 + L);
    auto u32 = [&](const std::string &s, size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; i--)
            v = v << 8 | (uint8_t)s[at + (size_t)i];
        return v;
    };
    EXPECT_EQ(u32(good, 0), 1u);
    EXPECT_EQ(good[4], 1);
    EXPECT_EQ(u32(good, 5), L);
    EXPECT_EQ(u32(good, 9), (uint32_t)st.st_mtime & 0x7fffffffu);
    EXPECT_EQ(good.substr(13, 3), std::string("\xff\xff\xe0", 3));
    for (uint32_t s = 0; s < 10; s++)
        EXPECT_EQ(u32(good, 16 + 4 * s), s);
    EXPECT_EQ(good.substr(9 + L), std::string("\x02\x08\0\0\0\x08\x07\x06\x05\x04\x03\x02\x01"
                                              "\x03\x08\0\0\0\x4d\0\0\0\0\0\0\0",
                                              26));

    // Garbage with the same modification time: a start that trusts the
    // resume file sees every piece, one that checks sees none.
    std::string section1 = good.substr(4, 5 + L), block = good.substr(9, L);
    std::string totals = good.substr(9 + L);
    kest_test::write_file(data_path(spec), std::string(all.size(), 'g'));
    struct timespec keep[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, data_path(spec).c_str(), keep, 0), 0);
    auto with_slot = [&](std::string s, uint32_t slot, int32_t piece) {
        for (int i = 0; i < 4; i++)
            s[16 + 4 * slot + (size_t)i] = (char)((uint32_t)piece >> (8 * i));
        return s;
    };
    std::string v0 = std::string("\0\0\0\0", 4) + block;
    struct Case {
        const char *what;
        std::string bytes;
        bool trusted;
        int encrypt = 0;
        int touch = 0;
    } cases[] = {
        {"as written", good, true},
        {"unknown section first", std::string("\1\0\0\0\x09\3\0\0\0abc", 12) + section1 + totals, true},
        {"version 0", v0, true},
        {"version 0, a byte more", v0 + "x", false},
        {"version 0, a byte less", v0.substr(0, v0.size() - 1), false},
        {"version 2", std::string("\2\0\0\0", 4) + good.substr(4), false},
        {"cut inside section 1", good.substr(0, 30), false},
        {"cut inside section 2", good.substr(0, 9 + L + 8), false},
        {"piece out of range", with_slot(good, 2, 10), false},
        {"piece twice", with_slot(good, 2, 1), false},
        {"full piece in the short slot", with_slot(with_slot(good, 9, 0), 0, 9), false},
        {"empty", "", false},
        {"encrypt flag", good, false, 1},
        {"data file touched", good, false, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        io_torrent t(torrent(spec), data.path);
        kest_test::write_file(resume_path(t.tor), c.bytes);
        t.tor->encrypt = c.encrypt;
        if (c.touch) {
            struct timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 10, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, data_path(spec).c_str(), later, 0), 0);
        }
        tr_io_t *io = t.open();
        ASSERT_NE(io, nullptr);
        EXPECT_EQ(t.tor->completion->completeBlocks, c.trusted ? t.tor->blockCount : 0);
        EXPECT_EQ(io->slotsInUse, 10);
        if (c.trusted) {
            EXPECT_TRUE(tr_cpPieceIsComplete(t.tor->completion, 9));
        }
        t.close();
        ASSERT_EQ(utimensat(AT_FDCWD, data_path(spec).c_str(), keep, 0), 0);
    }

    // Totals read before a bad storage section stay.
    io_torrent t(torrent(spec), data.path);
    kest_test::write_file(resume_path(t.tor), std::string("\1\0\0\0", 4) + totals + with_slot(good, 2, 10).substr(4, 5 + L));
    ASSERT_NE(t.open(), nullptr);
    EXPECT_EQ(t.tor->downloaded, 0x0102030405060708ull);
    EXPECT_EQ(t.tor->uploaded, 77u);
}

TEST_F(IoTest, LoadedResumeFileIsRemovedBeforeTheFirstWrite)
{
    torrent_spec spec = single_file();
    std::string all = content(spec);
    io_torrent t(torrent(spec), data.path);
    ASSERT_NE(t.open(), nullptr);
    std::vector<int> order = block_order(t, 5);
    for (size_t i = 0; i < order.size() / 2; i++)
        ASSERT_EQ(t.write_block(order[i], all), 0);
    t.close();
    std::string resume = resume_path(t.tor);
    ASSERT_EQ(access(resume.c_str(), F_OK), 0);

    ASSERT_NE(t.open(), nullptr);
    EXPECT_EQ(access(resume.c_str(), F_OK), 0);  // loading alone keeps it
    ASSERT_EQ(t.write_block(order[order.size() / 2], all), 0);
    EXPECT_NE(access(resume.c_str(), F_OK), 0);
    for (size_t i = order.size() / 2 + 1; i < order.size(); i++)
        ASSERT_EQ(t.write_block(order[i], all), 0);
    tr_lockLock(&t.tor->lock);
    tr_ioSaveResume(t.tor->io);
    tr_lockUnlock(&t.tor->lock);
    EXPECT_EQ(access(resume.c_str(), F_OK), 0);
    EXPECT_EQ(kest_test::read_all(data_path(spec)), all);  // saving flushed the data
}

TEST_F(IoTest, FullCheckFindsPiecesOutOfPlaceAndHandsUnmatchedSlotsOutFirst)
{
    torrent_spec spec = single_file();
    std::string all = content(spec);
    // Slot 0 holds the short last piece, slot 1 garbage, slot 2 piece 4,
    // slot 3 is half there: the check stops at it.
    std::string disk = all.substr(32768 * 9) + std::string(32768 - 5000, '\0') + std::string(32768, 'g') +
                       all.substr(32768 * 4, 32768) + std::string(1000, 'h');
    kest_test::write_file(data_path(spec), disk);
    io_torrent t(torrent(spec), data.path);
    tr_io_t *io = t.open();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->slotsInUse, 3);
    EXPECT_EQ(io->slotOfPiece[9], 0);
    EXPECT_EQ(io->pieceInSlot[1], -1);
    EXPECT_EQ(io->slotOfPiece[4], 2);
    EXPECT_TRUE(tr_cpPieceIsComplete(t.tor->completion, 9));
    EXPECT_TRUE(tr_cpPieceIsComplete(t.tor->completion, 4));
    EXPECT_EQ(t.tor->completion->completeBlocks, 3);

    // A new piece takes the unmatched slot 1, which is its own.
    ASSERT_EQ(t.write_block(2, all), 0);
    EXPECT_EQ(io->slotOfPiece[1], 1);
    EXPECT_EQ(io->slotsInUse, 3);
    ASSERT_EQ(t.write_block(3, all), 0);
    EXPECT_TRUE(piece_hashes_right(t, 1));
    EXPECT_TRUE(piece_hashes_right(t, 4));
    EXPECT_TRUE(piece_hashes_right(t, 9));
}

TEST_F(IoTest, FilesInTheWayAreNamed)
{
    torrent_spec spec = multi_file();
    struct Case {
        const char *what;
        std::string make;  // a plain file here, or a folder when it ends in "/"
        std::string named;
    } cases[] = {
        {"folder is a file", "multi/sub", "multi/sub"},
        {"file is a folder", "multi/c.bin/", "multi/c.bin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir folder;
        mkdir((folder.path + "/multi").c_str(), 0755);
        if (c.make.back() == '/')
            mkdir((folder.path + "/" + c.make).c_str(), 0755);
        else
            kest_test::write_file(folder.path + "/" + c.make, "x");
        io_torrent t(torrent(spec), folder.path);
        EXPECT_EQ(t.open(), nullptr);
        EXPECT_EQ(std::string(t.tor->error), "Remove " + folder.path + "/" + c.named + ", it's in the way.");
    }
}

TEST_F(IoTest, TorrentWithoutItsStorageStopsAndShowsTheError)
{
    torrent_spec spec = single_file();
    mkdir(data_path(spec).c_str(), 0755);  // a folder where the data file belongs
    tr_handle_t *h = tr_init();
    ASSERT_EQ(tr_torrentInit(h, torrent(spec).c_str()), TR_INIT_OK);
    tr_torrentSetFolder(h, 0, data.path.c_str());
    tr_torrentStart(h, 0);
    std::string error;
    int st = status_once_inactive(h, 5000, &error);
    EXPECT_EQ(st, TR_STATUS_INACTIVE | TR_STATUS_ERROR);
    EXPECT_EQ(error, "Remove " + data_path(spec) + ", it's in the way.");
    EXPECT_EQ(h->torrents[0]->io, nullptr);
    tr_torrentClose(h, 0);
    tr_close(h);
}

// The check drops the torrent lock around its reads; a stop that lands
// meanwhile (or before the thread starts) must survive the check.
TEST_F(IoTest, StopDuringTheCheckIsKept)
{
    torrent_spec spec;
    spec.name = "eight.bin";
    spec.pieceSize = 16384;
    spec.files.push_back({"", kest_test::random_bytes(8 << 20, 12)});
    kest_test::write_data(data.path, spec);
    // The tracker's answer to "stopped" confirms the stop.
    kest_test::lab_tracker tracker;
    ASSERT_TRUE(tracker.ok());
    tr_handle_t *h = tr_init();
    memcpy(h->peerId, "-VI0005-020000000001", 20);
    ASSERT_EQ(tr_torrentInit(h, torrent(spec).c_str()), TR_INIT_OK);
    tr_torrentSetFolder(h, 0, data.path.c_str());
    tr_torrentStart(h, 0);
    tr_torrentStop(h, 0);
    EXPECT_EQ(status_once_inactive(h, 10000), TR_STATUS_INACTIVE);
    tr_torrentClose(h, 0);
    tr_close(h);
}

// A stop during the check of a large torrent ends the check at the next
// slot: the torrent is inactive soon after, and nothing of the partial state
// is saved (a later start checks again).
TEST_F(IoTest, StopDuringTheCheckOfALargeTorrentGivesUpAndSavesNothing)
{
    using kest_test::bint;
    using kest_test::bstr;
    const long long pieceSize = 4 << 20, pieces = 256;  // 1 GiB, sparse
    std::string info = "d" + bstr("length") + bint(pieceSize * pieces) + bstr("name") + bstr("big.bin") +
                       bstr("piece length") + bint(pieceSize) + bstr("pieces") +
                       bstr(std::string((size_t)pieces * 20, '\x01')) + "e";
    std::string path = dir.path + "/big.torrent";
    kest_test::write_file(path, "d" + bstr("announce") + bstr("http://tracker.example/announce") + bstr("info") +
                                    info + "e");
    std::string data_file = data.path + "/big.bin";
    int fd = open(data_file.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    int rc = ftruncate(fd, (off_t)(pieceSize * pieces));
    close(fd);
    if (rc != 0)
        GTEST_SKIP() << "no sparse file of 1 GiB here";

    tr_handle_t *h = tr_init();
    ASSERT_EQ(tr_torrentInit(h, path.c_str()), TR_INIT_OK);
    tr_torrentSetFolder(h, 0, data.path.c_str());
    std::string resume = resume_path(h->torrents[0]);
    tr_torrentStart(h, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tr_torrentStop(h, 0);
    EXPECT_EQ(status_once_inactive(h, 5000), TR_STATUS_INACTIVE);
    EXPECT_NE(access(resume.c_str(), F_OK), 0) << "a partial check was saved";
    tr_torrentClose(h, 0);
    tr_close(h);
    EXPECT_NE(access(resume.c_str(), F_OK), 0) << "a partial check was saved";
}

// Every way a write can fail takes its blocks back; blocks written before
// stay held. Otherwise the next save records a block that is not on disk.
TEST_F(IoTest, FailedWritesTakeTheirBlocksBack)
{
    torrent_spec spec = single_file();
    std::string all = content(spec);
    struct Case {
        const char *what;
        std::function<void(io_torrent &, const std::string &data_file)> fail;
    } cases[] = {
        {"storage closing",
         [](io_torrent &t, const std::string &) {
             tr_lockLock(&t.tor->lock);
             t.tor->io->closing = 1;
             tr_lockUnlock(&t.tor->lock);
         }},
        {"resume file cannot be removed",
         [&](io_torrent &t, const std::string &) {
             // A folder in its place: unlink fails, and not with ENOENT.
             std::string resume = resume_path(t.tor);
             ASSERT_EQ(mkdir(resume.c_str(), 0755), 0);
             kest_test::write_file(resume + "/x", "x");
             t.tor->io->resumeOnDisk = 1;
         }},
        {"data file cannot be opened",
         [](io_torrent &t, const std::string &data_file) {
             tr_fdFileClose(t.tor->fdCache, data_file.c_str());
             ASSERT_EQ(unlink(data_file.c_str()), 0);
             ASSERT_EQ(mkdir(data_file.c_str(), 0755), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir folder;
        io_torrent t(torrent(spec), folder.path);
        ASSERT_NE(t.open(), nullptr);
        ASSERT_EQ(t.write_block(4, all), 0);  // piece 2, first block
        c.fail(t, folder.path + "/" + spec.name);
        EXPECT_EQ(t.write_block(5, all), 1);
        EXPECT_TRUE(tr_cpBlockIsComplete(t.tor->completion, 4));
        EXPECT_FALSE(tr_cpBlockIsComplete(t.tor->completion, 5));
        EXPECT_EQ(t.tor->completion->completeBlocks, 1);
        tr_lockLock(&t.tor->lock);
        t.tor->io->closing = 0;
        tr_lockUnlock(&t.tor->lock);
        t.close();
        EXPECT_EQ(system(("rm -rf '" + resume_path(t.tor) + "'").c_str()), 0);
    }

    // A refused range (past the piece's end) takes back the block at its
    // begin, and only that one.
    io_torrent t(torrent(spec), data.path);
    ASSERT_NE(t.open(), nullptr);
    ASSERT_EQ(t.write_block(4, all), 0);
    tr_lockLock(&t.tor->lock);
    tr_cpBlockAdd(t.tor->completion, 5);
    EXPECT_EQ(tr_ioWrite(t.tor->io, 2, 16384, 32768, reinterpret_cast<const uint8_t *>(all.data())), 1);
    tr_lockUnlock(&t.tor->lock);
    EXPECT_TRUE(tr_cpBlockIsComplete(t.tor->completion, 4));
    EXPECT_FALSE(tr_cpBlockIsComplete(t.tor->completion, 5));
}

// The resume file is trusted by the files' times only while each file is
// also long enough for the slots in use; a file cut or emptied with its time
// kept gets the full check.
TEST_F(IoTest, ResumeFileIsTrustedOnlyWhenTheFilesHoldTheUsedSlots)
{
    torrent_spec spec = single_file();
    std::string all = content(spec);
    std::string resume;
    {
        io_torrent t(torrent(spec), data.path);
        ASSERT_NE(t.open(), nullptr);
        for (int b = 0; b < 10; b++)  // pieces 0 to 4: slots 0 to 4 in use
            ASSERT_EQ(t.write_block(b, all), 0);
        t.close();
        resume = kest_test::read_all(resume_path(t.tor));
        ASSERT_FALSE(resume.empty());
    }
    struct stat st;
    ASSERT_EQ(stat(data_path(spec).c_str(), &st), 0);
    ASSERT_EQ(st.st_size, 5 * 32768);
    struct Case {
        size_t length;  // of the data file, time kept
        int blocks;     // held after the start
    } cases[] = {
        {5 * 32768, 10},          // exactly the used slots: trusted
        {all.size(), 10},         // longer: trusted
        {5 * 32768 - 1, 8},       // one byte short: checked, slot 4 is incomplete
        {0, 0},                   // emptied: checked
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        kest_test::write_file(data_path(spec), all.substr(0, c.length));
        struct timespec keep[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, data_path(spec).c_str(), keep, 0), 0);
        io_torrent t(torrent(spec), data.path);
        kest_test::write_file(resume_path(t.tor), resume);
        ASSERT_NE(t.open(), nullptr);
        EXPECT_EQ(t.tor->completion->completeBlocks, c.blocks);
    }
}

// With the folder set to HOME, a torrent named like the preferences folder,
// or a link to it, would write its data over resume files.
TEST_F(IoTest, DataPathsInThePreferencesFolderAreRefused)
{
    ASSERT_EQ(symlink((home.path + "/.zuroruvareve").c_str(), (data.path + "/link").c_str()), 0);
    mkdir((home.path + "/.zuroruvareve").c_str(), 0755);
    std::string other_resume = home.path + "/.zuroruvareve/resume." + std::string(40, 'a');
    kest_test::write_file(other_resume, "resume bytes");
    struct Case {
        std::string name;
        std::string folder;
        bool refused;
    } cases[] = {
        {".zuroruvareve", home.path, true},
        {"link", data.path, true},
        {"fine", home.path, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        torrent_spec spec;
        spec.name = c.name;
        spec.multi = true;
        spec.files = {{"resume." + std::string(40, 'a'), kest_test::random_bytes(40000, 3)}};
        io_torrent t(torrent(spec), c.folder);
        tr_io_t *io = t.open();
        if (c.refused) {
            EXPECT_EQ(io, nullptr);
            EXPECT_EQ(std::string(t.tor->error).rfind("Refusing " + c.folder + "/" + c.name + "/resume.", 0), 0u)
                << t.tor->error;
        } else {
            EXPECT_NE(io, nullptr);
        }
    }
    EXPECT_EQ(kest_test::read_all(other_resume), "resume bytes");
}

// Offsets inside one data file beyond 2 and 4 GiB, on sparse files.
TEST_F(IoTest, OffsetsBeyondFourGiB)
{
    const uint64_t GiB = 1ull << 30;
    tr_torrent_t tor = {};
    tr_fileentry_t files[2] = {};
    files[0].length = 5 * GiB;
    snprintf(files[0].name, sizeof files[0].name, "big/a");
    files[1].length = 3 * GiB + 123;
    snprintf(files[1].name, sizeof files[1].name, "big/b");
    tor.info.files = files;
    tor.info.fileCount = 2;
    tor.info.pieceSize = 1 << 22;
    tor.info.totalSize = files[0].length + files[1].length;
    tor.info.pieceCount = (int)((tor.info.totalSize + (1 << 22) - 1) >> 22);
    std::string dest = data.path;
    tor.destination = &dest[0];
    tor.fdCache = tr_fdInit();
    tr_lockInit(&tor.lock);
    mkdir((data.path + "/big").c_str(), 0755);
    for (int i = 0; i < 2; i++) {
        std::string p = data.path + "/" + files[i].name;
        int fd = open(p.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        int rc = ftruncate(fd, (off_t)files[i].length);
        close(fd);
        if (rc != 0) {
            tr_lockClose(&tor.lock);
            tr_fdClose(tor.fdCache);
            GTEST_SKIP() << "no sparse file of " << files[i].length << " bytes here";
        }
    }

    std::string block = kest_test::random_bytes(20000, 9);
    struct Case {
        uint64_t offset;  // into the concatenated files
        int file;
        uint64_t inFile;
        size_t length;
    } cases[] = {
        {4 * GiB + 12345, 0, 4 * GiB + 12345, block.size()},
        {5 * GiB - 10000, 0, 5 * GiB - 10000, 10000},  // up to the end of a
        {5 * GiB, 1, 0, block.size()},                 // the first bytes of b
        {5 * GiB + 2 * GiB + 777, 1, 2 * GiB + 777, block.size()},
        {tor.info.totalSize - 100, 1, 3 * GiB + 23, 100},
    };
    tr_lockLock(&tor.lock);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        std::vector<uint8_t> back(c.length);
        ASSERT_EQ(readOrWriteBytes(&tor, c.offset, (int)c.length, &block[0], TR_IO_WRITE), 0);
        ASSERT_EQ(readOrWriteBytes(&tor, c.offset, (int)c.length, back.data(), TR_IO_READ), 0);
        EXPECT_EQ(memcmp(back.data(), block.data(), c.length), 0);
        std::string p = data.path + "/" + files[c.file].name;
        tr_fdFileClose(tor.fdCache, p.c_str());
        int fd = open(p.c_str(), O_RDONLY);
        std::vector<uint8_t> raw(c.length);
        EXPECT_EQ(pread(fd, raw.data(), c.length, (off_t)c.inFile), (ssize_t)c.length);
        close(fd);
        EXPECT_EQ(memcmp(raw.data(), block.data(), c.length), 0);
    }
    // Past the end of the last file.
    uint8_t x[8];
    EXPECT_EQ(readOrWriteBytes(&tor, tor.info.totalSize, 8, x, TR_IO_READ), 1);
    tr_lockUnlock(&tor.lock);
    for (int i = 0; i < 2; i++)
        tr_fdFileClose(tor.fdCache, (data.path + "/" + files[i].name).c_str());
    tr_lockClose(&tor.lock);
    tr_fdClose(tor.fdCache);
}

// A writer killed at random moments, then a fresh start: no piece may count
// as complete unless its bytes on disk hash right.
TEST_F(IoTest, KillAtAnyMomentNeverLeavesABadPieceComplete)
{
    torrent_spec spec = multi_file();
    spec.pieceSize = 16384;  // 12 pieces, blocks the size of pieces
    spec.files.push_back({"g.bin", kest_test::random_bytes(16384 * 40, 6)});
    std::string tpath = torrent(spec);
    std::string contentPath = dir.path + "/content";
    kest_test::write_file(contentPath, content(spec));
    const std::string writer = std::string(KEST_BINARY_DIR) + "/tests/io/crash_writer";

    std::mt19937 rng(11);
    int verified = 0, completed = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(10000);  // fewer rounds under emulation
    for (int round = 0; round < 40 && std::chrono::steady_clock::now() < deadline; round++) {
        {
            kest_test::child_process w({writer, tpath, data.path, contentPath, std::to_string(round)},
                                       {"HOME=" + home.path}, dir.path);
            // Most kills land among the writes, the rest anywhere from the
            // start, load and check included; waiting for "ready" keeps a
            // slow (sanitized or emulated) start from eating every round.
            if (rng() % 4 != 0) {
                for (int i = 0; i < 1000 && w.out().find("ready") == std::string::npos; i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(kest_slack_ms(rng() % 120000)));
            w.signal(SIGKILL);
            w.wait((int)kest_slack_ms(5000));
        }
        io_torrent t(tpath, data.path);
        ASSERT_NE(t.open(), nullptr);
        for (int p = 0; p < t.tor->info.pieceCount; p++)
            if (tr_cpPieceIsComplete(t.tor->completion, p)) {
                ASSERT_TRUE(piece_hashes_right(t, p)) << "round " << round << " piece " << p;
                verified++;
            }
        if (t.tor->completion->completeBlocks == t.tor->blockCount) {
            completed++;
            t.close();
            int rc = system(("rm -rf '" + data.path + "'/* '" + resume_path(t.tor) + "'").c_str());
            ASSERT_EQ(rc, 0);
        }
    }
    EXPECT_GT(verified, 0);
    RecordProperty("pieces_verified", verified);
    RecordProperty("completed", completed);
}

// ---- a failing disk ---------------------------------------------------------------

namespace {

// The fault layer under storage's file transfers (engine/io_test.h): a disk
// of diskBytes per data file (a write that grows a file beyond it writes
// what fits, then fails with ENOSPC, as a full tmpfs does), reads of a byte
// range failing with EIO, or a folder turned read-only (opens and writes
// fail with EROFS). Writes that reached the files are counted.
struct disk_faults {
    uint64_t diskBytes = UINT64_MAX;
    uint64_t eioFrom = 0, eioTo = 0;
    bool readOnly = false;
    int writes = 0;
};
disk_faults g_disk;

int disk_fault(const char *path, uint64_t at, int length, int direction, int *partial)
{
    if (g_disk.readOnly && direction != TR_IO_READ)
        return EROFS;
    if (direction == TR_IO_READ)
        return at < g_disk.eioTo && at + (uint64_t)length > g_disk.eioFrom ? EIO : 0;
    if (direction == TR_IO_WRITE) {
        struct stat st;
        uint64_t size = stat(path, &st) == 0 ? (uint64_t)st.st_size : 0, end = at + (uint64_t)length;
        if (end > size && end > g_disk.diskBytes) {
            *partial = at < g_disk.diskBytes ? (int)(g_disk.diskBytes - at) : 0;
            return ENOSPC;
        }
        g_disk.writes++;
    }
    return 0;
}

}  // namespace

// Each way a disk fails, met by a download: storage enters the failed state
// with the system's reason and the path; no piece is complete unless its
// bytes on disk hash right; a failed move leaves the slot tables as they
// were; nothing is written while storage has failed, and nothing outside the
// folder is touched. Once the fault is gone the retry lets the download go
// on, and it ends byte for byte.
TEST_F(IoTest, FailingDiskCases)
{
    const int P1 = 32768;  // piece size of both torrents: two blocks a piece
    temp_dir outside;
    const std::string outsideFile = outside.path + "/precious.bin", outsideBytes = "not the torrent's";
    struct Case {
        const char *what;
        bool multi;
        std::vector<int> before;  // pieces stored before the fault, in this order
        // Arms the fault for folder f (the download folder).
        std::function<void(const std::string &f)> fault;
        // Meets it: the storage call that fails (1 expected).
        std::function<int(io_torrent &t, const std::string &all)> meet;
        int err;
        std::string reasonBefore, reasonPath, reasonAfter;  // reasonPath below the folder
        // Slot tables expected right after the failure (piece in each slot,
        // -1 free), or empty when not looked at.
        std::vector<int> slots;
        std::function<void(const std::string &f)> repair;
    } cases[] = {
        {"disk full while writing a block", false, {0, 1, 2},
         [](const std::string &) { g_disk.diskBytes = 3 * 32768 + 1000; },
         [](io_torrent &t, const std::string &all) { return t.write_block(6, all); }, ENOSPC,
         "No space left on device: ", "single.bin", "", {}, [](const std::string &) { g_disk = {}; }},
        // Piece 2 sits in slot 0; piece 0 arriving takes slot 2 and must move
        // piece 2 there first, which grows the file past what the disk holds.
        {"disk full during a slot move", false, {2, 1},
         [](const std::string &) { g_disk.diskBytes = 2 * 32768 + 500; },
         [](io_torrent &t, const std::string &all) { return t.write_block(0, all); }, ENOSPC,
         "No space left on device: ", "single.bin", "", {2, 1, 0, -1, -1, -1, -1, -1, -1, -1},
         [](const std::string &) { g_disk = {}; }},
        {"EIO on read", false, {0, 1, 2, 3},
         [](const std::string &) { g_disk.eioFrom = 32768 + 100, g_disk.eioTo = 32768 + 200; },
         [](io_torrent &t, const std::string &) {
             std::vector<uint8_t> buf(16384);
             tr_lockLock(&t.tor->lock);
             int rc = tr_ioRead(t.tor->io, 1, 0, 16384, buf.data());
             tr_lockUnlock(&t.tor->lock);
             return rc;
         },
         EIO, "Input/output error: ", "single.bin", "", {}, [](const std::string &) { g_disk = {}; }},
        {"EIO reading a piece back for its check", false, {0, 1},
         [](const std::string &) { g_disk.eioFrom = 2 * 32768, g_disk.eioTo = 3 * 32768; },
         [](io_torrent &t, const std::string &all) {
             t.write_block(4, all);
             return t.write_block(5, all);
         },
         EIO, "Input/output error: ", "single.bin", "", {}, [](const std::string &) { g_disk = {}; }},
        // The data file swapped for a link to a file elsewhere while its
        // stream is cached: the stream of the removed file is not written
        // through, and the link is not followed.
        {"a symbolic link in place of the data file", false, {0, 1},
         [&](const std::string &f) {
             ASSERT_EQ(unlink((f + "/single.bin").c_str()), 0);
             ASSERT_EQ(symlink(outsideFile.c_str(), (f + "/single.bin").c_str()), 0);
         },
         [](io_torrent &t, const std::string &all) { return t.write_block(4, all); }, ELOOP,
         "Symbolic link refused: ", "single.bin", "", {},
         [](const std::string &f) { ASSERT_EQ(unlink((f + "/single.bin").c_str()), 0); }},
        {"a symbolic link in place of a folder", true, {0, 1, 2},
         [&](const std::string &f) {
             ASSERT_EQ(system(("rm -rf '" + f + "/multi/d'").c_str()), 0);
             ASSERT_EQ(symlink(outside.path.c_str(), (f + "/multi/d").c_str()), 0);
         },
         // Piece 4 lies in d/e/f.bin.
         [](io_torrent &t, const std::string &all) { return t.write_block(8, all); }, ELOOP,
         "Symbolic link refused: ", "multi/d", "", {},
         [](const std::string &f) { ASSERT_EQ(unlink((f + "/multi/d").c_str()), 0); }},
        {"a read-only folder", false, {0},
         [](const std::string &) { g_disk.readOnly = true; },
         [](io_torrent &t, const std::string &all) { return t.write_block(2, all); }, EROFS,
         "Read-only file system: ", "single.bin", "", {}, [](const std::string &) { g_disk = {}; }},
    };
    tr_ioSetFaultHookForTest(disk_fault);
    struct unhook {
        ~unhook()
        {
            tr_ioSetFaultHookForTest(nullptr);
            g_disk = {};
        }
    } unhooked;

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        torrent_spec spec = c.multi ? multi_file() : single_file();
        const std::string all = content(spec);
        kest_test::write_file(outsideFile, outsideBytes);
        temp_dir folder;
        io_torrent t(torrent(spec), folder.path);
        t.forget_resume();
        ASSERT_NE(t.open(), nullptr);
        tr_io_t *io = t.tor->io;
        const int P = t.tor->info.pieceCount;
        auto write_piece = [&](int p) {
            for (int k = 0; k < t.blocks_of_piece(p); k++)
                ASSERT_EQ(t.write_block(p * (P1 / 16384) + k, all), 0);
        };
        for (int p : c.before)
            write_piece(p);

        c.fault(folder.path);
        EXPECT_EQ(c.meet(t, all), 1);
        EXPECT_EQ(io->failed, c.err);
        EXPECT_EQ(std::string(io->reason), c.reasonBefore + folder.path + "/" + c.reasonPath + c.reasonAfter);
        if (!c.slots.empty()) {
            EXPECT_EQ(std::vector<int>(io->pieceInSlot, io->pieceInSlot + P), c.slots);
            EXPECT_EQ(io->unsorted, 1);
        }
        for (int p = 0; p < P; p++)
            if (io->slotOfPiece[p] >= 0) {
                EXPECT_EQ(io->pieceInSlot[io->slotOfPiece[p]], p) << "piece " << p;
            }
        // A complete piece reads back right where the tables put it, or, when
        // its bytes cannot be read any more (its file removed), is forgotten
        // by that read: it is never served wrong.
        g_disk.eioTo = 0;
        g_disk.readOnly = false;
        for (int p = 0; p < P; p++)
            if (tr_cpPieceIsComplete(t.tor->completion, p)) {
                bool right = piece_hashes_right(t, p);
                EXPECT_TRUE(right || !tr_cpPieceIsComplete(t.tor->completion, p)) << "piece " << p;
            }
        // Nothing is written while storage has failed.
        const int writes = g_disk.writes;
        const int missing = P * 2 - 2;  // the first block of the last piece
        EXPECT_EQ(t.write_block(missing, all), 1);
        EXPECT_EQ(g_disk.writes, writes);
        EXPECT_FALSE(tr_cpBlockIsComplete(t.tor->completion, missing));
        EXPECT_EQ(kest_test::read_all(outsideFile), outsideBytes);

        // The fault goes; the next retry finds storage working and the
        // download ends byte for byte.
        c.repair(folder.path);
        tr_lockLock(&t.tor->lock);
        io->retryDate = 0;
        EXPECT_EQ(tr_ioRetry(io), 1);
        tr_lockUnlock(&t.tor->lock);
        EXPECT_EQ(io->failed, 0);
        for (int b = 0; b < t.tor->blockCount; b++)
            if (!tr_cpBlockIsComplete(t.tor->completion, b)) {
                ASSERT_EQ(t.write_block(b, all), 0) << "block " << b;
            }
        for (int p = 0; p < P; p++)
            EXPECT_TRUE(tr_cpPieceIsComplete(t.tor->completion, p)) << "piece " << p;
        t.close();
        for (const auto &f : spec.files)
            EXPECT_TRUE(kest_test::read_all(spec.multi ? folder.path + "/multi/" + f.path : folder.path + "/" + spec.name) ==
                        f.content)
                << f.path;
        EXPECT_EQ(kest_test::read_all(outsideFile), outsideBytes);
        EXPECT_EQ(system(("test -z \"$(ls -A '" + outside.path + "' | grep -v precious.bin)\"").c_str()), 0)
            << "something was made outside the folder";
    }
}
