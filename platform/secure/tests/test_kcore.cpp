// The stand-in kernel's message passing on a clock of its own: who gets which reply, and when.
#include "kcore.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace std::chrono_literals;

// Builds a request for the tests to hand straight to the core. The structure is zeroed first, so
// arguments and message bytes a test does not set are 0. The message type goes to byte 16, after
// the 8-byte source and the 8-byte clock that replies carry at bytes 0 and 8. Left out, the
// timeout means waiting without a deadline.
kwire_request req(uint32_t op, uint64_t endpoint, uint64_t timeout_us = KCORE_NO_TIMEOUT, uint32_t type = 0)
{
    kwire_request r{};
    r.op = op;
    r.endpoint = endpoint;
    r.timeout_us = timeout_us;
    std::memcpy(r.message + 16, &type, 4);
    return r;
}

// Returns the first 8 bytes of the message as they are, with the send-receive or notify bit still
// set in them, so a comparison has to include the flag it expects.
uint64_t source_of(const kcore_reply &r)
{
    uint64_t s;
    std::memcpy(&s, r.reply.message, 8);
    return s;
}

// Time here is only the value passed to each call, so no test sleeps: a deadline passes when
// kcore_expire is given a later time. The members depend on their order, since core is built from
// t0, and a and b are attached to core. Message clocks count from the t0 given to the constructor.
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
    // One microsecond before the 5000 us deadline nothing is released; at exactly t0 + 5 ms the
    // wait ends, so the deadline itself counts as expired.
    EXPECT_TRUE(core.kcore_expire(t0 + 4999us).empty());
    auto r = core.kcore_expire(t0 + 5ms);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].endpoint, a);
    EXPECT_EQ(r[0].reply.status, KCORE_ETIMEDOUT);
    EXPECT_FALSE(core.kcore_next_deadline());
}

TEST_F(KcoreTest, HugeTimeoutIsCutNotWrapped)
{
    // Added to the present time unchecked, values this large could overflow into a deadline
    // already past. Each is cut to KCORE_TIMEOUT_MAX_US instead, including the one just a
    // microsecond above it.
    const uint64_t timeouts[] = {KCORE_NO_TIMEOUT - 1, 1ull << 63, KCORE_TIMEOUT_MAX_US + 1};
    for (uint64_t t : timeouts) {
        core.kcore_request(a, req(KWIRE_OP_RECEIVE, KCORE_ANY, t), t0);
        ASSERT_TRUE(core.kcore_next_deadline());
        EXPECT_EQ(*core.kcore_next_deadline(), t0 + std::chrono::microseconds(KCORE_TIMEOUT_MAX_US));
        EXPECT_TRUE(core.kcore_expire(t0 + 1h).empty());
        // Ending the receive here also leaves the endpoint with no pending wait before the next
        // value is tried.
        EXPECT_EQ(core.kcore_expire(t0 + std::chrono::microseconds(KCORE_TIMEOUT_MAX_US)).size(), 1u);
    }
}

TEST_F(KcoreTest, ReceiveWithoutTimeoutHasNoDeadline)
{
    EXPECT_TRUE(core.kcore_request(a, req(KWIRE_OP_RECEIVE, KCORE_ANY), t0).empty());
    EXPECT_FALSE(core.kcore_next_deadline());
}

TEST_F(KcoreTest, SendWakesAMatchingReceiverWithSourceAndClock)
{
    core.kcore_request(a, req(KWIRE_OP_RECEIVE, b, 1'000'000), t0);
    // One send yields two replies: first the waiting receiver's, with the message, then the
    // sender's own status. Tests that read the sender's status at index 0 rely on no receiver
    // being woken.
    auto r = core.kcore_request(b, req(KWIRE_OP_SEND, a, 0, 9), t0 + 3us);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].endpoint, a);
    EXPECT_EQ(source_of(r[0]), b);
    uint64_t clock;
    std::memcpy(&clock, r[0].reply.message + 8, 8);
    // The send was made at t0 + 3 us, so the clock reads 3: microseconds since the core's start,
    // not since the receive began.
    EXPECT_EQ(clock, 3u);
    EXPECT_EQ(r[1].endpoint, b);
    EXPECT_EQ(r[1].reply.status, 0);
    // The receive had a deadline one second away; being answered has to remove it, or a later
    // expiry would reply to the same request twice.
    EXPECT_FALSE(core.kcore_next_deadline());
}

TEST_F(KcoreTest, ReceiveFromOneSourceLeavesOthersQueued)
{
    uint64_t c = core.kcore_attach("c");
    // The message from c is queued first on purpose. A receive naming b must pass over it without
    // dropping it, and the following receive from any source then finds it.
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
    // No reply comes yet, because a send-receive is answered only by the other side's message, not
    // by the delivery of its own.
    EXPECT_TRUE(core.kcore_request(a, req(KWIRE_OP_SENDREC, b), t0).empty());
    auto r = core.kcore_request(b, req(KWIRE_OP_RECEIVE, KCORE_ANY), t0);
    ASSERT_EQ(r.size(), 1u);
    // The bit tells the receiver that the sender is waiting for an answer. That answer is an
    // ordinary send, which completes the wait and again gives two replies.
    EXPECT_EQ(source_of(r[0]), a | KCORE_SENDREC_BIT);
    r = core.kcore_request(b, req(KWIRE_OP_SEND, a, 0, 5), t0);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].endpoint, a);
    EXPECT_EQ(source_of(r[0]), b);
}

TEST_F(KcoreTest, QueueIsBounded)
{
    // Nothing receives at a, so each message stays queued and the only reply is the sender's. The
    // send after the last free place is refused at once rather than left waiting.
    for (size_t i = 0; i < KCORE_QUEUE_MAX; ++i)
        ASSERT_EQ(core.kcore_request(b, req(KWIRE_OP_SEND, a), t0)[0].reply.status, 0);
    EXPECT_EQ(core.kcore_request(b, req(KWIRE_OP_SEND, a), t0)[0].reply.status, KCORE_EAGAIN);
}

TEST_F(KcoreTest, DetachReleasesThoseWaitingOnTheProcess)
{
    core.kcore_request(a, req(KWIRE_OP_SENDREC, b), t0);
    // The caller has to deliver the replies that detaching returns: without this one, a would wait
    // without end for an answer b can no longer give.
    auto r = core.kcore_detach(b);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].endpoint, a);
    EXPECT_EQ(r[0].reply.status, KCORE_ESRCH);
    kwire_request lookup = req(KWIRE_OP_LOOKUP, 0);
    // Two bytes, so that the terminating zero is copied with the name.
    std::memcpy(lookup.name, "b", 2);
    EXPECT_EQ(core.kcore_request(a, lookup, t0)[0].reply.status, KCORE_ESRCH);
}

TEST_F(KcoreTest, ForkedChildEndpointReachesTheWaitingParent)
{
    EXPECT_TRUE(core.kcore_request(a, [] { auto r = req(KWIRE_OP_FORKED, 0); r.args[0] = 4242; return r; }(), t0).empty());
    std::vector<kcore_reply> out;
    // The return value is the new endpoint, so replies now owed to other processes come back
    // through the vector. The pid, 4242, is what ties this attach to the parent's request.
    uint64_t c = core.kcore_attach("a", 4242, &out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].endpoint, a);
    EXPECT_EQ(out[0].reply.value, c);
    // Asked after the child joined: answered at once.
    auto r = req(KWIRE_OP_FORKED, 0);
    r.args[0] = 4242;
    EXPECT_EQ(core.kcore_request(a, r, t0)[0].reply.value, c);
    // A child that never joins: the parent's wait ends with a time-out.
    r.args[0] = 4343;
    EXPECT_TRUE(core.kcore_request(a, r, t0).empty());
    // The request carried no timeout, yet it ends: waiting for a child to join has its own limit,
    // KCORE_FORK_WAIT_US, counted from the time of asking.
    auto expired = core.kcore_expire(t0 + std::chrono::microseconds(KCORE_FORK_WAIT_US));
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].reply.status, KCORE_ETIMEDOUT);
}

TEST_F(KcoreTest, ProcessInformationFailsForAProcessGone)
{
    EXPECT_EQ(core.kcore_request(a, req(KWIRE_OP_PROCINFO, b), t0)[0].reply.status, 0);
    core.kcore_detach(b);
    EXPECT_EQ(core.kcore_request(a, req(KWIRE_OP_PROCINFO, b), t0)[0].reply.status, KCORE_ESRCH);
}

// One copy tried against a fresh grant of 100 bytes at 0x10000. In rights, bit 1 allows reading
// and bit 2 writing; direction uses the same two values for what the copy wants to do. The offset
// is relative to the grant's start in both forms, as the test adds 0x10000 for the copies by
// address.
struct CopyCase {
    const char *what;
    uint32_t rights;
    bool by_grantee;
    uint32_t direction;
    uint64_t offset, size;
    int status;
    bool by_address = false;  // grant 0: the offset is an address the grant must cover
};

// The range rows sit on the edges: 99 + 1 = 100 fits, 99 + 2 = 101 does not, and offset 101 is
// refused even for an empty copy. The wrapping rows have sums that look small in 64 bits: ~0 + 2
// gives 1, and 1 + ~0 gives 0. By address, 0x10000 + ~0 wraps to 0xFFFF, one byte below the grant.
const CopyCase copy_cases[] = {
    {"whole grant", 1, true, 1, 0, 100, 0},
    {"last byte", 1, true, 1, 99, 1, 0},
    {"one past the end", 1, true, 1, 99, 2, KCORE_EFAULT},
    {"offset past the end", 3, true, 1, 101, 0, KCORE_EFAULT},
    {"offset wrapping", 3, true, 1, ~0ull, 2, KCORE_EFAULT},
    {"size wrapping", 3, true, 1, 1, ~0ull, KCORE_EFAULT},
    {"write on a read grant", 1, true, 2, 0, 1, KCORE_EPERM},
    {"read on a write grant", 2, true, 1, 0, 1, KCORE_EPERM},
    {"write on both", 3, true, 2, 0, 1, 0},
    {"not the grantee", 3, false, 1, 0, 1, KCORE_EPERM},
    {"no direction", 3, true, 0, 0, 1, KCORE_EPERM},
    {"by address, inside", 1, true, 1, 10, 90, 0, true},
    {"by address, past the end", 1, true, 1, 10, 91, KCORE_EFAULT, true},
    {"by address, below the grant", 1, true, 1, ~0ull, 1, KCORE_EFAULT, true},
    {"by address, wrong right", 1, true, 2, 0, 1, KCORE_EPERM, true},
    {"by address, not the grantee", 3, false, 1, 0, 1, KCORE_EPERM, true},
};

TEST_F(KcoreTest, CopiesAreCheckedAgainstTheGrant)
{
    uint64_t c = core.kcore_attach("c");
    for (const auto &k : copy_cases) {
        kwire_request g = req(KWIRE_OP_GRANT, b);
        g.args[0] = k.rights;
        g.args[1] = 0x10000;
        g.args[2] = 100;
        auto r = core.kcore_request(a, g, t0);
        ASSERT_EQ(r[0].reply.status, 0) << k.what;
        kwire_request copy = req(KWIRE_OP_COPY, a);
        // One argument carries both values: the grant number in the low 32 bits and the direction
        // in the high 32.
        copy.args[0] = (k.by_address ? 0 : r[0].reply.value) | uint64_t{k.direction} << 32;
        copy.args[1] = k.by_address ? 0x10000 + k.offset : k.offset;
        copy.args[3] = k.size;
        auto check = core.kcore_check_copy(k.by_grantee ? b : c, copy);
        EXPECT_EQ(check.status, k.status) << k.what;
        if (check.status == 0) {
            EXPECT_EQ(check.remote_address, 0x10000 + k.offset) << k.what;
        }
        // Each grant is withdrawn before the next case. A copy by address names no grant, so a
        // leftover one with wider rights over the same bytes could let through a copy that should
        // be refused.
        kwire_request revoke = req(KWIRE_OP_REVOKE, 0);
        revoke.args[0] = r[0].reply.value;
        core.kcore_request(a, revoke, t0);
    }
}

TEST_F(KcoreTest, RevokedAndOrphanedGrantsAllowNoCopy)
{
    kwire_request g = req(KWIRE_OP_GRANT, b);
    g.args[0] = 1;
    g.args[2] = 10;
    uint64_t id = core.kcore_request(a, g, t0)[0].reply.value;
    kwire_request revoke = req(KWIRE_OP_REVOKE, 0);
    revoke.args[0] = id;
    // The grantee's attempt must also leave the grant in place, which the owner's successful
    // revoke on the next line shows.
    EXPECT_EQ(core.kcore_request(b, revoke, t0)[0].reply.status, KCORE_EPERM) << "only the owner";
    EXPECT_EQ(core.kcore_request(a, revoke, t0)[0].reply.status, 0);
    kwire_request copy = req(KWIRE_OP_COPY, a);
    copy.args[0] = id | uint64_t{1} << 32;
    EXPECT_EQ(core.kcore_check_copy(b, copy).status, KCORE_EPERM);

    id = core.kcore_request(a, g, t0)[0].reply.value;
    copy.args[0] = id | uint64_t{1} << 32;
    // This grant is not revoked: it has to end with its owner, or b could still copy by a number
    // whose memory is gone.
    core.kcore_detach(a);
    EXPECT_EQ(core.kcore_check_copy(b, copy).status, KCORE_EPERM);
}

TEST_F(KcoreTest, TheForkingParentGetsTheExitNoticeWithTheStatus)
{
    const struct {
        const char *what;
        bool told;
        int32_t status;
    } cases[] = {{"exit 7", true, 7}, {"exit -3", true, -3}, {"gone without a word", false, -1}};
    for (const auto &c : cases) {
        kwire_request forked = req(KWIRE_OP_FORKED, 0);
        forked.args[0] = 4242;
        EXPECT_TRUE(core.kcore_request(a, forked, t0).empty()) << c.what;
        std::vector<kcore_reply> joined;
        uint64_t child = core.kcore_attach("child", 4242, &joined);
        ASSERT_EQ(joined.size(), 1u) << c.what;
        EXPECT_EQ(joined[0].reply.value, child);
        if (c.told) {
            kwire_request exit = req(KWIRE_OP_EXIT, 0);
            // The cast keeps a negative status within the low 32 bits: -3 travels as 0xFFFFFFFD
            // and is read back as -3 from the notice's signed word at byte 20. A child that tells
            // nothing is reported as -1.
            exit.args[0] = static_cast<uint32_t>(c.status);
            EXPECT_EQ(core.kcore_request(child, exit, t0)[0].reply.status, 0);
        }
        core.kcore_detach(child, t0);
        // Received after the child is gone: the notice waits in the parent's queue.
        auto r = core.kcore_request(a, req(KWIRE_OP_RECEIVE, child), t0);
        ASSERT_EQ(r.size(), 1u) << c.what;
        EXPECT_EQ(r[0].reply.status, 0);
        EXPECT_EQ(source_of(r[0]), child);
        uint32_t type;
        int32_t status;
        std::memcpy(&type, r[0].reply.message + 16, 4);
        std::memcpy(&status, r[0].reply.message + 20, 4);
        EXPECT_EQ(type, KWIRE_EXIT_NOTICE_TYPE);
        EXPECT_EQ(status, c.status) << c.what;
        // The notice can be received although its source is gone, but only once. With the queue
        // empty, receiving from an ended endpoint fails at once instead of waiting.
        EXPECT_EQ(core.kcore_request(a, req(KWIRE_OP_RECEIVE, child), t0)[0].reply.status, KCORE_ESRCH);
    }
}

TEST_F(KcoreTest, AChildThatEndedBeforeItsParentSaidItForkedItIsStillReported)
{
    // The child joins, says its status and ends while the parent has not yet asked.
    uint64_t child = core.kcore_attach("child", 4242);
    kwire_request exit = req(KWIRE_OP_EXIT, 0);
    exit.args[0] = 5;
    EXPECT_EQ(core.kcore_request(child, exit, t0)[0].reply.status, 0);
    // Nobody has claimed the child yet, so its end produces no reply. The core has to remember its
    // pid, endpoint and status for a parent that asks later.
    EXPECT_TRUE(core.kcore_detach(child, t0).empty());
    kwire_request forked = req(KWIRE_OP_FORKED, 0);
    forked.args[0] = 4242;
    auto r = core.kcore_request(a, forked, t0 + 1ms);
    ASSERT_EQ(r.size(), 1u) << "answered at once, not after the fork wait";
    EXPECT_EQ(r[0].endpoint, a);
    EXPECT_EQ(r[0].reply.status, 0);
    EXPECT_EQ(r[0].reply.value, child);
    // The fork request gave only the endpoint; claiming the ended child also puts its exit notice
    // in the parent's queue.
    r = core.kcore_request(a, req(KWIRE_OP_RECEIVE, child), t0 + 2ms);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(source_of(r[0]), child);
    int32_t status;
    std::memcpy(&status, r[0].reply.message + 20, 4);
    EXPECT_EQ(status, 5);
    // Claimed once: another process asking for the same pid waits as for a child not joined.
    EXPECT_TRUE(core.kcore_request(b, forked, t0 + 3ms).empty());
}

TEST_F(KcoreTest, AnEndedProcessIsNoOnesChildOnceItsPidIsReusedOrLongAfter)
{
    kwire_request forked = req(KWIRE_OP_FORKED, 0);
    forked.args[0] = 4242;
    // Its pid taken by a new process: that one is the child, not the ended one.
    core.kcore_detach(core.kcore_attach("old", 4242), t0);
    uint64_t now_there = core.kcore_attach("new", 4242);
    auto r = core.kcore_request(a, forked, t0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].reply.value, now_there);
    core.kcore_detach(now_there, t0);
    // The second process with this pid was claimed by a while it lived, so its end is reported to
    // a and leaves nothing for b, which starts waiting for a new child.
    EXPECT_TRUE(core.kcore_request(b, forked, t0).empty()) << "the parent's own child";
    core.kcore_expire(t0 + std::chrono::microseconds(KCORE_FORK_WAIT_US));
    // Asked about only after the fork wait: the same as a child that never joined.
    core.kcore_detach(core.kcore_attach("late", 4343), t0);
    forked.args[0] = 4343;
    // The child ended at t0 and the question comes exactly one fork wait later, which is already
    // too late. The empty reply means that the parent waits.
    EXPECT_TRUE(core.kcore_request(a, forked, t0 + std::chrono::microseconds(KCORE_FORK_WAIT_US)).empty());
}

TEST_F(KcoreTest, InterruptsReachWhoTookThemWithTheirBits)
{
    // This makes a the receiver of the secure side's interrupts. The flag passed to
    // kcore_interrupt below picks the side: false for a, true for the normal world, here b.
    EXPECT_EQ(core.kcore_request(a, req(KWIRE_OP_IRQPOLICY, 0), t0)[0].reply.status, 0);
    core.kcore_set_normal_world(b);
    EXPECT_TRUE(core.kcore_interrupt(KWIRE_IRQ_DOORBELL, false, t0).empty());  // a queues it
    EXPECT_TRUE(core.kcore_interrupt(KWIRE_IRQ_DOORBELL, false, t0).empty());  // coalesced
    auto r = core.kcore_request(a, req(KWIRE_OP_RECEIVE, KCORE_IRQ_ENDPOINT), t0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(source_of(r[0]), KCORE_IRQ_ENDPOINT | KCORE_NOTIFY_BIT);
    uint32_t bits;
    std::memcpy(&bits, r[0].reply.message + 20, 4);
    EXPECT_EQ(bits, KWIRE_IRQ_DOORBELL);
    // Two rings left a single message, so nothing is queued now. A timeout of 0 is answered within
    // the same call, without kcore_expire.
    EXPECT_TRUE(core.kcore_request(a, req(KWIRE_OP_RECEIVE, KCORE_IRQ_ENDPOINT, 0), t0)[0].reply.status ==
                KCORE_ETIMEDOUT);
    // The normal world's doorbell reaches only the normal world, which is already waiting.
    EXPECT_TRUE(core.kcore_request(b, req(KWIRE_OP_RECEIVE, KCORE_IRQ_ENDPOINT), t0).empty());
    r = core.kcore_interrupt(KWIRE_IRQ_DOORBELL, true, t0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].endpoint, b);
}

}  // namespace
