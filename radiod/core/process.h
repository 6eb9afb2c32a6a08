/*
 * Small helpers shared by the daemon core and the back-ends: logging with the
 * level prefix, time arithmetic, sleeps, the concentrator counter mapping, the
 * debug hex dump, a growing text and a list of owned texts.
 */
#ifndef RADIOD_UTILS_H
#define RADIOD_UTILS_H

#include <stddef.h>
#include <stdint.h>
#include <syslog.h>
#include <time.h>

/* Every message carries its own syslog level as a "<n> " prefix, so that the
 * copy on standard error shows it too. */
#define LOG(level, fmt, ...) syslog((level), "<%u> " fmt, (unsigned)(level), ##__VA_ARGS__)

typedef struct string_vector {
    char **items;
    size_t count;
} string_vector;

/* Time arithmetic on {seconds, nanoseconds}. */
void util_timespec_add_ns(struct timespec *t, uint32_t n);
void util_timespec_add_us(struct timespec *t, uint32_t n);
void util_timespec_add_ms(struct timespec *t, uint32_t n);
void util_timespec_add_s(struct timespec *t, uint32_t n);
void util_timespec_sub_ns(struct timespec *t, uint32_t n);
void util_timespec_sub_us(struct timespec *t, uint32_t n);
void util_timespec_sub_ms(struct timespec *t, uint32_t n);
void util_timespec_sub_s(struct timespec *t, uint32_t n);
int32_t util_timespec_diff_ns(const struct timespec *a, const struct timespec *b);
int64_t util_timespec_diff_us(const struct timespec *a, const struct timespec *b);
int64_t util_timespec_diff_ms(const struct timespec *a, const struct timespec *b);
int64_t util_timespec_diff_s(const struct timespec *a, const struct timespec *b);

/* Sleeps on CLOCK_MONOTONIC: 0, EINTR (4) when a signal interrupted, -1. */
int util_sleep_ns(uint32_t n);
int util_sleep_us(uint32_t n);
int util_sleep_ms(uint32_t n);

/* Mapping between the 32-bit microsecond concentrator counter and time. */
void util_time_to_counter(const struct timespec *ref_time, uint32_t ref_counter,
                          const struct timespec *time, uint32_t *counter);
void util_counter_to_time(uint32_t ref_counter, const struct timespec *ref_time,
                          uint32_t counter, struct timespec *time);

/* Sets the syslog mask to every level up to level (at most debug) and keeps
 * a copy that the hot paths test without taking syslog's lock. */
void util_set_log_level(unsigned level);
/* Debug dump of bytes; costs one mask test when debug is not logged. */
void util_hex_dump(const void *data, size_t size, const char *label, unsigned width);

/* Appends formatted text to a heap text (null = empty); new length or -1. */
int util_append_printf(char **text, const char *format, ...) __attribute__((format(printf, 2, 3)));

void util_vector_init(string_vector *v);
char *util_vector_append(string_vector *v, const void *data, size_t n);
char *util_vector_append_string(string_vector *v, const char *text);
void util_vector_free(string_vector *v);

/* Entry helpers */
int util_daemonize(void);
typedef struct util_signal {
    int signal;
    void (*handler)(int);
} util_signal;
int util_handle_signals(const util_signal *table);
int util_open_pid_file(const char *path);

#endif
