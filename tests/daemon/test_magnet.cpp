/*
 * Checks how text given to the daemon becomes a hash or a request: hex digits turned into bytes,
 * the test for a well-formed hash, the hash taken from a magnet link or from a file holding one,
 * and the JSON of a handoff message. The tests call these functions directly and share no state.
 * Except for the hash test, results go into a buffer the caller provides; the link parser and the
 * message formatter return 0 on success.
 */
#include "daemon/magnet.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon/daemon.h"
#include "tests/support/make_torrent.h"

TEST(Magnet, StrToHexTakesEitherCase)
{
    uint8_t out[2];
    ks_strtohex(out, "0aF1", 2);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xF1);
    uint8_t hash[20];
    // The last argument counts output bytes, not digits: 40 digits fill 20 bytes.
    ks_strtohex(hash, "00112233445566778899AABBCCDDEEFFaabbccdd", 20);
    EXPECT_EQ(hash[9], 0x99);
    EXPECT_EQ(hash[19], 0xdd);
}

TEST(Magnet, HashTextIsFortyHexDigits)
{
    std::string ok(40, 'a');
    EXPECT_TRUE(ks_is_hash_text(ok.c_str()));
    EXPECT_FALSE(ks_is_hash_text(std::string(39, 'a').c_str()));
    EXPECT_FALSE(ks_is_hash_text(std::string(41, 'a').c_str()));
    EXPECT_FALSE(ks_is_hash_text((std::string(39, 'a') + "g").c_str()));
    // 20 + 4 + 16 characters make the right length of 40, so only the check of the characters can
    // reject this path.
    EXPECT_FALSE(ks_is_hash_text((std::string(20, 'a') + "/../" + std::string(16, 'a')).c_str()));
}

TEST(Magnet, LinkParsing)
{
    const std::string a(40, 'a'), b(40, 'B');
    struct Case {
        std::string text;
        int rc;
        std::string hash;
    } cases[] = {
        {"magnet:?xt=urn:btih:" + a, 0, a},
        {"magnet:?xt=urn:BTIH:" + b + "&dn=x", 0, b},
        // "sha1:" wins over "btih:" even when it comes later.
        {"magnet:?xt=urn:btih:" + a + "&xt=urn:sha1:" + b, 0, b},
        {"magnet:?xt=urn:btih:" + a.substr(0, 39), 1, ""},
        {"magnet:?xt=urn:ed2k:" + a, 1, ""},
    };
    for (const Case &c : cases) {
        // Room for 40 digits and a zero. The digits keep the case of the link, as the rows with
        // 'B' show.
        char out[41] = {};
        EXPECT_EQ(ks_magnetinfoParse(out, c.text.c_str()), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(std::string(out), c.hash);
        }
    }
}

TEST(Magnet, LinkFromFile)
{
    kest_test::temp_dir dir;
    std::string path = dir.path + "/link.txt";
    kest_test::write_file(path, "magnet:?xt=urn:btih:" + std::string(40, 'c') + "\n");
    char out[41] = {};
    ASSERT_EQ(ks_magnetinfoParse(out, path.c_str()), 0);
    EXPECT_EQ(std::string(out), std::string(40, 'c'));
    EXPECT_EQ(ks_magnetinfoParse(out, dir.path.c_str()), 1);  // a folder
}

TEST(Handoff, MessageTextAndEscaping)
{
    char buf[KEST_HANDOFF_SIZE];
    ASSERT_EQ(kest_format_handoff(buf, "./", "f", "a.torrent", 5), 0);
    EXPECT_STREQ(buf,
                 "{\n                \"q\":\"down\",\n                \"d\":\"./\",\n"
                 "                \"f\":\"a.torrent\",\n                \"t\":5\n            }\n");
    // The rest of the buffer must be zero too, so no leftover bytes follow the text.
    for (size_t i = strlen(buf); i < sizeof buf; i++)
        ASSERT_EQ(buf[i], '\0');
    // A quote in a path stays inside its JSON string.
    ASSERT_EQ(kest_format_handoff(buf, "/d", "f", "x\",\"q\":\"del", 0), 0);
    EXPECT_NE(strstr(buf, "\"f\":\"x\\\",\\\"q\\\":\\\"del\""), nullptr);
    // Paths of 1100 characters do not fit; the message is refused, since a shortened one would be
    // broken JSON.
    EXPECT_EQ(kest_format_handoff(buf, std::string(1000, 'd').c_str(), "f", std::string(100, 'p').c_str(), 0), -1);
}
