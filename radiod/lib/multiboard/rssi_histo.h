/*
 * The board's RSSI histogram engine as the frequency scan uses it: the offset register value of a
 * frequency, and the mean of the 256-bin histogram (bin i is i dB above the board's floor).
 */
#ifndef MULTIBOARD_RSSI_HISTO_H
#define MULTIBOARD_RSSI_HISTO_H

#include <stddef.h>
#include <stdint.h>

#define RSSI_HISTO_BINS 256
#define RSSI_HISTO_RAM_SIZE (2 * RSSI_HISTO_BINS)
#define RSSI_HISTO_OFFSET_MAX 4095

/* The register value that tunes the engine to freq_hz on a board received at centre_hz: the
 * negated offset in steps of 1/512 MHz. 0, or -1 (logged) unless strictly within +-RSSI_HISTO_OFFSET_MAX. */
int rssi_histo_offset(uint32_t freq_hz, uint32_t centre_hz, int16_t *value);
/* Mean bin of the histogram memory (16-bit little-endian counts): 0, or -1 (logged) when the
 * counts sum to 0 and there is no mean. */
int rssi_histo_mean(const uint8_t *ram, float *mean);
/* Runs the engine of the board at freq_hz (the board receiving around centre_hz) and gives the
 * mean bin of its histogram. 0, or -1 after one log line of the step that failed. */
int rssi_histo_measure(size_t board, uint32_t freq_hz, uint32_t centre_hz, float *mean);

#endif
