/* Channel plan: turns a list of wanted receive channels into the radio and IF set-up of the clone. */
#ifndef RADIOD_CHANNELS_H
#define RADIOD_CHANNELS_H

#include <stddef.h>
#include <stdint.h>

#include "core.h"
#include "core_config.h"

#define CHANNEL_RF_CHAIN_NONE 255
#define CHANNEL_STATE_REQUESTED 1
#define CHANNEL_STATE_REMOVED 2
#define CHANNEL_STATE_TAKEN 3
#define CHANNEL_KIND_MULTI_SF 1
#define CHANNEL_KIND_SINGLE_SF 2
#define CHANNEL_KIND_FSK 3
#define CHANNEL_RF_LIST_SIZE 8
#define CHANNEL_RADIO_COUNT 2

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

typedef struct channel_rf_chain {
    uint32_t frequency;
    uint32_t span;
} channel_rf_chain;

/* 0 when the plan is accepted (changed or not), 1 when it is refused. */
int config_update_channels(core *c, size_t count, channel_entry *entries, size_t radio_count,
                           const uint32_t *radio_frequencies);
/* Computes the plan only: rf_chain of every entry and the two radio centres; 0 or 1. */
int config_compute_channels(size_t count, channel_entry *entries, size_t radio_count,
                            const uint32_t *radio_frequencies, channel_rf_chain list[CHANNEL_RF_LIST_SIZE]);
channel_entry *config_find_channel(int kind, size_t count, channel_entry *entries);
int config_check_if_range(size_t first, size_t last, const channel_entry *entries, uint32_t radio_frequency);

#endif
