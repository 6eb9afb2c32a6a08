/*
 * One packet as an SX1301 of a board reports it (5 status bytes from chip register 11, then the
 * payload and 16 bytes of metadata from chip register 4) turned into an rx_packet: channel,
 * frequency, RSSI with the chain offsets and the temperature correction, SNR, and the counter
 * moved from the end of the header to the end of the packet. Reads the stored configurations of
 * the board (and of board 0 for a board of type 2); no SPI.
 */
#ifndef MULTIBOARD_RX_METADATA_H
#define MULTIBOARD_RX_METADATA_H

#include "rx_packet.h"

#include <stddef.h>
#include <stdint.h>

#define RX_STATUS_SIZE 5
#define RX_METADATA_SIZE 16
/* The temperature code the correction uses when the board's cannot be read. */
#define RX_TEMPERATURE_FALLBACK 77

/* A slave board's chips are numbered after board 0's, and it measures with board 0's RSSI
 * corrections and temperature: the offset of its channel ids' chips, and the board whose
 * corrections apply. */
unsigned rx_chip_offset(size_t board);
size_t rx_reference_board(size_t board);

/* dB to add to a measured RSSI on RF chain `chain` of `board` at temperature code t. */
float rssi_temperature_correction(size_t board, size_t chain, uint8_t t);

/* Microseconds from the counter the chip latched to the end of the packet. if_chain 0..9, sf and
 * cr as the metadata give them, crc 1 when the packet carries one. */
uint32_t rx_metadata_count_correction(unsigned if_chain, uint32_t bandwidth, int sf, int cr, uint8_t size, int crc);

/* Fills *out (antennas zeroed first) from the status bytes and from data, which holds
 * status[4] payload bytes and then RX_METADATA_SIZE bytes of metadata. t is the temperature code
 * of the board (of board 0 for a board of type 2). 0; -1 with code 26 and one log line for an IF
 * chain above 9: the caller still removes that packet from the chip and goes on with the next. */
int rx_metadata_decode(size_t board, size_t chip, const uint8_t *status, const uint8_t *data, uint8_t t, rx_packet *out);

#endif
