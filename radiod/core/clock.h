/* Clock module: TAI offset, PPS validation and the time conversions of the daemon. */
#ifndef RADIOD_CLOCK_H
#define RADIOD_CLOCK_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "core.h"

typedef struct clock_state {
    void *core_state;
    std::atomic<bool> running;
    pthread_t thread;
    bool thread_started;
    int pps_fd;
    std::atomic<bool> pps_enabled;
    long pps_seconds;
    long pps_nanoseconds;
    std::atomic<long> tai_offset; /* TAI - UTC in seconds, 0 = unknown */
    /* validation state */
    uint32_t previous_second;
    bool comparing;
    uint32_t previous_difference;
} clock_state;

clock_state *clock_init(void);
int clock_start(core *c);
int clock_join(core *c);
void clock_stop(core *c);
void clock_free(core *c);

/* TAI - UTC from one reading of both clocks, rounded to the nearest second. */
long clock_offset_from(const struct timespec *realtime, const struct timespec *tai);
/* Whole second of a PPS assert text "sec.nsec#seq", halves up; -1 when malformed. */
int clock_parse_assert(const char *text, long *seconds, long *nanoseconds, uint32_t *second);
/* One validation step with the assert second s (0 = no reading). */
void clock_validate_second(core *c, uint32_t s);

#endif
