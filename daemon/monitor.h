// Asks the device's monitor for the cache directory: its RPC port from the
// port file, then the "partition" method over loopback HTTP.
#pragma once

enum {
    KEST_PORT_FILE_MAX = 63,        // bytes of the port file that are read
    KEST_MONITOR_ANSWER_MAX = 4096, // the monitor's answer is cut to this
};

// The integer "rpc_port" of the port file at path, or -1 when the file
// cannot be opened, is empty, is not JSON, or lacks an integer "rpc_port"
// from 1 to 65535.
int kest_get_rpc_port_from_monitor(const char *path);

// Fills the empty 1024-byte folder buffer with "<storage_cache>/cache" as
// the monitor names it; a buffer that holds a folder is left alone. Any
// failure ends the process with status KEST_EXIT_FAILED_START (a failed
// start).
void ks_get_cache_dir(char *path_dir);
