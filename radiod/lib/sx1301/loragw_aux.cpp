#include "loragw_aux.h"

#include <errno.h>
#include <time.h>

void wait_ms(unsigned long ms)
{
    if (ms == 0)
        return;
    struct timespec t;
    t.tv_sec = (time_t)(ms / 1000);
    t.tv_nsec = (long)(ms % 1000) * 1000000L;
    /* A relative sleep resumes with the time left when a signal interrupts it. */
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) == EINTR) {
    }
}
