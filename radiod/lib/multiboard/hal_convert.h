/*
 * The small conversions that the back-end shares with the HAL: bandwidth and spreading-factor
 * codes, and IF offsets to the frequency registers of the board and of the SX1301.
 */
#ifndef MULTIBOARD_HAL_CONVERT_H
#define MULTIBOARD_HAL_CONVERT_H

#include <stdint.h>

/* Codes of the whole HAL. */
enum { BW_UNDEFINED = 0, BW_500KHZ = 1, BW_250KHZ = 2, BW_125KHZ = 3, BW_62K5HZ = 4, BW_31K2HZ = 5, BW_15K6HZ = 6, BW_7K8HZ = 7 };
enum { DR_LORA_SF7 = 2, DR_LORA_SF8 = 4, DR_LORA_SF9 = 8, DR_LORA_SF10 = 16, DR_LORA_SF11 = 32, DR_LORA_SF12 = 64 };
enum { CR_LORA_4_5 = 1, CR_LORA_4_6 = 2, CR_LORA_4_7 = 3, CR_LORA_4_8 = 4 };
enum { MOD_LORA = 1, MOD_FSK = 2 };

/* Returned by the register conversions for an offset they cannot express. */
#define IF_REG_INVALID (-32768)
#define IF_HZ_INVALID INT32_MIN

int32_t bandwidth_code_to_hz(uint32_t code);  /* -1 outside 1..7 */
uint32_t bandwidth_hz_to_code(int32_t hz);    /* the narrowest code at least hz wide; 0 outside */
int sf_code_to_number(uint32_t code);         /* 7..12, -1 otherwise */
uint32_t sf_number_to_code(int sf);           /* 0 outside 7..12 */
uint32_t sf_range_to_mask(int sf_a, int sf_b); /* either order; 0 when either is outside 7..12 */
int sf_mask_min(uint32_t mask);               /* -1 for a mask that is not one run of SF7..SF12 bits */
int sf_mask_max(uint32_t mask);
/* remainder, when not null, gets the rounding error in the register's 1/32 steps. */
int16_t if_hz_to_fpga_reg(int32_t hz, int32_t *remainder);
int32_t fpga_reg_to_if_hz(int32_t value);
int16_t if_hz_to_chip_reg(int32_t hz, int32_t *remainder);

#endif
