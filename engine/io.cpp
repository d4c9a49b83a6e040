#include "engine/io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/completion.h"
#include "engine/fdcache.h"
#include "engine/platform.h"
#include "engine/blame.h"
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

std::string resume_path(const tr_torrent_t *tor)
{
    std::string path = std::string(tr_getPrefsDirectory()) + "/resume.";
    char hex[3];
    for (int i = 0; i < 20; i++) {
        snprintf(hex, sizeof hex, "%02x", tor->info.hash[i]);
        path += hex;
    }
    return path;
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

int transfer(tr_torrent_t *tor, uint64_t offset, int length, uint8_t *buf, int direction)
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
        std::string path = file_path(tor, i);
        FILE *stream = tr_fdFileOpen(tor->fdCache, path.c_str());
        if (!stream) {
            printf("readOrWriteBytes: could not open file '%s' errno = %d\n", path.c_str(), errno);
            return 1;
        }
        bool ok = fseeko(stream, (off_t)at, SEEK_SET) == 0 &&
                  (direction == TR_IO_WRITE ? fwrite(buf, (size_t)n, 1, stream) : fread(buf, (size_t)n, 1, stream)) == 1;
        if (!ok)
            clearerr(stream);
        tr_fdFileRelease(tor->fdCache, stream);
        if (!ok)
            return 1;
        buf += n;
        length -= n;
        i++;
        at = 0;
    }
    return 0;
}

int read_slot(tr_io_t *io, int slot, uint8_t *buf)
{
    return readOrWriteBytes(io->tor, slot_offset(io->tor, slot), piece_size(io->tor, slot), buf, TR_IO_READ);
}

int write_slot(tr_io_t *io, int slot, uint8_t *buf)
{
    return readOrWriteBytes(io->tor, slot_offset(io->tor, slot), piece_size(io->tor, slot), buf, TR_IO_WRITE);
}

bool hash_matches(const tr_torrent_t *tor, int piece, const uint8_t digest[20])
{
    return memcmp(tor->info.pieceHashes + 20 * (size_t)piece, digest, 20) == 0;
}

// ---- preparing the data files --------------------------------------------

bool in_the_way(tr_torrent_t *tor, const std::string &path)
{
    printf("Remove %s, it's in the way.\n", path.c_str());
    snprintf(tor->error, sizeof tor->error, "Remove %s, it's in the way.", path.c_str());
    return false;
}

bool prepare_file(tr_torrent_t *tor, const std::string &path)
{
    struct stat st;
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (stat(prefix.c_str(), &st) != 0) {
            if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
                snprintf(tor->error, sizeof tor->error, "Could not create %s (%s)", prefix.c_str(), strerror(errno));
                return false;
            }
        } else if (!S_ISDIR(st.st_mode)) {
            return in_the_way(tor, prefix);
        }
    }
    if (stat(path.c_str(), &st) != 0) {
        // O_CREAT without O_TRUNC: a file made meanwhile by someone else is
        // never emptied.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0) {
            snprintf(tor->error, sizeof tor->error, "Could not create %s (%s)", path.c_str(), strerror(errno));
            return false;
        }
        close(fd);
        if (stat(path.c_str(), &st) != 0)
            return false;
    }
    if (!S_ISREG(st.st_mode))
        return in_the_way(tor, path);
    return true;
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

// Swaps the contents of slots a and b. A slot beyond the end of its file
// reads as zeros.
void swap_slots(tr_io_t *io, int a, int b)
{
    size_t size = (size_t)io->tor->info.pieceSize;
    uint8_t *first = static_cast<uint8_t *>(calloc(1, size));
    uint8_t *second = static_cast<uint8_t *>(calloc(1, size));
    if (first && second) {
        read_slot(io, a, first);
        read_slot(io, b, second);
        write_slot(io, a, second);
        write_slot(io, b, first);
    }
    free(first);
    free(second);

    int pa = io->pieceInSlot[a], pb = io->pieceInSlot[b];
    io->pieceInSlot[a] = pb;
    io->pieceInSlot[b] = pa;
    if (pb >= 0)
        io->slotOfPiece[pb] = a;
    if (pa >= 0)
        io->slotOfPiece[pa] = b;
}

// Moves every piece whose own slot lies in the used area into it. Each swap
// settles one piece for good, so this ends after at most one swap per piece.
void reorder(tr_io_t *io)
{
    int P = piece_count(io->tor);
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (int i = 0; i < P; i++) {
            int f = io->slotOfPiece[i];
            if (f >= 0 && f != i && i < io->slotsInUse) {
                swap_slots(io, i, f);
                swapped = true;
            }
        }
    }
}

bool piece_has_all_blocks(const tr_torrent_t *tor, int piece)
{
    int first = first_block(tor, piece), n = block_count(tor, piece);
    for (int b = first; b < first + n; b++)
        if (!tr_cpBlockIsComplete(tor->completion, b))
            return false;
    return true;
}

void check_written_piece(tr_io_t *io, int piece)
{
    tr_torrent_t *tor = io->tor;
    int size = piece_size(tor, piece);
    uint8_t *buf = static_cast<uint8_t *>(malloc((size_t)size));
    bool good = false;
    if (buf && readOrWriteBytes(tor, slot_offset(tor, io->slotOfPiece[piece]), size, buf, TR_IO_READ) == 0) {
        SHA1_CTX ctx;
        uint8_t digest[20];
        sha1_init(&ctx);
        sha1_update(&ctx, buf, (size_t)size);
        sha1_finish(&ctx, digest);
        good = hash_matches(tor, piece, digest);
        tr_blamePieceChecked(tor, piece, good ? 1 : 0, buf, size);
    }
    free(buf);
    if (good) {
        tr_cpPieceAdd(tor->completion, piece);
        return;
    }
    int first = first_block(tor, piece), n = block_count(tor, piece);
    for (int b = first; b < first + n; b++)
        tr_cpBlockRem(tor->completion, b);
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
        if (read_slot(io, s, buf) != 0)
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

// ---- resume file -----------------------------------------------------------

// The modification time of each data file with the top bit cleared and,
// when sizes is given, its length; false when one is missing or not a
// regular file.
bool file_times(const tr_torrent_t *tor, std::vector<uint32_t> *times, std::vector<uint64_t> *sizes = nullptr)
{
    times->clear();
    for (int i = 0; i < tor->info.fileCount; i++) {
        struct stat st;
        if (stat(file_path(tor, i).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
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
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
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

bool write_file_whole(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(bytes.data(), bytes.size(), 1, f) == 1;
    ok = fclose(f) == 0 && ok;
    return ok;
}

void save_resume(tr_io_t *io)
{
    tr_torrent_t *tor = io->tor;
    // Buffered data must reach the files before their times are taken, or a
    // later flush would land unseen (same second) after the file was saved.
    for (int i = 0; i < tor->info.fileCount; i++)
        tr_fdFileClose(tor->fdCache, file_path(tor, i).c_str());
    std::vector<uint32_t> times;
    if (!file_times(tor, &times))
        return;

    uint64_t L = storage_block_size(tor);
    std::vector<uint8_t> out;
    out.reserve((size_t)(35 + L));
    put_u32(out, 1);
    out.push_back(SECTION_STORAGE);
    put_u32(out, (uint32_t)L);
    for (uint32_t t : times)
        put_u32(out, t);
    const uint8_t *bits = tr_cpBlockBitfield(tor->completion);
    out.insert(out.end(), bits, bits + (tor->blockCount + 7) / 8);
    for (int s = 0; s < piece_count(tor); s++)
        put_u32(out, (uint32_t)io->pieceInSlot[s]);
    out.push_back(SECTION_DOWNLOADED);
    put_u32(out, 8);
    put_u64(out, tor->downloaded);
    out.push_back(SECTION_UPLOADED);
    put_u32(out, 8);
    put_u64(out, tor->uploaded);

    // Written beside and renamed over, so a crash leaves the old file or the
    // new one, never half of one.
    std::string path = resume_path(tor), tmp = path + ".tmp";
    if (!write_file_whole(tmp, out) || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return;
    }
    io->resumeOnDisk = 1;
    tr_msg(4, "Resume file '%s' written", path.c_str());
}

// A resume file on disk describes the data files as they were when it was
// saved. Times are kept in whole seconds, so a write in the same second would
// go unseen and a crash would get the old file trusted: remove it first.
bool invalidate_resume(tr_io_t *io)
{
    if (!io->resumeOnDisk)
        return true;
    if (unlink(resume_path(io->tor).c_str()) != 0 && errno != ENOENT)
        return false;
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

}  // namespace

int readOrWriteBytes(tr_torrent_t *tor, uint64_t offset, int length, void *buf, int direction)
{
    tr_lockUnlock(&tor->lock);
    int rc = transfer(tor, offset, length, static_cast<uint8_t *>(buf), direction);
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
    for (int i = 0; i < tor->info.fileCount; i++)
        if (!prepare_file(tor, file_path(tor, i)))
            return nullptr;

    tr_io_t *io = static_cast<tr_io_t *>(calloc(1, sizeof(tr_io_t)));
    size_t P = (size_t)(piece_count(tor) > 0 ? piece_count(tor) : 1);
    io->tor = tor;
    io->slotOfPiece = static_cast<int32_t *>(malloc(P * sizeof(int32_t)));
    io->pieceInSlot = static_cast<int32_t *>(malloc(P * sizeof(int32_t)));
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
    int rc = slot < 0 ? 1 : readOrWriteBytes(io->tor, slot_offset(io->tor, slot) + (uint64_t)begin, length, buf, TR_IO_READ);
    end_operation(io);
    return rc;
}

int tr_ioWrite(tr_io_t *io, int piece, int begin, int length, const uint8_t *data)
{
    // A refused range takes back only the block at begin (the one the
    // caller marked): the rest of the range is not the caller's.
    if (!valid_request(io, piece, begin, length)) {
        take_back_blocks(io, piece, begin, 1);
        return 1;
    }
    // io stays valid after a refused begin_operation: tr_ioClose frees it
    // only once it has the torrent lock again, which the caller holds.
    if (!begin_operation(io)) {
        take_back_blocks(io, piece, begin, length);
        return 1;
    }
    int rc = 1;
    if (invalidate_resume(io)) {
        bool placed = io->slotOfPiece[piece] >= 0;
        if (!placed && give_slot(io, piece)) {
            reorder(io);
            placed = true;
        }
        if (placed) {
            uint64_t at = slot_offset(io->tor, io->slotOfPiece[piece]) + (uint64_t)begin;
            rc = readOrWriteBytes(io->tor, at, length, const_cast<uint8_t *>(data), TR_IO_WRITE);
            if (rc == 0 && piece_has_all_blocks(io->tor, piece))
                check_written_piece(io, piece);
        }
    }
    if (rc != 0)
        take_back_blocks(io, piece, begin, length);
    end_operation(io);
    return rc;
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
    // save_resume closes (and so flushes) every data file before it takes
    // their times. A partial check has nothing worth keeping.
    if (!io->checkIncomplete)
        save_resume(io);
    for (int i = 0; i < io->tor->info.fileCount; i++)
        tr_fdFileClose(io->tor->fdCache, file_path(io->tor, i).c_str());
    pthread_cond_destroy(&io->idle);
    free(io->slotOfPiece);
    free(io->pieceInSlot);
    free(io);
}
