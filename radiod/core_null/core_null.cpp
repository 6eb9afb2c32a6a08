#include "core_null.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "api.h"
#include "clock.h"
#include "config.h"
#include "control.h"
#include "convert.h"
#include "fscan.h"
#include "temperature.h"

/* The scan hooks carry no core; the one core of the process is kept here. */
static std::atomic<core *> null_core{nullptr};
static std::atomic<bool> null_receiver_open[CORE_NULL_SCAN_RECEIVERS];
static int null_clock_state;
static int null_fscan_state;
static int null_temperature_state;

/* ---- configuration ---- */

core_config *core_init_configuration(void)
{
    core_config *cc = (core_config *)calloc(1, sizeof(*cc));
    if (!cc) {
        LOG(LOG_ERR, "Failed to allocate core configuration: %s", strerror(errno));
        return NULL;
    }
    util_vector_init(&cc->files);
    cc->board.clksrc = 1;
    for (int i = 0; i < TX_GAIN_LUT_SIZE_MAX; i++)
        cc->tx_gains.lut[i].dac_gain = 3;
    for (int r = 0; r < LGW_RF_CHAIN_NB; r++) {
        cc->rxrf[r].type = LGW_RADIO_TYPE_SX1257;
        cc->rxrf[r].tx_notch_freq = 129000;
    }
    return cc;
}

/* Nothing here refuses a configuration: this back-end drives no hardware, and starts with
 * whatever it parsed. */
int core_check_configuration(core *c, const config *cfg)
{
    (void)c;
    return cfg != NULL && cfg->core != NULL ? 0 : -1;
}

void core_free_configuration(config *cfg)
{
    if (!cfg || !cfg->core)
        return;
    util_vector_free(&cfg->core->files);
    free(cfg->core);
    cfg->core = NULL;
}

static uint32_t null_unsigned(double v)
{
    if (!(v > 0))
        return 0;
    return v >= 4294967295.0 ? 4294967295u : (uint32_t)v;
}

static int32_t null_signed(double v)
{
    if (v != v)
        return 0;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return v >= 2147483647.0 ? INT32_MAX : (int32_t)v;
}

static const config_json *null_member(const config_json &o, const char *key)
{
    if (!o.is_object())
        return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

static bool null_number(const config_json &o, const char *key, double *out)
{
    const config_json *v = null_member(o, key);
    if (!v)
        return false;
    if (!v->is_number()) {
        LOG(LOG_WARNING, "Wrong data type for \"%s\"", key);
        return false;
    }
    *out = v->get<double>();
    LOG(LOG_DEBUG, "Value \"%s\" configured to: %.10g", key, *out);
    return true;
}

static bool null_boolean(const config_json &o, const char *key, bool *out)
{
    const config_json *v = null_member(o, key);
    if (!v)
        return false;
    if (!v->is_boolean()) {
        LOG(LOG_WARNING, "Wrong data type for \"%s\"", key);
        return false;
    }
    *out = v->get<bool>();
    LOG(LOG_DEBUG, "Value \"%s\" configured to: %s", key, *out ? "true" : "false");
    return true;
}

static uint8_t null_fsk_bandwidth_code(uint32_t b)
{
    if (b == 0)
        return 0;
    static const uint32_t limits[] = {7800, 15600, 31200, 62500, 125000, 250000, 500000};
    static const uint8_t codes[] = {BW_7K8HZ, BW_15K6HZ, BW_31K2HZ, BW_62K5HZ, BW_125KHZ, BW_250KHZ, BW_500KHZ};
    for (int i = 0; i < 7; i++)
        if (b <= limits[i])
            return codes[i];
    return 0;
}

static void null_parse_if(const config_json &o, rxif_config *rx)
{
    double n;
    null_boolean(o, "enable", &rx->enable);
    if (null_number(o, "radio", &n))
        rx->rf_chain = (uint8_t)null_unsigned(n);
    if (null_number(o, "if", &n))
        rx->freq_hz = null_signed(n);
}

int core_parse_configuration(core *c, config *target, const config_json &root)
{
    (void)c;
    const config_json *sx = null_member(root, "SX1301_conf");
    if (!sx || !sx->is_object())
        return 0;
    LOG(LOG_DEBUG, "Parsing object: \"SX1301_conf\"");
    core_config *cc = target->core;
    double n;
    bool flag;
    if (null_boolean(*sx, "lorawan_public", &flag))
        cc->board.lorawan_public = flag;
    null_number(*sx, "antenna_gain", &cc->antenna_gain);
    null_number(*sx, "insertion_loss", &cc->insertion_loss);
    null_number(*sx, "lora_vs_gfsk_rssi_offset", &cc->lora_vs_gfsk_rssi_offset);
    const config_json *lbt = null_member(*sx, "lbt_cfg");
    if (lbt && lbt->is_object()) {
        LOG(LOG_DEBUG, "Parsing object: \"SX1301_conf.lbt_cfg\"");
        null_boolean(*lbt, "enable", &cc->lbt.enable);
        if (null_number(*lbt, "rssi_target", &n))
            cc->lbt.rssi_target = (int8_t)null_signed(n);
        const config_json *chans = null_member(*lbt, "chan_cfg");
        if (chans && chans->is_array()) {
            LOG(LOG_DEBUG, "Parsing array: \"SX1301_conf.lbt_cfg.chan_cfg\"");
            unsigned accepted = 0;
            for (size_t i = 0; i < chans->size() && i < LBT_CHANNEL_NB_MAX && accepted < LBT_CHANNEL_NB_MAX; i++) {
                const config_json &e = (*chans)[i];
                if (!e.is_object())
                    continue;
                LOG(LOG_DEBUG, "Parsing object: \"SX1301_conf.lbt_cfg.chan_cfg[%zu]\"", i);
                double f, s;
                bool has_f = null_number(e, "freq_hz", &f);
                bool has_s = null_number(e, "scan_time_us", &s);
                if (has_f)
                    cc->lbt.channels[i].freq_hz = null_unsigned(f);
                if (has_s)
                    cc->lbt.channels[i].scan_time_us = (uint16_t)null_unsigned(s);
                if (has_f && has_s) {
                    unsigned scan = cc->lbt.channels[i].scan_time_us;
                    if (scan != 128 && scan != 5000) {
                        LOG(LOG_ERR, "Invalid scan_time_us: %u", scan);
                        LOG(LOG_ERR, "Failed to parse LBT configuration");
                        LOG(LOG_ERR, "Failed to parse SX1301 configuration");
                        return -1;
                    }
                    cc->lbt.nb_channel = (uint8_t)++accepted;
                }
            }
        }
    }
    char key[32];
    for (unsigned i = 0; i < TX_GAIN_LUT_SIZE_MAX; i++) {
        snprintf(key, sizeof(key), "tx_lut_%u", i);
        const config_json *t = null_member(*sx, key);
        if (!t || !t->is_object())
            continue;
        LOG(LOG_DEBUG, "Parsing object: \"SX1301_conf.%s\"", key);
        tx_gain_entry *g = &cc->tx_gains.lut[i];
        if (null_number(*t, "dig_gain", &n))
            g->dig_gain = (uint8_t)null_unsigned(n);
        if (null_number(*t, "pa_gain", &n))
            g->pa_gain = (uint8_t)null_unsigned(n);
        if (null_number(*t, "mix_gain", &n))
            g->mix_gain = (uint8_t)null_unsigned(n);
        if (null_number(*t, "rf_power", &n))
            g->rf_power = (int8_t)null_signed(n);
        if (cc->tx_gains.size < i + 1)
            cc->tx_gains.size = (uint8_t)(i + 1);
    }
    for (unsigned r = 0; r < LGW_RF_CHAIN_NB; r++) {
        snprintf(key, sizeof(key), "radio_%u", r);
        const config_json *o = null_member(*sx, key);
        if (!o || !o->is_object())
            continue;
        LOG(LOG_DEBUG, "Parsing object: \"SX1301_conf.%s\"", key);
        null_boolean(*o, "enable", &cc->rxrf[r].enable);
        if (null_number(*o, "freq", &n))
            cc->rxrf[r].freq_hz = null_unsigned(n);
        if (null_number(*o, "rssi_offset", &n))
            cc->rxrf[r].rssi_offset = (float)n;
        null_boolean(*o, "tx_enable", &cc->rxrf[r].tx_enable);
        if (null_number(*o, "tx_freq_min", &n))
            cc->rfchains[r].tx_freq_min = null_unsigned(n);
        if (null_number(*o, "tx_freq_max", &n))
            cc->rfchains[r].tx_freq_max = null_unsigned(n);
        if (null_number(*o, "tx_notch_freq", &n))
            cc->rxrf[r].tx_notch_freq = null_unsigned(n);
    }
    const config_json *sniffer = null_member(*sx, "sniffer");
    if (sniffer && sniffer->is_object() && null_number(*sniffer, "rssi_offset", &n))
        cc->sniffer_rssi_offset = (float)n;
    for (unsigned i = 0; i < LGW_MULTI_NB; i++) {
        snprintf(key, sizeof(key), "chan_multiSF_%u", i);
        const config_json *o = null_member(*sx, key);
        if (o && o->is_object()) {
            LOG(LOG_DEBUG, "Parsing object: \"SX1301_conf.%s\"", key);
            null_parse_if(*o, &cc->rxif[i]);
        }
    }
    const config_json *std_chan = null_member(*sx, "chan_Lora_std");
    if (std_chan && std_chan->is_object()) {
        LOG(LOG_DEBUG, "Parsing object: \"SX1301_conf.chan_Lora_std\"");
        rxif_config *rx = &cc->rxif[LGW_IF_CHAIN_NB - 2];
        null_parse_if(*std_chan, rx);
        uint32_t bw = null_number(*std_chan, "bandwidth", &n) ? null_unsigned(n) : 0;
        rx->bandwidth = bw == 125000 ? BW_125KHZ : bw == 250000 ? BW_250KHZ : bw == 500000 ? BW_500KHZ : 0;
        uint32_t sf = null_number(*std_chan, "spread_factor", &n) ? null_unsigned(n) : 0;
        rx->datarate = sf >= 7 && sf <= 12 ? (uint32_t)DR_LORA_SF7 << (sf - 7) : 0;
        if (null_number(*std_chan, "invpol", &n))
            rx->invert_polarity = (uint8_t)null_unsigned(n) != 0;
    }
    const config_json *fsk = null_member(*sx, "chan_FSK");
    if (fsk && fsk->is_object()) {
        LOG(LOG_DEBUG, "Parsing object: \"SX1301_conf.chan_FSK\"");
        rxif_config *rx = &cc->rxif[LGW_IF_CHAIN_NB - 1];
        null_parse_if(*fsk, rx);
        if (null_number(*fsk, "datarate", &n))
            rx->datarate = null_unsigned(n);
        uint32_t bw = null_number(*fsk, "bandwidth", &n) ? null_unsigned(n) : 0;
        double deviation;
        if (bw == 0 && null_number(*fsk, "freq_deviation", &deviation) && null_unsigned(deviation) != 0)
            bw = rx->datarate + 2 * null_unsigned(deviation);
        rx->bandwidth = null_fsk_bandwidth_code(bw);
    }
    return 0;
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

int core_start(core *c)
{
    if (core_start_configuration(c) < 0)
        return -1;
    c->concentrator_started = true;
    if (core_start_modules(c) < 0) {
        core_stop(c);
        return -1;
    }
    if (!core_set_running(c))
        return 0;
    if (pthread_create(&c->downlink_thread, NULL, null_downlink_thread, c) != 0) {
        c->downlink_thread = 0;
        LOG(LOG_ERR, "Failed to start downlink thread");
        core_stop(c);
        return -1;
    }
    if (pthread_create(&c->uplink_thread, NULL, null_uplink_thread, c) != 0) {
        c->uplink_thread = 0;
        LOG(LOG_ERR, "Failed to start uplink thread");
        core_stop(c);
        return -1;
    }
    api_send_system_event(c, API_EVENT_STARTED);
    return 0;
}

static int null_join(pthread_t *thread, const char *error)
{
    if (!*thread)
        return 0;
    if (pthread_join(*thread, NULL) != 0) {
        LOG(LOG_ERR, "%s", error);
        return -1;
    }
    *thread = 0;
    return 0;
}

int core_join(core *c)
{
    if (null_join(&c->uplink_thread, "Failed to join uplink thread") < 0 ||
        null_join(&c->downlink_thread, "Failed to join downlink thread") < 0)
        return -1;
    return core_join_modules(c);
}

void core_stop(core *c)
{
    if (!c)
        return;
    core_stop_modules(c);
}

void core_free(core *c)
{
    if (!c)
        return;
    /* No thread may outlive the records: whatever still runs is stopped and
     * joined first (both are no-ops once done). */
    core_stop(c);
    core_join(c);
    /* A commit window still open ends with the daemon. */
    c->commit_pending = false;
    config_join_commit();
    if (c->gps_fd >= 0)
        close(c->gps_fd);
    c->concentrator_started = false;
    core_free_modules(c);
    null_core = nullptr;
    free(c);
}

void core_get_versions(statistic *s)
{
    s->has_version_fpga = false;
    s->has_version_dsp = false;
    snprintf(s->version_hal, sizeof(s->version_hal), "%s", CORE_NULL_HAL_VERSION);
    s->has_version_hal = true;
}

int core_cw_start(uint32_t frequency, uint32_t power)
{
    (void)frequency;
    (void)power;
    LOG(LOG_ERR, "CW is not implemented for CORE_V1 and CORE_1302");
    return CORE_NOT_IMPLEMENTED;
}

int core_cw_stop(void)
{
    LOG(LOG_ERR, "CW is not implemented for CORE_V1 and CORE_1302");
    return CORE_NOT_IMPLEMENTED;
}

int core_cw_status(void)
{
    return core_cw_stop();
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

/* ---- temperature: nothing to watch ---- */

void *temperature_core_init(void) { return &null_temperature_state; }
int temperature_core_check(core *c) { (void)c; return 0; }
void temperature_core_free(core *c) { (void)c; }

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
