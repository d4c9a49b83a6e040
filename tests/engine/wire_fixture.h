// Test support for the wire protocol and the peer pulse: a torrent with real
// storage in temporary folders (no engine handle), peers whose library
// connection records what is sent, message builders, and a sink for the
// peer log.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/bridge.h"
#include "engine/completion.h"
#include "engine/fdcache.h"
#include "engine/io.h"
#include "engine/net.h"
#include "engine/peer.h"
#include "engine/peerparse.h"
#include "engine/peer_test.h"
#include "engine/peertcp_test.h"
#include "engine/platform.h"
#include "engine/ratecontrol.h"
#include "engine/torrent.h"
#include "tests/io/io_torrent.h"
#include "tests/support/make_torrent.h"
#include "zelconnect/ks_zelconnect.h"

namespace kest_test {

const char OUR_ID[] = "-VI0005-0a0b0c0d0e0f";

// A library connection whose transport keeps what it is given, unscrambled.
// zel_connect_t comes first, so the transport finds its record from it.
struct capture_conn {
    zel_connect_t conn{};
    std::string sent;          // every byte taken, as the peer would read it
    std::vector<int> sends;    // the length of each send call
    bool closed = false;       // take nothing: the connection is gone
    int takeAtMost = 1 << 30;  // take only this much of each send

    capture_conn() { conn.transport_send = &capture_conn::send; }

    static int64_t send(zel_connect_t *c, const char *data, int length, void *)
    {
        capture_conn *self = reinterpret_cast<capture_conn *>(c);
        self->sends.push_back(length);
        if (self->closed)
            return 0;
        int n = length < self->takeAtMost ? length : self->takeAtMost;
        for (int i = 0; i < n; i++)
            self->sent.push_back((char)((uint8_t)data[i] ^ KS_SCRAMBLE_MASK));
        return n;
    }
    // Takes and forgets what was sent so far.
    std::string take()
    {
        std::string out;
        out.swap(sent);
        sends.clear();
        return out;
    }
};

inline capture_conn &conn_of(tr_peer_t *peer)
{
    return *reinterpret_cast<capture_conn *>(peer->zel.load());
}

// Serving TCP peers on (1) or off (0) for one test, whatever the setting says.
struct tcp_serving {
    explicit tcp_serving(int on) { tr_peerTcpSetEnabledForTest(on); }
    ~tcp_serving() { tr_peerTcpSetEnabledForTest(-1); }
    tcp_serving(const tcp_serving &) = delete;
    tcp_serving &operator=(const tcp_serving &) = delete;
};

// ---- wire builders ---------------------------------------------------------

inline std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    s[0] = (char)(v >> 24);
    s[1] = (char)(v >> 16);
    s[2] = (char)(v >> 8);
    s[3] = (char)v;
    return s;
}

inline std::string msg(uint8_t id, const std::string &payload = "")
{
    return be32((uint32_t)payload.size() + 1) + (char)id + payload;
}

inline std::string msg_ints(uint8_t id, std::initializer_list<int> values)
{
    std::string payload;
    for (int v : values)
        payload += be32((uint32_t)v);
    return msg(id, payload);
}

inline std::string handshake(const uint8_t *hash, const char *id, const std::string &reserved = std::string(8, '\0'))
{
    return std::string("\x13" "BitTorrent protocol") + reserved + std::string((const char *)hash, 20) +
           std::string(id, 20);
}

// ---- a torrent with storage ------------------------------------------------

// The peer log, without its address prefix, for every test that wants it.
struct log_capture {
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    static void sink(const char *line) { lines().push_back(strlen(line) > 14 ? line + 14 : ""); }
    log_capture()
    {
        lines().clear();
        tr_peerSetLogForTest(&sink);
    }
    ~log_capture() { tr_peerSetLogForTest(nullptr); }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;
};

// The preferences folder (resume files) of the test process.
inline const std::string &test_home()
{
    static temp_dir home;  // removed when the process ends
    return home.path;
}

struct wire_torrent {
    temp_dir meta, data;
    torrent_spec spec;
    std::string content;
    std::unique_ptr<io_torrent> t;
    tr_torrent_t *tor = nullptr;
    char peerId[21];
    std::vector<std::unique_ptr<capture_conn>> conns;

    // size bytes of random data in pieces of pieceSize; the data files are
    // written first when seeding.
    wire_torrent(int pieceSize, size_t size, bool seeding, unsigned seed = 1, const char *id = OUR_ID)
    {
        setenv("HOME", test_home().c_str(), 1);
        content = random_bytes(size, seed);
        spec.pieceSize = pieceSize;
        spec.files = {{"", content}};
        std::string path = write_torrent(meta.path, "t.torrent", spec);
        if (seeding)
            write_data(data.path, spec);
        t.reset(new io_torrent(path, data.path));
        tor = t->tor;
        snprintf(peerId, sizeof peerId, "%s", id);
        tor->peerId = peerId;
        tor->upload = tr_rcInit();
        tor->download = tr_rcInit();
        tor->globalUpload = tr_rcInit();
        tor->globalDownload = tr_rcInit();
        tor->idCarrier = &ks_peerCarrier;
        tor->addrCarrier = &tr_tcpCarrier;
        t->forget_resume();
        if (!t->open())
            abort();
        tor->status = complete() ? TR_STATUS_SEED : TR_STATUS_DOWNLOAD;
    }
    ~wire_torrent()
    {
        lock();
        while (tor->peerCount > 0)
            tr_peerRem(tor, 0);
        unlock();
        t->close();
        tr_rcClose(tor->upload);
        tr_rcClose(tor->download);
        tr_rcClose(tor->globalUpload);
        tr_rcClose(tor->globalDownload);
    }
    wire_torrent(const wire_torrent &) = delete;
    wire_torrent &operator=(const wire_torrent &) = delete;

    void lock() { tr_lockLock(&tor->lock); }
    void unlock() { tr_lockUnlock(&tor->lock); }
    bool complete() const { return tor->completion->completeBlocks == tor->blockCount; }
    int blocksPerPiece() const { return tor->info.pieceSize / tor->blockSize; }

    // A library peer in the table with a recording connection (none when
    // withConn is false), or null when the table is full. A peer past IDLE
    // holds a descriptor reservation, as one whose transport was set up does.
    tr_peer_t *add_peer(int status = PEER_STATUS_CONNECTED, const char *id = nullptr, bool withConn = true)
    {
        tr_peer_t *p = tr_peerInit(htonl(0x0a000001 + (uint32_t)conns.size()), htons(TR_PEER_MARKER_PORT), -1);
        tr_peerSetCarrier(p, &ks_peerCarrier);
        p->status = status;
        if (id)
            memcpy(p->id, id, 20);
        if (status > PEER_STATUS_IDLE) {
            EXPECT_EQ(0, tr_fdSocketWillCreate(tor->fdCache, 0));
        }
        if (withConn) {
            conns.emplace_back(new capture_conn());
            p->zel = &conns.back()->conn;
        }
        if (tor->peerCount >= TR_MAX_PEER_COUNT) {
            tr_peerAttach(tor, p);  // a full table destroys it
            return nullptr;
        }
        tr_peerAttach(tor, p);
        return p;
    }

    int index_of(const tr_peer_t *p) const
    {
        for (int i = 0; i < tor->peerCount; i++)
            if (tor->peers[i] == p)
                return i;
        return -1;
    }

    // Hands bytes to the peer as the bridge does (under the lock); the
    // parser's result. A nonzero result removes the peer, as the caller would.
    int feed(tr_peer_t *p, const std::string &bytes);

    void remove(tr_peer_t *p)
    {
        lock();
        if (index_of(p) >= 0)
            tr_peerRem(tor, index_of(p));
        unlock();
    }
    int block_length(int block) const
    {
        const int tail = (int)(tor->info.totalSize % (uint64_t)tor->blockSize);
        return block == tor->blockCount - 1 && tail ? tail : tor->blockSize;
    }
    // Records a request of ours at the peer, as the exchange step makes it.
    void ask(tr_peer_t *p, int block)
    {
        const int bpp = blocksPerPiece();
        p->inRequests[p->inRequestCount++] = {block / bpp, (block % bpp) * tor->blockSize, block_length(block)};
        tr_cpDownloaderAdd(tor->completion, block);
    }

    // A bitfield (wire order) with the given pieces set.
    std::string bitfield_of(std::initializer_list<int> pieces) const
    {
        std::string bf((size_t)(tor->info.pieceCount + 7) / 8, '\0');
        for (int p : pieces)
            bf[(size_t)p / 8] = (char)(bf[(size_t)p / 8] | (0x80 >> (p % 8)));
        return bf;
    }
    std::string all_pieces() const
    {
        std::string bf((size_t)(tor->info.pieceCount + 7) / 8, '\0');
        for (int p = 0; p < tor->info.pieceCount; p++)
            bf[(size_t)p / 8] = (char)(bf[(size_t)p / 8] | (0x80 >> (p % 8)));
        return bf;
    }
    // The bytes of the block, as the seeder's data holds them.
    std::string block_data(int block) const
    {
        size_t at = (size_t)block * (size_t)tor->blockSize;
        return content.substr(at, (size_t)tor->blockSize);
    }
    // What is queued on the peer and not yet sent.
    static std::string queued(const tr_peer_t *p)
    {
        return std::string((const char *)p->outMessages, (size_t)p->outMessagesPos);
    }
};

inline int wire_torrent::feed(tr_peer_t *p, const std::string &bytes)
{
    lock();
    int rc = ks_peerRead(tor, p, bytes.data(), (int)bytes.size());
    if (rc != 0 && index_of(p) >= 0)
        tr_peerRem(tor, index_of(p));
    unlock();
    return rc;
}

}  // namespace kest_test
