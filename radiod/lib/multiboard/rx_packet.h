/*
 * A packet as the receive path hands it to the back-end: one record per transmission, with one
 * antenna_info per antenna of the board that heard it. Also the airtime of a LoRa packet and the
 * two small operations on packet arrays that the ghost, diversity and timestamp steps share.
 */
#ifndef MULTIBOARD_RX_PACKET_H
#define MULTIBOARD_RX_PACKET_H

#include <stddef.h>
#include <stdint.h>

/* Packets one receive call returns for one board at most. */
#define RX_PACKETS_MAX 96
#define RX_PAYLOAD_MAX 255
#define RX_ANTENNAS 2
#define FTS_BLOCK_SIZE 16

enum { STAT_UNDEFINED = 0, STAT_NO_CRC = 1, STAT_CRC_BAD = 2, STAT_CRC_OK = 3 };

struct antenna_info {
    uint8_t received;
    uint8_t fts_valid;
    uint8_t fts_present;
    uint8_t channel; /* chip * 16 + IF chain */
    int16_t freq_offset; /* Hz */
    uint8_t fts_encrypted[FTS_BLOCK_SIZE];
    uint32_t fts_ns;
    uint8_t fts_status;
    uint8_t fts_version;
    float rssi;        /* dBm, channel */
    float rssi_signal; /* dBm */
    uint32_t std_dev;
    float snr; /* dB */
    int16_t delta_alternate;
    /* Carried unchanged from the fine timestamp; their meaning is the DSP's. */
    uint16_t value_a;
    uint16_t value_b;
};

struct rx_packet {
    uint32_t status;
    uint32_t freq_hz;
    uint32_t count_us; /* of the receiving board, at the end of the packet */
    uint32_t modulation;
    uint32_t bandwidth;
    uint32_t datarate;
    uint32_t coderate;
    uint8_t size;
    uint8_t payload[RX_PAYLOAD_MAX];
    antenna_info antenna[RX_ANTENNAS];
};

/* Milliseconds on air; 0.0 (logged) for a bandwidth or datarate code it cannot use. Each part
 * whose output is given is written there. */
double lora_time_on_air(uint32_t bandwidth, uint32_t datarate, uint8_t size, uint32_t coderate, int implicit_header,
                        uint16_t preamble, double *preamble_ms, double *header_ms, double *payload_ms);
/* Explicit header, 8 preamble symbols; -1.0 for no packet (code 3) or one that is not LoRa. */
double rx_time_on_air(const rx_packet *p, double *preamble_ms, double *header_ms, double *payload_ms);

/* 1 when b is a heard on the other antenna: counters within 24 us, channel ids exactly 16 apart,
 * the same datarate; 0 otherwise, also when either is missing. */
int rx_is_diversity_duplicate(const rx_packet *a, unsigned channel_a, const rx_packet *b, unsigned channel_b);
/* The counter and channel half of that test, for records that keep only those. */
bool rx_is_antenna_pair(uint32_t count_a, unsigned channel_a, uint32_t count_b, unsigned channel_b);

/* Removes packet k: the last packet (and its entry of data, an array of items of item_size bytes
 * parallel to packets; data may be null) moves into slot k. 0, or -1 with code 3 (no array) or
 * code 64 (k not below count). */
int rx_remove_packet(rx_packet *packets, void *data, size_t item_size, uint8_t *count, size_t k);

/* The channel of the first antenna that heard p (antenna 0 first), or -1 when none did. */
int rx_first_channel(const rx_packet *p);

#endif
