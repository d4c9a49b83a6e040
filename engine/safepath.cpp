#include "engine/safepath.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace {

// The components of a relative name; false when one is empty, "." or "..",
// which could leave the folder or name it twice.
bool split(const std::string &name, std::vector<std::string> *parts)
{
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        parts->push_back(part);
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

int fail(tr_path_failure_t *failure, int err, const std::string &path)
{
    if (failure) {
        failure->err = err;
        failure->path = path;
    }
    errno = err;
    return -1;
}

// A component that could not be opened because it is a link reads as ELOOP,
// whatever the open said (O_DIRECTORY on a link may say ENOTDIR).
int link_or(int dir, const std::string &part, int err)
{
    struct stat st;
    if (fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return ELOOP;
    return err;
}

int open_folder_at(int dir, const std::string &part)
{
    return openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A descriptor of the folder that holds the last of parts, walked from root;
// -1 with *failure filled.
int open_parent(const char *root, const std::vector<std::string> &parts, bool makeFolders,
                tr_path_failure_t *failure)
{
    std::string path = root;
    int dir = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return fail(failure, errno, path);
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        path += "/" + parts[i];
        int next = open_folder_at(dir, parts[i]);
        if (next < 0 && errno == ENOENT && makeFolders &&
            (mkdirat(dir, parts[i].c_str(), 0755) == 0 || errno == EEXIST))
            next = open_folder_at(dir, parts[i]);
        if (next < 0) {
            int err = link_or(dir, parts[i], errno);
            close(dir);
            return fail(failure, err, path);
        }
        close(dir);
        dir = next;
    }
    return dir;
}

}  // namespace

int tr_openBelow(const char *root, const std::string &name, int flags, mode_t mode, bool makeFolders,
                 tr_path_failure_t *failure)
{
    const std::string full = std::string(root) + "/" + name;
    std::vector<std::string> parts;
    if (!split(name, &parts))
        return fail(failure, EINVAL, full);
    int dir = open_parent(root, parts, makeFolders, failure);
    if (dir < 0)
        return -1;
    int fd = openat(dir, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        int err = link_or(dir, parts.back(), errno);
        close(dir);
        return fail(failure, err, full);
    }
    close(dir);
    return fd;
}

int tr_statBelow(const char *root, const std::string &name, struct stat *st, tr_path_failure_t *failure)
{
    const std::string full = std::string(root) + "/" + name;
    std::vector<std::string> parts;
    if (!split(name, &parts))
        return fail(failure, EINVAL, full);
    int dir = open_parent(root, parts, false, failure);
    if (dir < 0)
        return -1;
    int rc = fstatat(dir, parts.back().c_str(), st, AT_SYMLINK_NOFOLLOW);
    int err = errno;
    close(dir);
    return rc == 0 ? 0 : fail(failure, err, full);
}
