// Bencode reader: turns bencoded bytes into a tree of tr_benc_t values.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum {
    TYPE_INT = 1,
    TYPE_STR = 2,
    TYPE_LIST = 4,
    TYPE_DICT = 8,
};

// Deepest nesting of lists and dictionaries the reader accepts, so that
// hostile input cannot exhaust the stack.
enum { TR_BENC_MAX_DEPTH = 64 };

struct tr_benc_t {
    const char *begin;  // first byte of this value's encoding (into the caller's input)
    const char *end;    // one past its last byte
    uint8_t type;       // TYPE_INT, TYPE_STR, TYPE_LIST or TYPE_DICT
    union {
        int64_t i;
        struct {
            int32_t i;  // length in bytes
            char *s;    // own heap copy, zero-terminated
        } s;
        struct {
            int alloc;        // room in vals
            int count;        // elements used; a dictionary stores key, value, ...
            tr_benc_t *vals;
        } l;
    } val;
};

// Parses one value from buf[0..len). Returns 0 on success, 1 on a parse
// error. On success *end (when end is not null) is set just past the value.
// On error the partly built tree is left in val and must be freed.
int _tr_bencLoad(const char *buf, size_t len, tr_benc_t *val, const char **end);

// Frees everything below val (not val itself).
void tr_bencFree(tr_benc_t *val);

// The value after the first key equal to key, or null.
tr_benc_t *tr_bencDictFind(tr_benc_t *val, const char *key);
