/*
 * Turns a node's JSON reply into task records, and each record into one line of text for the
 * terminal. Two parsers read two reply layouts: one carries rates as text with a unit, the other
 * as JSON numbers along with state, peer counts and size. Both clear the caller's list first and
 * fill it completely or leave it empty, so a bad item never yields a partial list. The line
 * builder then works from the record alone plus a total size given by the caller, and fields a
 * reply lacked keep defaults that it shows as unknown or works around.
 */
#include "tools/kestctl/watch.h"

#include <jansson.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const int kBarWidth = 20;

// "12.34 KB/s" or "56.78 %" into its number; false when it does not start
// with one.
bool leading_number(json_t *value, double *out)
{
    // A missing key arrives here as null, which also fails this test.
    if (!json_is_string(value))
        return false;
    const char *text = json_string_value(value);
    char *end = nullptr;
    double v = strtod(text, &end);
    // strtod leaves end at the start when it converted nothing. Whatever follows the number, such
    // as the unit, is ignored.
    if (end == text)
        return false;
    *out = v;
    return true;
}

std::string text_of(json_t *value) { return json_is_string(value) ? json_string_value(value) : ""; }

std::string bar(double percent)
{
    double p = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    // Rounds down, so the bar is full only at 100: 57 % gives 11 marks and 9 dashes, 99.9 % still
    // only 19 marks.
    int full = (int)(p * kBarWidth / 100.0);
    return std::string((size_t)full, '#') + std::string((size_t)(kBarWidth - full), '-');
}

// What the reply lets us tell: content complete, data coming in, or neither.
const char *state_of(const kest_watch_task &t)
{
    // The returned pointer may point into t.state, so it is good only while the task lives
    // unchanged.
    if (!t.state.empty())
        return t.state.c_str();
    if (t.percent >= 100.0)
        return "seeding";
    return t.dl > 0 ? "downloading" : "waiting";
}

std::string time_left(const kest_watch_task &t, int64_t totalBytes)
{
    // Tested before size and rate, since a complete task may have an unknown size and no download
    // rate.
    if (t.percent >= 100.0)
        return "done";
    if (totalBytes < 0 || t.dl <= 0)
        return "?";
    double left = (double)totalBytes * (100.0 - t.percent) / 100.0;
    // dl is in KiB/s, hence the 1024. With 1 GiB in total, 75 % done and 512 KiB/s, 268435456
    // bytes are left, which takes 512 s and prints as 0:08:32.
    double seconds = left / (t.dl * 1024.0);
    if (seconds > 359999)  // over 99 hours: the rate says little
        return "?";
    long s = (long)(seconds + 0.5);
    char buf[32];
    snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

}  // namespace

int kest_watch_parse(const char *reply, std::vector<kest_watch_task> *tasks)
{
    tasks->clear();
    json_t *root = reply ? json_loads(reply, 0, nullptr) : nullptr;
    if (!root)
        return KEST_WATCH_BAD_REPLY;
    int rc = KEST_WATCH_BAD_REPLY;
    json_t *list = json_object_get(root, "task_arry");
    const char *m = json_string_value(json_object_get(root, "m"));
    if (json_is_array(list)) {
        // An empty array also ends here, with an empty list; the other parser reports that as no
        // tasks.
        rc = KEST_WATCH_TASKS;
        size_t i;
        json_t *item;
        json_array_foreach(list, i, item) {
            kest_watch_task t;
            t.file = text_of(json_object_get(item, "f"));
            t.name = text_of(json_object_get(item, "n"));
            if (!json_is_object(item) || !leading_number(json_object_get(item, "ul"), &t.ul)
                || !leading_number(json_object_get(item, "dl"), &t.dl)
                || !leading_number(json_object_get(item, "s"), &t.percent)) {
                rc = KEST_WATCH_BAD_REPLY;
                tasks->clear();
                break;
            }
            tasks->push_back(t);
        }
    } else if (m && strcmp(m, "Undiscovered task nothing") == 0) {
        rc = KEST_WATCH_NO_TASKS;
    }
    // The string m belongs to root, so root is released only after the comparison. The tasks hold
    // their own copies.
    json_decref(root);
    return rc;
}

int kest_watch_parse_stat(const char *reply, std::vector<kest_watch_task> *tasks)
{
    tasks->clear();
    json_t *root = reply ? json_loads(reply, 0, nullptr) : nullptr;
    if (!root)
        return KEST_WATCH_BAD_REPLY;
    int rc = KEST_WATCH_BAD_REPLY;
    json_t *list = json_object_get(root, "tasks");
    const char *r = json_string_value(json_object_get(root, "r"));
    const char *m = json_string_value(json_object_get(root, "m"));
    if (json_is_array(list) && r && strcmp(r, "yes") == 0) {
        rc = json_array_size(list) ? KEST_WATCH_TASKS : KEST_WATCH_NO_TASKS;
        size_t i;
        json_t *item;
        json_array_foreach(list, i, item) {
            kest_watch_task t;
            json_t *peers = json_object_get(item, "peers");
            json_t *total = json_object_get(peers, "total"), *from = json_object_get(peers, "downloading_from"),
                   *to = json_object_get(peers, "uploading_to"), *size = json_object_get(item, "size");
            json_t *ul = json_object_get(item, "ul"), *dl = json_object_get(item, "dl"),
                   *progress = json_object_get(item, "progress");
            // Jansson's lookups pass null through, so a missing "peers" object shows up here as
            // three missing counts. Rates and progress may be integers or reals, but counts must
            // be integers.
            if (!json_is_object(item) || !json_is_number(ul) || !json_is_number(dl) || !json_is_number(progress)
                || !json_is_integer(total) || !json_is_integer(from) || !json_is_integer(to)) {
                rc = KEST_WATCH_BAD_REPLY;
                tasks->clear();
                break;
            }
            t.file = text_of(json_object_get(item, "f"));
            t.name = text_of(json_object_get(item, "n"));
            t.state = text_of(json_object_get(item, "state"));
            t.error = text_of(json_object_get(item, "error"));
            t.ul = json_number_value(ul);
            t.dl = json_number_value(dl);
            t.percent = json_number_value(progress);
            // Size is optional: without it the task is still accepted, and -1 marks it unknown.
            t.size = json_is_integer(size) ? (int64_t)json_integer_value(size) : -1;
            t.peers = (int)json_integer_value(total);
            t.downloadingFrom = (int)json_integer_value(from);
            t.uploadingTo = (int)json_integer_value(to);
            tasks->push_back(t);
        }
    } else if (r && strcmp(r, "no") == 0 && m && strcmp(m, "Unrecognized commands") == 0) {
        rc = KEST_WATCH_UNKNOWN_COMMAND;
    }
    json_decref(root);
    return rc;
}

std::string kest_watch_line(const kest_watch_task &t, int64_t totalBytes)
{
    // Peers: connected (downloading from / uploading to).
    char peers[64] = "?";
    // Testing one count is enough, because the parser sets all three together or none.
    if (t.peers >= 0)
        snprintf(peers, sizeof peers, "%d (%d/%d)", t.peers, t.downloadingFrom, t.uploadingTo);
    char buf[512];
    snprintf(buf, sizeof buf, "%-24.24s [%s] %6.2f %%  dl %9.2f KB/s  ul %9.2f KB/s  peers %-11s %-11s left %s",
             t.name.c_str(), bar(t.percent).c_str(), t.percent, t.dl, t.ul, peers, state_of(t),
             time_left(t, totalBytes).c_str());
    std::string line = buf;
    // Appended to the string rather than formatted into buf, so a long error text is not cut at
    // the buffer's size.
    if (!t.error.empty()) {
        // The text names paths from the torrent: no control character of it
        // reaches the terminal.
        line += "  ";
        // The cast keeps bytes from 0x80 up, such as UTF-8 text, from counting as negative and
        // turning into '?' where char is signed.
        for (char c : t.error)
            line += ((unsigned char)c < 0x20 || c == 0x7f) ? '?' : c;
    }
    return line;
}
