// Sends candidate offers to one node through a signaling server, as a
// hostile node on that server could: COUNT offers at RATE per second (0: as
// fast as the socket takes them), from IDS sender ids, for PROTOCOL (15 has
// no transport, so every set-up fails; 3 is KCP toward a dead loopback port,
// so every set-up lingers until it times out).
//
//   offer_flood PORT TARGET_ID COUNT RATE PROTOCOL [IDS]
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ws_client.h"

namespace {

std::string announce(const std::string &id)
{
    return "{\"action\":\"announce\",\"timeout\":4294967295,\"nat\":1,\"peer_id\":\"" + id + "\"}";
}

std::string offer(const std::string &from, const std::string &to, int protocol, int key)
{
    return "{\"action\":\"candidate\",\"peer_id\":\"" + from + "\",\"to_peer_id\":\"" + to +
           "\",\"candidate\":{\"nat_type\":1,\"is_client\":1,\"prediction_port\":0,\"remote_secretkey\":" +
           std::to_string(key) + ",\"convention_number\":" + std::to_string(protocol) +
           ",\"candidate_list\":[{\"ip\":\"127.0.0.1\",\"port\":9}]}}";
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: offer_flood PORT TARGET_ID COUNT RATE PROTOCOL [IDS]\n");
        return 64;
    }
    const int port = atoi(argv[1]);
    const std::string target = argv[2];
    const int count = atoi(argv[3]);
    const int rate = atoi(argv[4]);
    const int protocol = atoi(argv[5]);
    const int ids = argc > 6 ? atoi(argv[6]) : 4;
    if (port <= 0 || port > 65535 || count < 0 || rate < 0 || ids <= 0 || ids > 64) {
        fprintf(stderr, "offer_flood: bad argument\n");
        return 64;
    }
    std::vector<std::unique_ptr<kest_test::ws_client>> senders;
    for (int k = 0; k < ids; k++) {
        senders.emplace_back(new kest_test::ws_client());
        if (!senders.back()->open(port) || !senders.back()->send_text(announce("flood" + std::to_string(k)))) {
            fprintf(stderr, "offer_flood: cannot reach the signaling server on port %d\n", port);
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the announces land first
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    for (int k = 0; k < count; k++) {
        if (rate > 0)
            std::this_thread::sleep_until(start + std::chrono::microseconds((int64_t)k * 1000000 / rate));
        const int who = k % ids;
        if (!senders[(size_t)who]->send_text(offer("flood" + std::to_string(who), target, protocol, k + 1)))
            break;
        sent++;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("offer_flood: %d offers (protocol %d) in %.1f s\n", sent, protocol, s);
    return sent == count ? 0 : 1;
}
