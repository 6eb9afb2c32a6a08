/*
 * The board EEPROM record of the small-cell radio board: the 64 bytes stored from address 0 of its
 * 93LC46B, which identify the board and hold its RF calibration. Both the radio daemon and the
 * FPGA loader read it; this module decodes it and names its codes.
 *
 * Layout (multi-byte numbers little-endian):
 *   0       manufacturer code (0xFF: the EEPROM was never written)
 *   1       board type code
 *   2       hardware version
 *   3..5    serial number, most significant byte first
 *   6..15   reserved
 *   16..19  frequency offset, signed, Hz
 *   20..23  RSSI offset of radio 0, IEEE-754 single, dB
 *   24..27  RSSI offset of radio 1, IEEE-754 single, dB
 *   28..31  RSSI offset of the sniffer receiver, IEEE-754 single, dB
 *   32..63  16 TX gain entries of 2 bytes: gains byte (bits 0-1 dig_gain, 2-3 pa_gain, 4-7
 *           mix_gain; bit 7 set marks a written entry), then RF power (signed, dBm)
 * The header (0..5), the offsets (16..31) and the gain table (32..63) are three blocks; a block
 * whose bytes are all 0x00 or all 0xFF holds nothing.
 */
#ifndef BOARD_EEPROM_H
#define BOARD_EEPROM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_EEPROM_SIZE 64
#define BOARD_EEPROM_TX_GAIN_NB 16

/* Byte offsets of the fields and blocks. */
#define BOARD_EEPROM_MANUFACTURER 0
#define BOARD_EEPROM_BOARD_TYPE 1
#define BOARD_EEPROM_HW_VERSION 2
#define BOARD_EEPROM_SERIAL 3
#define BOARD_EEPROM_FREQ_OFFSET 16
#define BOARD_EEPROM_RSSI_OFFSET_0 20
#define BOARD_EEPROM_RSSI_OFFSET_1 24
#define BOARD_EEPROM_SNIFFER_OFFSET 28
#define BOARD_EEPROM_TX_GAINS 32

#define BOARD_EEPROM_HEADER_BLOCK 0
#define BOARD_EEPROM_HEADER_BLOCK_SIZE 6
#define BOARD_EEPROM_OFFSET_BLOCK 16
#define BOARD_EEPROM_OFFSET_BLOCK_SIZE 16
#define BOARD_EEPROM_TX_GAIN_BLOCK 32
#define BOARD_EEPROM_TX_GAIN_BLOCK_SIZE 32

/* Stored sniffer offsets below this were written for another reference and are moved up by
 * BOARD_EEPROM_SNIFFER_SHIFT when the daemon reads the record. */
#define BOARD_EEPROM_SNIFFER_LIMIT (-69.5f)
#define BOARD_EEPROM_SNIFFER_SHIFT 139.0f

/* A stored RSSI offset beyond this many dB (3.4e38 fits a float) is no calibration. */
#define BOARD_EEPROM_RSSI_OFFSET_LIMIT 256.0f

/* One TX gain entry as stored. */
struct board_tx_gain {
    uint8_t dig_gain; /* bits 0-1 */
    uint8_t pa_gain;  /* bits 2-3 */
    uint8_t mix_gain; /* bits 4-7, the whole nibble */
    int8_t rf_power;  /* dBm */
    bool written;     /* bit 7 of the gains byte */
};

/* The decoded record. */
struct board_record {
    uint8_t manufacturer;
    uint8_t board_type;
    uint8_t hw_version;
    uint32_t serial_number; /* 24 bits */
    int32_t freq_offset;    /* Hz */
    float rssi_offset[2];   /* radio 0, radio 1, dB */
    float sniffer_rssi_offset;
    struct board_tx_gain tx_gain[BOARD_EEPROM_TX_GAIN_NB];
    bool header_valid;  /* header block holds something */
    bool offsets_valid; /* offset block holds something */
    bool tx_gains_valid; /* gain block holds something */
};

/* True when the len bytes are all 0x00 or all 0xFF (len 0: true). */
bool board_eeprom_block_empty(const uint8_t *bytes, size_t len);

/* Little-endian fields of the record. */
uint32_t board_eeprom_u32(const uint8_t *image, size_t offset);
float board_eeprom_float(const uint8_t *image, size_t offset);

/* True when an RSSI offset is a number within BOARD_EEPROM_RSSI_OFFSET_LIMIT dB of 0. */
bool board_eeprom_offset_usable(float db);

/* True when at least one gain entry is written (bit 7 of its gains byte) in a gain block that holds
 * something: a table the concentrator can take part of. */
bool board_eeprom_tx_gains_usable(const struct board_record *rec);

/* Decodes a gains byte and a power byte. */
struct board_tx_gain board_eeprom_tx_gain(uint8_t gains, uint8_t power);

/* Decodes the whole 64-byte image into rec; both non-null. */
void board_eeprom_decode(const uint8_t *image, struct board_record *rec);

/* What the daemon does to a freshly read image before it uses it: a sniffer offset below
 * BOARD_EEPROM_SNIFFER_LIMIT is moved up by BOARD_EEPROM_SNIFFER_SHIFT, and the 16 gain entries
 * are ordered by ascending RF power (signed). */
void board_eeprom_correct(uint8_t *image);

/* Name of a manufacturer code; "Unknown" for a code not in the table. */
const char *board_manufacturer_name(uint8_t code);

/* Model name of a board type code as the daemon logs it; "Unknown" for a code not in the table. */
const char *board_type_name(uint8_t code);

#ifdef __cplusplus
}
#endif

#endif
