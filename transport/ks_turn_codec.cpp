// The TURN message codec (transport/ks_turn_codec.h).
#include "transport/ks_turn_codec.h"

#include <openssl/crypto.h>
#include <stdio.h>

using namespace ks_turn_wire;

namespace {

int read_xor_addr(const uint8_t *v, uint16_t vlen, struct sockaddr_in *out)
{
    // IPv4 only; an IPv6 address is not one this node can use.
    if (vlen != 8 || v[1] != 1)
        return -1;
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons((uint16_t)(get16(v + 2) ^ (MAGIC_COOKIE >> 16)));
    out->sin_addr.s_addr = htonl(get32(v + 4) ^ MAGIC_COOKIE);
    return 0;
}

int read_text(const uint8_t *v, uint16_t vlen, char out[KS_TURN_TEXT_MAX + 1])
{
    if (vlen > KS_TURN_TEXT_MAX)
        return -1;
    memcpy(out, v, vlen);
    out[vlen] = '\0';
    // An embedded zero would make the key differ from what the server computes.
    return strlen(out) == vlen ? 0 : -1;
}

}  // namespace

int ks_turn_parse(const uint8_t *buf, size_t len, ks_turn_msg_t *out)
{
    memset(out, 0, sizeof *out);
    if (!buf || len < HEADER_LEN || (buf[0] & 0xC0) != 0 || get32(buf + 4) != MAGIC_COOKIE)
        return -1;
    uint16_t type = get16(buf);
    out->cls = type & 0x110;
    out->method = (uint16_t)((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
    memcpy(out->tid, buf + 8, KS_TURN_TID_LEN);
    size_t body = get16(buf + 2);
    if ((body & 3) != 0 || body > len - HEADER_LEN)
        return -1;
    size_t at = HEADER_LEN;
    size_t end = HEADER_LEN + body;
    while (at < end) {
        if (end - at < 4)
            return -1;
        uint16_t atype = get16(buf + at);
        uint16_t alen = get16(buf + at + 2);
        size_t padded = ((size_t)alen + 3) & ~(size_t)3;
        if (padded > end - at - 4)
            return -1;
        const uint8_t *v = buf + at + 4;
        // Attributes after MESSAGE-INTEGRITY are not covered by it; only
        // FINGERPRINT may follow, and it tells nothing we use.
        if (out->integrity_at && atype != 0x8028)
            return -1;
        switch (atype) {
        case ATTR_XOR_RELAYED_ADDRESS:
            out->has_relayed = read_xor_addr(v, alen, &out->relayed) == 0;
            break;
        case ATTR_XOR_MAPPED_ADDRESS:
            out->has_mapped = read_xor_addr(v, alen, &out->mapped) == 0;
            break;
        case ATTR_XOR_PEER_ADDRESS:
            // Several in a request; in what we receive one is enough.
            if (!out->has_peer)
                out->has_peer = read_xor_addr(v, alen, &out->peer) == 0;
            break;
        case ATTR_LIFETIME:
            if (alen != 4)
                return -1;
            out->lifetime = get32(v);
            out->has_lifetime = 1;
            break;
        case ATTR_DATA:
            out->data = v;
            out->data_len = alen;
            break;
        case ATTR_ERROR_CODE:
            if (alen < 4)
                return -1;
            out->error_code = (v[2] & 7) * 100 + v[3];
            if (out->error_code < 300 || out->error_code > 699)
                return -1;
            break;
        case ATTR_REALM:
            if (read_text(v, alen, out->realm) != 0)
                return -1;
            break;
        case ATTR_NONCE:
            if (read_text(v, alen, out->nonce) != 0)
                return -1;
            break;
        case ATTR_MESSAGE_INTEGRITY:
            if (alen != 20)
                return -1;
            out->integrity_at = at;
            break;
        default:
            break;
        }
        at += 4 + padded;
    }
    return 0;
}

int ks_turn_check_integrity(const uint8_t *buf, size_t len, const ks_turn_msg_t *msg, const uint8_t key[16])
{
    size_t at = msg->integrity_at;
    if (!at || at < HEADER_LEN || at + 24 > len)
        return 0;
    // The HMAC covers the header with its length set to end at the
    // integrity attribute, and everything before that attribute.
    uint8_t head[HEADER_LEN];
    memcpy(head, buf, HEADER_LEN);
    put16(head + 2, (uint16_t)(at + 24 - HEADER_LEN));
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    // Answers are small: the covered bytes are put together in one buffer.
    if (at > 1024)
        return 0;
    uint8_t covered[1024];
    memcpy(covered, head, HEADER_LEN);
    memcpy(covered + HEADER_LEN, buf + HEADER_LEN, at - HEADER_LEN);
    HMAC(EVP_sha1(), key, 16, covered, at, mac, &mac_len);
    return mac_len == 20 && CRYPTO_memcmp(mac, buf + at + 4, 20) == 0;
}

int ks_turn_parse_channel_data(const uint8_t *buf, size_t len, uint16_t *channel, const uint8_t **payload,
                               size_t *payload_len)
{
    if (!buf || len < 4)
        return -1;
    uint16_t ch = get16(buf);
    uint16_t n = get16(buf + 2);
    if (ch < KS_TURN_CHANNEL_FIRST || ch > KS_TURN_CHANNEL_LAST || (size_t)n > len - 4)
        return -1;
    *channel = ch;
    *payload = buf + 4;
    *payload_len = n;
    return 0;
}

void ks_turn_key(const char *user, const char *realm, const char *pass, uint8_t key[16])
{
    char text[3 * 130];
    int n = snprintf(text, sizeof text, "%s:%s:%s", user, realm, pass);
    unsigned int out_len = 0;
    EVP_Digest(text, (size_t)(n < (int)sizeof text ? n : (int)sizeof text - 1), key, &out_len, EVP_md5(), nullptr);
    // The password's bytes do not outlive the call.
    OPENSSL_cleanse(text, sizeof text);
}
