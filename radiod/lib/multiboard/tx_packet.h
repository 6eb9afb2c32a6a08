/*
 * A packet as the transmit path takes it, and the pure steps of a send: the gain entry for a
 * requested power, the attenuation correction for the board temperature, the carrier words and
 * the TX header that precedes the payload in the chip's TX buffer. No board is touched here.
 */
#ifndef MULTIBOARD_TX_PACKET_H
#define MULTIBOARD_TX_PACKET_H

#include <stddef.h>
#include <stdint.h>

#include "hal_conf.h"

#define TX_PAYLOAD_MAX 255
/* The FSK header carries the length again inside the payload's size byte (size + 1). */
#define TX_FSK_PAYLOAD_MAX 254
#define TX_HEADER_LORA_SIZE 16
#define TX_HEADER_FSK_SIZE 17
#define TX_BUFFER_MAX (TX_HEADER_FSK_SIZE + TX_PAYLOAD_MAX)
/* The FSK bit rates the chips send (they demodulate from 300 b/s, HAL_FSK_BITRATE_MIN, but the
 * transmitter's 16-bit divider of its 32 MHz clock reaches down to about 489 b/s only). */
#define TX_FSK_BITRATE_MIN 500u
#define TX_FSK_BITRATE_MAX 250000u
#define TX_ATTEN_MAX 359
#define TX_AUXDAC_MAX 1023
/* 2^23 - 15: the fractional-frequency scale of the board's synthesiser. */
#define TX_FREQ_FRAC_SCALE 8388593.0

enum { TX_MODE_IMMEDIATE = 0, TX_MODE_TIMESTAMPED = 1, TX_MODE_ON_PPS = 2 };

struct tx_packet {
    uint32_t tx_mode;
    uint32_t count_us;
    uint32_t freq_hz;
    int16_t rf_power;      /* dBm */
    int16_t rf_power_used; /* dBm, of the gain entry the send used */
    uint32_t rf_chain;
    uint32_t modulation;
    uint32_t bandwidth;
    uint32_t datarate; /* LoRa: one spreading-factor code; FSK: bit/s */
    uint32_t coderate;
    uint8_t f_dev; /* kHz */
    uint16_t preamble;
    bool invert_pol;
    bool no_crc;
    bool no_header;
    uint8_t size;
    uint8_t payload[TX_PAYLOAD_MAX];
    /* The back-end's own: carried through the queue, never sent. */
    uint32_t message_id;
    uint32_t transmission_id;
    uint32_t radio_id;
};

tx_packet tx_packet_default(void);

/* Largest payload that modulation can carry; 0 for an unknown modulation. */
size_t tx_payload_max(uint32_t modulation);
/* The radio API gives the FSK deviation in Hz, the HAL wants kHz in 8 bits: rounded to the
 * nearest kHz; -1 when it does not fit. */
int tx_fdev_hz_to_khz(uint32_t hz);

/* µs between the trigger and the first symbol. */
uint32_t tx_start_delay(const tx_packet *p);

/* Index of the gain entry for a requested power: the highest entry at or below it, entry 0 when
 * every entry is above it; -1 with code 16 (logged) for an empty table. */
int tx_gain_select(const rf_chain_conf *chain, int16_t power);

/* Attenuation correction in steps for temperature code t against the reference t0. */
int8_t tx_temperature_compensation(uint8_t t, uint8_t t0, int16_t a, int16_t b);

/* The gain entry's attenuation plus the correction, and its DAC word, clipped with a warning. */
uint16_t tx_atten_clip(int value);
uint16_t tx_auxdac_clip(int value);

/* Integer synthesiser step and 24-bit fraction of a carrier frequency. */
void tx_freq_words(uint32_t freq_hz, uint8_t *n, uint32_t *f);

/* Milliseconds on air of the packet sent by board: -1.0 with code 3 for no packet, code 4 for a
 * board outside the table, or (logged) a modulation it cannot time. */
double tx_time_on_air(size_t board, const tx_packet *p);

/* Writes header and payload into buf (TX_BUFFER_MAX bytes) and returns their length, or -1 with
 * code 64 (logged) for a packet the chip cannot send. counter is the TX counter of this send. */
int tx_header_build(const tx_packet *p, uint8_t counter, uint8_t *buf);

#endif
