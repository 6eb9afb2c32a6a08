/*
 * Set-up of the AD9361 transceiver of a master board through the FPGA's SPI bridge: reset and
 * identity, clocks, state machine, synthesizers, receive and transmit filters, ADC, gain table,
 * FIR filters, DC-offset calibrations, hand-over of the data path. Each phase ends with a check
 * whose failure ends the set-up with its own code.
 */
#ifndef MULTIBOARD_AD9361_H
#define MULTIBOARD_AD9361_H

#include <stddef.h>
#include <stdint.h>

#define AD9361_FIR_TAPS 128
#define AD9361_PRODUCT_ID_VALUE 10
#define AD9361_STATE_ALERT 5
#define AD9361_STATE_FDD 10

/* The transceiver's reference filter sets: receive by board bandwidth, and transmit. */
extern const int16_t ad9361_rx_fir_4mhz[AD9361_FIR_TAPS];
extern const int16_t ad9361_rx_fir_8mhz[AD9361_FIR_TAPS];
extern const int16_t ad9361_rx_fir_13mhz[AD9361_FIR_TAPS];
extern const int16_t ad9361_tx_fir[AD9361_FIR_TAPS];

/* The receive set of a board bandwidth (7 and 8 MHz share one). */
const int16_t *ad9361_rx_fir(uint32_t rx_bw_hz);
/* The receive LO words: n integer and f fraction (in 1/8,388,593) of freq / 8 MHz. */
void ad9361_lo_words(uint32_t freq_hz, uint32_t *n, uint32_t *f);

/* rx_mask / tx_mask: bit 0 chain 0, bit 1 chain 1. 0, or -1 with the failed check's code. */
int ad9361_setup(size_t board, uint32_t rx_freq_hz, uint32_t rx_bw_hz, uint8_t rx_mask, uint8_t tx_mask,
                 bool full_duplex);

#endif
