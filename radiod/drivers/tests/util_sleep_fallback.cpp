// The core's sleeps, for driver tests built in a tree without the daemon core.
#include "utils.h"

#include <cerrno>

namespace {

int sleep_for_ns(uint64_t ns)
{
    struct timespec t;
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0)
        return -1;
    ns += static_cast<uint64_t>(t.tv_nsec);
    t.tv_sec += static_cast<time_t>(ns / 1000000000u);
    t.tv_nsec = static_cast<long>(ns % 1000000000u);
    int r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
    return r == 0 ? 0 : r == EINTR ? EINTR : -1;
}

}  // namespace

int util_sleep_ns(uint32_t n) { return sleep_for_ns(n); }
int util_sleep_us(uint32_t n) { return sleep_for_ns(static_cast<uint64_t>(n) * 1000u); }
int util_sleep_ms(uint32_t n) { return sleep_for_ns(static_cast<uint64_t>(n) * 1000000u); }
