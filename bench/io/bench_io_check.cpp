// Times the full check of piece storage (tr_ioInit without a usable resume
// file) over a torrent's data files and prints one line per run:
//   bench_io_check TORRENT FOLDER RUNS
// The encrypt flag forces the check on every run; HOME should point at a
// scratch folder, since each run writes a resume file there.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>

#include "tests/io/io_torrent.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: bench_io_check TORRENT FOLDER RUNS\n");
        return 2;
    }
    int runs = atoi(argv[3]);
    kest_test::io_torrent t(argv[1], argv[2]);
    t.tor->encrypt = 1;
    for (int r = 0; r < runs; r++) {
        auto start = std::chrono::steady_clock::now();
        if (!t.open())
            return 1;
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        int complete = t.tor->completion->completeBlocks;
        t.close();
        if (complete != t.tor->blockCount) {
            fprintf(stderr, "check found %d of %d blocks\n", complete, t.tor->blockCount);
            return 1;
        }
        printf("%.1f ms %.1f MB/s\n", ms, (double)t.tor->info.totalSize / 1e6 / (ms / 1000.0));
    }
    return 0;
}
