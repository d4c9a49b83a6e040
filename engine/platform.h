// Run-time services shared by the whole engine: debug log, random numbers,
// the preferences directory, the device's MAC text, threads, locks and two
// allocation helpers.
#pragma once
#include <pthread.h>
#include <stddef.h>

typedef pthread_t tr_thread_t;
typedef pthread_mutex_t tr_lock_t;

// Debug log to standard error. The verbosity comes from TR_DEBUG, read once:
// unset/0/non-numeric show level <= 1, 1 shows level <= 2, 2+ shows all.
void tr_msg(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// 0 .. n-1 from the platform generator, seeded on first use with the time.
int tr_rand(int n);

// "$HOME/.zuroruvareve", created (mode 0755) on the first call.
const char *tr_getPrefsDirectory(void);

// 1 when path is the preferences directory or lies inside it, once symbolic
// links in its existing part are resolved; 0 otherwise. Resume files live
// there, so no download folder or data file may.
int tr_pathInPrefsDirectory(const char *path);

// Writes the MAC text "aa:bb:cc:dd:ee:ff" into out (at least 32 bytes): the
// KEST_MAC setting when set, else the first non-loopback interface's
// hardware address. 0 on success (out unchanged when no interface
// qualified), -1 when no socket could be opened, -2 when the interface
// list could not be read.
int kest_get_mac(char *out);

// The process-wide 32-byte buffer of the MAC text, empty until known.
char *kest_mac_buffer(void);

// Joinable thread with default attributes.
void tr_threadCreate(tr_thread_t *t, void (*func)(void *), void *arg);
void tr_threadJoin(tr_thread_t *t);

void tr_lockInit(tr_lock_t *l);
void tr_lockClose(tr_lock_t *l);
void tr_lockLock(tr_lock_t *l);
void tr_lockUnlock(tr_lock_t *l);

// Zero-filled block, or null for size 0.
void *__malloc(size_t size);
// Null is allowed.
void __free(void *p);
