// The peer record (tr_peer_t), a torrent's table of up to 60 peers and the
// ways peers enter and leave it, the accessors that choking and status
// read, and the engine's accept thread with its list of pending peers.
// A torrent's table and every peer in it are touched only under that
// torrent's lock; the pending list only under the handle lock.
#pragma once
#include <netinet/in.h>
#include <stdint.h>

#include <atomic>

struct tr_torrent_t;
struct tr_handle_t;
struct tr_fd_t;
struct tr_ratecontrol_t;
struct zel_connect_t;

// Peer status values; a peer holds exactly one.
enum {
    PEER_STATUS_IDLE = 1,        // known (from the tracker), no transport yet
    PEER_STATUS_CONNECTING = 2,  // transport set up or being set up; our handshake not sent
    PEER_STATUS_HANDSHAKE = 4,   // our handshake sent; the peer's not yet checked
    PEER_STATUS_CONNECTED = 8,   // both handshakes done; messages flow
};

// States of a connection-library connect (tr_peer_t::connecting).
enum {
    PEER_CONNECT_NONE = 0,
    PEER_CONNECT_UNDERWAY = 1,
    PEER_CONNECT_FAILED = 2,  // the peer is removed at the next pulse
    PEER_CONNECT_STARTED = 3,
};

enum {
    TR_PEER_MARKER_PORT = 31136,   // host order: a peer reached by its id through the library
    TR_PEER_MAX_IN_REQUESTS = 8,   // requests outstanding at one peer
    TR_PEER_MAX_OUT_REQUESTS = 32, // requests queued from one library peer
    // Requests queued from one TCP peer. Standard clients keep hundreds
    // outstanding on a fast link (libtorrent up to 500), so 32 would end
    // every such connection; more than this is a flood.
    TR_PEER_TCP_MAX_OUT_REQUESTS = 512,
    TR_PEER_OUT_BLOCK_SIZE = 16397,// piece message header (13) + one block
    TR_PEER_BUF_INITIAL = 1024,
    TR_HANDSHAKE_SIZE = 68,
};

struct tr_request_t {
    int index;
    int begin;
    int length;
};

// Times are wall-clock milliseconds in 64 bits.
struct tr_peer_t {
    uint32_t addr;           // IPv4, network order
    uint16_t port;           // network order
    int status;
    int socket;              // TCP socket, or the library's socket number
    uint64_t date;           // creation, then the last data received
    uint64_t keepAlive;      // creation, then the last keep-alive sent
    uint8_t amChoking;
    uint8_t amInterested;
    uint8_t peerChoking;
    uint8_t peerInterested;
    int optimistic;
    uint64_t lastChoke;
    uint8_t id[20];
    uint8_t *bitfield;       // (pieceCount + 7) / 8 bytes, null until known
    uint8_t *buf;            // receive buffer, doubled as needed
    int size;
    int pos;
    uint8_t *outMessages;    // queued messages other than pieces
    int outMessagesSize;
    int outMessagesPos;
    uint8_t *outBlock;       // the piece message being sent (TR_PEER_OUT_BLOCK_SIZE bytes once used)
    int outBlockSize;        // bytes of it still to send
    int outBlockLoaded;
    int outBlockSending;
    int inRequestCount;
    tr_request_t inRequests[10];
    int outRequestCount;
    tr_request_t *outRequests;  // oldest first; grown up to tr_peerMaxOutRequests
    tr_ratecontrol_t *download;
    int tcp;                 // 1: carried by socket; 0: by zel
    int connectCounted;
    // Written by the library's callbacks without the torrent lock (a lock
    // there could deadlock against the library lock), read by the pulse.
    std::atomic<int> connecting;
    std::atomic<zel_connect_t *> zel;
    int outBlockStart;       // offset of the unsent part of outBlock
    int outRequestSize;      // capacity of outRequests
    uint64_t connectDate;    // start of our outgoing TCP connect; 0 for none
};

// Creation and membership ------------------------------------------------

// New peer with status CONNECTING, both choke flags 1, date and keepAlive
// now, its own download meter, tcp 0. addr and port in network order.
tr_peer_t *tr_peerInit(uint32_t addr, uint16_t port, int socket);
// Resolves host; unless port (host order) is the marker port, returns the
// table's peer with that address and port if any; else appends a new IDLE
// peer (tcp 1 unless the marker port). Null when the name does not resolve
// or the table is full.
tr_peer_t *tr_peerAddOld(tr_torrent_t *tor, const char *host, int port);
// The same for an address and port (both network order).
tr_peer_t *tr_peerAddCompact(tr_torrent_t *tor, struct in_addr addr, in_port_t port);
// Appends the peer; a full table destroys it instead.
void tr_peerAttach(tr_torrent_t *tor, tr_peer_t *peer);
int tr_set_peeropen(tr_peer_t *peer);
void kest_add_addr(tr_peer_t *peer, const uint8_t *id);
// 1 when id is null, equals the node's own peer id or a table peer's id.
int kest_check_addr(tr_torrent_t *tor, const uint8_t *id);
void ks_set_zel(tr_peer_t *peer, zel_connect_t *conn);
// Releases the peer's outstanding requests, destroys it and closes the gap.
void tr_peerRem(tr_torrent_t *tor, int index);
// Releases everything the peer holds (transport, buffers, meter) and frees it.
void tr_peerDestroy(tr_fd_t *cache, tr_peer_t *peer);
// Bytes 28..47 of the received handshake once 48 bytes are in, else null.
const uint8_t *tr_peerHash(const tr_peer_t *peer);

// Accessors for choking and status ----------------------------------------
int tr_peerIsConnected(const tr_peer_t *peer);
int tr_peerIsUploading(const tr_peer_t *peer);
int tr_peerIsDownloading(const tr_peer_t *peer);
uint8_t *tr_peerBitfield(tr_peer_t *peer);
float tr_peerDownloadRate(tr_peer_t *peer);
int tr_peerIsUnchoked(const tr_peer_t *peer);
int tr_peerIsInterested(const tr_peer_t *peer);
int tr_peerIsOptimistic(const tr_peer_t *peer);
void tr_peerSetOptimistic(tr_peer_t *peer, int optimistic);
uint64_t tr_peerLastChoke(const tr_peer_t *peer);
// Queue choke / unchoke, set amChoking, stamp lastChoke; unchoke also drops
// the peer's queued requests.
void tr_peerChoke(tr_peer_t *peer);
void tr_peerUnchoke(tr_peer_t *peer);

// The clock of the peer code (wall-clock ms): the pulse and the receive
// functions read it too. Tests replace it through engine/peer_test.h.
uint64_t tr_peerNow(void);

// Most requests the peer may have queued: TR_PEER_MAX_OUT_REQUESTS for a
// library peer, TR_PEER_TCP_MAX_OUT_REQUESTS for a TCP peer.
int tr_peerMaxOutRequests(const tr_peer_t *peer);
// Appends a request to outRequests. 0, or -1 when the peer already has its
// most (or memory is short); the caller then ends the connection.
int tr_peerQueueRequest(tr_peer_t *peer, const tr_request_t &r);

// Appends a message to the peer's outMessages queue, growing it to exactly
// the size needed. Module-internal to the peer side of the engine.
void tr_peerQueueMessage(tr_peer_t *peer, const uint8_t *data, int length);

// Makes room in the receive buffer for `more` bytes beyond pos: 1024
// bytes at first use, then doubled until they fit. 0, or -1 when memory is
// short (the peer is then dropped by its caller).
int tr_peerGrowBuffer(tr_peer_t *peer, int more);
// Checks the start of an incoming handshake (pending peers, no torrent yet):
// byte 0 is 19 and bytes 1..3 "Bit" once 4 bytes are in, bytes 4..19
// "Torrent protocol" once 68 are. 0 while valid so far; else logs
// "GET  handshake, invalid" and returns 1.
int tr_peerCheckIncomingHandshake(tr_peer_t *peer);

// Threads and entry points -------------------------------------------------

enum {
    TR_ACCEPT_CYCLE_MS = 20,      // one accept cycle
    TR_CHOKING_PERIOD_MS = 2000,  // choking pass of the accept thread
    TR_PENDING_TIMEOUT_MS = 30000 // a pending peer must name a torrent within this
};

// The engine handle of the accept thread, for ks_acceptLoop (library thread).
extern std::atomic<tr_handle_t *> gg_h;
// Body of the handle's accept thread: accepts TCP peers, matches pending
// peers to torrents, runs choking every 2000 ms. Holds the handle lock except
// while it sleeps; ends when acceptStop is set.
void tr_acceptThread(void *handle);
// First data of a passive library connection without a link (library thread).
struct ks_peerlink_t;
int ks_acceptLoop(zel_connect_t *conn, ks_peerlink_t *link, char *data, int length);

// Hands pending peer `index`, whose handshake has named an info hash
// (tr_peerHash is not null), to the open torrent with that hash: under that
// torrent's lock, on_match (when given) runs and then the peer is attached.
// With no such torrent the peer is destroyed. Either way it leaves the
// pending list. The caller holds the handle lock. Returns the torrent, or null.
tr_torrent_t *tr_peerMatchPending(tr_handle_t *h, int index, void (*on_match)(tr_torrent_t *, tr_peer_t *, void *),
                                  void *arg);
// Destroys pending peer `index` and closes the gap. Handle lock held.
void tr_peerDropPending(tr_handle_t *h, int index);
