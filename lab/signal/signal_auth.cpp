/*
 * Loads the secret that announces are checked against and decides whether a token admits an id.
 * Each reader fills its output string only on success. signal_auth_refusal compares the token with
 * the secret itself in shared mode, or with what signal_auth_device_token derives from the secret
 * and the id in fleet mode.
 */
#include "lab/signal/signal_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdio.h>

#include <fstream>
#include <iterator>

namespace {

const size_t MAX_TOKEN = 1024;
const size_t MAX_FLEET_KEY = 4096;

// Whether given equals want, in a time that depends only on want's length,
// so that the answer's timing tells nothing of how much matched.
bool same_secret(const std::string &given, const std::string &want)
{
    // Unequal lengths set diff from the start, so "abcd" fails against "abc" though the loop finds
    // no difference; volatile keeps the compiler from leaving the loop early.
    volatile unsigned char diff = given.size() != want.size();
    for (size_t i = 0; i < want.size(); i++) {
        const unsigned char g = i < given.size() ? (unsigned char)given[i] : 0;
        diff = diff | (unsigned char)(g ^ (unsigned char)want[i]);
    }
    return diff == 0;
}

}  // namespace

bool signal_auth_read_token(const char *path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "kest-signal: cannot read token file \"%s\"\n", path);
        return false;
    }
    std::string line;
    char ch;
    // One byte beyond MAX_TOKEN may enter, so that 1024 bytes and a '\r' still pass once the '\r'
    // is dropped below.
    while (line.size() <= MAX_TOKEN && in.get(ch) && ch != '\n')
        line.push_back(ch);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty() || line.size() > MAX_TOKEN) {
        fprintf(stderr, "kest-signal: token file \"%s\" must start with a line of 1 to %zu bytes\n", path,
                MAX_TOKEN);
        return false;
    }
    *out = line;
    return true;
}

bool signal_auth_read_fleet_key(const char *path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "kest-signal: cannot read fleet key file \"%s\"\n", path);
        return false;
    }
    std::string key;
    char ch;
    // Reads up to 4098 bytes: with 4097, a key of 4096 bytes, a newline and further data would
    // lose its newline below and pass, cut short.
    while (key.size() <= MAX_FLEET_KEY + 1 && in.get(ch))
        key.push_back(ch);
    if (!key.empty() && key.back() == '\n')
        key.pop_back();
    if (key.empty() || key.size() > MAX_FLEET_KEY) {
        fprintf(stderr, "kest-signal: fleet key file \"%s\" must hold 1 to %zu bytes\n", path, MAX_FLEET_KEY);
        return false;
    }
    *out = key;
    return true;
}

std::string signal_auth_device_token(const std::string &key, const std::string &id)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A failed HMAC gives an empty string, which signal_auth_refusal counts as a mismatch.
    if (!HMAC(EVP_sha256(), key.data(), (int)key.size(), reinterpret_cast<const unsigned char *>(id.data()),
              id.size(), mac, &len))
        return std::string();
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < len; i++) {
        // High half first: byte 0xa7 becomes "a7".
        text.push_back(hex[mac[i] >> 4]);
        text.push_back(hex[mac[i] & 15]);
    }
    OPENSSL_cleanse(mac, sizeof mac);
    return text;
}

const char *signal_auth_refusal(const signal_auth &auth, const std::string &id, const std::string &token)
{
    if (auth.mode == SIGNAL_AUTH_NONE)
        return nullptr;
    if (token.empty())
        return "no token";
    if (auth.mode == SIGNAL_AUTH_SHARED)
        return same_secret(token, auth.secret) ? nullptr : "wrong token";
    // Any mode other than none and shared ends up here. The sizes are compared first because
    // CRYPTO_memcmp reads want.size() bytes of both.
    const std::string want = signal_auth_device_token(auth.secret, id);
    // Both are 64 hex digits when the HMAC ran; CRYPTO_memcmp takes the
    // same time whatever matches.
    const bool ok = !want.empty() && token.size() == want.size() &&
                    CRYPTO_memcmp(token.data(), want.data(), want.size()) == 0;
    return ok ? nullptr : "wrong token";
}
