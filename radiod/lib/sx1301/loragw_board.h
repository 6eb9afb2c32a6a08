/*
 * Reading the board's identity and RF calibration record (64 bytes of its EEPROM, behind the
 * FPGA's multiplexer) once at daemon start. The record's layout and code names are in
 * board_eeprom.h, shared with the FPGA loader.
 */
#ifndef LORAGW_BOARD_H
#define LORAGW_BOARD_H

#include <stdint.h>

#include "board_eeprom.h"

/* A new, corrected record of BOARD_EEPROM_SIZE bytes (the caller frees it), or null after one
 * log line. */
uint8_t *board_eeprom_read(void);

#endif
