// The plain UDP transport of a punched connection and the greeting codec:
// the four fixed greeting texts, their encoding with a connection's keys, the
// classifier of arriving datagrams, and the transport functions (send to
// remote_addr, deliver to read_cb, close socket, event and record).
#pragma once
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
void zel_send_punch_requests(const zel_connect_t *conn);

// Installs zel_udp_send, zel_udp_recv and zel_udp_close as the transport.
void zel_udp_io(zel_connect_t *conn);
// One datagram to remote_addr; recorded in send_rc when that is set. The
// send result (-1 on error).
int64_t zel_udp_send(zel_connect_t *conn, const char *data, int length, void *extra);
// Hands the data to read_cb(conn, usrdata, data, length) when set; returns length.
int zel_udp_recv(zel_connect_t *conn, char *data, int length);
// Closes the socket (socket = -1), deletes and frees recv_event, and frees
// the record when close_free is set. Event loop thread, or a thread that
// knows no event callback can be running for the connection.
void zel_udp_close(zel_connect_t *conn);
