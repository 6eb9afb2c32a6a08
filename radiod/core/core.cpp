#include "core.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "api.h"
#include "clock.h"
#include "config.h"
#include "control.h"
#include "fscan.h"
#include "temperature.h"

/* Held for the whole stop, so that a second caller returns only once the first has finished,
 * and so that no start sets running again after a stop began. One core per process. */
static pthread_mutex_t core_stop_mutex = PTHREAD_MUTEX_INITIALIZER;

core *core_new(uint32_t serial)
{
    core *c = (core *)calloc(1, sizeof(*c));
    if (!c) {
        LOG(LOG_ERR, "Failed to allocate core: %s", strerror(errno));
        return NULL;
    }
    c->gps_fd = -1;
    if (!(c->config = config_init())) {
        LOG(LOG_ERR, "Failed to initialize configuration");
        core_free(c);
        return NULL;
    }
    /* Set before any file is read, so that a file may override it. */
    c->config->beacon.gwid = serial & 0xffffff;
    return c;
}

static int core_parse_files(core *c, const string_vector *files)
{
    for (size_t i = 0; i < files->count; i++) {
        if (!util_vector_append_string(core_configuration_files(c->config->core), files->items[i])) {
            perror("Failed to allocate filename");
            return -1;
        }
        LOG(LOG_INFO, "Parsing configuration file: %s", files->items[i]);
        if (config_parse_file(c, files->items[i]) != 0) {
            LOG(LOG_ERR, "Failed to parse configuration file %s", files->items[i]);
            return -1;
        }
    }
    return 0;
}

int core_init_modules(core *c, const string_vector *files)
{
    if (!(c->api = api_init())) {
        LOG(LOG_ERR, "Failed to initialize API");
        return -1;
    }
    if (!(c->clock = clock_init())) {
        LOG(LOG_ERR, "Failed to initialize clock");
        return -1;
    }
    if (!(c->control = control_init())) {
        LOG(LOG_ERR, "Failed to initialize control");
        return -1;
    }
    if (!(c->fscan = fscan_init())) {
        LOG(LOG_ERR, "Failed to initialize fscan");
        return -1;
    }
    if (core_get_backend()->temperature && !(c->temperature = temperature_init())) {
        LOG(LOG_ERR, "Failed to initialize temperature");
        return -1;
    }
    if (!(c->statistic = (statistic *)calloc(1, sizeof(statistic)))) {
        LOG(LOG_ERR, "Failed to allocate statistic: %s", strerror(errno));
        return -1;
    }
    return core_parse_files(c, files);
}

int core_start_configuration(core *c)
{
    if (config_activate(c) < 0) {
        LOG(LOG_ERR, "Failed to apply configuration");
        return -1;
    }
    if (config_init_clone(c) < 0) {
        LOG(LOG_ERR, "Failed to initialize clone configuration");
        return -1;
    }
    return 0;
}

int core_start_modules(core *c)
{
    if (clock_start(c) < 0) {
        LOG(LOG_ERR, "Failed to start clock");
        return -1;
    }
    if (control_start(c) < 0) {
        LOG(LOG_ERR, "Failed to start ccontrol");
        return -1;
    }
    if (fscan_start(c) < 0) {
        LOG(LOG_ERR, "Failed to start fscan");
        return -1;
    }
    if (c->temperature && temperature_start(c) < 0) {
        LOG(LOG_ERR, "Failed to start temperature");
        return -1;
    }
    if (api_start(c) < 0) {
        LOG(LOG_ERR, "Failed to start API");
        return -1;
    }
    return 0;
}

int core_join_modules(core *c)
{
    if (api_join(c) < 0) {
        LOG(LOG_ERR, "Failed to join API threads");
        return -1;
    }
    if (temperature_join(c) < 0) {
        LOG(LOG_ERR, "Failed to join temperature threads");
        return -1;
    }
    if (fscan_join(c) < 0) {
        LOG(LOG_ERR, "Failed to join fscan threads");
        return -1;
    }
    if (control_join(c) < 0) {
        LOG(LOG_ERR, "Failed to join control threads");
        return -1;
    }
    if (clock_join(c) < 0) {
        LOG(LOG_ERR, "Failed to join clock threads");
        return -1;
    }
    return 0;
}

bool core_set_running(core *c)
{
    pthread_mutex_lock(&core_stop_mutex);
    bool run = api_is_running(c) != 0;
    if (run)
        c->running = true;
    pthread_mutex_unlock(&core_stop_mutex);
    return run;
}

void core_stop_modules(core *c)
{
    pthread_mutex_lock(&core_stop_mutex);
    c->running = false;
    api_stop(c);
    temperature_stop(c);
    fscan_stop(c);
    control_stop(c);
    clock_stop(c);
    pthread_mutex_unlock(&core_stop_mutex);
}

void core_free_modules(core *c)
{
    temperature_free(c);
    fscan_free(c);
    control_free(c);
    clock_free(c);
    config_free(c);
    config_free_clone(c);
    free(c->statistic);
    c->statistic = NULL;
    api_free(c);
}

/* ---- The lifecycle every back-end shares ---- */

static int core_start_threads(core *c, const core_backend *b)
{
    for (size_t i = 0; i < CORE_THREADS_MAX && b->threads[i].name; i++) {
        const core_thread_spec *spec = &b->threads[i];
        if (spec->wanted && !spec->wanted(c))
            continue;
        core_thread *t = &c->threads[c->thread_count];
        t->name = spec->name;
        if (pthread_create(&t->id, NULL, spec->run, c) != 0) {
            LOG(LOG_ERR, "Failed to start %s thread", spec->name);
            core_stop_modules(c);
            return -1;
        }
        t->started = true;
        c->thread_count++;
    }
    return 0;
}

int core_start(core *c)
{
    const core_backend *b = core_get_backend();
    if (core_start_configuration(c) < 0)
        return -1;
    if (b->start_hardware && b->start_hardware(c) < 0)
        return -1;
    c->concentrator_started = true;
    if (core_start_modules(c) < 0) {
        core_stop_modules(c);
        return -1;
    }
    /* A stop that came while the API started leaves the threads unstarted. */
    if (!core_set_running(c))
        return 0;
    if (core_start_threads(c, b) < 0)
        return -1;
    api_send_system_event(c, API_EVENT_STARTED);
    /* At the level the default mask shows: a daemon that the service manager starts again after
     * every committed change says once each time what runs. */
    char what[CORE_DESCRIPTION_MAX] = "";
    if (b->describe)
        b->describe(c, what, sizeof(what));
    LOG(LOG_WARNING, "Started %s%s%s", RADIOD_VERSION_TEXT, what[0] ? ": " : "", what);
    return 0;
}

int core_join(core *c)
{
    for (size_t i = c->thread_count; i-- > 0;) {
        core_thread *t = &c->threads[i];
        if (!t->started)
            continue;
        if (pthread_join(t->id, NULL) != 0) {
            LOG(LOG_ERR, "Failed to join %s thread", t->name);
            return -1;
        }
        t->started = false;
    }
    if (core_join_modules(c) < 0)
        return -1;
    /* Nothing uses the hardware any more: it stops now, not after a cool-down the entry may
     * still wait (with the boards running, an over-heated board would keep heating). */
    const core_backend *b = core_get_backend();
    if (b->stop_hardware && c->concentrator_started) {
        b->stop_hardware(c);
        c->concentrator_started = false;
    }
    return 0;
}

void core_stop(core *c)
{
    if (c)
        core_stop_modules(c);
}

void core_free(core *c)
{
    if (!c)
        return;
    const core_backend *b = core_get_backend();
    /* No thread may outlive the records: whatever still runs is stopped and
     * joined first (both are no-ops once done). */
    core_stop_modules(c);
    core_join(c);
    /* A commit window still open ends with the daemon. */
    c->commit_pending = false;
    config_join_commit();
    if (b->release_hardware)
        b->release_hardware(c);
    c->concentrator_started = false;
    core_free_modules(c);
    free(c);
}
