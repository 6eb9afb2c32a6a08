/* radiod-brevan's just-in-time queue: its limits, and a random walk against a model of its rules. */
#include "jit.h"

#include "hal_convert.h"
#include "multiboard_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using multiboard_testing::Capture;

// Puts packets into the just-in-time queue at chosen times, peeks and pops them, and checks the
// verdicts, the placed times and the log. put() enqueues at the fixture's now and leaves in last
// the packet as the queue changed it. The first tests use fixed cases around the limits. The
// random walk then gives the same steps to the queue and to Model, which keeps the rules in signed
// 64-bit times, and compares the two. Since now starts shortly before the 32-bit counter wraps,
// many of the times used lie beyond the wrap.
const double kAirMs = 40.0; // 40 ms on air: a post-delay of 40,000 µs

class Jit : public ::testing::Test {
protected:
    // Also called from inside tests to empty the queue between cases. It does not touch now or
    // last.
    void SetUp() override { jit_queue_reset(&queue); }

    int put(jit_packet_type type, uint32_t count, uint8_t chain = 0, double air_ms = kAirMs)
    {
        tx_packet p = tx_packet_default();
        p.count_us = count;
        p.modulation = MOD_LORA;
        last = p;
        int r = jit_enqueue_at(&queue, chain, &p, type, now, air_ms);
        // Copied again after the call, because the queue fills in the time and the mode of an
        // immediate downlink.
        last = p;
        return r;
    }

    jit_queue queue;
    tx_packet last;
    uint32_t now = 4294000000u; // a million µs before the wrap
};

TEST_F(Jit, TimingLimits)
{
    struct Case {
        jit_packet_type type;
        uint32_t ahead;
        int expected;
        const char *logged;
    };
    // The late limit is inclusive: 52500 is the 51500 µs pre-delay plus a guard of 1000. The early
    // limit is 896 seconds, also inclusive, and does not apply to beacons. 0u - 1u is one µs in
    // the past; as an unsigned distance it is 4294967295, so it counts as too early and not as too
    // late.
    const Case cases[] = {
        {JIT_PKT_TYPE_DOWNLINK_CLASS_A, 52500, DOWNLINK_TOO_LATE, "Packet REJECTED, already too late to send it"},
        {JIT_PKT_TYPE_DOWNLINK_CLASS_A, 52501, DOWNLINK_ACCEPTED, nullptr},
        {JIT_PKT_TYPE_DOWNLINK_CLASS_B, 0, DOWNLINK_TOO_LATE, "already too late"},
        {JIT_PKT_TYPE_DOWNLINK_CLASS_A, 896000000, DOWNLINK_ACCEPTED, nullptr},
        {JIT_PKT_TYPE_DOWNLINK_CLASS_A, 896000001, DOWNLINK_TOO_EARLY,
         "Packet REJECTED, timestamp seems wrong, too much in advance"},
        {JIT_PKT_TYPE_DOWNLINK_CLASS_B, 0u - 1u, DOWNLINK_TOO_EARLY, "too much in advance"},
        {JIT_PKT_TYPE_BEACON, 52500, DOWNLINK_TOO_LATE, "already too late"},
        {JIT_PKT_TYPE_BEACON, 896000001, DOWNLINK_ACCEPTED, nullptr},
    };
    for (const Case &c : cases) {
        SetUp();
        Capture capture;
        EXPECT_EQ(put(c.type, now + c.ahead), c.expected) << c.type << " " << c.ahead;
        if (c.logged) {
            EXPECT_TRUE(capture.contains(c.logged)) << capture.text();
        }
        EXPECT_EQ(queue.num_pkt, c.expected == DOWNLINK_ACCEPTED ? 1 : 0);
    }
}

TEST_F(Jit, ImmediateDownlinks)
{
    ASSERT_EQ(put(JIT_PKT_TYPE_DOWNLINK_CLASS_C, 0), DOWNLINK_ACCEPTED);
    // The sum wraps: 4294000000 + 1000000 is stored as 32704.
    EXPECT_EQ(last.count_us, now + 1000000u) << "one second after now, into an empty queue";
    EXPECT_EQ(last.tx_mode, (uint32_t)TX_MODE_TIMESTAMPED);

    // Two queued downlinks around now + 1 s, with no room between them: behind the second.
    SetUp();
    // Offsets from now: the wished 1000000 lies within 92500 of the first packet. Behind that one
    // comes 950000 + 40000 + 102500 = 1092500, only 7500 before the second. So the place is behind
    // the second, at 1242500.
    ASSERT_EQ(put(JIT_PKT_TYPE_DOWNLINK_CLASS_A, now + 950000), DOWNLINK_ACCEPTED);
    ASSERT_EQ(put(JIT_PKT_TYPE_DOWNLINK_CLASS_A, now + 1100000), DOWNLINK_ACCEPTED);
    Capture capture;
    ASSERT_EQ(put(JIT_PKT_TYPE_DOWNLINK_CLASS_C, 0), DOWNLINK_ACCEPTED);
    EXPECT_EQ(last.count_us, now + 1100000 + 40000 + 102500);
    EXPECT_TRUE(capture.contains("Cannot insert IMMEDIATE downlink at count_us=")) << capture.text();
    EXPECT_TRUE(capture.contains("Failed to insert IMMEDIATE downlink (count_us=")) << capture.text();
}

TEST_F(Jit, Collisions)
{
    // Ten seconds leave room for the earliest packet below, 3092501 µs before the beacon, to be
    // neither late nor in the past.
    const uint32_t beacon = now + 10000000;
    struct Case {
        jit_packet_type queued_type;
        uint32_t queued;
        jit_packet_type type;
        uint32_t at;
        int expected;
        const char *logged;
    };
    // The pairs differ by 1 µs because a distance equal to the limit still collides. Two beacons
    // need more than 2120000 + 3051500 + 1000 = 5172500 µs between them, so 5 seconds collide and
    // 128 seconds do not.
    const Case cases[] = {
        {JIT_PKT_TYPE_DOWNLINK_CLASS_A, now + 500000, JIT_PKT_TYPE_DOWNLINK_CLASS_A, now + 500000,
         DOWNLINK_COLLISION_PACKET, "<6> Packet (type=0) REJECTED, collision with packet already programmed at"},
        // A downlink of type 0 must end more than 2,500 µs before a queued beacon. Collisions are
        // routine: logged at info.
        {JIT_PKT_TYPE_BEACON, beacon, JIT_PKT_TYPE_DOWNLINK_CLASS_A, beacon - 40000 - 2500, DOWNLINK_COLLISION_BEACON,
         "<6> Packet (type=0) REJECTED, collision with beacon already programmed at"},
        {JIT_PKT_TYPE_BEACON, beacon, JIT_PKT_TYPE_DOWNLINK_CLASS_A, beacon - 40000 - 2501, DOWNLINK_ACCEPTED,
         nullptr},
        // One of type 1 more than the beacon's own pre-delay and the guard.
        {JIT_PKT_TYPE_BEACON, beacon, JIT_PKT_TYPE_DOWNLINK_CLASS_B, beacon - 40000 - 3052500,
         DOWNLINK_COLLISION_BEACON, "collision with beacon"},
        {JIT_PKT_TYPE_BEACON, beacon, JIT_PKT_TYPE_DOWNLINK_CLASS_B, beacon - 40000 - 3052501, DOWNLINK_ACCEPTED,
         nullptr},
        // After the beacon: its post-delay, the new packet's pre-delay and the guard.
        {JIT_PKT_TYPE_BEACON, beacon, JIT_PKT_TYPE_DOWNLINK_CLASS_A, beacon + 2120000 + 51500 + 1000,
         DOWNLINK_COLLISION_BEACON, "collision with beacon"},
        {JIT_PKT_TYPE_BEACON, beacon, JIT_PKT_TYPE_DOWNLINK_CLASS_A, beacon + 2120000 + 51500 + 1001,
         DOWNLINK_ACCEPTED, nullptr},
        {JIT_PKT_TYPE_BEACON, beacon, JIT_PKT_TYPE_BEACON, beacon + 128000000, DOWNLINK_ACCEPTED, nullptr},
        {JIT_PKT_TYPE_BEACON, beacon, JIT_PKT_TYPE_BEACON, beacon + 5000000, DOWNLINK_COLLISION_BEACON, nullptr},
    };
    for (const Case &c : cases) {
        SetUp();
        ASSERT_EQ(put(c.queued_type, c.queued), DOWNLINK_ACCEPTED);
        // Created after the first put, so that the log holds only lines about the second packet.
        Capture capture;
        // The cast shows the offset from the queued packet as a signed number, negative when the
        // new one comes first.
        EXPECT_EQ(put(c.type, c.at), c.expected) << c.type << " at " << (int32_t)(c.at - c.queued);
        // No expected text means that REJECTED must not appear at all. This covers the accepted
        // packets and also the beacon refused because of another beacon.
        if (c.logged)
            EXPECT_TRUE(capture.contains(c.logged)) << capture.text();
        else
            EXPECT_FALSE(capture.contains("REJECTED")) << capture.text();
    }
}

TEST_F(Jit, FullQueueAndTheChainCarried)
{
    // A spacing of 200 ms is more than the 40000 + 51500 + 1000 µs that two such packets need, so
    // none of them collide.
    for (int i = 0; i < JIT_QUEUE_MAX; i++)
        ASSERT_EQ(put(JIT_PKT_TYPE_DOWNLINK_CLASS_A, now + 100000 + 200000u * i, (uint8_t)(i % 7)), DOWNLINK_ACCEPTED);
    Capture capture;
    EXPECT_EQ(put(JIT_PKT_TYPE_DOWNLINK_CLASS_A, now + 100000 + 200000u * 70), DOWNLINK_QUEUE_FULL);
    EXPECT_TRUE(capture.contains("Cannot enqueue packet, JIT queue is full")) << capture.text();
    // Moves the clock to the exact time of the first packet: at distance 0 it is still due and not
    // yet dropped.
    now += 100000;
    int index = -2;
    ASSERT_EQ(jit_queue_peek_at(&queue, now, &index), DOWNLINK_ACCEPTED);
    ASSERT_EQ(index, 0);
    uint8_t chain = 99;
    tx_packet p;
    jit_packet_type type;
    ASSERT_EQ(jit_queue_pop(&queue, index, &chain, &p, &type), DOWNLINK_ACCEPTED);
    EXPECT_EQ(p.count_us, now);
    EXPECT_EQ(chain, 0);
    EXPECT_EQ(type, JIT_PKT_TYPE_DOWNLINK_CLASS_A);
}

TEST_F(Jit, PeekDropsLateEntriesAndRefusals)
{
    int index = 0;
    EXPECT_EQ(jit_queue_peek_at(&queue, now, &index), DOWNLINK_QUEUE_EMPTY);
    ASSERT_EQ(put(JIT_PKT_TYPE_DOWNLINK_CLASS_A, now + 60000), DOWNLINK_ACCEPTED);
    ASSERT_EQ(put(JIT_PKT_TYPE_BEACON, now + 30000000), DOWNLINK_ACCEPTED);
    ASSERT_EQ(jit_queue_peek_at(&queue, now, &index), DOWNLINK_ACCEPTED);
    EXPECT_EQ(index, -1) << "60 ms ahead is not due yet";
    // 60000 - 10001 = 49999, just under the 50000 µs at which a packet becomes due.
    ASSERT_EQ(jit_queue_peek_at(&queue, now + 10001, &index), DOWNLINK_ACCEPTED);
    EXPECT_EQ(index, 0) << "49,999 µs ahead is due";
    Capture capture;
    // The packet is now 10 ms in the past, so the peek drops it. The beacon remains but is not
    // due, hence -1 with an accepted result.
    ASSERT_EQ(jit_queue_peek_at(&queue, now + 70000, &index), DOWNLINK_ACCEPTED);
    EXPECT_EQ(index, -1);
    EXPECT_TRUE(capture.contains("--- Packet dropped (current_time=")) << capture.text();
    EXPECT_EQ(queue.num_pkt, 1);
    // One µs past the beacon. The peek still reports accepted although its drop empties the queue;
    // the pop below is then the one to report it empty.
    ASSERT_EQ(jit_queue_peek_at(&queue, now + 30000001, &index), DOWNLINK_ACCEPTED);
    EXPECT_TRUE(capture.contains("--- Beacon dropped (current_time=")) << capture.text();
    EXPECT_EQ(jit_queue_beacon_count(&queue), 0u);

    uint8_t chain;
    tx_packet p;
    jit_packet_type type;
    EXPECT_EQ(jit_queue_pop(&queue, 0, &chain, &p, &type), DOWNLINK_QUEUE_EMPTY);
    EXPECT_TRUE(capture.contains("Cannot dequeue packet, JIT queue is empty"));
    // With one packet queued, the calls below are refused for their parameters and not because the
    // queue is empty. Index 1 is just past the only entry.
    ASSERT_EQ(put(JIT_PKT_TYPE_DOWNLINK_CLASS_A, now + 60000), DOWNLINK_ACCEPTED);
    EXPECT_EQ(jit_queue_pop(&queue, 64, &chain, &p, &type), DOWNLINK_INVALID_PARAMETER);
    EXPECT_EQ(jit_queue_pop(&queue, 1, &chain, &p, &type), DOWNLINK_INVALID_PARAMETER);
    EXPECT_EQ(jit_queue_pop(&queue, 0, nullptr, &p, &type), DOWNLINK_INVALID_PARAMETER);
    EXPECT_EQ(jit_queue_peek_at(&queue, now, nullptr), DOWNLINK_INVALID_PARAMETER);
    EXPECT_EQ(put(JIT_PKT_TYPE_DOWNLINK_CLASS_A, now + 900000, 0, -1.0), DOWNLINK_INVALID_PARAMETER);
    EXPECT_TRUE(capture.contains("Invalid parameter"));
}

// The rules again, on signed 64-bit times: intervals instead of modular differences.
struct Model {
    struct Entry {
        int64_t at;
        // Time in µs to keep free before and after at. For a downlink, post is its time on air.
        int64_t pre, post;
        int type;
        uint8_t chain;
    };
    std::vector<Entry> entries; // sorted by at

    // Both ends belong to the interval, so a distance equal to a limit counts as a hit: 52500
    // ahead is late, 52501 is not.
    static bool within(int64_t d, int64_t lo, int64_t hi) { return d >= lo && d <= hi; }

    int enqueue(int type, int64_t at, int64_t air_us, uint8_t chain, int64_t now, int64_t *placed)
    {
        // The order of the checks matters, since a packet can break several rules at once and the
        // walk compares the exact code: full queue first, then late, early and collision.
        if (entries.size() == JIT_QUEUE_MAX)
            return DOWNLINK_QUEUE_FULL;
        int64_t pre = 51500, post = air_us;
        if (type == 2) {
            // Used only to place an immediate downlink. It keeps the whole pre-delay of a queued
            // beacon free, while the collision check further down asks for just 1500 µs.
            auto hits = [&](const Entry &e, int64_t t) {
                return within(t - e.at, 0, e.post + 52500) || within(e.at - t, 0, e.pre + post + 1000);
            };
            at = now + 1000000;
            if (std::any_of(entries.begin(), entries.end(), [&](const Entry &e) { return hits(e, at); })) {
                // Tries the place behind each entry in order of time and stops at the first that
                // stays clear of the next entry. If there is no such gap, at ends up behind the
                // last one.
                for (size_t i = 0; i < entries.size(); i++) {
                    at = entries[i].at + entries[i].post + 102500;
                    if (i + 1 < entries.size() && !hits(entries[i + 1], at))
                        break;
                }
            }
            *placed = at;
        }
        if (type == 3) {
            // A beacon reserves fixed times on both sides, whatever its time on air.
            pre = 3051500;
            post = 2120000;
        }
        // A time in the past is not within this interval. Types 0 and 1 then fail as too early,
        // but a past beacon passes both checks and can only be refused for a collision.
        if (within(at - now, 0, 52500))
            return DOWNLINK_TOO_LATE;
        if ((type == 0 || type == 1) && !within(at - now, 0, 896000000))
            return DOWNLINK_TOO_EARLY;
        for (const Entry &e : entries) {
            // Types 0 and 2 may come closer before a beacon: 1500 plus the guard of 1000 gives the
            // 2500 µs tested in Collisions. Type 1 has to respect the full 3051500.
            int64_t e_pre = e.type == 3 && (type == 0 || type == 2) ? 1500 : e.pre;
            if (within(at - e.at, 0, e.post + pre + 1000) || within(e.at - at, 0, e_pre + post + 1000))
                return e.type == 3 ? DOWNLINK_COLLISION_BEACON : DOWNLINK_COLLISION_PACKET;
        }
        entries.push_back({at, pre, post, type, chain});
        // peek() looks only at the first entry and the search for a gap only at the next one, so
        // both depend on this order.
        std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.at < b.at; });
        return DOWNLINK_ACCEPTED;
    }

    // The entry due now, after dropping those whose time has passed; nullptr when none.
    const Entry *peek(int64_t now)
    {
        // Entries 896 seconds or more ahead go as well, not only past ones. That can hit a beacon,
        // which enqueue accepts at such a distance.
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const Entry &e) { return !within(e.at - now, 0, 896000000 - 1); }),
                      entries.end());
        // The pointer leads into entries and is valid only until the vector changes.
        return !entries.empty() && entries[0].at - now < 50000 ? &entries[0] : nullptr;
    }
};

TEST_F(Jit, RandomWalkAgreesWithTheModel)
{
    // The fixed seed gives the same walk on every run, so a reported step number can be
    // reproduced.
    std::mt19937 rng(20261217);
    Model model;
    int64_t now64 = now; // the queue sees its low 32 bits: the walk crosses the wrap
    const int types[] = {0, 0, 1, 2, 2, 3};
    int accepted = 0, refused = 0, sent = 0;
    Capture capture; // the refusals' lines are not the point here
    for (int step = 0; step < 20000; step++) {
        now = (uint32_t)now64;
        if (rng() % 3 != 0) {
            int type = types[rng() % 6];
            // One packet in eight lies anywhere from 50 seconds in the past to 950 seconds ahead,
            // which reaches both time limits. The others fall within the next 6 seconds, close
            // enough to collide often.
            int64_t ahead = rng() % 8 == 0 ? (int64_t)(rng() % 1000000000u) - 50000000 : (int64_t)(rng() % 6000000);
            int64_t air_ms = rng() % 400;
            uint8_t chain = (uint8_t)(rng() % 8);
            int64_t placed = now64 + ahead;
            int expected = model.enqueue(type, now64 + ahead, air_ms * 1000, chain, now64, &placed);
            // The model counts whole milliseconds, so the extra 0.25 ms agrees with it only if the
            // queue drops the fraction.
            int got = put((jit_packet_type)type, (uint32_t)(now64 + ahead), chain, (double)air_ms + 0.25);
            ASSERT_EQ(got, expected) << "step " << step << " type " << type << " ahead " << ahead;
            if (type == 2) {
                ASSERT_EQ(last.count_us, (uint32_t)placed) << "step " << step;
            }
            (got == 0 ? accepted : refused)++;
        } else {
            now64 += rng() % 400000;
            now = (uint32_t)now64;
            int index = -2;
            int r = jit_queue_peek_at(&queue, now, &index);
            const Model::Entry *due = model.peek(now64);
            if (r == DOWNLINK_QUEUE_EMPTY) {
                ASSERT_TRUE(model.entries.empty()) << "step " << step;
                continue;
            }
            ASSERT_EQ(r, DOWNLINK_ACCEPTED);
            // Compared after both peeks, so a late entry dropped on one side only shows up at
            // once.
            ASSERT_EQ(queue.num_pkt, model.entries.size()) << "step " << step;
            ASSERT_EQ(index >= 0, due != nullptr) << "step " << step;
            if (!due)
                continue;
            uint8_t chain;
            tx_packet p;
            jit_packet_type type;
            ASSERT_EQ(jit_queue_pop(&queue, index, &chain, &p, &type), DOWNLINK_ACCEPTED);
            EXPECT_EQ(p.count_us, (uint32_t)due->at);
            EXPECT_EQ(chain, due->chain);
            EXPECT_EQ((int)type, due->type);
            // Erased only after the comparisons, because due points to this first entry.
            model.entries.erase(model.entries.begin());
            sent++;
        }
        // The queue counts its beacons separately, and the count has to follow every enqueue, drop
        // and pop.
        ASSERT_EQ(queue.num_beacon,
                  std::count_if(model.entries.begin(), model.entries.end(), [](const auto &e) { return e.type == 3; }));
    }
    // Guards against a walk that agrees only because it did too little: each outcome must have
    // occurred often.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(refused, 1000);
    EXPECT_GT(sent, 300);
}

} // namespace
