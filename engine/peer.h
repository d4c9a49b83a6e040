// The peer record (tr_peer_t) and its carrier (how its bytes travel), a
// torrent's table of up to 60 peers and the ways peers enter and leave it,
// the peer's outgoing queues, the accessors that choking and status read,
// and the per-peer debug log. A torrent's table and every peer in it are
// touched only under that torrent's lock. Which thread drives a peer:
// docs/ownership.md.
#pragma once
#include <netinet/in.h>
#include <stdint.h>

#include <atomic>

struct tr_torrent_t;
struct tr_handle_t;
struct tr_fd_t;
struct tr_ratecontrol_t;
struct zel_connect_t;
struct tr_peer_t;

// How a peer's bytes travel, chosen once when the peer is made: a TCP socket
// (engine/peertcp) or a connection of the connection library
// (engine/bridge). The pulse and the parser call only these; neither sees a
// socket or a connection. Every operation runs under the torrent's lock.
struct tr_carrier_t {
    const char *name;  // "tcp" or "library"
    // One send of at most length bytes (the carrier may take less): the
    // count taken, TR_NET_AGAIN (nothing now: the driver tries again when
    // the transport has room) or TR_NET_CLOSED. Driver thread only.
    uint32_t (*send)(tr_peer_t *peer, const uint8_t *data, int length);
    // Sets up the transport of idle peer i (torrent thread): 1 when the peer
    // is still at index i, 0 when it was removed.
    int (*connect)(tr_torrent_t *tor, int i);
    // 1 once the transport can carry our handshake.
    int (*ready)(const tr_peer_t *peer);
    // Tells the peer's driver that something waits to be sent (any thread).
    void (*wake)(tr_peer_t *peer);
    // Releases the transport; the peer is being destroyed.
    void (*close)(tr_peer_t *peer);
    int maxOutRequests;  // requests the remote may queue with us; one more is a flood
    // Blocks answer our requests in any order (standard clients' disk reads
    // finish out of order); otherwise a block skips the requests before it.
    int blocksAnyOrder;
    // The remote is a node reached by its id: two nodes connecting to each
    // other at once keep the connection the lower peer id opened.
    int byNodeId;
    // Requests to keep outstanding at the peer now, at most
    // TR_PEER_MAX_IN_REQUESTS_LIMIT; null: TR_PEER_MAX_IN_REQUESTS.
    int (*requestDepth)(const tr_peer_t *peer);
};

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
    TR_PEER_MAX_IN_REQUESTS_LIMIT = 32, // most any carrier's depth asks for (a library remote queues 32)
    TR_PEER_MAX_OUT_REQUESTS = 32, // requests queued from one library peer
    // Requests queued from one TCP peer. Standard clients keep hundreds
    // outstanding on a fast link (libtorrent up to 500), so 32 would end
    // every such connection; more than this is a flood.
    TR_PEER_TCP_MAX_OUT_REQUESTS = 512,
    TR_PEER_OUT_BLOCK_SIZE = 16397,// piece message header (13) + one block
    TR_PEER_BUF_INITIAL = 1024,
    TR_HANDSHAKE_SIZE = 68,
    // Queued messages other than pieces: one message always fits an empty
    // queue (the bitfield may be large), beyond that a peer that reads
    // nothing of ours is dropped at this size.
    TR_PEER_OUT_MESSAGES_MAX = 64 * 1024,
    // Requests a choked remote may send before it counts as a flood:
    // requests in flight when our choke left are fine, a stream of them is not.
    TR_PEER_CHOKED_REQUESTS_FACTOR = 2,
    TR_PEER_SEND_STALL_MS = 60000, // a transport that takes nothing for this long ends the peer
    // A peer that has neither sent us a block nor asked for one for this
    // long may lose its place to a newcomer while the table or the
    // descriptor budget is full (turnover, engine/accept).
    TR_PEER_TURNOVER_IDLE_MS = 60000,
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
    tr_request_t inRequests[TR_PEER_MAX_IN_REQUESTS_LIMIT];
    int outRequestCount;
    tr_request_t *outRequests;  // oldest first; grown up to tr_peerMaxOutRequests
    tr_ratecontrol_t *download;
    const tr_carrier_t *carrier;  // chosen when the peer is made
    int connectCounted;
    // Written by the library's callbacks without the torrent lock (a lock
    // there could deadlock against the library lock), read by the pulse.
    std::atomic<int> connecting;
    std::atomic<zel_connect_t *> zel;
    int outBlockStart;       // offset of the unsent part of outBlock
    int outRequestSize;      // capacity of outRequests
    uint64_t connectDate;    // start of our outgoing TCP connect; 0 for none
    int chokeQueued;         // our choke answering a request waits in outMessages
    int chokedRequests;      // requests since our last choke or unchoke while choked
    uint64_t sendStalledSince;  // first refused send with data waiting; 0 while sends go
    uint64_t connectedDate;  // both handshakes done; 0 before
    uint64_t tradeDate;      // creation, then the last block it sent us or asked of us
    int overBudget;          // pending newcomer accepted beyond the descriptor budget
};

// Creation and membership ------------------------------------------------

// New peer with status CONNECTING, both choke flags 1, date and keepAlive
// now, its own download meter, and no carrier yet (its maker sets one).
// addr and port in network order.
tr_peer_t *tr_peerInit(uint32_t addr, uint16_t port, int socket);
// Resolves host; unless port (host order) is the marker port, returns the
// table's peer with that address and port if any; else appends a new IDLE
// peer: carried by the connection library (the torrent's idCarrier) for the
// marker port, over TCP (addrCarrier) otherwise. Null when the name does not
// resolve, the table is full or the torrent has no such carrier.
tr_peer_t *tr_peerAddOld(tr_torrent_t *tor, const char *host, int port);
// The same for an address and port (both network order).
tr_peer_t *tr_peerAddCompact(tr_torrent_t *tor, struct in_addr addr, in_port_t port);
// Appends the peer; a full table destroys it instead.
void tr_peerAttach(tr_torrent_t *tor, tr_peer_t *peer);
// Gives the peer its carrier (a new peer's maker, once).
void tr_peerSetCarrier(tr_peer_t *peer, const tr_carrier_t *carrier);
void kest_add_addr(tr_peer_t *peer, const uint8_t *id);
// 1 when id is null, equals the node's own peer id or a table peer's id.
int kest_check_addr(tr_torrent_t *tor, const uint8_t *id);
// "aa:bb:cc:dd:ee:ff" from characters 8..19 of a 20-byte peer id (the node
// name a library peer is reached by); out holds at least 18 bytes.
void tr_peerNodeName(const uint8_t *id, char *out);
// Releases the peer's outstanding requests, destroys it and closes the gap.
void tr_peerRem(tr_torrent_t *tor, int index);
// Bit `piece` of a bitfield in wire order.
int tr_peerHasPiece(const uint8_t *bitfield, int piece);
// The peer's index in the torrent's table, or -1 when it is not there.
int tr_peerIndex(const tr_torrent_t *tor, const tr_peer_t *peer);
// Releases everything the peer holds (its carrier's transport and the
// descriptor reservation taken for it, buffers, meter) and frees it.
void tr_peerDestroy(tr_fd_t *cache, tr_peer_t *peer);
// Bytes 28..47 of the received handshake once 48 bytes are in, else null.
const uint8_t *tr_peerHash(const tr_peer_t *peer);
// The peer of the table that has gone longest without sending us a block or
// asking for one, once that is TR_PEER_TURNOVER_IDLE_MS or more; with
// withTransport, only among peers that hold a transport (status above
// IDLE). Peers already marked failed do not count. Null when none is.
tr_peer_t *tr_peerLongestIdle(tr_torrent_t *tor, uint64_t now, int withTransport);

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

// Most requests the peer may have queued: its carrier's (32 for a library
// peer, 512 for a TCP peer).
int tr_peerMaxOutRequests(const tr_peer_t *peer);
// Requests to keep outstanding at the peer: its carrier's depth, or
// TR_PEER_MAX_IN_REQUESTS.
int tr_peerRequestDepth(const tr_peer_t *peer);
// Appends a request to outRequests. 0, or -1 when the peer already has its
// most (or memory is short); the caller then ends the connection.
int tr_peerQueueRequest(tr_peer_t *peer, const tr_request_t &r);

// Appends a message (head, then body; either may be empty) to the peer's
// outMessages queue as one whole: 0, or -1 when it cannot be taken (no
// memory, or the queue would pass TR_PEER_OUT_MESSAGES_MAX). A refused
// message leaves the peer marked failed (connecting 2), so its next pulse
// removes it: a half-queued message would break the stream, and a peer that
// reads nothing of ours must not make the queue grow without end.
// Module-internal to the peer side of the engine.
int tr_peerQueueMessage(tr_peer_t *peer, const uint8_t *head, int headLength, const uint8_t *body = nullptr,
                        int bodyLength = 0);
// Whether the peer's driver has something to send or to ask for now.
int tr_peerWantsExchange(const tr_peer_t *peer);
// Tells the peer's driver (through its carrier) that something waits.
void tr_peerWake(tr_peer_t *peer);
// "%08x:%04x " (addr, port as stored) + the text cut to 241 characters, to
// tr_msg at level 4.
void tr_peerLog(const tr_peer_t *peer, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Makes room in the receive buffer for `more` bytes beyond pos: 1024
// bytes at first use, then doubled until they fit. 0, or -1 when memory is
// short (the peer is then dropped by its caller).
int tr_peerGrowBuffer(tr_peer_t *peer, int more);
// Appends a delivery to the receive buffer (growing it by doubling from 1024
// bytes) and stamps date: 0, or 1 when memory is short or length is below 0.
int tr_peerAppend(tr_peer_t *peer, const char *data, int length);
// Checks the start of an incoming handshake (pending peers, no torrent yet):
// byte 0 is 19 and bytes 1..3 "Bit" once 4 bytes are in, bytes 4..19
// "Torrent protocol" once 68 are. 0 while valid so far; else logs
// "GET  handshake, invalid" and returns 1.
int tr_peerCheckIncomingHandshake(tr_peer_t *peer);

// Status of pending peers (the handle's list; engine/accept).
enum {
    TR_PENDING_TIMEOUT_MS = 30000 // a pending peer must name a torrent within this
};
