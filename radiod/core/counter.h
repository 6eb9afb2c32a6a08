/* Mapping between the concentrator's 32-bit microsecond counter and time, across its wrap. */
#ifndef RADIOD_COUNTER_H
#define RADIOD_COUNTER_H

#include <stdint.h>
#include <time.h>

void util_time_to_counter(const struct timespec *ref_time, uint32_t ref_counter,
                          const struct timespec *time, uint32_t *counter);
void util_counter_to_time(uint32_t ref_counter, const struct timespec *ref_time,
                          uint32_t counter, struct timespec *time);

#endif
