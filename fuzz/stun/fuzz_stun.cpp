// Fuzzes the STUN answer parser with any datagram. Byte 0 is a switch: when
// its low bit is set, the expected transaction id is written into the
// datagram, so that most inputs reach the attribute walk instead of being
// dropped as another transaction's. The rest is the datagram, copied to a
// buffer of its exact size so that any read past its end is caught.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "transport/ks_stun.h"

namespace {

const char kId[ZEL_STUN_ID_LEN] = {'k', 'e', 's', 't', 'F', 'u', 'z', 'z', 'S', 't', 'u', 'n', '0', '1', '2', '3'};

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// An attribute the parser stored is IPv4; an absent one leaves zeros.
void check_address(uint8_t family, uint16_t port, uint32_t addr)
{
    check(family == 0 || family == 1);
    if (family == 0)
        check(port == 0 && addr == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::vector<uint8_t> datagram(data + 1, data + size);
    if ((data[0] & 1) && datagram.size() >= ZEL_STUN_HEADER_LEN)
        memcpy(datagram.data() + 4, kId, sizeof kId);
    zel_stun_result_t r;
    int rc = zel_stun_parse_answer(datagram.data(), datagram.size(), kId, &r);
    check(rc == ZEL_STUN_ANSWER || rc == ZEL_STUN_BAD || rc == ZEL_STUN_NOT_OURS);
    if (rc == ZEL_STUN_NOT_OURS) {
        zel_stun_result_t zero;
        memset(&zero, 0, sizeof zero);
        check(memcmp(&r, &zero, sizeof r) == 0);
        check(datagram.size() < ZEL_STUN_HEADER_LEN || memcmp(datagram.data() + 4, kId, sizeof kId) != 0);
    }
    if (rc == ZEL_STUN_ANSWER) {
        check_address(r.mapped_family, r.mapped_port, r.mapped_addr);
        check_address(r.changed_family, r.changed_port, r.changed_addr);
    }
    return 0;
}
