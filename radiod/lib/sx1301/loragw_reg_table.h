/*
 * The SX1301's register map: one descriptor per register index, shared by the HAL's register
 * layer and by the FPGA loader, which reaches the same chip over its own link. Data only, so that
 * a program can take the map without the HAL's connection layer.
 */
#ifndef LORAGW_REG_TABLE_H
#define LORAGW_REG_TABLE_H

#include <stdbool.h>
#include <stdint.h>

#define LGW_REG_NB 326
#define LGW_REG_PAGE_ALL (-1)

typedef struct lgw_reg {
    int8_t page;      /* -1: valid on every page */
    uint8_t address;  /* 0..127 */
    uint8_t offset;   /* first bit */
    bool sign;        /* two's complement field */
    uint8_t width;    /* bits, 1..32 */
    bool read_only;
    int32_t dflt;     /* value after reset */
} lgw_reg;

extern const lgw_reg sx1301_register_table[LGW_REG_NB];

/* The registers the HALs address, by index in the table: one list for the small-cell HAL, the
 * multi-board HAL (every chip of a board) and the FPGA loader. The fixed tuning values that the
 * starts write as lists of (index, value) keep their indices there: those registers have no role
 * of their own in the code. */
enum {
    SX1301_REG_PAGE = 0,
    SX1301_REG_SOFT_RESET = 1,
    SX1301_REG_VERSION = 2,
    SX1301_REG_RX_DATA = 4,           /* streaming: payload, then the metadata */
    SX1301_REG_BUF_ADDRESS = 5,       /* TX / calibration buffer: where the next byte goes */
    SX1301_REG_BUF_DATA = 6,          /* streaming: the TX / calibration buffer */
    SX1301_REG_MCU_PROG_ADDRESS = 9,
    SX1301_REG_MCU_PROG_DATA = 10,    /* streaming, one byte read ahead */
    SX1301_REG_RX_FIFO_HEADER = 11,   /* packets waiting and the oldest one's status and size; writing 0 pops it */
    SX1301_REG_LORA_STD_ENABLE = 15,
    SX1301_REG_LORA_MULTI_ENABLE = 16,
    SX1301_REG_FSK_ENABLE = 17,
    SX1301_REG_GLOBAL_ENABLE = 18,
    SX1301_REG_CLK32M_ENABLE = 19,
    /* The chip's GPIO pins: what drives them, which of the five are outputs (a bit each), and the
     * levels the host drives on its own. */
    SX1301_REG_GPIO_SELECT = 76,
    SX1301_REG_GPIO_OUTPUTS = 77,
    SX1301_REG_GPIO_LEVELS = 79,
    SX1301_REG_AGC_STATUS = 80,
    SX1301_REG_CHIP_ID = 82,
    SX1301_REG_CAL_TRIGGER = 83,      /* 0 starts the calibration job of the buffer, 1 ends it */
    SX1301_REG_LORA_STD_INVERT_IQ = 86,
    SX1301_REG_RADIO_SELECT = 91,     /* also the AGC firmware's command during its start-up handshake */
    SX1301_REG_IF_FREQ_0 = 92,        /* + IF chain 0..9: its offset from its radio's centre */
    SX1301_REG_IF_FREQ_LORA_STD = 100,
    SX1301_REG_IF_FREQ_FSK = 101,
    SX1301_REG_DATARATE_MASK_0 = 104, /* + multi-SF chain 0..7: the spreading factors it decodes */
    /* The carrier's share of the timing drift the demodulators track: a ratio of the chip's clock
     * to the band, for the multi-SF demodulators and for the single-SF one. */
    SX1301_REG_MULTI_DRIFT_RATIO = 140,
    SX1301_REG_MULTI_SYNC_HIGH = 144, /* LoRa sync word, high then low nibble: 3, 4 public; 1, 2 private */
    SX1301_REG_MULTI_SYNC_LOW = 145,
    SX1301_REG_MULTI_LOW_DATARATE_MASK = 151, /* spreading factors decoded with the low-datarate optimisation */
    /* Set (as at reset), the host holds the radios, the front end and the decimation filter's
     * gain; cleared, the AGC firmware does. */
    SX1301_REG_HOST_RADIO_CONTROL = 157,
    SX1301_REG_HOST_FRONTEND_CONTROL = 158,
    SX1301_REG_HOST_FILTER_GAIN = 159,
    SX1301_REG_ARB_RESET = 160,       /* 1 holds the microcontroller in reset */
    SX1301_REG_AGC_RESET = 161,
    SX1301_REG_MCU_RESET = SX1301_REG_ARB_RESET,   /* + microcontroller: 0 arbiter, 1 AGC */
    SX1301_REG_MCU_SELECT = 162,      /* + microcontroller: its program memory to the host (0) or to it (1) */
    SX1301_REG_CAL_AMP_A = 175,       /* Rx image correction of radio A and B */
    SX1301_REG_CAL_PHI_A = 176,
    SX1301_REG_CAL_AMP_B = 177,
    SX1301_REG_CAL_PHI_B = 179,
    SX1301_REG_TX_TRIG_IMMEDIATE = 180,
    SX1301_REG_TX_TRIG_DELAYED = 181,
    SX1301_REG_TX_TRIG_GPS = 182,
    SX1301_REG_TX_START_DELAY = 183,
    SX1301_REG_TX_SYNC_HIGH = 184,
    SX1301_REG_TX_SYNC_LOW = 185,
    SX1301_REG_TX_OFFSET_I = 187,
    SX1301_REG_TX_OFFSET_Q = 188,
    SX1301_REG_TX_MODULATION_OFF = 189,
    SX1301_REG_TX_DIG_GAIN = 193,
    SX1301_REG_STD_SYNC_HIGH = 202,
    SX1301_REG_STD_SYNC_LOW = 203,
    SX1301_REG_STD_DRIFT_RATIO = 210,
    SX1301_REG_STD_BANDWIDTH = 216,   /* 0 125 kHz, 1 250 kHz, 2 500 kHz */
    SX1301_REG_STD_RADIO = 217,
    SX1301_REG_STD_LOW_DATARATE = 221,
    SX1301_REG_STD_SF = 222,
    SX1301_REG_TX_STATUS = 225,
    SX1301_REG_FSK_BANDWIDTH = 226,
    SX1301_REG_FSK_SYNC_SIZE = 230,   /* bytes - 1 */
    SX1301_REG_FSK_RADIO = 235,
    SX1301_REG_FSK_BIT_DIVIDER = 236, /* 32 MHz / bit rate */
    SX1301_REG_FSK_SYNC_WORD_A = 237, /* the 64-bit sync word's two 32-bit fields, addresses 68 and 72 */
    SX1301_REG_FSK_SYNC_WORD_B = 238,
    SX1301_REG_TX_FSK_SYNC_SIZE = 244,
    /* The radio SPI bridge: chip select, address, write and read data of each radio. */
    SX1301_REG_RADIO_A_WDATA = 249,
    SX1301_REG_RADIO_A_RDATA = 250,
    SX1301_REG_RADIO_A_ADDR = 251,
    SX1301_REG_RADIO_A_CS = 252,
    SX1301_REG_RADIO_B_WDATA = 253,
    SX1301_REG_RADIO_B_RDATA = 254,
    SX1301_REG_RADIO_B_ADDR = 255,
    SX1301_REG_RADIO_B_CS = 256,
    SX1301_REG_RADIO_A_ENABLE = 257,
    SX1301_REG_RADIO_B_ENABLE = 258,
    SX1301_REG_RADIO_RESET = 259,
    SX1301_REG_ARB_DATA = 285,        /* the arbiter's data memory at the address of 301 */
    SX1301_REG_AGC_DATA = 286,        /* the AGC's data memory at the address of 302 */
    SX1301_REG_COUNTER = 289,         /* free-running, microseconds */
    SX1301_REG_ARB_ADDRESS = 301,
    SX1301_REG_AGC_ADDRESS = 302,
    SX1301_REG_PPS_LATCH = 316,       /* 1: the counter reads its value at the last PPS */
    SX1301_REG_TX_TRIGGER = 325,      /* the three triggers as one byte */
};

#endif
