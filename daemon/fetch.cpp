#include "daemon/fetch.h"

#include <jansson.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "daemon/http.h"

namespace {

enum { kApiAnswerMax = 4096, kApiTimeoutS = 10 };

// One .torrent to fetch and the requests waiting for it.
struct fetch_job {
    std::string hash;
    std::string path;
    std::vector<void *> waiters;
    kest_fetch_done_fn done;
};

// The worker and its queue; everything but the worker handle is guarded by
// lock. A job is "current" from the moment the worker takes it until its
// file is final, so a request for the same file joins it rather than
// reading a half-written file.
struct fetch_worker {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::unique_ptr<fetch_job>> waiting;
    std::unique_ptr<fetch_job> current;
    std::thread thread;
    bool stopping = false;
};

// Never destroyed: a process that ends with exit() while the worker waits
// must not destroy a running thread's handle.
fetch_worker &worker()
{
    static fetch_worker *w = new fetch_worker;
    return *w;
}

fetch_job *job_for(fetch_worker &w, const char *path)
{
    if (w.current && w.current->path == path)
        return w.current.get();
    for (auto &job : w.waiting)
        if (job->path == path)
            return job.get();
    return nullptr;
}

// Asks the API service for the URL of the .torrent file of hash, and
// fetches it into path. Null on success, else the reply text; a failed
// fetch leaves no file.
const char *fetch_torrent_by_hash(const char *hash, const char *path)
{
    char url[512];
    snprintf(url, sizeof url, "http://%s/v4/node/torrent/%s", kest_settings()->api_host, hash);
    printf("url_buf = %s.\n", url);
    const char *headers[] = {"Content-Type: application/json", "Cache-Control: no-cache", nullptr};
    char answer[kApiAnswerMax];
    int status = kest_curl_cmd("GET", url, headers, nullptr, 0, answer, sizeof answer, kApiTimeoutS);
    if (status != 200) {
        printf("retcode = %d.\n", status);
        return "Unable to obtain torrent file";
    }
    json_t *root = json_loads(answer, 0, nullptr);
    json_t *torrent = root ? json_object_get(root, "torrent") : nullptr;
    if (!torrent) {
        json_decref(root);
        return "Unable to obtain torrent file";
    }
    printf("t_info->file_torrent = %s.\n", path);
    const char *link = json_is_string(torrent) ? json_string_value(torrent) : "";
    // Only an http:// URL is fetched: an answer naming a local path would
    // otherwise copy any readable file of the device into the folder.
    bool fetched = strncmp(link, "http://", 7) == 0 && kest_p2p_get_torrent_file(link, path) > 0;
    json_decref(root);
    if (!fetched) {
        unlink(path);
        return "download torrent file fail";
    }
    return nullptr;
}

void tell(const fetch_job &job, const char *failure)
{
    job.done(job.hash.c_str(), job.waiters.data(), (int)job.waiters.size(), failure);
}

void run_worker()
{
    fetch_worker &w = worker();
    std::unique_lock<std::mutex> g(w.lock);
    for (;;) {
        w.wake.wait(g, [&w] { return w.stopping || !w.waiting.empty(); });
        if (w.stopping)
            break;
        w.current = std::move(w.waiting.front());
        w.waiting.pop_front();
        const std::string hash = w.current->hash, path = w.current->path;
        g.unlock();
        const char *failure = fetch_torrent_by_hash(hash.c_str(), path.c_str());
        g.lock();
        // From here the file is final: later requests look at it themselves.
        std::unique_ptr<fetch_job> done = std::move(w.current);
        g.unlock();
        tell(*done, failure);
        g.lock();
    }
    std::deque<std::unique_ptr<fetch_job>> left;
    left.swap(w.waiting);
    g.unlock();
    for (auto &job : left)
        tell(*job, "Later try!");
}

}  // namespace

int kest_fetch_join(const char *path, void *waiter)
{
    fetch_worker &w = worker();
    std::lock_guard<std::mutex> g(w.lock);
    fetch_job *job = job_for(w, path);
    if (!job)
        return 0;
    if (job->waiters.size() >= KEST_FETCH_WAITERS_MAX)
        return -1;
    job->waiters.push_back(waiter);  // capacity reserved when the job was made
    return 1;
}

int kest_fetch_queue(const char *hash, const char *path, void *waiter, kest_fetch_done_fn done)
{
    fetch_worker &w = worker();
    std::lock_guard<std::mutex> g(w.lock);
    if (w.stopping || w.waiting.size() >= KEST_FETCH_QUEUE_MAX)
        return -1;
    try {
        auto job = std::make_unique<fetch_job>();
        job->hash = hash;
        job->path = path;
        job->waiters.reserve(KEST_FETCH_WAITERS_MAX);
        job->waiters.push_back(waiter);
        job->done = done;
        if (!w.thread.joinable()) {
            w.thread = std::thread(run_worker);
            pthread_setname_np(w.thread.native_handle(), "kest_fetch");
        }
        w.waiting.push_back(std::move(job));
    } catch (const std::exception &) {
        // No memory or no thread: the request is refused like a full queue.
        return -1;
    }
    w.wake.notify_one();
    return 0;
}

void kest_fetch_stop(void)
{
    fetch_worker &w = worker();
    std::thread running;
    {
        std::lock_guard<std::mutex> g(w.lock);
        if (!w.thread.joinable())
            return;
        w.stopping = true;
        running = std::move(w.thread);
    }
    w.wake.notify_all();
    running.join();
    std::lock_guard<std::mutex> g(w.lock);
    w.stopping = false;
}
