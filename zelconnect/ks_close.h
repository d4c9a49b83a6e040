// The close protocol of connection records (docs/ownership.md): a close is
// claimed once under the library lock, finished where the record's callbacks
// run, and its user is told before anything of the record goes.
#pragma once
#include <string>

struct zel_ctx_t;
struct zel_connect_t;

// Internal to the library: the end of arming a connection's transport (the
// signaling side pinned the record under the lock when it took it). Drops
// the pin. When arming failed and nobody holds the record, the library
// claims its close. A claimed close (this one, or a zel_disconnect that came
// meanwhile) is then finished: on the event loop thread when the record has
// a read event, otherwise here. A held record whose arming failed stays for
// its user, who had ZEL_EVENT_ERROR and closes it.
void zel_arming_done(zel_ctx_t *ctx, zel_connect_t *conn, int failed);
// Internal to the library and its transports: finishes a claimed close (the
// read event's callback, or the claiming thread of a record without one; no
// pin left). A held record closed by the library gets close_cb(conn,
// usrdata) first; then the passive counts are released, the transport's
// close runs and frees the record (without a transport: its socket is
// closed and it is freed here); a record closed by its user gets
// close_cb(null, usrdata) last.
void zel_close_finish(zel_connect_t *conn);
// Internal to the library and its transports: the claim of conn's close as
// the read event's callback sees it: 1 when the close is to be finished now
// (claimed, no pin left), 0 otherwise. Under the lock.
int zel_close_due(zel_connect_t *conn);

// Internal to the core: the steps the timer passes, the watchdog list and
// zel_disconnect share (ks_close.cpp).
namespace zel_core {
// A socket number as the watchdog list's key.
std::string socket_key(int sock);
// The record's claim (zel_connect_t::closing), read atomically.
int load_closing(const zel_connect_t *conn);
// After a failure or a time-out, whether the record's user closes it (a
// held record whose user hears of it through its callback).
bool user_closes(const zel_connect_t *conn);
// Under the lock: claims the close for `by` (ZEL_CLOSE_BY_*); false when
// somebody claimed it before. The record leaves the tables that map to it.
bool claim_close_locked(zel_ctx_t *ctx, zel_connect_t *conn, int by);
// Under the lock: true when the caller is to finish the claimed close now
// (no pin, no read event); otherwise the loop or the last pin does.
bool finish_here_locked(zel_connect_t *conn);
// Finishes a close claimed by the caller where it is due.
void finish_claimed(zel_ctx_t *ctx, zel_connect_t *conn);
}  // namespace zel_core
