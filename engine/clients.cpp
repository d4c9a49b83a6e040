/*
 * Turns the first 8 bytes of a peer id into readable text. tr_clientForId looks at the first byte
 * to pick one of two matchers, and each matcher compares fixed positions and returns null when no
 * pattern fits. The texts come from format, which allocates them, so ownership passes up unchanged
 * to the caller. No state is kept between calls.
 */
#include "engine/clients.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Two bytes read as a two-digit number, without checking that they are digits.
int two_digits(const uint8_t *c)
{
    // The characters '5' and '9' give 5 * 10 + 9 = 59; "05" gives 5, so a leading zero is lost in
    // the "%d" texts.
    return (c[0] - '0') * 10 + (c[1] - '0');
}

// vasprintf into a new text; null when formatting gave no text.
char *format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *out = nullptr;
    int n = vasprintf(&out, fmt, ap);
    va_end(ap);
    // After a failure the content of out can't be relied on, so it is not freed; an empty result
    // is an allocated text and must be.
    if (n <= 0) {
        if (n == 0)
            free(out);
        return nullptr;
    }
    return out;
}

char *dash_form(const uint8_t *c)
{
    if (c[1] == 'V' && c[2] == 'I')
        return format("Zuroruvareve %d.%d", two_digits(c + 3), two_digits(c + 5));
    if (c[1] == 'A' && c[2] == 'Z')
        return format("Azureus %c.%c.%c.%c", c[3], c[4], c[5], c[6]);
    if (c[1] == 'T' && c[2] == 'S')
        return format("TorrentStorm (%c%c%c%c)", c[3], c[4], c[5], c[6]);
    // "-BC0059-" becomes "BitComet 0.59": bytes 3 and 4 go through two_digits, while 5 and 6 are
    // copied as characters and keep their zero.
    if (c[1] == 'B' && c[2] == 'C')
        return format("BitComet %d.%c%c", two_digits(c + 3), c[5], c[6]);
    if (c[1] == 'S' && c[2] == 'Z')
        return format("Shareaza %c.%c.%c.%c", c[3], c[4], c[5], c[6]);
    return nullptr;
}

char *other_form(const uint8_t *c)
{
    if (memcmp(c + 4, "----", 4) == 0) {
        if (c[0] == 'T')
            return format("BitTornado (%c%c%c)", c[1], c[2], c[3]);
        if (c[0] == 'A')
            return format("ABC (%c%c%c)", c[1], c[2], c[3]);
        return nullptr;
    }
    // "M4-0-2--" gives "BitTorrent 4.0.2".
    if (c[0] == 'M' && c[2] == '-' && c[4] == '-' && c[6] == '-' && c[7] == '-')
        return format("BitTorrent %c.%c.%c", c[1], c[3], c[5]);
    // Here bytes 4 and 5 are plain numbers, not digit characters: the values 0 and 59 print as
    // "0.59".
    if (memcmp(c, "exbc", 4) == 0)
        return format("BitComet %d.%02d", c[4], c[5]);
    return nullptr;
}

}  // namespace

char *tr_clientForId(const uint8_t *id)
{
    char *name = nullptr;
    if (id[0] == '-') {
        // An id that opens with a dash but lacks the closing one is not tried as an older form; it
        // goes straight to the fallback text.
        if (id[7] == '-')
            name = dash_form(id);
    } else {
        name = other_form(id);
    }
    if (name)
        return name;
    // The raw bytes go in as they are; a zero byte ends the text early.
    return format("Unknown client (%c%c%c%c%c%c%c%c)", id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7]);
}
