/* The HAL's waits and its wall-clock reading. */
#ifndef MULTIBOARD_HAL_TIME_H
#define MULTIBOARD_HAL_TIME_H

#include <stdint.h>

/* At least us microseconds on the monotonic clock, also across signals; 1 or less returns at once. */
void wait_us(uint64_t us);
void wait_ms(uint64_t ms);
/* Wall-clock time: seconds * 1,000,000 + microseconds. */
uint64_t get_time_us(void);
/* Monotonic clock in microseconds: for ages, which a step of the wall clock must not change. */
uint64_t get_monotonic_us(void);

#endif
