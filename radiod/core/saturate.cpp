/*
 * Converts doubles to 32-bit integers, testing the range before each cast because casting an
 * out-of-range value is undefined; in-range fractions are cut towards zero.
 */
#include "saturate.h"

#include <math.h>

uint32_t saturate_u32(double v)
{
    // Written as a negation so that NaN, which compares false, also gives 0.
    if (!(v > 0))
        return 0;
    if (v >= 4294967295.0)
        return 4294967295u;
    return (uint32_t)v;
}

int32_t saturate_i32(double v)
{
    if (isnan(v))
        return 0;
    if (v <= -2147483648.0)
        return INT32_MIN;
    if (v >= 2147483647.0)
        return INT32_MAX;
    return (int32_t)v;
}
