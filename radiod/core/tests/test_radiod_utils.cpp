/* Time arithmetic, counter mapping across the 32-bit wrap, texts, and the clock's pure parts. */
#include <gtest/gtest.h>

#include "clock.h"
#include "counter.h"
#include "string_vector.h"
#include "text.h"
#include "timespec.h"

// Each case reaches or crosses a second boundary, so a missing carry or borrow shows up. The
// 3000000000 ns argument exceeds the signed 32-bit range and must still add three whole seconds.
TEST(Timespec, AddAndSubtractCarryAndBorrow)
{
    struct {
        struct timespec start;
        uint32_t ns;
        bool add;
        struct timespec expected;
    } cases[] = {
        {{5, 999999000}, 2000, true, {6, 1000}},
        {{5, 1000}, 2000, false, {4, 999999000}},
        {{0, 0}, 3000000000u, true, {3, 0}},
        {{3, 0}, 1, false, {2, 999999999}},
    };
    for (const auto &tc : cases) {
        struct timespec t = tc.start;
        if (tc.add)
            util_timespec_add_ns(&t, tc.ns);
        else
            util_timespec_sub_ns(&t, tc.ns);
        EXPECT_EQ(t.tv_sec, tc.expected.tv_sec);
        EXPECT_EQ(t.tv_nsec, tc.expected.tv_nsec);
    }
    struct timespec t = {1, 500000000};
    // 1.5 s plus 1.7 s is 3.2 s: one second comes whole from the argument, the other from the
    // carry of 500000000 + 700000000.
    util_timespec_add_ms(&t, 1700);
    EXPECT_EQ(t.tv_sec, 3);
    EXPECT_EQ(t.tv_nsec, 200000000);
}

TEST(Timespec, Differences)
{
    struct timespec a = {10, 900000000}, b = {11, 100000000};
    // The result is the second argument minus the first. The nanosecond fields differ by
    // -800000000, so a second is borrowed: 1 s - 0.8 s = 0.2 s.
    EXPECT_EQ(util_timespec_diff_us(&a, &b), 200000);
    EXPECT_EQ(util_timespec_diff_ms(&a, &b), 200);
    // The second fields differ by 1, yet only 0.2 s lie between the times, so no whole second
    // counts.
    EXPECT_EQ(util_timespec_diff_s(&a, &b), 0);
    EXPECT_EQ(util_timespec_diff_us(&b, &a), -200000);
    EXPECT_EQ(util_timespec_diff_ns(&a, &b), 200000000);
}

TEST(Counter, ToTimeTakesTheShorterWayAcrossTheWrap)
{
    // One tick is a microsecond. From 4294967040, which is 2^32 - 256, to 256 is 512 ticks
    // forward, hence 512000 ns. Half the range is 2147.483648 s; going back that far from 100 s
    // gives -2047.483648 s, stored as -2048 s plus 516352000 ns because tv_nsec stays
    // non-negative.
    struct {
        uint32_t ref_counter;
        uint32_t counter;
        struct timespec expected;
    } cases[] = {
        {4294967040u, 256, {100, 512000}},          /* forward across the wrap */
        {256, 4294967040u, {99, 999488000}},        /* backward across the wrap */
        {1000, 2000, {100, 1000000}},               /* plain forward */
        {2000, 1000, {99, 999000000}},              /* plain backward */
        {0, 0x80000000u, {100 - 2148, 516352000}},  /* half range, counter above: backward */
        {0x80000000u, 0, {100 + 2147, 483648000}},  /* half range, counter below: forward */
    };
    for (const auto &tc : cases) {
        struct timespec ref = {100, 0}, out;
        util_counter_to_time(tc.ref_counter, &ref, tc.counter, &out);
        EXPECT_EQ(out.tv_sec, tc.expected.tv_sec) << tc.ref_counter << " " << tc.counter;
        EXPECT_EQ(out.tv_nsec, tc.expected.tv_nsec) << tc.ref_counter << " " << tc.counter;
    }
}

TEST(Counter, TimeToCounterWrapsModulo32Bits)
{
    // One microsecond before the reference steps the counter back by one: 100 becomes 99, and 0
    // becomes 4294967295.
    struct {
        uint32_t ref_counter;
        struct timespec time;
        uint32_t expected;
    } cases[] = {
        {4294967040u, {100, 512000}, 256},
        {100, {99, 999999000}, 99},
        {0, {99, 999999000}, 4294967295u},
    };
    for (const auto &tc : cases) {
        struct timespec ref = {100, 0};
        uint32_t counter = 0;
        util_time_to_counter(&ref, tc.ref_counter, &tc.time, &counter);
        EXPECT_EQ(counter, tc.expected);
        /* and back again */
        struct timespec back;
        util_counter_to_time(tc.ref_counter, &ref, counter, &back);
        // The counter holds whole microseconds, so the round trip can only be compared down to
        // that unit.
        EXPECT_EQ(back.tv_sec, tc.time.tv_sec);
        EXPECT_EQ(back.tv_nsec / 1000, tc.time.tv_nsec / 1000);
    }
}

TEST(Text, AppendGrowsFromNull)
{
    char *text = NULL;
    EXPECT_EQ(util_append_printf(&text, "%s=%d", "a", 1), 3);
    // The return value is the total length, not the appended part: 3 + 5 = 8.
    EXPECT_EQ(util_append_printf(&text, ", %s", "bcd"), 8);
    EXPECT_STREQ(text, "a=1, bcd");
    free(text);
}

TEST(StringVector, AppendAndFree)
{
    string_vector v;
    util_vector_init(&v);
    ASSERT_NE(util_vector_append_string(&v, "one"), nullptr);
    ASSERT_NE(util_vector_append_string(&v, "two"), nullptr);
    // ASSERT rather than EXPECT: with fewer than two items, reading items[1] would run past the
    // array.
    ASSERT_EQ(v.count, 2u);
    EXPECT_STREQ(v.items[1], "two");
    util_vector_free(&v);
    EXPECT_EQ(v.count, 0u);
    util_vector_free(&v); /* twice is harmless */
}

// In the second case the second fields differ by 38, but the full difference is 37.0000002 s and
// rounds to 37. In the last case TAI reads 400 ns behind, which must round to 0 rather than drop
// to -1.
TEST(Clock, TaiOffsetIsRoundedAcrossASecondBoundary)
{
    struct {
        struct timespec realtime, tai;
        long expected;
    } cases[] = {
        {{1000, 999999900}, {1037, 999999950}, 37},
        /* a second boundary passed between the two reads */
        {{1000, 999999900}, {1038, 100}, 37},
        {{1000, 0}, {1000, 50}, 0},
        {{1000, 500}, {1000, 100}, 0},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(clock_offset_from(&tc.realtime, &tc.tai), tc.expected);
}

// The expected second is the nearest one: .499999999 stays at 1234, .500000000 moves on to 1235. A
// trailing newline is accepted, while a bare "1234" is refused.
TEST(Clock, PpsAssertText)
{
    struct {
        const char *text;
        int result;
        uint32_t second;
    } cases[] = {
        {"1234.999999999#17", 0, 1235},
        {"1234.499999999#17\n", 0, 1234},
        {"1234.500000000#3", 0, 1235},
        {"garbage", -1, 0},
        {"1234", -1, 0},
    };
    for (const auto &tc : cases) {
        long s = 0, ns = 0;
        uint32_t second = 0;
        EXPECT_EQ(clock_parse_assert(tc.text, &s, &ns, &second), tc.result) << tc.text;
        if (tc.result == 0) {
            EXPECT_EQ(second, tc.second) << tc.text;
        }
    }
}

TEST(Clock, GpsAndTaiConversions)
{
    struct timespec tai = {1315964819, 5}, gps, back, utc;
    // The two scales differ by a constant, here 1315964819 - 1000000000 = 315964819 s, and the
    // nanoseconds pass through unchanged.
    clock_tai_to_gps(&tai, &gps);
    EXPECT_EQ(gps.tv_sec, 1000000000);
    EXPECT_EQ(gps.tv_nsec, 5);
    clock_gps_to_tai(&gps, &back);
    EXPECT_EQ(back.tv_sec, tai.tv_sec);
    // An offset of 0 is refused with -1 instead of returning TAI as if it were UTC.
    EXPECT_EQ(clock_tai_to_utc(0, &tai, &utc), -1);
    EXPECT_EQ(clock_tai_to_utc(37, &tai, &utc), 0);
    EXPECT_EQ(utc.tv_sec, tai.tv_sec - 37);
    struct timespec t;
    EXPECT_EQ(clock_get_atomic(0, &t), -1); /* unknown offset */
}
