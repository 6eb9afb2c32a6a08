/*
 * Radios of the concentrator board: the two SX125x behind the SX1301's radio SPI bridge and
 * the SX127x sniffer behind the FPGA's SPI multiplexer.
 */
#ifndef LORAGW_RADIO_H
#define LORAGW_RADIO_H

#include <stdbool.h>
#include <stdint.h>

#define SX125X_FIELD_NB 44
#define SX125X_ADDR_MAX 126

typedef struct sx125x_field {
    uint8_t address;
    uint8_t offset;
    uint8_t width;
} sx125x_field;

extern const sx125x_field sx125x_field_table[SX125X_FIELD_NB];

/* Fields with a role in the start and calibration sequences */
#define SX125x_MODE 0
#define SX125x_FRF_RX_MSB 5
#define SX125x_FRF_RX_MID 6
#define SX125x_FRF_RX_LSB 7
#define SX125x_FRF_TX_MSB 8
#define SX125x_FRF_TX_MID 9
#define SX125x_FRF_TX_LSB 10
#define SX125x_TX_DAC_GAIN 13
#define SX125x_TX_MIX_GAIN 14
#define SX125x_TX_DAC_CLK_SEL 16
#define SX125x_TX_DAC_BW 18
#define SX125x_RX_LNA_GAIN 25
#define SX125x_RX_BB_GAIN 26
#define SX125x_RX_ADC_TRIM 28
#define SX125x_RX_LOOPBACK 37
#define SX125x_TX_LOOPBACK 39
#define SX125x_RX_PLL_LOCKED 42
#define SX125x_TX_PLL_LOCKED 43

/* SX127x chips */
#define SX127X_TYPE_SX1272 3
#define SX127X_TYPE_SX1276 4
#define SX127X_BANDWIDTH_NB 21

typedef struct sx127x_bandwidth {
    uint32_t hz;
    uint8_t mantissa;
    uint8_t exponent;
} sx127x_bandwidth;

extern const sx127x_bandwidth sx127x_bandwidth_table[SX127X_BANDWIDTH_NB];

int sx125x_write(uint8_t radio, uint8_t address, uint8_t value);
uint8_t sx125x_read(uint8_t radio, uint8_t address);
int sx125x_field_write(uint8_t field, uint8_t value, uint8_t radio);
int sx125x_field_read(uint8_t field, uint8_t *value, uint8_t radio);
int sx125x_setup(uint8_t radio, uint8_t clksrc, bool enable, uint32_t type, uint32_t freq_hz);

/* SX125x frequency coding: integer part, 16-bit fraction; 0 for an unknown type. */
int sx125x_freq_word(uint32_t type, uint32_t freq_hz, uint8_t *integer, uint16_t *fraction);

int sx127x_reg_write(uint8_t address, uint8_t value);
int sx127x_reg_read(uint8_t address, uint8_t *value);
int sx127x_reset(int type);
int sx127x_setup(uint32_t freq_hz, uint8_t modulation, uint8_t bandwidth_index, int8_t rssi_offset);
int sx1272_setup_fsk(uint32_t freq_hz, uint8_t bandwidth_index, int8_t rssi_offset);
int sx1276_setup_fsk(uint32_t freq_hz, uint8_t bandwidth_index, int8_t rssi_offset);

#endif
