/*
 * Shifts a timespec in place by an interval, or measures b minus a. The wrappers convert their
 * unit to 64-bit nanoseconds and share one add and one subtract. Both expect tv_nsec within 0 to
 * 999999999 and leave it there.
 */
#include "timespec.h"

#define NS_PER_S 1000000000L

static void timespec_add(struct timespec *t, uint64_t ns)
{
    t->tv_sec += (time_t)(ns / NS_PER_S);
    t->tv_nsec += (long)(ns % NS_PER_S);
    // Two parts below one second sum to at most 1999999998, so a single carry is enough.
    if (t->tv_nsec > NS_PER_S - 1) {
        t->tv_sec += 1;
        t->tv_nsec -= NS_PER_S;
    }
}

static void timespec_sub(struct timespec *t, uint64_t ns)
{
    t->tv_sec -= (time_t)(ns / NS_PER_S);
    t->tv_nsec -= (long)(ns % NS_PER_S);
    // The difference is above minus one second, so one borrow restores the range.
    if (t->tv_nsec < 0) {
        t->tv_sec -= 1;
        t->tv_nsec += NS_PER_S;
    }
}

void util_timespec_add_ns(struct timespec *t, uint32_t n) { timespec_add(t, n); }
// Widened before multiplying: a 32-bit product would wrap from n = 4294968.
void util_timespec_add_us(struct timespec *t, uint32_t n) { timespec_add(t, (uint64_t)n * 1000); }
void util_timespec_add_ms(struct timespec *t, uint32_t n) { timespec_add(t, (uint64_t)n * 1000000); }
void util_timespec_add_s(struct timespec *t, uint32_t n) { timespec_add(t, (uint64_t)n * NS_PER_S); }
void util_timespec_sub_ns(struct timespec *t, uint32_t n) { timespec_sub(t, n); }
void util_timespec_sub_us(struct timespec *t, uint32_t n) { timespec_sub(t, (uint64_t)n * 1000); }
void util_timespec_sub_ms(struct timespec *t, uint32_t n) { timespec_sub(t, (uint64_t)n * 1000000); }
void util_timespec_sub_s(struct timespec *t, uint32_t n) { timespec_sub(t, (uint64_t)n * NS_PER_S); }

int32_t util_timespec_diff_ns(const struct timespec *a, const struct timespec *b)
{
    // Unsigned arithmetic wraps modulo 2^32, so the result is exact only for differences within
    // about 2.147 s either way.
    return (int32_t)((uint32_t)(b->tv_sec - a->tv_sec) * 1000000000u + (uint32_t)(b->tv_nsec - a->tv_nsec));
}

static int64_t timespec_diff(const struct timespec *a, const struct timespec *b, int64_t unit)
{
    int64_t seconds = (int64_t)b->tv_sec - (int64_t)a->tv_sec;
    int64_t nanoseconds = (int64_t)b->tv_nsec - (int64_t)a->tv_nsec;
    int64_t borrow = nanoseconds < 0 ? 1 : 0;
    // From {1, 500000000} to {3, 200000000} in ms: 2 s and -300000000 ns borrow one second, giving
    // 1000 + 700 = 1700. The nanosecond part is never negative here, so results round down: -1 ns
    // gives -1.
    return (seconds - borrow) * unit + (nanoseconds + borrow * NS_PER_S) / (NS_PER_S / unit);
}

int64_t util_timespec_diff_us(const struct timespec *a, const struct timespec *b) { return timespec_diff(a, b, 1000000); }
int64_t util_timespec_diff_ms(const struct timespec *a, const struct timespec *b) { return timespec_diff(a, b, 1000); }
int64_t util_timespec_diff_s(const struct timespec *a, const struct timespec *b) { return timespec_diff(a, b, 1); }
