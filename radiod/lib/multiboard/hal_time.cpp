/*
 * Sleeps against deadlines on CLOCK_MONOTONIC and reads both clocks as one count of microseconds,
 * so that setting the wall clock neither stretches nor cuts a wait.
 */
#include "hal_time.h"

#include <errno.h>
#include <sys/time.h>
#include <time.h>

void wait_us(uint64_t us)
{
    if (us <= 1)
        return;
    /* An absolute deadline: a signal restarts the wait for what is left, not for all of it. */
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // Carries nanoseconds into seconds, since tv_nsec must stay below 1,000,000,000: 1,500,000 µs
    // from tv_nsec 700,000,000 gives ns 1,200,000,000, so 2 s are added and 200,000,000 remains.
    const uint64_t ns = static_cast<uint64_t>(deadline.tv_nsec) + (us % 1000000) * 1000;
    deadline.tv_sec += static_cast<time_t>(us / 1000000 + ns / 1000000000);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void wait_ms(uint64_t ms) { wait_us(ms * 1000); }

uint64_t get_time_us(void)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
}

uint64_t get_monotonic_us(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}
