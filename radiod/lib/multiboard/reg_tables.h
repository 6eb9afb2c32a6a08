/*
 * The register descriptions of the radio board: the FPGA's registers (one list per board type),
 * the SX1301's and the AD9361's fields. They describe the hardware; the HAL reaches every
 * register by its index here, and the virtual board models the same addresses.
 */
#ifndef MULTIBOARD_REG_TABLES_H
#define MULTIBOARD_REG_TABLES_H

#include <stddef.h>
#include <stdint.h>

#include "loragw_reg_table.h"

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

/* FPGA registers by role. The fixed values the start writes as lists of (index, value) keep
 * their indices there. */
enum {
    BREG_SOFT_RESET = 0,
    BREG_VERSION = 1,
    BREG_AD9361_TX = 4,   /* bridge: command and data bytes to send */
    BREG_AD9361_RX = 5,   /* bridge: bytes clocked back */
    BREG_AD9361_BUSY = 13, /* bridge: write 1 to start, reads 1 until done */
    BREG_AD9361_RESET_N = 15, /* 0 holds the transceiver in reset */
    BREG_AD9361_FDD = 16,  /* drives the transceiver's ENABLE/TXNRX pins: FDD while 1 */
    BREG_CHIP_IF = 22,     /* + chip */
    BREG_CLOCK_RESET = 44, /* pulsed before each lock of the sample clock PLL */
    BREG_MASTER_RUN = 46,  /* 0 while the board is programmed; a master's start sets it last */
    BREG_CHIP_IF_ENABLE = 48,
    BREG_CHIP_ENABLE = 51,
    BREG_CHIP_RF_CHAIN = 52,
    BREG_RX_CHAIN_0_ENABLE = 57,
    BREG_RX_CHAIN_1_ENABLE = 58,
    BREG_PLL_RESET = 72,
    BREG_PLL_LOCKED = 73,
    BREG_DSP_PLL_OFF = 74,
    BREG_DSP_PLL_LOCKED = 75,
    /* The transmit path. */
    BREG_TX_LORA_125K = 81,
    BREG_TX_ENABLE = 83,   /* 1 when an RF chain of the board transmits */
    BREG_TX_RF_CHAIN = 85,
    BREG_TX_DIG_GAIN = 87,
    BREG_TX_AUXDAC_HIGH = 88,
    BREG_TX_AUXDAC_LOW = 89,
    BREG_TX_AUXDAC_VREF = 90,
    BREG_TX_ATTEN_HIGH = 91,
    BREG_TX_ATTEN_LOW = 93,
    BREG_TX_FREQ_N = 94,
    BREG_IF_FREQ_RSSI = 95,        /* histogram engine: negated offset from the centre, 1/512 MHz */
    BREG_RSSI_HISTO_RATE_DIV = 99,
    BREG_RSSI_HISTO_LEN = 100,
    BREG_RSSI_HISTO_START = 101,
    BREG_RSSI_HISTO_READY = 102,
    BREG_RSSI_HISTO_RAM_ADDR = 105,
    BREG_RSSI_HISTO_RAM_DATA = 106, /* streaming: the histogram memory from RAM_ADDR on */
    BREG_DSP_STAT_INTERVAL = 114,  /* the DSPs' status report period */
    BREG_DIVERSITY = 115,
    BREG_DSP_LORAMAC_PUBLIC = 116,
    BREG_FTS_FORMAT = 117,
    /* What the DSPs know of the chips' multi-SF channels: for chip c and channel k, the IF value
     * at DSP_CHANNEL_IF + 8c + k; the chip's frequency in whole MHz at DSP_CHIP_MHZ + 9c and the
     * channel's offset from it in 10 kHz at DSP_CHANNEL_OFFSET + 9c + k. */
    BREG_DSP_CHANNEL_IF = 150,
    BREG_DSP_CHIP_MHZ = 202,
    BREG_DSP_CHANNEL_OFFSET = 203,
    BREG_HS_SNAPSHOT = 256, /* 16 bytes latched by the read of the first: see hs_reference */
    BREG_HS_PPS = 257,      /* the high-speed counter at the last PPS */
    BREG_ALPHA_COEFF = 260, /* the DSPs' ns per high-speed tick, 26 fraction bits, little-endian */
    BREG_ALPHA_BETA_COEFF_VALID = 262, /* the DSPs take the coefficient when this goes 0 -> 1 */
    BREG_LBT_ENABLE = 287,
    BREG_LBT_CHANNEL_SELECT = 316,
    BREG_LBT_FREE_SINCE = 317,
    BREG_MASTER_STARTED = 319, /* a master's start sets it once the board runs */
    BREG_AD9361_READY = 321,   /* set once the transceiver is set up */
};
/* Strides of the DSPs' channel registers above, per chip. */
#define BREG_DSP_CHANNEL_IF_STRIDE 8
#define BREG_DSP_CHIP_STRIDE 9

/* SX1301 registers by role: loragw_reg_table.h. */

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
    AD9361_RX_CHAIN_MASK = 23,
    AD9361_TX_CHAIN_MASK = 17,
    AD9361_DUAL_SYNTH = 100,       /* both synthesizers run: for their calibrations, and in full duplex */
    AD9361_RX_CP_CAL_START = 1056, /* charge-pump calibrations of the Rx and Tx synthesizers */
    AD9361_TX_CP_CAL_START = 1182,
    AD9361_RX_LO_INT_LOW = 1032,   /* Rx LO = (integer + fraction / 8,388,593) x 8 MHz */
    AD9361_RX_LO_INT_HIGH = 1034,
    AD9361_RX_LO_FRAC_0 = 1035,    /* fraction bits 0..7, 8..15, 16..23 */
    AD9361_RX_LO_FRAC_1 = 1036,
    AD9361_RX_LO_FRAC_2 = 1038,
    AD9361_RX_BBF_DIVIDER_LOW = 980, /* the Rx baseband filter's tune: clock divider bits 0..7 and 8 */
    AD9361_RX_BBF_DIVIDER_BIT8 = 983,
    AD9361_RX_BBF_MHZ = 989,       /* its bandwidth: whole MHz, then the rest in 7.8125 kHz steps */
    AD9361_RX_BBF_FRACTION = 991,
    AD9361_RX1_TUNE_RESAMPLE = 926, /* off on both channels while the filter tunes */
    AD9361_RX2_TUNE_RESAMPLE = 930,
    AD9361_RX_BBF_RESULT_C = 935,  /* what the tune settled on */
    AD9361_RX_BBF_RESULT_A = 944,
    AD9361_RX_BBF_RESULT_B = 946,
    AD9361_RX_TIA_CONFIG = 906,
    AD9361_RX1_TIA_C_FINE = 907,   /* TIA capacitance of each channel, in fine or in coarse steps */
    AD9361_RX1_TIA_C_COARSE = 910,
    AD9361_RX2_TIA_C_FINE = 912,
    AD9361_RX2_TIA_C_COARSE = 915,
    AD9361_TX_BBF_TUNE_MODE = 449, /* 0 while the Tx baseband filter tunes, 1 after */
    AD9361_GAIN_ROW = 622,         /* the gain table: row, write strobe, clock, table select */
    AD9361_GAIN_WRITE_STROBE = 637,
    AD9361_GAIN_CLOCK = 638,
    AD9361_GAIN_TABLE_SELECT = 639,
    AD9361_GAIN_READ_0 = 633,      /* the selected row as written, three bytes */
    AD9361_GAIN_READ_1 = 634,
    AD9361_GAIN_READ_2 = 635,
};

#endif
