#include "engine/bridge.h"

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "engine/accept.h"
#include "engine/fdcache.h"
#include "engine/net.h"
#include "engine/peer.h"
#include "engine/peerparse.h"
#include "engine/peerpulse.h"
#include "engine/ratecontrol.h"
#include "engine/torrent.h"
#include "zelconnect/zelconnect.h"

namespace {

// Every link the engine has made and not yet freed, and who is inside which
// torrent or handle. One leaf lock guards it all; callbacks hold it only to
// read or change these words, never while they wait for another lock.
struct registry {
    std::mutex lock;
    std::condition_variable changed;
    std::unordered_set<ks_peerlink_t *> links;
    std::unordered_map<const tr_torrent_t *, int> inside;  // callbacks inside each torrent
    int handleUsers = 0;   // ks_acceptLoop calls inside the handle
};

// Never destroyed: the library's threads may still call back while the
// process ends.
registry &reg()
{
    static registry *r = new registry;
    return *r;
}

// Events of a failed connect or a lost connection. 256 is not among the
// library's named events but is taken as a failure all the same.
bool is_failure_event(int event)
{
    return event == ZEL_EVENT_ERROR || event == ZEL_EVENT_REFUSED || event == ZEL_EVENT_TIMEOUT || event == 256;
}

// The torrent a link names, entered (counted) so that it is not freed until
// the entry ends; tor is null when the torrent is closed, or, with
// onlyWithPeer, when the link no longer names a peer.
class torrent_entry {
public:
    torrent_entry(ks_peerlink_t *link, bool onlyWithPeer)
    {
        std::lock_guard<std::mutex> g(reg().lock);
        if (link->tor && (link->peer || !onlyWithPeer)) {
            tor = link->tor;
            reg().inside[tor]++;
        }
    }
    ~torrent_entry()
    {
        if (!tor)
            return;
        std::lock_guard<std::mutex> g(reg().lock);
        auto it = reg().inside.find(tor);
        if (--it->second == 0) {
            reg().inside.erase(it);
            reg().changed.notify_all();
        }
    }
    torrent_entry(const torrent_entry &) = delete;
    torrent_entry &operator=(const torrent_entry &) = delete;
    tr_torrent_t *tor = nullptr;
};

// The accept thread's handle (gg_h), entered so that tr_close waits for it.
class handle_entry {
public:
    handle_entry()
    {
        std::lock_guard<std::mutex> g(reg().lock);
        h = gg_h.load();
        if (h)
            reg().handleUsers++;
    }
    ~handle_entry()
    {
        if (!h)
            return;
        std::lock_guard<std::mutex> g(reg().lock);
        if (--reg().handleUsers == 0)
            reg().changed.notify_all();
    }
    handle_entry(const handle_entry &) = delete;
    handle_entry &operator=(const handle_entry &) = delete;
    tr_handle_t *h = nullptr;
};

// The peer the link names, when it still holds conn. Called with the
// torrent's lock held: a peer is destroyed only under that lock, so the one
// returned stays alive until the caller releases it.
tr_peer_t *linked_peer(ks_peerlink_t *link, zel_connect_t *conn)
{
    std::lock_guard<std::mutex> g(reg().lock);
    tr_peer_t *peer = link->peer;
    return peer && peer->zel.load() == conn ? peer : nullptr;
}

// The linked peer takes the connection; for a failure it is also marked
// failed, so that its next pulse removes it (and disconnects conn). False
// when the link names no peer any more.
bool give_connection(ks_peerlink_t *link, zel_connect_t *conn, bool failed)
{
    std::lock_guard<std::mutex> g(reg().lock);
    tr_peer_t *peer = link->peer;
    if (!peer)
        return false;
    if (failed) {
        zel_connect_t *none = nullptr;
        peer->zel.compare_exchange_strong(none, conn);
        peer->connecting = PEER_CONNECT_FAILED;
    } else {
        peer->zel = conn;
    }
    return true;
}

// True for the one caller that is to disconnect the connection of a link
// whose peer is gone: a watchdog time-out can come for a connection whose
// peer's removal has just disconnected it.
bool claim_close(ks_peerlink_t *link)
{
    std::lock_guard<std::mutex> g(reg().lock);
    if (link->peer || link->closing)
        return false;
    link->closing = 1;
    return true;
}

// Hands a delivery (possibly empty: what waits in the buffer is parsed
// too) to its peer, then runs the peer's exchange step: this thread is the
// peer's one driver. Removes the peer when the parser says so.
void drive(tr_torrent_t *tor, tr_peer_t *peer, const char *data, int length)
{
    if (tr_peerIndex(tor, peer) < 0 || peer->carrier != &ks_peerCarrier || peer->status < PEER_STATUS_HANDSHAKE)
        return;
    // While another thread is inside storage a broken peer is only marked
    // failed, for the next pulse (tr_peerDrop).
    tr_peerEndTurn(tor, peer, ks_peerRead(tor, peer, data, length) != 0);
}

// ---- the carrier ---------------------------------------------------------------

enum {
    MAX_SEND = 1024,  // each library message at most this much (one KCP segment)
};

// ks_netSend scrambles in place, so each piece goes out from a copy and
// bytes still unsent stay plain.
uint32_t library_send(tr_peer_t *peer, const uint8_t *data, int length)
{
    uint8_t chunk[MAX_SEND];
    const int n = length < MAX_SEND ? length : MAX_SEND;
    memcpy(chunk, data, (size_t)n);
    return ks_netSend(peer->zel, chunk, n);
}

int library_ready(const tr_peer_t *peer)
{
    return peer->zel.load() != nullptr;
}

void library_wake(tr_peer_t *peer)
{
    zel_wake(peer->zel.load());
}

// Rate x RTT in blocks (zel_connect_request_depth), from the download rate
// since the handshake (the meter divides by its whole 30 s) and the path's
// srtt. Blocks are counted at their largest size: a torrent of smaller pieces
// asks for a little less than rate x RTT.
int library_request_depth(const tr_peer_t *peer)
{
    if (zel_requests_most() <= TR_PEER_MAX_IN_REQUESTS || peer->connectedDate == 0)
        return TR_PEER_MAX_IN_REQUESTS;
    uint64_t age = tr_peerNow() - peer->connectedDate;
    if (age < 1000)
        age = 1000;
    if (age > 30000)
        age = 30000;
    double rate = (double)tr_rcRate(peer->download) * 1024.0 * 30000.0 / (double)age;
    return zel_connect_request_depth(peer->zel.load(), rate, TR_BLOCK_SIZE_MAX);
}

// Library callbacks that still hold a link to this peer must not reach it;
// its connection is disconnected once.
void library_close(tr_peer_t *peer)
{
    zel_connect_t *conn = ks_bridgePeerGone(peer);
    if (conn && peer->status > PEER_STATUS_IDLE)
        zel_disconnect(conn);
}

// Starts a connection-library connect to the node named in the peer's id.
// 1: the peer stays at index i (possibly marked failed).
int library_connect(tr_torrent_t *tor, int i)
{
    tr_peer_t *peer = tor->peers[i];
    if (tr_fdSocketWillCreate(tor->fdCache, 0) != 0)
        return 1;  // no descriptor now; a later pulse tries again
    kest_connecting_lockLock(tor->fdCache);
    if (kest_thread_run) {
        kest_connecting_lockUnlock(tor->fdCache);
        tr_fdSocketClosed(tor->fdCache, 0);
        return tr_peerDrop(tor, i) ? 0 : 1;
    }
    kest_thread_run = 1;
    peer->connecting = PEER_CONNECT_UNDERWAY;
    kest_connecting_lockUnlock(tor->fdCache);

    char name[18];
    tr_peerNodeName(peer->id, name);
    ks_peerlink_t *link = ks_linkNew(tor, peer);
    int rc = 1;
    if (link)
        // The data and close callbacks from the start: the library may close
        // the record before it is up (a replaced watchdog entry), and only
        // the close callback then frees the link and fails the peer.
        rc = zel_connect_cbs(ks_get_ctx(), name, ZEL_PROTOCOL_KCP, 1, ks_conn_callback,
                             ks_recv_data, ks_close_connect, link, 0);
    tor->connectcount++;
    peer->connectCounted = 1;
    peer->status = PEER_STATUS_CONNECTING;
    // A failure reported by the library meanwhile (2) must stay.
    int underway = PEER_CONNECT_UNDERWAY;
    peer->connecting.compare_exchange_strong(underway, PEER_CONNECT_STARTED);
    kest_connecting_lockLock(tor->fdCache);
    kest_thread_run = 0;
    kest_connecting_lockUnlock(tor->fdCache);
    if (rc != 0) {
        // Not started, so no callback will come: the link is ours to free
        // and the peer goes at the next pulse.
        printf("connect %s not started (%d)\n", name, rc);
        ks_linkFree(link);
        peer->connecting = PEER_CONNECT_FAILED;
    }
    return 1;
}

// ---- passive connections ------------------------------------------------------

struct link_args {
    zel_connect_t *conn;
    ks_peerlink_t *link;  // given by the caller, or made here
    bool linked;
};

// Under the matched torrent's lock, before the attach: the connection gets
// its link and the peer its connection.
void link_pending(tr_torrent_t *tor, tr_peer_t *peer, void *arg)
{
    auto *a = static_cast<link_args *>(arg);
    if (a->link) {
        std::lock_guard<std::mutex> g(reg().lock);
        a->link->tor = tor;
        a->link->peer = peer;
    } else {
        a->link = ks_linkNew(tor, peer);
        if (!a->link)
            return;  // no link: the peer waits without a connection and times out
        zel_set_userdata(a->conn, a->link);
    }
    zel_connect_byte_stream(a->conn);
    ks_set_zel(peer, a->conn);
    a->linked = true;
}

}  // namespace

// ---- library callbacks ----------------------------------------------------------

const tr_carrier_t ks_peerCarrier = {
    "library",
    library_send,
    library_connect,
    library_ready,
    library_wake,
    library_close,
    TR_PEER_MAX_OUT_REQUESTS,
    0,
    1,
    library_request_depth,
};

void ks_bridgeSetNodeId(const char *id)
{
    set_id(id);
}

void ks_set_zel(tr_peer_t *peer, zel_connect_t *conn)
{
    if (peer)
        peer->zel = conn;
}

void ks_conn_callback(zel_connect_t *conn, int event, void *usrdata)
{
    auto *link = static_cast<ks_peerlink_t *>(usrdata);
    if (event == ZEL_EVENT_CONNECTED) {
        // Before the peer holds the connection: from then on the torrent
        // thread may disconnect it, and the close must reach the link.
        zel_event_setcb(conn, ks_recv_data, ks_close_connect);
        zel_connect_byte_stream(conn);
        // Without a peer nobody would use or close it. The library never
        // calls back under its lock, so it is disconnected right here.
        if (link && !give_connection(link, conn, false) && claim_close(link))
            zel_disconnect(conn);
        return;
    }
    if (!is_failure_event(event))
        return;
    printf("connect fail!\n");
    // A connection nobody holds (a passive one not linked yet) is the
    // library's to close after this.
    if (!link)
        return;
    // The peer's removal disconnects it; that close frees the link.
    zel_event_setcb(conn, ks_recv_data, ks_close_connect);
    if (!give_connection(link, conn, true) && claim_close(link))
        zel_disconnect(conn);
}

int ks_recv_data(zel_connect_t *conn, void *usrdata, char *data, int length)
{
    if (!data || length < 0)
        length = 0;
    if (length > 0)
        ks_scramble(reinterpret_cast<uint8_t *>(data), length);
    if (!conn)
        return 0;
    auto *link = static_cast<ks_peerlink_t *>(usrdata);
    if (!link) {
        // The first chunk of a passive connection must open a handshake.
        if (length >= 4 && memcmp(data, "\x13" "Bit", 4) == 0)
            ks_acceptLoop(conn, nullptr, data, length);
        return 0;
    }
    torrent_entry entry(link, false);
    if (!entry.tor)
        return 0;
    tr_lockLock(&entry.tor->lock);
    tr_peer_t *peer = linked_peer(link, conn);
    if (peer)
        ks_peerPulse(entry.tor, peer, data, length);
    tr_lockUnlock(&entry.tor->lock);
    return 0;
}

void ks_close_connect(zel_connect_t *, void *usrdata)
{
    auto *link = static_cast<ks_peerlink_t *>(usrdata);
    if (!link)
        return;
    // A peer still named here holds the connection that the library has
    // closed on its own: under the torrent's lock (so that no pulse is using
    // the connection) it loses it and is marked failed.
    torrent_entry entry(link, true);
    if (entry.tor)
        tr_lockLock(&entry.tor->lock);
    {
        std::lock_guard<std::mutex> g(reg().lock);
        if (tr_peer_t *peer = link->peer) {
            peer->zel = nullptr;
            peer->connecting = PEER_CONNECT_FAILED;
            link->peer = nullptr;
        }
        reg().links.erase(link);
    }
    if (entry.tor)
        tr_lockUnlock(&entry.tor->lock);
    free(link);
}

// ---- the engine side --------------------------------------------------------------

uint32_t ks_netSend(zel_connect_t *conn, uint8_t *data, int length)
{
    // Counts must stay clear of the two flag bits of the result.
    if (length < 0)
        length = 0;
    if (length > 0x3fffffff)
        length = 0x3fffffff;
    if (length > 0)
        ks_scramble(data, length);
    int64_t n = zel_send_data(conn, reinterpret_cast<const char *>(data), length, nullptr);
    // The transport bounds what it holds: nothing taken now. The caller
    // sends the same bytes again, so they go back to plain.
    if (n == ZEL_SEND_FULL) {
        ks_scramble(data, length);
        return TR_NET_AGAIN;
    }
    // A negative result is a transport error; more than was offered cannot be.
    if (n <= 0)
        return TR_NET_CLOSED;
    return n > length ? (uint32_t)length : (uint32_t)n;
}

void ks_peerPulse(tr_torrent_t *tor, tr_peer_t *peer, char *data, int length)
{
    if ((tor->status & TR_STATUS_STOPPING) || !peer)
        return;
    drive(tor, peer, data, length < 0 ? 0 : length);
}

int ks_peerRead(tr_torrent_t *tor, tr_peer_t *peer, const char *data, int length)
{
    if (tr_peerAppend(peer, data, length) != 0)
        return 1;
    if (!tor)
        return tr_peerCheckIncomingHandshake(peer);
    tr_rcTransferred(peer->download, length);
    tr_rcTransferred(tor->download, length);
    tr_rcTransferred(tor->globalDownload, length);
    return tr_peerParse(tor, peer);
}

// The library's side of a passive connection's first data: the accept
// thread's pending list (engine/accept) judges it, and links it through
// link_pending when it names an open torrent.
int ks_acceptLoop(zel_connect_t *conn, ks_peerlink_t *link, char *data, int length)
{
    handle_entry entry;
    tr_handle_t *h = entry.h;
    if (!h || !conn)
        return -1;
    link_args args = {conn, link, false};
    tr_lockLock(&h->lock);
    const int taken = tr_peerAcceptChunk(h, zel_get_socket(conn), zel_get_remote_addr(conn), data, length,
                                         &ks_peerCarrier, link_pending, &args);
    tr_lockUnlock(&h->lock);
    // Nothing will ever link this connection.
    if (taken == TR_ACCEPT_REFUSED && !link)
        zel_disconnect(conn);
    return args.linked ? 0 : -1;
}

// ---- the link registry ----------------------------------------------------------------

ks_peerlink_t *ks_linkNew(tr_torrent_t *tor, tr_peer_t *peer)
{
    auto *link = static_cast<ks_peerlink_t *>(calloc(1, sizeof(ks_peerlink_t)));
    if (!link)
        return nullptr;
    link->tor = tor;
    link->peer = peer;
    try {
        std::lock_guard<std::mutex> g(reg().lock);
        reg().links.insert(link);
    } catch (const std::bad_alloc &) {
        free(link);
        return nullptr;
    }
    return link;
}

void ks_linkFree(ks_peerlink_t *link)
{
    if (!link)
        return;
    {
        std::lock_guard<std::mutex> g(reg().lock);
        reg().links.erase(link);
    }
    free(link);
}

zel_connect_t *ks_bridgePeerGone(tr_peer_t *peer)
{
    std::lock_guard<std::mutex> g(reg().lock);
    zel_connect_t *conn = peer->zel.exchange(nullptr);
    for (ks_peerlink_t *link : reg().links)
        if (link->peer == peer) {
            link->peer = nullptr;
            if (conn)
                link->closing = 1;
        }
    return conn;
}

void ks_bridgeTorrentGone(tr_torrent_t *tor)
{
    std::unique_lock<std::mutex> g(reg().lock);
    for (ks_peerlink_t *link : reg().links)
        if (link->tor == tor) {
            link->tor = nullptr;
            link->peer = nullptr;
        }
    reg().changed.wait(g, [tor] { return reg().inside.count(tor) == 0; });
}

void ks_bridgeHandleGone(tr_handle_t *h)
{
    std::unique_lock<std::mutex> g(reg().lock);
    tr_handle_t *expected = h;
    gg_h.compare_exchange_strong(expected, nullptr);
    reg().changed.wait(g, [] { return reg().handleUsers == 0; });
}

void ks_bridgeRelease(void)
{
    std::unordered_set<ks_peerlink_t *> left;
    {
        std::lock_guard<std::mutex> g(reg().lock);
        left.swap(reg().links);
    }
    for (ks_peerlink_t *link : left)
        free(link);
}

int ks_bridgeLinkCount(void)
{
    std::lock_guard<std::mutex> g(reg().lock);
    return (int)reg().links.size();
}
