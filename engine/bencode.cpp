// Bencode reader: turns bencoded bytes into a tree of tr_benc_t values.
#include "engine/bencode.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <limits>

namespace {

// Element arrays are made when the first element arrives, start with room
// for this many values and double when full, so a long list costs linear
// time (growing by a fixed step copied the array once per step: quadratic).
// An empty list or dictionary owns no array at all.
constexpr int kListFirst = 8;

// Bounds of one parse, from the input's size. Hostile input such as a
// megabyte of "le" pairs would otherwise cost 20 times its size in nodes
// (and cost 400 times when every empty list had 20 slots). No value takes
// fewer than 2 bytes, but real .torrent files and tracker answers spend
// well over 4 bytes a value (a file entry with a one-letter name and a
// one-digit length: 24 bytes, 6 values), so values are bounded at one per
// 4 bytes. The heap bound catches masses of tiny strings, each of which is
// a block of its own; a .torrent full of such file entries stays under it.
constexpr size_t kInputBytesPerNode = 4;
constexpr size_t kNodeFloor = 1024;
constexpr size_t kHeapPerInputByte = 16;
constexpr size_t kHeapFloor = 64 * 1024;

// What the parse under way may still take.
struct Budget {
    size_t nodes;  // values
    size_t left;   // heap bytes
    bool take(size_t n)
    {
        if (n > left)
            return false;
        left -= n;
        return true;
    }
};

// What a heap block of n bytes costs, with the allocator's header and
// rounding, so that a mass of one-byte strings is charged what it holds.
size_t blockCost(size_t n)
{
    const size_t unit = 2 * sizeof(void *);
    const size_t withHeader = n + sizeof(void *);
    const size_t rounded = (withHeader + unit - 1) / unit * unit;
    return rounded < 2 * unit ? 2 * unit : rounded;
}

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

bool loadValue(const char *buf, const char *stop, tr_benc_t *val, int depth, Budget &budget);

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

bool loadString(const char *buf, const char *stop, tr_benc_t *val, Budget &budget)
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
    if (!budget.take(blockCost((size_t)len + 1)))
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

// Makes room for one more element. The array's whole capacity is charged
// to the budget, and growth stops at what the budget still allows.
bool growList(tr_benc_t *val, Budget &budget)
{
    if (val->val.l.count < val->val.l.alloc)
        return true;
    const int most = (int)(std::numeric_limits<int>::max() / sizeof(tr_benc_t));
    if (val->val.l.alloc >= most)
        return false;
    int alloc = val->val.l.alloc == 0 ? kListFirst
                : val->val.l.alloc > most / 2 ? most
                                              : 2 * val->val.l.alloc;
    const size_t affordable = val->val.l.alloc + budget.left / sizeof(tr_benc_t);
    if ((size_t)alloc > affordable)
        alloc = (int)affordable;
    if (alloc <= val->val.l.alloc)
        return false;
    void *more = realloc(val->val.l.vals, (size_t)alloc * sizeof(tr_benc_t));
    if (!more)
        return false;
    budget.left -= (size_t)(alloc - val->val.l.alloc) * sizeof(tr_benc_t);
    // New slots are not cleared: each is filled before the count covers it,
    // and pages of a large array that are never reached stay unbacked.
    val->val.l.vals = static_cast<tr_benc_t *>(more);
    val->val.l.alloc = alloc;
    return true;
}

// Gives back the unused tail of a finished array, so that what the tree
// keeps is what it holds.
void fitList(tr_benc_t *val, Budget &budget)
{
    if (val->val.l.count == val->val.l.alloc)
        return;
    if (val->val.l.count == 0) {
        free(val->val.l.vals);
        val->val.l.vals = nullptr;
    } else {
        void *less = realloc(val->val.l.vals, (size_t)val->val.l.count * sizeof(tr_benc_t));
        if (!less)
            return;  // the larger block stays valid
        val->val.l.vals = static_cast<tr_benc_t *>(less);
    }
    budget.left += (size_t)(val->val.l.alloc - val->val.l.count) * sizeof(tr_benc_t);
    val->val.l.alloc = val->val.l.count;
}

// Lists and dictionaries. A dictionary holds key, value, key, value, ...
// and every key must be a string.
bool loadList(const char *buf, const char *stop, tr_benc_t *val, int depth, Budget &budget)
{
    if (depth >= TR_BENC_MAX_DEPTH)
        return false;
    const bool isDict = (*buf == 'd');
    val->type = isDict ? TYPE_DICT : TYPE_LIST;

    const char *p = buf + 1;
    while (p < stop && *p != 'e') {
        if (isDict && val->val.l.count % 2 == 0 && (*p == 'i' || *p == 'l' || *p == 'd'))
            return false;  // a key must be a string
        if (!growList(val, budget))
            return false;
        tr_benc_t *item = &val->val.l.vals[val->val.l.count];
        if (!loadValue(p, stop, item, depth + 1, budget)) {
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
    fitList(val, budget);
    val->end = p + 1;
    return true;
}

bool loadValue(const char *buf, const char *stop, tr_benc_t *val, int depth, Budget &budget)
{
    memset(val, 0, sizeof *val);
    val->begin = buf;
    if (buf >= stop || budget.nodes == 0)
        return false;
    --budget.nodes;
    switch (*buf) {
    case 'i':
        return loadInt(buf, stop, val);
    case 'l':
    case 'd':
        return loadList(buf, stop, val, depth, budget);
    default:
        return loadString(buf, stop, val, budget);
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
    Budget budget{kNodeFloor + len / kInputBytesPerNode,
                  len > (SIZE_MAX - kHeapFloor) / kHeapPerInputByte ? SIZE_MAX
                                                                    : kHeapFloor + kHeapPerInputByte * len};
    if (!loadValue(buf, buf + len, val, 0, budget))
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
