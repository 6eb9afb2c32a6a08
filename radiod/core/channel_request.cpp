/*
 * Turns a packed channel request into an array of channel entries and passes it to the back-end's
 * planner, whose verdict becomes the reply status. Sizes are checked first, then the channels are
 * translated one by one, and the planner runs only if every one was valid. A message that cannot
 * be unpacked is a bad request; later refusals are reported as failed. The unpacked message and
 * the entries belong to this code and are released on each path.
 */
#include "channel_request.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "api_calls.h"
#include "log.h"

#include "protos/control-channel.pb-c.h"

/* The HALs' codes, which every back-end shares. */
enum { CHANNEL_BW_500KHZ = 1, CHANNEL_BW_250KHZ = 2, CHANNEL_BW_125KHZ = 3 };
enum { CHANNEL_DR_LORA_SF7 = 2 };

int channel_request_handle(core *c, const ProtobufCBinaryData *in, uint8_t lora, uint8_t fsk)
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
    // All rate counts are checked before anything else is allocated, so a refusal here has just
    // the message to free.
    for (size_t i = 0; i < count; i++) {
        if (request->channels[i]->n_data_rates > API_CHANNEL_DATARATES_MAX) {
            LOG(LOG_ERR, "Invalid number of data rates (%zu) in channel %zu, must be at most %u",
                request->channels[i]->n_data_rates, i, API_CHANNEL_DATARATES_MAX);
            proto__channel__request__free_unpacked(request, NULL);
            return API_REPLY_FAILED;
        }
    }
    // One element is requested even for no channels, because calloc of zero may return NULL and
    // look like a failure. Zeroing leaves datarates NULL, which free accepts.
    channel_entry *entries = (channel_entry *)calloc(count ? count : 1, sizeof(*entries));
    if (!entries) {
        LOG(LOG_ERR, "Failed to allocate channels: %s", strerror(errno));
        proto__channel__request__free_unpacked(request, NULL);
        return API_REPLY_FAILED;
    }
    size_t built = 0;
    bool valid = true;
    // built counts the entries whose rates must be freed. A continue still runs the increment, so
    // the current entry is included before valid ends the loop; the break on a bad modulation
    // skips it, which is harmless as that entry owns nothing yet.
    for (size_t i = 0; i < count && valid; i++, built++) {
        const Proto__Channel__Channel *ch = request->channels[i];
        channel_entry *e = &entries[i];
        const int32_t modulation = api_wire_enum(ch->modulation);
        if (modulation == PROTO__CHANNEL__MODULATION__LoRa)
            e->modulation = lora;
        else if (modulation == PROTO__CHANNEL__MODULATION__GFSK)
            e->modulation = fsk;
        else {
            LOG(LOG_ERR, "Invalid modulation %u", (unsigned)modulation);
            valid = false;
            break;
        }
        e->frequency = ch->central_frequency;
        const int32_t bandwidth = api_wire_enum(ch->bandwidth);
        // The LoRa bandwidth enum is used for channels of both modulations, so a value outside
        // these three refuses the whole request.
        switch (bandwidth) {
        case PROTO__LORA__BANDWIDTH__BW_125K: e->bandwidth = CHANNEL_BW_125KHZ; break;
        case PROTO__LORA__BANDWIDTH__BW_250K: e->bandwidth = CHANNEL_BW_250KHZ; break;
        case PROTO__LORA__BANDWIDTH__BW_500K: e->bandwidth = CHANNEL_BW_500KHZ; break;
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
                // The unsigned cast turns a negative value into a huge one, so this single test
                // bounds both ends. Value 3 becomes 2 << 3 = 16, and the highest, 5, becomes 64.
                if (sf > 5) {
                    LOG(LOG_ERR, "Invalid spreading factor %u: %s", sf, strerror(EINVAL));
                    valid = false;
                    // Leaves the inner loop only; the outer increment then counts this entry, so
                    // its array is freed below.
                    break;
                }
                e->datarates[k] = CHANNEL_DR_LORA_SF7 << sf;
            } else if (dr->configuration_case == PROTO__CHANNEL__CHANNEL__DATA_RATE__CONFIGURATION_BITRATE) {
                e->datarates[k] = dr->bitrate;
            } else {
                // A rate with neither case set keeps its place as 0, so datarate_count still
                // matches the request.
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
    // Runs whether or not the planner accepted, so a planner must neither free these arrays nor
    // keep pointers to them or to the message's radio frequencies.
    for (size_t i = 0; i < built; i++)
        free(entries[i].datarates);
    free(entries);
    proto__channel__request__free_unpacked(request, NULL);
    return status;
}
