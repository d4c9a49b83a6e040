// Bencode reader: turns bencoded bytes into a tree of tr_benc_t values.
#include "engine/bencode.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <limits>

namespace {

// Element arrays start with room for this many values and double when full,
// so a long list costs linear time (growing by a fixed step copied the
// array once per step: quadratic).
constexpr int kListFirst = 20;

// Reads an optionally signed decimal number that must end with the byte
// term. On success *pos is left on the terminator.
bool readInt64(const char *&pos, const char *stop, char term, int64_t *out)
{
    const char *p = pos;
    bool negative = false;
    if (p < stop && (*p == '-' || *p == '+')) {
        negative = (*p == '-');
        ++p;
    }
    // Accumulated as a negative number, whose range is one larger.
    int64_t v = 0;
    const char *digits = p;
    for (; p < stop && *p >= '0' && *p <= '9'; ++p) {
        int d = *p - '0';
        if (v < (std::numeric_limits<int64_t>::min() + d) / 10)
            return false;
        v = v * 10 - d;
    }
    if (p == digits || p >= stop || *p != term)
        return false;
    if (!negative) {
        if (v == std::numeric_limits<int64_t>::min())
            return false;
        v = -v;
    }
    *out = v;
    pos = p;
    return true;
}

bool loadValue(const char *buf, const char *stop, tr_benc_t *val, int depth);

bool loadInt(const char *buf, const char *stop, tr_benc_t *val)
{
    const char *p = buf + 1;
    int64_t v;
    if (!readInt64(p, stop, 'e', &v))
        return false;
    val->type = TYPE_INT;
    val->val.i = v;
    val->end = p + 1;
    return true;
}

bool loadString(const char *buf, const char *stop, tr_benc_t *val)
{
    const char *p = buf;
    if (p >= stop || *p < '0' || *p > '9')
        return false;  // no digits, or a sign: negative lengths are refused
    int64_t len;
    if (!readInt64(p, stop, ':', &len))
        return false;
    ++p;
    if (len > std::numeric_limits<int32_t>::max() || len > stop - p)
        return false;

    char *copy = static_cast<char *>(malloc((size_t)len + 1));
    if (!copy)
        return false;
    memcpy(copy, p, (size_t)len);
    copy[len] = '\0';
    val->type = TYPE_STR;
    val->val.s.i = (int32_t)len;
    val->val.s.s = copy;
    val->end = p + len;
    return true;
}

// Makes room for one more element; the new slot is zero-filled.
bool growList(tr_benc_t *val)
{
    if (val->val.l.count < val->val.l.alloc)
        return true;
    const int most = (int)(std::numeric_limits<int>::max() / sizeof(tr_benc_t));
    if (val->val.l.alloc >= most)
        return false;
    int alloc = val->val.l.alloc == 0 ? kListFirst
                : val->val.l.alloc > most / 2 ? most
                                              : 2 * val->val.l.alloc;
    void *more = realloc(val->val.l.vals, (size_t)alloc * sizeof(tr_benc_t));
    if (!more)
        return false;
    val->val.l.vals = static_cast<tr_benc_t *>(more);
    memset(val->val.l.vals + val->val.l.alloc, 0,
           (size_t)(alloc - val->val.l.alloc) * sizeof(tr_benc_t));
    val->val.l.alloc = alloc;
    return true;
}

// Lists and dictionaries. A dictionary holds key, value, key, value, ...
// and every key must be a string.
bool loadList(const char *buf, const char *stop, tr_benc_t *val, int depth)
{
    if (depth >= TR_BENC_MAX_DEPTH)
        return false;
    const bool isDict = (*buf == 'd');
    val->type = isDict ? TYPE_DICT : TYPE_LIST;
    if (!growList(val))
        return false;

    const char *p = buf + 1;
    while (p < stop && *p != 'e') {
        if (isDict && val->val.l.count % 2 == 0 && (*p == 'i' || *p == 'l' || *p == 'd'))
            return false;  // a key must be a string
        if (!growList(val))
            return false;
        tr_benc_t *item = &val->val.l.vals[val->val.l.count];
        if (!loadValue(p, stop, item, depth + 1)) {
            // Free the broken element here: the count never covered it.
            tr_bencFree(item);
            return false;
        }
        ++val->val.l.count;
        p = item->end;
    }
    if (p >= stop)
        return false;  // ran out of input before the closing "e"
    if (isDict && val->val.l.count % 2 != 0)
        return false;
    val->end = p + 1;
    return true;
}

bool loadValue(const char *buf, const char *stop, tr_benc_t *val, int depth)
{
    memset(val, 0, sizeof *val);
    val->begin = buf;
    if (buf >= stop)
        return false;
    switch (*buf) {
    case 'i':
        return loadInt(buf, stop, val);
    case 'l':
    case 'd':
        return loadList(buf, stop, val, depth);
    default:
        return loadString(buf, stop, val);
    }
}

}  // namespace

int _tr_bencLoad(const char *buf, size_t len, tr_benc_t *val, const char **end)
{
    if (!val)
        return 1;
    if (!buf) {
        memset(val, 0, sizeof *val);
        return 1;
    }
    if (!loadValue(buf, buf + len, val, 0))
        return 1;
    if (end)
        *end = val->end;
    return 0;
}

void tr_bencFree(tr_benc_t *val)
{
    if (!val)
        return;
    switch (val->type) {
    case TYPE_STR:
        free(val->val.s.s);
        val->val.s.s = nullptr;
        val->val.s.i = 0;
        break;
    case TYPE_LIST:
    case TYPE_DICT:
        for (int i = 0; i < val->val.l.count; ++i)
            tr_bencFree(&val->val.l.vals[i]);
        free(val->val.l.vals);
        val->val.l.vals = nullptr;
        val->val.l.alloc = 0;
        val->val.l.count = 0;
        break;
    default:
        break;
    }
}

tr_benc_t *tr_bencDictFind(tr_benc_t *val, const char *key)
{
    if (!val || !key || val->type != TYPE_DICT)
        return nullptr;
    const size_t keyLen = strlen(key);
    for (int i = 0; i + 1 < val->val.l.count; i += 2) {
        const tr_benc_t &k = val->val.l.vals[i];
        if (k.type == TYPE_STR && (size_t)k.val.s.i == keyLen &&
            memcmp(k.val.s.s, key, keyLen) == 0)
            return &val->val.l.vals[i + 1];
    }
    return nullptr;
}
