#include "daemon/http.h"

#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <string>

#include "engine/metainfo.h"

namespace {

enum { kSourceFile = 1, kSourceHttp = 2 };

// One download's source and the bytes received but not yet written.
struct kest_download_t {
    int kind;
    FILE *file;          // kind 1
    CURL *easy;          // kind 2
    curl_slist *headers;
    char *data;
    int capacity;
    int filled;
    int running;
    bool stopped;        // ended by kest_http_stop_transfers
};

// Downloads share one multi handle for the life of the process; the lock
// keeps two downloads from driving each other's transfers.
CURLM *g_multi;
std::mutex g_multi_lock;

// Set while the daemon stops: transfers end within about a second.
std::atomic<bool> g_stop{false};

// An answer collected in memory, never beyond the caller's buffer.
struct answer_t {
    std::string text;
    size_t cap;
};

// libcurl's progress callback: a nonzero result ends the transfer.
int end_when_stopped(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return g_stop ? 1 : 0;
}

curl_slist *make_header_list(const char *const *headers)
{
    curl_slist *list = nullptr;
    for (const char *const *p = headers; p && *p; p++) {
        curl_slist *more = curl_slist_append(list, *p);
        if (!more)
            break;
        list = more;
    }
    return list;
}

// Keeps what fits in the caller's buffer; taking less than was offered
// ends the transfer, so a peer that keeps sending cannot grow the process.
size_t collect_answer(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    answer_t *answer = static_cast<answer_t *>(userdata);
    size_t n = size * nmemb;
    size_t room = answer->cap - answer->text.size();
    size_t take = n < room ? n : room;
    try {
        answer->text.append(ptr, take);
    } catch (...) {
        // Out of memory: forget the answer and end the transfer.
        answer->text.clear();
        return 0;
    }
    return take;
}

// libcurl's write callback of downloads: keeps what arrives in the record.
size_t buffer_download(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    kest_download_t *d = static_cast<kest_download_t *>(userdata);
    size_t n = size * nmemb;
    size_t room = (size_t)(d->capacity - d->filled);
    if (room < n) {
        size_t want = (size_t)d->filled + n;
        char *grown = want <= 0x7fffffff ? static_cast<char *>(realloc(d->data, want)) : nullptr;
        if (grown) {
            d->data = grown;
            d->capacity = (int)want;
            room = n;
        } else {
            fprintf(stderr, "callback buffer grow failed\n");
            n = room;
        }
    }
    memcpy(d->data + d->filled, ptr, n);
    d->filled += (int)n;
    return n;
}

void close_download(kest_download_t *d)
{
    if (d->kind == kSourceFile) {
        fclose(d->file);
    } else if (d->easy) {
        curl_multi_remove_handle(g_multi, d->easy);
        curl_easy_cleanup(d->easy);
    }
    curl_slist_free_all(d->headers);
    free(d->data);
    delete d;
}

kest_download_t *open_download(const char *method, const char *url, const char *const *headers, const char *body,
                               long body_len, long connect_timeout_s, long timeout_s)
{
    kest_download_t *d = new kest_download_t();
    d->file = fopen(url, "rb");
    if (d->file) {
        d->kind = kSourceFile;
        return d;
    }
    d->kind = kSourceHttp;
    bool post = strcmp(method, "POST") == 0;
    if (!post && strcmp(method, "GET") != 0) {
        delete d;
        return nullptr;
    }
    d->easy = curl_easy_init();
    if (!d->easy) {
        delete d;
        return nullptr;
    }
    d->headers = make_header_list(headers);
    if (d->headers)
        curl_easy_setopt(d->easy, CURLOPT_HTTPHEADER, d->headers);
    curl_easy_setopt(d->easy, CURLOPT_URL, url);
    curl_easy_setopt(d->easy, CURLOPT_WRITEDATA, d);
    curl_easy_setopt(d->easy, CURLOPT_WRITEFUNCTION, buffer_download);
    curl_easy_setopt(d->easy, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(d->easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(d->easy, CURLOPT_USERAGENT, "libkest");
    curl_easy_setopt(d->easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(d->easy, CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
    curl_easy_setopt(d->easy, CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(d->easy, CURLOPT_NOSIGNAL, 1L);
    // An error page is not the file that was asked for.
    curl_easy_setopt(d->easy, CURLOPT_FAILONERROR, 1L);
    if (post) {
        curl_easy_setopt(d->easy, CURLOPT_POST, 1L);
        curl_easy_setopt(d->easy, CURLOPT_POSTFIELDSIZE, body_len);
        curl_easy_setopt(d->easy, CURLOPT_POSTFIELDS, body);
    }
    if (!g_multi)
        g_multi = curl_multi_init();
    if (!g_multi) {
        close_download(d);
        return nullptr;
    }
    curl_multi_add_handle(g_multi, d->easy);
    curl_multi_perform(g_multi, &d->running);
    if (d->filled == 0 && d->running == 0) {
        printf("file = %p.\n", static_cast<void *>(d->file));
        close_download(d);
        return nullptr;
    }
    return d;
}

// Runs the transfer until at least `wanted` bytes are held, it ends, or
// transfers are stopped.
void fill_download_buffer(kest_download_t *d, int wanted)
{
    while (d->running && d->filled < wanted) {
        if (g_stop) {
            d->stopped = true;
            return;
        }
        fd_set rd, wr, ex;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        FD_ZERO(&ex);
        // Never longer than a second, so a stop is seen soon.
        struct timeval wait = {1, 0};
        long curl_ms = -1;
        curl_multi_timeout(g_multi, &curl_ms);
        if (curl_ms >= 0 && curl_ms < 1000) {
            wait.tv_sec = 0;
            wait.tv_usec = curl_ms * 1000;
        }
        int maxfd = -1;
        CURLMcode mc = curl_multi_fdset(g_multi, &rd, &wr, &ex, &maxfd);
        if (mc != CURLM_OK) {
            fprintf(stderr, "curl_multi_fdset() failed, code %d.\n", (int)mc);
            return;
        }
        int rc = 0;
        if (maxfd == -1)
            usleep(100 * 1000);
        else
            rc = select(maxfd + 1, &rd, &wr, &ex, &wait);
        if (rc != -1)
            curl_multi_perform(g_multi, &d->running);
    }
}

// Takes up to one chunk from the front of the record's buffer.
int take_chunk(kest_download_t *d, char *chunk)
{
    int n = d->filled < KEST_DOWNLOAD_CHUNK ? d->filled : KEST_DOWNLOAD_CHUNK;
    if (n == 0)
        return 0;
    memcpy(chunk, d->data, (size_t)n);
    d->filled -= n;
    if (d->filled == 0) {
        free(d->data);
        d->data = nullptr;
        d->capacity = 0;
    } else {
        memmove(d->data, d->data + n, (size_t)d->filled);
    }
    return n;
}

// Whether an HTTP transfer ended with its whole answer (no error, no
// time-out, not cut short).
bool transfer_succeeded(kest_download_t *d)
{
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(g_multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == d->easy)
            return msg->data.result == CURLE_OK;
    return false;
}

// Copies the source into out, 256 bytes at a time, up to max_bytes. The
// byte count is 64-bit; *complete tells whether the whole answer arrived
// within the limit.
int64_t copy_download(kest_download_t *d, FILE *out, int64_t max_bytes, bool *complete)
{
    int64_t total = 0;
    bool ended = false;  // the source ran dry, as opposed to cut short
    char chunk[KEST_DOWNLOAD_CHUNK];
    for (;;) {
        int n;
        if (d->kind == kSourceFile) {
            n = (int)fread(chunk, 1, sizeof chunk, d->file);
        } else {
            fill_download_buffer(d, KEST_DOWNLOAD_CHUNK);
            n = d->stopped ? 0 : take_chunk(d, chunk);
        }
        printf("nread = %d.\n", n);
        if (n == 0) {
            ended = !d->stopped && (d->kind == kSourceFile ? !ferror(d->file) : true);
            break;
        }
        if (total + n > max_bytes || fwrite(chunk, 1, (size_t)n, out) != (size_t)n)
            break;
        total += n;
    }
    *complete = ended && (d->kind == kSourceFile || transfer_succeeded(d));
    return total;
}

// One download into out_path; see kest_download_file. At most max_bytes are
// written; *complete as for copy_download.
int64_t download_into(const char *method, const char *url, const char *const *headers, const char *body,
                      long body_len, long connect_timeout_s, long timeout_s, const char *out_path,
                      int64_t max_bytes, bool *complete)
{
    *complete = false;
    FILE *out = fopen(out_path, "w+b");
    if (!out)
        return 0;
    kest_http_global_init();
    std::lock_guard<std::mutex> guard(g_multi_lock);
    kest_download_t *d = g_stop ? nullptr
                                : open_download(method, url, headers, body, body_len, connect_timeout_s, timeout_s);
    if (!d) {
        fclose(out);
        return 0;
    }
    int64_t total = copy_download(d, out, max_bytes, complete);
    close_download(d);
    if (fclose(out) != 0)
        *complete = false;
    printf("nread_already = %lld.\n", (long long)total);
    return total;
}

}  // namespace

void kest_http_global_init(void)
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

void kest_http_stop_transfers(int stop)
{
    g_stop = stop != 0;
}

int kest_curl_cmd(const char *method, const char *url, const char *const *headers, const char *body, long body_len,
                  char *out, size_t out_size, long timeout_s)
{
    bool post = strcmp(method, "POST") == 0;
    if (!post && strcmp(method, "GET") != 0)
        return -1;
    kest_http_global_init();
    if (out && out_size)
        out[0] = '\0';
    if (g_stop)
        return 0;
    CURL *easy = curl_easy_init();
    if (!easy)
        return 0;
    curl_slist *list = make_header_list(headers);
    if (list)
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    answer_t answer;
    answer.cap = out && out_size ? out_size - 1 : 0;
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect_answer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, end_when_stopped);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    if (post) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, body_len);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
    }
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(easy, CURLOPT_URL, url);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "libcurl");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_perform(easy);
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (out && out_size) {
        memcpy(out, answer.text.data(), answer.text.size());
        out[answer.text.size()] = '\0';
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(easy);
    return (int)code;
}

int kest_download_file(const char *method, const char *url, const char *const *headers, const char *body,
                       long body_len, long connect_timeout_s, long timeout_s, const char *out_path)
{
    // The count is an int: an answer too large for it is cut there, like a
    // transfer that breaks off.
    bool complete;
    return (int)download_into(method, url, headers, body, body_len, connect_timeout_s, timeout_s, out_path,
                              std::numeric_limits<int>::max(), &complete);
}

int kest_p2p_get_torrent_file(const char *url, const char *path)
{
    // A .torrent file is at most 2 MiB (larger ones are refused anyway);
    // anything but a whole answer within that is removed, so no partial file
    // is taken for the torrent later.
    bool complete;
    int64_t size = download_into("GET", url, nullptr, nullptr, 0, KEST_TORRENT_CONNECT_TIMEOUT,
                                 KEST_TORRENT_TOTAL_TIMEOUT, path, TR_MAX_TORRENT_FILE_SIZE, &complete);
    if (!complete || size <= 0) {
        unlink(path);
        size = 0;
    }
    printf("torrent_file_size: %d\n", (int)size);
    return (int)size;
}
