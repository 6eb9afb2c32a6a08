// The stand-in kernel's message passing on a clock of its own: who gets which reply, and when.
#include "kcore.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace std::chrono_literals;

kwire_request req(uint32_t op, uint64_t endpoint, uint64_t timeout_us = KCORE_NO_TIMEOUT, uint32_t type = 0)
{
    kwire_request r{};
    r.op = op;
    r.endpoint = endpoint;
    r.timeout_us = timeout_us;
    std::memcpy(r.message + 16, &type, 4);
    return r;
}

uint64_t source_of(const kcore_reply &r)
{
    uint64_t s;
    std::memcpy(&s, r.reply.message, 8);
    return s;
}

struct KcoreTest : ::testing::Test {
    kcore_clock::time_point t0 = kcore_clock::time_point{} + 1h;
    kcore core{t0};
    uint64_t a = core.kcore_attach("a");
    uint64_t b = core.kcore_attach("b");
};

TEST_F(KcoreTest, ReceiveWaitsUntilItsDeadlineThenTimesOut)
{
    EXPECT_TRUE(core.kcore_request(a, req(KWIRE_OP_RECEIVE, KCORE_ANY, 5000), t0).empty());
    ASSERT_TRUE(core.kcore_next_deadline());
    EXPECT_EQ(*core.kcore_next_deadline(), t0 + 5ms);
    EXPECT_TRUE(core.kcore_expire(t0 + 4999us).empty());
    auto r = core.kcore_expire(t0 + 5ms);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].endpoint, a);
    EXPECT_EQ(r[0].reply.status, KCORE_ETIMEDOUT);
    EXPECT_FALSE(core.kcore_next_deadline());
}

TEST_F(KcoreTest, ReceiveWithoutTimeoutHasNoDeadline)
{
    EXPECT_TRUE(core.kcore_request(a, req(KWIRE_OP_RECEIVE, KCORE_ANY), t0).empty());
    EXPECT_FALSE(core.kcore_next_deadline());
}

TEST_F(KcoreTest, SendWakesAMatchingReceiverWithSourceAndClock)
{
    core.kcore_request(a, req(KWIRE_OP_RECEIVE, b, 1'000'000), t0);
    auto r = core.kcore_request(b, req(KWIRE_OP_SEND, a, 0, 9), t0 + 3us);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].endpoint, a);
    EXPECT_EQ(source_of(r[0]), b);
    uint64_t clock;
    std::memcpy(&clock, r[0].reply.message + 8, 8);
    EXPECT_EQ(clock, 3u);
    EXPECT_EQ(r[1].endpoint, b);
    EXPECT_EQ(r[1].reply.status, 0);
    EXPECT_FALSE(core.kcore_next_deadline());
}

TEST_F(KcoreTest, ReceiveFromOneSourceLeavesOthersQueued)
{
    uint64_t c = core.kcore_attach("c");
    core.kcore_request(c, req(KWIRE_OP_SEND, a, 0, 1), t0);
    core.kcore_request(b, req(KWIRE_OP_SEND, a, 0, 2), t0);
    auto r = core.kcore_request(a, req(KWIRE_OP_RECEIVE, b), t0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(source_of(r[0]), b);
    r = core.kcore_request(a, req(KWIRE_OP_RECEIVE, KCORE_ANY), t0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(source_of(r[0]), c);
}

TEST_F(KcoreTest, SendReceiveIsMarkedAndAnsweredBySend)
{
    EXPECT_TRUE(core.kcore_request(a, req(KWIRE_OP_SENDREC, b), t0).empty());
    auto r = core.kcore_request(b, req(KWIRE_OP_RECEIVE, KCORE_ANY), t0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(source_of(r[0]), a | KCORE_SENDREC_BIT);
    r = core.kcore_request(b, req(KWIRE_OP_SEND, a, 0, 5), t0);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].endpoint, a);
    EXPECT_EQ(source_of(r[0]), b);
}

TEST_F(KcoreTest, QueueIsBounded)
{
    for (size_t i = 0; i < KCORE_QUEUE_MAX; ++i)
        ASSERT_EQ(core.kcore_request(b, req(KWIRE_OP_SEND, a), t0)[0].reply.status, 0);
    EXPECT_EQ(core.kcore_request(b, req(KWIRE_OP_SEND, a), t0)[0].reply.status, KCORE_EAGAIN);
}

TEST_F(KcoreTest, DetachReleasesThoseWaitingOnTheProcess)
{
    core.kcore_request(a, req(KWIRE_OP_SENDREC, b), t0);
    auto r = core.kcore_detach(b);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].endpoint, a);
    EXPECT_EQ(r[0].reply.status, KCORE_ESRCH);
    kwire_request lookup = req(KWIRE_OP_LOOKUP, 0);
    std::memcpy(lookup.name, "b", 2);
    EXPECT_EQ(core.kcore_request(a, lookup, t0)[0].reply.status, KCORE_ESRCH);
}

}  // namespace
