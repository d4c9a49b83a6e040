// Fuzzes the bencode reader: any bytes must parse or fail without reading
// past the input, and whatever was built must free cleanly.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/bencode.h"

namespace {

// Walks the tree and checks that every value's encoding lies in the input.
void check(const tr_benc_t *v, const char *begin, const char *end)
{
    if (v->begin < begin || v->end > end || v->begin > v->end)
        abort();
    if (v->type == TYPE_LIST || v->type == TYPE_DICT) {
        if (v->val.l.count < 0 || v->val.l.count > v->val.l.alloc)
            abort();
        if (v->type == TYPE_DICT && v->val.l.count % 2)
            abort();
        for (int i = 0; i < v->val.l.count; i++)
            check(&v->val.l.vals[i], begin, end);
    } else if (v->type == TYPE_STR) {
        if (v->val.s.i < 0 || v->val.s.s[v->val.s.i] != '\0')
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that any read past the end is caught.
    char *buf = static_cast<char *>(malloc(size ? size : 1));
    memcpy(buf, data, size);
    tr_benc_t val;
    memset(&val, 0, sizeof val);
    const char *end = nullptr;
    if (_tr_bencLoad(buf, size, &val, &end) == 0) {
        if (end < buf || end > buf + size)
            abort();
        check(&val, buf, buf + size);
        tr_bencDictFind(&val, "info");
    }
    tr_bencFree(&val);
    free(buf);
    return 0;
}
