/*
 * Pure conversions that keep no state: a bitwise CRC, the scaling of a coordinate to a signed
 * fraction, and three lookups from numeric codes to protobuf enum values. A lookup writes its
 * result only on a match, so the caller must test the returned bool before reading it.
 */
#include "api_codec.h"

#include <math.h>

uint16_t api_crc16(const uint8_t *data, size_t length)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < length; i++) {
        // Bits leave through bit 15, so a byte enters at the top: the single byte 0x01 gives
        // 0x1021.
        crc ^= (uint16_t)data[i] << 8;
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

int32_t api_encode_coordinate(unsigned bits, double value, double range)
{
    double e = ldexp(1.0, (int)bits - 1);
    double v = trunc(e * value / range);
    if (v < -e)
        v = -e;
    // With 24 bits, e is 8388608; value equal to range would give just that, one more than the
    // field holds, and becomes 8388607.
    if (v > e - 1)
        v = e - 1;
    return (int32_t)v;
}

/* The HALs' codes. */
enum { API_BW_500K = 1, API_BW_250K, API_BW_125K, API_BW_62K5, API_BW_31K2, API_BW_15K6, API_BW_7K8 };
#define API_DR_LORA_SF7 0x02u
#define API_SPREADING_FACTORS 6

bool api_lora_bandwidth(uint32_t code, Proto__Lora__Bandwidth *out)
{
    switch (code) {
    case API_BW_500K: *out = PROTO__LORA__BANDWIDTH__BW_500K; return true;
    case API_BW_250K: *out = PROTO__LORA__BANDWIDTH__BW_250K; return true;
    case API_BW_125K: *out = PROTO__LORA__BANDWIDTH__BW_125K; return true;
    default: return false;
    }
}

bool api_gfsk_bandwidth(uint32_t code, Proto__Gfsk__Bandwidth *out)
{
    switch (code) {
    case API_BW_500K: *out = PROTO__GFSK__BANDWIDTH__BW_500K; return true;
    case API_BW_250K: *out = PROTO__GFSK__BANDWIDTH__BW_250K; return true;
    case API_BW_125K: *out = PROTO__GFSK__BANDWIDTH__BW_125K; return true;
    case API_BW_62K5: *out = PROTO__GFSK__BANDWIDTH__BW_62K5; return true;
    case API_BW_31K2: *out = PROTO__GFSK__BANDWIDTH__BW_31K2; return true;
    case API_BW_15K6: *out = PROTO__GFSK__BANDWIDTH__BW_15K6; return true;
    case API_BW_7K8: *out = PROTO__GFSK__BANDWIDTH__BW_7K8; return true;
    default: return false;
    }
}

bool api_spreading_factor(uint32_t datarate, Proto__Lora__SpreadingFactor *out)
{
    // The index doubles as the enum value: datarate 16 is 2 << 3 and gives 3.
    for (unsigned sf = 0; sf < API_SPREADING_FACTORS; sf++)
        if (datarate == (API_DR_LORA_SF7 << sf)) {
            *out = (Proto__Lora__SpreadingFactor)sf;
            return true;
        }
    return false;
}
