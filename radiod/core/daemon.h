/*
 * The process-wide reference to the core, the stop request raised by signals
 * and the one operation that stops the daemon from anywhere.
 */
#ifndef RADIOD_DAEMON_H
#define RADIOD_DAEMON_H

#include <stdbool.h>

#include "core.h"

/* Publishes the core built by core_init (null before and after). */
void daemon_set_core(core *c);
void daemon_signal_handler(int signal);
/* A stop signal arrived, possibly before the core existed. */
bool daemon_stop_requested(void);

#endif
