// The node's reports: the machine report posted every 60th pass, the
// traffic thread that hands byte counts to the monitor every 30 s, and the
// watchdog that ends a node whose machine reports have stopped.
#pragma once
#include <stdint.h>

#include "engine/stat.h"
#include "engine/torrent.h"

enum {
    KEST_REPORT_PORT = 7542,
    KEST_MONITOR_PORT_FIRST = 49193,
    KEST_MONITOR_PORT_END = 49203,     // one past the last monitor port
    KEST_TRAFFIC_CONNECT_TRIES = 5,
    KEST_TRAFFIC_CONNECT_GAP_MS = 5,
    KEST_TRAFFIC_REPLY_WAIT_MS = 3000,
    KEST_TRAFFIC_REPLY_MAX = 255,
};

#define KEST_REPORT_WATCHDOG_MS 2400000ULL

// Watchdog state (traffic thread): the report count it saw last, and when.
extern int prv_upload_info;
extern uint64_t g_prv_time;

// Adds the byte deltas of the last five passes to the sent and received
// counters (under their lock).
void set_bytes(uint32_t uploaded, uint32_t downloaded);

// Reads the sent and received counters.
void kest_traffic_counters(int *sent, int *received);

// Starts the traffic thread; it runs until the process ends.
void traffic_main(tr_handle_t *handle);

// One traffic cycle: walks the monitor ports from the remembered one until
// a monitor accepts the counters (then they drop by what was reported).
// Returns the accepting port, or -1.
int kest_traffic_cycle(void);

// The watchdog check: ends the process when no machine report has been
// posted for 40 minutes since the last one: status 0 when no torrent is
// open (an idle node), KEST_EXIT_STALLED when one is (the loop is stuck).
void kest_find_update_count(void);

// Builds the machine report of status record st (count = records in the
// snapshot). The caller frees the text with free().
char *kest_machine_report_text(const tr_stat_t *st, int count);

// Posts the machine report of one status record and counts it.
void kest_post_machine_report(const tr_stat_t *st, int count);
