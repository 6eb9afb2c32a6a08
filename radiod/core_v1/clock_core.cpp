/*
 * Translates between the concentrator's 32-bit microsecond counter and TAI, UTC, GPS and monotonic
 * time. A thread regularly reads the counter together with the clocks and stores the results as
 * reference pairs under a mutex. A conversion copies one pair under that mutex and then calculates
 * from the copy. The expected order of calls is init, start, stop, join and free.
 */
#include "clock_core.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "core_v1.h"
#include "log.h"
#include "sleep.h"
#include "timespec.h"

clock_core *clock_core_of(core *c)
{
    return (clock_core *)clock_core_state(c);
}

void *clock_core_init(void)
{
    // Zeroed, so every pair starts invalid and conversions fail until the first synchronisation
    // has stored one.
    clock_core *cc = (clock_core *)calloc(1, sizeof(*cc));
    if (!cc) {
        LOG(LOG_ERR, "Failed to allocate clock core: %s", strerror(errno));
        return NULL;
    }
    if (pthread_mutex_init(&cc->mutex, NULL) != 0) {
        LOG(LOG_ERR, "Failed to initialize clock core mutex");
        free(cc);
        return NULL;
    }
    return cc;
}

int clock_core_start(core *c)
{
    clock_core *cc = clock_core_of(c);
    // Set before the thread exists, because the thread tests it first and would leave at once if
    // it were still false.
    cc->running = true;
    if (pthread_create(&cc->thread, NULL, clock_core_thread, c) != 0) {
        LOG(LOG_ERR, "Failed to start clock synchronization thread");
        cc->running = false;
        return -1;
    }
    // Kept apart from running, which clock_core_stop clears: the join must still know that there
    // is a thread to wait for.
    cc->thread_started = true;
    return 0;
}

// Waits for the thread to leave, so clock_core_stop has to come first. Without a started thread,
// or on a second call after success, it returns 0.
int clock_core_join(core *c)
{
    clock_core *cc = clock_core_of(c);
    if (!cc || !cc->thread_started)
        return 0;
    if (pthread_join(cc->thread, NULL) != 0) {
        LOG(LOG_ERR, "Failed to join clock synchronization thread");
        return -1;
    }
    cc->thread_started = false;
    return 0;
}

void clock_core_stop(core *c)
{
    clock_core *cc = clock_core_of(c);
    if (cc)
        cc->running = false;
}

// Only after the join, since the thread uses both the mutex and this memory.
void clock_core_free(core *c)
{
    clock_core *cc = clock_core_of(c);
    if (!cc)
        return;
    pthread_mutex_destroy(&cc->mutex);
    free(cc);
}

/* Copies the pair out when it is valid (and, for TAI, PPS is present). */
static bool clock_core_read_pair(core *c, const clock_pair *which, bool needs_pps, clock_pair *out)
{
    clock_core *cc = clock_core_of(c);
    // PPS is checked at the time of use, so a TAI pair stored earlier is refused once PPS is no
    // longer enabled.
    if (!cc || (needs_pps && !clock_pps_enabled(c)))
        return false;
    if (pthread_mutex_lock(&cc->mutex) != 0)
        return false;
    // The flag and the pair are read under one lock, so they come from the same synchronisation.
    bool valid = which->valid;
    if (valid)
        *out = *which;
    pthread_mutex_unlock(&cc->mutex);
    return valid;
}

// The member pointer selects the pair, so one body serves both TAI and UTC. On failure time is not
// written.
static int clock_core_to_time(core *c, clock_pair clock_core::*member, bool needs_pps, uint32_t counter,
                              struct timespec *time)
{
    clock_core *cc = clock_core_of(c);
    clock_pair pair;
    if (!cc || !time || !clock_core_read_pair(c, &(cc->*member), needs_pps, &pair))
        return -1;
    util_counter_to_time(pair.counter, &pair.time, counter, time);
    return 0;
}

static int clock_core_to_counter(core *c, clock_pair clock_core::*member, bool needs_pps,
                                 const struct timespec *time, uint32_t *counter)
{
    clock_core *cc = clock_core_of(c);
    clock_pair pair;
    if (!cc || !time || !counter || !clock_core_read_pair(c, &(cc->*member), needs_pps, &pair))
        return -1;
    /* Half the counter's range either side of the reference: farther, the counter of the time
     * would be taken modulo 2^32 and name another, nearer instant. */
    const int64_t distance = util_timespec_diff_us(&pair.time, time);
    // Half the range is 2^31 µs, about 35 minutes 47 seconds. A time 40 minutes after the
    // reference is 2400000000 µs away and is refused.
    if (distance >= CLOCK_CORE_COUNTER_HALF_US || distance < -CLOCK_CORE_COUNTER_HALF_US)
        return -1;
    util_time_to_counter(&pair.time, pair.counter, time, counter);
    return 0;
}

int clock_core_counter_to_tai(core *c, uint32_t counter, struct timespec *time)
{
    return clock_core_to_time(c, &clock_core::tai, true, counter, time);
}

int clock_core_counter_to_utc(core *c, uint32_t counter, struct timespec *time)
{
    return clock_core_to_time(c, &clock_core::utc, false, counter, time);
}

// GPS time and TAI differ by a constant, so the TAI pair serves for both and no GPS pair is kept.
int clock_core_counter_to_gps(core *c, uint32_t counter, struct timespec *time)
{
    struct timespec tai;
    if (clock_core_counter_to_tai(c, counter, &tai) < 0)
        return -1;
    clock_tai_to_gps(&tai, time);
    return 0;
}

int clock_core_tai_to_counter(core *c, const struct timespec *tai, uint32_t *counter)
{
    return clock_core_to_counter(c, &clock_core::tai, true, tai, counter);
}

int clock_core_gps_to_counter(core *c, const struct timespec *gps, uint32_t *counter)
{
    // Checked here because the conversion to TAI comes before the null checks of
    // clock_core_to_counter.
    if (!gps)
        return -1;
    struct timespec tai;
    clock_gps_to_tai(gps, &tai);
    return clock_core_tai_to_counter(c, &tai, counter);
}

int clock_core_utc_to_counter(core *c, const struct timespec *time, uint32_t *counter)
{
    return clock_core_to_counter(c, &clock_core::utc, false, time, counter);
}

bool clock_core_tai_valid(core *c)
{
    clock_pair pair;
    clock_core *cc = clock_core_of(c);
    return cc && clock_core_read_pair(c, &cc->tai, false, &pair);
}

// Estimates the present counter from a stored pair without reading the hardware. TAI is tried
// first; the monotonic pair takes over when PPS, the atomic clock or a usable TAI pair is lacking.
int clock_core_get_counter(core *c, uint32_t *counter)
{
    clock_core *cc = clock_core_of(c);
    if (!cc || !counter)
        return -1;
    struct timespec now;
    if (clock_pps_enabled(c) && clock_get_atomic(clock_tai_offset(c), &now) == 0 &&
        clock_core_tai_to_counter(c, &now, counter) == 0)
        return 0;
    if (clock_get_monotonic(&now) == 0 && clock_core_to_counter(c, &clock_core::monotonic, false, &now, counter) == 0)
        return 0;
    return -1;
}

int clock_core_get_second_counter(core *c, uint32_t *counter)
{
    struct timespec now;
    if (!clock_core_of(c) || !counter || clock_get_atomic(clock_tai_offset(c), &now) < 0)
        return -1;
    // Cut down to the start of the current TAI second: 12.7 s becomes 12.0 s. There is no
    // monotonic fallback, as that clock's seconds are not aligned with the pulses.
    now.tv_nsec = 0;
    return clock_core_tai_to_counter(c, &now, counter);
}

/* ---- synchronisation thread ---- */

/* The drift of the counter against a clock since the last pairing, in µs. */
static void clock_core_log_sync(const char *name, const clock_pair *old, const clock_pair *fresh, int32_t *drift_sum)
{
    if (!old->valid) {
        LOG(LOG_DEBUG, "Demodulator synchronized with %s", name);
        return;
    }
    int64_t elapsed = util_timespec_diff_us(&old->time, &fresh->time);
    // Subtracting as unsigned 32-bit values first survives a wrap of the counter: from 4294967000
    // to 704 is 1000 µs. With 990 µs elapsed on the clock, the drift is 10.
    int32_t drift = (int32_t)((int64_t)(uint32_t)(fresh->counter - old->counter) - elapsed);
    *drift_sum = (int32_t)((uint32_t)*drift_sum + (uint32_t)drift);
    LOG(LOG_DEBUG, "Demodulator synchronized with %s: drift=%ius sum=%ius", name, drift, *drift_sum);
}

// Ends the caller's repeat loop once the concentrator is stopped.
static clock_core_next clock_core_again(core *c)
{
    return c->concentrator_started ? CLOCK_CORE_AGAIN : CLOCK_CORE_WAIT;
}

clock_core_next clock_core_synchronize(core *c, uint8_t *fails)
{
    clock_core *cc = clock_core_of(c);
    // Read before the latch is switched off below. It tells whether the counter holds the value
    // caught at a pulse, which the TAI pair needs, and later whether a quick second pass is due.
    int latch = core_pps_latch_state();
    bool pps = clock_pps_enabled(c);
    long offset = clock_tai_offset(c);
    // Start out invalid, so a clock that can't be read in this pass replaces its old pair with an
    // invalid one.
    clock_pair tai = {}, utc = {}, monotonic = {};
    /* Only this thread writes the pairs, so it reads them without the mutex. */
    int32_t tai_sum = cc->tai.drift_sum, utc_sum = cc->utc.drift_sum, mono_sum = cc->monotonic.drift_sum;

    if (latch == 1 && pps && core_read_counter(&tai.counter) == 0 && clock_get_atomic(offset, &tai.time) == 0) {
        if (tai.time.tv_nsec < CLOCK_CORE_EDGE_NS || tai.time.tv_nsec > 1000000000L - CLOCK_CORE_EDGE_NS) {
            /* Too near a pulse to know which second the latched value belongs to. */
            LOG(LOG_DEBUG, "Synchronization delayed");
            util_sleep_ms(CLOCK_CORE_DELAY_MS);
            // Leaves before the store, so the earlier pairs and the failure count stay as they
            // are.
            return clock_core_again(c);
        }
        // The latched counter belongs to the pulse, not to the moment of reading: a clock reading
        // of 12.4 s is paired as 12.0 s.
        tai.time.tv_nsec = 0;
        tai.valid = true;
        clock_core_log_sync("TAI", &cc->tai, &tai, &tai_sum);
        if (clock_tai_to_utc(offset, &tai.time, &utc.time) == 0) {
            utc.valid = true;
            utc.counter = tai.counter;
            clock_core_log_sync("UTC", &cc->utc, &utc, &utc_sum);
        }
    }
    // The latch goes off to read the running counter, because the monotonic clock has no relation
    // to the pulse.
    if (core_set_pps_latch(0) == 0 && core_read_counter(&monotonic.counter) == 0 &&
        clock_get_monotonic(&monotonic.time) == 0) {
        monotonic.valid = true;
        clock_core_log_sync("MONOTONIC", &cc->monotonic, &monotonic, &mono_sum);
    }
    // The system clock is used only when no UTC could be derived from TAI.
    if (!utc.valid && core_set_pps_latch(0) == 0 && core_read_counter(&utc.counter) == 0 &&
        clock_get_system(&utc.time) == 0) {
        utc.valid = true;
        clock_core_log_sync("UTC", &cc->utc, &utc, &utc_sum);
    }

    bool stored = pthread_mutex_lock(&cc->mutex) == 0;
    if (stored) {
        // The sums are carried over even when a pair is invalid this time, so the totals outlive a
        // failed pass.
        tai.drift_sum = tai_sum;
        utc.drift_sum = utc_sum;
        monotonic.drift_sum = mono_sum;
        cc->tai = tai;
        cc->utc = utc;
        cc->monotonic = monotonic;
        pthread_mutex_unlock(&cc->mutex);
    }
    if (stored && pps) {
        core_set_pps_latch(1);
        // The latch was off on entry, so this pass could not pair TAI. It is on now, and a prompt
        // second pass can use the value latched at the next pulse.
        if (latch == 0) {
            LOG(LOG_DEBUG, "Quick re-synchronization requested");
            util_sleep_ms(CLOCK_CORE_QUICK_RESYNC_MS);
            return clock_core_again(c);
        }
    }
    // UTC alone does not count as success. The event below is sent once in the life of this state,
    // not after each synchronisation.
    if (stored && (monotonic.valid || tai.valid)) {
        *fails = 0;
        if (!cc->synchronized_sent) {
            api_send_system_event(c, API_EVENT_SYNCHRONIZED);
            cc->synchronized_sent = true;
        }
        return CLOCK_CORE_WAIT;
    }
    *fails = (uint8_t)(*fails + 1);
    LOG(LOG_WARNING, "Failed to synchronize (%u)", *fails);
    util_sleep_ms(CLOCK_CORE_DELAY_MS);
    // The count is of consecutive failures, as a success resets it; one more than the maximum
    // stops the daemon.
    if (*fails > CLOCK_CORE_FAILURES_MAX) {
        LOG(LOG_ERR, "Too many consecutive synchronization failures");
        daemon_stop();
        return CLOCK_CORE_WAIT;
    }
    return clock_core_again(c);
}

/* Sleeps steps × 200 ms; false as soon as the thread must leave. */
static bool clock_core_wait(clock_core *cc, int steps)
{
    for (int i = 0; i < steps; i++) {
        // Tested before each short sleep, so a stop is noticed within about one step instead of
        // after the whole wait.
        if (!cc->running)
            return false;
        util_sleep_ms(CLOCK_CORE_STEP_MS);
    }
    return cc->running;
}

void *clock_core_thread(void *arg)
{
    core *c = (core *)arg;
    clock_core *cc = clock_core_of(c);
    uint8_t fails = 0;
    if (!clock_core_wait(cc, CLOCK_CORE_WARMUP_STEPS))
        return NULL;
    while (cc->running) {
        // While the concentrator is stopped the thread stays alive and looks again after each
        // period.
        if (c->concentrator_started)
            while (cc->running && clock_core_synchronize(c, &fails) == CLOCK_CORE_AGAIN)
                ;
        if (!clock_core_wait(cc, CLOCK_CORE_PERIOD_STEPS))
            return NULL;
    }
    return NULL;
}
