// Names the client software of a remote peer from the first 8 bytes of its
// peer id (the dash form "-XX1234-" and a few older forms).
#pragma once
#include <stdint.h>

// A newly allocated text naming the client of the 20-byte peer id (only bytes
// 0..7 are read); the caller frees it with free(). Never null unless memory
// is short. Unknown forms give "Unknown client (<the 8 raw bytes>)".
char *tr_clientForId(const uint8_t *id);
