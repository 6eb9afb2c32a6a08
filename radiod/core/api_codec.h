/*
 * The small encodings of the radio API's payloads that need no socket: the beacon's CRC and its
 * coordinates, and the uplink fields of the codes every HAL of this tree shares (bandwidth 1 500
 * kHz to 7 7.8 kHz, LoRa datarate 2 SF7 to 64 SF12). Apart from api.cpp so that code without the
 * API service can use them.
 */
#ifndef RADIOD_API_CODEC_H
#define RADIOD_API_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include "protos/uplink-gfsk.pb-c.h"
#include "protos/common-lora.pb-c.h"

/* CRC-16 of the beacon: polynomial 0x1021, initial value 0, most significant bit first. */
uint16_t api_crc16(const uint8_t *data, size_t length);
/* A coordinate in [-range, range] as a signed bits-wide fraction, clamped to its ends. */
int32_t api_encode_coordinate(unsigned bits, double value, double range);

/* The uplink field of a HAL code; false when the code has none (the field is left out). */
bool api_lora_bandwidth(uint32_t code, Proto__Lora__Bandwidth *out);
bool api_gfsk_bandwidth(uint32_t code, Proto__Gfsk__Bandwidth *out);
bool api_spreading_factor(uint32_t datarate, Proto__Lora__SpreadingFactor *out);

#endif
