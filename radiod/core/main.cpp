/* Program entry of radiod: options, log, daemon, PID file, signals, core. */
#include <errno.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core.h"
#include "servicelog.h"
#include "daemon.h"
#include "log.h"
#include "process.h"
#include "string_vector.h"
#include "temperature.h"

#define PID_FILE "/var/run/lora/radiod.pid"
#define COOLDOWN_SECONDS 600

static const char usage_text[] =
    "The LoRa daemon\n"
    "Usage:\n"
    "  radiod [OPTION...] FILE...\n"
    "\n"
    "  -g, --gps GPS        Use the given GPS device.\n"
    "  -s, --serial SERIAL  Use the given serial number.\n"
    "  -f, --foreground     Do not run in background.\n"
    "  -v, --verbose        Turn on verbose output.\n"
    "                       This option can be used multiple times.\n"
    "      --version        Print version string and exit.\n"
    "  -h, --help           Print this help message and exit.\n";

static const util_signal signal_table[] = {
    {SIGINT, daemon_signal_handler},
    {SIGQUIT, daemon_signal_handler},
    {SIGTERM, daemon_signal_handler},
    {0, NULL},
};

/* The stop signals go to the entry thread alone, which only waits for the core (pthread_join is
 * not cut short by a signal): every thread of the core is created while they are blocked and
 * keeps that mask, so no worker's blocking call fails with EINTR when the daemon is told to stop. */
static void main_mask_stop_signals(int how)
{
    sigset_t set;
    sigemptyset(&set);
    for (const util_signal *s = signal_table; s->signal != 0; s++)
        sigaddset(&set, s->signal);
    int r = pthread_sigmask(how, &set, NULL);
    if (r != 0)
        LOG(LOG_WARNING, "Failed to mask stop signals: %s", strerror(r));
}

int main(int argc, char **argv)
{
    static const struct option options[] = {
        {"gps", required_argument, NULL, 'g'},
        {"serial", required_argument, NULL, 's'},
        {"foreground", no_argument, NULL, 'f'},
        {"verbose", no_argument, NULL, 'v'},
        {"version", no_argument, NULL, 'V'},
        {"help", no_argument, NULL, 'h'},
        {NULL, 0, NULL, 0},
    };
    bool foreground = false;
    unsigned verbosity = LOG_WARNING;
    const char *gps = NULL;
    uint32_t serial = 0;
    string_vector files;
    util_vector_init(&files);

    int opt;
    opterr = 0; /* the usage text is the whole answer to a bad option */
    while ((opt = getopt_long(argc, argv, "g:s:fhv", options, NULL)) != -1) {
        switch (opt) {
        case 'g':
            gps = optarg;
            break;
        case 's': {
            unsigned value;
            if (sscanf(optarg, "%x", &value) == 1)
                serial = value;
            break;
        }
        case 'f':
            foreground = true;
            break;
        case 'v':
            verbosity++;
            break;
        case 'V':
            fputs(RADIOD_VERSION_TEXT "\n", stdout);
            return 0;
        case 'h':
            fputs(usage_text, stdout);
            return 0;
        default:
            fputs(usage_text, stderr);
            return 1;
        }
    }
    for (int i = optind; i < argc; i++) {
        if (!util_vector_append_string(&files, argv[i])) {
            perror("Failed to allocate filename");
            util_vector_free(&files);
            return 1;
        }
    }
    if (files.count == 0) {
        fputs(usage_text, stderr);
        return 1;
    }

    // Under a service manager standard error may be the journal, which has the syslog line already.
    openlog("radiod", servicelog_options(LOG_PERROR | LOG_PID), LOG_LOCAL1);
    util_set_log_level(verbosity);

    if (!foreground) {
        int r = util_daemonize();
        if (r < 0) {
            LOG(LOG_CRIT, "Failed to daemonize");
            closelog();
            util_vector_free(&files);
            exit(1);
        }
        if (r > 0) {
            closelog();
            util_vector_free(&files);
            exit(0);
        }
    }

    int pid_fd = util_open_pid_file(PID_FILE);
    if (pid_fd < 0) {
        LOG(LOG_CRIT, "Failed to create PID file");
        closelog();
        util_vector_free(&files);
        exit(1);
    }

    int status = 0;
    int started = -1;
    core *c = NULL;
    if (util_handle_signals(signal_table) < 0) {
        LOG(LOG_CRIT, "Failed to handle signals");
        status = 1;
        goto teardown;
    }
    LOG(LOG_NOTICE, "Starting " RADIOD_VERSION_TEXT);
    main_mask_stop_signals(SIG_BLOCK);

    c = core_init(&files, gps, serial);
    if (!c) {
        LOG(LOG_CRIT, "Failed to initialize core");
        status = 1;
        goto teardown;
    }
    daemon_set_core(c);
    started = core_start(c);
    /* A signal that came while the core was built is delivered here. */
    main_mask_stop_signals(SIG_UNBLOCK);
    if (started < 0) {
        LOG(LOG_CRIT, "Failed to start core");
        status = 1;
        /* Threads that did start must end before the records they use are freed. */
        core_stop(c);
        core_join(c);
        goto teardown;
    }
    if (core_join(c) < 0) {
        LOG(LOG_CRIT, "Failed to join core");
        status = 1;
        goto teardown;
    }
    if (c->temperature && temperature_cooldown(c->temperature)) {
        LOG(LOG_INFO, "Starting maximum temperature cooldown");
        sleep(COOLDOWN_SECONDS);
    }

teardown:
    daemon_set_core(NULL);
    core_free(c);
    close(pid_fd);
    if (unlink(PID_FILE) < 0)
        LOG(LOG_WARNING, "Failed to remove PID file: %s: %s", PID_FILE, strerror(errno));
    closelog();
    util_vector_free(&files);
    return status;
}
