/*
 * Converts both ways between a wrapping 32-bit microsecond counter and time, measured from one
 * reference pair and relying on unsigned arithmetic.
 */
#include "counter.h"

#include "timespec.h"

void util_time_to_counter(const struct timespec *ref_time, uint32_t ref_counter,
                          const struct timespec *time, uint32_t *counter)
{
    *counter = ref_counter + (uint32_t)util_timespec_diff_us(ref_time, time);
}

void util_counter_to_time(uint32_t ref_counter, const struct timespec *ref_time,
                          uint32_t counter, struct timespec *time)
{
    // From reference 0xFFFFFFF0 to counter 0x10, forward is 32 and backward 4294967264, so 32 us
    // are added.
    uint32_t forward = counter - ref_counter;
    uint32_t backward = ref_counter - counter;
    bool go_back;
    if (forward == backward) /* exactly half the range */
        go_back = counter > ref_counter;
    else
        go_back = backward < forward;
    *time = *ref_time;
    if (go_back)
        util_timespec_sub_us(time, backward);
    else
        util_timespec_add_us(time, forward);
}
