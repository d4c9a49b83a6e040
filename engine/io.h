// Piece storage of one torrent: data files filled from the front, pieces
// moved into their own slots, the SHA-1 check of every completed piece, the
// resume file ("resume." + 40 hex digits in the preferences directory), and
// the failed state that a disk error puts storage in until a retry works.
#pragma once
#include <pthread.h>
#include <stdint.h>

struct tr_torrent_t;

// readOrWriteBytes directions.
enum {
    TR_IO_READ = 0,
    TR_IO_WRITE = 1,
};

enum {
    TR_IO_PENDING_MAX = 16,  // writes in flight or waiting that a save leaves out
};

struct tr_io_t {
    tr_torrent_t *tor;     // owner; not owned
    int32_t *slotOfPiece;  // per piece: the slot holding it, or -1
    int32_t *pieceInSlot;  // per slot: the piece it holds, or -1
    int32_t slotsInUse;    // slots 0 .. slotsInUse - 1 are the used area

    // One storage operation at a time: they drop the torrent lock around
    // file transfers, and a piece move running beside a write or read would
    // lose the write or hand out moved bytes. Guarded by the torrent lock.
    int busy;
    int waiters;           // threads waiting to start an operation
    int closing;           // tr_ioClose runs: no new operation starts
    pthread_cond_t idle;   // signalled (with the torrent lock) when busy clears
    int resumeOnDisk;      // a resume file may exist; removed before any write
    int checkIncomplete;   // a stop cut the full check short: the state is
                           // partial and is never saved

    // Storage failure in force: the system error (ENOSPC, EIO, EROFS, ENOENT,
    // ELOOP for a link in the way...) of the last failed file operation, 0
    // while storage works. While set nothing is written, the torrent asks
    // for no blocks and pieces already checked are still served; the torrent
    // thread tries storage again from retryDate on (tr_ioRetry). reason is
    // the text for the status: the system's words and the path.
    int failed;
    char reason[128];
    uint64_t retryDate;
    int unsorted;          // a piece move failed: the slots are out of order
                           // until a reorder succeeds
    // Blocks that their writers marked held and whose writes have not ended:
    // a save leaves them out. pendingOverflow counts writers that found no
    // entry free; while there are any, nothing is saved.
    struct {
        int first, last;   // block range; first < 0 for a free entry
    } pending[TR_IO_PENDING_MAX];
    int pendingOverflow;
};

// Prepares the data files (directories 0755, missing files created empty;
// no symbolic link below the download folder is followed, and none is taken
// for a file or folder), then loads the resume file or, when it is missing,
// damaged, out of date (a data file touched, or shorter than the slots in
// use need) or the torrent's encrypt flag is set, checks every slot against
// the piece hashes.
// The check gives up at the next slot once the torrent is told to stop (die
// or stopping); checkIncomplete is then set. Called by the torrent thread
// with the torrent lock held, after tr_cpReset; the lock is released around
// file reads. Returns null when the files cannot be prepared or a data path
// lies in the preferences directory; the torrent's error text then names
// the cause.
tr_io_t *tr_ioInit(tr_torrent_t *tor);

// Reads length bytes at begin of a complete piece. 0 on success, 1 on failure
// (piece without slot, range outside the piece, file error). A file error
// puts storage in the failed state; a piece whose bytes cannot be read (I/O
// error, file cut short) is forgotten, so it is no longer served.
int tr_ioRead(tr_io_t *io, int piece, int begin, int length, uint8_t *buf);

// Writes length bytes at begin of the piece, giving the piece a slot first
// and moving pieces into their own slots. The caller has marked the block
// held. When every block of the piece is held, the piece is read back and
// hashed: a match marks it complete and adds its size to the torrent's
// downloaded total, a mismatch forgets its blocks. 0 on success (also after a
// failed hash), 1 on failure; a failure takes back the blocks of the range
// (unless the piece is complete), so that no save records a block that is
// not on disk. While storage has failed nothing is written (1). A move of a
// piece that fails leaves the slot tables as they were.
int tr_ioWrite(tr_io_t *io, int piece, int begin, int length, const uint8_t *data);

// Tries failed storage again once its back-off (KEST_STORAGE_RETRY_MS, a
// minute) has passed: after "no space", only once the folder has room for a
// piece; after "read-only", once it is writable. The folders and files are
// looked at again without following links (missing ones made again); when a
// file had to be made again or is shorter than the used slots need, every
// complete piece is checked again and incomplete ones forget their blocks;
// a move left undone is finished. Called by the torrent thread every pass
// with the torrent lock held. 1 when storage works, 0 while it has failed.
int tr_ioRetry(tr_io_t *io);

// Flushes the data files and writes the resume file (whole, or not at all;
// never after a check cut short, a failed close, or while storage has
// failed). Blocks whose writes have not ended are left out.
void tr_ioSaveResume(tr_io_t *io);

// Closes the data files, writes the resume file and frees io. Called with the
// torrent lock held, after io has been taken off the torrent; waits for a
// storage operation still running on another thread. A failure in force
// stays visible as the torrent's error.
void tr_ioClose(tr_io_t *io);

// Reads or writes length bytes at a 64-bit offset into the concatenated data
// files; the range must lie within one slot. Called with the torrent lock
// held; releases it for the file transfers. 0 on success, 1 on failure.
int readOrWriteBytes(tr_torrent_t *tor, uint64_t offset, int length, void *buf, int direction);
