/*
 * Sets the syslog mask together with an atomic flag that tells callers whether debug lines pass.
 */
#include "log.h"

#include <atomic>

// Starts true because syslog's initial mask lets every level through.
static std::atomic<bool> util_debug_level{true};

void util_set_log_level(unsigned level)
{
    if (level > LOG_DEBUG)
        level = LOG_DEBUG;
    setlogmask(LOG_UPTO((int)level));
    util_debug_level.store(level >= LOG_DEBUG, std::memory_order_relaxed);
}

bool util_debug_logged(void)
{
    return util_debug_level.load(std::memory_order_relaxed);
}
