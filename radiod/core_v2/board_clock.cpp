/*
 * Converts between the 32-bit microsecond counter of a board and TAI, UTC, GPS or monotonic time.
 * For each board and time base it keeps a pair, a counter value with the time that belongs to it,
 * and conversions reckon from that pair. board_clock_pass goes through the boards and has
 * board_clock_sync renew the pairs, while readers reach them under the same mutex. TAI needs a
 * PPS, and the monotonic clock stands in where a counter is wanted without one. board_clock_init
 * has to come first.
 */
#include "board_clock.h"

#include "counter.h"
#include "hal_time.h"
#include "log.h"
#include "timespec.h"

#include <string.h>

namespace {

constexpr long TAI_PAIR_NS_MIN = 100000000;
constexpr long TAI_PAIR_NS_MAX = 900000000;
// The GPS epoch lies 315964800 s after the Unix epoch, and TAI was 19 s ahead of UTC then. Neither
// TAI nor GPS time has leap seconds, so the distance is constant.
constexpr time_t GPS_EPOCH_TAI_S = 315964819;
constexpr uint64_t RETRY_MS = 100;

// Indexed by the kind of pair, so the order must follow the BOARD_CLOCK constants.
const char *const pair_names[BOARD_CLOCK_KINDS] = {"TAI", "UTC", "MONOTONIC"};

/* Runs f on the board's pair of one kind under the mutex; -1 when invalid or not lockable. */
template <typename F> int with_pair(board_clocks *bc, size_t board, int kind, F f)
{
    if (bc == nullptr || board >= HAL_BOARDS || pthread_mutex_lock(&bc->mutex) != 0)
        return -1;
    // p refers to the shared table, so f runs before the unlock and must not take the mutex
    // itself. Without a valid pair f is not called and the caller's output stays as it was.
    const clock_pair &p = bc->boards[board].pairs[kind];
    const int r = p.valid ? (f(p), 0) : -1;
    pthread_mutex_unlock(&bc->mutex);
    return r;
}

int to_time(board_clocks *bc, size_t board, int kind, uint32_t counter, struct timespec *time)
{
    return with_pair(bc, board, kind, [&](const clock_pair &p) { util_counter_to_time(p.counter, &p.time, counter, time); });
}

int to_counter(board_clocks *bc, size_t board, int kind, const struct timespec *time, uint32_t *counter)
{
    return with_pair(bc, board, kind, [&](const clock_pair &p) { util_time_to_counter(&p.time, p.counter, time, counter); });
}

void update_dsp_reference(board_clocks *bc, const board_clock_source *src, const board_clock_pps *pps, size_t board,
                          uint32_t latched)
{
    uint32_t hs = 0;
    if (src->hs_counter(board, &hs) != 0)
        return;
    gps_sync &ref = bc->boards[board].dsp;
    if (gps_sync_update(&ref, pps->last, latched, hs, nullptr) == 0 && src->set_dsp_reference(board, &ref) == 0)
        LOG(LOG_DEBUG, "Board #%u: DSP synchronized", static_cast<unsigned>(board));
}

} // namespace

int board_clock_init(board_clocks *bc)
{
    // Clearing marks the pairs invalid, so conversions return -1 until the first synchronization.
    // It must precede the mutex setup, which it would otherwise wipe out.
    memset(bc, 0, sizeof *bc);
    if (pthread_mutex_init(&bc->mutex, nullptr) != 0) {
        LOG(LOG_ERR, "Failed to initialize clock core mutex");
        return -1;
    }
    for (board_clock &b : bc->boards)
        gps_sync_reset(&b.dsp);
    return 0;
}

void board_clock_destroy(board_clocks *bc)
{
    if (bc != nullptr)
        pthread_mutex_destroy(&bc->mutex);
}

int board_clock_counter_to_utc(board_clocks *bc, size_t board, uint32_t counter, struct timespec *time)
{
    return to_time(bc, board, BOARD_CLOCK_UTC, counter, time);
}

int board_clock_counter_to_tai(board_clocks *bc, bool pps, size_t board, uint32_t counter, struct timespec *time)
{
    return pps ? to_time(bc, board, BOARD_CLOCK_TAI, counter, time) : -1;
}

int board_clock_tai_to_counter(board_clocks *bc, bool pps, size_t board, const struct timespec *tai, uint32_t *counter)
{
    return pps ? to_counter(bc, board, BOARD_CLOCK_TAI, tai, counter) : -1;
}

int board_clock_gps_to_counter(board_clocks *bc, bool pps, size_t board, const struct timespec *gps, uint32_t *counter)
{
    struct timespec tai = *gps;
    tai.tv_sec += GPS_EPOCH_TAI_S;
    return board_clock_tai_to_counter(bc, pps, board, &tai, counter);
}

int board_clock_monotonic_to_counter(board_clocks *bc, size_t board, const struct timespec *t, uint32_t *counter)
{
    return to_counter(bc, board, BOARD_CLOCK_MONOTONIC, t, counter);
}

int board_clock_get_counter(board_clocks *bc, const board_clock_source *src, bool pps, size_t board, uint32_t *counter)
{
    struct timespec now;
    if (pps && src->tai_now(&now) == 0 && board_clock_tai_to_counter(bc, pps, board, &now, counter) == 0)
        return 0;
    if (src->monotonic_now(&now) == 0 && board_clock_monotonic_to_counter(bc, board, &now, counter) == 0)
        return 0;
    return -1;
}

int board_clock_counter_to_counter(board_clocks *bc, bool pps, size_t from, size_t to, uint32_t counter, uint32_t *out)
{
    // The same board needs no pair, so this works even before the first synchronization.
    if (from == to) {
        *out = counter;
        return 0;
    }
    struct timespec t;
    // Both steps use one time base. If either fails, t is worked out again from the monotonic
    // pair, so a TAI time is not read as a monotonic one.
    if (board_clock_counter_to_tai(bc, pps, from, counter, &t) == 0 && board_clock_tai_to_counter(bc, pps, to, &t, out) == 0)
        return 0;
    if (to_time(bc, from, BOARD_CLOCK_MONOTONIC, counter, &t) == 0 && board_clock_monotonic_to_counter(bc, to, &t, out) == 0)
        return 0;
    return -1;
}

int board_clock_sync(board_clocks *bc, const board_clock_source *src, const board_clock_pps *pps, size_t board)
{
    // New pairs are collected here without the mutex, so readers do not wait for the board.
    clock_pair fresh[BOARD_CLOCK_KINDS] = {};
    uint32_t latched = 0;
    if (pps->enabled && src->pps_counter(board, &latched) == 0) {
        update_dsp_reference(bc, src, pps, board, latched);
        struct timespec tai;
        if (src->tai_now(&tai) == 0) {
            /* Near a second's edge the latched counter may belong to the PPS before or after. */
            if (tai.tv_nsec < TAI_PAIR_NS_MIN || tai.tv_nsec > TAI_PAIR_NS_MAX) {
                LOG(LOG_DEBUG, "Synchronization delayed");
                return BOARD_CLOCK_DELAYED;
            }
            // The latched counter belongs to the pulse at the start of the second: read at 12.4 s,
            // it is paired with 12.0 s.
            tai.tv_nsec = 0;
            fresh[BOARD_CLOCK_TAI] = {1, latched, tai, 0};
            struct timespec utc;
            if (src->tai_to_utc(&tai, &utc) == 0)
                fresh[BOARD_CLOCK_UTC] = {1, latched, utc, 0};
        }
    }
    uint32_t now_counter = 0;
    struct timespec now;
    if (src->counter(board, &now_counter) == 0 && src->monotonic_now(&now) == 0)
        fresh[BOARD_CLOCK_MONOTONIC] = {1, now_counter, now, 0};
    // Without UTC from the PPS, the system clock is paired with the running counter instead.
    if (!fresh[BOARD_CLOCK_UTC].valid && src->counter(board, &now_counter) == 0 && src->system_now(&now) == 0)
        fresh[BOARD_CLOCK_UTC] = {1, now_counter, now, 0};

    if (pthread_mutex_lock(&bc->mutex) != 0)
        return BOARD_CLOCK_FAILED;
    clock_pair *pairs = bc->boards[board].pairs;
    for (int k = 0; k < BOARD_CLOCK_KINDS; ++k) {
        if (!fresh[k].valid)
            continue;
        const clock_pair &old = pairs[k];
        if (old.valid) {
            // The signed 32-bit difference survives a counter wrap: from 4294967290 to 10 gives
            // 16. This holds while two synchronizations are less than 2^31 us, about 35 minutes,
            // apart.
            const int32_t drift = static_cast<int32_t>(
                static_cast<int64_t>(static_cast<int32_t>(fresh[k].counter - old.counter)) - util_timespec_diff_us(&old.time, &fresh[k].time));
            fresh[k].drift_sum = old.drift_sum + drift;
            LOG(LOG_DEBUG, "Board #%u: Demodulators synchronized with %s: drift=%ius sum=%ius", static_cast<unsigned>(board),
                pair_names[k], drift, fresh[k].drift_sum);
        } else {
            LOG(LOG_DEBUG, "Board #%u: Demodulators synchronized with %s", static_cast<unsigned>(board), pair_names[k]);
        }
    }
    // A kind that could not be paired becomes invalid here, so conversions fail instead of
    // reckoning from an old pair.
    for (int k = 0; k < BOARD_CLOCK_KINDS; ++k) {
        const int32_t sum = pairs[k].drift_sum;
        pairs[k] = fresh[k];
        /* A pairing that could not be made leaves the sum as it was. */
        if (!fresh[k].valid)
            pairs[k].drift_sum = sum;
    }
    pthread_mutex_unlock(&bc->mutex);
    // UTC from the system clock alone does not count as synchronized.
    return fresh[BOARD_CLOCK_MONOTONIC].valid || fresh[BOARD_CLOCK_TAI].valid ? BOARD_CLOCK_SYNCED : BOARD_CLOCK_FAILED;
}

size_t board_clock_pass(board_clocks *bc, const board_clock_source *src, size_t n, bool (*keep_going)(void), bool *too_many)
{
    size_t synced = 0;
    *too_many = false;
    for (size_t b = 0; b < n && b < HAL_BOARDS && keep_going(); ++b) {
        // Counted per board. A delayed attempt neither adds to the count nor clears it.
        uint8_t failures = 0;
        for (;;) {
            board_clock_pps pps;
            src->pps_now(&pps);
            const int r = board_clock_sync(bc, src, &pps, b);
            if (r == BOARD_CLOCK_SYNCED) {
                ++synced;
                break;
            }
            if (r == BOARD_CLOCK_FAILED) {
                ++failures;
                LOG(LOG_WARNING, "Board #%u: Failed to synchronize (%u)", static_cast<unsigned>(b), failures);
                if (failures >= BOARD_CLOCK_FAILURES_MAX) {
                    LOG(LOG_ERR, "Board #%u: Too many consecutive synchronization failures", static_cast<unsigned>(b));
                    *too_many = true;
                    // Gives up on this board only; the loop goes on with the next one and
                    // *too_many stays set.
                    break;
                }
            }
            wait_ms(RETRY_MS);
            if (!keep_going())
                break;
        }
    }
    return synced;
}
