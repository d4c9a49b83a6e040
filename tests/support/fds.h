// Test support: counts this process's open descriptors, so that fixtures
// can fail a test that leaks one.
#pragma once
#include <dirent.h>

namespace kest_test {

inline int count_open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}

}  // namespace kest_test
