#include "api_codec.h"

#include <math.h>

uint16_t api_crc16(const uint8_t *data, size_t length)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < length; i++) {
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
    if (v > e - 1)
        v = e - 1;
    return (int32_t)v;
}
