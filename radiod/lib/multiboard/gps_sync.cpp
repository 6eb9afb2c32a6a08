/*
 * Compares the time between two PPS pulses as GPS gives it with the same interval on the board's
 * two counters, and turns the smoothed ratio of the fast counter into the coefficient for the
 * DSPs. A record must pass through gps_sync_reset before its first update, because the first
 * pairing leaves both ratios as they are and later smoothing starts from them. Later pairings are
 * measured against the last stored one.
 */
#include "gps_sync.h"

#include "board_regs.h"
#include "hal_conf.h"
#include "hal_error.h"
#include "log.h"

#include <math.h>

namespace {

constexpr double COUNTER_HZ = 1e6;
constexpr double HS_COUNTER_HZ = 256e6;
/* A counter further than 20 ppm from GPS time is a missed or spurious PPS, not drift. */
constexpr double RATIO_MIN = 0.99998;
constexpr double RATIO_MAX = 1.00002;
/* Beyond this gap the old pairing says nothing about the new one. */
constexpr double RESTART_AFTER_S = 1.5;
constexpr double SMOOTHING = 16.0;

void store(gps_sync *r, struct timespec utc, uint32_t count_us, uint32_t hs_count)
{
    r->sys_time = time(nullptr);
    r->hs_count = hs_count;
    r->count_us = count_us;
    r->utc = utc;
}

bool plausible(double ratio) { return ratio > RATIO_MIN && ratio < RATIO_MAX; }

} // namespace

int gps_sync_update(gps_sync *r, struct timespec utc, uint32_t count_us, uint32_t hs_count, int *delay)
{
    if (r == nullptr) {
        hal_errno = HAL_ERR_NULL_POINTER;
        return -1;
    }
    if (delay != nullptr)
        *delay = 0;
    if (r->pairings == 0) {
        store(r, utc, count_us, hs_count);
        r->pairings = 1;
        return 0;
    }
    // Unsigned subtraction carries a difference across one counter wrap: from 0xFFFFFFF0 to 0x10
    // is 32 ticks. The 256 MHz counter wraps after about 16.8 s, so a longer gap gives too small a
    // d_hs and fails the ratio test below.
    const double d_cnt = static_cast<uint32_t>(count_us - r->count_us) / COUNTER_HZ;
    const double d_hs = static_cast<uint32_t>(hs_count - r->hs_count) / HS_COUNTER_HZ;
    // Seconds and nanoseconds are subtracted before they are joined, since a double holding
    // present-day epoch seconds resolves only about 0.24 us. From 1.9 s to 2.1 s gives 1 - 0.8 =
    // 0.2.
    const double d_utc = static_cast<double>(utc.tv_sec - r->utc.tv_sec) + (utc.tv_nsec - r->utc.tv_nsec) * 1e-9;
    if (delay != nullptr) {
        *delay = static_cast<int>(lround(d_cnt));
        if (util_debug_logged())
            LOG(LOG_DEBUG, "UTC diff %.*g - cnt diff %.*g - hs_diff %.*g - PPS delay %d", 15, d_utc, 15, d_cnt, 15,
                d_hs, *delay);
    }
    if (d_utc != 0 && plausible(d_cnt / d_utc) && plausible(d_hs / d_utc)) {
        // A new ratio weighs one sixteenth: 1.000016 moves an estimate of 1.0 to 1.000001.
        r->xtal_err = (d_cnt / d_utc + (SMOOTHING - 1) * r->xtal_err) / SMOOTHING;
        r->hs_err = (d_hs / d_utc + (SMOOTHING - 1) * r->hs_err) / SMOOTHING;
        store(r, utc, count_us, hs_count);
        // Wrapping to 0 would make the next call treat the record as having no pairing yet.
        if (r->pairings != UINT32_MAX)
            ++r->pairings;
        return 0;
    }
    // A refused pulse after a short gap leaves the old reference in place, so the next good one is
    // measured over the longer interval. After a long gap the new pulse becomes the reference and
    // the ratios start over, yet the call still returns 1.
    if (d_cnt > RESTART_AFTER_S) {
        store(r, utc, count_us, hs_count);
        r->xtal_err = 1.0;
        r->hs_err = 1.0;
    }
    return 1;
}

void gps_sync_reset(gps_sync *r)
{
    if (r == nullptr)
        return;
    r->sys_time = -1;
    r->hs_count = 0;
    r->count_us = 0;
    r->utc.tv_sec = -1;
    r->utc.tv_nsec = 0;
    r->xtal_err = 1.0;
    r->hs_err = 1.0;
    r->pairings = 0;
}

uint32_t gps_alpha_coeff(const gps_sync *r)
{
    // At hs_err 1.0 a tick lasts 3.90625 ns, which gives 262144000. A fast counter gives less. r
    // must not be null and hs_err must not be 0.
    const double ns_per_tick = 1e9 / (r->hs_err * HS_COUNTER_HZ);
    return static_cast<uint32_t>(llround(ns_per_tick * (1 << 26)));
}

int gps_set_alpha_coeff(size_t board, const gps_sync *r)
{
    if (r == nullptr) {
        hal_errno = HAL_ERR_NULL_POINTER;
        return -1;
    }
    if (board >= HAL_BOARDS) {
        hal_errno = HAL_ERR_BOARD_NUMBER;
        LOG(LOG_ERR, "Failed to set BREG_ALPHA_BETA_COEFF_VALID to 0");
        return -1;
    }
    const uint32_t coeff = gps_alpha_coeff(r);
    const uint8_t bytes[4] = {static_cast<uint8_t>(coeff), static_cast<uint8_t>(coeff >> 8),
                              static_cast<uint8_t>(coeff >> 16), static_cast<uint8_t>(coeff >> 24)};
    /* The clock thread and a scan may both reach the board: the three writes stay together. */
    std::lock_guard<std::recursive_mutex> hold(board_regs_lock(board));
    if (breg_write(board, BREG_ALPHA_BETA_COEFF_VALID, 0) != 0) {
        LOG(LOG_ERR, "Failed to set BREG_ALPHA_BETA_COEFF_VALID to 0");
        return -1;
    }
    // A failed burst returns with the valid flag still cleared.
    if (breg_write_burst(board, BREG_ALPHA_COEFF, bytes, sizeof bytes) != 0) {
        LOG(LOG_ERR, "Failed to set ALPHA COEFF");
        return -1;
    }
    if (breg_write(board, BREG_ALPHA_BETA_COEFF_VALID, 1) != 0) {
        LOG(LOG_ERR, "Failed to set BREG_ALPHA_BETA_COEFF_VALID to 1");
        return -1;
    }
    return 0;
}

int board_get_hs_counter(size_t board, uint32_t *value)
{
    if (board >= HAL_BOARDS) {
        hal_errno = HAL_ERR_BOARD_NUMBER;
        return -1;
    }
    if (value == nullptr) {
        hal_errno = HAL_ERR_NULL_POINTER;
        return -1;
    }
    int32_t v = 0;
    if (breg_read(board, BREG_HS_PPS, &v) != 0)
        return -1;
    *value = static_cast<uint32_t>(v);
    return 0;
}
