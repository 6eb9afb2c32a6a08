/*
 * Builds one diagnostics line in a buffer and hands it to the console as a single write followed
 * by a flush. log_print wraps its arguments for log_vprint, which filters by threshold, has
 * log_format assemble the parts and sends the result. The appending helpers share a running length
 * that stays below the capacity, so a part that does not fit is cut instead of overflowing. A
 * failed assertion bypasses modules and levels and ends the process.
 */
#include "log.h"

#include <stdio.h>
#include <stdlib.h>

#define ESC "\x1b"
#define LOG_TRAILER ESC "[0m"

const log_level log_level_banner = {0, ESC "[1;32m", "   ", LOG_TRAILER};
const log_level log_level_error = {2, ESC "[0;1;31m", "!!!", LOG_TRAILER};
const log_level log_level_warning = {5, ESC "[0;1;33m", "/!\\", LOG_TRAILER};
const log_level log_level_info = {10, ESC "[0;1;32m", "   ", LOG_TRAILER};

/* Masks hold 32 levels; a higher level number has no bit and so gets neither extra field. */
static int log_mask_has(uint32_t mask, uint32_t level)
{
    /* The range test comes first because shifting a 32-bit value by 32 or more is undefined in C. */
    return level < 32 && (mask >> level) & 1u;
}

/* Appends to out at *used; on truncation *used stops at the terminator so later parts are cut. */
static void log_append(char *out, size_t capacity, size_t *used, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
/* vsnprintf returns the length it wanted, not what fitted. With capacity 10 and *used 6, a text of
   8 writes 3 characters and the terminator, and *used becomes 9; from then on the first test drops
   later parts. */
static void log_vappend(char *out, size_t capacity, size_t *used, const char *format, va_list args)
{
    if (*used + 1 >= capacity)
        return;
    int n = vsnprintf(out + *used, capacity - *used, format, args);
    if (n < 0)
        return;
    *used += (size_t)n < capacity - *used ? (size_t)n : capacity - *used - 1;
}

static void log_append(char *out, size_t capacity, size_t *used, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_vappend(out, capacity, used, format, args);
    va_end(args);
}

size_t log_format(char *out, size_t capacity, uint64_t uptime_us, const log_module *module,
                  const log_level *level, const char *file, const char *function, unsigned line,
                  const char *format, va_list args)
{
    size_t used = 0;
    out[0] = '\0';
    if (module->threshold < level->number)
        return 0;
    char stamp[32] = "";
    /* Seconds wrap at 10000 to keep the stamp's width: 12345678901 microseconds give
       [2345.678901]. */
    if (log_mask_has(module->timestamp_mask, level->number))
        snprintf(stamp, sizeof stamp, "[%4llu.%06llu]",
                 (unsigned long long)(uptime_us / 1000000u % 10000u),
                 (unsigned long long)(uptime_us % 1000000u));
    /* Room for the padded or cut name, two brackets and the terminator. */
    char name[LOG_MODULE_NAME_WIDTH + 3];
    snprintf(name, sizeof name, "[%-*.*s]", LOG_MODULE_NAME_WIDTH, LOG_MODULE_NAME_WIDTH,
             module->name);
    if (log_mask_has(module->location_mask, level->number))
        log_append(out, capacity, &used, "%s%s%s %s %s:%u(%s): ", level->colour, name, stamp,
                   level->tag, file, line, function);
    else
        log_append(out, capacity, &used, "%s%s%s %s ", level->colour, name, stamp, level->tag);
    log_vappend(out, capacity, &used, format, args);
    log_append(out, capacity, &used, "%s", level->trailer);
    return used;
}

void log_vprint(const log_module *module, const log_level *level, const char *file,
                const char *function, unsigned line, const char *format, va_list args)
{
    /* Filtering here as well spares the uptime read and the console calls for a line that
       log_format would leave empty. */
    if (module->threshold < level->number)
        return;
    char text[LOG_LINE_MAX];
    size_t length = log_format(text, sizeof text, log_uptime_us(), module, level, file, function,
                               line, format, args);
    log_console_write(text, length);
    log_console_flush();
}

void log_print(const log_module *module, const log_level *level, const char *file,
               const char *function, unsigned line, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_vprint(module, level, file, function, line, format, args);
    va_end(args);
}

void log_assert_fail(const char *file, const char *function, unsigned line,
                     const char *expression)
{
    char text[LOG_LINE_MAX];
    int n = snprintf(text, sizeof text, "ASSERT: in file \"%s\":%s <%u> : %s\n", file, function,
                     line, expression);
    /* snprintf's result may exceed the buffer: of 1500 wanted characters, the 1023 that were kept
       are sent. */
    if (n > 0)
        log_console_write(text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
    log_console_flush();
    exit(1);
}
