/*
 * Logging of radiod and the libraries below it: syslog with the level as a prefix, and the log
 * level that the hot paths test without taking syslog's lock.
 */
#ifndef RADIOD_LOG_H
#define RADIOD_LOG_H

#include <stdbool.h>
#include <syslog.h>

/* Every message carries its own syslog level as a "<n> " prefix, so that the
 * copy on standard error shows it too. */
#define LOG(level, fmt, ...) syslog((level), "<%u> " fmt, (unsigned)(level), ##__VA_ARGS__)

/* Sets the syslog mask to every level up to level (at most debug) and keeps
 * a copy that the hot paths test without taking syslog's lock. */
void util_set_log_level(unsigned level);
/* Debug lines pass the mask: one relaxed load. */
bool util_debug_logged(void);

#endif
