// Test helpers for running under emulation. The cross-build's emulator line
// (cmake/mipsel-toolchain.cmake) sets KEST_EMULATED and KEST_EMULATOR; a
// native build or a real device sets neither.
//
// Timing: code runs several times slower under qemu-user, so tests that
// measure time widen their bounds there and only there.
//
// Starting programs: qemu-user cannot exec another target program (there is
// no binfmt_misc), so a test that starts one of ours puts kest_test_emulator()
// in front of it when that is not null.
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

// The emulator to run a target program with ("/usr/bin/qemu-mipsel"), or null
// when programs run directly.
inline const char *kest_test_emulator(void)
{
    const char *e = getenv("KEST_EMULATOR");
    return e && *e ? e : nullptr;
}
