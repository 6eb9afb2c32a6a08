// SX1301 registers by index, with the register page switched as needed, over the SPI link.
#ifndef FABRICBOOT_SX1301_H
#define FABRICBOOT_SX1301_H

#include "link.h"

#include <cstdint>
#include <cstdio>

namespace fabricboot {

// The chip's register map is the concentrator HAL's table, whole.
constexpr int kSx1301RegisterCount = LGW_REG_NB;

// The descriptor of register index, or null for an index out of range.
const lgw_reg *sx1301_register(int index);

int reg_page_set(int page);
int reg_soft_reset();
int reg_write(int index, int32_t value);
int reg_read(int index, int32_t *value);
int reg_write_burst(int index, const uint8_t *data, size_t length);
int reg_read_burst(int index, uint8_t *data, size_t length);
int reg_check(FILE *out);

// Starts the radios at freq_hz unless they already run; 0 or -1.
int radio_setup(uint32_t freq_hz);

} // namespace fabricboot

#endif
