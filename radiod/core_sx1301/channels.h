/* Channel plan: turns a list of wanted receive channels into the radio and IF set-up of the clone. */
#ifndef RADIOD_CHANNELS_H
#define RADIOD_CHANNELS_H

#include <stddef.h>
#include <stdint.h>

#include "core.h"
#include "channel_request.h"
#include "core_config.h"

#define CHANNEL_RF_LIST_SIZE 8
#define CHANNEL_RADIO_COUNT 2

typedef struct channel_rf_chain {
    uint32_t frequency;
    uint32_t span;
} channel_rf_chain;

/* Computes the plan only: rf_chain of every entry and the two radio centres; 0 or 1. */
int config_compute_channels(size_t count, channel_entry *entries, size_t radio_count,
                            const uint32_t *radio_frequencies, channel_rf_chain list[CHANNEL_RF_LIST_SIZE]);
channel_entry *config_find_channel(int kind, size_t count, channel_entry *entries);
int config_check_if_range(size_t first, size_t last, const channel_entry *entries, uint32_t radio_frequency);

#endif
