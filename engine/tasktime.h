// Task time-outs: each torrent's wait_time, in supervision passes, set by
// task admission, "del" and the peer code, and counted down by the
// supervision loop.
#pragma once
#include <stdint.h>

struct tr_handle_t;
struct tr_torrent_t;

void kest_set_time(tr_handle_t *h, int t, uint64_t passes);
// The same for a torrent in hand (the peer code, which has no index).
void kest_set_torrent_time(tr_torrent_t *tor, uint64_t passes);

// Counts task time-outs down once per supervision pass: the index of the
// first torrent whose time has run out, or -1.
int kest_check_outtime(tr_handle_t *h);
