/*
 * The back-end configuration of radiod-brevan: up to four boards in slots, each with its SPI link
 * and power switch, the HAL's board, LBT, chip and channel records, and the transmit range of its
 * two RF chains. Copied whole into the clone that live changes edit.
 */
#ifndef RADIOD_BREVAN_CORE_CONFIG_H
#define RADIOD_BREVAN_CORE_CONFIG_H

#include <pthread.h>
#include <stdint.h>

#include "gpio-sysfs.h"
#include "hal_conf.h"
#include "lbt.h"
#include "string_vector.h"

#define BREVAN_BOARDS HAL_BOARDS
#define BREVAN_TX_CHAINS (2 * BREVAN_BOARDS)
#define BREVAN_TEMPERATURE_CODE_LIMIT 145
#define BREVAN_TEMPERATURE_CODE_MAX 150

struct brevan_chip {
    chip_conf chip;
    channel_conf chans[HAL_IF_CHAINS];
};

struct brevan_tx_range {
    uint32_t tx_freq_min; /* Hz, 0: no bound */
    uint32_t tx_freq_max;
};

struct brevan_board {
    uint8_t enable; /* the configuration enables at least one of its channels */
    uint32_t slot;  /* 1..5 */
    gpio_device *power_gpio;
    int32_t spi_fd; /* -1 when not open */
    pthread_mutex_t spi_mutex;
    board_conf board;
    lbt_conf lbt;
    uint32_t nb_chips; /* entries of "SX1301_conf" read */
    brevan_chip chips[HAL_CHIPS];
    brevan_tx_range rfchains[HAL_RF_CHAINS];
};

struct brevan_tx_chain {
    uint32_t freq_min;
    uint32_t freq_max;
    uint8_t antenna; /* 2 * board + RF chain */
    uint8_t board;
    uint8_t rf_chain;
};

struct core_config {
    string_vector files;
    uint32_t nb_boards; /* found by slot discovery */
    uint32_t nb_boards_enabled;
    brevan_board boards[BREVAN_BOARDS];
    brevan_tx_chain tx_chains[BREVAN_TX_CHAINS];
    uint8_t nb_tx_chains;
    uint32_t temperature_code_limit;
    /* The record whose discovery opened the slots' devices; the others (the clone, the scratch
     * record of a commit's check) only copy them. */
    bool owns_slots;
};

#endif
