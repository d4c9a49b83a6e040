// The tracker client of one torrent (tr_tracker_t): announces over HTTP/1.1
// to the tracker server, reports started, completed and stopped, learns the
// interval and swarm counts, and turns each answer's peers into entries of
// the torrent's peer table. Used only under the torrent's lock; every
// socket call is non-blocking, so a pulse never waits on the network.
#pragma once
#include <stdint.h>

struct tr_handle_t;
struct tr_torrent_t;

// States of the client (tr_tracker_t::state).
enum {
    TRACKER_IDLE = 1,
    TRACKER_SEND = 2,
    TRACKER_RECV = 4,
};

enum {
    TR_TRACKER_ANSWER_INITIAL = 1024,     // first size of the request/answer buffer
    TR_TRACKER_ANSWER_MAX = 1024 * 1024,  // a longer answer is a failed announce
    TR_TRACKER_RETRY_MS = 5000,           // least gap between two attempts
    TR_TRACKER_EXTRA_MS = 60000,          // extra announces while peers are few
    TR_TRACKER_TIMEOUT_MS = 60000,        // a connection open this long is dropped
    TR_TRACKER_FEW_PEERS = 3,
    TR_TRACKER_INTERVAL_MIN = 10,         // seconds; the answer's interval is limited to these
    TR_TRACKER_INTERVAL_MAX = 300,
};

// Times are wall-clock milliseconds.
struct tr_tracker_t {
    tr_torrent_t *tor;     // owner
    const char *peerId;    // the handle's peer id; shared, not copied
    int eventStarted;      // "started" still to be reported
    int eventCompleted;
    int eventStopped;
    int32_t interval;      // seconds; 0 until the first good answer, then fixed
    int32_t seeders;       // -1 until known
    int32_t leechers;      // -1 until known
    uint64_t dateTry;      // last connection opened or attempted
    uint64_t dateOk;       // last answer with a usable peer part
    int state;
    int sock;              // while state is not idle
    char *answer;          // request text, then the received answer
    int32_t answerSize;
    int32_t answerLen;
    int32_t announcePort;  // the listening port that is announced
    int32_t pendingPort;   // a new port still to be announced; -1 when none
};

// New client of a torrent that is being started: "started" to report,
// idle, counts unknown, announcing the handle's listening port. Null when
// memory is short.
tr_tracker_t *tr_trackerInit(tr_handle_t *h, tr_torrent_t *tor);
// One step of the state machine: at most one connect, send and receive.
void tr_trackerPulse(tr_tracker_t *tc);
// The listening port moved: announce "stopped" with the old port, then
// "started" with the new one.
void tr_trackerChangePort(tr_tracker_t *tc, int port);
// The download completed: report "completed" next.
void tr_trackerCompleted(tr_tracker_t *tc);
// The torrent stops: report "stopped" as soon as possible (an answer in
// progress is abandoned). Its good answer sets the torrent's status to
// stopped, which ends the torrent's thread.
void tr_trackerStopped(tr_tracker_t *tc);
// Closes a connection still open (its socket goes back to the descriptor
// cache) and frees the client. Null is allowed.
void tr_trackerClose(tr_tracker_t *tc);

// Swarm counts for the status read: 0 for an inactive torrent or one
// without a client, else the last answer's count (-1 until known).
int tr_trackerSeeders(tr_torrent_t *tor);
int tr_trackerLeechers(tr_torrent_t *tor);
// The peer id the client announces; the peer table compares ids with it.
const char *get_tracker_id(tr_tracker_t *tc);

// A peer address from outside the tracker (the "peer" command): adds it to
// the torrent's table under the torrent's lock. addr is the IPv4 address in
// network order as it came; port is the port number as people write it
// (host order). The caller keeps the torrent open meanwhile.
void kest_from_dht_addr(tr_torrent_t *tor, uint32_t addr, int port);
