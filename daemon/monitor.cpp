/*
 * Finds the cache folder in two steps: a small JSON file gives the port, and a GET to that port on
 * the loopback address gives a JSON answer naming the storage folder. The port reader reports
 * failure to its caller, while the folder lookup ends the process, so code after it can rely on a
 * filled buffer.
 */
#include "daemon/monitor.h"

#include <jansson.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/settings.h"
#include "daemon/http.h"
#include "daemon/state.h"

int kest_get_rpc_port_from_monitor(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return -1;
    char buf[KEST_PORT_FILE_MAX];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    if (n == 0)
        return -1;
    json_t *root = json_loadb(buf, n, 0, nullptr);
    if (!root)
        return -1;
    // A root that is no object, or one without the key, gives null here, which the integer test
    // below turns into -1.
    json_t *port = json_object_get(root, "rpc_port");
    // The range is checked on the full value: narrowed to an int first, a
    // number above 32 bits would wrap into a valid port.
    json_int_t value = json_is_integer(port) ? json_integer_value(port) : -1;
    // port is borrowed from root, so its value has to be read before this release.
    json_decref(root);
    return value >= 1 && value <= 65535 ? (int)value : -1;
}

void ks_get_cache_dir(char *dir)
{
    if (dir[0])
        return;
    int port = kest_get_rpc_port_from_monitor(kest_settings()->monitor_port_file);
    if (port <= 0) {
        fprintf(stderr, "cannot get port, exit...\n");
        exit(KEST_EXIT_FAILED_START);
    }
    char url[64];
    snprintf(url, sizeof url, "http://127.0.0.1:%d/method?partition", port);
    const char *headers[] = {"Content-Type: application/json", "Cache-Control: no-cache", nullptr};
    // A longer answer is cut and may still come with status 200; the cut JSON then fails to parse
    // below.
    char answer[KEST_MONITOR_ANSWER_MAX];
    int status = kest_curl_cmd("GET", url, headers, nullptr, 0, answer, sizeof answer, 10);
    if (status != 200) {
        printf("not find server 127.0.0.1:%d !\n", port);
        printf("get url_array = %s\n", url);
        exit(KEST_EXIT_FAILED_START);
    }
    json_error_t err;
    json_t *root = json_loads(answer, 0, &err);
    if (!root) {
        printf("[test]Couldn't parse response: error on line %d: %s\n", err.line, err.text);
        exit(KEST_EXIT_FAILED_START);
    }
    json_t *cache = json_object_get(root, "storage_cache");
    if (!cache) {
        printf("not find %s\n", "storage_cache");
        exit(KEST_EXIT_FAILED_START);
    }
    if (!json_is_string(cache)) {
        printf("not find %s info\n", "storage_cache");
        exit(KEST_EXIT_FAILED_START);
    }
    // A cut folder name would name another folder.
    const char *value = json_string_value(cache);
    // sizeof counts the zero byte, so "/cache" takes 7: in a 1024-byte buffer the value may have
    // at most 1017 bytes.
    if (strlen(value) + sizeof "/cache" > KEST_PATH_MAX || strlen(value) != json_string_length(cache)) {
        printf("not find %s info\n", "storage_cache");
        exit(KEST_EXIT_FAILED_START);
    }
    memset(dir, 0, KEST_PATH_MAX);
    snprintf(dir, KEST_PATH_MAX, "%s/%s", value, "cache");
    printf("\033[0;32;31mcache dir %s \n\033[0m", dir);
    // value points into root, so root is released only after the path has been built.
    json_decref(root);
}
