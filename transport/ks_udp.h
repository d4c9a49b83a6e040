// The punch-through transport of a connection: arming its socket on the
// event loop (zel_create_udp, zel_add_event), the greeting exchange and the
// read callback that sorts every arriving datagram (zel_udp_event_callback),
// the greeting codec (four fixed texts encoded with the connection's keys,
// and their classifier), and the plain UDP transport functions (protocol 1:
// send to remote_addr, deliver to read_cb, close socket, event and record).
// The KCP transport (protocol 3, transport/ks_kcp_bind) uses the same socket,
// greetings and read callback and replaces the transport functions.
#pragma once
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "zelconnect/ks_zelconnect.h"

// The greeting texts, identical on every node. Lengths on the wire: 11, 13,
// 9 and 13 bytes.
extern const char ZEL_GREETING_PUNCH_REQUEST[];  // "zel-punch-q"
extern const char ZEL_GREETING_PUNCH_REPLY[];    // "zel-punch-ack"
extern const char ZEL_GREETING_CLOSE[];          // "zel-close"
extern const char ZEL_GREETING_HEARTBEAT[];      // "zel-heartbeat"
enum {
    ZEL_PUNCH_REQUEST_LEN = 11,
    ZEL_PUNCH_REPLY_LEN = 13,
    ZEL_CLOSE_LEN = 9,
    ZEL_HEARTBEAT_LEN = 13,
    ZEL_GREETING_CODED = 32,  // bytes an encoding fills
    ZEL_DATAGRAM_MAX = 16384, // largest datagram received whole
    ZEL_SEND_BURST_MAX = 8,   // datagrams zel_udp_send_burst hands the kernel in one call
    ZEL_RECV_BATCH_MAX = 4,   // datagrams the read callback takes per wake-up
};

// Classifier results.
enum {
    ZEL_GREETING_IS_PUNCH_REQUEST = 0,
    ZEL_GREETING_IS_PUNCH_REPLY = 1,
    ZEL_GREETING_BAD_ARGUMENT = 2,
    ZEL_GREETING_NONE = 3,
    ZEL_GREETING_IS_CLOSE = 4,
    ZEL_GREETING_IS_HEARTBEAT = 5,
};

// out[i] = text[i] ^ remote_secretkey[i % 8] for i in 0..31, the text padded
// with zero bytes (so out holds ZEL_GREETING_CODED bytes; send only the
// greeting's length). 0, or 1 for a null connection.
int zel_xor_say_hihello(const zel_connect_t *conn, uint8_t out[ZEL_GREETING_CODED], const char *text);
// Decodes the first 32 bytes of data with the connection's own key (bytes
// past length count as zero) and names the greeting it holds: the punch
// request (11 bytes compared), reply (13), close (9), heartbeat (13), else
// ZEL_GREETING_NONE; ZEL_GREETING_BAD_ARGUMENT for a null connection or data.
int zel_check_connect_secretkey(const zel_connect_t *conn, const char *data, size_t length);

// Sends the punch request, encoded with the peer's key, from the connection's
// socket to each remote candidate in order, up to the first whose port is 0
// (at most 22). Send errors are ignored; the timer repeats the request.
void zel_send_punch_requests(zel_connect_t *conn);

// Installs zel_udp_send, zel_udp_recv and zel_udp_close as the transport.
void zel_udp_io(zel_connect_t *conn);
// One datagram to remote_addr; recorded in send_rc when that is set. The
// send result (-1 on error).
int64_t zel_udp_send(zel_connect_t *conn, const char *data, int length, void *extra);
// Datagrams to remote_addr in order, as zel_udp_send would send each (and
// recorded in send_rc the same way), in one system call per
// ZEL_SEND_BURST_MAX on a direct path; a relayed path sends them one by one.
void zel_udp_send_burst(zel_connect_t *conn, const char *const *data, const int *lengths, int count);
// Hands the data to read_cb(conn, usrdata, data, length) when set; returns length.
int zel_udp_recv(zel_connect_t *conn, char *data, int length);
// Closes the socket (socket = -1), deletes and frees recv_event, and frees
// the record when close_free is set. Event loop thread, or a thread that
// knows no event callback can be running for the connection.
void zel_udp_close(zel_connect_t *conn);

// --- Arming a connection and the read callback ---

// Picks the transport by the connection's protocol: 1 zel_create_udp, 3
// zel_create_kcp (transport/ks_kcp_bind.h). 0 armed; -1 not: a null context,
// connection or bind address, a transport that could not be made (the
// connection's callback then had ZEL_EVENT_ERROR), or another protocol, which
// gets no transport (the callback gets ZEL_EVENT_ERROR too). The caller
// closes a connection that was not armed (zel_handle_data does, through
// zel_arming_done).
int64_t zel_choice_and_connect_protocol(zel_ctx_t *ctx, zel_connect_t *conn, const struct sockaddr_in *bind_addr,
                                        const struct sockaddr_in *remote_candidates);
// Arms the connection: sets its context; when it has no socket yet opens one
// bound to bind_addr; makes it non-blocking; copies the 22 remote candidates;
// sends them the punch request; last_active = now; for protocol 1 installs
// the UDP transport; then zel_add_event. 0 armed; -1 when the socket, the
// bind or the read event failed (callback(conn, ZEL_EVENT_ERROR, usrdata)
// has run; the caller closes the record).
int64_t zel_create_udp(zel_ctx_t *ctx, zel_connect_t *conn, const struct sockaddr_in *bind_addr,
                       const struct sockaddr_in *remote_candidates);
// Under the library lock makes and adds the read event (readable,
// persistent, no time-out) and, for protocol 3, the KCP clock's timer event
// (added once the path is up); then puts the connection on the watchdog
// list. 0, or -1 when an event cannot be made ("connect->recv_event = %p,
// errno = %d!"; nothing armed or watched).
int zel_add_event(zel_ctx_t *ctx, zel_connect_t *conn);
// The read event's callback (event loop thread): finishes a close handed to
// the loop ("closing"); otherwise receives the datagrams queued on the
// socket, up to ZEL_RECV_BATCH_MAX in one call, and hands each in order to
// zel_udp_datagram (a relay's own messages to the relay), advancing a
// connected KCP connection's clock before each. A datagram after which the
// connection is closing ends the batch (the rest stays queued or is
// dropped with the socket). A wake-up without a datagram gives a connected
// KCP connection its idle tick.
void zel_udp_event_callback(int fd, short what, void *conn);
// What one received datagram (length bytes, a zero byte after them) from
// `from` does to the connection (event loop thread):
//   - before the path is up, only an 11- or 13-byte punch request or reply
//     with this connection's key counts: it fixes remote_addr, raises
//     ZEL_EVENT_CONNECTED (not for protocol 4) and sets connected; a request
//     is answered with a punch reply (on the answering side after raising the
//     socket's time-to-live to 64). Everything else is dropped;
//   - once up, datagrams from any address but remote_addr are dropped; a
//     13-byte greeting (protocols 1 and 3) is swallowed, and so is an 11-byte
//     punch request on a KCP connection, which is answered with a reply (the
//     peer missed ours); anything else is data for the transport
//     (last_active = now).
// A connected KCP connection gets its idle tick after a swallowed greeting.
void zel_udp_datagram(zel_connect_t *conn, char *data, int length, const struct sockaddr_in *from);
