#include "sx1301_conf_board.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "board_eeprom.h"
#include "log.h"
#include "config.h"
#include "loragw_hal.h"
#include "sx1301_conf.h"

#define DEFAULT_SNIFFER_RSSI_OFFSET -4.0f
#define DEFAULT_RADIO_RSSI_OFFSET -166.0f

static void default_tx_gains(tx_gain_table *t)
{
    memset(t, 0, sizeof *t);
    for (auto &e : t->lut)
        e.dac_gain = 3;
    t->size = 1;
    t->lut[0].dig_gain = 3;
    t->lut[0].pa_gain = 1;
    t->lut[0].mix_gain = 13;
    t->lut[0].rf_power = 6;
}

/* A block of the EEPROM that was never written reads all 0x00 or all 0xFF. */
static bool block_valid(const uint8_t *p, size_t n)
{
    bool all_zero = true, all_ff = true;
    for (size_t i = 0; i < n; i++) {
        all_zero = all_zero && p[i] == 0x00;
        all_ff = all_ff && p[i] == 0xFF;
    }
    return !all_zero && !all_ff;
}

static float get_float(const uint8_t *p)
{
    uint32_t u = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

int sx1301_conf_calibrate(core_config *conf, const uint8_t *e)
{
    if (!block_valid(e, 6)) {
        LOG(LOG_DEBUG, "Invalid calibration header: Skipping...");
    } else {
        LOG(LOG_DEBUG, "calib: manufacturer: \"%s\" (%u)", board_manufacturer_name(e[0]), e[0]);
        LOG(LOG_DEBUG, "calib: board: \"%s\" (%u)", board_type_name(e[1]), e[1]);
        LOG(LOG_DEBUG, "calib: hardware_version: %u", e[2]);
        LOG(LOG_DEBUG, "calib: serial_number: %02X%02X%02X", e[3], e[4], e[5]);
    }
    const float r0 = get_float(e + 20), r1 = get_float(e + 24), sniffer = get_float(e + 28);
    if (block_valid(e + 16, 16)) {
        const int32_t freq = (int32_t)((uint32_t)e[16] | (uint32_t)e[17] << 8 | (uint32_t)e[18] << 16 |
                                       (uint32_t)e[19] << 24);
        LOG(LOG_DEBUG, "calib: offset: frequency=%iHz radio=[%gdB, %gdB] sniffer=%gdB", freq, r0, r1, sniffer);
    }
    /* An offset that is no number, or one far beyond any receiver's (3.4e38), would reach every
     * published RSSI: the block is then no calibration. */
    if (!block_valid(e + 16, 16) || !board_eeprom_offset_usable(r0) || !board_eeprom_offset_usable(r1) ||
        !board_eeprom_offset_usable(sniffer)) {
        LOG(LOG_WARNING, "Invalid calibration offset: Setting default value...");
        conf->sniffer_rssi_offset = DEFAULT_SNIFFER_RSSI_OFFSET;
        conf->rxrf[0].rssi_offset = DEFAULT_RADIO_RSSI_OFFSET;
        conf->rxrf[1].rssi_offset = DEFAULT_RADIO_RSSI_OFFSET;
    } else {
        conf->rxrf[0].rssi_offset = r0;
        conf->rxrf[1].rssi_offset = r1;
        conf->sniffer_rssi_offset = sniffer;
    }
    if (!block_valid(e + 32, 32)) {
        LOG(LOG_WARNING, "Invalid calibration tx_lut: Setting default value...");
        default_tx_gains(&conf->tx_gains);
        return 0;
    }
    uint8_t n = 0;
    for (size_t k = 0; k < TX_GAIN_LUT_SIZE_MAX; k++) {
        const uint8_t a = e[32 + 2 * k], b = e[33 + 2 * k];
        if (!(a & 0x80)) {
            LOG(LOG_WARNING, "Invalid mix_gain value: Skipping tx_lut[%02zu]...", k);
            continue;
        }
        tx_gain_entry *t = &conf->tx_gains.lut[n++];
        t->dig_gain = a & 0x03;
        t->pa_gain = (a >> 2) & 0x03;
        t->mix_gain = (a >> 4) & 0x0F;
        t->rf_power = (int8_t)b;
        LOG(LOG_DEBUG, "calib: tx_lut[%02zu]: dig_gain=%u pa_gain=%u mix_gain=%02u rf_power=%idBm", k, t->dig_gain,
            t->pa_gain, t->mix_gain, t->rf_power);
    }
    conf->tx_gains.size = n;
    if (n == 0) {
        LOG(LOG_WARNING, "Empty calibration tx_lut: Setting default value...");
        default_tx_gains(&conf->tx_gains);
    }
    return 0;
}

/* A TX range bound (0: none) must be a frequency its radio sends on, and the range must not be
 * inverted: either would refuse every downlink of the radio after the restart. */
static int check_tx_ranges(const core_config *conf)
{
    for (size_t r = 0; r < LGW_RF_CHAIN_NB; r++) {
        const rfchain_tx_range *t = &conf->rfchains[r];
        for (uint32_t bound : {t->tx_freq_min, t->tx_freq_max}) {
            if (bound != 0 && !concentrator_radio_in_band(conf->rxrf[r].type, bound)) {
                LOG(LOG_ERR, "Invalid TX range of radio %zu: %u Hz is outside the band of its radio", r, bound);
                return -1;
            }
        }
        if (t->tx_freq_min != 0 && t->tx_freq_max != 0 && t->tx_freq_min > t->tx_freq_max) {
            LOG(LOG_ERR, "Invalid TX range of radio %zu: tx_freq_min %u above tx_freq_max %u", r, t->tx_freq_min,
                t->tx_freq_max);
            return -1;
        }
    }
    return 0;
}

int sx1301_conf_check(const core_config *conf)
{
    if (concentrator_check_configuration(&conf->lbt, &conf->tx_gains, conf->rxrf, conf->rxif) != 0 ||
        check_tx_ranges(conf) != 0)
        return -1;
    /* The reader gives an enabled LoRa standard channel its bandwidth and spreading factor (the
     * chip's own when the file names none): one without either came from a plan that named no data
     * rate, which would be written as no spreading factor. */
    const rxif_config *std_chain = &conf->rxif[LGW_IF_CHAIN_NB - 2];
    if (std_chain->enable && (std_chain->datarate == DR_UNDEFINED || std_chain->bandwidth == BW_UNDEFINED)) {
        LOG(LOG_ERR, "LoRa standard channel without %s", std_chain->datarate == DR_UNDEFINED
                                                             ? "a spreading factor" : "a bandwidth");
        return -1;
    }
    return 0;
}

void sx1301_conf_describe(const core_config *conf, char *text, size_t size)
{
    std::string out = "channels";
    bool any = false;
    for (size_t i = 0; i < LGW_IF_CHAIN_NB; i++) {
        const rxif_config *f = &conf->rxif[i];
        if (!f->enable || f->rf_chain >= LGW_RF_CHAIN_NB)
            continue;
        char one[48];
        snprintf(one, sizeof(one), " %g%s", ((double)conf->rxrf[f->rf_chain].freq_hz + f->freq_hz) / 1e6,
                 i == LGW_IF_CHAIN_NB - 2 ? " (LoRa std)" : i == LGW_IF_CHAIN_NB - 1 ? " (FSK)" : "");
        out += one;
        any = true;
    }
    out += any ? " MHz" : " none";
    if (size > 0)
        snprintf(text, size, "%s", out.c_str());
}

/* float(float(offset - gain) + loss), each step in double precision. */
static float corrected(double offset, double gain, double loss)
{
    const float step = (float)(offset - gain);
    return (float)((double)step + loss);
}

int sx1301_conf_apply(core_config *conf)
{
    if (concentrator_set_board(conf->board) != 0) {
        LOG(LOG_ERR, "Failed to configure board");
        return -1;
    }
    conf->sniffer_rssi_offset = corrected(conf->sniffer_rssi_offset, conf->antenna_gain, conf->insertion_loss);
    conf->lbt.rssi_offset = (int8_t)(int32_t)truncf(conf->sniffer_rssi_offset);
    if (concentrator_set_lbt(&conf->lbt) != 0) {
        LOG(LOG_ERR, "Failed to configure LBT");
        return -1;
    }
    if (concentrator_set_tx_gains(&conf->tx_gains) != 0) {
        LOG(LOG_ERR, "Failed to configure concentrator TX Gain LUT");
        return -1;
    }
    for (size_t r = 0; r < LGW_RF_CHAIN_NB; r++) {
        rxrf_config *rf = &conf->rxrf[r];
        rf->rssi_offset = corrected(rf->rssi_offset, conf->antenna_gain, conf->insertion_loss);
        rf->rssi_calib_offset = (float)conf->lora_vs_gfsk_rssi_offset;
        if (concentrator_set_rf_chain((uint8_t)r, rf) != 0) {
            LOG(LOG_ERR, "Failed to configure radio %zu", r);
            return -1;
        }
    }
    for (size_t c = 0; c < LGW_IF_CHAIN_NB; c++) {
        if (concentrator_set_if_chain((uint8_t)c, &conf->rxif[c]) != 0) {
            LOG(LOG_ERR, "Failed to configure channel %zu", c);
            return -1;
        }
    }
    return 0;
}

/* ---- The back-end's hooks of the board ---- */

int core_parse_calibration(core *c, const uint8_t *eeprom)
{
    /* Read before any file (core_init), so that the record holds the defaults and the calibration. */
    const int r = sx1301_conf_calibrate(c->config->core, eeprom);
    sx1301_conf_set_calibrated(c->config->core);
    return r;
}

int core_check_configuration(core *c, const config *cfg)
{
    (void)c;
    if (cfg == NULL || cfg->core == NULL || sx1301_conf_check(cfg->core) != 0)
        return -1;
    /* Beacons leave on radio 0: every frequency of the hopping plan must be one it can send. */
    const beacon_config *b = &cfg->beacon;
    if (b->enable && b->period && b->frequencies) {
        const uint64_t last = b->frequency + (uint64_t)(b->frequencies - 1) * b->frequency_step;
        const uint32_t type = cfg->core->rxrf[0].type;
        if (last > UINT32_MAX || !concentrator_radio_in_band(type, b->frequency) ||
            !concentrator_radio_in_band(type, (uint32_t)last)) {
            LOG(LOG_ERR, "Beacon frequencies %u to %llu Hz are outside the band of the TX radio", b->frequency,
                (unsigned long long)last);
            return -1;
        }
    }
    return 0;
}
int core_apply_configuration(core *c)
{
    /* The same checks as before a commit: a configuration they refuse is refused here as a whole,
     * before any of it reaches the HAL. */
    if (core_check_configuration(c, c->config) != 0)
        return -1;
    return sx1301_conf_apply(c->config->core);
}
