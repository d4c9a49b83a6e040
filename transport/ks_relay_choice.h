// The relay decision: which connections ask the TURN server for a relayed
// address, and the small table of peers whose direct connect failed.
#pragma once

// Whether a connection should ask for a relay: TURN configured, and the NAT
// type is symmetric (6, 7), the peer failed a direct connect before, or
// KEST_TURN_ONLY is set.
int ks_turn_wanted(int nat_type, const char *peer_id);
// Remembers that a connect to peer_id found no direct path (small fixed
// table; the oldest entry goes first).
void ks_turn_note_direct_failure(const char *peer_id);
void ks_turn_forget_failures(void);
