/*
 * The small encodings of the radio API's payloads that need no socket: the beacon's CRC and its
 * coordinates. Apart from api.cpp so that code without the API service can use them.
 */
#ifndef RADIOD_API_CODEC_H
#define RADIOD_API_CODEC_H

#include <stddef.h>
#include <stdint.h>

/* CRC-16 of the beacon: polynomial 0x1021, initial value 0, most significant bit first. */
uint16_t api_crc16(const uint8_t *data, size_t length);
/* A coordinate in [-range, range] as a signed bits-wide fraction, clamped to its ends. */
int32_t api_encode_coordinate(unsigned bits, double value, double range);

#endif
