/* Control service: carries the stop request of the signal handler to an ordinary thread. */
#ifndef RADIOD_CONTROL_H
#define RADIOD_CONTROL_H

#include <pthread.h>
#include <signal.h>
#include <stdbool.h>

#include <atomic>

#include "core.h"

typedef struct control {
    std::atomic<bool> running;
    pthread_t thread;
    bool thread_started;
    std::atomic<bool> stop_request; /* lock-free: set by the signal handler */
} control;

control *control_init(void);
int control_start(core *c);
int control_join(core *c);
void control_stop(core *c);
void control_free(core *c);
/* Async-signal-safe. */
void control_request_stop(control *ctl);

#endif
