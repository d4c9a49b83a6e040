// Fuzzes the signaling client's receive path: the receive buffer, the brace
// scanner with its overrun rule, and the candidate message parser.
//
// An input is a sequence of frames, each a 2-byte little-endian length and
// that many bytes (the last frame takes what is left), given in order to one
// receive state, as websocket frames would arrive. After every frame the
// buffer must be within its 8192 bytes, and every delivered message must be
// a well-formed record: kind 1, a sender id of 1 to 31 characters, and at
// least one public candidate among the ones the message named.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "zelconnect/ks_websocket.h"

namespace {

void check_message(zel_ctx_t *, const zel_signal_msg_t *m)
{
    if (m->kind != 1)
        abort();
    size_t id_len = strnlen(m->peer_id, sizeof m->peer_id);
    if (id_len == 0 || id_len >= sizeof m->peer_id)
        abort();
    bool public_seen = false;
    for (int i = 0; i < ZEL_CANDIDATE_MAX; i++) {
        const struct sockaddr_in &sa = m->remote_candidates[i];
        if (sa.sin_family != AF_INET && sa.sin_family != 0)
            abort();
        if (sa.sin_family == AF_INET && zel_islan(ntohl(sa.sin_addr.s_addr)) == -1)
            public_seen = true;
    }
    if (!public_seen)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto *rx = new zel_signal_rx_t;
    zel_signal_rx_init(rx, nullptr, check_message);
    while (size > 0) {
        size_t n = size;
        if (size >= 2) {
            n = (size_t)data[0] | ((size_t)data[1] << 8);
            data += 2;
            size -= 2;
            if (n > size)
                n = size;
        }
        // An exact-size copy, so that a read past the frame is caught.
        std::vector<char> frame(data, data + n);
        zel_signal_receive(rx, frame.data(), frame.size());
        if (rx->wsdata.len > ZEL_WSDATA_SIZE || rx->resync < 0 || rx->resync > 2)
            abort();
        data += n;
        size -= n;
    }
    delete rx;
    return 0;
}
