/*
 * Start and stop of the boards, and the small services the back-end uses while they run: TX
 * status and abort, the counters, the temperature and the versions. Both operations take a count
 * n of boards, 0..n-1, configured beforehand (board_setconf, chip_setconf, channel_setconf,
 * lbt_setconf).
 */
#ifndef MULTIBOARD_CONCENTRATOR_H
#define MULTIBOARD_CONCENTRATOR_H

#include <stddef.h>
#include <stdint.h>

#include "rx_packet.h"

#define MCU_IMAGE_SIZE 8192
#define MCU_ARBITER 0
#define MCU_AGC 1
#define MCU_AGC_VERSION 13
#define MCU_ARB_VERSION 3
#define MCU_VERSION_ADDRESS 32
#define MCU_TEMPERATURE_ADDRESS 33
#define HAL_VERSION_TEXT "v0.0.?"

enum { TX_STATUS_OFF = 1, TX_STATUS_FREE = 2, TX_STATUS_SCHEDULED = 3, TX_STATUS_EMITTING = 4 };

int concentrator_start(size_t n);
/* Stops every board of 0..n-1, also after one failed, and reports the first failure. */
int concentrator_stop(size_t n);
int concentrator_tx_status(size_t board, uint8_t *status);
int concentrator_abort_tx(size_t board);
int concentrator_get_counter(size_t board, uint32_t *counter);
int concentrator_get_pps_counter(size_t board, uint32_t *counter);
int concentrator_get_temperature(size_t board, uint8_t *code, int16_t *celsius);
/* The packets the board received since the last call (at most max, 0..RX_PACKETS_MAX), without
 * the ghosts of the previous call and with the two antennas of one transmission merged, then their
 * fine timestamps. Lasts at least RX_PACING_MS, so that the DSPs' messages for these packets are
 * in. 0, or -1 with no packet returned: the failure is logged here, once, and hal_errno keeps its
 * first cause (a failed read's own code), so the caller logs nothing more. */
int concentrator_receive(size_t board, rx_packet *packets, size_t max, uint8_t *count);
#define RX_PACING_MS 65

/* Versions 0xFFFF until known; each output may be null. Returns the HAL's version text. */
const char *concentrator_get_versions(size_t board, uint16_t *fpga, uint16_t *dsp);
/* Celsius of a temperature code, from the board's reference pair. */
int16_t concentrator_temperature_celsius(uint8_t code, int8_t room_temp_ref, uint8_t ad9361_temp_ref);
/* Loads an 8192-byte image into microcontroller m of a chip and checks it by reading it back. */
int mcu_load_firmware(size_t board, size_t chip, size_t mcu, const uint8_t *image);

#endif
