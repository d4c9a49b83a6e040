// Fuzzes the wire parser from the handshake on, with the exchange step run
// after every delivery, on a small torrent with real storage.
//
// Input: byte 0 holds flags, the rest is the byte stream a remote peer sends.
//   bit 0: this node seeds (the data file holds the torrent's bytes) rather
//          than downloads (the data file holds other bytes)
//   bit 1: the harness sends a valid handshake first, so the input starts
//          with messages
//   bit 2: this node has unchoked the peer (its requests are served)
//   bits 3-7: seed of the delivery sizes (1 to 64 bytes, or 1 to 4096)
// The torrent's data is all zero bytes, so a fuzzed piece message can
// complete a piece. A second, connected peer that has every piece holds
// requests of this node, so duplicates, cancels and haves are reached too.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "engine/bridge.h"
#include "engine/completion.h"
#include "engine/fdcache.h"
#include "engine/io.h"
#include "engine/peer.h"
#include "engine/peerparse.h"
#include "engine/peerpulse_test.h"
#include "engine/platform.h"
#include "engine/ratecontrol.h"
#include "engine/torrent.h"
#include "tests/support/make_torrent.h"
#include "zelconnect/ks_zelconnect.h"

namespace {

const int PIECE = 32768;
const size_t SIZE = 4 * 32768 + 5000;  // 5 pieces, 9 blocks, the last one 5000 bytes
const char OUR_ID[] = "-VI0005-000000000001";
const char THEIR_ID[] = "-VI0005-0000000000ff";
const char OTHER_ID[] = "-VI0005-0000000000ee";

int64_t discard(zel_connect_t *, const char *, int length, void *) { return length; }

struct fixture {
    kest_test::temp_dir dir;
    std::string dataPath, resumePath;
    tr_info_t info;
    tr_fd_t *cache;

    fixture()
    {
        setenv("HOME", dir.path.c_str(), 1);
        kest_test::torrent_spec spec;
        spec.name = "fuzz.bin";
        spec.pieceSize = PIECE;
        spec.files = {{"", std::string(SIZE, '\0')}};
        std::string path = kest_test::write_torrent(dir.path, "fuzz.torrent", spec);
        memset(&info, 0, sizeof info);
        if (tr_metainfoParse(&info, path.c_str()) != 0)
            abort();
        mkdir((dir.path + "/data").c_str(), 0755);
        dataPath = dir.path + "/data/fuzz.bin";
        resumePath = std::string(tr_getPrefsDirectory()) + "/resume.";
        for (int i = 0; i < 20; i++) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", info.hash[i]);
            resumePath += hex;
        }
        cache = tr_fdInit();  // probes the descriptor limit: once
        tr_rand(1);           // seeds the generator now, so srand() below wins
    }
};

fixture &the_fixture()
{
    static fixture *f = new fixture();
    return *f;
}

struct test_conn {
    zel_connect_t conn{};
    test_conn() { conn.transport_send = discard; }
};

tr_peer_t *add_peer(tr_torrent_t *tor, int status, const char *id, test_conn *c)
{
    tr_peer_t *p = tr_peerInit(0x0100007f, 0x2a7a, -1);
    tr_peerSetCarrier(p, &ks_peerCarrier);
    p->status = status;
    if (id)
        memcpy(p->id, id, 20);
    p->zel = &c->conn;
    tr_fdSocketWillCreate(tor->fdCache, 0);
    tr_peerAttach(tor, p);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fixture &f = the_fixture();
    const bool seeding = data[0] & 1;
    const bool giveHandshake = data[0] & 2;
    const bool unchoked = data[0] & 4;
    uint32_t rng = data[0] >> 3;
    data++;
    size--;

    // The data file and resume state of this run only.
    std::string bytes(SIZE, seeding ? '\0' : '\xff');
    kest_test::write_file(f.dataPath, bytes);
    unlink(f.resumePath.c_str());
    srand(1);

    tr_torrent_t *tor = static_cast<tr_torrent_t *>(calloc(1, sizeof(tr_torrent_t)));
    tor->info = f.info;
    tor->destination = strdup((f.dir.path + "/data").c_str());
    tor->blockSize = 16384;
    tor->blockCount = (int)((SIZE + 16383) / 16384);
    tor->completion = tr_cpInit(tor);
    tor->fdCache = f.cache;
    tor->peerId = const_cast<char *>(OUR_ID);
    tor->upload = tr_rcInit();
    tor->download = tr_rcInit();
    tor->globalUpload = tr_rcInit();
    tor->globalDownload = tr_rcInit();
    tr_lockInit(&tor->lock);
    tr_lockLock(&tor->lock);
    tr_cpReset(tor->completion);
    tor->io = tr_ioInit(tor);
    if (!tor->io)
        abort();
    tor->status = tor->completion->completeBlocks == tor->blockCount ? TR_STATUS_SEED : TR_STATUS_DOWNLOAD;
    if (seeding != (tor->status == TR_STATUS_SEED))
        abort();

    test_conn theirs, other;
    tr_peer_t *peer = add_peer(tor, PEER_STATUS_HANDSHAKE, nullptr, &theirs);
    if (unchoked)
        tr_peerUnchoke(peer);
    tr_peer_t *second = add_peer(tor, PEER_STATUS_CONNECTED, OTHER_ID, &other);
    second->bitfield = static_cast<uint8_t *>(calloc(1, 1));
    second->bitfield[0] = 0xf8;
    second->peerChoking = 0;
    tr_peerUnchoke(second);
    tr_peerUpdateInterest(tor, second);
    tr_peerExchange(tor);  // the second peer gets this node's requests

    std::string stream;
    if (giveHandshake)
        stream = std::string("\x13" "BitTorrent protocol") + std::string(8, '\0') +
                 std::string((const char *)tor->info.hash, 20) + std::string(THEIR_ID, 20);
    stream.append((const char *)data, size);
    const uint32_t most = (rng & 1) ? 4096 : 64;
    for (size_t at = 0; at < stream.size();) {
        rng = rng * 1103515245u + 12345u;
        size_t n = 1 + (rng >> 8) % most;
        if (n > stream.size() - at)
            n = stream.size() - at;
        int i = 0;
        while (i < tor->peerCount && tor->peers[i] != peer)
            i++;
        if (i == tor->peerCount)
            break;  // the peer was ended
        if (ks_peerRead(tor, peer, stream.data() + at, (int)n) != 0)
            tr_peerRem(tor, i);
        tr_peerExchange(tor);
        at += n;
    }

    while (tor->peerCount > 0)
        tr_peerRem(tor, 0);
    if (tor->fdCache->normalCount != 0)
        abort();  // every peer's descriptor reservation came back
    tr_io_t *io = tor->io;
    tor->io = nullptr;
    tr_ioClose(io);
    tr_lockUnlock(&tor->lock);
    tr_lockClose(&tor->lock);
    tr_cpClose(tor->completion);
    tr_rcClose(tor->upload);
    tr_rcClose(tor->download);
    tr_rcClose(tor->globalUpload);
    tr_rcClose(tor->globalDownload);
    free(tor->destination);
    free(tor);
    return 0;
}
