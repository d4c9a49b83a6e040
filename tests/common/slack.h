// Timing slack for tests that measure time. Under emulation (qemu-user sets
// KEST_EMULATED through the cross-build's emulator line) code runs several
// times slower, so time bounds are widened there and only there.
#pragma once
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// Multiplier applied to time bounds under emulation.
enum { KEST_SLACK_EMULATED = 5 };

// The multiplier for a given KEST_EMULATED value: 1 when it is unset, empty
// or "0", KEST_SLACK_EMULATED otherwise.
inline int kest_slack_for(const char *emulated)
{
    if (!emulated || emulated[0] == '\0' || strcmp(emulated, "0") == 0)
        return 1;
    return KEST_SLACK_EMULATED;
}

// The multiplier for this process, read once from the environment.
inline int kest_slack(void)
{
    static const int slack = kest_slack_for(getenv("KEST_EMULATED"));
    return slack;
}

// A time bound in milliseconds, widened under emulation.
inline uint64_t kest_slack_ms(uint64_t ms)
{
    return ms * (uint64_t)kest_slack();
}
