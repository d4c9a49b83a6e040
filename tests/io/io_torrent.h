// Test support: a torrent record with its own descriptor cache and
// completion, made from a .torrent file without an engine handle (which
// would bind the listening port). Enough for piece storage.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "engine/blame.h"
#include "engine/completion.h"
#include "engine/fdcache.h"
#include "engine/io.h"
#include "engine/platform.h"
#include "engine/torrent.h"

namespace kest_test {

struct io_torrent {
    tr_torrent_t *tor = nullptr;

    // Parses the .torrent at path; folder is the download folder.
    io_torrent(const std::string &path, const std::string &folder)
    {
        tor = static_cast<tr_torrent_t *>(calloc(1, sizeof(tr_torrent_t)));
        if (tr_metainfoParse(&tor->info, path.c_str()) != 0)
            abort();
        tor->destination = strdup(folder.c_str());
        tor->blockSize = tor->info.pieceSize > TR_BLOCK_SIZE_MAX ? TR_BLOCK_SIZE_MAX : tor->info.pieceSize;
        tor->blockCount = (int)((tor->info.totalSize + (uint64_t)tor->blockSize - 1) / (uint64_t)tor->blockSize);
        tor->completion = tr_cpInit(tor);
        tor->blame = tr_blameNew(tor->info.pieceCount, tor->info.pieceSize / tor->blockSize);
        tor->fdCache = tr_fdInit();
        tr_lockInit(&tor->lock);
    }
    ~io_torrent()
    {
        close();
        tr_lockClose(&tor->lock);
        tr_fdClose(tor->fdCache);
        tr_cpClose(tor->completion);
        tr_blameFree(tor->blame);
        free(tor->destination);
        free(tor->info.pieceHashes);
        free(tor->info.files);
        free(tor);
    }
    io_torrent(const io_torrent &) = delete;
    io_torrent &operator=(const io_torrent &) = delete;

    // Removes the torrent's resume file, so that opening starts from the data
    // files alone (an earlier run in this process may have left one).
    void forget_resume()
    {
        std::string path = std::string(tr_getPrefsDirectory()) + "/resume.";
        for (int i = 0; i < 20; i++) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", tor->info.hash[i]);
            path += hex;
        }
        unlink(path.c_str());
    }

    // Resets the completion and opens the storage, as the torrent thread does.
    tr_io_t *open()
    {
        tr_lockLock(&tor->lock);
        tr_cpReset(tor->completion);
        tor->io = tr_ioInit(tor);
        tr_lockUnlock(&tor->lock);
        return tor->io;
    }
    void close()
    {
        tr_lockLock(&tor->lock);
        tr_io_t *io = tor->io;
        tor->io = nullptr;
        tr_ioClose(io);
        tr_lockUnlock(&tor->lock);
    }
    // Block b arrives: marked held, then written, as the wire code does.
    int write_block(int b, const std::string &all)
    {
        int bpp = tor->info.pieceSize / tor->blockSize;
        int piece = b / bpp;
        uint64_t at = (uint64_t)b * (uint64_t)tor->blockSize;
        int len = (int)std::min<uint64_t>((uint64_t)tor->blockSize, tor->info.totalSize - at);
        tr_lockLock(&tor->lock);
        tr_cpBlockAdd(tor->completion, b);
        int rc = tr_ioWrite(tor->io, piece, (int)(at - (uint64_t)piece * (uint64_t)tor->info.pieceSize), len,
                            reinterpret_cast<const uint8_t *>(all.data() + at));
        tr_lockUnlock(&tor->lock);
        return rc;
    }
    int blocks_of_piece(int piece) const
    {
        int bpp = tor->info.pieceSize / tor->blockSize;
        if (piece < tor->info.pieceCount - 1)
            return bpp;
        int r = tor->blockCount % bpp;
        return r ? r : bpp;
    }
};

}  // namespace kest_test
