/*
 * Builds the JSON replies for a controller and sends texts over a socket. The two senders share
 * one sendto helper, while the formatters only return strings and leave sending to their caller.
 * Replies made from printf layouts must pass inserted text through kest_json_escape; the stat
 * reply is built with jansson, which escapes by itself, so its text goes through kest_json_text
 * instead. Using both on one text would escape it twice.
 */
#include "daemon/reply.h"

#include <errno.h>
#include <jansson.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

namespace {

const char kInfoLayout[] = "{\n        \"r\":\"%s\",\n        \"m\":\"%s\"\n        }\n";

int send_text(int sock, const struct sockaddr_in *to, const char *text, size_t len)
{
    // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE. Success
    // means that the socket took the text, not that it arrived.
    ssize_t n = sendto(sock, text, len, MSG_NOSIGNAL, reinterpret_cast<const struct sockaddr *>(to), sizeof *to);
    if (n < 0)
        printf("\33[0;32;31msendto = %d.\n\33[0m", errno);
    return n < 0 ? -1 : 0;
}

}  // namespace

std::string kest_json_escape(const char *text)
{
    std::string out;
    for (const char *p = text; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += (char)c;
        }
    }
    return out;
}

std::string kest_echo_text(const char *text)
{
    // Room for the message's own words around the quoted text.
    const size_t cap = KEST_ECHO_MAX - 64;
    size_t n = strnlen(text, cap);
    // Steps back while the first byte left out is a UTF-8 continuation byte. With a cap of 100 and
    // a three-byte character starting at 99, n goes from 100 to 99 and the whole character is
    // dropped.
    while (n > 0 && n < strlen(text) && ((unsigned char)text[n] & 0xC0) == 0x80)
        n--;
    return std::string(text, n);
}

int kest_send_info(int sock, const struct sockaddr_in *to, const char *message, int flag)
{
    const char *r = flag ? "yes" : "no";
    // The 4 stands for the two "%s" in the layout, which are not sent. What remains after the
    // fixed text and r is the room for the message, measured after escaping.
    size_t room = KEST_INFO_REPLY_MAX - (sizeof kInfoLayout - 1 - 4) - strlen(r);
    std::string escaped = kest_json_escape(message);
    if (escaped.size() > room) {
        // Cut at a character boundary: never inside an escape or a UTF-8
        // sequence, so the reply stays valid JSON.
        size_t cut = 0;
        for (size_t i = 0; i < escaped.size();) {
            size_t len = 1;
            unsigned char c = (unsigned char)escaped[i];
            if (c == '\\')
                len = escaped[i + 1] == 'u' ? 6 : 2;
            else if (c >= 0xC0)
                for (len = 1; i + len < escaped.size() && ((unsigned char)escaped[i + len] & 0xC0) == 0x80; len++)
                    ;
            if (i + len > room)
                break;
            i += len;
            cut = i;
        }
        escaped.resize(cut);
    }
    char reply[KEST_INFO_REPLY_MAX + 1];
    // The cut above keeps n within KEST_INFO_REPLY_MAX, so nothing is truncated and n is the true
    // length to send.
    int n = snprintf(reply, sizeof reply, kInfoLayout, r, escaped.c_str());
    return send_text(sock, to, reply, (size_t)n);
}

int kest_send_ask(int sock, const struct sockaddr_in *to, const char *text)
{
    return send_text(sock, to, text, strlen(text));
}

std::string kest_format_status(kest_status_layout layout, const char *key_text, const tr_stat_t &st)
{
    // Indexed by the value of kest_status_layout, so the order here must match that enum. The
    // first and third label the key "h", the others "f"; beyond that only white space differs. All
    // must take the same five arguments in the same order.
    static const char *const kLayouts[] = {
        "{\n                        \"task_arry\":[\n                        {\n"
        "                            \"r\":\"yes\",\n                            \"h\":\"%s\",\n"
        "                            \"n\":\"%s\",\n                            \"ul\":\"%.2f KB/s\",\n"
        "                            \"dl\":\"%.2f KB/s\",\n                            \"s\":\"%.2f %%\"\n"
        "                        }]\n                    }\n",
        "{\n                        \"task_arry\":[\n                        {\n"
        "                            \"r\":\"yes\",\n                            \"f\":\"%s\",\n"
        "                            \"n\":\"%s\",\n                            \"ul\":\"%.2f KB/s\",\n"
        "                            \"dl\":\"%.2f KB/s\",\n                            \"s\":\"%.2f %%\"\n"
        "                        }]\n                    }\n",
        "{\n                                    \"task_arry\":[\n                                    {\n"
        "                                        \"r\":\"yes\",\n                                        \"h\":\"%s\",\n"
        "                                        \"n\":\"%s\",\n                                        \"ul\":\"%.2f KB/s\",\n"
        "                                        \"dl\":\"%.2f KB/s\",\n                                        \"s\":\"%.2f %%\"\n"
        "                                    }]\n                                }\n",
        "{\n                \"task_arry\":[\n                {\n                    \"r\":\"yes\",\n"
        "                    \"f\":\"%s\",\n                    \"n\":\"%s\",\n"
        "                    \"ul\":\"%.2f KB/s\",\n                    \"dl\":\"%.2f KB/s\",\n"
        "                    \"s\":\"%.2f %%\"\n                    }]\n                }\n",
    };
    std::string key = kest_json_escape(key_text);
    std::string name = kest_json_escape(st.info.name);
    const char *fmt = kLayouts[layout];
    // The first call only measures, so a name of any length fits. The string gets one byte more
    // for the terminating zero, which the last resize drops.
    int n = snprintf(nullptr, 0, fmt, key.c_str(), name.c_str(), st.rateUpload, st.rateDownload,
                     st.progress * 100.0);
    std::string out((size_t)n + 1, '\0');
    snprintf(&out[0], out.size(), fmt, key.c_str(), name.c_str(), st.rateUpload, st.rateDownload,
             st.progress * 100.0);
    out.resize((size_t)n);
    return out;
}

json_t *kest_json_text(const char *text)
{
    json_t *v = json_string(text);
    if (v)
        return v;
    std::string plain(text);
    for (char &c : plain)
        if ((unsigned char)c >= 0x80)
            c = '?';
    return json_string(plain.c_str());
}

const char *kest_state_word(int status)
{
    // An error (storage failed, a start that failed, the tracker's refusal)
    // is what the operator must see first; the "error" text says which.
    if (status & TR_STATUS_ERROR)
        return "error";
    // Checked in the order a torrent moves through them.
    static const struct {
        int bit;
        const char *word;
    } kWords[] = {
        {TR_STATUS_CHECK, "checking"},     {TR_STATUS_DOWNLOAD, "downloading"}, {TR_STATUS_SEED, "seeding"},
        {TR_STATUS_STOPPING, "stopping"}, {TR_STATUS_STOPPED, "stopped"},     {TR_STATUS_INACTIVE, "inactive"},
    };
    // The first entry that shares a bit with status decides; a status of 0 matches none and gives
    // "unknown".
    for (const auto &w : kWords)
        if (status & w.bit)
            return w.word;
    return "unknown";
}

// With n of 0 the reply is still "yes", with an empty "tasks" array. An empty string means that
// jansson could not produce the text.
std::string kest_format_stat(const tr_stat_t *st, int n)
{
    json_t *root = json_object();
    // The _new calls take over the value's reference, so releasing root at the end frees the whole
    // tree. A null value is refused, which leaves its key out.
    json_object_set_new(root, "r", json_string("yes"));
    json_t *tasks = json_array();
    for (int i = 0; i < n; i++) {
        const tr_stat_t &s = st[i];
        char hash[41];
        // Each step's zero byte is overwritten by the next; the last one lands in hash[40].
        for (int k = 0; k < 20; k++)
            snprintf(hash + 2 * k, 3, "%02x", s.info.hash[k]);
        json_t *t = json_object();
        json_object_set_new(t, "h", json_string(hash));
        json_object_set_new(t, "f", kest_json_text(s.info.torrentPath));
        json_object_set_new(t, "n", kest_json_text(s.info.name));
        json_object_set_new(t, "state", json_string(kest_state_word(s.status)));
        json_object_set_new(t, "status", json_integer(s.status));
        // strnlen bounds the copy to the array, even if the text fills it without a zero byte.
        if (s.status & TR_STATUS_ERROR)
            json_object_set_new(t, "error", kest_json_text(std::string(s.error, strnlen(s.error, sizeof s.error)).c_str()));
        // Two decimals, like the "ask" texts; the JSON number keeps scripts
        // from parsing units.
        json_object_set_new(t, "progress", json_real((double)(long long)(s.progress * 10000.0f + 0.5f) / 100.0));
        json_object_set_new(t, "dl", json_real((double)(long long)(s.rateDownload * 100.0f + 0.5f) / 100.0));
        json_object_set_new(t, "ul", json_real((double)(long long)(s.rateUpload * 100.0f + 0.5f) / 100.0));
        json_object_set_new(t, "eta", json_integer(s.eta));
        json_object_set_new(t, "size", json_integer((json_int_t)s.info.totalSize));
        json_object_set_new(t, "downloaded", json_integer((json_int_t)s.downloaded));
        json_object_set_new(t, "uploaded", json_integer((json_int_t)s.uploaded));
        json_t *peers = json_object();
        json_object_set_new(peers, "total", json_integer(s.peersTotal));
        // A peer uploading to this node is one it downloads from; the
        // command handler fills peersDownloading with the peers this node
        // uploads to.
        json_object_set_new(peers, "downloading_from", json_integer(s.peersUploading));
        json_object_set_new(peers, "uploading_to", json_integer(s.peersDownloading));
        json_object_set_new(t, "peers", peers);
        json_object_set_new(t, "seeders", json_integer(s.seeders));
        json_object_set_new(t, "leechers", json_integer(s.leechers));
        json_array_append_new(tasks, t);
    }
    json_object_set_new(root, "tasks", tasks);
    // Twelve digits print 33.34 as it is, without the stray digits of a double's full precision.
    char *text = json_dumps(root, JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_REAL_PRECISION(12));
    std::string out = text ? text : "";
    free(text);
    json_decref(root);
    return out;
}
