/*
 * Listen-before-talk of a board: the stored configuration and the set-up of the FPGA's engine,
 * which watches up to 16 channels and keeps, for each, since when it has been free.
 */
#ifndef MULTIBOARD_LBT_H
#define MULTIBOARD_LBT_H

#include <stddef.h>
#include <stdint.h>

#include "tx_packet.h"

#define LBT_CHANNELS_MAX 16
#define LBT_SCAN_TIME_SHORT_US 128
#define LBT_SCAN_TIME_LONG_US 5000

struct lbt_chan_conf {
    uint32_t freq_hz;
    uint16_t scan_time_us; /* 128 or 5000 */
    uint16_t transmit_time_ms;
};

struct lbt_conf {
    bool enable;
    int8_t rssi_target; /* dBm */
    uint8_t rssi_shift;
    uint8_t nb_channel;
    lbt_chan_conf channels[LBT_CHANNELS_MAX];
};

lbt_conf lbt_conf_default(void);
/* Refuses a running board (code 17). */
int lbt_setconf(size_t board, const lbt_conf *conf);
/* Whether an enabled configuration can work on a board receiving rx_bw_hz around rx_freq_hz: at
 * least one channel and at most 16 (code 16), each with a scan time the engine has (code 43),
 * within the band the board receives, which is all the engine senses (code 18), and with a
 * transmit time (code 16: none would refuse every transmission). A disabled one passes. 0, or -1
 * with the line of the first refusal. */
int lbt_checkconf(const lbt_conf *conf, uint32_t rx_freq_hz, uint32_t rx_bw_hz);
int lbt_copy_conf(size_t board, const lbt_conf *conf);
/* Programs the engine's channels around the board's receive centre; code 43 for a scan time the
 * engine does not have. */
int lbt_setup(size_t board, uint32_t rx_freq_hz);
int lbt_start(size_t board);
int lbt_stop(size_t board);
bool lbt_is_enabled(size_t board);
/* Whether the packet may leave at its start (delay: the board's start delay, µs): waits until
 * 10 ms before the start, then asks the engine since when the packet's channel (or pair of
 * channels at 250 kHz) is free. 0 with *allowed set (refusals are logged), -1 (code 3) for a null
 * argument or when the engine cannot be read. */
int lbt_is_channel_free(size_t board, const tx_packet *packet, uint32_t delay, bool *allowed);
/* The stored configuration of a board (boards 0..3). */
const lbt_conf *lbt_get_conf(size_t board);

#endif
