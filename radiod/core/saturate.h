/* The number conversions of the configuration files: saturating at the ends of the target type. */
#ifndef RADIOD_SATURATE_H
#define RADIOD_SATURATE_H

#include <stdint.h>

/* 0 for NaN and below, 4294967295 at and above. */
uint32_t saturate_u32(double v);
/* 0 for NaN; INT32_MIN and INT32_MAX at the ends. */
int32_t saturate_i32(double v);

#endif
