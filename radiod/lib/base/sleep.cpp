/*
 * Turns an interval into an absolute monotonic deadline and sleeps until it, so time lost between
 * reading the clock and sleeping does not lengthen the wait.
 */
#include "sleep.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include "log.h"
#include "timespec.h"

static int sleep_until(void (*add)(struct timespec *, uint32_t), uint32_t n)
{
    struct timespec t;
    if (clock_gettime(CLOCK_MONOTONIC, &t) < 0) {
        LOG(LOG_ERR, "Failed to get time: %s", strerror(errno));
        return -1;
    }
    add(&t, n);
    int r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL);
    // The sleep is not resumed: the caller decides whether to wait again.
    if (r == EINTR)
        return EINTR;
    // clock_nanosleep returns its error code and leaves errno alone.
    if (r != 0) {
        LOG(LOG_ERR, "Failed to sleep");
        return -1;
    }
    return 0;
}

int util_sleep_ns(uint32_t n) { return sleep_until(util_timespec_add_ns, n); }
int util_sleep_us(uint32_t n) { return sleep_until(util_timespec_add_us, n); }
int util_sleep_ms(uint32_t n) { return sleep_until(util_timespec_add_ms, n); }
