/* Clock synchronisation: counter <-> time through the reference pairs, and the synchronisation
 * passes against a simulated concentrator counter that runs with the monotonic clock. */
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "api.h"
#include "clock.h"
#include "clock_core.h"
#include "core_v1.h"

namespace {

/* The simulated concentrator: a counter that started 3 s before its wrap, a PPS latch that
 * holds the counter of the last whole TAI second, and a switch that makes reads fail. */
const uint32_t COUNTER_BASE = 4294967295u - 3000000u;
int64_t counter_origin_us;
int latch;
bool counter_broken;
int synchronized_events;
int daemon_stops;

int64_t monotonic_us()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

uint32_t live_counter()
{
    return COUNTER_BASE + (uint32_t)(monotonic_us() - counter_origin_us);
}

int64_t tai_us()
{
    struct timespec t;
    clock_gettime(CLOCK_TAI, &t);
    return (int64_t)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

/* TAI minus the monotonic clock, read once between two monotonic readings as close together as a
 * few tries give: a latch computed from it never depends on when the test thread was preempted. */
int64_t tai_minus_monotonic_us;

void measure_tai_offset()
{
    int64_t best = INT64_MAX;
    for (int i = 0; i < 20; i++) {
        const int64_t before = monotonic_us();
        const int64_t tai = tai_us();
        const int64_t after = monotonic_us();
        if (after - before < best) {
            best = after - before;
            tai_minus_monotonic_us = tai - (before + after) / 2;
        }
    }
}

} // namespace

int core_pps_latch_state(void) { return latch; }

int core_set_pps_latch(int state)
{
    latch = state;
    return 0;
}

int core_read_counter(uint32_t *counter)
{
    if (counter_broken)
        return -1;
    if (!latch) {
        *counter = live_counter();
        return 0;
    }
    const int64_t tai = tai_us();
    const int64_t second = tai - tai % 1000000;
    *counter = COUNTER_BASE + (uint32_t)(second - tai_minus_monotonic_us - counter_origin_us);
    return 0;
}

int api_send_system_event(core *, int event)
{
    if (event == API_EVENT_SYNCHRONIZED)
        synchronized_events++;
    return 0;
}

void daemon_stop(void) { daemon_stops++; }

namespace {

class ClockCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        c.clock = clock_init();
        ASSERT_NE(c.clock, nullptr);
        c.concentrator_started = true;
        counter_origin_us = monotonic_us();
        measure_tai_offset();
        latch = 0;
        counter_broken = false;
        synchronized_events = 0;
        daemon_stops = 0;
    }
    void TearDown() override { clock_free(&c); }
    clock_core *cc() { return clock_core_of(&c); }
    void set_pair(clock_pair *pair, uint32_t counter, time_t seconds, long nanoseconds = 0)
    {
        pair->valid = true;
        pair->counter = counter;
        pair->time = {seconds, nanoseconds};
    }
    /* Passes until one ends in a wait, as the thread runs them. */
    void synchronize(uint8_t *fails)
    {
        for (int i = 0; i < 20 && clock_core_synchronize(&c, fails) == CLOCK_CORE_AGAIN; i++)
            ;
    }
    core c = {};
};

TEST_F(ClockCore, ConversionsThroughTheTaiPair)
{
    c.clock->pps_enabled = true;
    set_pair(&cc()->tai, 1000000, 1700000000);
    struct {
        uint32_t counter;
        struct timespec tai;
    } cases[] = {
        {2500000, {1700000001, 500000000}},
        {500000, {1699999999, 500000000}},     /* backward, the nearer direction */
        {4294000000u, {1699999998, 32704000}}, /* 1000000 - 4294000000 wraps: 1967296 us before */
        {1000000, {1700000000, 0}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.counter);
        struct timespec t;
        ASSERT_EQ(clock_core_counter_to_tai(&c, tc.counter, &t), 0);
        EXPECT_EQ(t.tv_sec, tc.tai.tv_sec);
        EXPECT_EQ(t.tv_nsec, tc.tai.tv_nsec);
        uint32_t back;
        ASSERT_EQ(clock_core_tai_to_counter(&c, &tc.tai, &back), 0);
        EXPECT_EQ(back, tc.counter);
    }
    /* GPS time 1384035181 s is TAI 1700000000 s */
    struct timespec gps = {1384035181, 0};
    uint32_t counter;
    ASSERT_EQ(clock_core_gps_to_counter(&c, &gps, &counter), 0);
    EXPECT_EQ(counter, 1000000u);
    struct timespec t;
    ASSERT_EQ(clock_core_counter_to_gps(&c, 1000000, &t), 0);
    EXPECT_EQ(t.tv_sec, 1384035181);

    /* A pair read backward across the wrap: about 968 ms before, not 71 minutes after. */
    set_pair(&cc()->tai, 1000, 1700000000);
    ASSERT_EQ(clock_core_counter_to_tai(&c, 4294000000u, &t), 0);
    EXPECT_EQ(t.tv_sec, 1699999999);
    EXPECT_EQ(t.tv_nsec, 31704000);

    /* Without PPS or without the pair there is no TAI conversion. */
    c.clock->pps_enabled = false;
    EXPECT_EQ(clock_core_counter_to_tai(&c, 1000, &t), -1);
    EXPECT_EQ(clock_core_gps_to_counter(&c, &gps, &counter), -1);
    c.clock->pps_enabled = true;
    cc()->tai.valid = false;
    EXPECT_EQ(clock_core_tai_to_counter(&c, &gps, &counter), -1);
    EXPECT_FALSE(clock_core_tai_valid(&c));
}

TEST_F(ClockCore, WithoutPpsTheMonotonicAndUtcPairsServe)
{
    uint8_t fails = 0;
    synchronize(&fails);
    EXPECT_EQ(fails, 0);
    EXPECT_EQ(synchronized_events, 1);
    EXPECT_TRUE(cc()->monotonic.valid);
    EXPECT_TRUE(cc()->utc.valid);
    EXPECT_FALSE(cc()->tai.valid);
    uint32_t now;
    ASSERT_EQ(clock_core_get_counter(&c, &now), 0);
    EXPECT_LT((int32_t)(live_counter() - now), 2000);
    EXPECT_GE((int32_t)(live_counter() - now), -2000);
    struct timespec t;
    EXPECT_EQ(clock_core_counter_to_tai(&c, now, &t), -1);
    EXPECT_EQ(clock_core_get_second_counter(&c, &now), -1);
    ASSERT_EQ(clock_core_counter_to_utc(&c, live_counter(), &t), 0);
    struct timespec system;
    clock_gettime(CLOCK_REALTIME, &system);
    EXPECT_LT(llabs(util_timespec_diff_us(&t, &system)), 2000);
    /* Later passes do not publish SYNCHRONIZED again. */
    synchronize(&fails);
    EXPECT_EQ(synchronized_events, 1);
}

TEST_F(ClockCore, WithPpsTheLatchedCounterIsPairedWithTheTaiSecond)
{
    c.clock->pps_enabled = true;
    c.clock->tai_offset = 37;
    uint8_t fails = 0;
    synchronize(&fails); /* without latch, then the quick re-synchronisation with it */
    EXPECT_EQ(latch, 1);
    ASSERT_TRUE(cc()->tai.valid);
    EXPECT_EQ(cc()->tai.time.tv_nsec, 0);
    EXPECT_TRUE(cc()->utc.valid);
    EXPECT_EQ(cc()->utc.time.tv_sec, cc()->tai.time.tv_sec - 37);
    EXPECT_EQ(cc()->utc.counter, cc()->tai.counter);
    EXPECT_TRUE(cc()->monotonic.valid);

    /* The present counter through TAI matches the concentrator's live counter. */
    uint32_t now;
    ASSERT_EQ(clock_core_get_counter(&c, &now), 0);
    int32_t error = (int32_t)(live_counter() - now);
    EXPECT_LT(error, 2000);
    EXPECT_GT(error, -2000);
    uint32_t second;
    ASSERT_EQ(clock_core_get_second_counter(&c, &second), 0);
    EXPECT_LT(now - second, 1000000u);
    EXPECT_EQ(synchronized_events, 1);

    /* PPS lost: the next pass drops the TAI pair and the daemon falls back to MONOTONIC. */
    c.clock->pps_enabled = false;
    synchronize(&fails);
    EXPECT_FALSE(cc()->tai.valid);
    EXPECT_FALSE(clock_core_tai_valid(&c));
    ASSERT_EQ(clock_core_get_counter(&c, &now), 0);
    EXPECT_LT((uint32_t)(live_counter() - now + 2000), 4000u);
}

/* A crystal running 10 ppm fast or slow: the pair made 15 s earlier is moved back by what such a
 * counter would have counted, across the counter's wrap; the next pass measures the drift between
 * the two pairings with its sign, and adds it to the sums of the TAI and UTC pairs. */
TEST_F(ClockCore, TheDriftBetweenPairingsIsTheCountersErrorAgainstTai)
{
    const struct {
        int ppm;
        int32_t drift_us;
    } cases[] = {{10, 150}, {-10, -150}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.ppm);
        TearDown();
        SetUp();
        c.clock->pps_enabled = true;
        c.clock->tai_offset = 37;
        uint8_t fails = 0;
        synchronize(&fails);
        ASSERT_TRUE(cc()->tai.valid);
        ASSERT_TRUE(cc()->utc.valid);
        const uint32_t counted = 15000000u + (uint32_t)tc.drift_us;
        for (clock_pair *pair : {&cc()->tai, &cc()->utc}) {
            pair->counter -= counted;
            pair->time.tv_sec -= 15;
            pair->drift_sum = 1000;
        }
        ASSERT_LT(cc()->tai.counter, COUNTER_BASE); /* the earlier pairing lies beyond the wrap */
        synchronize(&fails);
        ASSERT_TRUE(cc()->tai.valid);
        /* The two latched readings may differ by the simulation's rounding, 1 us. */
        EXPECT_NEAR(cc()->tai.drift_sum, 1000 + tc.drift_us, 2);
        EXPECT_NEAR(cc()->utc.drift_sum, 1000 + tc.drift_us, 2);
        EXPECT_EQ(fails, 0);
    }
}

TEST_F(ClockCore, ThreeFailedPassesInARowStopTheDaemonOnce)
{
    counter_broken = true;
    uint8_t fails = 0;
    EXPECT_EQ(clock_core_synchronize(&c, &fails), CLOCK_CORE_AGAIN);
    EXPECT_EQ(clock_core_synchronize(&c, &fails), CLOCK_CORE_AGAIN);
    EXPECT_EQ(daemon_stops, 0);
    EXPECT_EQ(clock_core_synchronize(&c, &fails), CLOCK_CORE_WAIT);
    EXPECT_EQ(fails, 3);
    EXPECT_EQ(daemon_stops, 1);
    EXPECT_EQ(synchronized_events, 0);
    uint32_t now;
    EXPECT_EQ(clock_core_get_counter(&c, &now), -1);
    /* A stopped concentrator ends the retries at once. */
    fails = 0;
    c.concentrator_started = false;
    EXPECT_EQ(clock_core_synchronize(&c, &fails), CLOCK_CORE_WAIT);
    counter_broken = false;
    c.concentrator_started = true;
    EXPECT_EQ(clock_core_synchronize(&c, &fails), CLOCK_CORE_WAIT);
    EXPECT_EQ(fails, 0);
}

} // namespace
