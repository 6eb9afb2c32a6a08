#include "core_null.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "convert.h"
#include "core_config.h"

/* The scan hooks carry no core; the one core of the process is kept here. */
static std::atomic<core *> null_core{nullptr};
static std::atomic<bool> null_receiver_open[CORE_NULL_SCAN_RECEIVERS];
static int null_clock_state;
static int null_fscan_state;

/* ---- configuration: parsed by the board model, corrected here as the HAL would be handed it ---- */

/* Nothing here refuses a configuration: this back-end drives no hardware, and starts with
 * whatever it parsed. */
int core_check_configuration(core *c, const config *cfg)
{
    (void)c;
    return cfg != NULL && cfg->core != NULL ? 0 : -1;
}

int core_apply_configuration(core *c)
{
    /* Without hardware the active configuration is only corrected as the
     * concentrator would be handed it. */
    core_config *cc = c->config->core;
    cc->sniffer_rssi_offset = (float)((double)(float)(cc->sniffer_rssi_offset - cc->antenna_gain) + cc->insertion_loss);
    cc->lbt.rssi_offset = (int8_t)(int32_t)cc->sniffer_rssi_offset;
    for (int r = 0; r < LGW_RF_CHAIN_NB; r++) {
        cc->rxrf[r].rssi_offset =
            (float)((double)(float)(cc->rxrf[r].rssi_offset - cc->antenna_gain) + cc->insertion_loss);
        cc->rxrf[r].rssi_calib_offset = (float)cc->lora_vs_gfsk_rssi_offset;
    }
    return 0;
}

/* ---- threads ---- */

static void *null_uplink_thread(void *arg)
{
    core *c = (core *)arg;
    while (c->running) {
        /* Nothing is ever received: the poll finds an empty FIFO. */
        api_send_uplinks(c, NULL, 0);
        util_sleep_ms(CORE_NULL_UPLINK_IDLE_MS);
    }
    return NULL;
}

static void *null_downlink_thread(void *arg)
{
    core *c = (core *)arg;
    while (c->running) {
        tx_packet packet;
        jit_packet_type type;
        if (api_receive_downlink(c, &packet, &type) < 0)
            continue;
        c->statistic->downlink_requested++;
        /* No transmitter: every valid request ends as a failed transmission. */
        api_send_transmission_status(c, &packet, DOWNLINK_TX_FAILED);
    }
    return NULL;
}

/* ---- lifecycle ---- */

core *core_init(const string_vector *files, const char *gps_device, uint32_t serial)
{
    core *c = core_new(serial);
    if (!c)
        return NULL;
    null_core = c;
    if (core_init_modules(c, files) < 0) {
        core_free(c);
        return NULL;
    }
    if (gps_device) {
        int n = snprintf(c->gps_device, sizeof(c->gps_device), "%s", gps_device);
        if (n < 0 || (size_t)n >= sizeof(c->gps_device)) {
            LOG(LOG_ERR, "Failed to initialize GPS");
            core_free(c);
            return NULL;
        }
        c->gps_fd = open(gps_device, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (c->gps_fd < 0) {
            LOG(LOG_ERR, "Failed to initialize GPS");
            core_free(c);
            return NULL;
        }
        c->gps_enabled = true;
    }
    return c;
}

static void null_release_hardware(core *c)
{
    if (c->gps_fd >= 0)
        close(c->gps_fd);
    null_core = nullptr;
}

const core_backend *core_get_backend(void)
{
    /* No hardware to start; the GPS device is only opened. */
    static const core_backend backend = {
        NULL, null_release_hardware, {{"downlink", null_downlink_thread, NULL}, {"uplink", null_uplink_thread, NULL}}, false, NULL,
        NULL};
    return &backend;
}

void core_get_versions(statistic *s)
{
    s->has_version_fpga = false;
    s->has_version_dsp = false;
    snprintf(s->version_hal, sizeof(s->version_hal), "%s", CORE_NULL_HAL_VERSION);
    s->has_version_hal = true;
}

/* ---- clock core: no concentrator counter to pair ---- */

void *clock_core_init(void) { return &null_clock_state; }
int clock_core_start(core *c) { (void)c; return 0; }
int clock_core_join(core *c) { (void)c; return 0; }
void clock_core_stop(core *c) { (void)c; }
void clock_core_free(core *c) { (void)c; }
bool clock_core_tai_valid(core *c) { (void)c; return false; }

int clock_core_counter_to_tai(core *c, uint32_t counter, struct timespec *time)
{
    (void)c; (void)counter; (void)time;
    return -1;
}

int clock_core_counter_to_utc(core *c, uint32_t counter, struct timespec *time)
{
    (void)c; (void)counter; (void)time;
    return -1;
}

int clock_core_tai_to_counter(core *c, const struct timespec *tai, uint32_t *counter)
{
    (void)c; (void)tai; (void)counter;
    return -1;
}

int clock_core_gps_to_counter(core *c, const struct timespec *gps, uint32_t *counter)
{
    (void)c; (void)gps; (void)counter;
    return -1;
}

/* ---- scan core: one receiver that hears only the noise floor ---- */

void *fscan_core_init(void) { return &null_fscan_state; }

int fscan_core_get_receivers(core *c, uint32_t *count)
{
    (void)c;
    *count = CORE_NULL_SCAN_RECEIVERS;
    return 0;
}

int fscan_core_open(uint32_t receiver)
{
    if (receiver >= CORE_NULL_SCAN_RECEIVERS)
        return -1;
    null_receiver_open[receiver] = true;
    return 0;
}

void fscan_core_close(uint32_t receiver)
{
    if (receiver < CORE_NULL_SCAN_RECEIVERS)
        null_receiver_open[receiver] = false;
}

void fscan_core_free(core *c) { (void)c; }

int fscan_core_is_busy(uint32_t receiver)
{
    (void)receiver;
    core *c = null_core.load();
    /* Listen-before-talk owns the sniffer when it is enabled. */
    return c && c->config && c->config->core->lbt.enable ? 1 : 0;
}

float core_null_rssi(uint32_t frequency)
{
    return CORE_NULL_RSSI_FLOOR + (float)(frequency % 1000000u) / 1000000.0f;
}

int fscan_core_get_rssi(float *sample, core *c, uint32_t receiver, uint32_t frequency)
{
    (void)c;
    if (receiver >= CORE_NULL_SCAN_RECEIVERS || !null_receiver_open[receiver]) {
        LOG(LOG_ERR, "Scan receiver %u is not open", receiver);
        return -1;
    }
    *sample = core_null_rssi(frequency);
    return 0;
}

/* ---- just-in-time queue: nothing is ever queued ---- */

int jit_enqueue(core *c, struct jit_queue *queue, tx_packet *packet, jit_packet_type type)
{
    (void)c; (void)queue; (void)packet; (void)type;
    return DOWNLINK_TX_FAILED;
}

unsigned jit_queue_beacon_count(struct jit_queue *queue)
{
    (void)queue;
    return 0;
}
