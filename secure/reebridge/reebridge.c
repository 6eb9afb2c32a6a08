/* reebridge: the secure end of the shared-memory channel, under the process name "ree". It waits
 * for the normal world's area, accepts it, and then serves in one loop the entries the normal
 * world posts on its ring and the messages of the secure-world services (reev3). */
#include "kernel.h"
#include "log.h"
#include "reev3.h"

#include <stdlib.h>

/* With a request in service the loop wakes this long after the first pass that saw it, to find
 * services that died holding one. */
#define REE_SWEEP_US 2000000ull

static const log_module ree_module = {"ree", 2, 0, 0xFFFFFFFF};
#define REE_LOG(level, ...) log_print(&ree_module, level, "reev3", __func__, __LINE__, __VA_ARGS__)
#define REE_ERROR(...) REE_LOG(&log_level_error, __VA_ARGS__)

static void ree_close(int status)
{
    REE_LOG(&log_level_banner, "Closing ree application... (%d)\n", status);
    exit(status);
}

int main(void)
{
    uint64_t self;
    int status = kernel_self(&self);
    if (status != 0)
        return status;
    REE_LOG(&log_level_banner, "Starting ree application... (pid=%#llx)\n", (unsigned long long)self);
    status = reev3_open();
    if (status != 0)
        ree_close(status);

    /* The kernel's clock as of the last message's delivery (or the deadline a time-out reached):
     * the sweep's deadline is measured from it, without a kernel call on every pass. */
    uint64_t now = 0, deadline = 0;
    status = kernel_uptime_us(&now);
    if (status != 0)
        REE_ERROR("LOOP - uptime failure (%d)\n", status);
    for (;;) {
        uint64_t timeout = KERNEL_NO_TIMEOUT;
        if (!reev3_busy()) {
            deadline = 0;
        } else {
            if (deadline == 0)
                deadline = now + REE_SWEEP_US;
            timeout = deadline > now ? deadline - now : 0;
        }
        kernel_message m;
        status = kernel_receive(KERNEL_ANY, &m, timeout);
        if (status == KERNEL_ETIMEDOUT) {
            reev3_sweep();
            now = deadline;
            deadline = 0;
            continue;
        }
        if (status != 0) {
            REE_ERROR("LOOP - receive_any failure (%d)\n", status);
            ree_close(status);
        }
        if (m.clock > now)
            now = m.clock;
        reev3_handle(&m);
    }
}
