/* Frequency-scan hooks of the small-cell back-end: one receiver, the sniffer. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "core.h"
#include "core_config.h"
#include "log.h"
#include "loragw_lbt.h"
#include "sx1272.h"

#define FSCAN_CORE_RECEIVERS 1
#define FSCAN_CORE_BANDWIDTH_HZ 200000
#define FSCAN_CORE_BITRATE 1000

// Shared by the open, close and RSSI functions: null means no device is open, so readings fail
// until an open succeeds.
static sx1272_device *sniffer;

void *fscan_core_init(void)
{
    // The single zeroed byte holds no state; it only gives the caller a non-null context, leaving
    // null to mean failure.
    void *context = calloc(1, 1);
    if (!context)
        LOG(LOG_ERR, "Failed to allocate fscan core: %s", strerror(errno));
    return context;
}

void fscan_core_free(core *c)
{
    free(fscan_core_state(c));
}

int fscan_core_get_receivers(core *c, uint32_t *count)
{
    (void)c;
    *count = FSCAN_CORE_RECEIVERS;
    return 0;
}

int fscan_core_is_busy(uint32_t receiver)
{
    (void)receiver;
    // Follows the LBT setting alone, so an already open sniffer is not reported as busy.
    return lbt_is_enabled() ? 1 : 0;
}

int fscan_core_open(uint32_t receiver)
{
    (void)receiver;
    if (lbt_is_enabled()) {
        LOG(LOG_NOTICE, "LBT is enabled, no frequency scan available");
        return -1;
    }
    sniffer = sx1272_open(FSCAN_CORE_BANDWIDTH_HZ, FSCAN_CORE_BITRATE);
    if (!sniffer) {
        LOG(LOG_ERR, "Failed to open sx1272 device");
        return -1;
    }
    return 0;
}

void fscan_core_close(uint32_t receiver)
{
    (void)receiver;
    // The null test makes a repeated close, or one after a failed open, do nothing.
    if (sniffer) {
        sniffer->close(sniffer);
        sniffer = NULL;
    }
}

int fscan_core_get_rssi(float *sample, core *c, uint32_t receiver, uint32_t frequency)
{
    if (receiver != 0) {
        LOG(LOG_ERR, "Invalid receiver id %u", receiver);
        return -1;
    }
    if (!sniffer) {
        LOG(LOG_ERR, "Failed to get rssi at frequency %lu", (unsigned long)frequency);
        return -1;
    }
    // Tuning comes first so that the reading belongs to the requested frequency; on any failure
    // *sample stays unwritten.
    if (sniffer->set_frequency(sniffer, frequency) != 0) {
        LOG(LOG_ERR, "Failed to update frequency to %lu", (unsigned long)frequency);
        return -1;
    }
    // Each raw unit lowers the result by 0.5 from the configured offset: raw 200 with offset 0
    // gives -100.0.
    uint8_t raw;
    if (sniffer->get_rssi(sniffer, 1, &raw) != 0) {
        LOG(LOG_ERR, "Failed to get rssi at frequency %lu", (unsigned long)frequency);
        return -1;
    }
    *sample = c->config->core->sniffer_rssi_offset - (float)raw / 2.0f;
    return 0;
}
