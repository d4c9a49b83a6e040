// Who may announce which id on kest-signal: anyone, holders of one shared
// token, or devices holding their own token derived from a fleet key.
#pragma once
#include <string>

enum signal_auth_mode { SIGNAL_AUTH_NONE = 0, SIGNAL_AUTH_SHARED = 1, SIGNAL_AUTH_FLEET = 2 };

struct signal_auth {
    int mode = SIGNAL_AUTH_NONE;
    std::string secret;  // the shared token, or the fleet key
};

// The shared token: a file's first line without its line end (1 to 1024
// bytes). False, with the reason on standard error (never the token), when
// the file cannot serve.
bool signal_auth_read_token(const char *path, std::string *out);

// The fleet key: a file's bytes less one trailing newline (1 to 4096 bytes).
bool signal_auth_read_fleet_key(const char *path, std::string *out);

// A device's token under a fleet key: the lowercase hex HMAC-SHA256 of its id.
std::string signal_auth_device_token(const std::string &key, const std::string &id);

// Null when an announce of id with token is admitted; otherwise why not
// ("no token" or "wrong token"), for the log.
const char *signal_auth_refusal(const signal_auth &auth, const std::string &id, const std::string &token);
