#include "daemon.h"

#include <signal.h>

#include <atomic>

#include "control.h"

static std::atomic<core *> daemon_core{nullptr};
/* Kept outside the core so that a signal arriving before core_init has
 * returned is honoured once the control thread runs. */
static std::atomic<bool> daemon_stop_flag{false};

static_assert(std::atomic<core *>::is_always_lock_free, "signal handler reads the core reference");
static_assert(std::atomic<bool>::is_always_lock_free, "signal handler sets the stop flags");

void daemon_set_core(core *c)
{
    daemon_core.store(c);
}

void daemon_stop(void)
{
    LOG(LOG_NOTICE, "Stopping radiod");
    core *c = daemon_core.load();
    if (c)
        core_stop(c);
}

void daemon_signal_handler(int signal)
{
    if (signal != SIGINT && signal != SIGQUIT && signal != SIGTERM)
        return;
    daemon_stop_flag = true;
    core *c = daemon_core.load();
    if (c)
        control_request_stop(c->control);
}

bool daemon_stop_requested(void)
{
    return daemon_stop_flag;
}
