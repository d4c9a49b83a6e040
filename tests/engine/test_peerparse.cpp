/*
 * Feeds hand-built peer wire bytes into the parser and checks its return code, the log lines, the
 * peer's state and the messages queued in reply. Most tests put a peer on a small in-memory
 * torrent, either waiting for a handshake or already connected, pass bytes through the fixture's
 * feed, then read the peer and the torrent's completion record. A result of 0 keeps the
 * connection, 1 ends it and takes the peer off the torrent, and TR_PARSE_COMPLETE reports the
 * completion marker. The captured log is shared by everything in a test, so it is cleared just
 * before the step whose lines are compared.
 */
#include "engine/peerparse.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/bridge.h"
#include "engine/completion.h"
#include "tests/engine/wire_fixture.h"

using kest_test::be32;
using kest_test::handshake;
using kest_test::log_capture;
using kest_test::msg;
using kest_test::msg_ints;
using kest_test::wire_torrent;
using Lines = std::vector<std::string>;

namespace {

// 9 pieces of 32768 bytes (2 blocks each), the last piece 20000 bytes: 18
// blocks, the last one 3616 bytes.
const int PIECE = 32768;
const size_t SIZE = 8 * 32768 + 20000;
// Exactly 20 characters, the length of a peer id on the wire. It must differ from OUR_ID, or each
// handshake built with it would be refused as our own.
const char THEIR_ID[] = "-VI0005-aabbccddeeff";

// Member order matters here: initialisers run from top to bottom, so the log capture exists before
// the torrent is built and outlives it, and tor can be read from w.
class PeerParse : public ::testing::Test {
protected:
    log_capture logs;
    wire_torrent w{PIECE, SIZE, false};
    tr_torrent_t *tor = w.tor;

    // The lines are static in log_capture, so a test that loops over cases must clear them itself
    // or it compares the lines of earlier cases too.
    static Lines &log() { return log_capture::lines(); }

    // Skips the handshake: the peer starts as connected, so the first bytes fed to it are read as
    // a length prefix. The duplicate id check belongs to the handshake and is not run for such a
    // peer.
    tr_peer_t *connected(const char *id = THEIR_ID) { return w.add_peer(PEER_STATUS_CONNECTED, id); }




    // Builds a piece message (id 7) from a block number counted across the whole torrent. With 2
    // blocks per piece, block 3 becomes index 3 / 2 = 1 and begin (3 % 2) * 16384 = 16384, and
    // block 17 becomes 8/16384 with 3616 bytes of data.
    std::string piece_msg(int block, int length = -1)
    {
        const int bpp = w.blocksPerPiece();
        std::string data = w.block_data(block);
        // A length of 0 or more cuts the data or pads it with 'z', while index and begin stay
        // right, so the size is the one thing wrong with the message.
        if (length >= 0)
            data.resize((size_t)length, 'z');
        return msg(7, be32((uint32_t)(block / bpp)) + be32((uint32_t)((block % bpp) * tor->blockSize)) + data);
    }

    // How many requests for the block are outstanding over all peers. Each request that is
    // answered, cancelled or dropped with its peer has to lower it again.
    int downloaders(int block) const { return tor->completion->blockDownloaders[block]; }
};

// ---- handshake -----------------------------------------------------------------

struct HandshakeCase {
    const char *what;
    int byte0;              // first byte
    const char *protocol;   // 19 characters
    // When false, one bit of the hash is flipped.
    bool rightHash;
    const char *id;
    int rc;
    const char *logLine;    // peer log, or null
    const char *printed;    // standard output, or null
};

// A refusal is reported in one of two places: a malformed handshake goes to the peer log, while a
// wrong hash or our own id is printed on standard output. Each case checks both, so a message that
// moves from one to the other is noticed.
TEST_F(PeerParse, HandshakeChecks)
{
    const HandshakeCase cases[] = {
        {"reserved bytes are not looked at", 19, "BitTorrent protocol", true, THEIR_ID, 0, "SEND bitfield", nullptr},
        {"bad first byte", 18, "BitTorrent protocol", true, THEIR_ID, 1, "GET  handshake, invalid", nullptr},
        {"bad start", 19, "BitTorment protocol", true, THEIR_ID, 1, "GET  handshake, invalid", nullptr},
        {"other protocol", 19, "BitTorrent protocoX", true, THEIR_ID, 1, "GET  handshake, invalid", nullptr},
        {"wrong hash", 19, "BitTorrent protocol", false, THEIR_ID, 1, nullptr, "GET  handshake, wrong torrent hash\n"},
        {"our own id", 19, "BitTorrent protocol", true, kest_test::OUR_ID, 1, nullptr, "GET  handshake, that is us\n"},
    };
    for (const HandshakeCase &c : cases) {
        SCOPED_TRACE(c.what);
        log().clear();
        tr_peer_t *p = w.add_peer(PEER_STATUS_HANDSHAKE);
        uint8_t hash[20];
        // Works on a copy, because the torrent's own hash must stay intact for the later cases.
        memcpy(hash, tor->info.hash, 20);
        // Just the lowest bit of the last byte differs, so the case fails unless all 20 bytes are
        // compared.
        if (!c.rightHash)
            hash[19] ^= 1;
        // Each case carries reserved bytes that are not zero. The first case being accepted is
        // what shows that they are ignored.
        std::string hs = handshake(hash, c.id, "\x01\x02\x03\x04\x05\x06\x07\x08");
        // Byte 0 is the length of the protocol text and bytes 1 to 19 are the text. Replacing 19
        // characters by 19 keeps the handshake at 68 bytes, with hash and id in place.
        hs[0] = (char)c.byte0;
        hs.replace(1, 19, c.protocol);
        testing::internal::CaptureStdout();
        int rc = w.feed(p, hs);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.rc, rc);
        // A null logLine demands an empty log; it does not mean that the log is left unchecked.
        EXPECT_EQ(c.logLine ? Lines{c.logLine} : Lines{}, log());
        EXPECT_EQ(c.printed ? c.printed : "", out);
        if (rc == 0) {
            EXPECT_EQ(PEER_STATUS_CONNECTED, p->status);
            EXPECT_EQ(0, memcmp(p->id, THEIR_ID, 20));
            // Our bitfield goes out even when it is all zero.
            EXPECT_EQ(msg(5, std::string(2, '\0')), wire_torrent::queued(p));
            // All 68 bytes were used up, so the next delivery starts on a message boundary.
            EXPECT_EQ(0, p->pos);
            w.remove(p);
        }
    }
}

TEST_F(PeerParse, HandshakeIsJudgedAsItsBytesArrive)
{
    // The start is judged once 4 bytes are in; the protocol text at 68.
    tr_peer_t *p = w.add_peer(PEER_STATUS_HANDSHAKE);
    // Three bytes are too few to judge, even though they are right. The literal is in two parts
    // because B is a hex digit and would otherwise be taken into the \x escape.
    EXPECT_EQ(0, w.feed(p, "\x13" "Bi"));
    // Completes the first four bytes as 13 'B' 'i' 'X' where a 't' belongs, which is enough to
    // refuse the peer without waiting for the other 64.
    EXPECT_EQ(1, w.feed(p, "X"));
    std::string bad = handshake(tor->info.hash, THEIR_ID);
    // Byte 10 lies inside the protocol text but after the first four bytes, so the early check
    // passes and the fault shows when the handshake is complete.
    bad[10] = '!';
    p = w.add_peer(PEER_STATUS_HANDSHAKE);
    EXPECT_EQ(0, w.feed(p, bad.substr(0, 67)));
    EXPECT_EQ(PEER_STATUS_HANDSHAKE, p->status);
    EXPECT_EQ(1, w.feed(p, bad.substr(67)));
}

TEST_F(PeerParse, DuplicateIdEndsTheNewerConnectionOnly)
{
    tr_peer_t *first = w.add_peer(PEER_STATUS_HANDSHAKE);
    ASSERT_EQ(0, w.feed(first, handshake(tor->info.hash, THEIR_ID)));
    log().clear();
    tr_peer_t *second = w.add_peer(PEER_STATUS_HANDSHAKE);
    // The id is already in use by a connected peer, so the newcomer is refused and the first peer
    // stays as it was.
    EXPECT_EQ(1, w.feed(second, handshake(tor->info.hash, THEIR_ID)));
    EXPECT_EQ(Lines{}, log());  // no log line for a duplicate
    EXPECT_EQ(1, tor->peerCount);

    // A peer with the same id that has not finished its handshake is no match.
    tr_peer_t *waiting = w.add_peer(PEER_STATUS_HANDSHAKE, "-VI0005-111111111111");
    // Same id as the peer still waiting, and accepted: just peers that have finished their
    // handshake are compared.
    tr_peer_t *third = w.add_peer(PEER_STATUS_HANDSHAKE);
    EXPECT_EQ(0, w.feed(third, handshake(tor->info.hash, "-VI0005-111111111111")));
    EXPECT_EQ(PEER_STATUS_HANDSHAKE, waiting->status);
}

TEST_F(PeerParse, CrossedConnectionsKeepTheOneOpenedByTheLowerId)
{
    // Two nodes connected to each other at once: each end holds the
    // connection it opened (the tracker's placeholder, 127.0.0.1 and the
    // marker port) and the one the other opened. Both ends must keep the same
    // one, whichever handshake comes second.
    struct Case {
        const char *name;
        // The ids share their first 8 characters, so the hex part decides: 0a... is below aa...
        // and above 00.... The connection opened by the lower id stays, which makes newerStays
        // true exactly when "we are lower" and newerOpenedHere agree.
        const char *remote;  // ours is -VI0005-0a0b0c0d0e0f
        bool newerOpenedHere;
        bool newerStays;
    } cases[] = {
        {"we are lower, newer is ours", "-VI0005-aabbccddeeff", true, true},
        {"we are lower, newer is theirs", "-VI0005-aabbccddeeff", false, false},
        {"they are lower, newer is ours", "-VI0005-000000000001", true, false},
        {"they are lower, newer is theirs", "-VI0005-000000000001", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tr_peer_t *older = w.add_peer(PEER_STATUS_HANDSHAKE);
        tr_peer_t *newer = w.add_peer(PEER_STATUS_HANDSHAKE);
        (c.newerOpenedHere ? newer : older)->addr = htonl(INADDR_LOOPBACK);
        // The older connection is accepted in each case, since no other connected peer has this id
        // yet. The choice is made when the second handshake arrives.
        ASSERT_EQ(0, w.feed(older, handshake(tor->info.hash, c.remote)));
        EXPECT_EQ(c.newerStays ? 0 : 1, w.feed(newer, handshake(tor->info.hash, c.remote)));
        // When the newer one wins, the older peer is marked as failed and not destroyed on the
        // spot, so the pointer can still be read here. When the newer one loses, the older peer's
        // mark stays 0.
        EXPECT_EQ(c.newerStays ? PEER_CONNECT_FAILED : 0, (int)older->connecting);
        w.remove(older);
        w.remove(newer);
    }
}

// ---- framing ----------------------------------------------------------------------

TEST_F(PeerParse, SplitAndJoinedDeliveriesGiveTheSameResult)
{
    // 105 bytes in all: the handshake (68), a bitfield (7), have 4 (9), unchoke (5), a keep-alive
    // (4), port (7) and interested (5). The port bytes 1a e1 are 26 * 256 + 225 = 6881.
    const std::string stream = handshake(tor->info.hash, THEIR_ID) + msg(5, w.bitfield_of({0, 2, 8})) +
                               msg_ints(4, {4}) + msg(1) + be32(0) + msg(9, "\x1a\xe1") + msg(2);
    // Neither the have nor the keep-alive adds a line: a valid have is not logged, and interest
    // was already told because of the bitfield.
    const Lines expectedLog = {"SEND bitfield", "GET  bitfield, ok", "SEND interested", "GET  unchoke",
                               "GET  port 6881", "GET  interested"};
    std::vector<std::vector<size_t>> splits = {
        {stream.size()},                           // all at once
        std::vector<size_t>(stream.size(), 1),     // byte by byte
        {3, 1, 64, 4, 2, 1, 3, 2},                 // across the handshake, prefixes and payloads; then the rest
    };
    // The fixed seed makes the random splits, in chunks of 1 to 9 bytes, the same on each run, so
    // a failure can be repeated.
    std::mt19937 rng(7);
    for (int k = 0; k < 3; k++) {
        std::vector<size_t> s;
        for (size_t left = stream.size(); left > 0;) {
            size_t n = std::min(left, (size_t)(rng() % 9 + 1));
            s.push_back(n);
            left -= n;
        }
        splits.push_back(s);
    }
    for (const auto &split : splits) {
        SCOPED_TRACE(testing::Message() << "first chunk " << split[0] << ", " << split.size() << " chunks");
        log().clear();
        tr_peer_t *p = w.add_peer(PEER_STATUS_HANDSHAKE);
        size_t at = 0;
        for (size_t n : split) {
            if (at >= stream.size())
                break;
            ASSERT_EQ(0, w.feed(p, stream.substr(at, n)));
            at += n;
        }
        // Needed for the hand-written split, whose chunks add up to 80 of the 105 bytes. The other
        // splits cover the stream exactly.
        if (at < stream.size()) {
            ASSERT_EQ(0, w.feed(p, stream.substr(at)));
        }
        EXPECT_EQ(expectedLog, log());
        EXPECT_EQ(PEER_STATUS_CONNECTED, p->status);
        ASSERT_NE(nullptr, p->bitfield);
        // Piece 4 comes from the have message, which was added to the bitfield received before it.
        EXPECT_EQ(w.bitfield_of({0, 2, 4, 8}), std::string((char *)p->bitfield, 2));
        EXPECT_EQ(0, p->peerChoking);
        EXPECT_EQ(1, p->peerInterested);
        EXPECT_EQ(1, p->amInterested);
        // The replies are our empty bitfield and a single interested message, however the bytes
        // were cut.
        EXPECT_EQ(msg(5, std::string(2, '\0')) + msg(2), wire_torrent::queued(p));
        EXPECT_EQ(0, p->pos);
        // The next round shakes hands with the same id and would be refused as a duplicate if this
        // peer stayed.
        w.remove(p);
    }

    // An item cut short stays in the buffer for the next delivery.
    tr_peer_t *p = connected();
    // The unchoke is complete and is used up at once; of the 9-byte have, 6 bytes remain and must
    // move to the front of the buffer.
    EXPECT_EQ(0, w.feed(p, msg(1) + msg_ints(4, {3}).substr(0, 6)));
    EXPECT_EQ(6, p->pos);
    EXPECT_EQ(0, w.feed(p, msg_ints(4, {3}).substr(6)));
    EXPECT_EQ(0, p->pos);
    EXPECT_EQ(w.bitfield_of({3}), std::string((char *)p->bitfield, 2));
}

// One message with the result and the exact log it must give. An empty logLines means that nothing
// at all may be logged, also when the connection ends.
struct MessageCase {
    const char *what;
    std::string bytes;
    int rc;
    Lines logLines;
};

TEST_F(PeerParse, EveryHandlersLengthRuleAndLogLine)
{
    // Request and cancel carry 12 bytes of payload, so these are one byte short and one byte long.
    const std::string b11(11, 'x'), b13(13, 'x');
    // The limits are tested from both sides. In the last piece 16384 + 3616 = 20000 just fits and
    // 3617 is one too many; in piece 0, 32668 + 200 passes 32768. The longest message is 1 + 8 +
    // 16384 = 16393 bytes, so a prefix of 16394 is refused from the prefix alone, without a log
    // line. A request is accepted although this torrent holds no data, since the parser checks the
    // range and not what is held.
    const MessageCase cases[] = {
        {"keep-alive", be32(0), 0, {}},
        {"choke", msg(0), 0, {"GET  choke"}},
        {"choke, long", msg(0, "x"), 1, {"GET  choke, invalid"}},
        {"unchoke", msg(1), 0, {"GET  unchoke"}},
        {"unchoke, long", msg(1, "x"), 1, {"GET  unchoke, invalid"}},
        {"interested", msg(2), 0, {"GET  interested"}},
        {"interested, long", msg(2, "x"), 1, {"GET  interested, invalid"}},
        {"not interested", msg(3), 0, {"GET  uninterested"}},
        {"not interested, long", msg(3, "x"), 1, {"GET  uninterested, invalid"}},
        {"have", msg_ints(4, {8}), 0, {"SEND interested"}},
        {"have, short", msg(4, "abc"), 1, {"GET  have, invalid"}},
        {"have, past the last piece", msg_ints(4, {9}), 1, {"GET  have 9, out of range"}},
        {"have, negative", msg_ints(4, {-1}), 1, {"GET  have -1, out of range"}},
        {"bitfield, one byte short", msg(5, "a"), 1, {"GET  bitfield, wrong size"}},
        {"bitfield, one byte long", msg(5, "abc"), 1, {"GET  bitfield, wrong size"}},
        {"request", msg_ints(6, {8, 16384, 3616}), 0, {"GET  request 8/16384 (3616 bytes)"}},
        {"request, short", msg(6, b11), 1, {"GET  request, invalid"}},
        {"request, past the piece", msg_ints(6, {0, 32668, 200}), 1,
         {"GET  request 0/32668 (200 bytes), out of range"}},
        {"request, past the short last piece", msg_ints(6, {8, 16384, 3617}), 1,
         {"GET  request 8/16384 (3617 bytes), out of range"}},
        {"request, no such piece", msg_ints(6, {9, 0, 16384}), 1, {"GET  request 9/0 (16384 bytes), out of range"}},
        {"request, negative begin", msg_ints(6, {0, -16384, 16384}), 1,
         {"GET  request 0/-16384 (16384 bytes), out of range"}},
        {"request, empty", msg_ints(6, {0, 0, 0}), 1, {"GET  request 0/0 (0 bytes), out of range"}},
        {"piece, header cut", msg(7, "1234567"), 1, {"GET  piece, invalid"}},
        {"piece, longest allowed", msg(7, std::string(8 + 16384, '\0')), 0,
         {"GET  piece 0/0 (16384 bytes)", "not expecting a block"}},
        {"cancel", msg_ints(8, {1, 0, 16384}), 0, {"GET  cancel 1/0 (16384 bytes)"}},
        {"cancel, long", msg(8, b13), 1, {"GET  cancel, invalid"}},
        {"port", msg(9, "\x1a\xe1"), 0, {"GET  port 6881"}},
        {"port, short", msg(9, "a"), 1, {"GET  port, invalid"}},
        {"id 10", msg(10), 1, {"Unknown message '10'"}},
        {"id 255", msg(255, "abc"), 1, {"Unknown message '255'"}},
        {"longer than a block and its header", be32(16384 + 10) + std::string(20, 'x'), 1, {}},
        {"length prefix 2^32 - 1", be32(0xffffffffu), 1, {}},
    };
    for (const MessageCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A new peer for each case, as many cases end the connection and others leave state
        // behind, such as a bitfield or a queued request.
        tr_peer_t *p = connected();
        p->amChoking = 0;  // requests are taken
        log().clear();
        EXPECT_EQ(c.rc, w.feed(p, c.bytes));
        EXPECT_EQ(c.logLines, log());
        w.remove(p);
    }
}

TEST_F(PeerParse, NinePieceBitfieldAndItsSpareBits)
{
    // Nine pieces: L = 3, and the low 7 bits of the second byte are spare.
    ASSERT_EQ(9, tor->info.pieceCount);
    struct Case {
        // Built with an explicit length of 2, because a plain literal would end at its first zero
        // byte. Bit 0x80 of the second byte is piece 8, 0x40 is the first spare bit and 0x01 the
        // last.
        std::string bits;
        int rc;
        Lines logLines;
    } cases[] = {
        {std::string("\x00\x80", 2), 0, {"GET  bitfield, ok", "SEND interested"}},
        {std::string("\xff\x80", 2), 0, {"GET  bitfield, ok", "SEND interested"}},
        {std::string("\x00\x00", 2), 0, {"GET  bitfield, ok"}},
        {std::string("\x00\x40", 2), 1, {"GET  bitfield, spare bits set"}},
        {std::string("\xff\x81", 2), 1, {"GET  bitfield, spare bits set"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bits));
        tr_peer_t *p = connected();
        log().clear();
        std::string m = msg(5, c.bits);
        // The length prefix counts the id and the two bytes of bits.
        ASSERT_EQ(be32(3), m.substr(0, 4));
        EXPECT_EQ(c.rc, w.feed(p, m));
        EXPECT_EQ(c.logLines, log());
        // The bits are compared just for accepted bitfields, since a refused peer is gone by now.
        if (c.rc == 0) {
            EXPECT_EQ(c.bits, std::string((char *)p->bitfield, 2));
        }
        w.remove(p);
    }
}

TEST_F(PeerParse, HaveBeforeBitfieldMakesAnEmptyBitfieldWithThatBit)
{
    tr_peer_t *p = connected();
    // No bitfield has arrived yet, so the have itself must create one with all other bits zero.
    EXPECT_EQ(0, w.feed(p, msg_ints(4, {4})));
    ASSERT_NE(nullptr, p->bitfield);
    EXPECT_EQ(w.bitfield_of({4}), std::string((char *)p->bitfield, 2));
    EXPECT_EQ(Lines{"SEND interested"}, log());
    EXPECT_EQ(msg(2), wire_torrent::queued(p));
    // Interest is told once.
    EXPECT_EQ(0, w.feed(p, msg_ints(4, {5})));
    // Nothing in this test sends the queue, so it still holds all that was ever queued: one
    // interested message for two haves.
    EXPECT_EQ(msg(2), wire_torrent::queued(p));
    // A later bitfield replaces what the haves set.
    EXPECT_EQ(0, w.feed(p, msg(5, w.bitfield_of({1}))));
    // Pieces 4 and 5 are gone, because a bitfield is taken as the full state and is not merged
    // with the old one.
    EXPECT_EQ(w.bitfield_of({1}), std::string((char *)p->bitfield, 2));
}

// ---- requests --------------------------------------------------------------------

TEST_F(PeerParse, RequestWhileChokingIsAnsweredWithAChoke)
{
    tr_peer_t *p = connected();
    ASSERT_EQ(1, p->amChoking);
    // The request is dropped without a "GET" line and the peer is told again that it is choked.
    // The connection goes on, as the request may have crossed our choke on the way.
    EXPECT_EQ(0, w.feed(p, msg_ints(6, {0, 0, 16384})));
    EXPECT_EQ(0, p->outRequestCount);
    EXPECT_EQ(msg(0), wire_torrent::queued(p));
    EXPECT_EQ(Lines{"SEND choke"}, log());
    EXPECT_EQ(1, p->amChoking);
}

TEST_F(PeerParse, RequestSizeAndQueueLimits)
{
    tr_peer_t *p = connected();
    p->amChoking = 0;
    EXPECT_EQ(0, w.feed(p, msg_ints(6, {0, 0, 16384})));
    ASSERT_EQ(1, p->outRequestCount);
    EXPECT_EQ(16384, p->outRequests[0].length);
    // One byte over a block, yet well inside the 32768-byte piece, so the block size limit is what
    // refuses it. The log line therefore lacks "out of range".
    EXPECT_EQ(1, w.feed(p, msg_ints(6, {0, 0, 16385})));
    EXPECT_EQ(Lines({"GET  request 0/0 (16384 bytes)", "GET  request 0/0 (16385 bytes)"}), log());

    // A library peer may queue 32 requests, a TCP peer (a standard client
    // keeps hundreds outstanding) 512; one more ends the connection.
    for (int tcp : {0, 1}) {
        SCOPED_TRACE(tcp ? "TCP peer" : "library peer");
        const int most = tcp ? TR_PEER_TCP_MAX_OUT_REQUESTS : TR_PEER_MAX_OUT_REQUESTS;
        p = connected();
        // The limit depends on the carrier, so it must be set before the requests are fed.
        tr_peerSetCarrier(p, tcp ? &tr_tcpCarrier : &ks_peerCarrier);
        p->amChoking = 0;
        // Each request has its own length, 100 for the first, 101 for the next, so an entry can be
        // told by its length. All of them fit in a block and in the short last piece.
        std::string many;
        for (int k = 0; k < most; k++)
            many += msg_ints(6, {k % 9, 0, 100 + k % 1000});
        EXPECT_EQ(0, w.feed(p, many));
        EXPECT_EQ(most, p->outRequestCount);
        // With 32 requests the last one has length 131, with 512 it has 611, which shows that the
        // queue keeps the order of arrival.
        EXPECT_EQ(100 + (most - 1) % 1000, p->outRequests[most - 1].length);
        log().clear();
        EXPECT_EQ(1, w.feed(p, msg_ints(6, {0, 0, 200})));
        // The request over the limit is logged before it is refused, and nothing more is logged
        // about the refusal.
        EXPECT_EQ(Lines{"GET  request 0/0 (200 bytes)"}, log());
    }
}

TEST_F(PeerParse, CancelRemovesTheFirstEqualRequest)
{
    tr_peer_t *p = connected();
    p->amChoking = 0;
    ASSERT_EQ(0, w.feed(p, msg_ints(6, {1, 0, 16384}) + msg_ints(6, {2, 0, 16384}) + msg_ints(6, {1, 0, 16384})));
    // The first cancel matches two entries and takes out the earlier one, leaving piece 2 and then
    // piece 1. The second differs in length alone, matches nothing and is ignored without an
    // error.
    EXPECT_EQ(0, w.feed(p, msg_ints(8, {1, 0, 16384}) + msg_ints(8, {1, 0, 100})));
    ASSERT_EQ(2, p->outRequestCount);
    EXPECT_EQ(2, p->outRequests[0].index);
    EXPECT_EQ(1, p->outRequests[1].index);
}

// ---- blocks --------------------------------------------------------------------------

TEST_F(PeerParse, BlockCases)
{
    // One delivery against a list of outstanding requests. A library peer answers in order, so
    // receiving block 4 after asking for 2, 3 and 4 also drops the requests for 2 and 3, while a
    // TCP peer keeps them. Block 2 is piece 1 at begin 0, which is why the messages say "expecting
    // 1/0".
    struct Case {
        const char *what;
        int tcp;                 // TCP peers answer in any order
        std::vector<int> asked;  // blocks requested from the peer, oldest first
        bool alreadyHeld;        // the delivered block is held already
        int delivered;
        int length;              // -1: the block's own length
        int rc;
        Lines logTail;           // after "GET  piece ..."
        std::vector<int> left;   // requests outstanding afterwards
        bool held;
        // The whole piece is counted when its last block passes, so completing piece 1 gives 32768
        // although block 2 was stored before the counter was cleared.
        uint64_t counted;        // added to downloaded: a piece once stored and checked
        int before;              // a block of the same piece stored first, or -1
    } cases[] = {
        {"expected first", 0, {2, 3}, false, 2, -1, 0, {}, {3}, true, 0, -1},
        {"expected later", 0, {2, 3, 4}, false, 4, -1, 0, {"block was expected later"}, {}, true, 0, -1},
        {"wrong block", 0, {2, 3}, false, 6, -1, 0, {"wrong block (expecting 1/0)"}, {2, 3}, false, 0, -1},
        {"wrong size", 0, {2}, false, 2, 100, 1, {"wrong size (expecting 16384)"}, {}, false, 0, -1},
        {"duplicate", 0, {2, 3}, true, 2, -1, 0, {"have this block already"}, {3}, true, 0, -1},
        {"not asked for", 0, {}, false, 2, -1, 0, {"not expecting a block"}, {}, false, 0, -1},
        {"short last block", 0, {17}, false, 17, -1, 0, {}, {}, true, 0, -1},
        {"completes its piece", 0, {3}, false, 3, -1, 0, {"SEND have 1"}, {}, true, 32768, 2},
        {"completes the short last piece", 0, {17}, false, 17, -1, 0, {"SEND have 8"}, {}, true, 20000, 16},
        {"TCP: out of order", 1, {2, 3, 4}, false, 4, -1, 0, {}, {2, 3}, true, 0, -1},
        {"TCP: wrong block", 1, {2, 3}, false, 6, -1, 0, {"wrong block (expecting 1/0)"}, {2, 3}, false, 0, -1},
        {"TCP: wrong size", 1, {2, 3}, false, 3, 100, 1, {"wrong size (expecting 16384)"}, {}, false, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one torrent, so the blocks held from the case before are forgotten
        // first.
        w.lock();
        tr_cpReset(tor->completion);
        w.unlock();
        tr_peer_t *p = connected();
        tr_peerSetCarrier(p, c.tcp ? &tr_tcpCarrier : &ks_peerCarrier);
        // Goes through a real request and delivery, so that the data is stored and the piece can
        // pass its check. It is done before the other requests are made, which keeps it from being
        // an unexpected block.
        if (c.before >= 0) {
            w.ask(p, c.before);
            ASSERT_EQ(0, w.feed(p, piece_msg(c.before)));
        }
        for (int b : c.asked)
            w.ask(p, b);
        // Marks the block as held after it was asked for, as when another peer delivers it first.
        // The request stays outstanding and its answer becomes a duplicate.
        if (c.alreadyHeld)
            tr_cpBlockAdd(tor->completion, c.delivered);
        // Cleared after the preparation, so counter and log show the tested delivery alone.
        tor->downloaded = 0;
        log().clear();
        EXPECT_EQ(c.rc, w.feed(p, piece_msg(c.delivered, c.length)));
        const int bpp = w.blocksPerPiece();
        char head[64];
        snprintf(head, sizeof head, "GET  piece %d/%d (%d bytes)", c.delivered / bpp, (c.delivered % bpp) * 16384,
                 c.length >= 0 ? c.length : w.block_length(c.delivered));
        Lines expected = {head};
        expected.insert(expected.end(), c.logTail.begin(), c.logTail.end());
        EXPECT_EQ(expected, log());
        EXPECT_EQ(c.held, tr_cpBlockIsComplete(tor->completion, c.delivered) != 0);
        EXPECT_EQ(c.counted, tor->downloaded);
        // After a wrong size the peer has been removed, so p must not be touched.
        if (c.rc == 0) {
            std::vector<int> left;
            // Turns each request back into a block number: index 1 with begin 16384 is 1 + 1 * 2 =
            // 3.
            for (int k = 0; k < p->inRequestCount; k++)
                left.push_back(p->inRequests[k].begin / 16384 + p->inRequests[k].index * bpp);
            EXPECT_EQ(c.left, left);
            w.remove(p);
        }
        // Every request that is gone has given back its count.
        for (int b = 0; b < tor->blockCount; b++)
            EXPECT_EQ(0, downloaders(b)) << "block " << b;
    }
}

// Block 1 arrives from a and completes piece 0 while other peers have been asked for it too. The
// test follows the effect on each of them: cancel, have, loss of interest, or nothing for a peer
// still in its handshake.
TEST_F(PeerParse, ACompletedBlockCancelsDuplicatesAndAPieceIsAnnounced)
{
    ASSERT_EQ(0, w.t->write_block(0, w.content));  // piece 0 needs only block 1 now
    tr_peer_t *a = connected("-VI0005-00000000000a");
    tr_peer_t *b = connected("-VI0005-00000000000b");
    tr_peer_t *c = connected("-VI0005-00000000000c");
    tr_peer_t *shaking = w.add_peer(PEER_STATUS_HANDSHAKE);
    tr_peer_t *e = connected("-VI0005-00000000000e");
    // The order of the requests at b matters: with block 5 ahead, its request for block 1 is not
    // the next to be answered and can still be cancelled.
    w.ask(a, 1);
    w.ask(b, 5);
    w.ask(b, 1);  // second at b: cancelled
    w.ask(c, 1);  // first at c: left alone
    e->bitfield = static_cast<uint8_t *>(calloc(2, 1));
    e->bitfield[0] = 0x80;  // e has only piece 0 ...
    e->amInterested = 1;    // ... so it stops being interesting

    EXPECT_EQ(0, w.feed(a, piece_msg(1)));
    EXPECT_TRUE(tr_cpPieceIsComplete(tor->completion, 0));

    const std::string have0 = msg_ints(4, {0});
    EXPECT_EQ(have0, wire_torrent::queued(a));
    // The cancel is queued ahead of the have.
    EXPECT_EQ(msg_ints(8, {0, 16384, 16384}) + have0, wire_torrent::queued(b));
    EXPECT_EQ(have0, wire_torrent::queued(c));
    EXPECT_EQ("", wire_torrent::queued(shaking));
    EXPECT_EQ(have0 + msg(3), wire_torrent::queued(e));
    // The log shows the order over all peers: the cancel at b comes before the first of the four
    // haves, and e loses interest after its own have.
    EXPECT_EQ(Lines({"GET  piece 0/16384 (16384 bytes)", "SEND cancel 0/16384 (16384 bytes)", "SEND have 0",
                     "SEND have 0", "SEND have 0", "SEND have 0", "SEND uninterested"}),
              log());

    EXPECT_EQ(0, a->inRequestCount);
    ASSERT_EQ(1, b->inRequestCount);
    EXPECT_EQ(2, b->inRequests[0].index);
    // The request at the head of c's list survives although the block is now held.
    ASSERT_EQ(1, c->inRequestCount);
    // Only c's request of block 1 is still counted.
    EXPECT_EQ(1, downloaders(1));
    EXPECT_EQ(1, downloaders(5));
}

// ---- the completion marker ----------------------------------------------------------

TEST_F(PeerParse, MarkerEndsASeedersConnectionAndIsIgnoredWhileDownloading)
{
    tr_peer_t *p = connected();
    // Read as a length prefix, 255 would make the parser wait for 255 more bytes. The unchoke
    // behind it taking effect shows that the four bytes were skipped by themselves.
    EXPECT_EQ(0, w.feed(p, be32(255) + msg(1)));
    EXPECT_EQ(0, p->peerChoking);  // what follows the marker is read as usual
    EXPECT_EQ(0, p->pos);

    // A second torrent that holds all its data, since the same four bytes mean the end of the
    // connection to a seeder.
    wire_torrent seeder(PIECE, SIZE, true, 2);
    ASSERT_EQ(TR_STATUS_SEED, seeder.tor->status);
    tr_peer_t *q = seeder.add_peer(PEER_STATUS_CONNECTED, THEIR_ID);
    testing::internal::CaptureStdout();
    EXPECT_EQ(TR_PARSE_COMPLETE, seeder.feed(q, be32(255)));
    EXPECT_EQ("peer completion!\n", testing::internal::GetCapturedStdout());
}

// Here the marker and the length prefix of a real bitfield are the same four bytes, so the parser
// must look at the byte after them: the bitfield id 5 makes it a message, another value makes it
// the marker.
TEST(PeerParseMarker, TorrentWhoseBitfieldMessageHasLength255)
{
    // 2030 pieces: the bitfield is 254 bytes, so its message has L = 255.
    log_capture logs;
    // The last piece has 924 bytes, which still makes 2030 pieces; 2030 / 8 rounds up to 254
    // bytes.
    const size_t size = 2030 * 1024 - 100;
    wire_torrent w(1024, size, false, 3);
    ASSERT_EQ(2030, w.tor->info.pieceCount);
    const std::string bits = w.all_pieces();
    ASSERT_EQ(254u, bits.size());
    const std::string bitfield = msg(5, bits);
    ASSERT_EQ(be32(255), bitfield.substr(0, 4));

    // Whole, and with the length prefix alone first: the byte after it decides.
    for (size_t cut : {bitfield.size(), (size_t)4}) {
        SCOPED_TRACE(cut);
        tr_peer_t *p = w.add_peer(PEER_STATUS_HANDSHAKE);
        log_capture::lines().clear();
        ASSERT_EQ(0, w.feed(p, handshake(w.tor->info.hash, THEIR_ID) + bitfield.substr(0, cut)));
        if (cut < bitfield.size()) {
            // The four bytes are kept, because nothing can be decided before the next one arrives.
            EXPECT_EQ(4, p->pos);
            ASSERT_EQ(0, w.feed(p, bitfield.substr(cut)));
        }
        EXPECT_EQ(Lines({"SEND bitfield", "GET  bitfield, ok", "SEND interested"}), log_capture::lines());
        ASSERT_NE(nullptr, p->bitfield);
        EXPECT_EQ(bits, std::string((char *)p->bitfield, 254));
        // A marker followed by a message is still the marker.
        EXPECT_EQ(0, w.feed(p, be32(255)));
        EXPECT_EQ(4, p->pos);
        // The unchoke starts with the zero byte of its own length prefix, which is not the
        // bitfield id, so the held bytes are dropped as a marker and the unchoke is read.
        EXPECT_EQ(0, w.feed(p, msg(1)));
        EXPECT_EQ(0, p->peerChoking);
        EXPECT_EQ(0, p->pos);
        // Taken off the torrent under its lock, so that the second round can shake hands with the
        // same id.
        w.lock();
        tr_peerRem(w.tor, w.index_of(p));
        w.unlock();
    }

    // And a seeder of such a torrent still ends the connection on it.
    wire_torrent seeder(1024, size, true, 4);
    ASSERT_EQ(TR_STATUS_SEED, seeder.tor->status);
    tr_peer_t *q = seeder.add_peer(PEER_STATUS_CONNECTED, THEIR_ID);
    testing::internal::CaptureStdout();
    // The keep-alive supplies the byte that follows the marker; without it this torrent could not
    // yet tell the two apart.
    EXPECT_EQ(TR_PARSE_COMPLETE, seeder.feed(q, be32(255) + be32(0)));
    testing::internal::GetCapturedStdout();
}

// ---- the receive function of library peers ---------------------------------------------

TEST(PeerRead, GrowsTheBufferByDoublingAndKeepsEveryByte)
{
    tr_peer_t *p = tr_peerInit(0, 0, -1);
    // A valid opening, 20 bytes and 80 of filler, so the early handshake check has no reason to
    // refuse the bytes.
    std::string start = std::string("\x13" "BitTorrent protocol") + std::string(80, 'a');
    std::string more(2000, 'b');
    EXPECT_EQ(0, ks_peerRead(nullptr, p, start.substr(0, 100).data(), 100));
    EXPECT_EQ(1024, p->size);
    EXPECT_EQ(0, ks_peerRead(nullptr, p, more.data(), (int)more.size()));
    // 100 + 2000 = 2100 bytes need more than 2048, so one delivery doubles the size twice, from
    // 1024 to 4096.
    EXPECT_EQ(4096, p->size);
    EXPECT_EQ(2100, p->pos);
    EXPECT_EQ(start.substr(0, 100) + more, std::string((char *)p->buf, 2100));
    p->status = PEER_STATUS_IDLE;  // no transport to account for
    tr_peerDestroy(nullptr, p);

    log_capture logs;
    p = tr_peerInit(0, 0, -1);
    // Four bytes are enough for the early check to refuse the peer through this function as well.
    EXPECT_EQ(1, ks_peerRead(nullptr, p, "\x13" "Bad", 4));
    EXPECT_EQ(Lines{"GET  handshake, invalid"}, log_capture::lines());
    p->status = PEER_STATUS_IDLE;
    tr_peerDestroy(nullptr, p);
}

}  // namespace
