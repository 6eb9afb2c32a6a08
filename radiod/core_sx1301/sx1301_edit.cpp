/*
 * Applies remote changes of transmit ranges and listen-before-talk to the cloned configuration,
 * and turns a record back into the JSON that sx1301_conf_parse reads. The public edits run their
 * static counterparts through config_checked_edit, and these update the clone field by field. The
 * flag config_changed is shared with other edits: each edit saves it, clears it to see its own
 * effect, and then merges the earlier value back.
 */
#include "sx1301_edit.h"

#include <stdio.h>

#include "config.h"
#include <nlohmann/json.hpp>

#define CONFIG_PATH_SIZE 96

// Refuses bad input with 1 before the clone or the flag is touched. A plan with fewer ranges than
// radios leaves the remaining radios' ranges as they were.
static int config_edit_freqranges(core *c, size_t count, const rfchain_tx_range *ranges)
{
    if (count == 0) {
        LOG(LOG_ERR, "Invalid number of frequency (%u) for", (unsigned)count);
        return 1;
    }
    LOG(LOG_DEBUG, "Checking %u freqranges from channel plan", (unsigned)count);
    if (!ranges) {
        LOG(LOG_ERR, "Invalid NULL pointer");
        return 1;
    }
    /* One range per radio: more is no plan of this board (and none of them would be kept). */
    if (count > LGW_RF_CHAIN_NB) {
        LOG(LOG_ERR, "Invalid number of frequency ranges (%zu), must be at most %u", count, LGW_RF_CHAIN_NB);
        return 1;
    }
    // An earlier edit may have left the flag set; without clearing it, the log below would report
    // a change that this call did not make.
    bool before = c->config_changed;
    c->config_changed = false;
    core_config *cc = c->cloneconfig->core;
    char path[CONFIG_PATH_SIZE];
    for (size_t i = 0; i < count && i < LGW_RF_CHAIN_NB; i++) {
        snprintf(path, sizeof(path), "core->cloneconfig->core->rfchains[%zu].tx_freq_min", i);
        config_update_unsigned(c, path, &cc->rfchains[i].tx_freq_min, ranges[i].tx_freq_min);
        snprintf(path, sizeof(path), "core->cloneconfig->core->rfchains[%zu].tx_freq_max", i);
        config_update_unsigned(c, path, &cc->rfchains[i].tx_freq_max, ranges[i].tx_freq_max);
    }
    if (c->config_changed)
        LOG(LOG_INFO, "Frequency range plan updated");
    else
        LOG(LOG_INFO, "No change in frequency range plan, nothing to do");
    c->config_changed = c->config_changed || before;
    return 0;
}

static int config_edit_lbt(core *c, const lbt_config &nl)
{
    lbt_config *l = &c->cloneconfig->core->lbt;
    // When the plan is off on both sides, differences in threshold or channels are ignored. When
    // it is on in both, the fields still have to be compared.
    if (nl.enable == l->enable && !nl.enable) {
        LOG(LOG_INFO, "No change in LBT plan, nothing to do");
        return 0;
    }
    bool before = c->config_changed;
    c->config_changed = false;
    config_update_unsigned(c, "core->cloneconfig->core->lbt.enable", &l->enable, nl.enable);
    // Switching off keeps the old threshold and channels in the clone. Reaching this point means
    // the plan was on before, so the flag can be set outright and needs no merge with the saved
    // one.
    if (!nl.enable) {
        LOG(LOG_INFO, "LBT plan updated");
        c->config_changed = true;
        return 0;
    }
    config_update_signed(c, "core->cloneconfig->core->lbt.rssi_target", &l->rssi_target, nl.rssi_target);
    config_update_unsigned(c, "core->cloneconfig->core->lbt.nb_channel", &l->nb_channel, nl.nb_channel);
    char path[CONFIG_PATH_SIZE];
    // Slots past the new count keep their old values; nb_channel is what marks them as unused.
    for (unsigned i = 0; i < nl.nb_channel && i < LBT_CHANNEL_NB_MAX; i++) {
        snprintf(path, sizeof(path), "core->cloneconfig->core->lbt.channels[%u].freq_hz", i);
        config_update_unsigned(c, path, &l->channels[i].freq_hz, nl.channels[i].freq_hz);
        snprintf(path, sizeof(path), "core->cloneconfig->core->lbt.channels[%u].scan_time_us", i);
        config_update_unsigned(c, path, &l->channels[i].scan_time_us, nl.channels[i].scan_time_us);
    }
    if (c->config_changed)
        LOG(LOG_INFO, "LBT plan updated");
    else
        LOG(LOG_INFO, "No change in LBT plan, nothing to do");
    c->config_changed = c->config_changed || before;
    return 0;
}

int config_update_lbt(core *c, lbt_config nl)
{
    return config_checked_edit(c, [&] { return config_edit_lbt(c, nl); });
}

int config_update_freqranges(core *c, size_t count, const rfchain_tx_range *ranges)
{
    return config_checked_edit(c, [&] { return config_edit_freqranges(c, count, ranges); });
}

static int bandwidth_code_hz(uint8_t code)
{
    // Indexed by the bandwidth code, so the order must follow the codes: 3 gives 125000. Code 0,
    // the undefined one, and codes above 7 give -1.
    static const int widths[] = {-1, 500000, 250000, 125000, 62500, 31200, 15600, 7800};
    return code >= 1 && code <= 7 ? widths[code] : -1;
}

static int sf_code_number(uint32_t code)
{
    // Inverse of the shift in the reader: the SF9 code is the SF7 code shifted left by two. A code
    // that combines several factors matches none and gives -1.
    for (int sf = 7; sf <= 12; sf++)
        if (code == (uint32_t)(DR_LORA_SF7 << (sf - 7)))
            return sf;
    return -1;
}

void core_write_configuration(const core_config *cc, config_json &doc)
{
    // A reference into doc, so keys already there and not assigned below survive.
    config_json &sx = doc["SX1301_conf"];
    sx["lorawan_public"] = true;
    sx["antenna_gain"] = cc->antenna_gain;
    sx["insertion_loss"] = cc->insertion_loss;
    sx["radio_0"]["enable"] = cc->rxrf[0].enable;
    sx["radio_0"]["freq"] = cc->rxrf[0].freq_hz;
    sx["radio_0"]["tx_enable"] = true;
    sx["radio_0"]["tx_freq_min"] = cc->rfchains[0].tx_freq_min;
    sx["radio_0"]["tx_freq_max"] = cc->rfchains[0].tx_freq_max;
    sx["radio_1"]["freq"] = cc->rxrf[1].freq_hz;
    sx["radio_1"]["enable"] = cc->rxrf[1].enable;
    sx["radio_1"]["tx_enable"] = false;
    for (int i = 0; i < LGW_IF_CHAIN_NB; i++) {
        const rxif_config *rx = &cc->rxif[i];
        char name[32];
        if (i < LGW_MULTI_NB)
            snprintf(name, sizeof(name), "chan_multiSF_%d", i);
        else
            snprintf(name, sizeof(name), "%s", i == LGW_IF_CHAIN_NB - 2 ? "chan_Lora_std" : "chan_FSK");
        // Built afresh and assigned whole, so no key of an earlier channel object is left behind.
        // A disabled channel is written with its enable key alone.
        config_json chan = config_json::object();
        chan["enable"] = rx->enable;
        if (rx->enable) {
            chan["radio"] = rx->rf_chain;
            chan["if"] = rx->freq_hz;
            /* A code that names no value is left out, never written as -1: the reader takes a
             * missing key as the chip's own value, which is what the code stood for. */
            if (i >= LGW_IF_CHAIN_NB - 2 && bandwidth_code_hz(rx->bandwidth) > 0)
                chan["bandwidth"] = bandwidth_code_hz(rx->bandwidth);
            // For the LoRa channel a datarate code of 8 is written as spread_factor 9, while the
            // FSK channel's datarate is already a plain number and is written unchanged.
            if (i == LGW_IF_CHAIN_NB - 2 && sf_code_number(rx->datarate) > 0)
                chan["spread_factor"] = sf_code_number(rx->datarate);
            else if (i == LGW_IF_CHAIN_NB - 1)
                chan["datarate"] = rx->datarate;
        }
        sx[name] = chan;
    }
    config_json lbt = config_json::object();
    lbt["enable"] = cc->lbt.enable;
    if (cc->lbt.enable) {
        LOG(LOG_DEBUG, "core->cloneconfig->core->lbt.rssi_target %d", cc->lbt.rssi_target);
        lbt["rssi_target"] = cc->lbt.rssi_target;
        config_json channels = config_json::array();
        // Bounded by the array size as well as by the count, so a large nb_channel can't read past
        // the channels.
        for (unsigned i = 0; i < cc->lbt.nb_channel && i < LBT_CHANNEL_NB_MAX; i++)
            channels.push_back({{"freq_hz", cc->lbt.channels[i].freq_hz},
                                {"scan_time_us", cc->lbt.channels[i].scan_time_us}});
        lbt["chan_cfg"] = channels;
    }
    sx["lbt_cfg"] = lbt;
}
