/*
 * Reads gettimeofday, so the count can jump when the system clock is set.
 */
#include "common/clock.h"

#include <sys/time.h>

uint64_t kest_now_ms(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u;
}
