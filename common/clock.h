// Wall-clock milliseconds in 64 bits: the one time source of the node.
#pragma once
#include <stdint.h>

// Seconds x 1000 + microseconds / 1000, computed in 64 bits so that a
// 32-bit time_t cannot overflow the product.
uint64_t kest_now_ms(void);
