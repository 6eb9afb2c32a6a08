/* The boards' clock references: conversions through each pair (and across the counter wrap),
 * board to board through TAI or the monotonic clock, pairings with their drift, the delayed
 * pairing near a second's edge, and a board that cannot be read. */
#include "board_clock.h"

#include "multiboard_testing.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using multiboard_testing::Capture;

/* A host and boards under the test's control: board b's counter = base[b] + elapsed us. */
struct Fake {
    // When false, the three counter readers below return -1 for that board.
    bool readable[HAL_BOARDS] = {true, true, true, true};
    // The counter each board latched at its PPS. Board 2 starts 0x100 us before the 32-bit wrap,
    // so even small offsets cross it.
    uint32_t base[HAL_BOARDS] = {1000, 500000, 0xFFFFFF00u, 7};
    timespec tai = {1800000037, 500000000};
    timespec mono = {100, 0};
    timespec sys = {1800000000, 250000000};
    int tai_calls = 0;
    long tai_ns_first = -1; /* nanoseconds of the first TAI reading, when set */
    int dsp_writes = 0;
    bool pps = true;
};
// The clock source is a table of plain functions with no context argument, so the state they share
// has to be global.
Fake fake;

int pps_counter(size_t b, uint32_t *c)
{
    if (!fake.readable[b])
        return -1;
    *c = fake.base[b];
    return 0;
}
int hs_counter(size_t b, uint32_t *c) { return pps_counter(b, c); }
int counter(size_t b, uint32_t *c)
{
    if (!fake.readable[b])
        return -1;
    *c = fake.base[b] + 250000; /* a quarter second after the PPS */
    return 0;
}
int set_dsp(size_t, const gps_sync *)
{
    ++fake.dsp_writes;
    return 0;
}
int tai_now(timespec *t)
{
    *t = fake.tai;
    // Only the first reading is moved. A retry sees fake.tai's half second, far from the edge, so
    // the test needs no real time to pass.
    if (fake.tai_calls++ == 0 && fake.tai_ns_first >= 0)
        t->tv_nsec = fake.tai_ns_first;
    return 0;
}
int mono_now(timespec *t)
{
    *t = fake.mono;
    return 0;
}
int sys_now(timespec *t)
{
    *t = fake.sys;
    return 0;
}
int tai_to_utc(const timespec *tai, timespec *utc)
{
    *utc = *tai;
    utc->tv_sec -= 37;
    return 0;
}
void pps_now(board_clock_pps *p)
{
    p->enabled = fake.pps;
    // The PPS falls on the whole second, so base[b] pairs with 1800000037.0 although the TAI clock
    // itself reads half a second later.
    p->last = {fake.tai.tv_sec, 0};
}
bool always() { return true; }

// The order is that of the struct's members. Several functions share a signature, so two of them
// swapped would still compile and pair the wrong readings.
const board_clock_source source = {pps_counter, hs_counter, counter, set_dsp, tai_now, mono_now, sys_now, tai_to_utc, pps_now};

class BoardClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake outlives each test, so it is reset first; otherwise clocks and counters moved
        // by one test would reach the next.
        fake = Fake{};
        ASSERT_EQ(board_clock_init(&bc), 0);
    }
    void TearDown() override { board_clock_destroy(&bc); }
    void sync_all(size_t n)
    {
        bool too_many = false;
        // The pass returns how many boards were paired. A fatal assertion leaves only this helper,
        // so the calling test still runs on.
        ASSERT_EQ(board_clock_pass(&bc, &source, n, always, &too_many), n);
        ASSERT_FALSE(too_many);
    }
    board_clocks bc;
};

TEST_F(BoardClock, NothingIsConvertedBeforeAPairing)
{
    timespec t;
    uint32_t c = 5;
    EXPECT_EQ(board_clock_counter_to_utc(&bc, 0, 0, &t), -1);
    EXPECT_EQ(board_clock_counter_to_tai(&bc, true, 0, 0, &t), -1);
    EXPECT_EQ(board_clock_counter_to_counter(&bc, true, 0, 1, 0, &c), -1);
    EXPECT_EQ(board_clock_get_counter(&bc, &source, true, 0, &c), -1);
    /* One board to itself needs no pair. */
    EXPECT_EQ(board_clock_counter_to_counter(&bc, false, 2, 2, 1234, &c), 0);
    EXPECT_EQ(c, 1234u);
    // HAL_BOARDS is one past the last index and must be refused, not used as an index.
    EXPECT_EQ(board_clock_counter_to_utc(&bc, HAL_BOARDS, 0, &t), -1);
}

TEST_F(BoardClock, PairsOfOnePassWithPps)
{
    sync_all(4);
    timespec t;
    /* TAI: the latched counter is the whole second. */
    ASSERT_EQ(board_clock_counter_to_tai(&bc, true, 0, 1000 + 1500, &t), 0);
    EXPECT_EQ(t.tv_sec, 1800000037);
    // 1500 counts past the latched value are 1500 us, hence 1500000 ns into the second.
    EXPECT_EQ(t.tv_nsec, 1500000);
    EXPECT_EQ(board_clock_counter_to_tai(&bc, false, 0, 1000, &t), -1); /* PPS gone */
    ASSERT_EQ(board_clock_counter_to_utc(&bc, 0, 1000, &t), 0);
    EXPECT_EQ(t.tv_sec, 1800000000);
    /* Board 2's counter wraps between the PPS and the time asked for. */
    uint32_t c = 0;
    timespec later = {1800000037, 1000};
    ASSERT_EQ(board_clock_tai_to_counter(&bc, true, 2, &later, &c), 0);
    EXPECT_EQ(c, 0xFFFFFF00u + 1u);
    // The same PPS second on the GPS scale, so the answer is exactly the 500000 that board 1
    // latched.
    timespec gps = {1800000037 - 315964819, 0};
    ASSERT_EQ(board_clock_gps_to_counter(&bc, true, 1, &gps, &c), 0);
    EXPECT_EQ(c, 500000u);
    // 0x10 is numerically below the latched 0xFFFFFF00, but the difference modulo 2^32 is 0x110:
    // 272 us after the PPS, not more than an hour before it.
    ASSERT_EQ(board_clock_counter_to_tai(&bc, true, 2, 0x10, &t), 0);
    EXPECT_EQ(t.tv_sec, 1800000037);
    EXPECT_EQ(t.tv_nsec, 0x110 * 1000);
    EXPECT_EQ(fake.dsp_writes, 4); /* each board's DSPs got their reference */
}

struct BoardCase {
    size_t from, to;
    uint32_t counter, expected;
};

TEST_F(BoardClock, BoardToBoard)
{
    sync_all(4);
    // Each expected value keeps the distance from the PPS. From 0 to 2 that is 0x105 us, and
    // 0xFFFFFF00 + 0x105 wraps to 5. From 2 to 3 it is 3 - 0xFFFFFF00 = 0x103, added to board 3's
    // base of 7.
    const BoardCase cases[] = {
        {1, 0, 500000 + 42, 1000 + 42},
        {0, 2, 1000 + 0x100 + 5, 5},
        {2, 3, 3, 7 + 0x103},
        {3, 3, 99, 99},
    };
    for (const BoardCase &c : cases) {
        uint32_t out = 0;
        ASSERT_EQ(board_clock_counter_to_counter(&bc, true, c.from, c.to, c.counter, &out), 0) << c.from << "->" << c.to;
        EXPECT_EQ(out, c.expected) << c.from << "->" << c.to;
        /* Without PPS the monotonic pairs give the same answer. */
        ASSERT_EQ(board_clock_counter_to_counter(&bc, false, c.from, c.to, c.counter, &out), 0);
        EXPECT_EQ(out, c.expected) << c.from << "->" << c.to << " monotonic";
    }
}

TEST_F(BoardClock, WithoutPpsUtcComesFromTheSystemClock)
{
    // Set before the pass, so that no TAI pair is made at all.
    fake.pps = false;
    sync_all(1);
    timespec t;
    EXPECT_EQ(board_clock_counter_to_tai(&bc, true, 0, 1000, &t), -1);
    // The plain counter reads base + 250000 while the system clock reads fake.sys, so 251000 must
    // convert to exactly that time.
    ASSERT_EQ(board_clock_counter_to_utc(&bc, 0, 1000 + 250000, &t), 0);
    EXPECT_EQ(t.tv_sec, fake.sys.tv_sec);
    EXPECT_EQ(t.tv_nsec, fake.sys.tv_nsec);
    uint32_t c = 0;
    ASSERT_EQ(board_clock_get_counter(&bc, &source, false, 0, &c), 0);
    EXPECT_EQ(c, 1000u + 250000u);
}

TEST_F(BoardClock, DriftIsMeasuredAndSummed)
{
    Capture log;
    sync_all(1);
    /* One second later on every clock, but the board counted 1,000,012 us. */
    fake.base[0] += 1000012;
    fake.tai.tv_sec += 1;
    fake.mono.tv_sec += 1;
    sync_all(1);
    EXPECT_EQ(bc.boards[0].pairs[BOARD_CLOCK_TAI].drift_sum, 12);
    EXPECT_EQ(bc.boards[0].pairs[BOARD_CLOCK_MONOTONIC].drift_sum, 12);
    // 999990 us counted in one second is a drift of -10, which takes the sum from 12 to 2.
    fake.base[0] += 999990;
    fake.tai.tv_sec += 1;
    fake.mono.tv_sec += 1;
    sync_all(1);
    EXPECT_EQ(bc.boards[0].pairs[BOARD_CLOCK_TAI].drift_sum, 2);
    const std::string text = log.text();
    // The newline in the pattern demands a line without a drift: the first pass has no earlier
    // pair to measure against.
    EXPECT_NE(text.find("Board #0: Demodulators synchronized with TAI\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Board #0: Demodulators synchronized with MONOTONIC: drift=-10us sum=2us"), std::string::npos) << text;
    EXPECT_NE(text.find("Board #0: DSP synchronized"), std::string::npos) << text;
}

TEST_F(BoardClock, NearTheEdgeOfASecondThePairingWaits)
{
    Capture log;
    fake.tai_ns_first = 50000000;
    sync_all(1);
    // 50 ms into the second is too near its edge, so TAI is read again, and the second reading at
    // 500 ms is accepted.
    EXPECT_EQ(fake.tai_calls, 2);
    EXPECT_NE(log.text().find("Synchronization delayed"), std::string::npos);
    EXPECT_TRUE(bc.boards[0].pairs[BOARD_CLOCK_TAI].valid);
}

TEST_F(BoardClock, AnUnreadableBoardFailsThreeTimes)
{
    Capture log;
    fake.readable[1] = false;
    bool too_many = false;
    // Boards 0 and 2 are still paired: a failing board lowers the count but does not end the pass
    // for those after it.
    EXPECT_EQ(board_clock_pass(&bc, &source, 3, always, &too_many), 2u);
    EXPECT_TRUE(too_many);
    const std::string text = log.text();
    for (const char *line : {"Board #1: Failed to synchronize (1)", "Board #1: Failed to synchronize (3)",
                             "Board #1: Too many consecutive synchronization failures"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_TRUE(bc.boards[2].pairs[BOARD_CLOCK_MONOTONIC].valid);
}

} // namespace
