// The TURN message codec: STUN messages with the magic cookie, read with
// every length checked (ks_turn_parse), their message integrity and the
// long-term key, ChannelData frames, and the writer that builds requests.
// No I/O and no state; the client (transport/ks_turn.h) uses it.
#pragma once
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "common/settings.h"

// --- Messages (no I/O) ---

enum {
    KS_TURN_ALLOCATE = 0x003,
    KS_TURN_REFRESH = 0x004,
    KS_TURN_SEND = 0x006,
    KS_TURN_DATA = 0x007,
    KS_TURN_CREATE_PERMISSION = 0x008,
    KS_TURN_CHANNEL_BIND = 0x009,

    KS_TURN_CLASS_REQUEST = 0x000,
    KS_TURN_CLASS_INDICATION = 0x010,
    KS_TURN_CLASS_SUCCESS = 0x100,
    KS_TURN_CLASS_ERROR = 0x110,

    KS_TURN_TID_LEN = 12,
    KS_TURN_TEXT_MAX = 128,      // realm and nonce, without the terminating zero
    KS_TURN_CHANNEL_FIRST = 0x4000,
    KS_TURN_CHANNEL_LAST = 0x7FFF,
    KS_TURN_PERMISSIONS_MAX = 8, // peer IPs one connection asks the server to let in
    KS_TURN_USER_MAX = KEST_TURN_USER_MAX,  // longest KEST_TURN_USER (and KEST_TURN_PASS) taken
    // The longest request this client builds, so that every request fits
    // whatever username, realm and nonce it carries: the header, USERNAME,
    // REALM and NONCE at their longest, MESSAGE-INTEGRITY, and the largest
    // method part (CreatePermission's XOR-PEER-ADDRESS per permitted IP;
    // Allocate, Refresh and ChannelBind carry less).
    KS_TURN_REQUEST_MAX = 20 + (4 + ((KS_TURN_USER_MAX + 3) & ~3)) + 2 * (4 + ((KS_TURN_TEXT_MAX + 3) & ~3)) + 24
                          + KS_TURN_PERMISSIONS_MAX * 12,
};

// One parsed STUN/TURN message. data points into the parsed buffer.
struct ks_turn_msg_t {
    uint16_t method;
    uint16_t cls;
    uint8_t tid[KS_TURN_TID_LEN];
    int error_code;                  // 0: no ERROR-CODE attribute
    char realm[KS_TURN_TEXT_MAX + 1];
    char nonce[KS_TURN_TEXT_MAX + 1];
    int has_relayed, has_mapped, has_peer, has_lifetime;
    struct sockaddr_in relayed, mapped, peer;
    uint32_t lifetime;
    const uint8_t *data;             // DATA attribute, null when absent
    size_t data_len;
    size_t integrity_at;             // offset of MESSAGE-INTEGRITY, 0 when absent
};

// Parses one datagram as a STUN message with the magic cookie. Every length
// is checked against len. 0 parsed, -1 not a well-formed message.
int ks_turn_parse(const uint8_t *buf, size_t len, ks_turn_msg_t *out);
// 1 when the message's MESSAGE-INTEGRITY matches key (16 bytes), else 0.
int ks_turn_check_integrity(const uint8_t *buf, size_t len, const ks_turn_msg_t *msg, const uint8_t key[16]);
// A ChannelData frame: 0 with the channel and payload, -1 when buf is not one
// (or its length field runs past len).
int ks_turn_parse_channel_data(const uint8_t *buf, size_t len, uint16_t *channel, const uint8_t **payload,
                               size_t *payload_len);
// MD5(user ":" realm ":" pass), the long-term key.
void ks_turn_key(const char *user, const char *realm, const char *pass, uint8_t key[16]);

// What the client builds its messages with.
namespace ks_turn_wire {

const uint32_t MAGIC_COOKIE = 0x2112A442;

const size_t HEADER_LEN = 20;

enum : uint16_t {
    ATTR_MAPPED_ADDRESS = 0x0001,
    ATTR_USERNAME = 0x0006,
    ATTR_MESSAGE_INTEGRITY = 0x0008,
    ATTR_ERROR_CODE = 0x0009,
    ATTR_CHANNEL_NUMBER = 0x000C,
    ATTR_LIFETIME = 0x000D,
    ATTR_XOR_PEER_ADDRESS = 0x0012,
    ATTR_DATA = 0x0013,
    ATTR_REALM = 0x0014,
    ATTR_NONCE = 0x0015,
    ATTR_XOR_RELAYED_ADDRESS = 0x0016,
    ATTR_REQUESTED_TRANSPORT = 0x0019,
    ATTR_XOR_MAPPED_ADDRESS = 0x0020,
};

inline uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

inline uint32_t get32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

inline void put16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)(v >> 8); p[1] = (uint8_t)v; }

inline void put32(uint8_t *p, uint32_t v)
{
    put16(p, (uint16_t)(v >> 16));
    put16(p + 2, (uint16_t)v);
}

// Message writer over a fixed buffer; a write that does not fit marks it bad.
struct writer {
    uint8_t *buf;
    size_t cap;
    size_t len = 0;
    bool bad = false;

    writer(uint8_t *b, size_t c) : buf(b), cap(c) {}

    void header(uint16_t type, const uint8_t tid[KS_TURN_TID_LEN])
    {
        if (cap < HEADER_LEN) {
            bad = true;
            return;
        }
        put16(buf, type);
        put16(buf + 2, 0);
        put32(buf + 4, MAGIC_COOKIE);
        memcpy(buf + 8, tid, KS_TURN_TID_LEN);
        len = HEADER_LEN;
    }
    void attr(uint16_t type, const void *value, size_t vlen)
    {
        size_t padded = (vlen + 3) & ~(size_t)3;
        if (bad || vlen > 0xFFFF || len + 4 + padded > cap) {
            bad = true;
            return;
        }
        put16(buf + len, type);
        put16(buf + len + 2, (uint16_t)vlen);
        if (vlen)
            memcpy(buf + len + 4, value, vlen);
        memset(buf + len + 4 + vlen, 0, padded - vlen);
        len += 4 + padded;
        put16(buf + 2, (uint16_t)(len - HEADER_LEN));
    }
    void attr32(uint16_t type, uint32_t v)
    {
        uint8_t b[4];
        put32(b, v);
        attr(type, b, 4);
    }
    void xor_addr(uint16_t type, const struct sockaddr_in &a)
    {
        uint8_t b[8] = {0, 1};
        put16(b + 2, (uint16_t)(ntohs(a.sin_port) ^ (MAGIC_COOKIE >> 16)));
        put32(b + 4, ntohl(a.sin_addr.s_addr) ^ MAGIC_COOKIE);
        attr(type, b, 8);
    }
    // MESSAGE-INTEGRITY last: the length field counts it before the HMAC.
    void integrity(const uint8_t key[16])
    {
        if (bad || len + 24 > cap) {
            bad = true;
            return;
        }
        put16(buf + 2, (uint16_t)(len + 24 - HEADER_LEN));
        unsigned int out_len = 0;
        uint8_t mac[EVP_MAX_MD_SIZE];
        HMAC(EVP_sha1(), key, 16, buf, len, mac, &out_len);
        put16(buf + len, ATTR_MESSAGE_INTEGRITY);
        put16(buf + len + 2, 20);
        memcpy(buf + len + 4, mac, 20);
        len += 24;
    }
};

inline uint16_t type_of(uint16_t method, uint16_t cls) { return (uint16_t)(method | cls); }

}  // namespace ks_turn_wire
