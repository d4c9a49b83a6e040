// Passive records, made for other nodes' offers, and the limits on them:
// offers taken per sender per minute, records per sender and records that no
// user holds yet.
#define ZEL_SOURCE "zelconnect/ks_passive"

#include "zelconnect/ks_passive.h"

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelconnect/ks_public.h"
#include "zelconnect/ks_websocket.h"

namespace zel_core {

// The sender's key travels as a number whose 8 little-endian bytes are it.
void key_bytes(uint64_t value, uint8_t out[8])
{
    for (int i = 0; i < 8; i++)
        out[i] = (uint8_t)(value >> (8 * i));
}

const uint64_t OFFER_MINUTE_MS = 60000;

// Under the library lock: the sender's slot in the offer-rate table. A
// sender without one takes a slot whose minute is over, else the oldest.
auto &offer_slot_locked(zel_ctx_t *ctx, const char *peer_id, uint64_t now)
{
    auto *table = ctx->offer_rate;
    const int slots = (int)(sizeof ctx->offer_rate / sizeof ctx->offer_rate[0]);
    for (int i = 0; i < slots; i++)
        if (table[i].count > 0 && strcmp(table[i].peer_id, peer_id) == 0)
            return table[i];
    int pick = 0;
    for (int i = 0; i < slots; i++) {
        if (table[i].count == 0 || now - table[i].since_ms >= OFFER_MINUTE_MS) {
            pick = i;
            break;
        }
        if (table[i].since_ms < table[pick].since_ms)
            pick = i;
    }
    snprintf(table[pick].peer_id, sizeof table[pick].peer_id, "%s", peer_id);
    table[pick].since_ms = now;
    table[pick].count = 0;
    return table[pick];
}

// Under the library lock: whether another passive record may be made for
// peer_id. Offers are free to send, so what they make a node hold (a record,
// a socket, a gathering) is bounded per sender and in all.
bool passive_room_locked(zel_ctx_t *ctx, const char *peer_id)
{
    if (ctx->passive_unheld >= ZEL_PASSIVE_UNHELD_MAX) {
        printf("offer from %s dropped: %d passive connections wait for a user\n", peer_id, ctx->passive_unheld);
        return false;
    }
    int mine = GPOINTER_TO_INT(g_hash_table_lookup(ctx->passive_per_id, peer_id));
    if (mine >= ZEL_PASSIVE_PER_ID_MAX) {
        printf("offer from %s dropped: it has %d passive connections\n", peer_id, mine);
        return false;
    }
    // Each offer taken makes this node gather and punch, so a sender gets
    // a few a minute.
    if (!zel_offer_take_locked(ctx, peer_id, zel_date())) {
        printf("offer from %s dropped: %d offers within a minute\n", peer_id, ZEL_OFFERS_PER_ID_MINUTE);
        return false;
    }
    return true;
}

// Under the library lock: the record for another node's request, counted
// among the passive records; null when there is no room for it.
zel_connect_t *new_passive_locked(zel_ctx_t *ctx, const zel_signal_msg_t *msg)
{
    if (!passive_room_locked(ctx, msg->peer_id))
        return nullptr;
    auto *conn = static_cast<zel_connect_t *>(calloc(1, sizeof(zel_connect_t)));
    if (!conn)
        return nullptr;
    snprintf(conn->peer_id, sizeof conn->peer_id, "%s", msg->peer_id);
    conn->convention_number = msg->convention_number;
    conn->protocol = msg->convention_number & 0xf;
    conn->callback = ctx->conn_cb;
    key_bytes(msg->remote_secretkey, conn->remote_secretkey);
    zel_random_bytes(conn->secretkey, sizeof conn->secretkey);
    conn->passive = 1;
    conn->ctx = ctx;
    conn->socket = -1;
    conn->created_ms = zel_date();
    conn->passive_counted = 1;
    conn->unheld_counted = 1;
    ctx->passive_unheld++;
    int mine = GPOINTER_TO_INT(g_hash_table_lookup(ctx->passive_per_id, conn->peer_id));
    g_hash_table_replace(ctx->passive_per_id, g_strdup(conn->peer_id), GINT_TO_POINTER(mine + 1));
    return conn;
}

// Under the lock: the record no longer counts among the passive ones.
void release_passive_locked(zel_ctx_t *ctx, zel_connect_t *conn)
{
    if (conn->unheld_counted) {
        conn->unheld_counted = 0;
        ctx->passive_unheld--;
    }
    if (conn->passive_counted) {
        conn->passive_counted = 0;
        int left = GPOINTER_TO_INT(g_hash_table_lookup(ctx->passive_per_id, conn->peer_id)) - 1;
        if (left > 0)
            g_hash_table_replace(ctx->passive_per_id, g_strdup(conn->peer_id), GINT_TO_POINTER(left));
        else
            g_hash_table_remove(ctx->passive_per_id, conn->peer_id);
    }
}

}  // namespace zel_core

using namespace zel_core;

int zel_offer_take_locked(zel_ctx_t *ctx, const char *peer_id, uint64_t now)
{
    auto &rate = offer_slot_locked(ctx, peer_id, now);
    if (now - rate.since_ms >= OFFER_MINUTE_MS) {
        rate.since_ms = now;
        rate.count = 0;
    }
    if (rate.count >= ZEL_OFFERS_PER_ID_MINUTE)
        return 0;
    rate.count++;
    return 1;
}
