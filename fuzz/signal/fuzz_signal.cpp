// Fuzzes the signaling client's receive path: the receive buffer, the brace
// scanner with its overrun rule, and the candidate message parser.
//
// An input is a sequence of pieces, each a 2-byte little-endian word and
// then bytes (the last piece takes what is left), given in order to one
// receive state, as the websocket library hands messages over. The word's
// low 14 bits are the length; bit 14 marks a binary message, bit 15 a piece
// that does not end its message. After every piece the buffer must be
// within its 8192 bytes, and no skipping may outlast a message's end; every
// delivered message must be a well-formed record: kind 1, a sender id of 1
// to 31 characters, at least one public candidate, and no candidate that
// can never be a peer (0/8, multicast, 240/4, loopback on a node that is not
// on loopback, port 0).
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
        if (sa.sin_family != AF_INET)
            continue;
        const int cls = zel_candidate_class(ntohl(sa.sin_addr.s_addr));
        if (cls == ZEL_CAND_NEVER || cls == ZEL_CAND_LOOPBACK || sa.sin_port == 0)
            abort();
        if (cls == ZEL_CAND_PUBLIC)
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
        int binary = 0, end = 1;
        if (size >= 2) {
            const unsigned word = (unsigned)data[0] | ((unsigned)data[1] << 8);
            n = word & 0x3fff;
            binary = (word >> 14) & 1;
            end = !(word >> 15);
            data += 2;
            size -= 2;
            if (n > size)
                n = size;
        }
        // An exact-size copy, so that a read past the frame is caught.
        std::vector<char> frame(data, data + n);
        zel_signal_frame(rx, frame.data(), frame.size(), binary, end);
        if (rx->wsdata.len > ZEL_WSDATA_SIZE || rx->resync < 0 || rx->resync > 2 || (end && rx->resync != 0))
            abort();
        data += n;
        size -= n;
    }
    delete rx;
    return 0;
}
