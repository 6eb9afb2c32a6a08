/*
 * Keeps the daemon's view of time in the core's clock state. A validation thread compares the
 * system's UTC and TAI clocks and reads the PPS assert about once a second, publishing the TAI
 * offset and whether PPS is usable; the conversions and the beacon slot build on that offset. The
 * clock_core functions are started, stopped, joined and freed alongside. The state from clock_init
 * must be stored in the core before clock_start, and shutdown goes stop, join, free.
 */
#include "clock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "api.h"

#define CLOCK_PPS_NAME_SIZE 32
#define CLOCK_PPS_ASSERT_SIZE 64
#define CLOCK_PATH_SIZE 64
#define CLOCK_WAIT_STEPS 5
#define CLOCK_WAIT_MS 200

// Tries pps0, pps1 and so on up to the first missing number, and returns an open descriptor on the
// assert file of the first device whose name begins with "pps", else -1. Once a name matches, no
// later device is tried, even if its assert file cannot be opened. The caller owns the descriptor.
static int clock_find_pps(void)
{
    for (unsigned n = 0;; n++) {
        char path[CLOCK_PATH_SIZE];
        int len = snprintf(path, sizeof(path), "/sys/class/pps/pps%u/name", n);
        if (len < 0 || (size_t)len >= sizeof(path)) {
            LOG(LOG_ERR, "Failed to format PPS name");
            break;
        }
        if (access(path, F_OK) != 0)
            break;
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            LOG(LOG_ERR, "Failed to open PPS name: %s", strerror(errno));
            break;
        }
        char name[CLOCK_PPS_NAME_SIZE + 1];
        ssize_t r = read(fd, name, CLOCK_PPS_NAME_SIZE);
        close(fd);
        if (r < 0) {
            LOG(LOG_ERR, "Failed to read PPS name: %s", strerror(errno));
            break;
        }
        // At most 32 bytes were read into 33, so the terminator fits.
        name[r] = '\0';
        if (strncmp(name, "pps", 3) != 0)
            continue;
        LOG(LOG_INFO, "Using PPS device /sys/class/pps/pps%u", n);
        len = snprintf(path, sizeof(path), "/sys/class/pps/pps%u/assert", n);
        if (len < 0 || (size_t)len >= sizeof(path)) {
            LOG(LOG_ERR, "Failed to format PPS assert");
            return -1;
        }
        if (access(path, F_OK) != 0)
            return -1;
        fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            LOG(LOG_ERR, "Failed to open PPS assert: %s", strerror(errno));
        return fd;
    }
    LOG(LOG_INFO, "No PPS device detected");
    return -1;
}

clock_state *clock_init(void)
{
    clock_state *cl = (clock_state *)calloc(1, sizeof(*cl));
    if (!cl) {
        LOG(LOG_ERR, "Failed to allocate clock: %s", strerror(errno));
        return NULL;
    }
    // Zero from calloc would be a valid descriptor number; -1 marks no device. Finding none is not
    // an error, and the clock then runs without PPS.
    cl->pps_fd = -1;
    cl->core_state = clock_core_init();
    if (!cl->core_state) {
        free(cl);
        return NULL;
    }
    cl->pps_fd = clock_find_pps();
    return cl;
}

long clock_offset_from(const struct timespec *realtime, const struct timespec *tai)
{
    /* The two clocks are read one after the other; truncating the difference
     * would be one second short whenever a second boundary fell between the
     * reads, so the difference is rounded instead. */
    int64_t ns = ((int64_t)tai->tv_sec - (int64_t)realtime->tv_sec) * 1000000000LL +
                 ((int64_t)tai->tv_nsec - (int64_t)realtime->tv_nsec);
    // Division truncates toward zero, so half a second is added away from zero first: 37000400000
    // ns becomes 37500400000 and yields 37.
    return (long)((ns >= 0 ? ns + 500000000LL : ns - 500000000LL) / 1000000000LL);
}

int clock_parse_assert(const char *text, long *seconds, long *nanoseconds, uint32_t *second)
{
    // The sequence number is parsed but not stored, so it does not count toward the 2. For
    // example, "100.600000000#7" stores 100 and 600000000 and yields second 101.
    if (sscanf(text, "%li.%9li#%*i", seconds, nanoseconds) < 2)
        return -1;
    *second = (uint32_t)((double)*seconds + (double)*nanoseconds * 1e-9 + 0.5);
    return 0;
}

// Callers test the flag first, so the log line and the event mark a change of state and are not
// repeated on each pass.
static void clock_set_pps(core *c, bool enabled)
{
    c->clock->pps_enabled = enabled;
    LOG(LOG_INFO, "PPS is %sabled", enabled ? "en" : "dis");
    api_send_system_event(c, enabled ? API_EVENT_GPS_LOCKED : API_EVENT_GPS_UNLOCKED);
}

// Judges PPS by how far the assert second moved since the last call. Two nonzero readings in a row
// are needed before comparing starts, and it then stays on. Readings 100, 101, 101, 104 store the
// first, enable PPS, count a lost pulse and disable PPS, then warn of 2 lost pulses and enable it
// again.
void clock_validate_second(core *c, uint32_t s)
{
    clock_state *cl = c->clock;
    if (!cl->comparing) {
        if (cl->previous_second != 0 && s != 0) {
            cl->comparing = true;
        } else {
            cl->previous_second = s;
            if (cl->pps_enabled)
                clock_set_pps(c, false);
            return;
        }
    }
    uint32_t d = s - cl->previous_second;
    cl->previous_second = s;
    c->statistic->has_gps_lost_pulse = true;
    if (d == 0) {
        c->statistic->gps_lost_pulse++;
        cl->previous_difference = d;
        if (cl->pps_enabled)
            clock_set_pps(c, false);
        return;
    }
    // Gaps are logged only when the previous difference was 0, that is, after a repeated second or
    // at the first comparison.
    if (d != 1 && cl->previous_difference == 0)
        LOG(LOG_WARNING, "%u pps pulse%s have been lost", d - 1, d == 2 ? "" : "s");
    cl->previous_difference = d;
    if (!cl->pps_enabled)
        clock_set_pps(c, true);
}

static int clock_read_pps(clock_state *cl, uint32_t *second)
{
    char text[CLOCK_PPS_ASSERT_SIZE];
    // The descriptor stays open between passes, and sysfs produces the current text only for a
    // read from offset 0.
    if (lseek(cl->pps_fd, 0, SEEK_SET) < 0) {
        LOG(LOG_ERR, "Failed to reposition PPS offset: %s", strerror(errno));
        return -1;
    }
    ssize_t r = read(cl->pps_fd, text, sizeof(text) - 1);
    if (r < 0) {
        LOG(LOG_ERR, "Failed to read PPS assert: %s", strerror(errno));
        return -1;
    }
    text[r] = '\0';
    if (clock_parse_assert(text, &cl->pps_seconds, &cl->pps_nanoseconds, second) < 0) {
        LOG(LOG_ERR, "Invalid PPS assert: %s", text);
        return -1;
    }
    return 0;
}

static void *clock_validation_thread(void *arg)
{
    core *c = (core *)arg;
    clock_state *cl = c->clock;
    while (cl->running) {
        struct timespec realtime, tai;
        if (clock_gettime(CLOCK_REALTIME, &realtime) == 0 && clock_gettime(CLOCK_TAI, &tai) == 0) {
            // While the kernel has no TAI offset set, both clocks agree and this gives 0, which
            // the conversions treat as unknown.
            long offset = clock_offset_from(&realtime, &tai);
            if (offset != cl->tai_offset) {
                cl->tai_offset = offset;
                LOG(LOG_INFO, "TAI offset has been set to %lu", (unsigned long)offset);
            }
        }
        // A failed read skips validation, so the PPS state stays as the last good reading left it.
        if (cl->pps_fd >= 0) {
            uint32_t second;
            if (clock_read_pps(cl, &second) < 0)
                LOG(LOG_ERR, "Failed to get PPS value");
            else
                clock_validate_second(c, second);
        }
        // Five naps of 200 ms make up the one-second pace while letting a stop take effect within
        // about one nap.
        for (int i = 0; i < CLOCK_WAIT_STEPS && cl->running; i++)
            util_sleep_ms(CLOCK_WAIT_MS);
    }
    return NULL;
}

int clock_start(core *c)
{
    clock_state *cl = c->clock;
    // Must be set before the thread exists, since its loop tests the flag first and would end at
    // once.
    cl->running = true;
    if (pthread_create(&cl->thread, NULL, clock_validation_thread, c) != 0) {
        cl->running = false;
        LOG(LOG_ERR, "Failed to start clock validation thread");
        clock_core_stop(c);
        return -1;
    }
    // Recorded before the core part starts, so that clock_join can still collect the thread if
    // that start fails.
    cl->thread_started = true;
    if (clock_core_start(c) < 0) {
        clock_core_stop(c);
        return -1;
    }
    return 0;
}

// Waits for the threads to end, so clock_stop must come first or the validation loop keeps
// running. Clearing thread_started lets a second call skip the join, as a thread may be joined
// only once.
int clock_join(core *c)
{
    if (!c || !c->clock)
        return 0;
    clock_state *cl = c->clock;
    int r = clock_core_join(c);
    if (cl->thread_started) {
        if (pthread_join(cl->thread, NULL) != 0) {
            LOG(LOG_ERR, "Failed to join clock validation thread");
            return -1;
        }
        cl->thread_started = false;
    }
    return r;
}

// Only signals; the validation thread may still be using the state until clock_join returns.
void clock_stop(core *c)
{
    if (!c || !c->clock)
        return;
    clock_core_stop(c);
    c->clock->running = false;
}

// Call it after clock_join, because the thread works on this memory. The core part is freed while
// c->clock still exists, and the final NULL turns a repeated call into a no-op.
void clock_free(core *c)
{
    if (!c || !c->clock)
        return;
    clock_core_free(c);
    c->clock->core_state = NULL;
    if (c->clock->pps_fd >= 0 && close(c->clock->pps_fd) < 0)
        LOG(LOG_WARNING, "Failed to close PPS: %s", strerror(errno));
    free(c->clock);
    c->clock = NULL;
}

int clock_get_monotonic(struct timespec *t)
{
    if (clock_gettime(CLOCK_MONOTONIC, t) < 0) {
        LOG(LOG_ERR, "Failed to get monotonic clock: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int clock_get_system(struct timespec *t)
{
    if (clock_gettime(CLOCK_REALTIME, t) < 0) {
        LOG(LOG_ERR, "Failed to get system clock: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int clock_get_atomic(long tai_offset, struct timespec *t)
{
    // With the offset unknown, CLOCK_TAI may merely repeat UTC, so no time is given at all.
    if (tai_offset == 0)
        return -1;
    if (clock_gettime(CLOCK_TAI, t) < 0) {
        LOG(LOG_ERR, "Failed to get atomic clock: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int clock_get_gps(long tai_offset, struct timespec *t)
{
    if (clock_get_atomic(tai_offset, t) < 0)
        return -1;
    // GPS time, like TAI, has no leap seconds, so a constant separates the two.
    t->tv_sec -= CLOCK_GPS_EPOCH_TAI;
    return 0;
}

void clock_tai_to_gps(const struct timespec *tai, struct timespec *gps)
{
    *gps = *tai;
    gps->tv_sec -= CLOCK_GPS_EPOCH_TAI;
}

void clock_gps_to_tai(const struct timespec *gps, struct timespec *tai)
{
    *tai = *gps;
    tai->tv_sec += CLOCK_GPS_EPOCH_TAI;
}

// With offset 37, TAI second 1000 becomes 963; an unknown offset returns -1 and leaves utc
// untouched.
int clock_tai_to_utc(long tai_offset, const struct timespec *tai, struct timespec *utc)
{
    if (tai_offset == 0)
        return -1;
    *utc = *tai;
    utc->tv_sec -= tai_offset;
    return 0;
}

bool clock_pps_enabled(const core *c)
{
    return c->clock->pps_enabled;
}

long clock_tai_offset(const core *c)
{
    return c->clock->tai_offset;
}

// Both parts are 0 until an assert has been parsed.
struct timespec clock_last_pps(const core *c)
{
    struct timespec t;
    t.tv_sec = c->clock->pps_seconds;
    t.tv_nsec = c->clock->pps_nanoseconds;
    return t;
}

void *clock_core_state(const core *c)
{
    return c && c->clock ? c->clock->core_state : NULL;
}

// Returns 0 with both outputs set, 1 when there is nothing to schedule (no period, or time not yet
// synchronized), and -1 when a clock step fails. The period test also guards the modulo. At GPS
// second 1000 with period 128 the slot is 1000 + 128 - 104 = 1024. *t is written before the
// counter is known, so use it only on 0.
int clock_next_beacon_slot(core *c, uint32_t period, uint32_t *t, uint32_t *counter)
{
    if (!period)
        return 1;
    if (!clock_core_tai_valid(c)) {
        LOG(LOG_ERR, "Cannot schedule beacon: GPS time is not synchronized");
        return 1;
    }
    struct timespec now;
    if (clock_get_gps(clock_tai_offset(c), &now) < 0) {
        LOG(LOG_ERR, "Failed to get current gps time");
        LOG(LOG_ERR, "Failed to build beacon");
        return -1;
    }
    /* The next slot strictly after now. */
    const uint32_t seconds = (uint32_t)now.tv_sec;
    *t = seconds + period - (seconds % period);
    const struct timespec at = {(time_t)*t, 0};
    if (clock_core_gps_to_counter(c, &at, counter) < 0) {
        LOG(LOG_ERR, "Failed to get next beacon counter");
        LOG(LOG_ERR, "Failed to build beacon");
        return -1;
    }
    return 0;
}
