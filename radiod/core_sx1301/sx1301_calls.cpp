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

// Turns serialized control requests into configuration changes on the core and answers with a
// reply code. The channel plan is handed on whole, with LoRa and FSK as the modulations, while the
// frequency range and listen-before-talk calls unpack the request here, copy its values into plain
// records and pass those to the configuration update. In these two, bytes that do not unpack give
// a bad-request reply, and a failure after that gives a failed reply.
int api_call_set_channels(core *c, const ProtobufCBinaryData *in, api_payload *, bool *)
{
    return channel_request_handle(c, in, MOD_LORA, MOD_FSK);
}

int api_call_set_freqranges(core *c, const ProtobufCBinaryData *in, api_payload *, bool *)
{
    Proto__Freqrange__Request *request = proto__freqrange__request__unpack(NULL, in->len, in->data);
    if (!request) {
        LOG(LOG_ERR, "Failed to de-serialize freqrange message");
        return API_REPLY_BAD_REQUEST;
    }
    size_t count = request->n_freqranges;
    // calloc may return NULL for zero elements, which would look like running out of memory;
    // asking for at least one lets an empty list reach the update.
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
    // Both buffers are released before the result is looked at, so success and failure share one
    // cleanup.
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
    // Failed checks clear this flag instead of returning, so one request can log several problems
    // and is still freed in a single place.
    bool valid = true;
    /* Every value is checked in its wire width before it is narrowed into the
     * record, so that 256 channels or a target of -300 dBm cannot wrap into
     * something that looks valid. */
    if (request->n_channels_config > LBT_CHANNEL_NB_MAX) {
        LOG(LOG_ERR, "Invalid number of LBT channels: %zu", request->n_channels_config);
        valid = false;
    }
    // The target must fit in -128 to 127; a plain cast would turn -300 into -44.
    if (request->lbt_rssi_target < INT8_MIN || request->lbt_rssi_target > INT8_MAX) {
        LOG(LOG_ERR, "Invalid LBT rssi target: %i", request->lbt_rssi_target);
        valid = false;
    }
    // Enabling needs at least one channel, while a disabled request may come with none.
    if (request->lbt_enable && request->n_channels_config == 0) {
        LOG(LOG_ERR, "Invalid number of LBT channels: %zu", request->n_channels_config);
        valid = false;
    }
    // Skipped when an earlier check failed, and stops at the first bad scan time. Only 128 and
    // 5000 pass, even when the request disables listen-before-talk.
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
    // The record holds copied values by now, so the request can go before the update runs.
    proto__lbt__request__free_unpacked(request, NULL);
    // The short circuit keeps a rejected request from touching the configuration. Out-of-range
    // values therefore get the failed reply, not the bad-request one.
    if (!valid || config_update_lbt(c, lbt) != 0) {
        LOG(LOG_ERR, "Unable to apply lbt configuration to platform");
        return API_REPLY_FAILED;
    }
    return API_REPLY_OK;
}
