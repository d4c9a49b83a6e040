/*
 * Checks how a 20-byte peer id is turned into a readable client name. A table of ids drives one
 * parameterized test, covering several id layouts, and near misses of them that fall back to a
 * name quoting the id's first eight bytes. A separate test feeds that fallback bytes that are not
 * printable text.
 */
#include "engine/clients.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

struct ClientCase {
    std::string id;  // at least the first 8 bytes; padded to 20
    std::string name;
};

class ClientForId : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ClientForId, NamesTheClient)
{
    std::string id = GetParam().id;
    // An eight-byte id such as -VI1203- gains twelve x bytes here, so the call gets a full 20-byte
    // id.
    id.resize(20, 'x');
    char *name = tr_clientForId(reinterpret_cast<const uint8_t *>(id.data()));
    // Stops here on null, since the next line compares the name as a string.
    ASSERT_NE(nullptr, name);
    EXPECT_EQ(GetParam().name, name);
    // The returned string belongs to the caller and is released with free.
    free(name);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ClientForId,
    ::testing::Values(ClientCase{"-VI0005-0a0b0c0d0e0f", "Zuroruvareve 0.5"},
                      ClientCase{"-VI1203-", "Zuroruvareve 12.3"},
                      ClientCase{"-AZ2306-", "Azureus 2.3.0.6"},
                      ClientCase{"-TS1234-", "TorrentStorm (1234)"},
                      ClientCase{"-BC0059-", "BitComet 0.59"},
                      ClientCase{"-SZ2144-", "Shareaza 2.1.4.4"},
                      ClientCase{"M4-2-0--", "BitTorrent 4.2.0"},
                      ClientCase{"T03A----", "BitTornado (03A)"},
                      ClientCase{"A310----", "ABC (310)"},
                      ClientCase{std::string("exbc\0\x3a", 6) + "ab", "BitComet 0.58"},
                      // Dash code not in the table, and a dash form without its closing dash.
                      ClientCase{"-UT1810-", "Unknown client (-UT1810-)"},
                      ClientCase{"-AZ2306x", "Unknown client (-AZ2306x)"},
                      // "----" form with another first letter; M form with a wrong dash.
                      ClientCase{"X123----", "Unknown client (X123----)"},
                      ClientCase{"M4-2-0x-", "Unknown client (M4-2-0x-)"}));

TEST(ClientForIdRaw, FallbackCarriesTheRawBytes)
{
    const uint8_t id[20] = {0xff, 0x01, 'a', 'b', 'c', 'd', 'e', 'f'};
    char *name = tr_clientForId(id);
    ASSERT_NE(nullptr, name);
    // The literal is split after \x01 because the hex escape would otherwise swallow the letters a
    // to f.
    EXPECT_EQ(std::string("Unknown client (\xff\x01" "abcdef)"), name);
    free(name);
}

}  // namespace
