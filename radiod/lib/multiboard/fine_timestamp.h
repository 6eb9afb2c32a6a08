/*
 * The fine timestamps that the DSPs send as type-3 messages on the FPGA FIFO: parsing (with the
 * board's AES key when decryption is enabled) and the validity of the status byte.
 */
#ifndef MULTIBOARD_FINE_TIMESTAMP_H
#define MULTIBOARD_FINE_TIMESTAMP_H

#include "dsp_fifo.h"

#include <stddef.h>
#include <stdint.h>

/* Bytes the payload layout needs; a shorter payload is refused rather than read past. */
#define FINE_TIMESTAMP_SIZE 36

struct fine_timestamp {
    uint32_t board;
    uint32_t counter; /* 24-bit DSP counter */
    uint8_t encrypted[16];
    uint32_t ns;
    int8_t rssi_channel;
    int8_t rssi_signal;
    uint8_t std_dev;
    int8_t snr;
    float freq_offset; /* units of 125 kHz */
    uint32_t datarate; /* datarate code, 0 for an unsupported spreading factor */
    uint8_t channel;   /* chip * 16 + IF chain */
    uint8_t status;
    int16_t delta_alternate;
    uint16_t value_a;
    uint16_t value_b;
};

/* 0, or -1: code 3 without message or record, code 4 for a board without a configuration,
 * code 64 for a payload shorter than FINE_TIMESTAMP_SIZE. Uses one process-wide cipher
 * context: the uplink thread only. */
int fine_timestamp_parse(size_t board, uint32_t board_type, size_t dsp, const fifo_message *msg, fine_timestamp *out);
/* *valid = 1 when bits 7..6 are 00; 0, or -1 (code 3) without an output. */
int fine_timestamp_check(uint8_t status, int *valid);

#endif
