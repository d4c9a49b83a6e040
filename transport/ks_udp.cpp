#include "transport/ks_udp.h"

#include <event2/event.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zelconnect/ks_ratecontrol.h"

const char ZEL_GREETING_PUNCH_REQUEST[] = "zel-punch-q";
const char ZEL_GREETING_PUNCH_REPLY[] = "zel-punch-ack";
const char ZEL_GREETING_CLOSE[] = "zel-close";
const char ZEL_GREETING_HEARTBEAT[] = "zel-heartbeat";

static_assert(sizeof ZEL_GREETING_PUNCH_REQUEST - 1 == ZEL_PUNCH_REQUEST_LEN, "punch request length");
static_assert(sizeof ZEL_GREETING_PUNCH_REPLY - 1 == ZEL_PUNCH_REPLY_LEN, "punch reply length");
static_assert(sizeof ZEL_GREETING_CLOSE - 1 == ZEL_CLOSE_LEN, "close length");
static_assert(sizeof ZEL_GREETING_HEARTBEAT - 1 == ZEL_HEARTBEAT_LEN, "heartbeat length");

namespace {

void xor_with_key(uint8_t out[ZEL_GREETING_CODED], const uint8_t *in, size_t in_len, const uint8_t key[8])
{
    for (size_t i = 0; i < ZEL_GREETING_CODED; i++)
        out[i] = (uint8_t)((i < in_len ? in[i] : 0) ^ key[i % 8]);
}

}  // namespace

int zel_xor_say_hihello(const zel_connect_t *conn, uint8_t out[ZEL_GREETING_CODED], const char *text)
{
    if (!conn)
        return 1;
    size_t len = strnlen(text, ZEL_GREETING_CODED);
    xor_with_key(out, reinterpret_cast<const uint8_t *>(text), len, conn->remote_secretkey);
    return 0;
}

int zel_check_connect_secretkey(const zel_connect_t *conn, const char *data, size_t length)
{
    if (!conn || !data)
        return ZEL_GREETING_BAD_ARGUMENT;
    uint8_t plain[ZEL_GREETING_CODED];
    xor_with_key(plain, reinterpret_cast<const uint8_t *>(data), length < ZEL_GREETING_CODED ? length : 32,
                 conn->secretkey);
    struct {
        const char *text;
        size_t len;
        int result;
    } const order[] = {
        {ZEL_GREETING_PUNCH_REQUEST, ZEL_PUNCH_REQUEST_LEN, ZEL_GREETING_IS_PUNCH_REQUEST},
        {ZEL_GREETING_PUNCH_REPLY, ZEL_PUNCH_REPLY_LEN, ZEL_GREETING_IS_PUNCH_REPLY},
        {ZEL_GREETING_CLOSE, ZEL_CLOSE_LEN, ZEL_GREETING_IS_CLOSE},
        {ZEL_GREETING_HEARTBEAT, ZEL_HEARTBEAT_LEN, ZEL_GREETING_IS_HEARTBEAT},
    };
    for (const auto &g : order)
        if (memcmp(plain, g.text, g.len) == 0)
            return g.result;
    return ZEL_GREETING_NONE;
}

void zel_send_punch_requests(const zel_connect_t *conn)
{
    uint8_t coded[ZEL_GREETING_CODED];
    if (zel_xor_say_hihello(conn, coded, ZEL_GREETING_PUNCH_REQUEST) != 0)
        return;
    for (int i = 0; i < ZEL_CANDIDATE_MAX && conn->remote_candidates[i].sin_port != 0; i++)
        sendto(conn->socket, coded, ZEL_PUNCH_REQUEST_LEN, MSG_NOSIGNAL,
               reinterpret_cast<const struct sockaddr *>(&conn->remote_candidates[i]),
               sizeof conn->remote_candidates[i]);
}

void zel_udp_io(zel_connect_t *conn)
{
    conn->transport_send = zel_udp_send;
    conn->transport_recv = zel_udp_recv;
    conn->transport_close = zel_udp_close;
}

int64_t zel_udp_send(zel_connect_t *conn, const char *data, int length, void *)
{
    if (!conn || !data || length < 0)
        return -1;
    ssize_t n = sendto(conn->socket, data, (size_t)length, MSG_NOSIGNAL,
                       reinterpret_cast<const struct sockaddr *>(&conn->remote_addr), sizeof conn->remote_addr);
    if (conn->send_rc)
        zel_rcTransferred(conn->send_rc, (int)n);
    return n;
}

int zel_udp_recv(zel_connect_t *conn, char *data, int length)
{
    if (conn && conn->read_cb)
        conn->read_cb(conn, conn->usrdata, data, length);
    return length;
}

void zel_udp_close(zel_connect_t *conn)
{
    if (!conn)
        return;
    if (conn->socket >= 0)
        close(conn->socket);
    conn->socket = -1;
    if (conn->recv_event) {
        event_del(conn->recv_event);
        event_free(conn->recv_event);
        conn->recv_event = nullptr;
    }
    if (conn->close_free)
        free(conn);
}
