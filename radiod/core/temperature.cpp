/*
 * Runs a thread that checks the temperature about once a minute and stops the core when a check
 * returns a negative value. The thread polls the atomic running flag, which temperature_start sets
 * and temperature_stop clears. The thread uses the object until it ends, so the order is stop,
 * join, then free.
 */
#include "temperature.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#define TEMPERATURE_WARMUP_CHECKS 5
#define TEMPERATURE_STEP_MS 200
#define TEMPERATURE_PERIOD_STEPS 300 /* 60 s */

temperature *temperature_init(void)
{
    temperature *t = (temperature *)calloc(1, sizeof(*t));
    if (!t) {
        LOG(LOG_ERR, "Failed to allocate temperature: %s", strerror(errno));
        return NULL;
    }
    t->state = temperature_core_init();
    if (!t->state) {
        free(t);
        return NULL;
    }
    return t;
}

static void *temperature_thread(void *arg)
{
    core *c = (core *)arg;
    temperature *t = c->temperature;
    /* The first readings of the sensors are unreliable while the hardware starts. */
    for (int i = 0; t->running && (i < TEMPERATURE_WARMUP_CHECKS || !c->running); i++) {
        // The result is ignored here. Five checks 200 ms apart take about a second, and the loop
        // goes on for as long as the core is not yet running.
        temperature_core_check(c);
        util_sleep_ms(TEMPERATURE_STEP_MS);
    }
    while (t->running) {
        if (temperature_core_check(c) < 0) {
            LOG(LOG_WARNING, "Maximum temperature reached");
            // Set before core_stop, so that code reacting to the stop can already see the reason
            // through temperature_cooldown.
            t->cooldown = true;
            core_stop(c);
        }
        // The minute is slept in 200 ms slices so that a stop is noticed within about one slice.
        for (int i = 0; i < TEMPERATURE_PERIOD_STEPS && t->running; i++)
            util_sleep_ms(TEMPERATURE_STEP_MS);
    }
    return NULL;
}

int temperature_start(core *c)
{
    temperature *t = c->temperature;
    // Must precede pthread_create: a thread that found the flag false would leave both loops at
    // once.
    t->running = true;
    if (pthread_create(&t->thread, NULL, temperature_thread, c) != 0) {
        t->running = false;
        LOG(LOG_ERR, "Failed to start temperature validation thread");
        return -1;
    }
    t->thread_started = true;
    return 0;
}

int temperature_join(core *c)
{
    temperature *t = c ? c->temperature : NULL;
    // A thread that was not started, or was already joined, counts as success, so joining twice is
    // harmless.
    if (!t || !t->thread_started)
        return 0;
    if (pthread_join(t->thread, NULL) != 0) {
        LOG(LOG_ERR, "Failed to join temperature validation thread");
        return -1;
    }
    t->thread_started = false;
    return 0;
}

void temperature_stop(core *c)
{
    if (c && c->temperature)
        c->temperature->running = false;
}

void temperature_free(core *c)
{
    if (!c || !c->temperature)
        return;
    // This call takes the core, so it has to run while c->temperature is still attached.
    temperature_core_free(c);
    c->temperature->state = NULL;
    free(c->temperature);
    c->temperature = NULL;
}

bool temperature_cooldown(const temperature *t)
{
    return t && t->cooldown;
}

void *temperature_core_state(const core *c)
{
    return c && c->temperature ? c->temperature->state : NULL;
}
