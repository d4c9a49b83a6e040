// Test helper: opens a torrent's storage and writes its missing blocks in
// random order, a few of them with a wrong byte, pausing briefly between
// writes so that a kill can land anywhere. Saves the resume file when the
// torrent completes, and sometimes stops early and closes the storage as a
// stopping torrent does.
//   crash_writer TORRENT FOLDER CONTENT SEED
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tests/io/io_torrent.h"
#include "tests/support/process.h"

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: crash_writer TORRENT FOLDER CONTENT SEED\n");
        return 2;
    }
    std::string content = kest_test::read_all(argv[3]);
    std::mt19937 rng((unsigned)atoi(argv[4]));
    kest_test::io_torrent t(argv[1], argv[2]);
    if (!t.open())
        return 1;
    // Tells the test that the storage is loaded and writes begin.
    printf("ready\n");
    fflush(stdout);
    tr_torrent_t *tor = t.tor;

    std::vector<int> missing;
    for (int b = 0; b < tor->blockCount; b++)
        if (!tr_cpBlockIsComplete(tor->completion, b))
            missing.push_back(b);
    std::shuffle(missing.begin(), missing.end(), rng);
    size_t stopAfter = rng() % 4 == 0 ? rng() % (missing.size() + 1) : missing.size();
    for (size_t i = 0; i < stopAfter; i++) {
        std::string data = content;
        if (rng() % 8 == 0)
            data[(size_t)missing[i] * (size_t)tor->blockSize] ^= 0x5a;
        if (t.write_block(missing[i], data) != 0)
            return 1;
        usleep(200);
    }
    tr_lockLock(&tor->lock);
    if (tor->completion->completeBlocks == tor->blockCount)
        tr_ioSaveResume(tor->io);
    tr_lockUnlock(&tor->lock);
    usleep(2000);
    return 0;  // the storage closes (and saves) as the record goes
}
