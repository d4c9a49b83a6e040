// Metainfo: reads a .torrent file into a tr_info_t record.
#pragma once
#include <stdint.h>

enum { TR_MAX_TORRENT_FILE_SIZE = 2097152 };

struct tr_fileentry_t {
    uint64_t length;
    char name[1024];  // torrent name, then "/" and each path element
};

struct tr_info_t {
    char torrentPath[1024];
    uint8_t hash[20];        // SHA-1 of the raw "info" value
    char name[1024];         // cleaned to UTF-8
    char trackerHost[256];
    int trackerPort;
    char announcePath[1024];
    int pieceSize;
    int pieceCount;
    uint64_t totalSize;
    uint8_t *pieceHashes;    // pieceCount x 20 bytes, owned by the record's owner
    int fileCount;
    tr_fileentry_t *files;   // owned by the record's owner
};

// Parses the .torrent file at path into inf (zero-filled by the caller).
// Returns 0 on success, 1 on any failure (with a message on standard error).
// On failure pieceHashes and files may be set and are the caller's to free.
int tr_metainfoParse(tr_info_t *inf, const char *path);

// 0: a regular file of at most 2 MiB; 1: stat failed; 2: not a regular
// file; 3: larger than 2 MiB.
int ks_check_file(const char *path);
