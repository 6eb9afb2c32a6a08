/*
 * Keeps one listen-before-talk configuration and loads it into the FPGA and the SX127x sniffer.
 * lbt_check judges a configuration without touching the stored one or the hardware; lbt_configure
 * copies one into the static lbt_conf. lbt_setup then reads which start frequency the loaded FPGA
 * design uses, tunes the sniffer to it and writes the channels as step counts from that start.
 * lbt_start comes last, as it sets the state machine going on what lbt_setup wrote. Check and
 * set-up share lbt_channel_fits, so they apply the same channel limits.
 */
#include "loragw_lbt.h"

#include <string.h>

#include "loragw_fpga.h"
#include "loragw_radio.h"
#include "utils.h"

#define LBT_START_FREQ_915 915000000u
#define LBT_START_FREQ_863 863000000u
#define LBT_CHANNEL_STEP_HZ 100000u
#define LBT_CHANNEL_OFFSET_MAX 255u /* 8-bit offset register */
#define LBT_SNIFFER_BANDWIDTH_INDEX 16 /* 100 kHz */

static lbt_config lbt_conf;
/* Kept beside the channels they belong to: a new configuration clears them. */
static lbt_pause lbt_channel_pauses[LBT_CHANNEL_NB_MAX];

// Points at the live storage, not a snapshot: lbt_configure and lbt_setup change it in place.
const lbt_config *lbt_current(void)
{
    return &lbt_conf;
}

lbt_pause *lbt_pauses(void)
{
    return lbt_channel_pauses;
}

uint32_t lbt_design_start(uint32_t lowest_hz)
{
    if (lowest_hz > LBT_START_FREQ_915)
        return LBT_START_FREQ_915;
    if (lowest_hz > LBT_START_FREQ_863)
        return LBT_START_FREQ_863;
    return 0;
}

// The extra 99999 Hz covers the division in lbt_setup, which drops the remainder. From 863000000
// the result is 888599999: its distance of 25599999 divided by 100000 gives 255, the largest value
// 8 bits hold.
uint32_t lbt_design_highest(uint32_t start)
{
    return start + LBT_CHANNEL_OFFSET_MAX * LBT_CHANNEL_STEP_HZ + (LBT_CHANNEL_STEP_HZ - 1);
}

/* One channel against the design that starts at `start`: the same test at set-up and in checks. */
static int lbt_channel_fits(const lbt_channel_config *c, uint32_t start)
{
    // The lower bound is needed because lbt_setup subtracts start from an unsigned frequency: a
    // channel below it would wrap to a huge offset.
    if (c->freq_hz < start || c->freq_hz > lbt_design_highest(start)) {
        LOG(LOG_ERR, "LBT channel frequency is out of range (%u)", c->freq_hz);
        return -1;
    }
    if (c->scan_time_us != LBT_SCAN_TIME_SHORT && c->scan_time_us != LBT_SCAN_TIME_LONG) {
        LOG(LOG_ERR, "LBT channel scan time is not supported (%u)", c->scan_time_us);
        return -1;
    }
    return 0;
}

int lbt_check(const lbt_config *conf)
{
    if (conf == NULL)
        return -1;
    if (!conf->enable)
        return 0;
    // The count bounds both loops below, and as it is not zero, lowest ends up holding a real
    // channel frequency.
    if (conf->nb_channel == 0 || conf->nb_channel > LBT_CHANNEL_NB_MAX) {
        LOG(LOG_ERR, "Number of defined LBT channels is out of range (%u)", conf->nb_channel);
        return -1;
    }
    uint32_t lowest = 0xFFFFFFFFu;
    for (unsigned i = 0; i < conf->nb_channel; i++)
        if (conf->channels[i].freq_hz < lowest)
            lowest = conf->channels[i].freq_hz;
    const uint32_t start = lbt_design_start(lowest);
    if (start == 0) {
        LOG(LOG_ERR, "Failed to find a suitable fpga firmware");
        return -1;
    }
    for (unsigned i = 0; i < conf->nb_channel; i++)
        if (lbt_channel_fits(&conf->channels[i], start) != 0)
            return -1;
    return 0;
}

int lbt_configure(const lbt_config *conf)
{
    if (conf == NULL)
        return -1;
    lbt_conf.enable = conf->enable;
    // Turning LBT off changes the flag alone; channels, targets and pauses of the previous
    // configuration stay stored.
    if (!conf->enable) {
        LOG(LOG_INFO, "Using lbt: enable=false");
        return 0;
    }
    if (conf->nb_channel == 0 || conf->nb_channel > LBT_CHANNEL_NB_MAX) {
        LOG(LOG_ERR, "Number of defined LBT channels is out of range (%u)", conf->nb_channel);
        return -1;
    }
    lbt_conf.rssi_target = conf->rssi_target;
    lbt_conf.rssi_offset = conf->rssi_offset;
    LOG(LOG_INFO, "Using lbt: enable=true rssi_target=%i rssi_offset=%i", conf->rssi_target, conf->rssi_offset);
    // All slots are cleared, so a shorter channel list leaves nothing of a longer one behind. The
    // pauses go too, since they are matched to channels by index.
    memset(lbt_conf.channels, 0, sizeof lbt_conf.channels);
    memset(lbt_channel_pauses, 0, sizeof lbt_channel_pauses);
    lbt_conf.nb_channel = conf->nb_channel;
    for (unsigned i = 0; i < conf->nb_channel; i++) {
        lbt_conf.channels[i] = conf->channels[i];
        LOG(LOG_INFO, "Using lbt: channel=%-2u freq_hz=%u scan_time_us=%u", i, conf->channels[i].freq_hz,
            conf->channels[i].scan_time_us);
    }
    return 0;
}

bool lbt_is_enabled(void)
{
    return lbt_conf.enable;
}

uint32_t lbt_min_channel_freq(void)
{
    uint32_t min = 0xFFFFFFFFu;
    // Slots past nb_channel may hold zeros, which would win the comparison. With no channels the
    // result is 0xFFFFFFFF.
    for (unsigned i = 0; i < lbt_conf.nb_channel && i < LBT_CHANNEL_NB_MAX; i++)
        if (lbt_conf.channels[i].freq_hz < min)
            min = lbt_conf.channels[i].freq_hz;
    return min;
}

int lbt_setup(void)
{
    int32_t features = 0;
    if (fpga_reg_read(FPGA_FEATURES, &features) != 0) {
        LOG(LOG_ERR, "Failed to read FPGA Features register");
        return -1;
    }
    if (!(features & FPGA_FEATURE_LBT)) {
        LOG(LOG_ERR, "No support for LBT in FPGA");
        return -1;
    }
    // The start comes from the running FPGA design, not from the channel list, because that design
    // decides which frequency an offset stands for.
    int32_t code = 0;
    if (fpga_reg_read(FPGA_LBT_INITIAL_FREQ, &code) != 0) {
        LOG(LOG_ERR, "Failed to read LBT initial frequency from FPGA");
        return -1;
    }
    uint32_t start;
    if (code == 0) {
        start = LBT_START_FREQ_915;
    } else if (code == 1) {
        start = LBT_START_FREQ_863;
    } else {
        LOG(LOG_ERR, "LBT start frequency %d is not supported", code);
        return -1;
    }
    if (sx127x_setup(start, MOD_FSK, LBT_SNIFFER_BANDWIDTH_INDEX, lbt_conf.rssi_offset) != 0) {
        LOG(LOG_ERR, "Failed to configure SX127x for LBT");
        return -1;
    }
    // The register takes the target negated and doubled: -80 is written as 160.
    if (fpga_reg_write(FPGA_LBT_RSSI_TARGET, -2 * lbt_conf.rssi_target) != 0) {
        LOG(LOG_ERR, "Failed to configure FPGA for LBT");
        return -1;
    }
    // Unused slots are set to the start itself, which is offset 0, so that the loop below can
    // check and write all slots alike. nb_channel keeps the configured count.
    for (unsigned i = lbt_conf.nb_channel; i < LBT_CHANNEL_NB_MAX; i++) {
        lbt_conf.channels[i].freq_hz = start;
        lbt_conf.channels[i].scan_time_us = LBT_SCAN_TIME_SHORT;
    }
    for (unsigned i = 0; i < LBT_CHANNEL_NB_MAX; i++) {
        const lbt_channel_config *c = &lbt_conf.channels[i];
        /* The offset register holds 8 bits: a channel beyond them would be sensed elsewhere. */
        if (lbt_channel_fits(c, start) != 0)
            return -1;
        // A frequency between two steps falls to the lower one: from 863000000, both 867100000 and
        // 867150000 give offset 41.
        int rc = fpga_reg_write((uint16_t)(FPGA_LBT_CHANNEL_FREQ_0 + i), (int32_t)((c->freq_hz - start) / LBT_CHANNEL_STEP_HZ));
        if (rc == 0 && c->scan_time_us == LBT_SCAN_TIME_LONG)
            rc = fpga_reg_write((uint16_t)(FPGA_LBT_CHANNEL_SCAN_5000_0 + i), 1);
        if (rc != 0) {
            LOG(LOG_ERR, "Failed to configure FPGA for LBT channel %d (freq offset)", (int)i);
            return -1;
        }
    }
    return 0;
}

int lbt_start(void)
{
    if (fpga_reg_write(FPGA_LBT_START, 1) != 0) {
        LOG(LOG_ERR, "Failed to start LBT FSM");
        return -1;
    }
    return 0;
}
