// Greeting codec of the punch-through transport.
#include "transport/ks_udp.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

// Two ends of one connection: each encodes with the other's key.
struct pair_of_ends {
    pair_of_ends()
    {
        for (int i = 0; i < 8; i++) {
            a.secretkey[i] = (uint8_t)(0x10 + i);
            b.secretkey[i] = (uint8_t)(0xe0 - i);
        }
        memcpy(a.remote_secretkey, b.secretkey, 8);
        memcpy(b.remote_secretkey, a.secretkey, 8);
    }
    zel_connect_t a = {}, b = {};
};

TEST(Greetings, EachGreetingIsRecognisedWithTheRightKeyOnly)
{
    struct Case {
        const char *text;
        size_t len;
        int result;
    } cases[] = {
        {ZEL_GREETING_PUNCH_REQUEST, ZEL_PUNCH_REQUEST_LEN, ZEL_GREETING_IS_PUNCH_REQUEST},
        {ZEL_GREETING_PUNCH_REPLY, ZEL_PUNCH_REPLY_LEN, ZEL_GREETING_IS_PUNCH_REPLY},
        {ZEL_GREETING_CLOSE, ZEL_CLOSE_LEN, ZEL_GREETING_IS_CLOSE},
        {ZEL_GREETING_HEARTBEAT, ZEL_HEARTBEAT_LEN, ZEL_GREETING_IS_HEARTBEAT},
    };
    pair_of_ends p;
    for (const Case &c : cases) {
        uint8_t coded[ZEL_GREETING_CODED];
        ASSERT_EQ(zel_xor_say_hihello(&p.a, coded, c.text), 0);
        // Only the greeting's own length goes on the wire.
        EXPECT_EQ(zel_check_connect_secretkey(&p.b, reinterpret_cast<const char *>(coded), c.len), c.result) << c.text;
        // Encoded with a wrong key, or decoded by the sender itself: nothing.
        EXPECT_EQ(zel_check_connect_secretkey(&p.a, reinterpret_cast<const char *>(coded), c.len), ZEL_GREETING_NONE);
        EXPECT_NE(memcmp(coded, c.text, c.len), 0);
    }
}

TEST(Greetings, ShortOrEmptyInputIsNoGreeting)
{
    pair_of_ends p;
    uint8_t coded[ZEL_GREETING_CODED];
    zel_xor_say_hihello(&p.a, coded, ZEL_GREETING_PUNCH_REQUEST);
    // Cut before the whole text: the missing bytes count as zero.
    EXPECT_EQ(zel_check_connect_secretkey(&p.b, reinterpret_cast<const char *>(coded), 10), ZEL_GREETING_NONE);
    EXPECT_EQ(zel_check_connect_secretkey(&p.b, "", 0), ZEL_GREETING_NONE);
    EXPECT_EQ(zel_check_connect_secretkey(nullptr, "x", 1), ZEL_GREETING_BAD_ARGUMENT);
    EXPECT_EQ(zel_check_connect_secretkey(&p.b, nullptr, 0), ZEL_GREETING_BAD_ARGUMENT);
    EXPECT_EQ(zel_xor_say_hihello(nullptr, coded, ZEL_GREETING_CLOSE), 1);
}

}  // namespace
