/*
 * Register access of the radio boards by index: FPGA registers (breg_*), SX1301 registers of chip
 * 0..5 (chip_reg_*, with the page selected first) and AD9361 fields through the FPGA's SPI bridge
 * (ad9361_*). Each goes through the spi_read / spi_write functions of the board's configuration.
 *
 * Several threads work on one board (reception, transmission, clock, scans, temperature), all on
 * chip 0: a page selection and the access after it, a read-modify-write of a field, and an AD9361
 * bridge sequence each hold the board's lock, so that none interleaves with another thread's. The
 * lock is taken before the SPI function's own lock, never the other way round.
 */
#ifndef MULTIBOARD_BOARD_REGS_H
#define MULTIBOARD_BOARD_REGS_H

#include <stddef.h>
#include <stdint.h>

#include <mutex>

#include "hal_conf.h"
#include "reg_tables.h"

/* A board's register link: its SPI functions and targets, the cached page of each chip target
 * and the FPGA table of its type (hal_board.h says who writes what). */
struct board_reg_state {
    board_spi_fn spi_read;
    board_spi_fn spi_write;
    uint8_t fpga_target;
    uint8_t chip0_target;
    int page[HAL_CHIPS];
    reg_record table[BOARD_REG_SLOTS];
};

int board_regs_init(size_t board, uint32_t type, board_spi_fn spi_read, board_spi_fn spi_write);
/* Soft reset of the FPGA; the SX1301 pages are unknown afterwards. */
int board_regs_reset(size_t board);
/* Resets twice, then checks the FPGA version (stored in *fpga_version when given) and the version
 * and id of chips 0..nb_chip-1. */
int board_check_versions(size_t board, unsigned nb_chip, uint16_t *fpga_version);

int breg_read(size_t board, size_t index, int32_t *value);
int breg_write(size_t board, size_t index, int32_t value);
int breg_read_burst(size_t board, size_t index, uint8_t *data, uint16_t size);
int breg_write_burst(size_t board, size_t index, const uint8_t *data, uint16_t size);

int chip_reg_read(size_t board, size_t chip, size_t index, int32_t *value);
int chip_reg_write(size_t board, size_t chip, size_t index, int32_t value);
int chip_reg_read_burst(size_t board, size_t chip, size_t index, uint8_t *data, uint16_t size);
int chip_reg_write_burst(size_t board, size_t chip, size_t index, const uint8_t *data, uint16_t size);

/* Sends ntx bytes and returns the nrx bytes clocked back after them; ntx + nrx at most 16. */
int ad9361_spi_transfer(size_t board, const uint8_t *tx, size_t ntx, uint8_t *rx, size_t nrx);
int ad9361_reg_read(size_t board, size_t field, uint8_t *value);
int ad9361_reg_write(size_t board, size_t field, uint8_t value);

/* The field access under every register operation: a field within one byte, or whole bytes
 * (8 to 32 bits at offset 0, little-endian). The caller holds the board's lock. */
int reg_field_read(size_t board, uint8_t target, const reg_record *r, int32_t *value);
int reg_field_write(size_t board, uint8_t target, const reg_record *r, int32_t value);

/* For sequences of several accesses that must not interleave with another thread's (a register
 * that selects what another one reads). Valid for boards 0..3. */
std::recursive_mutex &board_regs_lock(size_t board);

#endif
