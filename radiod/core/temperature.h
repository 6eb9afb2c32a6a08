/* Temperature supervision: stops the daemon when the radio hardware is too hot. */
#ifndef RADIOD_TEMPERATURE_H
#define RADIOD_TEMPERATURE_H

#include <pthread.h>
#include <stdbool.h>

#include <atomic>

#include "core.h"

typedef struct temperature {
    void *state;
    std::atomic<bool> running;
    pthread_t thread;
    bool thread_started;
    std::atomic<bool> cooldown;
} temperature;

temperature *temperature_init(void);
int temperature_start(core *c);
int temperature_join(core *c);
void temperature_stop(core *c);
void temperature_free(core *c);
bool temperature_cooldown(const temperature *t);

#endif
