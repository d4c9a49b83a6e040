// The transports' side of the table through which the library's core calls
// them (zelconnect/ks_transport.h).
#include <glib.h>

#include "transport/ks_stun.h"
#include "transport/ks_turn.h"
#include "transport/ks_udp.h"
#include "zelconnect/ks_transport.h"

namespace {

void gather_passive(zel_ctx_t *ctx, zel_connect_t *conn)
{
    auto *request = g_new0(zel_gather_request_t, 1);
    request->ctx = ctx;
    request->conn = conn;
    zel_get_candidatelist(request);
}

}  // namespace

const zel_transport_ops_t zel_transports = {
    zel_choice_and_connect_protocol,
    zel_send_punch_requests,
    zel_pool_entry_keepalive,
    gather_passive,
    zel_send_connect_protocol_candidatelist,
    zel_start_pool_refill,
    zel_get_nat,
    ks_turn_drop,
    ks_turn_punch_failed,
};
