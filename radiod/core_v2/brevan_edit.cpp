/*
 * Carries channel plans, TX ranges and listen-before-talk settings from the remote calls into the
 * clone configuration. The range and LBT calls unpack and check their message, copy it into a
 * plain record and pass that to a config_update function, which runs its writes as a callback
 * inside config_checked_edit. For channels, brevan_plan_channels has to assign the chains first;
 * write_plan then draws each chip's entries with brevan_plan_take, which uses them up. Apart from
 * board.enable, the fields are written through config_update_unsigned or config_update_signed
 * together with the text of their path, and config_changed tells whether an edit altered
 * something.
 */
#include "brevan_edit.h"

#include "brevan_plan.h"

#include <stdio.h>

#include <algorithm>

#include "api_calls.h"
#include "config.h"
#include "hal_convert.h"
#include "log.h"

#include "protos/control-freqrange.pb-c.h"
#include "protos/control-lbt.pb-c.h"

namespace {

// Holds the longest path even with every index at full width: the bandwidth path takes 109
// characters and its terminator when each %zu prints 20 digits and %u prints 10.
constexpr size_t PATH_SIZE = 112;
// Indexes into a chip's chans: 0 to 7 are the multi-SF channels, so k < CHAN_STD is the test for
// one of them.
constexpr unsigned CHAN_STD = 8;
constexpr unsigned CHAN_FSK = 9;

// Sets channel k of a chip from its planned entry. With a null entry only enable is cleared;
// frequency, bandwidth and modrate keep their former values.
void write_channel(core *c, size_t b, size_t chip, unsigned k, channel_conf &ch, const channel_entry *e)
{
    char path[PATH_SIZE];
    snprintf(path, sizeof path, "core->cloneconfig->core->boards[%zu].chips[%zu].chans[%u].enable", b, chip, k);
    if (e == nullptr) {
        if (ch.enable)
            config_update_unsigned(c, path, &ch.enable, 0);
        return;
    }
    config_update_unsigned(c, path, &ch.enable, 1);
    snprintf(path, sizeof path, "core->cloneconfig->core->boards[%zu].chips[%zu].chans[%u].freq_hz", b, chip, k);
    config_update_unsigned(c, path, &ch.freq_hz, e->frequency);
    // The bandwidth is written for the single-SF and FSK channels only; that of a multi-SF channel
    // is left as it stands.
    if (k >= CHAN_STD) {
        snprintf(path, sizeof path, "core->cloneconfig->core->boards[%zu].chips[%zu].chans[%u].bandwidth", b, chip, k);
        config_update_unsigned(c, path, &ch.bandwidth, e->bandwidth);
    }
    snprintf(path, sizeof path, "core->cloneconfig->core->boards[%zu].chips[%zu].chans[%u].modrate", b, chip, k);
    // A multi-SF channel takes a mask of several spreading factors, the other two take exactly one
    // rate. Reading datarates[0] relies on the planner having removed entries without a data rate.
    config_update_unsigned(c, path, &ch.modrate, k < CHAN_STD ? brevan_plan_mask(*e) : e->datarates[0]);
}

/* The receive centres of chips c - 1 and c, and the board's between them. */
void write_chip_pair(core *c, size_t b, brevan_board &board, size_t chip, uint32_t p, uint32_t q)
{
    char path[PATH_SIZE];
    snprintf(path, sizeof path, "core->cloneconfig->core->boards[%zu].board.rf_chain[0].rx_enable", b);
    bool &rx = board.board.rf_chain[0].rx_enable;
    // Neither chip has a chain in use, so reception is switched off and the old centre frequencies
    // stay in the record.
    if (p == 0 && q == 0) {
        if (rx)
            config_update_unsigned(c, path, &rx, 0);
        return;
    }
    // A chip without a frequency of its own takes its partner's. With p 868300000 and q 0, both
    // chips and the board get 868300000; averaging in the 0 would put the board at 434150000.
    const uint32_t first = p != 0 ? p : q, second = q != 0 ? q : p;
    if (!rx)
        config_update_unsigned(c, path, &rx, 1);
    snprintf(path, sizeof path, "core->cloneconfig->core->boards[%zu].chips[%zu].chip.freq_hz", b, chip - 1);
    config_update_unsigned(c, path, &board.chips[chip - 1].chip.freq_hz, first);
    snprintf(path, sizeof path, "core->cloneconfig->core->boards[%zu].chips[%zu].chip.freq_hz", b, chip);
    config_update_unsigned(c, path, &board.chips[chip].chip.freq_hz, second);
    snprintf(path, sizeof path, "core->cloneconfig->core->boards[%zu].board.rx_freq_hz", b);
    // Summed in 64 bits because two centres above 2147483647 Hz would wrap in 32; the midpoint
    // itself fits again.
    config_update_unsigned(c, path, &board.board.rx_freq_hz,
                           static_cast<uint32_t>((static_cast<uint64_t>(first) + second) / 2));
}

// Writes the finished plan over every chip of the enabled boards, including chips that got no
// channel, so that nothing of the former plan stays enabled there. It changes the state of the
// entries, so one planning serves one call.
void write_plan(core *c, size_t count, channel_entry *entries, const brevan_plan_chain *list, size_t chains)
{
    core_config *cc = c->cloneconfig->core;
    char path[PATH_SIZE];
    for (size_t b = 0; b < cc->nb_boards_enabled && b < BREVAN_BOARDS; ++b) {
        brevan_board &board = cc->boards[b];
        const size_t nb_chips = std::min<size_t>(board.nb_chips, HAL_CHIPS);
        for (size_t chip = 0; chip < nb_chips; ++chip) {
            // Chains are numbered on through the boards: with two chips on each, chip 1 of board 1
            // is chain 3. This is the number the planner left in rf_chain.
            const size_t k = chip + b * nb_chips;
            brevan_chip &bc = board.chips[chip];
            // Each chip listens on RF chain 0, the one whose rx_enable write_chip_pair switches.
            snprintf(path, sizeof path, "core->cloneconfig->core->boards[%zu].chips[%zu].chip.rf_chain", b, chip);
            config_update_unsigned(c, path, &bc.chip.rf_chain, 0);
            // Eight draws for the same kind and chain give different entries, in ascending
            // frequency because the planner sorted them. Once they run out, the null result
            // switches the remaining channels off.
            for (unsigned i = 0; i < CHAN_STD; ++i)
                write_channel(c, b, chip, i, bc.chans[i], brevan_plan_take(CHANNEL_KIND_MULTI_SF, k, count, entries));
            write_channel(c, b, chip, CHAN_STD, bc.chans[CHAN_STD],
                          brevan_plan_take(CHANNEL_KIND_SINGLE_SF, k, count, entries));
            write_channel(c, b, chip, CHAN_FSK, bc.chans[CHAN_FSK], brevan_plan_take(CHANNEL_KIND_FSK, k, count, entries));
            if (chip % 2 == 1) {
                // Centres are written in pairs, at the odd chip, so k - 1 cannot fall below 0. A
                // chain past the planned ones counts as 0, which write_chip_pair reads as not in
                // use.
                const uint32_t p = k - 1 < chains ? list[k - 1].frequency : 0, q = k < chains ? list[k].frequency : 0;
                write_chip_pair(c, b, board, chip, p, q);
            }
        }
        /* As a file read at the next start will say: the board runs only with a channel. */
        board.enable = 0;
        // Has to follow the channel writes above, since it reads their result; one enabled channel
        // on one chip is enough.
        for (size_t chip = 0; chip < nb_chips; ++chip)
            for (const channel_conf &ch : board.chips[chip].chans)
                board.enable |= ch.enable ? 1 : 0;
    }
}

} // namespace

int config_update_channels(core *c, size_t count, channel_entry *entries, size_t radio_count,
                           const uint32_t *radio_frequencies)
{
    // An empty list may come with a null pointer. It plans no channel, and write_plan then
    // switches off the channels it visits.
    if (entries == nullptr && count != 0) {
        LOG(LOG_ERR, "Invalid NULL pointer");
        return 1;
    }
    return config_edit_plan(c, [&]() {
        const core_config *cc = c->cloneconfig->core;
        size_t chains = 0;
        for (size_t b = 0; b < cc->nb_boards_enabled && b < BREVAN_BOARDS; ++b)
            chains += cc->boards[b].nb_chips;
        // The list below has a fixed size, so chips past it get no chain and their channels end up
        // disabled.
        if (chains > BREVAN_PLAN_CHAINS) {
            LOG(LOG_WARNING, "%zu chips, the plan spans the first %u", chains, BREVAN_PLAN_CHAINS);
            chains = BREVAN_PLAN_CHAINS;
        }
        brevan_plan_chain list[BREVAN_PLAN_CHAINS];
        // The width is read from the active configuration, not from the clone under edit. A
        // refusal returns before write_plan has touched the clone.
        if (brevan_plan_channels(count, entries, chains, c->config->core->boards[0].board.rx_bw_hz, radio_count,
                                 radio_frequencies, list) != 0)
            return 1;
        write_plan(c, count, entries, list, chains);
        return 0;
    });
}

int config_update_freqranges(core *c, size_t count, const brevan_tx_range *ranges)
{
    if (count == 0) {
        LOG(LOG_ERR, "Invalid number of frequency (%u) for", 0u);
        return 1;
    }
    if (ranges == nullptr) {
        LOG(LOG_ERR, "Invalid NULL pointer");
        return 1;
    }
    LOG(LOG_DEBUG, "Checking %u freqranges from channel plan", static_cast<unsigned>(count));
    return config_checked_edit(c, [&]() {
        // The flag is cleared so that the message below speaks of this edit alone, and kept in
        // before so that an earlier change still waiting is not forgotten.
        const bool before = c->config_changed;
        c->config_changed = false;
        core_config *cc = c->cloneconfig->core;
        char path[PATH_SIZE];
        for (size_t b = 0; b < cc->nb_boards_enabled && b < BREVAN_BOARDS; ++b)
            for (size_t j = 0; j < HAL_RF_CHAINS && 2 * b + j < count; ++j) {
                // The ranges lie flat, two to a board: chain 1 of board 1 reads ranges[3]. Chains
                // past count keep the range they have.
                brevan_tx_range &r = cc->boards[b].rfchains[j];
                snprintf(path, sizeof path, "core->cloneconfig->core->boards[%zu].rfchains[%zu].tx_freq_min", b, j);
                config_update_unsigned(c, path, &r.tx_freq_min, ranges[2 * b + j].tx_freq_min);
                snprintf(path, sizeof path, "core->cloneconfig->core->boards[%zu].rfchains[%zu].tx_freq_max", b, j);
                config_update_unsigned(c, path, &r.tx_freq_max, ranges[2 * b + j].tx_freq_max);
            }
        LOG(LOG_INFO, "%s", c->config_changed ? "Frequency range plan updated" : "No change in frequency range plan, nothing to do");
        // Puts an earlier pending change back: without it, an edit that alters nothing would clear
        // the mark of one that did.
        c->config_changed = c->config_changed || before;
        return 0;
    });
}

// Gives every enabled board the same settings, with the same handling of config_changed as the TX
// ranges.
int config_update_lbt(core *c, const lbt_conf &lbt)
{
    return config_checked_edit(c, [&]() {
        const bool before = c->config_changed;
        c->config_changed = false;
        core_config *cc = c->cloneconfig->core;
        char path[PATH_SIZE];
        for (size_t b = 0; b < cc->nb_boards_enabled && b < BREVAN_BOARDS; ++b) {
            lbt_conf &l = cc->boards[b].lbt;
            snprintf(path, sizeof path, "core->cloneconfig->core->boards[%zu].lbt.enable", b);
            config_update_unsigned(c, path, &l.enable, lbt.enable);
            // Switching off writes only enable; target and channels stay in the record.
            if (!lbt.enable)
                continue;
            snprintf(path, sizeof path, "core->cloneconfig->core->boards[%zu].lbt.rssi_target", b);
            config_update_signed(c, path, &l.rssi_target, lbt.rssi_target);
            snprintf(path, sizeof path, "core->cloneconfig->core->boards[%zu].lbt.nb_channel", b);
            config_update_unsigned(c, path, &l.nb_channel, lbt.nb_channel);
            // Bounded by the array as well as by nb_channel; channels past nb_channel keep their
            // old values.
            for (unsigned i = 0; i < lbt.nb_channel && i < LBT_CHANNELS_MAX; ++i) {
                lbt_chan_conf &ch = l.channels[i];
                snprintf(path, sizeof path, "core->cloneconfig->core->boards[%zu].lbt.channels[%u].freq_hz", b, i);
                config_update_unsigned(c, path, &ch.freq_hz, lbt.channels[i].freq_hz);
                snprintf(path, sizeof path, "core->cloneconfig->core->boards[%zu].lbt.channels[%u].scan_time_us", b, i);
                config_update_unsigned(c, path, &ch.scan_time_us, lbt.channels[i].scan_time_us);
                snprintf(path, sizeof path, "core->cloneconfig->core->boards[%zu].lbt.channels[%u].transmit_time_ms", b,
                         i);
                config_update_unsigned(c, path, &ch.transmit_time_ms, lbt.channels[i].transmit_time_ms);
            }
        }
        LOG(LOG_INFO, "%s", c->config_changed ? "LBT plan updated" : "No change in LBT plan, nothing to do");
        c->config_changed = c->config_changed || before;
        return 0;
    });
}

/* ---- the remote calls ---- */

int api_call_set_channels(core *c, const ProtobufCBinaryData *in, api_payload *, bool *)
{
    return channel_request_handle(c, in, MOD_LORA, MOD_FSK);
}

int api_call_set_freqranges(core *c, const ProtobufCBinaryData *in, api_payload *, bool *)
{
    Proto__Freqrange__Request *request = proto__freqrange__request__unpack(NULL, in->len, in->data);
    if (request == nullptr) {
        LOG(LOG_ERR, "Failed to de-serialize freqrange message");
        return API_REPLY_BAD_REQUEST;
    }
    /* One range per RF chain of the four boards at most: more is no plan of this station. */
    if (request->n_freqranges > BREVAN_TX_CHAINS) {
        LOG(LOG_ERR, "Invalid number of frequency ranges (%zu), must be at most %u", request->n_freqranges,
            static_cast<unsigned>(BREVAN_TX_CHAINS));
        proto__freqrange__request__free_unpacked(request, NULL);
        LOG(LOG_ERR, "Failed to apply freqranges configuration");
        return API_REPLY_FAILED;
    }
    // The count was checked against this array's size above, so the copy cannot overrun it. The
    // values are copied because the message is released before the edit runs.
    brevan_tx_range ranges[BREVAN_TX_CHAINS] = {};
    const size_t count = request->n_freqranges;
    for (size_t i = 0; i < count; ++i) {
        ranges[i].tx_freq_min = request->freqranges[i]->tx_freq_min;
        ranges[i].tx_freq_max = request->freqranges[i]->tx_freq_max;
    }
    proto__freqrange__request__free_unpacked(request, NULL);
    // An empty request gets this far and is refused here for its count of 0.
    if (config_update_freqranges(c, count, ranges) != 0) {
        LOG(LOG_ERR, "Failed to apply freqranges configuration");
        return API_REPLY_FAILED;
    }
    return API_REPLY_OK;
}

int api_call_set_lbt(core *c, const ProtobufCBinaryData *in, api_payload *, bool *)
{
    Proto__Lbt__Request *request = proto__lbt__request__unpack(NULL, in->len, in->data);
    if (request == nullptr) {
        LOG(LOG_ERR, "Failed to de-serialize LBT message");
        return API_REPLY_BAD_REQUEST;
    }
    lbt_conf lbt = lbt_conf_default();
    /* Checked in their wire widths before they are narrowed into the record. */
    bool valid = request->n_channels_config <= LBT_CHANNELS_MAX && request->lbt_rssi_target >= INT8_MIN &&
                 request->lbt_rssi_target <= INT8_MAX && !(request->lbt_enable && request->n_channels_config == 0);
    if (!valid)
        LOG(LOG_ERR, "Invalid LBT settings: %zu channels, rssi target %i", request->n_channels_config,
            request->lbt_rssi_target);
    // Skipped when the count or target was refused, which keeps i within lbt.channels. A
    // transmit_time_ms of 70000 has to be caught here, as the cast below would turn it into 4464.
    for (size_t i = 0; valid && i < request->n_channels_config; ++i) {
        const Proto__Lbt__ChannelConfig *ch = request->channels_config[i];
        if ((ch->scan_time_us != LBT_SCAN_TIME_SHORT_US && ch->scan_time_us != LBT_SCAN_TIME_LONG_US) ||
            ch->transmit_time_ms > UINT16_MAX) {
            LOG(LOG_ERR, "Invalid LBT channel %zu: scan_time_us %u, transmit_time_ms %u", i, ch->scan_time_us,
                ch->transmit_time_ms);
            valid = false;
            break;
        }
        lbt.channels[i].freq_hz = ch->freq_hz;
        lbt.channels[i].scan_time_us = static_cast<uint16_t>(ch->scan_time_us);
        lbt.channels[i].transmit_time_ms = static_cast<uint16_t>(ch->transmit_time_ms);
    }
    lbt.enable = request->lbt_enable;
    lbt.rssi_target = static_cast<int8_t>(request->lbt_rssi_target);
    lbt.nb_channel = static_cast<uint8_t>(std::min<size_t>(request->n_channels_config, LBT_CHANNELS_MAX));
    proto__lbt__request__free_unpacked(request, NULL);
    // An invalid request also reaches this point, so that the message is released on both paths;
    // its narrowed values are then dropped without an edit.
    if (!valid || config_update_lbt(c, lbt) != 0) {
        LOG(LOG_ERR, "Unable to apply lbt configuration to platform");
        return API_REPLY_FAILED;
    }
    return API_REPLY_OK;
}
