/*
 * Copies the enabled boards' radio settings out of the configuration record into a parsed JSON
 * document, going from board to chip to channel. Boards and chips are matched by their position in
 * the arrays. Values are assigned key by key into the objects already there, so keys that are not
 * assigned keep their old content. Channel objects and the LBT channel list are built fresh
 * instead and replace what stood there.
 */
#include "brevan_write.h"

#include <stdio.h>

#include "hal_convert.h"
#include "log.h"
#include <nlohmann/json.hpp>

// Positions in a chip's channel array: 0 to 7 are the multi-SF channels, then these two. The table
// of key names in brevan_write_boards follows the same order.
#define BREVAN_CHAN_STD 8
#define BREVAN_CHAN_FSK 9

static config_json brevan_write_channel(size_t k, const channel_conf *ch)
{
    config_json out = config_json::object();
    out["enable"] = ch->enable;
    // The new object replaces the old one, so a channel switched off keeps no earlier frequency or
    // data rate in the file.
    if (!ch->enable)
        return out;
    out["chan_rx_freq"] = ch->freq_hz;
    /* A bandwidth or data rate of 0 is the HAL's default: written as no value, which reads back
     * as 0; written as its conversion (-1), the restart would refuse the file. */
    const int32_t bandwidth = bandwidth_code_to_hz(ch->bandwidth);
    if (k < BREVAN_CHAN_STD) {
        // The mask is reduced to its two ends: a lowest factor of 7 and a highest of 10 give
        // "7-10". If either end is not positive, the key is left out.
        const int low = sf_mask_min(ch->modrate), high = sf_mask_max(ch->modrate);
        if (low > 0 && high > 0) {
            char sf[24];
            snprintf(sf, sizeof(sf), "%d-%d", low, high);
            out["spread_factor"] = sf;
        }
    } else if (k == BREVAN_CHAN_STD) {
        if (bandwidth > 0)
            out["bandwidth"] = bandwidth;
        if (sf_code_to_number(ch->modrate) > 0)
            out["spread_factor"] = sf_code_to_number(ch->modrate);
    } else {
        if (bandwidth > 0)
            out["bandwidth"] = bandwidth;
        out["bit_rate"] = ch->modrate;
    }
    return out;
}

static void brevan_write_lbt(const brevan_board *board, config_json &o)
{
    if (!board->lbt.enable || board->nb_chips == 0) {
        /* A merged document keeps the old object: a disabled LBT must say so. */
        if (o.contains("lbt_conf") && o["lbt_conf"].is_object())
            o["lbt_conf"]["enable"] = false;
        return;
    }
    // Indexing by key creates the object when the document has none yet.
    config_json &lbt = o["lbt_conf"];
    lbt["enable"] = true;
    LOG(LOG_DEBUG, "core->cloneconfig->core->lbt.rssi_target %d", board->lbt.rssi_target);
    lbt["rssi_target"] = board->lbt.rssi_target;
    config_json chans = config_json::array();
    for (size_t i = 0; i < board->lbt.nb_channel && i < LBT_CHANNELS_MAX; i++) {
        const lbt_chan_conf &c = board->lbt.channels[i];
        chans.push_back(
            {{"freq_hz", c.freq_hz}, {"scan_time_us", c.scan_time_us}, {"transmit_time_ms", c.transmit_time_ms}});
    }
    // The list is replaced whole, so a shorter plan leaves no old channels behind its last entry.
    lbt["chan_cfg"] = chans;
}

void brevan_write_boards(const core_config *cc, config_json &doc)
{
    static const char *const names[HAL_IF_CHAINS] = {"chan_multiSF_0", "chan_multiSF_1", "chan_multiSF_2",
                                                      "chan_multiSF_3", "chan_multiSF_4", "chan_multiSF_5",
                                                      "chan_multiSF_6", "chan_multiSF_7", "chan_LoRa_std",
                                                      "chan_FSK"};
    config_json &boards = doc["SX1301_array_conf"];
    for (uint32_t b = 0; b < cc->nb_boards_enabled && b < BREVAN_BOARDS; b++) {
        const brevan_board *board = &cc->boards[b];
        // Indexing past the end of a JSON array extends it with null entries, and a null becomes
        // an object at its first keyed assignment. A document with fewer boards than are enabled
        // therefore grows to fit.
        config_json &o = boards[b];
        o["loramac_public"] = board->board.loramac_public;
        o["board_rx_freq"] = board->board.rx_freq_hz;
        o["board_rx_bw"] = board->board.rx_bw_hz;
        config_json &chains = o["rf_chain_conf"];
        for (size_t j = 0; j < HAL_RF_CHAINS; j++) {
            const rf_chain_conf &rf = board->board.rf_chain[j];
            config_json &chain = chains[j];
            chain["rx_enable"] = rf.rx_enable;
            chain["tx_enable"] = rf.tx_enable;
            chain["antenna_gain"] = rf.antenna_gain;
            chain["insertion_loss"] = rf.insertion_loss;
            chain["tx_freq_min"] = board->rfchains[j].tx_freq_min;
            chain["tx_freq_max"] = board->rfchains[j].tx_freq_max;
        }
        config_json &chips = o["SX1301_conf"];
        // Chip entries of the document beyond nb_chips are not touched.
        for (size_t c = 0; c < board->nb_chips && c < HAL_CHIPS; c++) {
            const brevan_chip &chip = board->chips[c];
            config_json &out = chips[c];
            out["chip_rf_chain"] = chip.chip.rf_chain;
            out["chip_center_freq"] = chip.chip.freq_hz;
            for (size_t k = 0; k < HAL_IF_CHAINS; k++)
                out[names[k]] = brevan_write_channel(k, &chip.chans[k]);
        }
        brevan_write_lbt(board, o);
    }
}
