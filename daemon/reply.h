// Replies of the command channel: the information reply, the one-task
// status replies in their fixed layouts, and the escaping and cutting of
// the texts they quote. The command thread and the task threads send them.
#pragma once
#include <netinet/in.h>

#include <jansson.h>

#include <string>

#include "engine/stat.h"

enum {
    KEST_INFO_REPLY_MAX = 255,     // information reply
    KEST_ECHO_MAX = 2048,          // messages that quote received text
};

// The layouts of a one-task status reply.
enum kest_status_layout {
    KEST_STATUS_ASK_HASH,   // "ask" by hash: key "h"
    KEST_STATUS_ASK_FILE,   // "ask" by file: key "f"
    KEST_STATUS_DOWN_HASH,  // "down" of a hash that runs already: key "h"
    KEST_STATUS_DOWN_FILE,  // "down" of a file whose hash runs already: key "f"
};

// {"r":"yes"|"no","m":message} in the house layout, at most 255 bytes: a
// longer message is cut (at a character boundary) so the layout stays whole.
int kest_send_info(int sock, const struct sockaddr_in *to, const char *message, int flag);

// Sends text as it is (without its zero byte).
int kest_send_ask(int sock, const struct sockaddr_in *to, const char *text);

// A one-task status reply: `key_text` is the hash text or path as the
// request gave it, `st` the torrent's status record.
std::string kest_format_status(kest_status_layout layout, const char *key_text, const tr_stat_t &st);

// The "stat" reply: {"r":"yes","tasks":[...]} with, for each record, its
// hash, file, name, state word, status bits, progress (percent), rates
// (KiB/s), size, peer counts (connected, downloading from, uploading to),
// seeders and leechers. Compact JSON; a node holds at most a few tasks, so
// it fits one datagram.
std::string kest_format_stat(const tr_stat_t *st, int n);

// The word for a torrent's status bits: "error" whenever the error bit is
// set, else "checking", "downloading", "seeding", "stopping", "stopped",
// "inactive"; "unknown" for none of them.
const char *kest_state_word(int status);

// A JSON string of text; bytes that are not valid UTF-8 become '?', so one
// odd path cannot make a whole reply unprintable.
json_t *kest_json_text(const char *text);

// Text fit for the inside of a JSON string: quote, backslash and control
// characters escaped. Plain texts come out unchanged.
std::string kest_json_escape(const char *text);

// Cuts received text to fit a 2048-byte message buffer.
std::string kest_echo_text(const char *text);
