/*
 * Converts between the HAL's codes and plain units: bandwidth, spreading factor, and IF offset to
 * register value. The functions keep no state and report bad input through their return value, not
 * hal_errno. Spreading factors all go through sf_number_to_code, so masks and single codes share
 * one bit layout.
 */
#include "hal_convert.h"

#include <math.h>

namespace {

const int32_t bandwidth_hz[] = {0, 500000, 250000, 125000, 62500, 31200, 15600, 7800};

constexpr uint32_t SF_BITS = 0x7E;
constexpr int SF_MIN = 7;
constexpr int SF_MAX = 12;
constexpr int FPGA_REG_MIN = -4096;
constexpr int FPGA_REG_MAX = 4095;
constexpr int32_t FPGA_IF_MIN_HZ = -15996094;
constexpr int32_t FPGA_IF_MAX_HZ = 16000000;
constexpr int32_t CHIP_IF_MIN_HZ = -1999512;
constexpr int32_t CHIP_IF_MAX_HZ = 2000000;

// Adding the lowest set bit carries through an unbroken run and clears it: 0x0E + 2 = 0x10 shares
// no bit with 0x0E. With a gap, 0x0A + 2 = 0x0C still shares 8.
bool contiguous(uint32_t mask)
{
    if (mask < 2 || mask > SF_BITS || (mask & 1))
        return false;
    const uint32_t low = mask & (~mask + 1);
    return ((mask + low) & mask) == 0;
}

// For 1000 Hz on a chip, x = -2.048 gives register -2 and remainder 0.048 * 488.28, rounded to 23.
int16_t to_reg(double x, int32_t *remainder)
{
    const double value = round(x);
    if (remainder != nullptr)
        *remainder = static_cast<int32_t>(round((value - x) * 15625 * 0.03125));
    return static_cast<int16_t>(value);
}

int16_t invalid(int32_t *remainder)
{
    if (remainder != nullptr)
        *remainder = 0;
    return IF_REG_INVALID;
}

} // namespace

int32_t bandwidth_code_to_hz(uint32_t code)
{
    return code >= BW_500KHZ && code <= BW_7K8HZ ? bandwidth_hz[code] : -1;
}

uint32_t bandwidth_hz_to_code(int32_t hz)
{
    if (hz < 1)
        return BW_UNDEFINED;
    // Goes from narrowest to widest, so 100000 Hz yields the 125 kHz code; above 500000 Hz nothing
    // fits.
    for (uint32_t code = BW_7K8HZ; code >= BW_500KHZ; --code)
        if (hz <= bandwidth_hz[code])
            return code;
    return BW_UNDEFINED;
}

int sf_code_to_number(uint32_t code)
{
    for (int sf = SF_MIN; sf <= SF_MAX; ++sf)
        if (code == sf_number_to_code(sf))
            return sf;
    return -1;
}

uint32_t sf_number_to_code(int sf) { return sf >= SF_MIN && sf <= SF_MAX ? 1u << (sf - 6) : 0; }

uint32_t sf_range_to_mask(int sf_a, int sf_b)
{
    if (sf_number_to_code(sf_a) == 0 || sf_number_to_code(sf_b) == 0)
        return 0;
    uint32_t mask = 0;
    for (int sf = sf_a < sf_b ? sf_a : sf_b; sf <= (sf_a < sf_b ? sf_b : sf_a); ++sf)
        mask |= sf_number_to_code(sf);
    return mask;
}

int sf_mask_min(uint32_t mask)
{
    if (!contiguous(mask))
        return -1;
    for (int sf = SF_MIN; sf <= SF_MAX; ++sf)
        if (mask & sf_number_to_code(sf))
            return sf;
    return -1;
}

int sf_mask_max(uint32_t mask)
{
    if (!contiguous(mask))
        return -1;
    for (int sf = SF_MAX; sf >= SF_MIN; --sf)
        if (mask & sf_number_to_code(sf))
            return sf;
    return -1;
}

int16_t if_hz_to_fpga_reg(int32_t hz, int32_t *remainder)
{
    if (hz < FPGA_IF_MIN_HZ || hz > FPGA_IF_MAX_HZ)
        return invalid(remainder);
    return to_reg(hz * 8.0 / 15625, remainder);
}

int32_t fpga_reg_to_if_hz(int32_t value)
{
    // The range also keeps the product within 32 bits. Value 1 gives -15625 >> 3 = -1954, value -1
    // gives 1953.
    if (value < FPGA_REG_MIN || value > FPGA_REG_MAX)
        return IF_HZ_INVALID;
    /* An arithmetic shift, not a division: the board rounds toward minus infinity. */
    return (value * -15625) >> 3;
}

int16_t if_hz_to_chip_reg(int32_t hz, int32_t *remainder)
{
    // The limits map to 4095 and -4096; the sign turns because the factor is negative.
    if (hz < CHIP_IF_MIN_HZ || hz > CHIP_IF_MAX_HZ)
        return invalid(remainder);
    return to_reg(hz * -32.0 / 15625, remainder);
}
