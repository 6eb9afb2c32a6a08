/*
 * The remote calls of the SX1301 board model: the channel plan, the transmit frequency ranges
 * and listen-before-talk, decoded into the clone's SX1301_conf record.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "api.h"
#include "api_calls.h"
#include "channels.h"
#include "config.h"
#include "core_config.h"
#include "sx1301_edit.h"

#include "protos/control-channel.pb-c.h"
#include "protos/control-freqrange.pb-c.h"
#include "protos/control-lbt.pb-c.h"

int api_call_set_channels(core *c, const ProtobufCBinaryData *in, api_payload *, bool *)
{
    Proto__Channel__Request *request = proto__channel__request__unpack(NULL, in->len, in->data);
    if (!request) {
        LOG(LOG_ERR, "Failed to de-serialize channel message");
        return API_REPLY_BAD_REQUEST;
    }
    int status = API_REPLY_FAILED;
    size_t count = request->n_channels;
    /* Bounded before any work: the plan is n log n, but a request of thousands of channels is no
     * plan for a concentrator of 20. */
    if (count > API_CHANNELS_MAX) {
        LOG(LOG_ERR, "Invalid number of channels (%zu), must be at most %u", count, API_CHANNELS_MAX);
        proto__channel__request__free_unpacked(request, NULL);
        return API_REPLY_FAILED;
    }
    for (size_t i = 0; i < count; i++) {
        if (request->channels[i]->n_data_rates > API_CHANNEL_DATARATES_MAX) {
            LOG(LOG_ERR, "Invalid number of data rates (%zu) in channel %zu, must be at most %u",
                request->channels[i]->n_data_rates, i, API_CHANNEL_DATARATES_MAX);
            proto__channel__request__free_unpacked(request, NULL);
            return API_REPLY_FAILED;
        }
    }
    channel_entry *entries = (channel_entry *)calloc(count ? count : 1, sizeof(*entries));
    if (!entries) {
        LOG(LOG_ERR, "Failed to allocate channels: %s", strerror(errno));
        proto__channel__request__free_unpacked(request, NULL);
        return API_REPLY_FAILED;
    }
    size_t built = 0;
    bool valid = true;
    for (size_t i = 0; i < count && valid; i++, built++) {
        const Proto__Channel__Channel *ch = request->channels[i];
        channel_entry *e = &entries[i];
        const int32_t modulation = api_wire_enum(ch->modulation);
        if (modulation == PROTO__CHANNEL__MODULATION__LoRa)
            e->modulation = MOD_LORA;
        else if (modulation == PROTO__CHANNEL__MODULATION__GFSK)
            e->modulation = MOD_FSK;
        else {
            LOG(LOG_ERR, "Invalid modulation %u", (unsigned)modulation);
            valid = false;
            break;
        }
        e->frequency = ch->central_frequency;
        const int32_t bandwidth = api_wire_enum(ch->bandwidth);
        switch (bandwidth) {
        case PROTO__LORA__BANDWIDTH__BW_125K: e->bandwidth = BW_125KHZ; break;
        case PROTO__LORA__BANDWIDTH__BW_250K: e->bandwidth = BW_250KHZ; break;
        case PROTO__LORA__BANDWIDTH__BW_500K: e->bandwidth = BW_500KHZ; break;
        default:
            LOG(LOG_ERR, "Invalid bandwidth %u", (unsigned)bandwidth);
            valid = false;
            continue;
        }
        e->rf_chain = CHANNEL_RF_CHAIN_NONE;
        e->state = CHANNEL_STATE_REQUESTED;
        if (ch->n_data_rates) {
            e->datarates = (uint32_t *)calloc(ch->n_data_rates, sizeof(uint32_t));
            if (!e->datarates) {
                LOG(LOG_ERR, "Failed to allocate data rates: %s", strerror(errno));
                valid = false;
                continue;
            }
        }
        e->datarate_count = (uint32_t)ch->n_data_rates;
        for (size_t k = 0; k < ch->n_data_rates; k++) {
            const Proto__Channel__Channel__DataRate *dr = ch->data_rates[k];
            if (dr->configuration_case == PROTO__CHANNEL__CHANNEL__DATA_RATE__CONFIGURATION_SPREADING_FACTOR) {
                const uint32_t sf = (uint32_t)api_wire_enum(dr->spreading_factor);
                if (sf > 5) {
                    LOG(LOG_ERR, "Invalid spreading factor %u: %s", sf, strerror(EINVAL));
                    valid = false;
                    break;
                }
                e->datarates[k] = DR_LORA_SF7 << sf;
            } else if (dr->configuration_case == PROTO__CHANNEL__CHANNEL__DATA_RATE__CONFIGURATION_BITRATE) {
                e->datarates[k] = dr->bitrate;
            } else {
                e->datarates[k] = 0;
            }
        }
    }
    if (valid) {
        /* The radio count is handed over unnarrowed: the plan refuses more radios than exist. */
        if (config_update_channels(c, count, entries, request->n_radio_frequencies, request->radio_frequencies) == 0)
            status = API_REPLY_OK;
        else
            LOG(LOG_ERR, "Unable to apply channels to platform");
    }
    for (size_t i = 0; i < built; i++)
        free(entries[i].datarates);
    free(entries);
    proto__channel__request__free_unpacked(request, NULL);
    return status;
}

int api_call_set_freqranges(core *c, const ProtobufCBinaryData *in, api_payload *, bool *)
{
    Proto__Freqrange__Request *request = proto__freqrange__request__unpack(NULL, in->len, in->data);
    if (!request) {
        LOG(LOG_ERR, "Failed to de-serialize freqrange message");
        return API_REPLY_BAD_REQUEST;
    }
    size_t count = request->n_freqranges;
    rfchain_tx_range *ranges = (rfchain_tx_range *)calloc(count ? count : 1, sizeof(*ranges));
    if (!ranges) {
        LOG(LOG_ERR, "Failed to allocate freqranges: %s", strerror(errno));
        proto__freqrange__request__free_unpacked(request, NULL);
        return API_REPLY_FAILED;
    }
    for (size_t i = 0; i < count; i++) {
        ranges[i].tx_freq_min = request->freqranges[i]->tx_freq_min;
        ranges[i].tx_freq_max = request->freqranges[i]->tx_freq_max;
    }
    int r = config_update_freqranges(c, count, ranges);
    free(ranges);
    proto__freqrange__request__free_unpacked(request, NULL);
    if (r != 0) {
        LOG(LOG_ERR, "Failed to apply freqranges configuration");
        return API_REPLY_FAILED;
    }
    return API_REPLY_OK;
}

int api_call_set_lbt(core *c, const ProtobufCBinaryData *in, api_payload *, bool *)
{
    Proto__Lbt__Request *request = proto__lbt__request__unpack(NULL, in->len, in->data);
    if (!request) {
        LOG(LOG_ERR, "Failed to de-serialize LBT message");
        return API_REPLY_BAD_REQUEST;
    }
    lbt_config lbt;
    memset(&lbt, 0, sizeof(lbt));
    bool valid = true;
    /* Every value is checked in its wire width before it is narrowed into the
     * record, so that 256 channels or a target of -300 dBm cannot wrap into
     * something that looks valid. */
    if (request->n_channels_config > LBT_CHANNEL_NB_MAX) {
        LOG(LOG_ERR, "Invalid number of LBT channels: %zu", request->n_channels_config);
        valid = false;
    }
    if (request->lbt_rssi_target < INT8_MIN || request->lbt_rssi_target > INT8_MAX) {
        LOG(LOG_ERR, "Invalid LBT rssi target: %i", request->lbt_rssi_target);
        valid = false;
    }
    if (request->lbt_enable && request->n_channels_config == 0) {
        LOG(LOG_ERR, "Invalid number of LBT channels: %zu", request->n_channels_config);
        valid = false;
    }
    for (size_t i = 0; valid && i < request->n_channels_config; i++) {
        uint32_t scan = request->channels_config[i]->scan_time_us;
        if (scan != 128 && scan != 5000) {
            LOG(LOG_ERR, "Invalid scan_time_us: %u", scan);
            valid = false;
        }
    }
    if (valid) {
        lbt.enable = request->lbt_enable;
        lbt.rssi_target = (int8_t)request->lbt_rssi_target;
        lbt.nb_channel = (uint8_t)request->n_channels_config;
        for (size_t i = 0; i < lbt.nb_channel; i++) {
            lbt.channels[i].freq_hz = request->channels_config[i]->freq_hz;
            lbt.channels[i].scan_time_us = (uint16_t)request->channels_config[i]->scan_time_us;
        }
    }
    proto__lbt__request__free_unpacked(request, NULL);
    if (!valid || config_update_lbt(c, lbt) != 0) {
        LOG(LOG_ERR, "Unable to apply lbt configuration to platform");
        return API_REPLY_FAILED;
    }
    return API_REPLY_OK;
}
