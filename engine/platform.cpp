#include "engine/platform.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>

#include "common/clock.h"

namespace {

int read_verbosity()
{
    const char *text = getenv("TR_DEBUG");
    if (!text)
        return -1;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || v == 0)
        return -1;
    return (int)v;
}

struct thread_start {
    void (*func)(void *);
    void *arg;
};

void *thread_trampoline(void *p)
{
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
    std::call_once(seeded, [] { srand((unsigned)kest_now_ms()); });
    return rand() % n;
}

const char *tr_getPrefsDirectory(void)
{
    static char dir[1024];
    static std::once_flag made;
    std::call_once(made, [] {
        const char *home = getenv("HOME");
        snprintf(dir, sizeof dir, "%s/.zuroruvareve", home ? home : "");
        if (mkdir(dir, 0755) != 0 && errno != EEXIST)
            tr_msg(1, "Could not create %s (%s)", dir, strerror(errno));
    });
    return dir;
}

void tr_threadCreate(tr_thread_t *t, void (*func)(void *), void *arg)
{
    pthread_create(t, nullptr, thread_trampoline, new thread_start{func, arg});
}

void tr_threadJoin(tr_thread_t *t)
{
    pthread_join(*t, nullptr);
}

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
