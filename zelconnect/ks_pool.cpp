/*
 * Destroys entries that the pool's table removes rather than steals, sockets included.
 */
#include "zelconnect/ks_pool.h"

#include <glib.h>
#include <unistd.h>

void zel_pool_entry_free(void *value)
{
    auto *entry = static_cast<zel_pool_entry_t *>(value);
    if (!entry)
        return;
    // Descriptor 0 is valid; a negative one means no socket.
    if (entry->socket >= 0)
        close(entry->socket);
    g_free(entry);
}
