/*
 * Preload stand-in for a kernel whose TAI offset the time daemon has set:
 * CLOCK_TAI reads as CLOCK_REALTIME plus TAIOFFSET_SECONDS (default 37).
 * Only CLOCK_TAI is touched; every other clock goes straight to the C library.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <time.h>

#define TAIOFFSET_DEFAULT 37

typedef int (*clock_gettime_fn)(clockid_t, struct timespec *);

static long taioffset_seconds(void)
{
    const char *text = getenv("TAIOFFSET_SECONDS");
    if (!text || !*text)
        return TAIOFFSET_DEFAULT;
    char *end = NULL;
    long value = strtol(text, &end, 10);
    return (end && *end == '\0') ? value : TAIOFFSET_DEFAULT;
}

int clock_gettime(clockid_t clock, struct timespec *t)
{
    static clock_gettime_fn next;
    if (!next)
        next = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    if (clock != CLOCK_TAI)
        return next(clock, t);
    int r = next(CLOCK_REALTIME, t);
    if (r == 0)
        t->tv_sec += taioffset_seconds();
    return r;
}
