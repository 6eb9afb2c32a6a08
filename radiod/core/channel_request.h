/*
 * The set_channels remote call as every back-end receives it: the requested channels decoded
 * and bounded, then handed to the back-end's channel planner.
 */
#ifndef RADIOD_CHANNEL_REQUEST_H
#define RADIOD_CHANNEL_REQUEST_H

#include <stddef.h>
#include <stdint.h>

#include "api.h"

#define CHANNEL_RF_CHAIN_NONE 255
#define CHANNEL_STATE_REQUESTED 1
#define CHANNEL_STATE_REMOVED 2
#define CHANNEL_STATE_TAKEN 3
#define CHANNEL_KIND_MULTI_SF 1
#define CHANNEL_KIND_SINGLE_SF 2
#define CHANNEL_KIND_FSK 3

typedef struct channel_entry {
    uint8_t modulation;
    uint32_t frequency;
    uint32_t bandwidth;
    uint32_t if_low;
    uint32_t if_high;
    uint8_t rf_chain; /* CHANNEL_RF_CHAIN_NONE until assigned */
    uint32_t datarate_count;
    uint32_t *datarates;
    uint32_t state;
} channel_entry;

/* Provided by the back-end: its channel planner on the clone. 0 when the plan is accepted (changed
 * or not), else refused. */
int config_update_channels(core *c, size_t count, channel_entry *entries, size_t radio_count,
                           const uint32_t *radio_frequencies);

/* Decodes the request and runs the back-end's planner on it: the remote call's reply status. The
 * HALs share their bandwidth and spreading-factor codes, not their modulation codes: lora and fsk
 * are the back-end's. */
int channel_request_handle(core *c, const ProtobufCBinaryData *in, uint8_t lora, uint8_t fsk);

#endif
