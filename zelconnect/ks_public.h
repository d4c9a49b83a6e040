// The connection library's context (zel_ctx_t, published in g_ctx): its lock,
// the socket pool, the pending table and the watchdog list, the event loop's
// base and periodic timer (zel_timer_cb); the node id, the library clock, the
// lock trace, and the disconnect and send entry points.
//
// Threads and the library lock (ctx->mutex):
//   - no lock of the engine or of a connection (kcp_lock) is taken while it
//     is held, and no user callback (callback, read_cb, close_cb) runs under
//     it. What runs under it, and so what it covers, is short and never
//     waits: libevent's own base lock (event_new, event_add, event_active,
//     which libevent releases before it runs any callback), a relay's lock
//     (ks_turn_t::lock, a leaf: a punch greeting through the relay), and
//     system calls that do not block (socket() and bind() of a transport's
//     socket; sendto of pool keep-alives and punch greetings on
//     non-blocking sockets);
//   - the timer and every connection's read event run on the event loop
//     thread "zel_libevent_thread"; other threads hand closes to it.
// Who closes and who frees a connection record: docs/ownership.md.
#pragma once
#include <glib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "zelconnect/ks_pool.h"
#include "zelconnect/ks_zelconnect.h"
#include "zelconnect/zelconnect.h"

struct event_base;
struct event;
struct lws;
struct lws_context;
struct zel_signal_msg_t;

// Sees every usable candidate message on the signaling thread, in arrival
// order (tests; see zelconnect/ks_websocket_test.h).
typedef void (*zel_signal_observer_t)(void *arg, const zel_signal_msg_t *msg);

struct zel_ctx_t {
    struct event_base *event_base;  // set by the event loop thread
    int loop_stop;                  // ends the event loop thread
    int signal_stop;                // ends the signaling thread
    int timer_stop;                 // the timer stops re-arming and stores 2 here
    int pool_count;                 // pooled sockets + pool gatherings under way
    GHashTable *socket_pool;        // local port text -> zel_pool_entry_t (transport/ks_stun.h)
    GHashTable *pending_table;      // peer id -> zel_connect_t (outgoing connects)
    GHashTable *watchdog_list;      // socket number text -> zel_connect_t
    zel_callback_t conn_cb;         // given to connections other nodes open
    struct event *timer_event;
    struct lws *wsi;                // the signaling connection, while writable
    pthread_mutex_t mutex;          // the library lock

    // What a clean stop, safe websocket writes and several contexts in one
    // process need besides the fields above.
    pthread_cond_t cond;            // with mutex: base made, workers ended
    GThread *loop_thread;           // joined by zel_shutdown
    GThread *signal_thread;         // joined by zel_shutdown
    struct event *stop_event;       // activated by zel_shutdown to end the dispatch
    int loop_ready;                 // 1 base made, -1 the loop thread could not start
    struct lws_context *lws_context;  // the signaling connection's, while it exists
    GQueue *outbox;                 // texts (malloc'd) waiting to be written on wsi
    size_t outbox_bytes;            // their length in all
    int announced;                  // wsi's first announce is queued: the outbox may be written
    int workers;                    // short-lived library threads still running
    char self_id[32];               // this context's node id; empty: kest_test_id
    zel_signal_observer_t signal_observer;
    void *signal_observer_arg;
    // Passive records (made for other nodes' offers), bounded so that offers
    // cannot make a node hold sockets and records without end.
    int passive_unheld;             // those no user holds yet
    GHashTable *passive_per_id;     // peer id -> live passive records (GINT_TO_POINTER)
    // Candidate messages waiting for the one handling worker, bounded.
    GQueue *signal_inbox;           // zel_signal_msg_t copies (g_free)
    int signal_worker;              // 1 while the worker runs
    // Offers taken per sender in the current minute (under the library
    // lock): a fixed table, so senders with ever new ids cost no memory.
    struct {
        char peer_id[32];
        uint64_t since_ms;          // start of the sender's minute
        int count;
    } offer_rate[16];
};

enum {
    ZEL_PASSIVE_UNHELD_MAX = 8,     // passive records no user holds yet, in all
    ZEL_PASSIVE_PER_ID_MAX = 4,     // passive records per peer id (3 tasks and a crossed connect)
    ZEL_PASSIVE_LINK_MS = 30000,    // a passive record nobody holds by then is closed
    ZEL_SIGNAL_INBOX_MAX = 16,      // offers waiting for the worker
    ZEL_OFFERS_PER_ID_MINUTE = 10,  // offers taken from one peer id per minute
    // Punch requests one connection sends in all: an offer may name any
    // host and ask for predicted ports, and every node would otherwise
    // send 22 datagrams a second for 15 s wherever it is told.
    ZEL_PUNCH_DATAGRAMS_MAX = 96,
};

// Who claimed a record's close (zel_connect_t::closing).
enum {
    ZEL_CLOSE_NONE = 0,
    ZEL_CLOSE_BY_USER = 1,     // zel_disconnect
    ZEL_CLOSE_BY_LIBRARY = 2,  // time-out or failure of a record nobody holds, replacement
};

// The library context of the process; null until the daemon stores it
// (ks_set_ctx).
extern zel_ctx_t *g_ctx;
// The node id (the MAC text), filled once by the daemon.
extern char kest_test_id[32];
// Non-zero: every take and release of a library lock prints a trace line.
extern int lock_debug;

// Library lock with the trace of lock_debug: "[path:function:line:] " then
// "LOCK %p\n" or "UNLOCK %p\n". Each source defines ZEL_SOURCE, its path.
void zel_mutex_lock(pthread_mutex_t *m, const char *path, const char *func, int line);
void zel_mutex_unlock(pthread_mutex_t *m, const char *path, const char *func, int line);
#define ZEL_LOCK(m) zel_mutex_lock((m), ZEL_SOURCE, __func__, __LINE__)
#define ZEL_UNLOCK(m) zel_mutex_unlock((m), ZEL_SOURCE, __func__, __LINE__)

// Puts conn on the watchdog list under its socket number. An older record
// under the same number (a stale one whose number was reused) is removed and
// its close claimed by the library: it is finished on the event loop thread
// when it has a read event, otherwise here, with close_cb(old record,
// usrdata) before anything else, and without closing the reused socket.
// Any thread.
void zel_insert_watchdog_list(zel_ctx_t *ctx, zel_connect_t *conn);

// Closes a socket.
void zel_net_close(int sock);

// Adds ev with the given time-out.
void ks_timeradd(struct event *ev, long seconds, long microseconds);
void ks_timeraddmsec(struct event *ev, long ms);
// Makes timer_event on event_base and arms it with 2000 ms (loop thread).
void zel_set_timer(zel_ctx_t *ctx);
// The periodic pass (event loop thread): pool keep-alives, pending time-outs
// (callbacks under the lock), punch repeats and watchdog time-outs (callbacks
// without it); re-arms with 1000 ms while connections are watched, else 2000.
void zel_timer_cb(int fd, short what, void *arg);

// Internal to the library: short-lived threads ("zel_announce_node",
// "zel_handle_signal_data", ...) are counted so that zel_shutdown can wait
// for them. zel_worker_start returns 0 when the thread runs (fn must call
// zel_worker_done(ctx) as its last step), -1 when it was not started (the
// context is stopping, or no thread could be made).
int zel_worker_start(zel_ctx_t *ctx, const char *name, GThreadFunc fn, void *arg);
void zel_worker_done(zel_ctx_t *ctx);
// Names the calling thread for the system (ps, top, /proc): the kernel keeps
// 15 characters, and longer names would otherwise not be set at all.
void zel_name_thread(const char *name);
// Time since `since`, as the library measures it: the difference of the low
// 32 bits taken as a signed 32-bit number.
int32_t zel_elapsed_ms(uint64_t now, uint64_t since);
// Fills out with bytes from the system's random source (getrandom, else
// std::random_device).
void zel_random_bytes(uint8_t *out, size_t length);
