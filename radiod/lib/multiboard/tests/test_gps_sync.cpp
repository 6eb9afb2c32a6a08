/* The GPS time reference: which pairings are accepted and how the estimates follow them. */
#include "gps_sync.h"
#include "hal_error.h"

#include <gtest/gtest.h>

namespace {

/* Counter values of a pairing dt_utc after the first, the counters having run d_cnt and d_hs s. */
struct Step {
    const char *what;
    double dt_utc, d_cnt, d_hs;
    // 0 means the pairing was accepted and 1 that it was not; a missing record gives -1.
    int result;
    bool stored; /* the record moved to this pairing */
    bool reset;  /* both errors back to 1.0 */
};

// Adds dt and carries whole seconds out of the nanoseconds: 250000000 ns plus 1 s gives
// 1250000000, so one second moves to tv_sec. Adding 0.5 rounds correctly only for a dt that is not
// negative.
timespec at(const timespec &base, double dt)
{
    long long ns = base.tv_nsec + static_cast<long long>(dt * 1e9 + 0.5);
    return timespec{base.tv_sec + static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

TEST(GpsSync, PairingsAfterAFirstOne)
{
    // Both counters must advance within 20 ppm of the UTC step, the limit itself excluded. A small
    // deviation leaves the record as it was, while the two larger mismatches restart it at the new
    // pairing, still with result 1.
    const Step steps[] = {
        {"10 ppm fast, 5 ppm slow", 1.0, 1.000010, 0.999995, 0, true, false},
        {"30 ppm fast", 1.0, 1.00003, 1.0, 1, false, false},
        {"high-speed counter 30 ppm slow", 1.0, 1.0, 0.99997, 1, false, false},
        {"exactly 20 ppm is outside", 1.0, 1.00002, 1.0, 1, false, false},
        {"same UTC second", 0.0, 1.0, 1.0, 1, false, false},
        {"missed pulse, counters 3 s on but UTC 1 s", 1.0, 3.0, 3.0, 1, true, true},
        {"3 s later, not accepted", 3.0, 3.5, 3.5, 1, true, true},
        {"2 s later, both exact", 2.0, 2.0, 2.0, 0, true, false},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        gps_sync r;
        gps_sync_reset(&r);
        const timespec t0{1000, 250000000};
        // The first value is 4096 ticks below the 32-bit limit and the second 256, so the
        // differences come out right only with unsigned arithmetic.
        const uint32_t cnt0 = 0xFFFFF000u, hs0 = 0xFFFFFF00u; /* both counters wrap in between */
        int delay = -1;
        ASSERT_EQ(gps_sync_update(&r, t0, cnt0, hs0, &delay), 0);
        EXPECT_EQ(delay, 0);
        EXPECT_EQ(r.pairings, 1u);
        const gps_sync before = r;
        const uint32_t cnt = cnt0 + static_cast<uint32_t>(s.d_cnt * 1e6 + 0.5);
        const uint32_t hs = hs0 + static_cast<uint32_t>(s.d_hs * 256e6 + 0.5);
        EXPECT_EQ(gps_sync_update(&r, at(t0, s.dt_utc), cnt, hs, &delay), s.result);
        // The delay is the microsecond counter's step rounded to whole seconds, 3.5 giving 4, and
        // it is reported for refused pairings too.
        EXPECT_EQ(delay, static_cast<int>(s.d_cnt + 0.5));
        EXPECT_EQ(r.count_us, s.stored ? cnt : before.count_us);
        EXPECT_EQ(r.hs_count, s.stored ? hs : before.hs_count);
        EXPECT_EQ(r.pairings, s.result == 0 ? 2u : 1u);
        if (s.result == 0) {
            // A new ratio counts for one sixteenth and the old estimate of 1.0 for the rest, so 10
            // ppm fast moves xtal_err to just 1.000000625.
            EXPECT_DOUBLE_EQ(r.xtal_err, (s.d_cnt / s.dt_utc + 15.0) / 16.0);
            EXPECT_NEAR(r.hs_err, (s.d_hs / s.dt_utc + 15.0) / 16.0, 1e-9);
        } else {
            EXPECT_EQ(r.xtal_err, 1.0);
            EXPECT_EQ(r.hs_err, 1.0);
        }
    }
}

TEST(GpsSync, RestartResetsTheErrorsButKeepsTheCount)
{
    gps_sync r;
    gps_sync_reset(&r);
    timespec t{5000, 0};
    uint32_t cnt = 100, hs = 100;
    ASSERT_EQ(gps_sync_update(&r, t, cnt, hs, nullptr), 0);
    for (int i = 0; i < 3; ++i) {
        t.tv_sec += 1;
        cnt += 1000010;
        hs += 256000000;
        ASSERT_EQ(gps_sync_update(&r, t, cnt, hs, nullptr), 0);
    }
    EXPECT_EQ(r.pairings, 4u);
    EXPECT_GT(r.xtal_err, 1.0);
    t.tv_sec += 3;
    // Only the microsecond counter disagrees here, 3.5 s against 3 s of UTC, while the high-speed
    // counter fits. That is enough to restart the record and reset both errors.
    EXPECT_EQ(gps_sync_update(&r, t, cnt + 3500000, hs + 3u * 256000000u, nullptr), 1);
    EXPECT_EQ(r.xtal_err, 1.0);
    EXPECT_EQ(r.hs_err, 1.0);
    EXPECT_EQ(r.pairings, 4u);
    EXPECT_EQ(r.utc.tv_sec, t.tv_sec);
}

TEST(GpsSync, CountSaturates)
{
    gps_sync r;
    gps_sync_reset(&r);
    ASSERT_EQ(gps_sync_update(&r, timespec{10, 0}, 0, 0, nullptr), 0);
    // Reaching the limit by real pairings would take too long, so it is set directly. A wrap to 0
    // would make a long-running record look like a freshly reset one.
    r.pairings = UINT32_MAX;
    EXPECT_EQ(gps_sync_update(&r, timespec{11, 0}, 1000000, 256000000, nullptr), 0);
    EXPECT_EQ(r.pairings, UINT32_MAX);
}

TEST(GpsSync, ResetAndNoRecord)
{
    gps_sync r{};
    // These start values differ from the reset state, so the checks below prove that the reset
    // writes them.
    r.pairings = 9;
    r.xtal_err = 3;
    gps_sync_reset(&r);
    EXPECT_EQ(r.sys_time, -1);
    EXPECT_EQ(r.utc.tv_sec, -1);
    EXPECT_EQ(r.utc.tv_nsec, 0);
    EXPECT_EQ(r.count_us, 0u);
    EXPECT_EQ(r.hs_count, 0u);
    EXPECT_EQ(r.xtal_err, 1.0);
    EXPECT_EQ(r.hs_err, 1.0);
    EXPECT_EQ(r.pairings, 0u);
    hal_errno = 0;
    int delay = 5;
    EXPECT_EQ(gps_sync_update(nullptr, timespec{1, 0}, 0, 0, &delay), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);
}

// The DSPs' coefficient: ns per high-speed tick with 26 fraction bits; a board the HAL does not
// have is refused before any access.
TEST(GpsSync, AlphaCoefficient)
{
    gps_sync r;
    gps_sync_reset(&r);
    // At 256 MHz a tick lasts 3.90625 ns, and times 2^26 that is 262144000.
    EXPECT_EQ(gps_alpha_coeff(&r), 262144000u);
    r.hs_err = 1.00002;
    // The coefficient is divided by the error: a counter 20 ppm fast has shorter ticks, so the
    // value drops by about 5243.
    EXPECT_EQ(gps_alpha_coeff(&r), 262138757u);
    hal_errno = 0;
    EXPECT_EQ(gps_set_alpha_coeff(4, &r), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_BOARD_NUMBER);
    EXPECT_EQ(gps_set_alpha_coeff(0, nullptr), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);
    uint32_t hs = 0;
    EXPECT_EQ(board_get_hs_counter(0, nullptr), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);
    EXPECT_EQ(board_get_hs_counter(4, &hs), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_BOARD_NUMBER);
}

} // namespace
