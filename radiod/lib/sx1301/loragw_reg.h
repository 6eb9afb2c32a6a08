/*
 * Register layer of the SX1301 concentrator: registers by their index in the chip's register
 * table (loragw_reg_table.h names those with a role), page switching with a cached page,
 * bit-field packing shared with the FPGA registers, and the connection of the concentrator board
 * (SPI link, FPGA configuration, chip check). One connection per process; callers hold the concentrator mutex.
 */
#ifndef LORAGW_REG_H
#define LORAGW_REG_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "loragw_reg_table.h"

struct lgw_spi;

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
