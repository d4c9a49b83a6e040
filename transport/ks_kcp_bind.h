// The KCP transport of a punched connection (protocol 3): one KCP control
// block per connection (in extend_data, its `user` the connection), its
// channel id and settings, the cutting of sends into 1375-byte messages, the
// delivery of received messages to read_cb, and the KCP clock, which a timer
// per connection drives from ikcp_next_update_in (no polling), on a 10 ms
// grid that all connections share (one wake-up for all busy ones).
//
// Locks and threads:
//   - every ikcp_* call on a connection runs under its kcp_lock, a leaf: it
//     is never held together with the library lock or while a user callback
//     runs. Messages are collected under it and handed to read_cb after it is
//     released, so read_cb may send on the same connection;
//   - zel_kcp_recv, zel_kcp_updata and zel_kcp_close run on the event loop
//     thread; zel_kcp_send on any thread (the engine's torrent threads).
//
// Delivery contract (read_cb): each complete message, in order, as one call
// with its length (at most 1375 bytes from this node); after the messages of
// every received datagram (and after a swallowed greeting or a wake-up
// without a datagram) one call with length 0, the idle tick. The clock's
// timer delivers nothing.
#pragma once
#include <netinet/in.h>
#include <stdint.h>

#include "transport/ks_kcp.h"
#include "zelconnect/ks_zelconnect.h"

struct event_base;
struct event;

// The default profile's engine settings (ks_kcp_profile.h).
enum {
    ZEL_KCP_PIECE = 1375,      // largest message this node queues (one segment: the MSS is 1376)
    ZEL_KCP_WINDOW = 128,      // send and receive window, segments
    ZEL_KCP_INTERVAL = 10,     // flush interval, ms
    ZEL_KCP_FAST_RESEND = 2,   // skipping ACKs that trigger a fast resend
    ZEL_KCP_MIN_RTO = 10,      // ms
    ZEL_KCP_WINDOW_MAX = 512,  // tuned: most segments a window grows to
    ZEL_KCP_MEMORY = 8 << 20,  // bytes all KCP windows of a node may hold
    ZEL_KCP_SEND_BACKLOG = 2 * ZEL_KCP_WINDOW,  // segments queued or unacknowledged before sends wait
};

// The channel id both ends of a connection derive: the two 32-byte node ids
// XOR'ed byte by byte, read as a decimal number the way atoi reads (leading
// white space, a sign, digits, up to the first other byte). A number beyond
// the int range saturates, as on the 32-bit devices, so every node agrees.
uint32_t zel_kcp_channel_id(const char self_id[32], const char peer_id[32]);

// Makes the control block (channel id from this context's node id and the
// connection's peer_id; the transport profile's settings, by default windows
// 128/128, fast mode, 10 ms interval, fast resend after 2, no congestion
// window, min_rto 10: see ks_kcp_profile.h), installs the KCP
// transport functions and continues with zel_create_udp, whose result it
// returns. When the control block cannot be made: callback(conn,
// ZEL_EVENT_ERROR, usrdata) and -1.
int64_t zel_create_kcp(zel_ctx_t *ctx, zel_connect_t *conn, const struct sockaddr_in *bind_addr,
                       const struct sockaddr_in *remote_candidates);
// zel_create_kcp's first part: makes the control block with the channel id
// and settings, stores it in extend_data (its output: the connection's UDP
// path) and installs the KCP transport functions. 0, or -1 when it cannot be
// made (nothing changed).
int zel_kcp_attach(zel_ctx_t *ctx, zel_connect_t *conn);
// Installs zel_kcp_send, zel_kcp_recv and zel_kcp_close (null: ignored).
void zel_kcp_io(zel_connect_t *conn);
// The transport's send (any thread): zel_kcp_cutting_data.
int64_t zel_kcp_send(zel_connect_t *conn, const char *data, int length, void *extra);
// Segments a connection may hold queued or unacknowledged before its sends
// are refused: two of its current send windows, at least ZEL_KCP_SEND_BACKLOG
// (two of 128), so that a grown window always finds data queued. Any thread.
int zel_kcp_send_backlog_max(zel_connect_t *conn);
// Queues the data as messages of at most 1375 bytes, in order; they leave at
// the next flush (the clock's timer is armed for it once the path is up).
// While the connection holds more than zel_kcp_send_backlog_max segments no
// more messages are queued. Returns the bytes queued (all, or the messages
// that were taken before the bound); ZEL_SEND_FULL when the bound took
// none; -1 when the engine refused the first message; 0 without a control
// block, data or a positive length.
int zel_kcp_cutting_data(zel_connect_t *conn, const char *data, int length);
// The transport's receive (event loop thread): length 0 is the idle tick
// (read_cb with length 0); otherwise the datagram goes to ikcp_input and
// every message it completes goes to read_cb, then one idle tick. Returns
// the length (unchanged without a connection, control block or protocol 3).
int zel_kcp_recv(zel_connect_t *conn, char *data, int length);
// Releases the control block (extend_data = null), stops the clock (its
// timer event is freed), closes the socket (socket = -1), frees the read
// event and the rate controllers, and frees the record when close_free is
// set. Event loop thread (or a thread that knows no event of the connection
// can run). A later zel_kcp_send returns 0 and zel_kcp_recv delivers nothing.
void zel_kcp_close(zel_connect_t *conn);
// Advances the clock (ikcp_update with zel_date's low 32 bits): the path is
// up, so the clock runs from now on; re-arms the clock's timer.
void zel_kcp_updata(zel_connect_t *conn);
// The control block's output: one datagram to remote_addr (zel_udp_send);
// during the flushes of the clock and of zel_kcp_updata the datagrams are
// gathered and leave together when the flush ends (zel_udp_send_burst).
int zel_kcp_bottom_zuroruvareve(const char *buf, int len, ikcp_ctl_t *kcp, void *conn);

// The clock's timer event for a connection on base (not added; zel_add_event
// makes it, the path's start adds it). Null when libevent cannot make it.
struct event *zel_kcp_clock_event(struct event_base *base, zel_connect_t *conn);
// The path's smoothed RTT in ms, or -1 when there is no control block or no
// sample yet (any thread).
int zel_kcp_srtt(zel_connect_t *conn);
// Segments queued or sent and not yet acknowledged (a sender's back-pressure
// and "all delivered" test); -1 when the connection has no control block.
int zel_kcp_waiting(zel_connect_t *conn);
// The connection's user reads a byte stream, not messages: later sends top
// up the last queued segment (stream mode; every segment says it ends a
// message, so a receiver of either mode hands each one up as it comes).
void zel_kcp_byte_stream(zel_connect_t *conn);
