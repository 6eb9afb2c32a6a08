#include "gps_sync.h"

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
    const double d_cnt = static_cast<uint32_t>(count_us - r->count_us) / COUNTER_HZ;
    const double d_hs = static_cast<uint32_t>(hs_count - r->hs_count) / HS_COUNTER_HZ;
    const double d_utc = static_cast<double>(utc.tv_sec - r->utc.tv_sec) + (utc.tv_nsec - r->utc.tv_nsec) * 1e-9;
    if (delay != nullptr) {
        *delay = static_cast<int>(lround(d_cnt));
        if (util_debug_logged())
            LOG(LOG_DEBUG, "UTC diff %.*g - cnt diff %.*g - hs_diff %.*g - PPS delay %d", 15, d_utc, 15, d_cnt, 15,
                d_hs, *delay);
    }
    if (d_utc != 0 && plausible(d_cnt / d_utc) && plausible(d_hs / d_utc)) {
        r->xtal_err = (d_cnt / d_utc + (SMOOTHING - 1) * r->xtal_err) / SMOOTHING;
        r->hs_err = (d_hs / d_utc + (SMOOTHING - 1) * r->hs_err) / SMOOTHING;
        store(r, utc, count_us, hs_count);
        if (r->pairings != UINT32_MAX)
            ++r->pairings;
        return 0;
    }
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
