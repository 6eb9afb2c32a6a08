/* Sleeps on CLOCK_MONOTONIC: 0, EINTR (4) when a signal interrupted, -1 after one log line. */
#ifndef RADIOD_SLEEP_H
#define RADIOD_SLEEP_H

#include <stdint.h>

int util_sleep_ns(uint32_t n);
int util_sleep_us(uint32_t n);
int util_sleep_ms(uint32_t n);

#endif
