#include "engine/bridge.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "common/clock.h"
#include "engine/accept.h"
#include "engine/fdcache.h"
#include "engine/peer_test.h"
#include "engine/platform_test.h"
#include "engine/peerpulse.h"
#include "tests/engine/peer_clock.h"
#include "tests/engine/wire_fixture.h"
#include "tests/support/eventually.h"
#include "tests/zelconnect/loop_close.h"
#include "zelconnect/ks_close.h"
#include "zelconnect/ks_public.h"
#include "zelconnect/ks_public_test.h"

using kest_test::eventually;
using kest_test::handshake;
using kest_test::msg;
using kest_test::temp_dir;
using kest_test::torrent_spec;
using kest_test::peer_clock;
using kest_test::wire_torrent;

namespace {

const char THEIR_ID[] = "-VI0005-aabbccddeeff";


// A library connection owned by the test: what it is sent is kept
// (unscrambled) and its transport's close is counted, never freed. Armed,
// it has a read event on the context's base, so a disconnect is finished
// when the test dispatches the base, as the event loop thread would.
struct fake_conn {
    zel_connect_t conn{};
    std::string sent;
    std::atomic<int> closes{0};

    fake_conn(zel_ctx_t *ctx, bool passive)
    {
        conn.ctx = ctx;
        conn.socket = -1;
        conn.passive = passive ? 1 : 0;
        conn.transport_send = &fake_conn::send;
        conn.transport_close = &fake_conn::close;
    }
    static int64_t send(zel_connect_t *c, const char *data, int length, void *)
    {
        auto *self = reinterpret_cast<fake_conn *>(c);
        for (int i = 0; i < length; i++)
            self->sent.push_back((char)((uint8_t)data[i] ^ KS_SCRAMBLE_MASK));
        return length;
    }
    static void close(zel_connect_t *c)
    {
        if (c->recv_event) {
            event_free(c->recv_event);
            c->recv_event = nullptr;
        }
        reinterpret_cast<fake_conn *>(c)->closes++;
    }
    void arm() { conn.recv_event = event_new(conn.ctx->event_base, -1, 0, kest_test::close_when_closing, &conn); }
    bool installed() const { return conn.read_cb == ks_recv_data && conn.close_cb == ks_close_connect; }
};

std::string scrambled(std::string bytes)
{
    ks_scramble(reinterpret_cast<uint8_t *>(&bytes[0]), (int)bytes.size());
    return bytes;
}

// Hands bytes to ks_recv_data as the library does (scrambled on the wire).
void deliver(fake_conn &c, const std::string &plain)
{
    std::string wire = scrambled(plain);
    ks_recv_data(&c.conn, c.conn.usrdata, wire.empty() ? nullptr : &wire[0], (int)wire.size());
}

// A torrent with storage, a detached library context for the connections,
// and links made the way the connect step and ks_acceptLoop make them.
class Bridge : public ::testing::Test {
protected:
    zel_ctx_t *ctx = zel_ctx_new_detached();
    std::deque<fake_conn> conns;  // outlive the torrent, whose peers disconnect them
    peer_clock clock;
    kest_test::log_capture logs;
    wire_torrent w{32768, 4 * 32768, false};
    tr_torrent_t *tor = w.tor;
    int baseLinks = ks_bridgeLinkCount();

    ~Bridge() override
    {
        w.lock();
        while (tor->peerCount > 0)
            tr_peerRem(tor, 0);
        w.unlock();
        dispatch();
        ks_bridgeRelease();
        zel_ctx_free_detached(ctx);
    }

    fake_conn &new_conn(bool passive = false)
    {
        conns.emplace_back(ctx, passive);
        return conns.back();
    }
    // Runs what the library's event loop has been handed (closes).
    void dispatch() { event_base_loop(ctx->event_base, EVLOOP_NONBLOCK); }

    // A library peer in the table at `status` whose connect is linked to c;
    // with hasConn the peer already holds c.
    tr_peer_t *linked_peer(fake_conn &c, int status, bool hasConn = true)
    {
        w.lock();
        tr_peer_t *p = w.add_peer(status, THEIR_ID, false);
        p->connecting = PEER_CONNECT_STARTED;
        c.conn.usrdata = ks_linkNew(tor, p);
        if (hasConn) {  // as ZEL_EVENT_CONNECTED leaves it
            zel_event_setcb(&c.conn, ks_recv_data, ks_close_connect);
            p->zel = &c.conn;
        }
        w.unlock();
        return p;
    }
    std::string event(fake_conn &c, int ev)
    {
        testing::internal::CaptureStdout();
        ks_conn_callback(&c.conn, ev, c.conn.usrdata);
        return testing::internal::GetCapturedStdout();
    }
};

// ---- connection events ----------------------------------------------------------

TEST_F(Bridge, ConnectionEvents)
{
    // PEER_GONE: removed while its connect was under way; REMOVED_HOLDING:
    // removed while it held the connection, whose close is still on its way.
    enum link_kind { PASSIVE_UNLINKED, ACTIVE_UNLINKED, LINKED, PEER_GONE, REMOVED_HOLDING };
    struct row {
        const char *name;
        int event;
        link_kind link;
        bool fails;       // prints "connect fail!"
        bool peerHasIt;   // the peer holds the connection afterwards
        int connecting;   // the peer's connect state afterwards
        bool installed;   // data and close callbacks set
        bool closed;      // the connection gets disconnected
    } const rows[] = {
        {"connected", ZEL_EVENT_CONNECTED, LINKED, false, true, PEER_CONNECT_STARTED, true, false},
        {"connected, passive", ZEL_EVENT_CONNECTED, PASSIVE_UNLINKED, false, false, 0, true, false},
        {"connected, peer gone", ZEL_EVENT_CONNECTED, PEER_GONE, false, false, 0, true, true},
        {"error", ZEL_EVENT_ERROR, LINKED, true, true, PEER_CONNECT_FAILED, true, false},
        {"refused", ZEL_EVENT_REFUSED, LINKED, true, true, PEER_CONNECT_FAILED, true, false},
        {"time-out", ZEL_EVENT_TIMEOUT, LINKED, true, true, PEER_CONNECT_FAILED, true, false},
        {"256", 256, LINKED, true, true, PEER_CONNECT_FAILED, true, false},
        // Nobody holds it: the library closes it after the callback.
        {"time-out, passive", ZEL_EVENT_TIMEOUT, PASSIVE_UNLINKED, true, false, 0, false, false},
        {"time-out, active", ZEL_EVENT_TIMEOUT, ACTIVE_UNLINKED, true, false, 0, false, false},
        {"time-out, peer gone", ZEL_EVENT_TIMEOUT, PEER_GONE, true, false, 0, true, true},
        {"time-out, peer removed holding it", ZEL_EVENT_TIMEOUT, REMOVED_HOLDING, true, false, 0, true, true},
        {"another event", 8, LINKED, false, false, PEER_CONNECT_STARTED, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_conn &c = new_conn(r.link == PASSIVE_UNLINKED);
        tr_peer_t *p = nullptr;
        if (r.link == REMOVED_HOLDING)
            c.arm();
        if (r.link != PASSIVE_UNLINKED && r.link != ACTIVE_UNLINKED)
            p = linked_peer(c, PEER_STATUS_CONNECTING, r.link == REMOVED_HOLDING);
        if (r.link == PEER_GONE || r.link == REMOVED_HOLDING) {
            w.remove(p);
            p = nullptr;
        }
        std::string out = event(c, r.event);
        dispatch();
        EXPECT_EQ(out.find("connect fail!") != std::string::npos, r.fails) << out;
        EXPECT_EQ(c.installed(), r.installed);
        if (p) {
            EXPECT_EQ(p->zel.load() == &c.conn, r.peerHasIt);
            EXPECT_EQ(p->connecting.load(), r.connecting);
        }
        // A linked connection nobody will use is disconnected in the callback.
        EXPECT_EQ(c.closes.load(), r.closed ? 1 : 0);
        if (p && r.peerHasIt) {
            // The peer's removal closes the connection; the close frees the link.
            w.remove(p);
            EXPECT_EQ(c.closes.load(), 1);
        }
        EXPECT_EQ(c.closes.load(), r.closed || r.peerHasIt ? 1 : 0) << "never closed twice";
        if (r.closed || r.peerHasIt) {
            EXPECT_EQ(ks_bridgeLinkCount(), baseLinks);
        }
        ks_bridgeRelease();  // links of connects still "under way"
        baseLinks = ks_bridgeLinkCount();
    }
}

// ---- deliveries -----------------------------------------------------------------

TEST_F(Bridge, DeliveriesAreUnscrambledParsedAndExchanged)
{
    fake_conn &c = new_conn();
    tr_peer_t *p = linked_peer(c, PEER_STATUS_HANDSHAKE);
    std::string all((size_t)(tor->info.pieceCount + 7) / 8, '\0');
    for (int i = 0; i < tor->info.pieceCount; i++)
        all[(size_t)i / 8] = (char)(all[(size_t)i / 8] | (0x80 >> (i % 8)));

    std::string wire = scrambled(handshake(tor->info.hash, THEIR_ID) + msg(5, all));
    std::string plain = handshake(tor->info.hash, THEIR_ID) + msg(5, all);
    ks_recv_data(&c.conn, c.conn.usrdata, &wire[0], (int)wire.size());
    EXPECT_EQ(wire, plain) << "unscrambled in place";
    EXPECT_EQ(p->status, PEER_STATUS_CONNECTED);
    ASSERT_NE(p->bitfield, nullptr);
    // The exchange step ran in the same delivery: we are interested.
    EXPECT_NE(c.sent.find(msg(2)), std::string::npos);

    // An empty delivery runs the exchange step only.
    c.sent.clear();
    w.lock();
    tr_peerChoke(p);
    w.unlock();
    deliver(c, "");
    EXPECT_EQ(c.sent, msg(0));

    // Nothing happens while the torrent stops.
    c.sent.clear();
    w.lock();
    tr_peerUnchoke(p);
    tor->status = TR_STATUS_STOPPING;
    w.unlock();
    deliver(c, msg(1));
    EXPECT_EQ(c.sent, "");
    EXPECT_EQ(p->peerChoking, 1);
}

TEST_F(Bridge, DataForAPeerThatIsGoneOrHasNoHandshakeYetIsDropped)
{
    fake_conn &a = new_conn(), &b = new_conn(), &early = new_conn();
    a.arm();
    tr_peer_t *pa = linked_peer(a, PEER_STATUS_CONNECTED);
    tr_peer_t *pb = linked_peer(b, PEER_STATUS_CONNECTED);
    tr_peer_t *pe = linked_peer(early, PEER_STATUS_CONNECTING);
    w.remove(pa);  // its close is handed to the event loop and comes later
    EXPECT_EQ(a.closes.load(), 0);

    w.lock();
    tr_peerChoke(pb);
    w.unlock();
    deliver(a, msg(1));
    // Dropped; each peer is driven by its own connection's deliveries.
    EXPECT_EQ(b.sent, "");
    deliver(b, "");
    EXPECT_EQ(b.sent, msg(0));
    deliver(early, handshake(tor->info.hash, THEIR_ID));
    EXPECT_EQ(pe->pos, 0);
    EXPECT_EQ(pe->status, PEER_STATUS_CONNECTING);

    dispatch();
    EXPECT_EQ(a.closes.load(), 1);
    EXPECT_EQ(ks_bridgeLinkCount(), baseLinks + 2);  // a's link went with its close
}

TEST_F(Bridge, AConnectionTheLibraryClosesOnItsOwnEndsItsPeerWithoutBeingTouchedAgain)
{
    // The two orders in which the library may tell: after its transport's
    // close (event loop) or before it (a replaced watchdog entry).
    for (bool notifyFirst : {false, true}) {
        SCOPED_TRACE(notifyFirst ? "told before the close" : "told after the close");
        fake_conn &c = new_conn();
        c.arm();
        tr_peer_t *p = linked_peer(c, PEER_STATUS_CONNECTED);
        if (notifyFirst) {
            ks_close_connect(&c.conn, c.conn.usrdata);
            fake_conn::close(&c.conn);
        } else {
            c.conn.closing = 1;
            event_active(c.conn.recv_event, EV_READ, 0);
            dispatch();
        }
        EXPECT_EQ(p->zel.load(), nullptr);
        EXPECT_EQ(p->connecting.load(), PEER_CONNECT_FAILED);
        EXPECT_EQ(ks_bridgeLinkCount(), baseLinks);
        clock.advance(1001);
        w.lock();
        tr_peerPulse(tor);
        w.unlock();
        EXPECT_EQ(w.index_of(p), -1);
        EXPECT_EQ(c.closes.load(), 1) << "closed once, by the library";
    }
}

// ---- passive connections ------------------------------------------------------------

// What the library's read callback does when woken without a datagram: an
// empty delivery, or the close once it is claimed.
void wake_delivery(evutil_socket_t, short, void *arg)
{
    auto *conn = static_cast<zel_connect_t *>(arg);
    if (zel_close_due(conn)) {
        zel_close_finish(conn);
        return;
    }
    char none[1];
    conn->read_cb(conn, conn->usrdata, none, 0);
}

class PassiveBridge : public ::testing::Test {
protected:
    temp_dir home, dir;
    torrent_spec spec;
    tr_handle_t *h = nullptr;
    zel_ctx_t *ctx = zel_ctx_new_detached();
    std::deque<fake_conn> conns;

    void SetUp() override
    {
        setenv("HOME", home.path.c_str(), 1);
        tr_resetPrefsDirectoryForTest();
        spec.files.push_back({"", kest_test::random_bytes(100000, 5)});
        h = tr_init();
        ASSERT_TRUE(eventually([&] { return gg_h.load() == h; }, 2000));
        ASSERT_EQ(tr_torrentInit(h, kest_test::write_torrent(dir.path, "t.torrent", spec).c_str()), TR_INIT_OK);
    }
    void TearDown() override
    {
        while (h->torrentCount > 0)
            tr_torrentClose(h, 0);
        tr_close(h);
        ks_bridgeRelease();
        zel_ctx_free_detached(ctx);
    }
    tr_torrent_t *tor() { return h->torrents[0]; }
    // Read under the handle's lock: the accept thread holds it while it
    // reserves a socket for an accept that finds nobody, and gives it back.
    int normal_sockets()
    {
        tr_lockLock(&h->lock);
        int n = h->fdCache->normalCount;
        tr_lockUnlock(&h->lock);
        return n;
    }
    fake_conn &new_conn(bool passive)
    {
        conns.emplace_back(ctx, passive);
        return conns.back();
    }
};

TEST_F(PassiveBridge, FirstChunkLinksTheConnectionOrEndsIt)
{
    const uint8_t *hash = tor()->info.hash;
    uint8_t other[20];
    memcpy(other, hash, 20);
    other[0] ^= 1;
    std::string bad = handshake(hash, THEIR_ID);
    bad[5] = 'X';  // "BitXorrent protocol"
    struct row {
        const char *name;
        std::string chunk;
        bool linked;
        bool closed;
    } const rows[] = {
        {"not a handshake", "GET / HTTP/1.1\r\n\r\n", false, false},
        {"47 bytes of handshake", handshake(hash, THEIR_ID).substr(0, 47), false, true},
        {"48 bytes of handshake", handshake(hash, THEIR_ID).substr(0, 48), true, false},
        {"a whole handshake", handshake(hash, THEIR_ID), true, false},
        {"an info hash nobody has", handshake(other, THEIR_ID), false, true},
        {"another protocol", bad, false, true},
    };
    const int sockets = normal_sockets();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_conn &c = new_conn(true);
        c.conn.socket = 77;
        c.conn.remote_addr.sin_addr.s_addr = htonl(0x7f000005);
        c.conn.remote_addr.sin_port = htons(4567);
        ks_conn_callback(&c.conn, ZEL_EVENT_CONNECTED, nullptr);  // as the library reports it
        deliver(c, r.chunk);
        EXPECT_EQ(h->pendingPeerCount, 0);
        EXPECT_EQ(c.closes.load(), r.closed ? 1 : 0);
        auto *link = static_cast<ks_peerlink_t *>(c.conn.usrdata);
        ASSERT_EQ(link != nullptr, r.linked);
        tr_lockLock(&tor()->lock);
        if (r.linked) {
            ASSERT_EQ(tor()->peerCount, 1);
            tr_peer_t *p = tor()->peers[0];
            EXPECT_EQ(link->tor, tor());
            EXPECT_EQ(link->peer, p);
            EXPECT_EQ(p->zel.load(), &c.conn);
            EXPECT_EQ(p->carrier, &ks_peerCarrier);
            EXPECT_EQ(p->status, PEER_STATUS_CONNECTING);
            EXPECT_EQ(p->socket, 77);
            EXPECT_EQ(p->addr, htonl(0x7f000005));
            EXPECT_EQ(p->port, htons(4567));
            EXPECT_EQ(p->pos, (int)r.chunk.size());
            tr_peerRem(tor(), 0);  // disconnects; the close frees the link
            EXPECT_EQ(c.closes.load(), 1);
        }
        EXPECT_EQ(tor()->peerCount, 0);
        tr_lockUnlock(&tor()->lock);
        EXPECT_EQ(normal_sockets(), sockets);
        EXPECT_EQ(ks_bridgeLinkCount(), 0);
    }
}

TEST_F(PassiveBridge, WhatOtherThreadsQueueLeavesWithTheTorrentsNextPass)
{
    // The transport delivers only when datagrams arrive, so a message that
    // the choking pass queues must not wait for the remote to send first.
    tr_torrentSetFolder(h, 0, dir.path.c_str());
    tr_torrentStart(h, 0);
    ASSERT_TRUE(eventually([&] { return tor()->status == TR_STATUS_DOWNLOAD; }, 5000));
    // The pass does not send it (only the peer's driver does): it wakes the
    // connection, whose empty delivery on the event loop (played here by
    // the test thread) runs the peer's exchange.
    fake_conn &c = new_conn(false);
    c.conn.recv_event = event_new(ctx->event_base, -1, EV_READ | EV_PERSIST, wake_delivery, &c.conn);
    c.conn.connected = 1;
    tr_lockLock(&tor()->lock);
    tr_peer_t *p = tr_peerInit(htonl(0x7f000005), htons(TR_PEER_MARKER_PORT), -1);
    tr_peerSetCarrier(p, &ks_peerCarrier);
    tr_fdSocketWillCreate(tor()->fdCache, 0);
    p->status = PEER_STATUS_CONNECTED;
    memcpy(p->id, THEIR_ID, 20);
    tr_peerAttach(tor(), p);
    c.conn.usrdata = ks_linkNew(tor(), p);
    zel_event_setcb(&c.conn, ks_recv_data, ks_close_connect);
    p->zel = &c.conn;
    tr_peerUnchoke(p);
    tr_lockUnlock(&tor()->lock);
    EXPECT_TRUE(eventually(
        [&] {
            event_base_loop(ctx->event_base, EVLOOP_NONBLOCK);
            tr_lockLock(&tor()->lock);
            bool sent = c.sent.find(msg(1)) != std::string::npos;
            tr_lockUnlock(&tor()->lock);
            return sent;
        },
        3000));
    // The peer goes while the test still plays the loop that finishes its close.
    tr_lockLock(&tor()->lock);
    while (tor()->peerCount > 0)
        tr_peerRem(tor(), 0);
    tr_lockUnlock(&tor()->lock);
    event_base_loop(ctx->event_base, EVLOOP_NONBLOCK);
    EXPECT_EQ(c.closes.load(), 1);
    tr_torrentStop(h, 0);
}

// ---- lifetimes under threads ------------------------------------------------------------

// Connections of the race below: the library's event loop thread delivers
// on them every millisecond (as KCP's clock does), raises one watchdog
// time-out on some, and closes them when asked. The test tracks which are
// alive, because the loop frees them.
struct race_net {
    explicit race_net(zel_ctx_t *c) : ctx(c) {}
    zel_ctx_t *ctx;
    std::mutex lock;
    std::set<zel_connect_t *> alive;
    std::atomic<int> made{0}, closed{0}, linkedByAccept{0};
    uint8_t hash[20] = {};

    struct conn_t {
        zel_connect_t conn;  // first: the library's record
        race_net *net;
        int deliveries;
        bool timedOut;
        bool closeAlone;     // the library closes it on its own (told first)
    };

    static int64_t send(zel_connect_t *, const char *, int length, void *) { return length; }
    static void close(zel_connect_t *c)
    {
        auto *rc = reinterpret_cast<conn_t *>(c);
        race_net *net = rc->net;
        {
            std::lock_guard<std::mutex> g(net->lock);
            net->alive.erase(c);
            event_free(c->recv_event);
            event_free(c->kcp_event);
        }
        free(rc);
        net->closed++;
    }
    static void tick(evutil_socket_t, short, void *arg)
    {
        auto *rc = static_cast<conn_t *>(arg);
        zel_connect_t *c = &rc->conn;
        // closing is written under the library lock (zel_disconnect).
        pthread_mutex_lock(&c->ctx->mutex);
        const bool closing = c->closing, alone = rc->closeAlone;
        pthread_mutex_unlock(&c->ctx->mutex);
        if (closing || alone) {
            zel_close_cb_t cb = c->close_cb;
            void *usrdata = c->usrdata;
            if (alone && cb)
                cb(c, usrdata);
            c->transport_close(c);
            if (!alone && cb)
                cb(nullptr, usrdata);
            return;
        }
        int n = rc->deliveries++;
        if (n == 0) {
            bool wasLinked = c->usrdata != nullptr;
            std::string hs = scrambled(handshake(rc->net->hash, THEIR_ID));
            c->read_cb(c, c->usrdata, &hs[0], (int)hs.size());
            if (!wasLinked && c->usrdata)
                rc->net->linkedByAccept++;
        } else if (n == 5 + (int)((uintptr_t)c >> 4) % 30) {
            pthread_mutex_lock(&c->ctx->mutex);
            rc->timedOut = true;  // the watchdog's time-out, once
            pthread_mutex_unlock(&c->ctx->mutex);
            c->callback(c, ZEL_EVENT_TIMEOUT, c->usrdata);
        } else if (n % 5 == 0) {
            std::string ka = scrambled(std::string(4, '\0'));
            c->read_cb(c, c->usrdata, &ka[0], 4);
        } else {
            char none[1];
            c->read_cb(c, c->usrdata, none, 0);
        }
    }

    // A connected record whose callbacks are the engine's; usrdata is the link.
    zel_connect_t *make(void *link)
    {
        auto *rc = static_cast<conn_t *>(calloc(1, sizeof(conn_t)));
        rc->net = this;
        zel_connect_t *c = &rc->conn;
        c->ctx = ctx;
        c->socket = 1000 + made.load();  // a number only: nothing opens or closes it
        c->passive = link ? 0 : 1;
        c->connected = 1;
        c->callback = ks_conn_callback;
        c->transport_send = send;
        c->transport_close = close;
        c->usrdata = link;
        zel_event_setcb(c, ks_recv_data, ks_close_connect);
        // The read event is only ever activated (closes, wakes), as the
        // library's is; a timer of its own plays the datagrams.
        c->recv_event = event_new(ctx->event_base, -1, EV_READ | EV_PERSIST, tick, rc);
        c->kcp_event = event_new(ctx->event_base, -1, EV_PERSIST, tick, rc);
        {
            std::lock_guard<std::mutex> g(lock);
            alive.insert(c);
        }
        made++;
        struct timeval ms = {0, 1000};
        event_add(c->kcp_event, &ms);
        return c;
    }
    // The library closes a live record on its own, unless it timed out
    // (then only its owner closes it) or a close is under way.
    void close_alone(std::mt19937 &rng)
    {
        std::lock_guard<std::mutex> g(lock);
        if (alive.empty())
            return;
        auto it = alive.begin();
        std::advance(it, (long)(rng() % alive.size()));
        auto *rc = reinterpret_cast<conn_t *>(*it);
        pthread_mutex_lock(&ctx->mutex);
        if (!rc->timedOut && !rc->conn.closing && !rc->closeAlone) {
            rc->closeAlone = true;
            rc->conn.close_free = 1;
        }
        pthread_mutex_unlock(&ctx->mutex);
    }
    // What the library's shutdown would release: every record still open.
    void close_all()
    {
        std::lock_guard<std::mutex> g(lock);
        pthread_mutex_lock(&ctx->mutex);
        for (zel_connect_t *c : alive)
            if (!c->closing && !reinterpret_cast<conn_t *>(c)->closeAlone) {
                c->closing = 1;
                c->close_free = 1;
            }
        pthread_mutex_unlock(&ctx->mutex);
    }
};

TEST(BridgeRace, CallbacksRaceRemovalAndTheCloseOfTorrentAndHandle)
{
    temp_dir home, dir;
    setenv("HOME", home.path.c_str(), 1);
    tr_resetPrefsDirectoryForTest();
    torrent_spec spec;
    spec.files.push_back({"", kest_test::random_bytes(100000, 9)});
    peer_clock clock;
    tr_handle_t *h = tr_init();
    ASSERT_TRUE(eventually([&] { return gg_h.load() == h; }, 2000));
    ASSERT_EQ(tr_torrentInit(h, kest_test::write_torrent(dir.path, "t.torrent", spec).c_str()), TR_INIT_OK);
    tr_torrent_t *tor = h->torrents[0];
    zel_ctx_t *ctx = zel_init();
    ASSERT_NE(ctx, nullptr);
    race_net net(ctx);
    memcpy(net.hash, tor->info.hash, 20);
    const int baseLinks = ks_bridgeLinkCount();

    testing::internal::CaptureStdout();
    std::mt19937 rng(7);
    const uint64_t until = kest_now_ms() + kest_slack_ms(600);
    for (int round = 0; round < 2000 && kest_now_ms() < until; round++) {
        tr_lockLock(&tor->lock);
        if (tor->peerCount < 40) {
            // An active connect that has connected: its peer has sent its handshake.
            tr_peer_t *p = tr_peerInit(htonl(0x0a000000 + (uint32_t)round), htons(TR_PEER_MARKER_PORT), -1);
            tr_peerSetCarrier(p, &ks_peerCarrier);
            tr_fdSocketWillCreate(tor->fdCache, 0);
            p->status = PEER_STATUS_HANDSHAKE;
            memcpy(p->id, THEIR_ID, 20);
            tr_peerAttach(tor, p);
            ks_peerlink_t *link = ks_linkNew(tor, p);
            p->zel = net.make(link);
        }
        if (round % 3 == 0 && tor->peerCount > 0)
            tr_peerRem(tor, (int)(rng() % (unsigned)tor->peerCount));
        clock.advance(1001);
        tr_peerPulse(tor);  // removes the failed, sends handshakes
        tr_lockUnlock(&tor->lock);
        if (round % 4 == 0)
            net.make(nullptr);  // a passive connection: its first chunk is a handshake
        if (round % 5 == 0)
            net.close_alone(rng);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    // Deliveries go on while the torrent and then the handle close.
    tr_torrentClose(h, 0);
    for (int i = 0; i < 5; i++)
        net.make(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tr_close(h);
    for (int i = 0; i < 5; i++)
        net.make(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    net.close_all();
    bool allClosed = eventually([&] { return net.closed.load() == net.made.load(); }, 5000);
    zel_shutdown(ctx);
    std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(allClosed) << net.closed.load() << " of " << net.made.load();
    EXPECT_GT(net.linkedByAccept.load(), 0);
    EXPECT_EQ(ks_bridgeLinkCount(), baseLinks) << "every link was freed by its close";
    ks_bridgeRelease();
}

}  // namespace
