/* Time arithmetic on {seconds, nanoseconds} values. */
#ifndef RADIOD_TIMESPEC_H
#define RADIOD_TIMESPEC_H

#include <stdint.h>
#include <time.h>

/* The add functions change t in place and carry into tv_sec; tv_nsec must start within 0 to
   999999999. */
void util_timespec_add_ns(struct timespec *t, uint32_t n);
void util_timespec_add_us(struct timespec *t, uint32_t n);
void util_timespec_add_ms(struct timespec *t, uint32_t n);
void util_timespec_add_s(struct timespec *t, uint32_t n);
/* The subtract functions have the same precondition and borrow from tv_sec. */
void util_timespec_sub_ns(struct timespec *t, uint32_t n);
void util_timespec_sub_us(struct timespec *t, uint32_t n);
void util_timespec_sub_ms(struct timespec *t, uint32_t n);
void util_timespec_sub_s(struct timespec *t, uint32_t n);
/* b minus a, negative when b is earlier; wraps beyond about 2.147 s. */
int32_t util_timespec_diff_ns(const struct timespec *a, const struct timespec *b);
/* Also b minus a, but in 64 bits and rounded down to the whole unit. */
int64_t util_timespec_diff_us(const struct timespec *a, const struct timespec *b);
int64_t util_timespec_diff_ms(const struct timespec *a, const struct timespec *b);
int64_t util_timespec_diff_s(const struct timespec *a, const struct timespec *b);

#endif
