#include "engine/io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/settings.h"
#include "engine/blame.h"
#include "engine/completion.h"
#include "engine/fdcache.h"
#include "engine/io_test.h"
#include "engine/platform.h"
#include "engine/safepath.h"
#include "engine/sha1.h"
#include "engine/torrent.h"

static_assert(sizeof(off_t) == 8, "data files need 64-bit offsets");

namespace {

enum : uint8_t {
    SECTION_STORAGE = 1,
    SECTION_DOWNLOADED = 2,
    SECTION_UPLOADED = 3,
};

// A resume file larger than this is not ours; reading it would only cost
// memory.
constexpr uint64_t RESUME_SLACK = 1 << 20;

std::atomic<tr_io_fault_fn> g_fault{nullptr};

// ---- geometry -----------------------------------------------------------

int piece_count(const tr_torrent_t *tor) { return tor->info.pieceCount; }

int last_piece_size(const tr_torrent_t *tor)
{
    uint64_t r = tor->info.totalSize % (uint64_t)tor->info.pieceSize;
    return r ? (int)r : tor->info.pieceSize;
}

// Slot s and piece s have the same size: the last one is short.
int piece_size(const tr_torrent_t *tor, int piece)
{
    return piece == piece_count(tor) - 1 ? last_piece_size(tor) : tor->info.pieceSize;
}

uint64_t slot_offset(const tr_torrent_t *tor, int slot)
{
    return (uint64_t)slot * (uint64_t)tor->info.pieceSize;
}

int blocks_per_piece(const tr_torrent_t *tor) { return tor->info.pieceSize / tor->blockSize; }

int first_block(const tr_torrent_t *tor, int piece) { return piece * blocks_per_piece(tor); }

int block_count(const tr_torrent_t *tor, int piece)
{
    int bpp = blocks_per_piece(tor);
    if (piece < piece_count(tor) - 1)
        return bpp;
    int r = tor->blockCount % bpp;
    return r ? r : bpp;
}

uint64_t storage_block_size(const tr_torrent_t *tor)
{
    return 4ull * (uint64_t)tor->info.fileCount + ((uint64_t)tor->blockCount + 7) / 8 +
           4ull * (uint64_t)piece_count(tor);
}

std::string file_path(const tr_torrent_t *tor, int i)
{
    return std::string(tor->destination) + "/" + tor->info.files[i].name;
}

std::string resume_name(const tr_torrent_t *tor)
{
    std::string name = "resume.";
    char hex[3];
    for (int i = 0; i < 20; i++) {
        snprintf(hex, sizeof hex, "%02x", tor->info.hash[i]);
        name += hex;
    }
    return name;
}

std::string resume_path(const tr_torrent_t *tor)
{
    return std::string(tr_getPrefsDirectory()) + "/" + resume_name(tor);
}

// The preferences folder, opened without following a link in its place:
// resume files are read, written and removed through it.
int open_prefs_folder()
{
    return open(tr_getPrefsDirectory(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// ---- status texts -----------------------------------------------------------

// before + path + after in a text of cap bytes. A path too long for it
// loses its front ("..."), so the reason and the file's own name stay.
void fit_text(char *out, size_t cap, const std::string &before, const std::string &path, const std::string &after)
{
    std::string p = path;
    size_t fixed = before.size() + after.size() + 4;
    size_t room = cap > fixed ? cap - fixed : 0;
    if (p.size() > room + 3) {
        size_t cut = p.size() - room;
        while (cut < p.size() && ((unsigned char)p[cut] & 0xC0) == 0x80)
            cut++;  // never inside a UTF-8 sequence
        p = "..." + p.substr(cut);
    }
    snprintf(out, cap, "%s%s%s", before.c_str(), p.c_str(), after.c_str());
}

// What a failed file operation says to the operator: the system's words and
// the path.
void describe(char *out, size_t cap, int err, const std::string &path)
{
    switch (err) {
    case ELOOP:
        fit_text(out, cap, "Symbolic link refused: ", path, "");
        break;
    case ENOTDIR:
    case EISDIR:
        fit_text(out, cap, "Remove ", path, ", it's in the way.");
        break;
    case ENODATA:
        fit_text(out, cap, "Data missing from ", path, "");
        break;
    default:
        fit_text(out, cap, std::string(strerror(err)) + ": ", path, "");
    }
}

// ---- the failed state -----------------------------------------------------------

uint64_t retry_period() { return (uint64_t)kest_settings()->storage_retry_ms; }

// Puts storage in the failed state, or keeps it there with the newer
// reason. One log line when the failure starts, none for later ones.
void storage_failed(tr_io_t *io, int err, const std::string &path)
{
    describe(io->reason, sizeof io->reason, err, path);
    bool starts = io->failed == 0;
    io->failed = err;
    if (!starts)
        return;
    io->retryDate = kest_now_ms() + retry_period();
    tr_msg(1, "Storage failed, no blocks are fetched until it works again: %s", io->reason);
}

void put_u32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back((uint8_t)(v >> (8 * i)));
}

void put_u64(std::vector<uint8_t> &out, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        out.push_back((uint8_t)(v >> (8 * i)));
}

uint32_t get_u32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t get_u64(const uint8_t *p)
{
    return (uint64_t)get_u32(p) | (uint64_t)get_u32(p + 4) << 32;
}

// ---- one storage operation at a time -----------------------------------

// Waits for the running operation to end, then starts one. False when the
// storage is being closed: the caller must leave io alone.
bool begin_operation(tr_io_t *io)
{
    io->waiters++;
    while (io->busy && !io->closing)
        pthread_cond_wait(&io->idle, &io->tor->lock);
    io->waiters--;
    if (io->closing) {
        pthread_cond_broadcast(&io->idle);
        return false;
    }
    io->busy = 1;
    return true;
}

void end_operation(tr_io_t *io)
{
    io->busy = 0;
    pthread_cond_broadcast(&io->idle);
}

// ---- file transfers -------------------------------------------------------

// How a read treats the end of a data file that comes before the range ends.
enum read_end {
    END_IS_FAILURE,  // the bytes are missing: ENODATA, a failure of storage
    END_IS_ZEROS,    // a slot not written yet: the rest reads as zeros
    END_STOPS,       // the full check's end: ENODATA, but no failure of storage
};

// What went wrong in a transfer: the system error and the path (err 0 when
// the range itself was refused).
struct xfer_failure {
    int err = 0;
    std::string path;
};

int fault(const std::string &path, uint64_t at, int length, int direction, int *partial)
{
    tr_io_fault_fn hook = g_fault.load();
    return hook ? hook(path.c_str(), at, length, direction, partial) : 0;
}

// Reads or writes n bytes at `at` of an open data file: 0, or the system
// error (ENODATA: the file ends before the range).
int move_bytes(FILE *stream, const std::string &path, uint64_t at, int n, uint8_t *buf, int direction, read_end end)
{
    int partial = 0;
    const int injected = fault(path, at, n, direction, &partial);
    if (injected && (direction != TR_IO_WRITE || partial <= 0 || partial >= n))
        return injected;
    errno = 0;
    if (fseeko(stream, (off_t)at, SEEK_SET) != 0)
        return errno ? errno : EIO;
    if (direction == TR_IO_WRITE) {
        const size_t want = injected ? (size_t)partial : (size_t)n;
        const size_t done = fwrite(buf, 1, want, stream);
        int err = injected ? injected : done == (size_t)n ? 0 : errno ? errno : EIO;
        clearerr(stream);
        return err;
    }
    const size_t done = fread(buf, 1, (size_t)n, stream);
    if (done == (size_t)n)
        return 0;
    int err = ferror(stream) ? (errno ? errno : EIO) : 0;
    clearerr(stream);
    if (err)
        return err;
    if (end != END_IS_ZEROS)
        return ENODATA;
    memset(buf + done, 0, (size_t)n - done);
    return 0;
}

int transfer(tr_torrent_t *tor, uint64_t offset, int length, uint8_t *buf, int direction, read_end end,
             xfer_failure *why)
{
    const tr_info_t &inf = tor->info;
    uint64_t slot = offset / (uint64_t)inf.pieceSize;
    int start = (int)(offset % (uint64_t)inf.pieceSize);
    if (length < 0 ||
        (slot < (uint64_t)inf.pieceCount && (int64_t)start + length > piece_size(tor, (int)slot))) {
        printf("readOrWriteBytes: trying to write more than a piece\n");
        return 1;
    }

    int i = 0;
    uint64_t at = offset;
    while (i < inf.fileCount && at >= inf.files[i].length)
        at -= inf.files[i++].length;
    if (i >= inf.fileCount || slot >= (uint64_t)inf.pieceCount) {
        printf("readOrWriteBytes: offset out of range (%lld, %d, %d)\n", (long long)at, length, direction);
        return 1;
    }

    while (length > 0) {
        if (i >= inf.fileCount)
            return 1;
        uint64_t room = inf.files[i].length - at;
        int n = room < (uint64_t)length ? (int)room : length;
        if (n == 0) {  // a file of length 0
            i++;
            at = 0;
            continue;
        }
        const char *name = inf.files[i].name;
        std::string path = file_path(tor, i);
        tr_path_failure_t opened;
        int err = fault(path, 0, 0, TR_IO_OPEN, nullptr);
        FILE *stream = err ? nullptr : tr_fdFileOpenBelow(tor->fdCache, tor->destination, name, &opened);
        if (!stream) {
            why->err = err ? err : opened.err ? opened.err : errno ? errno : EIO;
            why->path = err || opened.path.empty() ? path : opened.path;
            printf("readOrWriteBytes: could not open file '%s' errno = %d\n", path.c_str(), why->err);
            return 1;
        }
        err = move_bytes(stream, path, at, n, buf, direction, end);
        tr_fdFileRelease(tor->fdCache, stream);
        if (err) {
            why->err = err;
            why->path = path;
            return 1;
        }
        buf += n;
        length -= n;
        i++;
        at = 0;
    }
    return 0;
}

// A transfer of storage's own: the torrent lock is dropped around it, and a
// failure of the file system puts storage in the failed state (the end of
// the data during the full check does not).
bool io_transfer(tr_io_t *io, uint64_t offset, int length, uint8_t *buf, int direction, read_end end,
                 int *err = nullptr)
{
    tr_torrent_t *tor = io->tor;
    xfer_failure why;
    tr_lockUnlock(&tor->lock);
    int rc = transfer(tor, offset, length, buf, direction, end, &why);
    tr_lockLock(&tor->lock);
    if (err)
        *err = why.err;
    if (rc == 0)
        return true;
    if (why.err && !(why.err == ENODATA && end == END_STOPS))
        storage_failed(io, why.err, why.path);
    return false;
}

bool read_slot(tr_io_t *io, int slot, uint8_t *buf, read_end end)
{
    return io_transfer(io, slot_offset(io->tor, slot), piece_size(io->tor, slot), buf, TR_IO_READ, end);
}

bool write_slot(tr_io_t *io, int slot, uint8_t *buf)
{
    return io_transfer(io, slot_offset(io->tor, slot), piece_size(io->tor, slot), buf, TR_IO_WRITE, END_IS_FAILURE);
}

bool hash_matches(const tr_torrent_t *tor, int piece, const uint8_t digest[20])
{
    return memcmp(tor->info.pieceHashes + 20 * (size_t)piece, digest, 20) == 0;
}

// ---- preparing the data files --------------------------------------------

// Makes data file i and its folders when missing, without following a link
// below the download folder; *made tells that the file was made now. False
// with *why filled when something is in the way (ELOOP for a link, ENOTDIR
// or EISDIR for a file or folder where the other belongs) or cannot be made.
bool prepare_file(const tr_torrent_t *tor, int i, bool *made, tr_path_failure_t *why)
{
    const std::string name = tor->info.files[i].name;
    *made = false;
    // O_EXCL: a file made meanwhile by someone else is never emptied, and a
    // link in its place is never followed.
    int fd = tr_openBelow(tor->destination, name, O_WRONLY | O_CREAT | O_EXCL, 0644, true, why);
    if (fd >= 0) {
        *made = true;
        close(fd);
        return true;
    }
    if (why->err != EEXIST)
        return false;
    // Non-blocking: a FIFO in its place must not hold the thread.
    fd = tr_openBelow(tor->destination, name, O_RDONLY | O_NONBLOCK, 0, false, why);
    if (fd < 0)
        return false;
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular) {
        why->err = EISDIR;
        why->path = file_path(tor, i);
    }
    return regular;
}

// The error of a start whose files cannot be prepared.
void start_failed(tr_torrent_t *tor, const tr_path_failure_t &why)
{
    if (why.err == ENOTDIR || why.err == EISDIR)
        printf("Remove %s, it's in the way.\n", why.path.c_str());
    describe(tor->error, sizeof tor->error, why.err, why.path);
}

// ---- slot tables ------------------------------------------------------------

// False when every slot is taken, which consistent tables never allow.
bool give_slot(tr_io_t *io, int piece)
{
    int slot = -1;
    for (int s = 0; s < io->slotsInUse; s++)
        if (io->pieceInSlot[s] < 0) {
            slot = s;
            break;
        }
    if (slot < 0) {
        if (io->slotsInUse >= piece_count(io->tor))
            return false;
        slot = io->slotsInUse++;
    }
    io->slotOfPiece[piece] = slot;
    io->pieceInSlot[slot] = piece;
    return true;
}

bool piece_has_all_blocks(const tr_torrent_t *tor, int piece)
{
    int first = first_block(tor, piece), n = block_count(tor, piece);
    for (int b = first; b < first + n; b++)
        if (!tr_cpBlockIsComplete(tor->completion, b))
            return false;
    return true;
}

bool piece_has_a_block(const tr_torrent_t *tor, int piece)
{
    int first = first_block(tor, piece), n = block_count(tor, piece);
    for (int b = first; b < first + n; b++)
        if (tr_cpBlockIsComplete(tor->completion, b))
            return true;
    return false;
}

// Whether the bytes in a piece's slot matter: it is complete or holds a
// block. The piece just given its slot (fresh) has nothing on disk yet.
bool holds_data(const tr_io_t *io, int piece, int fresh)
{
    if (piece < 0 || piece == fresh)
        return false;
    return tr_cpPieceIsComplete(io->tor->completion, piece) || piece_has_a_block(io->tor, piece);
}

// Storage could not keep the piece's bytes: it is forgotten, so that it is
// neither served nor saved, and is fetched again.
void lose_piece(tr_io_t *io, int piece)
{
    tr_torrent_t *tor = io->tor;
    if (tr_cpPieceIsComplete(tor->completion, piece)) {
        tr_cpPieceRem(tor->completion, piece);
        return;
    }
    int first = first_block(tor, piece), n = block_count(tor, piece);
    for (int b = first; b < first + n; b++)
        tr_cpBlockRem(tor->completion, b);
}

// Copies the bytes that matter between slots a and b: slot b gets a's when
// a's piece holds data (da), slot a gets b's when db. Every read and write
// is checked. On a failure each slot written over is put back from memory;
// a piece whose bytes could not be put back is lost. A slot beyond the end
// of its file reads as zeros.
bool exchange_bytes(tr_io_t *io, int a, int b, bool da, bool db)
{
    tr_torrent_t *tor = io->tor;
    const size_t size = (size_t)tor->info.pieceSize;
    std::unique_ptr<uint8_t[]> bytesA(new (std::nothrow) uint8_t[size]), bytesB(new (std::nothrow) uint8_t[size]);
    if (!bytesA || !bytesB) {
        storage_failed(io, ENOMEM, tor->destination);
        return false;
    }
    if ((da && !read_slot(io, a, bytesA.get(), END_IS_ZEROS)) || (db && !read_slot(io, b, bytesB.get(), END_IS_ZEROS)))
        return false;

    struct slot_write {
        int slot;
        uint8_t *bytes;     // what goes there
        uint8_t *original;  // what was there and matters, or null
        int piece;          // whose bytes those were
    };
    std::vector<slot_write> writes;
    if (da)
        writes.push_back({b, bytesA.get(), db ? bytesB.get() : nullptr, io->pieceInSlot[b]});
    if (db)
        writes.push_back({a, bytesB.get(), da ? bytesA.get() : nullptr, io->pieceInSlot[a]});
    // With data on both sides, an incomplete piece's slot is written first:
    // should it not be put back, the piece lost is not one already served.
    if (writes.size() == 2 && tr_cpPieceIsComplete(tor->completion, writes[0].piece) &&
        !tr_cpPieceIsComplete(tor->completion, writes[1].piece))
        std::swap(writes[0], writes[1]);
    for (size_t k = 0; k < writes.size(); k++) {
        if (write_slot(io, writes[k].slot, writes[k].bytes))
            continue;
        for (size_t j = 0; j <= k; j++)
            if (writes[j].original && !write_slot(io, writes[j].slot, writes[j].original))
                lose_piece(io, writes[j].piece);
        return false;
    }
    return true;
}

// Swaps the contents of slots a and b, then their entries in the tables. A
// move that fails leaves the tables as they were.
bool swap_slots(tr_io_t *io, int a, int b, int fresh)
{
    int pa = io->pieceInSlot[a], pb = io->pieceInSlot[b];
    bool da = holds_data(io, pa, fresh), db = holds_data(io, pb, fresh);
    if ((da || db) && !exchange_bytes(io, a, b, da, db))
        return false;
    io->pieceInSlot[a] = pb;
    io->pieceInSlot[b] = pa;
    if (pb >= 0)
        io->slotOfPiece[pb] = a;
    if (pa >= 0)
        io->slotOfPiece[pa] = b;
    return true;
}

// Moves every piece whose own slot lies in the used area into it. Each swap
// settles one piece for good, so this ends after at most one swap per piece.
// A failed move stops it: the tables match the disk but are out of order
// (unsorted) until a later reorder succeeds.
bool reorder(tr_io_t *io, int fresh)
{
    int P = piece_count(io->tor);
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (int i = 0; i < P; i++) {
            int f = io->slotOfPiece[i];
            if (f >= 0 && f != i && i < io->slotsInUse) {
                if (!swap_slots(io, i, f, fresh)) {
                    io->unsorted = 1;
                    return false;
                }
                swapped = true;
            }
        }
    }
    io->unsorted = 0;
    return true;
}

// Reads the piece back from its slot and checks it against its hash: a
// match makes it complete and counts it downloaded, a mismatch forgets its
// blocks. A piece that cannot be read back forgets them too (false).
bool check_written_piece(tr_io_t *io, int piece)
{
    tr_torrent_t *tor = io->tor;
    if (tr_cpPieceIsComplete(tor->completion, piece))
        return true;  // another write of it checked it already
    int size = piece_size(tor, piece);
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[(size_t)size]);
    if (!buf) {
        storage_failed(io, ENOMEM, tor->destination);
        lose_piece(io, piece);
        return false;
    }
    if (!io_transfer(io, slot_offset(tor, io->slotOfPiece[piece]), size, buf.get(), TR_IO_READ, END_IS_FAILURE)) {
        lose_piece(io, piece);
        return false;
    }
    SHA1_CTX ctx;
    uint8_t digest[20];
    sha1_init(&ctx);
    sha1_update(&ctx, buf.get(), (size_t)size);
    sha1_finish(&ctx, digest);
    bool good = hash_matches(tor, piece, digest);
    tr_blamePieceChecked(tor, piece, good ? 1 : 0, buf.get(), size);
    if (good) {
        tr_cpPieceAdd(tor->completion, piece);
        tor->downloaded += (uint64_t)size;
        return true;
    }
    lose_piece(io, piece);
    return true;
}

// ---- full check ---------------------------------------------------------------

// The torrent has been told to stop: the check gives up.
bool stop_requested(const tr_torrent_t *tor)
{
    return tor->die || (tor->status & TR_STATUS_STOPPING);
}

void full_check(tr_io_t *io)
{
    tr_torrent_t *tor = io->tor;
    int P = piece_count(tor);
    tr_msg(4, "Checking pieces...");
    for (int i = 0; i < P; i++)
        io->slotOfPiece[i] = io->pieceInSlot[i] = -1;
    io->slotsInUse = 0;
    if (P == 0)
        return;

    int lastSize = last_piece_size(tor);
    uint8_t *buf = static_cast<uint8_t *>(malloc((size_t)tor->info.pieceSize));
    if (!buf)
        return;
    for (int s = 0; s < P; s++) {
        // Checked once per slot, so a stop ends a check of a large torrent
        // within one slot's read and hash.
        if (stop_requested(tor)) {
            io->checkIncomplete = 1;
            break;
        }
        int size = piece_size(tor, s);
        if (!read_slot(io, s, buf, END_STOPS))
            break;
        io->slotsInUse = s + 1;

        // One pass gives both digests: the whole slot, and its first
        // lastPieceSize bytes for the last piece.
        SHA1_CTX ctx, prefix;
        uint8_t digest[20], lastDigest[20];
        sha1_init(&ctx);
        sha1_update(&ctx, buf, (size_t)lastSize);
        prefix = ctx;
        sha1_finish(&prefix, lastDigest);
        if (size > lastSize) {
            sha1_update(&ctx, buf + lastSize, (size_t)(size - lastSize));
            sha1_finish(&ctx, digest);
        } else {
            memcpy(digest, lastDigest, 20);
        }

        // A piece that already has a slot is passed over: equal pieces (same
        // hash) or a copy left by an interrupted move must not give one
        // piece two slots.
        int found = -1;
        for (int j = s; j < P - 1 && found < 0; j++)
            if (io->slotOfPiece[j] < 0 && hash_matches(tor, j, digest))
                found = j;
        if (found < 0 && io->slotOfPiece[P - 1] < 0 && hash_matches(tor, P - 1, lastDigest))
            found = P - 1;
        if (found >= 0) {
            io->slotOfPiece[found] = s;
            io->pieceInSlot[s] = found;
            tr_cpPieceAdd(tor->completion, found);
        }
    }
    free(buf);
}

// The files lost bytes (a file made again, or cut): every complete piece is
// read and hashed again, and forgotten when it fails; incomplete pieces
// forget their blocks, which nothing can vouch for now.
void recheck_pieces(tr_io_t *io)
{
    tr_torrent_t *tor = io->tor;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[(size_t)tor->info.pieceSize]);
    for (int p = 0; p < piece_count(tor); p++) {
        int slot = io->slotOfPiece[p];
        if (slot < 0)
            continue;
        if (!tr_cpPieceIsComplete(tor->completion, p)) {
            lose_piece(io, p);
            continue;
        }
        bool good = false;
        if (buf && io_transfer(io, slot_offset(tor, slot), piece_size(tor, p), buf.get(), TR_IO_READ, END_STOPS)) {
            SHA1_CTX ctx;
            uint8_t digest[20];
            sha1_init(&ctx);
            sha1_update(&ctx, buf.get(), (size_t)piece_size(tor, p));
            sha1_finish(&ctx, digest);
            good = hash_matches(tor, p, digest);
        }
        if (!good)
            lose_piece(io, p);
    }
}

// ---- resume file -----------------------------------------------------------

// The modification time of each data file with the top bit cleared and,
// when sizes is given, its length; false when one is missing or not a
// regular file.
bool file_times(const tr_torrent_t *tor, std::vector<uint32_t> *times, std::vector<uint64_t> *sizes = nullptr)
{
    times->clear();
    for (int i = 0; i < tor->info.fileCount; i++) {
        struct stat st;
        if (tr_statBelow(tor->destination, tor->info.files[i].name, &st, nullptr) != 0 || !S_ISREG(st.st_mode))
            return false;
        times->push_back((uint32_t)st.st_mtime & 0x7fffffffu);
        if (sizes)
            sizes->push_back((uint64_t)st.st_size);
    }
    return true;
}

// Whether every data file is at least as long as the used slots 0 ..
// slots - 1 need: a file emptied or cut with its time kept cannot hold the
// pieces the resume file places there.
bool files_hold_slots(const tr_torrent_t *tor, int slots, const std::vector<uint64_t> &sizes)
{
    uint64_t used = slot_offset(tor, slots);
    if (used > tor->info.totalSize)
        used = tor->info.totalSize;
    uint64_t start = 0;
    for (int i = 0; i < tor->info.fileCount && start < used; i++) {
        uint64_t length = tor->info.files[i].length;
        uint64_t need = used - start < length ? used - start : length;
        if (sizes[(size_t)i] < need)
            return false;
        start += length;
    }
    return true;
}

// Checks an L-byte storage-state block against the data files and the
// torrent's geometry. Changes nothing.
bool storage_block_valid(const tr_io_t *io, const uint8_t *block)
{
    const tr_torrent_t *tor = io->tor;
    // With the encrypt flag every start checks the pieces.
    if (tor->encrypt)
        return false;
    int F = tor->info.fileCount, P = piece_count(tor);
    std::vector<uint32_t> times;
    std::vector<uint64_t> sizes;
    if (!file_times(tor, &times, &sizes))
        return false;
    for (int i = 0; i < F; i++)
        if (get_u32(block + 4 * i) != times[(size_t)i])
            return false;

    // The slot table comes from disk: every entry in range, no piece twice,
    // no full-size piece in the short last slot, and no held block in a
    // piece without a slot.
    const uint8_t *bits = block + 4 * F;
    const uint8_t *table = bits + (tor->blockCount + 7) / 8;
    std::vector<int> slotOf((size_t)P, -1);
    int slotsInUse = 0;
    for (int s = 0; s < P; s++) {
        int32_t p = (int32_t)get_u32(table + 4 * s);
        if (p == -1)
            continue;
        if (p < 0 || p >= P || slotOf[(size_t)p] >= 0)
            return false;
        if (piece_size(tor, s) < piece_size(tor, p))
            return false;
        slotOf[(size_t)p] = s;
        slotsInUse = s + 1;
    }
    if (!files_hold_slots(tor, slotsInUse, sizes))
        return false;
    for (int p = 0; p < P; p++) {
        if (slotOf[(size_t)p] >= 0)
            continue;
        int first = first_block(tor, p), n = block_count(tor, p);
        for (int b = first; b < first + n; b++)
            if (bits[b / 8] & (0x80 >> (b % 8)))
                return false;
    }
    return true;
}

void apply_storage_block(tr_io_t *io, const uint8_t *block)
{
    tr_torrent_t *tor = io->tor;
    int F = tor->info.fileCount, P = piece_count(tor);
    const uint8_t *bits = block + 4 * F;
    const uint8_t *table = bits + (tor->blockCount + 7) / 8;
    tr_cpBlockBitfieldSet(tor->completion, bits);
    io->slotsInUse = 0;
    for (int p = 0; p < P; p++)
        io->slotOfPiece[p] = -1;
    for (int s = 0; s < P; s++) {
        int32_t p = (int32_t)get_u32(table + 4 * s);
        io->pieceInSlot[s] = p;
        if (p >= 0) {
            io->slotOfPiece[p] = s;
            io->slotsInUse = s + 1;
        }
    }
}

bool read_whole_file(FILE *f, uint64_t limit, std::vector<uint8_t> *out)
{
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (out->size() + n > limit)
            return false;
        out->insert(out->end(), chunk, chunk + n);
    }
    return !ferror(f);
}

// Loads the resume file into io and the completion. False (nothing loaded)
// when it is missing, damaged or out of date; the totals it holds are kept
// either way.
bool load_resume(tr_io_t *io)
{
    tr_torrent_t *tor = io->tor;
    std::string path = resume_path(tor);
    int folder = open_prefs_folder();
    int fd = folder < 0 ? -1 : openat(folder, resume_name(tor).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0)
        close(folder);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "rb");
    if (!f) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    tr_msg(4, "Resume file '%s' loaded", path.c_str());
    uint64_t L = storage_block_size(tor);
    std::vector<uint8_t> data;
    bool whole = read_whole_file(f, 35 + L + RESUME_SLACK, &data);
    fclose(f);
    if (!whole || data.size() < 4)
        return false;
    const uint8_t *p = data.data();
    uint64_t size = data.size();

    uint32_t version = get_u32(p);
    if (version == 0) {
        if (size != 4 + L || !storage_block_valid(io, p + 4))
            return false;
        apply_storage_block(io, p + 4);
        return true;
    }
    if (version != 1)
        return false;

    // The storage state is applied only when the whole file has been read
    // without fault, so a damaged tail never leaves blocks half loaded.
    const uint8_t *storage = nullptr;
    for (uint64_t pos = 4; pos + 5 <= size;) {
        uint8_t id = p[pos];
        uint64_t len = get_u32(p + pos + 1);
        pos += 5;
        if ((id == SECTION_DOWNLOADED || id == SECTION_UPLOADED) && len == 8) {
            if (pos + 8 > size)
                return false;
            (id == SECTION_DOWNLOADED ? tor->downloaded : tor->uploaded) = get_u64(p + pos);
        } else if (id == SECTION_STORAGE && len == L) {
            if (pos + L > size || !storage_block_valid(io, p + pos))
                return false;
            storage = p + pos;
        }
        pos += len;
    }
    if (!storage)
        return false;
    apply_storage_block(io, storage);
    return true;
}

bool write_all(int fd, const std::vector<uint8_t> &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// Writes the file beside the resume file and renames it over, so a crash
// leaves the old file or the new one, never half of one. Links are neither
// followed nor written through.
bool write_resume_file(const tr_torrent_t *tor, const std::vector<uint8_t> &bytes)
{
    int folder = open_prefs_folder();
    if (folder < 0)
        return false;
    const std::string name = resume_name(tor), tmp = name + ".tmp";
    unlinkat(folder, tmp.c_str(), 0);
    int fd = openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write_all(fd, bytes);
    if (fd >= 0)
        ok = close(fd) == 0 && ok;
    ok = ok && renameat(folder, tmp.c_str(), folder, name.c_str()) == 0;
    if (!ok)
        unlinkat(folder, tmp.c_str(), 0);
    close(folder);
    return ok;
}

// Marks the blocks a write covers as in flight (its caller marked them held
// before it runs). The entry's index, or -1 when every entry is taken.
int add_pending(tr_io_t *io, int piece, int begin, int length)
{
    const tr_torrent_t *tor = io->tor;
    for (int k = 0; k < TR_IO_PENDING_MAX; k++) {
        if (io->pending[k].first >= 0)
            continue;
        io->pending[k].first = first_block(tor, piece) + begin / tor->blockSize;
        io->pending[k].last = first_block(tor, piece) + (begin + length - 1) / tor->blockSize;
        return k;
    }
    io->pendingOverflow++;
    return -1;
}

void remove_pending(tr_io_t *io, int k)
{
    if (k >= 0)
        io->pending[k].first = -1;
    else
        io->pendingOverflow--;
}

// The block bitfield as it is on disk: without the blocks whose writes are
// in flight (unless their piece is complete). False when that is not known.
bool stored_blocks(const tr_io_t *io, std::vector<uint8_t> *bits)
{
    const tr_torrent_t *tor = io->tor;
    if (io->pendingOverflow > 0)
        return false;
    const uint8_t *held = tr_cpBlockBitfield(tor->completion);
    bits->assign(held, held + (tor->blockCount + 7) / 8);
    const int bpp = blocks_per_piece(tor);
    for (const auto &w : io->pending) {
        for (int b = w.first; w.first >= 0 && b <= w.last && b < tor->blockCount; b++)
            if (!tr_cpPieceIsComplete(tor->completion, b / bpp))
                (*bits)[(size_t)b / 8] &= (uint8_t) ~(0x80 >> (b % 8));
    }
    return true;
}

void save_resume(tr_io_t *io)
{
    tr_torrent_t *tor = io->tor;
    // Every data file is closed before the times are taken; a close that
    // fails may have lost bytes, and then nothing is saved.
    bool closed = true;
    for (int i = 0; i < tor->info.fileCount; i++)
        if (tr_fdFileClose(tor->fdCache, file_path(tor, i).c_str()) != 0) {
            storage_failed(io, errno ? errno : EIO, file_path(tor, i));
            closed = false;
        }
    // A failed storage saves nothing: the next start checks the files.
    std::vector<uint32_t> times;
    std::vector<uint8_t> bits;
    if (!closed || io->failed || !file_times(tor, &times) || !stored_blocks(io, &bits))
        return;

    uint64_t L = storage_block_size(tor);
    std::vector<uint8_t> out;
    out.reserve((size_t)(35 + L));
    put_u32(out, 1);
    out.push_back(SECTION_STORAGE);
    put_u32(out, (uint32_t)L);
    for (uint32_t t : times)
        put_u32(out, t);
    out.insert(out.end(), bits.begin(), bits.end());
    for (int s = 0; s < piece_count(tor); s++)
        put_u32(out, (uint32_t)io->pieceInSlot[s]);
    out.push_back(SECTION_DOWNLOADED);
    put_u32(out, 8);
    put_u64(out, tor->downloaded);
    out.push_back(SECTION_UPLOADED);
    put_u32(out, 8);
    put_u64(out, tor->uploaded);

    if (!write_resume_file(tor, out))
        return;
    io->resumeOnDisk = 1;
    tr_msg(4, "Resume file '%s' written", resume_path(tor).c_str());
}

// A resume file on disk describes the data files as they were when it was
// saved. Times are kept in whole seconds, so a write in the same second would
// go unseen and a crash would get the old file trusted: remove it first.
// When it cannot be removed, storage has failed.
bool invalidate_resume(tr_io_t *io)
{
    if (!io->resumeOnDisk)
        return true;
    int folder = open_prefs_folder();
    int err = folder < 0 ? errno : 0;
    if (folder >= 0) {
        if (unlinkat(folder, resume_name(io->tor).c_str(), 0) != 0 && errno != ENOENT)
            err = errno;
        close(folder);
    }
    if (err && err != ENOENT) {
        storage_failed(io, err, folder < 0 ? tr_getPrefsDirectory() : resume_path(io->tor));
        return false;
    }
    io->resumeOnDisk = 0;
    return true;
}

// A failed write takes back the blocks of its range: the caller marked them
// held before writing, and a save would record them as stored. A complete
// piece keeps its blocks (its bytes were checked).
void take_back_blocks(tr_io_t *io, int piece, int begin, int length)
{
    tr_torrent_t *tor = io->tor;
    if (piece < 0 || piece >= piece_count(tor) || tr_cpPieceIsComplete(tor->completion, piece))
        return;
    int64_t from = begin < 0 ? 0 : begin;
    int64_t to = (int64_t)begin + length;
    if (to > piece_size(tor, piece))
        to = piece_size(tor, piece);
    for (int64_t at = from - from % tor->blockSize; at < to; at += tor->blockSize)
        tr_cpBlockRem(tor->completion, first_block(tor, piece) + (int)(at / tor->blockSize));
}

// Refuses a data file in the preferences directory: with the folder set to
// HOME, a torrent named like that directory would turn resume files into
// data files.
bool outside_prefs(tr_torrent_t *tor, const std::string &path)
{
    if (!tr_pathInPrefsDirectory(path.c_str()))
        return true;
    printf("Refusing %s: it lies in the preferences folder\n", path.c_str());
    snprintf(tor->error, sizeof tor->error, "Refusing %s: it lies in the preferences folder", path.c_str());
    return false;
}

bool valid_request(const tr_io_t *io, int piece, int begin, int length)
{
    const tr_torrent_t *tor = io->tor;
    return piece >= 0 && piece < piece_count(tor) && begin >= 0 && length > 0 &&
           (int64_t)begin + length <= piece_size(tor, piece);
}

// Storage's part of a write: a slot for the piece (pieces moved into their
// own slots first), the bytes, and the check once every block of the piece
// is held. False when nothing may be written (storage has failed) or a step
// failed.
bool store(tr_io_t *io, int piece, int begin, int length, const uint8_t *data)
{
    if (io->failed || !invalidate_resume(io))
        return false;
    if (io->unsorted && !reorder(io, -1))
        return false;
    if (io->slotOfPiece[piece] < 0) {
        if (!give_slot(io, piece) || !reorder(io, piece))
            return false;
    }
    uint64_t at = slot_offset(io->tor, io->slotOfPiece[piece]) + (uint64_t)begin;
    if (!io_transfer(io, at, length, const_cast<uint8_t *>(data), TR_IO_WRITE, END_IS_FAILURE))
        return false;
    return !piece_has_all_blocks(io->tor, piece) || check_written_piece(io, piece);
}

// After "no space" (or a quota), storage is tried again only once the folder
// has room for a piece (or for what is left, when that is less); after
// "read-only", only once it is writable. Other failures are simply tried.
bool worth_trying(const tr_io_t *io)
{
    const tr_torrent_t *tor = io->tor;
    struct statvfs vfs;
    if (statvfs(tor->destination, &vfs) != 0)
        return true;  // the try tells what is wrong
    if (io->failed == EROFS)
        return !(vfs.f_flag & ST_RDONLY);
    if (io->failed != ENOSPC && io->failed != EDQUOT)
        return true;
    uint64_t need = (uint64_t)tor->info.pieceSize;
    int64_t left = tr_cpLeftBytes(tor->completion);
    if (left >= 0 && (uint64_t)left < need)
        need = (uint64_t)left;
    return (uint64_t)vfs.f_bavail * (uint64_t)vfs.f_frsize >= need;
}

// The files as they are now: cached streams are dropped and every folder and
// file looked at again without following links (missing ones made, as at
// the start). When a file had to be made again or is shorter than the used
// slots need, the pieces stored there are gone and are checked again.
bool files_again(tr_io_t *io)
{
    tr_torrent_t *tor = io->tor;
    bool lost = false;
    for (int i = 0; i < tor->info.fileCount; i++) {
        tr_fdFileClose(tor->fdCache, file_path(tor, i).c_str());
        bool made = false;
        tr_path_failure_t why;
        if (!prepare_file(tor, i, &made, &why)) {
            storage_failed(io, why.err, why.path);
            return false;
        }
        lost = lost || made;
    }
    // Slots whose pieces hold data must lie within the files (a slot given
    // to a piece that has nothing yet may lie beyond).
    int used = 0;
    for (int s = 0; s < piece_count(tor); s++)
        if (holds_data(io, io->pieceInSlot[s], -1))
            used = s + 1;
    std::vector<uint32_t> times;
    std::vector<uint64_t> sizes;
    if (!lost && file_times(tor, &times, &sizes) && !files_hold_slots(tor, used, sizes))
        lost = true;
    if (lost) {
        tr_msg(1, "Data files were lost; their pieces are checked again");
        recheck_pieces(io);
    }
    return true;
}

}  // namespace

void tr_ioSetFaultHookForTest(tr_io_fault_fn hook)
{
    g_fault.store(hook);
}

int readOrWriteBytes(tr_torrent_t *tor, uint64_t offset, int length, void *buf, int direction)
{
    xfer_failure why;
    tr_lockUnlock(&tor->lock);
    int rc = transfer(tor, offset, length, static_cast<uint8_t *>(buf), direction, END_IS_FAILURE, &why);
    tr_lockLock(&tor->lock);
    return rc;
}

tr_io_t *tr_ioInit(tr_torrent_t *tor)
{
    tr_msg(4, "Creating files...");
    if (!tor->destination) {
        snprintf(tor->error, sizeof tor->error, "No download folder");
        return nullptr;
    }
    for (int i = 0; i < tor->info.fileCount; i++)
        if (!outside_prefs(tor, file_path(tor, i)))
            return nullptr;
    for (int i = 0; i < tor->info.fileCount; i++) {
        bool made = false;
        tr_path_failure_t why;
        if (!prepare_file(tor, i, &made, &why)) {
            start_failed(tor, why);
            return nullptr;
        }
    }

    tr_io_t *io = static_cast<tr_io_t *>(calloc(1, sizeof(tr_io_t)));
    size_t P = (size_t)(piece_count(tor) > 0 ? piece_count(tor) : 1);
    io->tor = tor;
    io->slotOfPiece = static_cast<int32_t *>(malloc(P * sizeof(int32_t)));
    io->pieceInSlot = static_cast<int32_t *>(malloc(P * sizeof(int32_t)));
    for (auto &w : io->pending)
        w.first = -1;
    pthread_cond_init(&io->idle, nullptr);
    io->resumeOnDisk = 1;
    if (!load_resume(io))
        full_check(io);
    return io;
}

int tr_ioRead(tr_io_t *io, int piece, int begin, int length, uint8_t *buf)
{
    if (!valid_request(io, piece, begin, length) || !begin_operation(io))
        return 1;
    int slot = io->slotOfPiece[piece];
    int err = 0;
    bool ok = slot >= 0 && io_transfer(io, slot_offset(io->tor, slot) + (uint64_t)begin, length, buf, TR_IO_READ,
                                       END_IS_FAILURE, &err);
    // Bytes that cannot be read (an I/O error, a file cut short, removed or
    // swapped for a link) are not offered again: the piece is forgotten and
    // fetched anew once storage works. A refused open (EACCES, EROFS, no
    // descriptor left) loses nothing.
    if (!ok && (err == EIO || err == ENODATA || err == ENOENT || err == ELOOP || err == ENOTDIR || err == EISDIR))
        lose_piece(io, piece);
    end_operation(io);
    return ok ? 0 : 1;
}

int tr_ioWrite(tr_io_t *io, int piece, int begin, int length, const uint8_t *data)
{
    // A refused range takes back only the block at begin (the one the
    // caller marked): the rest of the range is not the caller's.
    if (!valid_request(io, piece, begin, length)) {
        take_back_blocks(io, piece, begin, 1);
        return 1;
    }
    // Until the write has ended its blocks are held but not stored: a save
    // meanwhile must leave them out.
    const int pending = add_pending(io, piece, begin, length);
    // io stays valid after a refused begin_operation: tr_ioClose frees it
    // only once it has the torrent lock again, which the caller holds.
    if (!begin_operation(io)) {
        take_back_blocks(io, piece, begin, length);
        remove_pending(io, pending);
        return 1;
    }
    int rc = store(io, piece, begin, length, data) ? 0 : 1;
    if (rc != 0)
        take_back_blocks(io, piece, begin, length);
    remove_pending(io, pending);
    end_operation(io);
    return rc;
}

int tr_ioRetry(tr_io_t *io)
{
    if (!io->failed)
        return 1;
    uint64_t now = kest_now_ms();
    if (now < io->retryDate)
        return 0;
    io->retryDate = now + retry_period();
    if (!worth_trying(io) || !begin_operation(io))
        return 0;
    bool works = files_again(io) && (!io->unsorted || reorder(io, -1)) && invalidate_resume(io);
    if (works) {
        io->failed = 0;
        io->reason[0] = '\0';
        tr_msg(1, "Storage works again");
    }
    end_operation(io);
    return works ? 1 : 0;
}

void tr_ioSaveResume(tr_io_t *io)
{
    if (io->checkIncomplete || !begin_operation(io))
        return;
    save_resume(io);
    end_operation(io);
}

void tr_ioClose(tr_io_t *io)
{
    if (!io)
        return;
    // Threads still waiting to start an operation leave first; the one that
    // runs finishes.
    io->closing = 1;
    pthread_cond_broadcast(&io->idle);
    while (io->busy || io->waiters)
        pthread_cond_wait(&io->idle, &io->tor->lock);
    // save_resume closes (and so checks) every data file before it takes
    // their times. A partial check has nothing worth keeping.
    if (!io->checkIncomplete)
        save_resume(io);
    for (int i = 0; i < io->tor->info.fileCount; i++)
        tr_fdFileClose(io->tor->fdCache, file_path(io->tor, i).c_str());
    // The failure outlives the storage as the torrent's error, so a stopped
    // torrent still says why.
    if (io->failed) {
        memcpy(io->tor->error, io->reason, sizeof io->tor->error);
        io->tor->status |= TR_STATUS_ERROR;
    }
    pthread_cond_destroy(&io->idle);
    free(io->slotOfPiece);
    free(io->pieceInSlot);
    free(io);
}
