#include "engine/peerparse.h"

#include <stdarg.h>
#include <stdio.h>

#include "engine/peer.h"
#include "engine/platform.h"

void tr_peerLog(const tr_peer_t *peer, const char *fmt, ...)
{
    // 14 characters of address and port, then at most 241 of text.
    char line[14 + 241 + 1];
    int n = snprintf(line, sizeof line, "%08x:%04x ", peer->addr, peer->port);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line + n, sizeof line - (size_t)n, fmt, ap);
    va_end(ap);
    tr_msg(4, "%s", line);
}

// PLACEHOLDER until the wire protocol lands: every peer is ended.
int tr_peerParse(tr_torrent_t *, tr_peer_t *) { return TR_PARSE_CLOSE; }
void tr_peerUpdateInterest(tr_torrent_t *, tr_peer_t *) {}
