/*
 * Runs a thread that polls for a stop request and then calls core_stop from ordinary thread
 * context. That call reaches control_stop, which clears running and so ends the polling loop
 * itself. Joining is left to another thread, and must precede control_free because the loop reads
 * the record.
 */
#include "control.h"

#include <stdlib.h>

#include "daemon.h"

#define CONTROL_WAIT_STEPS 5
#define CONTROL_WAIT_MS 200

control *control_init(void)
{
    control *ctl = (control *)calloc(1, sizeof(*ctl));
    if (!ctl) {
        LOG(LOG_ERR, "Failed to allocate control");
        return NULL;
    }
    return ctl;
}

void control_request_stop(control *ctl)
{
    if (ctl)
        ctl->stop_request = true;
}

static void *control_thread(void *arg)
{
    core *c = (core *)arg;
    control *ctl = c->control;
    while (ctl->running) {
        if (ctl->stop_request || daemon_stop_requested()) {
            LOG(LOG_WARNING, "radiod stop is requested");
            core_stop(c);
        }
        // Requests are polled about once a second (5 x 200 ms), but running is rechecked every 200
        // ms to keep a join short.
        for (int i = 0; i < CONTROL_WAIT_STEPS && ctl->running; i++)
            util_sleep_ms(CONTROL_WAIT_MS);
    }
    return NULL;
}

int control_start(core *c)
{
    control *ctl = c->control;
    // Set before the thread exists, which would otherwise see false and exit at once.
    ctl->running = true;
    if (pthread_create(&ctl->thread, NULL, control_thread, c) != 0) {
        ctl->running = false;
        LOG(LOG_ERR, "Failed to start control thread");
        return -1;
    }
    ctl->thread_started = true;
    return 0;
}

int control_join(core *c)
{
    control *ctl = c ? c->control : NULL;
    // Makes a join before any start, or a repeated one, a harmless success.
    if (!ctl || !ctl->thread_started)
        return 0;
    if (pthread_join(ctl->thread, NULL) != 0) {
        LOG(LOG_ERR, "Failed to join control thread");
        return -1;
    }
    ctl->thread_started = false;
    return 0;
}

void control_stop(core *c)
{
    if (c && c->control)
        c->control->running = false;
}

void control_free(core *c)
{
    if (!c)
        return;
    free(c->control);
    c->control = NULL;
}
