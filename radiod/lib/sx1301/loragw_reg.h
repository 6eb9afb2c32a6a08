/*
 * Register layer of the SX1301 concentrator: registers named by their index in the chip's
 * register table, page switching with a cached page, bit-field packing shared with the FPGA
 * registers, and the connection of the concentrator board (SPI link, FPGA configuration, chip
 * check). One connection per process; callers hold the concentrator mutex.
 */
#ifndef LORAGW_REG_H
#define LORAGW_REG_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "loragw_reg_table.h"

struct lgw_spi;

/* Register indices with a role of their own */
#define REG_PAGE 0
#define REG_SOFT_RESET 1
#define REG_VERSION 2
#define REG_RX_DATA 4
#define REG_BUF_ADDR 5
#define REG_TX_DATA 6
#define REG_MCU_PROM_ADDR 9
#define REG_MCU_PROM_DATA 10
#define REG_RX_FIFO_HEADER 11
#define REG_LORA_STD_ENABLE 15
#define REG_LORA_MULTI_ENABLE 16
#define REG_FSK_ENABLE 17
#define REG_GLOBAL_ENABLE 18
#define REG_CLK32M_ENABLE 19
#define REG_AGC_STATUS 80
#define REG_CAL_TRIGGER 83
#define REG_LORA_STD_INVERT_IQ 86
#define REG_RADIO_SELECT 91
#define REG_IF_FREQ_0 92
#define REG_IF_FREQ_LORA_STD 100
#define REG_IF_FREQ_FSK 101
#define REG_DATARATE_MASK_0 104
#define REG_ARB_RESET 160
#define REG_AGC_RESET 161
#define REG_ARB_PROM_SELECT 162
#define REG_AGC_PROM_SELECT 163
#define REG_CAL_AMP_A 175
#define REG_CAL_PHI_A 176
#define REG_CAL_AMP_B 177
#define REG_CAL_PHI_B 179
#define REG_TX_TRIG_IMMEDIATE 180
#define REG_TX_TRIG_DELAYED 181
#define REG_TX_TRIG_GPS 182
#define REG_TX_START_DELAY 183
#define REG_TX_OFFSET_I 187
#define REG_TX_OFFSET_Q 188
#define REG_TX_DIG_GAIN 193
#define REG_TX_STATUS 225
#define REG_RADIO_A_WDATA 249
#define REG_RADIO_A_RDATA 250
#define REG_RADIO_A_ADDR 251
#define REG_RADIO_A_CS 252
#define REG_RADIO_B_WDATA 253
#define REG_RADIO_B_RDATA 254
#define REG_RADIO_B_ADDR 255
#define REG_RADIO_B_CS 256
#define REG_RADIO_A_ENABLE 257
#define REG_RADIO_B_ENABLE 258
#define REG_RADIO_RESET 259
#define REG_ARB_ANSWER 285
#define REG_AGC_ANSWER 286
#define REG_COUNTER 289
#define REG_ARB_COMMAND 301
#define REG_AGC_COMMAND 302
#define REG_PPS_LATCH 316
#define REG_TX_TRIGGER 325

/* Field engine, shared with the FPGA registers */
int reg_field_write(struct lgw_spi *spi, uint8_t target, const lgw_reg *r, int32_t value);
int reg_field_read(struct lgw_spi *spi, uint8_t target, const lgw_reg *r, int32_t *value);
/* A burst names its data and at least one byte (the empty burst is logged). */
bool reg_burst_valid(const void *data, uint16_t length);

/* SX1301 registers by index */
int reg_write(uint16_t index, int32_t value);
int reg_read(uint16_t index, int32_t *value);
int reg_write_burst(uint16_t index, const uint8_t *data, uint16_t length);
int reg_read_burst(uint16_t index, uint8_t *data, uint16_t length);
int reg_set_page(uint8_t page);
int reg_check(FILE *stream);

/* The board connection */
int concentrator_connect(bool spi_only, uint32_t tx_notch_freq);
int concentrator_disconnect(void);
int concentrator_soft_reset(void);
int fpga_get_version(uint8_t *version);

/* The current link, null when disconnected (the FPGA and radio modules use it). */
struct lgw_spi *reg_link(void);

#endif
