/* Just-in-time queue: timing limits, collisions, capacity, order, drops and the 32-bit wrap. */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "clock_core.h"
#include "jit.h"

/* The queue's two neighbours: the present counter and the time on air. Here
 * the time on air of a packet is its payload size read as milliseconds. */
static uint32_t fake_now;
// While false, the counter cannot be read, as before the clock is synchronised. SetUp() sets it
// back to true, so a test may leave it false.
static bool fake_synchronized = true;

// This definition takes the place of the real clock at link time, so the test must not be linked
// with another one. The core pointer is ignored, which is why the tests can pass nullptr to the
// queue. On failure the counter is left unwritten.
int clock_core_get_counter(core *, uint32_t *counter)
{
    if (!fake_synchronized)
        return -1;
    *counter = fake_now;
    return 0;
}

// The queue counts in microseconds, so a size of 50 occupies 50000 us after the packet's start.
uint32_t concentrator_time_on_air(const tx_packet *packet)
{
    return packet->size;
}

namespace {

// The last value before the counter wraps: adding 1 gives 0.
const uint32_t WRAP_EDGE = 4294967295u;

// The packet is zeroed first, so fields that a test does not set have the same value in every run.
tx_packet packet_at(uint32_t count_us, uint16_t air_ms = 50, uint32_t id = 0)
{
    tx_packet p;
    memset(&p, 0, sizeof(p));
    p.count_us = count_us;
    p.size = air_ms;
    p.message_id = id;
    return p;
}

class Jit : public ::testing::Test {
protected:
    void SetUp() override
    {
        jit_queue_reset(&queue);
        fake_synchronized = true;
        fake_now = 1000000;
    }
    // The queue gets a local copy, so whatever it writes back into the packet is lost. A test that
    // needs the assigned time must call jit_enqueue() itself, as the one for immediate downlinks
    // does.
    int add(uint32_t at, jit_packet_type type, uint16_t air_ms = 50, uint32_t id = 0)
    {
        tx_packet p = packet_at(at, air_ms, id);
        return jit_enqueue(nullptr, &queue, &p, type);
    }
    // Empties the queue from the front and returns the message ids in that order. It pops index 0
    // each time, which relies on the remaining entries moving up after a pop.
    std::vector<uint32_t> drain()
    {
        std::vector<uint32_t> out;
        while (queue.num_pkt) {
            tx_packet p;
            jit_packet_type t;
            EXPECT_EQ(jit_queue_pop(&queue, 0, &p, &t), 0);
            out.push_back(p.message_id);
        }
        return out;
    }
    jit_queue queue;
};

TEST_F(Jit, TimingLimitsOfTimedPacketsAndBeacons)
{
    // The lower limit is 32500 us, the 31500 us pre-delay plus a 1000 us margin, and the limit
    // itself is still too late. The upper limit is 896 s and is itself accepted. Distances are
    // taken modulo 2^32, so a packet 1000 us in the past looks like 4294966296 us ahead and is
    // reported as too early, not too late.
    struct {
        uint32_t now;
        uint32_t offset; /* packet time - now, modulo 2^32 */
        jit_packet_type type;
        int expected;
    } cases[] = {
        {1000000, 32500, JIT_PKT_TYPE_DOWNLINK_CLASS_A, DOWNLINK_TOO_LATE},
        {1000000, 32501, JIT_PKT_TYPE_DOWNLINK_CLASS_A, DOWNLINK_ACCEPTED},
        {1000000, 896000000, JIT_PKT_TYPE_DOWNLINK_CLASS_A, DOWNLINK_ACCEPTED},
        {1000000, 896000001, JIT_PKT_TYPE_DOWNLINK_CLASS_A, DOWNLINK_TOO_EARLY},
        {1000000, (uint32_t)-1000, JIT_PKT_TYPE_DOWNLINK_CLASS_A, DOWNLINK_TOO_EARLY}, /* already past */
        {1000000, 0, JIT_PKT_TYPE_DOWNLINK_CLASS_B, DOWNLINK_TOO_LATE},
        {1000000, 896000001, JIT_PKT_TYPE_DOWNLINK_CLASS_B, DOWNLINK_TOO_EARLY},
        {1000000, 32500, JIT_PKT_TYPE_BEACON, DOWNLINK_TOO_LATE},
        {1000000, 900000000, JIT_PKT_TYPE_BEACON, DOWNLINK_ACCEPTED}, /* beacons have no advance limit */
        /* across the wrap of the counter */
        {WRAP_EDGE - 10000, 32500, JIT_PKT_TYPE_DOWNLINK_CLASS_A, DOWNLINK_TOO_LATE},
        {WRAP_EDGE - 10000, 32501, JIT_PKT_TYPE_DOWNLINK_CLASS_A, DOWNLINK_ACCEPTED},
        {WRAP_EDGE - 10000, 896000001, JIT_PKT_TYPE_DOWNLINK_CLASS_A, DOWNLINK_TOO_EARLY},
        {5000, (uint32_t)-5000, JIT_PKT_TYPE_DOWNLINK_CLASS_A, DOWNLINK_TOO_EARLY}, /* just before the wrap */
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << "now " << tc.now << " offset " << tc.offset << " type " << tc.type);
        // Each case starts from an empty queue, so an accepted packet cannot collide with the next
        // case.
        jit_queue_reset(&queue);
        fake_now = tc.now;
        // The sum wraps on purpose. With now at WRAP_EDGE - 10000, an offset of 32501 gives the
        // packet time 22500, a smaller number than now but still in the future.
        EXPECT_EQ(add(tc.now + tc.offset, tc.type), tc.expected);
        EXPECT_EQ(queue.num_pkt, tc.expected == DOWNLINK_ACCEPTED ? 1 : 0);
    }
}

TEST_F(Jit, CollisionsWithPacketsAndBeacons)
{
    const uint32_t B = 1000000 + 3000000; /* a queued beacon */
    const uint32_t D = 1000000 + 5000000; /* a queued downlink of 50 ms */
    // Each case queues one entry, at B or D, and then offers a second one at a time chosen around
    // a limit. Two spans that end exactly on the 1000 us margin collide; one microsecond more is
    // enough. After a 50 ms downlink the next may start 50000 + 31500 + 1001 = 82501 us later, not
    // 82500.
    struct {
        const char *what;
        jit_packet_type queued;
        uint32_t at;
        jit_packet_type type;
        // A beacon does not use this value: its span ends 2120000 us after its start. The queued
        // beacon has the default 50 ms as well, and the accepted case after its post-delay would
        // collide if that were added.
        uint16_t air_ms;
        int expected;
    } cases[] = {
        {"timed downlink 1600 us before a beacon", JIT_PKT_TYPE_BEACON, B - 1600, JIT_PKT_TYPE_DOWNLINK_CLASS_A, 50,
         DOWNLINK_COLLISION_BEACON},
        {"timed downlink ending just before the beacon's short guard", JIT_PKT_TYPE_BEACON, B - 52501,
         JIT_PKT_TYPE_DOWNLINK_CLASS_A, 50, DOWNLINK_ACCEPTED},
        {"timed downlink ending on the beacon's short guard", JIT_PKT_TYPE_BEACON, B - 52500,
         JIT_PKT_TYPE_DOWNLINK_CLASS_A, 50, DOWNLINK_COLLISION_BEACON},
        {"absolute-time downlink 100 ms before a beacon", JIT_PKT_TYPE_BEACON, B - 100000,
         JIT_PKT_TYPE_DOWNLINK_CLASS_B, 50, DOWNLINK_COLLISION_BEACON},
        {"downlink inside the beacon's post-delay", JIT_PKT_TYPE_BEACON, B + 2120000 + 31500 + 1000,
         JIT_PKT_TYPE_DOWNLINK_CLASS_A, 50, DOWNLINK_COLLISION_BEACON},
        {"downlink after the beacon's post-delay", JIT_PKT_TYPE_BEACON, B + 2120000 + 31500 + 1001,
         JIT_PKT_TYPE_DOWNLINK_CLASS_A, 50, DOWNLINK_ACCEPTED},
        {"second beacon on a beacon", JIT_PKT_TYPE_BEACON, B + 1000000, JIT_PKT_TYPE_BEACON, 0,
         DOWNLINK_COLLISION_BEACON},
        {"downlink right after another", JIT_PKT_TYPE_DOWNLINK_CLASS_A, D + 50000 + 31500 + 1000,
         JIT_PKT_TYPE_DOWNLINK_CLASS_A, 50, DOWNLINK_COLLISION_PACKET},
        {"downlink with room after another", JIT_PKT_TYPE_DOWNLINK_CLASS_A, D + 50000 + 31500 + 1001,
         JIT_PKT_TYPE_DOWNLINK_CLASS_A, 50, DOWNLINK_ACCEPTED},
        {"downlink ending on another's pre-delay", JIT_PKT_TYPE_DOWNLINK_CLASS_A, D - 31500 - 50000 - 1000,
         JIT_PKT_TYPE_DOWNLINK_CLASS_A, 50, DOWNLINK_COLLISION_PACKET},
        {"beacon over a downlink", JIT_PKT_TYPE_DOWNLINK_CLASS_A, D + 1000000, JIT_PKT_TYPE_BEACON, 0,
         DOWNLINK_COLLISION_PACKET},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        jit_queue_reset(&queue);
        ASSERT_EQ(add(tc.queued == JIT_PKT_TYPE_BEACON ? B : D, tc.queued), 0);
        EXPECT_EQ(add(tc.at, tc.type, tc.air_ms), tc.expected);
        // A refused packet must leave the count at the one entry already queued.
        EXPECT_EQ(queue.num_pkt, tc.expected == DOWNLINK_ACCEPTED ? 2 : 1);
        // The comparisons count as 0 or 1: one for a queued beacon, one more if a second beacon
        // was accepted. The beacon count has to be kept in step with the number of packets.
        EXPECT_EQ(queue.num_beacon, (tc.queued == JIT_PKT_TYPE_BEACON) +
                                        (tc.expected == DOWNLINK_ACCEPTED && tc.type == JIT_PKT_TYPE_BEACON));
    }
}

TEST_F(Jit, CollisionAcrossTheWrap)
{
    fake_now = WRAP_EDGE - 500000;
    // This downlink is on air until after the wrap, so the next two have small times but lie close
    // behind it.
    ASSERT_EQ(add(WRAP_EDGE - 20000, JIT_PKT_TYPE_DOWNLINK_CLASS_A, 50), 0);
    /* 20001 us later in real time, but numerically tiny after the wrap */
    EXPECT_EQ(add(1, JIT_PKT_TYPE_DOWNLINK_CLASS_A, 50), DOWNLINK_COLLISION_PACKET);
    // 82501 us is the first free distance after a 50 ms downlink, as without a wrap; the stored
    // time is 62500.
    EXPECT_EQ(add(WRAP_EDGE - 20000 + 82501, JIT_PKT_TYPE_DOWNLINK_CLASS_A, 50), DOWNLINK_ACCEPTED);
}

TEST_F(Jit, FullQueueRefusesWithoutChange)
{
    // Entries are 100 ms apart and 10 ms long, well over the 42500 us that two of them need, so
    // none is refused for a collision before the queue is full.
    for (uint32_t i = 0; i < JIT_QUEUE_MAX; i++)
        ASSERT_EQ(add(1100000 + i * 100000, JIT_PKT_TYPE_DOWNLINK_CLASS_A, 10, i), 0) << i;
    EXPECT_TRUE(jit_queue_full(&queue));
    // The whole structure is copied and compared byte by byte, so a change to a count or to any
    // slot is noticed, not only a change in the number of packets.
    jit_queue before = queue;
    EXPECT_EQ(add(100000000, JIT_PKT_TYPE_DOWNLINK_CLASS_A), DOWNLINK_QUEUE_FULL);
    EXPECT_EQ(memcmp(&before, &queue, sizeof(queue)), 0);
}

TEST_F(Jit, EntriesLeaveInEmissionOrderAcrossTheWrap)
{
    // The wrap falls 3 s from now, between ranks 2 and 3. Rank 3 gets the time 499999 while rank 2
    // is at WRAP_EDGE - 1000, so ordering by the plain numbers would put ranks 3 to 5 first.
    fake_now = WRAP_EDGE - 3000000;
    /* emission offsets from now, inserted out of order; ids give the expected rank */
    struct {
        uint32_t offset;
        uint32_t rank;
    } inserts[] = {{5000000, 4}, {200000, 0}, {3500000, 3}, {2999000, 2}, {900000, 1}, {8000000, 5}};
    for (const auto &i : inserts)
        ASSERT_EQ(add(fake_now + i.offset, JIT_PKT_TYPE_DOWNLINK_CLASS_A, 50, i.rank), 0);
    EXPECT_EQ(drain(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(jit_queue_empty(&queue));
}

TEST_F(Jit, PeekFindsTheDueEntryAndDropsPassedOnes)
{
    fake_now = WRAP_EDGE - 100000;
    ASSERT_EQ(add(fake_now + 200000, JIT_PKT_TYPE_DOWNLINK_CLASS_A, 50, 7), 0); /* after the wrap */
    ASSERT_EQ(add(fake_now + 50000, JIT_PKT_TYPE_DOWNLINK_CLASS_A, 50, 8), 0);
    // The value 99 is one that peek would not set here, so the -1 below shows that it really wrote
    // the index.
    int index = 99;
    EXPECT_EQ(jit_queue_peek(nullptr, &queue, &index), 0);
    EXPECT_EQ(index, -1); /* nothing within 30 ms yet */
    fake_now += 20001;    /* 29999 us ahead */
    EXPECT_EQ(jit_queue_peek(nullptr, &queue, &index), 0);
    ASSERT_EQ(index, 0);
    // Id 8 was added second but is emitted first, so it is at the front.
    EXPECT_EQ(queue.entries[0].packet.message_id, 8u);
    /* never taken: 1 s later both have passed and are dropped */
    fake_now += 1000000;
    // Peek removes passed entries itself and still returns 0 when that empties the queue. Only the
    // next call, which finds no entry at all, reports an empty queue.
    EXPECT_EQ(jit_queue_peek(nullptr, &queue, &index), 0);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(queue.num_pkt, 0);
    EXPECT_EQ(jit_queue_peek(nullptr, &queue, &index), DOWNLINK_QUEUE_EMPTY);

    // A dropped beacon must also lower the beacon count, or the queue would go on reporting one
    // that is gone.
    ASSERT_EQ(add(fake_now + 100000, JIT_PKT_TYPE_BEACON), 0);
    EXPECT_EQ(jit_queue_beacon_count(&queue), 1u);
    fake_now += 1000000;
    EXPECT_EQ(jit_queue_peek(nullptr, &queue, &index), 0);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(jit_queue_beacon_count(&queue), 0u);
    EXPECT_TRUE(jit_queue_empty(&queue));
}

TEST_F(Jit, PeekAfterADropStillSeesEveryRemainingEntry)
{
    ASSERT_EQ(add(1100000, JIT_PKT_TYPE_DOWNLINK_CLASS_A, 10, 1), 0); /* will have passed */
    ASSERT_EQ(add(3000000, JIT_PKT_TYPE_DOWNLINK_CLASS_A, 10, 2), 0);
    ASSERT_EQ(add(3200000, JIT_PKT_TYPE_DOWNLINK_CLASS_A, 10, 3), 0);
    // The first entry is now 1.89 s in the past and the second is 10000 us ahead, so one call has
    // to drop the first and find the second. Removing an entry moves the others down, so a scan
    // that then stepped on would miss the one that took its place.
    fake_now = 2990000;
    int index = 99;
    EXPECT_EQ(jit_queue_peek(nullptr, &queue, &index), 0);
    EXPECT_EQ(queue.num_pkt, 2);
    ASSERT_EQ(index, 0);
    EXPECT_EQ(queue.entries[index].packet.message_id, 2u);
}

/* The wait until the earliest entry enters the peek window: the thread wakes when a packet is
 * due, not a poll later; one microsecond past the wait, the peek finds it. */
TEST_F(Jit, TheWaitEndsWhenTheEarliestEntryBecomesDue)
{
    // The longest wait that may be returned, and the answer when nothing falls due sooner.
    const uint32_t poll = 10000;
    EXPECT_EQ(jit_queue_until_due(&queue, fake_now, poll), poll) << "empty";
    fake_now = WRAP_EDGE - 20000;
    ASSERT_EQ(add(fake_now + 500000, JIT_PKT_TYPE_DOWNLINK_CLASS_A, 10, 1), 0);
    // Added second but due first, so the wait must be worked out for this entry and not for the
    // one 500 ms ahead.
    ASSERT_EQ(add(fake_now + 36000, JIT_PKT_TYPE_DOWNLINK_CLASS_A, 1, 2), 0); /* after the wrap */
    // The wait is the distance minus 30000 plus 1, because an entry exactly 30000 us ahead is not
    // yet due: 36000 gives 6001 and 30000 gives 1. From 29999 downwards it is 0.
    struct {
        uint32_t ahead; /* of the earliest entry */
        uint32_t wait;
    } cases[] = {
        {36000, 6001}, {30001, 2}, {30000, 1}, {29999, 0}, {100, 0},
    };
    for (const auto &tc : cases) {
        // Moves the present so that the earliest entry is exactly tc.ahead microseconds away.
        uint32_t now = fake_now + 36000 - tc.ahead;
        EXPECT_EQ(jit_queue_until_due(&queue, now, poll), tc.wait) << tc.ahead;
        int index = 99;
        uint32_t saved = fake_now;
        // The wait function takes the time as an argument, but peek reads it from the fake clock,
        // so the clock is moved for this call and put back for the next case. Peek does not take
        // the entry out, so all cases share the same queue.
        fake_now = now + tc.wait;
        EXPECT_EQ(jit_queue_peek(nullptr, &queue, &index), 0);
        EXPECT_EQ(index, 0) << tc.ahead << ": due once the wait is over";
        fake_now = saved;
    }
    // The earliest entry is 136000 us ahead here. The full wait would be 106001, so the limit of
    // 10000 applies.
    EXPECT_EQ(jit_queue_until_due(&queue, fake_now - 100000, poll), poll) << "nothing due within a poll";
    /* an entry whose time has passed waits for the next poll, whose peek drops it */
    EXPECT_EQ(jit_queue_until_due(&queue, fake_now + 40000, poll), poll);
}

TEST_F(Jit, ImmediateDownlinksArePlacedOneSecondAheadOrBehindTheQueue)
{
    fake_now = WRAP_EDGE - 200000;
    tx_packet p = packet_at(0, 50, 1);
    EXPECT_EQ(jit_enqueue(nullptr, &queue, &p, JIT_PKT_TYPE_DOWNLINK_CLASS_C), 0);
    // The time of 0 in the packet is ignored and the chosen one is written back to the caller.
    // From WRAP_EDGE - 200000, one second ahead is 799999.
    EXPECT_EQ(p.count_us, fake_now + 1000000); /* modulo 2^32 */
    EXPECT_EQ(p.tx_mode, TIMESTAMPED);

    jit_queue_reset(&queue);
    fake_now = 1000000;
    const uint32_t E = fake_now + 1000000;
    // This downlink sits exactly where an immediate one would go, one second ahead, which forces
    // the queue to look for another place.
    ASSERT_EQ(add(E, JIT_PKT_TYPE_DOWNLINK_CLASS_A, 100), 0);
    ASSERT_EQ(add(E + 10000000, JIT_PKT_TYPE_DOWNLINK_CLASS_A, 100), 0);
    p = packet_at(0, 50, 2);
    EXPECT_EQ(jit_enqueue(nullptr, &queue, &p, JIT_PKT_TYPE_DOWNLINK_CLASS_C), 0);
    // The packet goes 62500 us after the end of the first downlink, more than the 32500 us needed
    // to avoid a collision. It uses the gap before the second downlink and does not wait until
    // after it.
    EXPECT_EQ(p.count_us, E + 100000 + 62500);
    EXPECT_EQ(queue.num_pkt, 3);
}

TEST_F(Jit, RefusalsWithoutAClockOrWithBadArguments)
{
    fake_synchronized = false;
    // The time itself would be acceptable, so only the missing clock can cause the refusal.
    EXPECT_EQ(add(2000000, JIT_PKT_TYPE_DOWNLINK_CLASS_A), DOWNLINK_NOT_SYNCHRONIZED);
    fake_synchronized = true;
    EXPECT_EQ(jit_enqueue(nullptr, &queue, nullptr, JIT_PKT_TYPE_DOWNLINK_CLASS_A), DOWNLINK_INVALID_PARAMETER);
    tx_packet p;
    jit_packet_type t;
    // On an empty queue this code is returned even though index 0 also names an unused slot. Once
    // there is an entry, a bad index is an invalid parameter.
    EXPECT_EQ(jit_queue_pop(&queue, 0, &p, &t), DOWNLINK_QUEUE_EMPTY);
    ASSERT_EQ(add(2000000, JIT_PKT_TYPE_DOWNLINK_CLASS_A), 0);
    EXPECT_EQ(jit_queue_pop(&queue, 64, &p, &t), DOWNLINK_INVALID_PARAMETER);
    EXPECT_EQ(jit_queue_pop(&queue, 1, &p, &t), DOWNLINK_INVALID_PARAMETER); /* unused slot */
    EXPECT_EQ(jit_queue_pop(&queue, 0, nullptr, &t), DOWNLINK_INVALID_PARAMETER);
    // None of the refused pops may have removed the entry.
    EXPECT_EQ(queue.num_pkt, 1);
    EXPECT_EQ(jit_queue_peek(nullptr, &queue, nullptr), DOWNLINK_INVALID_PARAMETER);
}

TEST(JitOverlap, RuleIsSymmetricAndWrapSafe)
{
    // The arguments are time, pre-delay and post-delay, for one packet and then the other. At
    // 81500 us the second pre-delay begins just as the first packet ends, which still counts as an
    // overlap; 82501 is past the 1000 us margin.
    EXPECT_TRUE(jit_time_overlaps(100000, 31500, 50000, 100000 + 81500, 31500, 50000));
    EXPECT_FALSE(jit_time_overlaps(100000, 31500, 50000, 100000 + 82501, 31500, 50000));
    // The times look far apart but are 296 + 1000 = 1296 us from each other across the wrap. The
    // next line swaps the two packets, and the answer must not depend on their order.
    EXPECT_TRUE(jit_time_overlaps(4294967000u, 31500, 50000, 1000, 31500, 50000));
    EXPECT_TRUE(jit_time_overlaps(1000, 31500, 50000, 4294967000u, 31500, 50000));
}

} // namespace
