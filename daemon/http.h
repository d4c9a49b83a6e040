// The daemon's HTTP client on libcurl: requests whose answer fits in memory
// (kest_curl_cmd), downloads streamed into a file (kest_download_file) and
// the .torrent fetch on top of them.
#pragma once
#include <stddef.h>

enum {
    KEST_DOWNLOAD_CHUNK = 256,         // bytes moved to the output file at a time
    KEST_TORRENT_CONNECT_TIMEOUT = 30,
    KEST_TORRENT_TOTAL_TIMEOUT = 60,
};

// libcurl's global set-up, once per process. Call before other threads use
// libcurl; later calls do nothing.
void kest_http_global_init(void);

// While stop is nonzero, transfers in progress end within about a second
// (as failures) and new ones fail at once. The daemon sets it when it
// stops, so a slow server cannot hold up the stop; tests clear it again.
void kest_http_stop_transfers(int stop);

// Sends one request ("GET" or "POST"; body and body_len used for POST) with
// the null-terminated header lines and a total time-out in seconds. The
// answer body is copied into out (cut to out_size - 1) with a zero byte; the
// transfer ends once out is full. Returns the HTTP status, 0 when no answer
// came, -1 for another method.
int kest_curl_cmd(const char *method, const char *url, const char *const *headers, const char *body, long body_len,
                  char *out, size_t out_size, long timeout_s);

// Streams url (or, when url names a readable local file, that file) into
// out_path, 256 bytes at a time. Answers with an HTTP error status count as
// failed. Returns the bytes written (a transfer that breaks off keeps what
// came, at most INT_MAX bytes); 0 when the output cannot be created or the
// source cannot be opened.
int kest_download_file(const char *method, const char *url, const char *const *headers, const char *body,
                       long body_len, long connect_timeout_s, long timeout_s, const char *out_path);

// GETs a .torrent file into path; returns its size in bytes, or 0 on
// failure: anything but the whole answer of at most 2 MiB (error, time-out,
// stop, a larger answer) leaves no file at path.
int kest_p2p_get_torrent_file(const char *url, const char *path);
