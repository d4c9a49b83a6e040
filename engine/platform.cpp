/*
 * Wraps the operating system for the engine: environment, files, network interfaces and pthreads.
 * Most calls pass straight through, but three keep process-wide state: the log level and the
 * random seed are set once, and the preferences path is built on first use under its own lock. The
 * path check resolves both its argument and that directory to link-free absolute form before
 * comparing them. The MAC lookup tries a shared buffer, then the settings, then the interfaces.
 */
#include "engine/platform.h"

#include <errno.h>
#include <limits.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/settings.h"
#include "engine/platform_test.h"

namespace {

int read_verbosity()
{
    const char *text = getenv("TR_DEBUG");
    if (!text)
        return -1;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    // strtol leaves end at text when it finds no digits. Trailing characters are ignored, so "2x"
    // counts as 2.
    if (end == text || v == 0)
        return -1;
    return (int)v;
}

// The preferences directory, built from HOME on first use. Tests that
// change HOME reset it (engine/platform_test.h).
std::mutex g_prefs_lock;
bool g_prefs_made;
char g_prefs_dir[1024];

char g_mac[32];
std::mutex g_mac_lock;

std::vector<std::string> split_path(const std::string &path)
{
    std::vector<std::string> parts;
    size_t at = 0;
    // Empty pieces are dropped, so "/a//b/" gives a and b. Without a further slash the end of the
    // string closes the last piece, and at then passes size() and ends the loop.
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > at)
            parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

// The absolute form of path with the symbolic links of its longest existing
// prefix resolved; the part that does not exist yet is applied by its
// words ("." and ".." included), as creating it would.
std::string resolve_path(const char *path)
{
    std::string p = path;
    if (p.empty() || p[0] != '/') {
        char cwd[PATH_MAX];
        p = std::string(getcwd(cwd, sizeof cwd) ? cwd : "") + "/" + p;
    }
    std::vector<std::string> parts = split_path(p);
    std::vector<std::string> out;
    size_t known = parts.size();
    // Drops one trailing word at a time until realpath succeeds. If /a/link points to /b and new
    // does not exist, "/a/link/new/../x" stops at known = 2 with out holding b; the loop below
    // then pushes new, pops it for ".." and pushes x, giving "/b/x".
    for (;; known--) {
        std::string prefix;
        for (size_t i = 0; i < known; i++)
            prefix += "/" + parts[i];
        char real[PATH_MAX];
        if (realpath(prefix.empty() ? "/" : prefix.c_str(), real)) {
            out = split_path(real);
            break;
        }
        if (known == 0)
            break;
    }
    for (size_t i = known; i < parts.size(); i++) {
        if (parts[i] == ".")
            continue;
        if (parts[i] == "..") {
            if (!out.empty())
                out.pop_back();
        } else {
            out.push_back(parts[i]);
        }
    }
    std::string resolved;
    for (const std::string &part : out)
        resolved += "/" + part;
    return resolved.empty() ? "/" : resolved;
}

// Carries both values through the single pointer that pthread_create passes on. tr_threadCreate
// allocates it and the new thread deletes it.
struct thread_start {
    void (*func)(void *);
    void *arg;
};

void *thread_trampoline(void *p)
{
    // Copied out first so that the block is already freed when func runs, however long that takes.
    thread_start start = *static_cast<thread_start *>(p);
    delete static_cast<thread_start *>(p);
    start.func(start.arg);
    return nullptr;
}

}  // namespace

void tr_msg(int level, const char *fmt, ...)
{
    static const int verbosity = read_verbosity();
    bool show = (verbosity < 1 && level <= 1) || (verbosity == 1 && level <= 2) || verbosity >= 2;
    if (!show)
        return;
    // Longer messages are cut to 255 characters.
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fprintf(stderr, "%s\n", text);
}

int tr_rand(int n)
{
    static std::once_flag seeded;
    // Seeding once matters: reseeding within the same millisecond would repeat the same numbers. n
    // must be above zero, as it is the divisor.
    std::call_once(seeded, [] { srand((unsigned)kest_now_ms()); });
    return rand() % n;
}

const char *tr_getPrefsDirectory(void)
{
    std::lock_guard<std::mutex> guard(g_prefs_lock);
    if (!g_prefs_made) {
        const char *home = getenv("HOME");
        snprintf(g_prefs_dir, sizeof g_prefs_dir, "%s/.zuroruvareve", home ? home : "");
        // An existing directory is the normal case on later runs, hence EEXIST is not reported.
        if (mkdir(g_prefs_dir, 0755) != 0 && errno != EEXIST)
            tr_msg(1, "Could not create %s (%s)", g_prefs_dir, strerror(errno));
        g_prefs_made = true;
    }
    return g_prefs_dir;
}

void tr_resetPrefsDirectoryForTest(void)
{
    std::lock_guard<std::mutex> guard(g_prefs_lock);
    g_prefs_made = false;
}

int tr_pathInPrefsDirectory(const char *path)
{
    if (!path)
        return 0;
    std::string prefs = resolve_path(tr_getPrefsDirectory());
    std::string resolved = resolve_path(path);
    if (resolved == prefs)
        return 1;
    // The added slash keeps a sibling whose name merely begins with the directory's name from
    // matching.
    return resolved.compare(0, prefs.size() + 1, prefs + "/") == 0 ? 1 : 0;
}

void tr_threadCreate(tr_thread_t *t, void (*func)(void *), void *arg)
{
    pthread_create(t, nullptr, thread_trampoline, new thread_start{func, arg});
}

void tr_threadJoin(tr_thread_t *t)
{
    pthread_join(*t, nullptr);
}

// Default attributes give a non-recursive mutex, so a thread must not lock one it already holds.
void tr_lockInit(tr_lock_t *l) { pthread_mutex_init(l, nullptr); }
void tr_lockClose(tr_lock_t *l) { pthread_mutex_destroy(l); }
void tr_lockLock(tr_lock_t *l) { pthread_mutex_lock(l); }
void tr_lockUnlock(tr_lock_t *l) { pthread_mutex_unlock(l); }

void *__malloc(size_t size)
{
    return size ? calloc(1, size) : nullptr;
}

void __free(void *p)
{
    free(p);
}

char *kest_mac_buffer(void)
{
    return g_mac;
}

int kest_get_mac(char *out)
{
    std::lock_guard<std::mutex> guard(g_mac_lock);
    // Passing the shared buffer itself as out skips this shortcut, so the lookup runs again and
    // refreshes the buffer under the lock.
    if (g_mac[0] && out != g_mac) {
        memcpy(out, g_mac, sizeof g_mac);
        return 0;
    }
    const kest_settings_t *s = kest_settings();
    if (s->mac[0]) {
        snprintf(out, 32, "%s", s->mac);
        return 0;
    }

    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0)
        return -1;
    char buf[1024];
    struct ifconf ifc;
    ifc.ifc_len = sizeof buf;
    ifc.ifc_buf = buf;
    if (ioctl(sock, SIOCGIFCONF, &ifc) < 0) {
        close(sock);
        return -2;
    }
    // The ioctl has replaced ifc_len with the number of bytes it filled in.
    int count = ifc.ifc_len / (int)sizeof(struct ifreq);
    struct ifreq *reqs = ifc.ifc_req;
    for (int i = 0; i < count; i++) {
        struct ifreq req;
        memcpy(&req, &reqs[i], sizeof req);
        // Flags and hardware address share a union in req, so the flags must be tested before the
        // next ioctl overwrites them. The interface name lies outside it and survives for both
        // queries.
        if (ioctl(sock, SIOCGIFFLAGS, &req) < 0 || (req.ifr_flags & IFF_LOOPBACK))
            continue;
        if (ioctl(sock, SIOCGIFHWADDR, &req) < 0)
            continue;
        // Read as unsigned, because a negative char would be sign-extended and print as more than
        // two digits.
        const unsigned char *a = reinterpret_cast<const unsigned char *>(req.ifr_hwaddr.sa_data);
        snprintf(out, 32, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
        break;
    }
    close(sock);
    return 0;
}
