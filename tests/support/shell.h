// Test support: the output of a shell command (tools such as openssl).
#pragma once
#include <stdio.h>

#include <string>

#include "tests/common/slack.h"

namespace kest_test {

// Standard output without its trailing newlines; empty when the command
// cannot run or ends with a non-zero status.
inline std::string shell_output(const std::string &command)
{
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return "";
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (pclose(p) != 0)
        return "";
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// A command line that runs one of the project's programs, through the
// emulator when the tests run under one.
inline std::string target_command(const std::string &program)
{
    const char *emu = kest_test_emulator();
    return emu ? std::string(emu) + " " + program : program;
}

}  // namespace kest_test
