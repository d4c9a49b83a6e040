// Fuzzes what reads a TURN server's datagrams: the message parser, the
// integrity check, ChannelData framing, and the client's sorting of a
// datagram from its server (answers to its pending requests, Data
// indications, ChannelData). Byte 0 is a switch: bit 0 writes the pending
// request's transaction id into the datagram so that answers reach the
// request handling; bit 1 gives the client a bound channel. The rest is the
// datagram, in a buffer of its exact size so that any read past its end is
// caught.
#include <arpa/inet.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "transport/ks_turn.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

const uint8_t kTid[KS_TURN_TID_LEN] = {'k', 'e', 's', 't', 'F', 'u', 'z', 'z', 'T', 'u', 'r', 'n'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::vector<uint8_t> datagram(data + 1, data + size);
    if ((data[0] & 1) && datagram.size() >= 20)
        memcpy(datagram.data() + 8, kTid, sizeof kTid);

    ks_turn_msg_t m;
    if (ks_turn_parse(datagram.data(), datagram.size(), &m) == 0) {
        check(strlen(m.realm) <= KS_TURN_TEXT_MAX && strlen(m.nonce) <= KS_TURN_TEXT_MAX);
        if (m.data)
            check(m.data >= datagram.data() && m.data + m.data_len <= datagram.data() + datagram.size());
        check(m.error_code == 0 || (m.error_code >= 300 && m.error_code <= 699));
        uint8_t key[16] = {1};
        ks_turn_check_integrity(datagram.data(), datagram.size(), &m, key);
    }
    uint16_t ch;
    const uint8_t *p;
    size_t n;
    if (ks_turn_parse_channel_data(datagram.data(), datagram.size(), &ch, &p, &n) == 0)
        check(p + n <= datagram.data() + datagram.size());

    // The client's own sorting, with a request of each kind pending.
    static ks_turn_t *t;
    if (!t) {
        t = static_cast<ks_turn_t *>(calloc(1, sizeof(ks_turn_t)));
        pthread_mutex_init(&t->lock, nullptr);
    }
    pthread_mutex_t lock = t->lock;
    memset(t, 0, sizeof *t);
    t->lock = lock;
    t->sock = -1;  // what it sends goes nowhere
    t->server.sin_family = AF_INET;
    t->server.sin_addr.s_addr = htonl(0xC6336410);
    t->server.sin_port = htons(3478);
    t->perm_ips[0] = htonl(0xCB007107);
    t->perm_count = 1;
    t->refresh_ms = t->perm_refresh_ms = t->channel_refresh_ms = ~0ull >> 1;
    if (data[0] & 2) {
        t->channel = KS_TURN_CHANNEL_FIRST;
        t->channel_ready = 1;
    }
    const uint16_t methods[] = {KS_TURN_CREATE_PERMISSION, KS_TURN_CHANNEL_BIND, KS_TURN_REFRESH};
    for (int i = 0; i < 3; i++) {
        memcpy(t->pending[i].tid, kTid, sizeof kTid);
        t->pending[i].method = methods[i];
        t->pending[i].tries = 1;
        t->pending[i].next_ms = ~0ull >> 1;
    }
    uint8_t *payload = nullptr;
    size_t payload_len = 0;
    struct sockaddr_in peer;
    int sort = ks_turn_input(t, datagram.data(), datagram.size(), &t->server, 1000, &payload, &payload_len, &peer);
    if (sort == KS_TURN_IN_PAYLOAD)
        check(payload >= datagram.data() && payload + payload_len <= datagram.data() + datagram.size());
    check(strlen(t->nonce) <= KS_TURN_TEXT_MAX);
    return 0;
}
