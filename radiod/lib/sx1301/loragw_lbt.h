/*
 * Listen-before-talk of the small-cell board: the channel set the HAL keeps, the set-up of the
 * FPGA's LBT state machine and of the SX127x that senses for it.
 */
#ifndef LORAGW_LBT_H
#define LORAGW_LBT_H

#include <stdbool.h>
#include <stdint.h>

#include "loragw_hal.h"

#define LBT_SCAN_TIME_SHORT 128
#define LBT_SCAN_TIME_LONG 5000

/* The start frequency of the LBT design that the lowest channel calls for (863 MHz or 915 MHz), or 0
 * when no design fits it (fpga_image_choose loads that design). */
uint32_t lbt_design_start(uint32_t lowest_hz);
/* Highest channel a design starting at `start` can sense: the FPGA holds each channel's offset from
 * the start in an 8-bit register of 100 kHz steps. */
uint32_t lbt_design_highest(uint32_t start);
/* The checks of the set-up on a configuration, without the FPGA: the channel count, each scan time,
 * a design for the lowest channel and every channel within its reach. 0, or -1 after logging. */
int lbt_check(const lbt_config *conf);

int lbt_configure(const lbt_config *conf);
int lbt_setup(void);
int lbt_start(void);
bool lbt_is_enabled(void);
uint32_t lbt_min_channel_freq(void);

/* The configuration as stored (for the transmit check and for inspection). */
const lbt_config *lbt_current(void);

/* The pause of each channel after a transmission, set and checked by the transmit check. */
typedef struct lbt_pause {
    uint32_t end_us;  /* concentrator counter, 0 = none */
    int32_t expiry_s; /* wall-clock seconds, 0 = none */
} lbt_pause;
lbt_pause *lbt_pauses(void);

#endif
