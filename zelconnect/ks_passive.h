// Passive records, made for other nodes' offers, and the limits on them
// (ZEL_PASSIVE_* and ZEL_OFFERS_PER_ID_MINUTE in zelconnect/ks_public.h).
#pragma once
#include <stdint.h>

struct zel_ctx_t;
struct zel_connect_t;
struct zel_signal_msg_t;

// Under the library lock: counts an offer from peer_id at now (ms) and
// says whether it may be taken: 1 yes, 0 when that sender had
// ZEL_OFFERS_PER_ID_MINUTE offers taken within its current minute.
int zel_offer_take_locked(zel_ctx_t *ctx, const char *peer_id, uint64_t now);

namespace zel_core {
// The sender's key travels as a number whose 8 little-endian bytes are it.
void key_bytes(uint64_t value, uint8_t out[8]);
// Under the library lock: the record for another node's offer, counted
// among the passive records; null when there is no room for it (the reason
// is printed) or memory is short.
zel_connect_t *new_passive_locked(zel_ctx_t *ctx, const zel_signal_msg_t *msg);
// Under the library lock: the record no longer counts among the passive ones.
void release_passive_locked(zel_ctx_t *ctx, zel_connect_t *conn);
}  // namespace zel_core
