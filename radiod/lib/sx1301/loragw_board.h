/*
 * The board's identity and RF calibration record (64 bytes of its EEPROM), read once at daemon
 * start, with the names of the manufacturer and board-type codes.
 */
#ifndef LORAGW_BOARD_H
#define LORAGW_BOARD_H

#include <stdint.h>

#define BOARD_EEPROM_RECORD_SIZE 64
#define BOARD_EEPROM_SNIFFER_OFFSET 28 /* 32-bit float, little-endian, dB */
#define BOARD_EEPROM_GAINS 32          /* 16 entries of 2 bytes, byte 1 the power */
#define BOARD_EEPROM_GAIN_COUNT 16

/* A new record (the caller frees it), or null after one log line. */
uint8_t *board_eeprom_read(void);
const char *board_manufacturer_name(unsigned code);
const char *board_type_name(unsigned code);

#endif
