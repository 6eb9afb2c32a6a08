/*
 * The SX1301's register map: one descriptor per register index, shared by the HAL's register
 * layer and by the FPGA loader, which reaches the same chip over its own link. Data only, so that
 * a program can take the map without the HAL's connection layer.
 */
#ifndef LORAGW_REG_TABLE_H
#define LORAGW_REG_TABLE_H

#include <stdbool.h>
#include <stdint.h>

#define LGW_REG_NB 326
#define LGW_REG_PAGE_ALL (-1)

typedef struct lgw_reg {
    int8_t page;      /* -1: valid on every page */
    uint8_t address;  /* 0..127 */
    uint8_t offset;   /* first bit */
    bool sign;        /* two's complement field */
    uint8_t width;    /* bits, 1..32 */
    bool read_only;
    int32_t dflt;     /* value after reset */
} lgw_reg;

extern const lgw_reg sx1301_register_table[LGW_REG_NB];

#endif
