// The relay decision (transport/ks_relay_choice.h).
#include "transport/ks_relay_choice.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "transport/ks_turn.h"

namespace {

// Decides whether a connection asks for a relay, from the TURN settings, the NAT type and a
// mutex-guarded ring of peer ids whose noted failures feed later decisions.
const int DIRECT_FAILURES_MAX = 16;

std::mutex g_fail_mutex;
char g_failed_peers[DIRECT_FAILURES_MAX][32];
// Slot written next; after 15 it wraps to 0, so a full table loses its oldest entry.
int g_failed_next;

}  // namespace

int ks_turn_wanted(int nat_type, const char *peer_id)
{
    const ks_turn_settings_t *s = ks_turn_settings();
    // Tested first, so without a server even `only` yields 0.
    if (!s->server_host[0])
        return 0;
    if (s->only || nat_type == 6 || nat_type == 7)
        return 1;
    // Unused slots are empty strings, which an empty id would match.
    if (!peer_id || !*peer_id)
        return 0;
    std::lock_guard<std::mutex> hold(g_fail_mutex);
    for (auto &id : g_failed_peers)
        if (strncmp(id, peer_id, sizeof id) == 0)
            return 1;
    return 0;
}

void ks_turn_note_direct_failure(const char *peer_id)
{
    if (!peer_id || !*peer_id)
        return;
    std::lock_guard<std::mutex> hold(g_fail_mutex);
    // A match keeps its slot and age, so it pushes no other peer out.
    for (auto &id : g_failed_peers)
        if (strncmp(id, peer_id, sizeof id) == 0)
            return;
    snprintf(g_failed_peers[g_failed_next], sizeof g_failed_peers[0], "%s", peer_id);
    g_failed_next = (g_failed_next + 1) % DIRECT_FAILURES_MAX;
}

void ks_turn_forget_failures(void)
{
    std::lock_guard<std::mutex> hold(g_fail_mutex);
    memset(g_failed_peers, 0, sizeof g_failed_peers);
    g_failed_next = 0;
}
