// Test support: what an armed transport's read callback does with a close
// handed to the event loop (zel_disconnect, a watchdog time-out), so tests
// can arm read events before the punch-through transport exists.
#pragma once
#include <event2/event.h>

#include "zelconnect/ks_close.h"
#include "zelconnect/ks_public.h"

namespace kest_test {

// A read event's callback: a claimed close that is due is finished here.
inline void close_when_closing(evutil_socket_t, short, void *arg)
{
    auto *conn = static_cast<zel_connect_t *>(arg);
    if (zel_close_due(conn))
        zel_close_finish(conn);
}

}  // namespace kest_test
