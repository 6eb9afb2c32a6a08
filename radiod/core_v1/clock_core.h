/*
 * Clock synchronisation of the small-cell back-end: three reference pairs tie
 * the concentrator's 32-bit microsecond counter to TAI (exact to the PPS
 * pulse), UTC and the monotonic clock, refreshed by one thread.
 */
#ifndef CORE_V1_CLOCK_CORE_H
#define CORE_V1_CLOCK_CORE_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#include "core.h"

#define CLOCK_CORE_WARMUP_STEPS 25   /* × 200 ms before the first pass */
#define CLOCK_CORE_PERIOD_STEPS 75   /* × 200 ms between passes */
#define CLOCK_CORE_STEP_MS 200
#define CLOCK_CORE_EDGE_NS 100000000 /* too near a second boundary to pair the latch */
#define CLOCK_CORE_DELAY_MS 100
#define CLOCK_CORE_QUICK_RESYNC_MS 1000
#define CLOCK_CORE_FAILURES_MAX 2    /* one more in a row stops the daemon */
#define CLOCK_CORE_COUNTER_HALF_US ((int64_t)1 << 31) /* a time is converted this near its reference */

typedef struct clock_pair {
    bool valid;
    uint32_t counter;
    struct timespec time;
    int32_t drift_sum; /* µs, only logged */
} clock_pair;

typedef struct clock_core {
    volatile bool running;
    pthread_t thread;
    bool thread_started;
    pthread_mutex_t mutex;
    clock_pair monotonic;
    clock_pair utc;
    clock_pair tai;
    bool synchronized_sent;
} clock_core;

/* The clock core of a daemon core (null when it has none). */
clock_core *clock_core_of(core *c);

int clock_core_counter_to_gps(core *c, uint32_t counter, struct timespec *time);
int clock_core_utc_to_counter(core *c, const struct timespec *time, uint32_t *counter);
int clock_core_get_counter(core *c, uint32_t *counter);
int clock_core_get_second_counter(core *c, uint32_t *counter);

typedef enum clock_core_next {
    CLOCK_CORE_AGAIN, /* run another pass at once */
    CLOCK_CORE_WAIT,  /* wait for the next period */
} clock_core_next;

/* One synchronisation pass; fails counts the failed passes in a row. */
clock_core_next clock_core_synchronize(core *c, uint8_t *fails);
void *clock_core_thread(void *arg);

#endif
