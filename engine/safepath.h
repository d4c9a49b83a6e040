// Opening files below a download folder without following symbolic links.
// The folder itself is the operator's choice (links in its own path are
// followed), but every folder and file below it is opened with O_NOFOLLOW,
// one component at a time, so that a link planted inside it cannot send a
// read or a write elsewhere.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// Where an open below a folder stopped: the system error (ELOOP for a
// symbolic link, ENOTDIR for a file where a folder belongs) and the path up
// to the component that failed.
struct tr_path_failure_t {
    int err = 0;
    std::string path;
};

// Opens root/name with flags; O_NOFOLLOW and O_CLOEXEC are added, mode is
// used with O_CREAT. Each folder of name is opened with O_NOFOLLOW |
// O_DIRECTORY and, when missing and makeFolders is set, made (0755). name is
// relative; empty, "." and ".." components are refused (EINVAL). Returns the
// descriptor, or -1 with errno set and *failure (when given) filled.
int tr_openBelow(const char *root, const std::string &name, int flags, mode_t mode, bool makeFolders,
                 tr_path_failure_t *failure);

// The status of root/name itself (a link is not followed), reached the same
// way without making anything. 0, or -1 with errno set and *failure filled.
int tr_statBelow(const char *root, const std::string &name, struct stat *st, tr_path_failure_t *failure);
