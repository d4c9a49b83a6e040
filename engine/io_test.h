// Test-only seam of piece storage: a fault layer under its file transfers.
// Not part of the engine's API; only tests include this.
#pragma once
#include <stdint.h>

#include "engine/io.h"

enum {
    TR_IO_OPEN = 2,  // the step before a read or write: the file is opened
};

// Called before each open of a data file (TR_IO_OPEN, at and length 0) and
// each read or write of one (TR_IO_READ, TR_IO_WRITE) with its path, the
// offset in the file and the length. Returns 0 to let the step run, or the
// system error to fail it with; a failing write may first write *partial
// bytes (set it, 0 by default).
typedef int (*tr_io_fault_fn)(const char *path, uint64_t at, int length, int direction, int *partial);

// Installs the hook (null removes it) for every torrent of the process.
void tr_ioSetFaultHookForTest(tr_io_fault_fn hook);
