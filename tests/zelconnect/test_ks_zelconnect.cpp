// The connection API: zel_connect's checks and the record it registers, and
// the accessors.
#include "zelconnect/ks_zelconnect.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "zelconnect/ks_public.h"
#include "zelconnect/ks_public_test.h"
#include "zelconnect/ks_event.h"
#include "zelconnect/ks_passive.h"

namespace {

const uint64_t NOW = 0x0000018c12345678ull;
uint64_t fixed_now()
{
    return NOW;
}

void ignore_event(zel_connect_t *, int, void *) {}

class ConnectApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        zel_set_clock_for_test(fixed_now);
        ctx = zel_ctx_new_detached();
        ASSERT_NE(ctx, nullptr);
        // A stopping context starts no gathering, so each record stays as
        // zel_connect registered it (gathering is tested end to end).
        ctx->signal_stop = 1;
    }
    void TearDown() override
    {
        zel_ctx_free_detached(ctx);
        zel_set_clock_for_test(nullptr);
    }
    zel_connect_t *pending(const char *id)
    {
        return static_cast<zel_connect_t *>(zel_find_id(ctx->pending_table, id));
    }
    zel_ctx_t *ctx = nullptr;
};

TEST_F(ConnectApi, RefusesMissingArgumentsAndRepeatedPeers)
{
    int data;
    EXPECT_EQ(zel_connect(nullptr, "p", 3, 1, ignore_event, &data), 1);
    EXPECT_EQ(zel_connect(ctx, nullptr, 3, 1, ignore_event, &data), 1);
    EXPECT_EQ(zel_connect(ctx, "p", 3, 1, nullptr, &data), 1);
    EXPECT_EQ(g_hash_table_size(ctx->pending_table), 0u);
    EXPECT_EQ(zel_connect(ctx, "p", 3, 1, ignore_event, &data), 0);
    EXPECT_EQ(zel_connect(ctx, "p", 1, 0, ignore_event, &data), 3);
    EXPECT_EQ(g_hash_table_size(ctx->pending_table), 1u);
    EXPECT_EQ(pending("p")->protocol, 3);
}

TEST_F(ConnectApi, RegistersTheRecordTheLibraryNeeds)
{
    int data;
    const std::string id40(40, 'm');
    ASSERT_EQ(zel_connect(ctx, id40.c_str(), 3, 1, ignore_event, &data), 0);
    zel_connect_t *c = pending(id40.substr(0, 31).c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c->peer_id), id40.substr(0, 31));
    EXPECT_EQ(c->convention_number, 19);
    EXPECT_EQ(c->option, 1);
    EXPECT_EQ(c->socket, -1);
    EXPECT_EQ(c->ctx, ctx);
    EXPECT_EQ(c->usrdata, &data);
    EXPECT_EQ(c->callback, ignore_event);
    EXPECT_EQ(c->last_active, NOW);
    EXPECT_EQ(c->passive, 0);
    EXPECT_EQ(c->connected, 0);
    EXPECT_EQ(c->timeout_ms, 20000u);
    // The greeting key is random, not the creation time.
    const uint8_t time_key[8] = {0x78, 0x56, 0x34, 0x12, 0x8c, 0x01, 0, 0};
    EXPECT_NE(memcmp(c->secretkey, time_key, 8), 0);
    ASSERT_EQ(zel_connect(ctx, "another", 3, 1, ignore_event, &data), 0);
    EXPECT_NE(memcmp(c->secretkey, pending("another")->secretkey, 8), 0);
    const struct sockaddr_in zero = {};
    EXPECT_EQ(memcmp(zel_get_remote_addr(c), &zero, sizeof zero), 0);
    // The table may be searched with the record itself: its id comes first.
    EXPECT_EQ(zel_find_id(ctx->pending_table, reinterpret_cast<const char *>(c)), c);
}

TEST_F(ConnectApi, KeepsTheTimeOutBetween20And60Seconds)
{
    struct Case {
        uint64_t seconds;
        uint64_t ms;
    } cases[] = {{0, 20000}, {1, 1000}, {30, 30000}, {60, 60000}, {61, 60000}, {~0ull, 60000}};
    int i = 0;
    for (const Case &c : cases) {
        std::string id = "t" + std::to_string(i++);
        ASSERT_EQ(zel_connect_time(ctx, id.c_str(), 1, 0, ignore_event, nullptr, c.seconds), 0);
        EXPECT_EQ(pending(id.c_str())->timeout_ms, c.ms) << c.seconds;
        EXPECT_EQ(pending(id.c_str())->convention_number, 1);
    }
}

}  // namespace

namespace {

// Offers a sender may have taken per minute; other senders are counted
// apart, and senders with ever new ids only reuse the fixed table.
TEST(OfferRate, TenOffersPerSenderPerMinute)
{
    auto *ctx = static_cast<zel_ctx_t *>(calloc(1, sizeof(zel_ctx_t)));
    ASSERT_NE(ctx, nullptr);
    const uint64_t t0 = 1000000;
    for (int i = 0; i < ZEL_OFFERS_PER_ID_MINUTE; i++)
        EXPECT_EQ(zel_offer_take_locked(ctx, "a", t0 + (uint64_t)i), 1) << i;
    EXPECT_EQ(zel_offer_take_locked(ctx, "a", t0 + 100), 0);
    EXPECT_EQ(zel_offer_take_locked(ctx, "a", t0 + 59999), 0);
    EXPECT_EQ(zel_offer_take_locked(ctx, "b", t0 + 100), 1);
    // Many other senders come and go; "a" stays refused within its minute.
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(zel_offer_take_locked(ctx, ("x" + std::to_string(i)).c_str(), t0 + 200), 1);
    int taken = 0;
    for (int i = 0; i < 2 * ZEL_OFFERS_PER_ID_MINUTE; i++)
        taken += zel_offer_take_locked(ctx, "c", t0 + 300);
    EXPECT_EQ(taken, ZEL_OFFERS_PER_ID_MINUTE);
    // A new minute: taken again.
    EXPECT_EQ(zel_offer_take_locked(ctx, "a", t0 + 60000), 1);
    free(ctx);
}

}  // namespace
