/*
 * Registers of the radio board's FPGA (behind the SPI multiplexer, no pages) and its
 * configuration at connection: TX synchronisation and the TX notch filter.
 */
#ifndef LORAGW_FPGA_H
#define LORAGW_FPGA_H

#include <stdint.h>

#include "loragw_reg.h"

#define LGW_FPGA_REG_NB 38

#define FPGA_CTRL_CONTROL 0
#define FPGA_FEATURES 1
#define FPGA_LBT_INITIAL_FREQ 2
#define FPGA_VERSION 3
#define FPGA_LBT_START 5
#define FPGA_SX127X_RESET 6
#define FPGA_TX_SYNC_0 7
#define FPGA_TX_SYNC_1 8
#define FPGA_TX_SYNC_2 9
#define FPGA_LBT_SCAN_TIME 16
#define FPGA_LBT_CHANNEL_SELECT 17
#define FPGA_LBT_CHANNEL_FREQ_0 18
#define FPGA_LBT_CHANNEL_SCAN_5000_0 27
#define FPGA_LBT_RSSI_TARGET 35
#define FPGA_TX_NOTCH 37

#define FPGA_FEATURE_TX_FILTER 0x01
#define FPGA_FEATURE_SPECTRAL_SCAN 0x02
#define FPGA_FEATURE_LBT 0x04

#define FPGA_NOTCH_FREQ_MIN 126000
#define FPGA_NOTCH_FREQ_MAX 250000
#define FPGA_NOTCH_FREQ_DEFAULT 129000

extern const lgw_reg fpga_register_table[LGW_FPGA_REG_NB];

int fpga_reg_write(uint16_t index, int32_t value);
int fpga_reg_read(uint16_t index, int32_t *value);
int fpga_reg_write_burst(uint16_t index, const uint8_t *data, uint16_t length);
int fpga_reg_read_burst(uint16_t index, uint8_t *data, uint16_t length);

int fpga_configure(uint32_t tx_notch_freq);
float fpga_notch_delay(void);

#endif
