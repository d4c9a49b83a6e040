// The signaling client: one websocket connection ("my-echo-protocol") to
// the signaling server per context, kept open while the context runs and
// made again 2 s after any loss; the node's announce on it, repeated every
// 85 s; the candidate message writer; and the receive path, which cuts JSON
// objects out of the received text and turns candidate messages into
// zel_signal_msg_t records.
//
// libwebsockets is used only on the signaling thread "zel_run_thread".
// Other threads queue their texts under the library lock and wake that
// thread, which writes them when the connection is writable.
#pragma once
#include <glib.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "zelconnect/ks_candidates.h"
#include "zelconnect/ks_zelconnect.h"
#include "zelconnect/zelconnect.h"

struct lws;

// A parsed candidate message.
struct zel_signal_msg_t {
    int kind;                  // 1: candidate message
    int is_client;             // 1: the sender started the connect
    int nat_type;              // the sender's NAT type
    int convention_number;     // low 4 bits protocol, next bits option
    uint64_t remote_secretkey; // the sender's greeting key (its 8 bytes little-endian)
    struct sockaddr_in local_candidates[ZEL_CANDIDATE_MAX];   // filled by the receiving connection
    struct sockaddr_in remote_candidates[ZEL_CANDIDATE_MAX];  // the sender's, then predicted ports
    char peer_id[32];          // the sender's node id, at most 31 characters
};

enum { ZEL_WSDATA_SIZE = 8192 };

// The receive buffer: fill count and text (8196 bytes in all).
struct zel_wsdata_t {
    uint32_t len;
    char data[ZEL_WSDATA_SIZE];
};

// Where a usable parsed message goes (on the thread that received it).
typedef void (*zel_signal_deliver_t)(zel_ctx_t *ctx, const zel_signal_msg_t *msg);

// Brace scanner position: depth, and whether it is inside a string value
// (and just after a backslash there).
struct zel_json_scan_t {
    int depth;
    int in_string;
    int escape;
};

// The receive state of one signaling connection.
struct zel_signal_rx_t {
    zel_ctx_t *ctx;
    zel_signal_deliver_t deliver;
    zel_wsdata_t wsdata;
    zel_json_scan_t end;   // scanner position at the end of the last scan
    int resync;            // after an overrun: 1 skipping the rest of the object, 2 seeking the next '{'
    zel_json_scan_t skip;  // scanner position while skipping
    int loopback;          // 1: this node runs on loopback and takes loopback candidates
};

// Raises signal_stop, wakes the signaling thread and waits for it to end.
void zel_signal_shutdown(zel_ctx_t *ctx);
// Thread body: zel_connect_signal again 2 s after each loss, until
// signal_stop; then frees the settings.
void *zel_run_thread(void *settings);
// One websocket connection from start to end; 1 when it ended because
// signal_stop was raised, else 0.
int zel_connect_signal(zel_ctx_t *ctx, const char *host, const char *path, int port);
// Thread body (argument: the context): writes the announce message, with
// the "token" key when KEST_SIGNAL_TOKEN is set.
void *zel_announce_node(void *ctx);
// The announce text (malloc'd; null when memory is short): action, timeout,
// nat, peer_id, and "token" when token is non-empty.
char *zel_announce_text(const char *id, int nat, const char *token);
// Writes text as one text frame (signaling thread only): the write result,
// 0 for a null handle, -1 for a null text.
int zel_websocket_write_data(struct lws *wsi, const char *text);
// Builds the candidate message for conn (is_client = not passive, the
// connection's key, convention number and local candidates up to the first
// zero port) and queues it for the signaling connection: 0 queued, -1 no
// connection is up (the message is dropped). Any thread.
int zel_send_signal_data(zel_ctx_t *ctx, const zel_connect_t *conn, int prediction_port, int nat_type);

// Receive path. zel_signal_receive takes any number of received bytes: it
// appends them to the buffer as far as they fit (zel_buf_json_string), cuts
// out and parses every complete object (zel_check_json), and when 8192 bytes
// of unfinished text fill the buffer, drops them and skips to the next '{'
// after the object they belonged to.
void zel_signal_rx_init(zel_signal_rx_t *rx, zel_ctx_t *ctx, zel_signal_deliver_t deliver);
void zel_signal_receive(zel_signal_rx_t *rx, const char *data, size_t length);
// One received piece of a websocket message: binary ones are ignored, text
// goes to zel_signal_receive. message_end: the piece ends its message; an
// overrun's skipping then stops, so the next message is read afresh.
void zel_signal_frame(zel_signal_rx_t *rx, const char *data, size_t length, int binary, int message_end);
// Appends at most the free room of the buffer; returns the previous fill.
int zel_buf_json_string(zel_signal_rx_t *rx, const char *data, size_t length);
// Scans the buffer from its start: "{" and "}" outside string values change
// the depth; each "}" that brings it to 0 ends an object, which is parsed.
// The scan stops at the first zero byte. An unfinished tail moves to the
// buffer's start; otherwise the buffer is emptied.
void zel_check_json(zel_signal_rx_t *rx);
// Parses one object; a candidate message with at least one public
// candidate and a sender id goes to rx->deliver.
void zel_parse_signal_simple(zel_signal_rx_t *rx, const char *text, size_t length);
