/* log: the one diagnostics line of every secure-world program.
 *
 * A line is: colour, "[module      ]", optional "[ssss.uuuuuu]" uptime stamp, tag, blank,
 * optional "file:line(function): ", the message, the level's trailer. It goes to the program's
 * console (log_console_write, provided by the runtime below this module) and is flushed there.
 * Single-threaded like the programs that use it. */
#ifndef SECURE_LOG_H
#define SECURE_LOG_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One per source unit, static. A line prints when threshold >= level number. */
typedef struct log_module {
    const char *name;
    uint32_t threshold;
    uint32_t location_mask;  /* bit n: print file, line and function at level n */
    uint32_t timestamp_mask; /* bit n: print the uptime stamp at level n */
} log_module;

typedef struct log_level {
    uint32_t number;
    const char *colour;
    const char *tag;
    const char *trailer;
} log_level;

extern const log_level log_level_banner;  /* 0 */
extern const log_level log_level_error;   /* 2 */
extern const log_level log_level_warning; /* 5 */
extern const log_level log_level_info;    /* 10 */

#define LOG_MODULE_NAME_WIDTH 12
/* Longest line log_format writes; a longer message is cut there (the console splits anyway). */
#define LOG_LINE_MAX 1024

/* Writes one formatted line to the console and flushes it; nothing when the module's threshold
 * is below the level. No result: a failed console write is dropped. */
void log_print(const log_module *module, const log_level *level, const char *file,
               const char *function, unsigned line, const char *format, ...)
    __attribute__((format(printf, 6, 7)));
void log_vprint(const log_module *module, const log_level *level, const char *file,
                const char *function, unsigned line, const char *format, va_list args);

/* The line log_print would write at uptime_us (microseconds), into out (capacity > 0, always
 * terminated). Returns its length, 0 when the level is filtered out. */
size_t log_format(char *out, size_t capacity, uint64_t uptime_us, const log_module *module,
                  const log_level *level, const char *file, const char *function, unsigned line,
                  const char *format, va_list args);

/* One line at the place of the failure, with that place. */
#define LOG_ERROR(module, ...) \
    log_print((module), &log_level_error, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define LOG_WARNING(module, ...) \
    log_print((module), &log_level_warning, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define LOG_INFO(module, ...) \
    log_print((module), &log_level_info, __FILE__, __func__, __LINE__, __VA_ARGS__)

/* Prints the assertion line and ends the process with status 1. */
void log_assert_fail(const char *file, const char *function, unsigned line,
                     const char *expression) __attribute__((noreturn));
#define LOG_ASSERT(e) ((e) ? (void)0 : log_assert_fail(__FILE__, __func__, __LINE__, #e))

/* Provided by the runtime below: the uptime in microseconds (0 when it cannot be read), and the
 * console, which takes bytes and sends what it holds when flushed. */
uint64_t log_uptime_us(void);
void log_console_write(const char *bytes, size_t length);
void log_console_flush(void);

#ifdef __cplusplus
}
#endif
#endif
