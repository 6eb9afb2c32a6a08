/*
 * The register descriptions of the radio board: the FPGA's registers (one list per board type),
 * the SX1301's and the AD9361's fields. They describe the hardware; the HAL reaches every
 * register by its index here, and the virtual board models the same addresses.
 */
#ifndef MULTIBOARD_REG_TABLES_H
#define MULTIBOARD_REG_TABLES_H

#include <stddef.h>
#include <stdint.h>

/* One register field. page -1: outside the SX1301's paged area (and every FPGA register). */
struct reg_record {
    int8_t page;
    uint8_t reserved;
    uint16_t address;
    uint8_t offset;   /* bit offset within the first byte */
    uint8_t sign;     /* two's complement */
    uint8_t length;   /* bits */
    uint8_t readonly;
    int32_t dflt;     /* the value expected of a read-only identity register */
};

/* An FPGA register list: rows ended by index -1. */
struct board_reg_row {
    int32_t index;
    reg_record reg;
};

struct ad9361_field {
    uint16_t command; /* the register's SPI command word: its address, bit 15 clear (read) */
    uint8_t offset;
    uint8_t length;
};

/* One AD9361 field the HAL addresses: its number in the transceiver's field map, and the field. */
struct ad9361_field_row {
    uint16_t index;
    ad9361_field field;
};

#define BOARD_REG_SLOTS 324
#define SX1301_REG_COUNT 326
/* Field numbers run below this; only those the set-up addresses are described. */
#define AD9361_FIELD_COUNT 1375
/* An FPGA table slot that the board type's list leaves empty. */
#define BOARD_REG_EMPTY 0xFFFF

/* Fills the BOARD_REG_SLOTS slots of a board type (1 master, 2 slave) by index, the slots its
 * FPGA lacks with 0xFF bytes (address BOARD_REG_EMPTY); -1 for another type. */
int board_reg_table(uint32_t type, reg_record slots[BOARD_REG_SLOTS]);
/* SX1301_REG_COUNT rows, index = row. */
const reg_record *sx1301_reg_table(void);
/* The AD9361 field of a number; null for a number the HAL never addresses, or past the map. */
const ad9361_field *ad9361_field_at(size_t field);

/* FPGA registers by role. */
enum {
    BREG_SOFT_RESET = 0,
    BREG_VERSION = 1,
    BREG_AD9361_TX = 4,   /* bridge: command and data bytes to send */
    BREG_AD9361_RX = 5,   /* bridge: bytes clocked back */
    BREG_AD9361_BUSY = 13, /* bridge: write 1 to start, reads 1 until done */
    BREG_CHIP_IF = 22,     /* + chip */
    BREG_CHIP_IF_ENABLE = 48,
    BREG_CHIP_ENABLE = 51,
    BREG_CHIP_RF_CHAIN = 52,
    BREG_PLL_RESET = 72,
    BREG_PLL_LOCKED = 73,
    BREG_DSP_PLL_OFF = 74,
    BREG_DSP_PLL_LOCKED = 75,
    BREG_IF_FREQ_RSSI = 95,        /* histogram engine: negated offset from the centre, 1/512 MHz */
    BREG_RSSI_HISTO_RATE_DIV = 99,
    BREG_RSSI_HISTO_LEN = 100,
    BREG_RSSI_HISTO_START = 101,
    BREG_RSSI_HISTO_READY = 102,
    BREG_RSSI_HISTO_RAM_ADDR = 105,
    BREG_RSSI_HISTO_RAM_DATA = 106, /* streaming: the histogram memory from RAM_ADDR on */
    BREG_DIVERSITY = 115,
    BREG_FTS_FORMAT = 117,
    BREG_HS_SNAPSHOT = 256, /* 16 bytes latched by the read of the first: see hs_reference */
    BREG_HS_PPS = 257,      /* the high-speed counter at the last PPS */
    BREG_ALPHA_COEFF = 260, /* the DSPs' ns per high-speed tick, 26 fraction bits, little-endian */
    BREG_ALPHA_BETA_COEFF_VALID = 262, /* the DSPs take the coefficient when this goes 0 -> 1 */
    BREG_LBT_ENABLE = 287,
    BREG_LBT_CHANNEL_SELECT = 316,
    BREG_LBT_FREE_SINCE = 317,
};

/* SX1301 registers by role. */
enum {
    SX1301_REG_PAGE = 0,
    SX1301_REG_SOFT_RESET = 1,
    SX1301_REG_VERSION = 2,
    SX1301_REG_RX_DATA = 4,   /* streaming: payload, then the metadata */
    SX1301_REG_MCU_PROG_ADDRESS = 9,
    SX1301_REG_MCU_PROG_DATA = 10,
    SX1301_REG_RX_STATUS = 11, /* packets waiting and the first one's status; writing 0 pops it */
    SX1301_REG_CHIP_ID = 82,
    SX1301_REG_TX_MODULATION_OFF = 189,
    SX1301_REG_MCU_RESET = 160,  /* + microcontroller */
    SX1301_REG_MCU_SELECT = 162, /* + microcontroller: 0 host, 1 microcontroller */
    SX1301_REG_TX_STATUS = 225,
    SX1301_REG_ARB_DATA = 285,   /* arbiter data memory at the address of 301 */
    SX1301_REG_AGC_DATA = 286,   /* AGC data memory at the address of 302 */
    SX1301_REG_COUNTER = 289,
    SX1301_REG_ARB_ADDRESS = 301,
    SX1301_REG_AGC_ADDRESS = 302,
    SX1301_REG_TX_TRIGGER = 325,
};

/* AD9361 fields by role (the rest are set-up values). */
enum {
    AD9361_SOFT_RESET = 1,
    AD9361_SOFT_RESET_MIRROR = 6,
    AD9361_PRODUCT_ID = 180,
    AD9361_BBPLL_LOCKED = 270,
    AD9361_ENSM_STATE = 114,
    AD9361_RX_BB_TUNE = 104,
    AD9361_TX_BB_TUNE = 105,
    AD9361_RF_DC_CAL = 110,
    AD9361_BB_DC_CAL = 111,
    AD9361_RX_CP_CAL_VALID = 1075,
    AD9361_TX_CP_CAL_VALID = 1210,
    AD9361_RX_LO_LOCKED = 1089,
    AD9361_TX_LO_LOCKED = 1226,
};

#endif
