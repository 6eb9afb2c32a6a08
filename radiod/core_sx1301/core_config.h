/*
 * Radio configuration of the SX1301 board model: the back-end member of every
 * configuration record of the daemon core, in both small-cell builds.
 */
#ifndef CORE_CONFIG_H
#define CORE_CONFIG_H

#include <stdbool.h>
#include <stdint.h>

#include "loragw_hal.h"
#include "string_vector.h"

typedef struct rfchain_tx_range {
    uint32_t tx_freq_min; /* Hz, 0 = unbounded */
    uint32_t tx_freq_max; /* Hz, 0 = unbounded */
} rfchain_tx_range;

typedef struct core_config {
    string_vector files; /* configuration files, command-line order */
    double antenna_gain;
    double insertion_loss;
    double lora_vs_gfsk_rssi_offset;
    board_config board;
    lbt_config lbt;
    tx_gain_table tx_gains;
    rxrf_config rxrf[LGW_RF_CHAIN_NB];
    rxif_config rxif[LGW_IF_CHAIN_NB];
    rfchain_tx_range rfchains[LGW_RF_CHAIN_NB];
    float sniffer_rssi_offset;
} core_config;

#endif
