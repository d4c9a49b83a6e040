// Hash texts of the daemon: the hexadecimal decoder and the magnet reader.
#pragma once
#include <stdint.h>

// Decodes 2n hexadecimal characters (either case) into n bytes.
void ks_strtohex(uint8_t *out, const char *text, int n);

// Nonzero when text holds exactly 40 hexadecimal digits.
int ks_is_hash_text(const char *text);

// Finds the 40-character info hash in a magnet link, or in the file that
// text names. Returns 0 with the hash (and a zero byte) in out, or 1.
int ks_magnetinfoParse(char out[41], const char *text);
