// Test support: what an armed transport's read callback does with a close
// handed to the event loop (zel_disconnect, a watchdog time-out), so tests
// can arm read events before the punch-through transport exists.
#pragma once
#include <event2/event.h>

#include "zelconnect/ks_zelconnect.h"

namespace kest_test {

// A read event's callback: when the record is closing, runs its transport's
// close (which frees it) and then close_cb(null, usrdata).
inline void close_when_closing(evutil_socket_t, short, void *arg)
{
    auto *conn = static_cast<zel_connect_t *>(arg);
    if (!conn->closing)
        return;
    zel_close_cb_t cb = conn->close_cb;
    void *usrdata = conn->usrdata;
    conn->transport_close(conn);
    if (cb)
        cb(nullptr, usrdata);
}

}  // namespace kest_test
