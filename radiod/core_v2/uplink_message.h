/*
 * One received packet of one board as a radio API uplink: one radio per antenna that heard it,
 * with the fine-timestamp localization of LoRa receptions. The counters and times of the radios
 * are given by the caller, already in board 0's time base, so that building needs no clock and
 * no allocation: everything the container points to lives in the message record.
 */
#ifndef RADIOD_BREVAN_UPLINK_MESSAGE_H
#define RADIOD_BREVAN_UPLINK_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

#include "rx_packet.h"

#include "protos/uplink-container.pb-c.h"

struct uplink_radio_time {
    uint32_t counter; /* of board 0 */
    Proto__Time__Time time;
};

struct uplink_message {
    Proto__Uplink__Container container;
    Proto__Lora__Uplink lora;
    Proto__Lora__Uplink__Data lora_data;
    Proto__Lora__Uplink__Radio lora_radio[RX_ANTENNAS];
    Proto__Lora__Uplink__Radio *lora_radios[RX_ANTENNAS];
    Proto__Lora__Uplink__Radio__Demodulator lora_demodulator[RX_ANTENNAS];
    Proto__Lora__Uplink__Radio__Localization localization[RX_ANTENNAS];
    Proto__Lora__SNR snr[RX_ANTENNAS];
    Proto__Gfsk__Uplink gfsk;
    Proto__Gfsk__Uplink__Data gfsk_data;
    Proto__Gfsk__Uplink__Radio gfsk_radio[RX_ANTENNAS];
    Proto__Gfsk__Uplink__Radio *gfsk_radios[RX_ANTENNAS];
    Proto__Gfsk__Uplink__Radio__Demodulator gfsk_demodulator[RX_ANTENNAS];
    Proto__Time__Time time[RX_ANTENNAS];
};

/* The radio of antenna `antenna` (0 or 1) of `board` that received on channel id `channel`. */
uint32_t uplink_radio_id(size_t board, unsigned antenna, uint8_t channel);

/* Builds the container of packet p into m; times[i] is used for each antenna i that received.
 * 0, or -1 for a modulation other than LoRa and FSK (logged). The container points into p. */
int uplink_message_build(const rx_packet *p, size_t board, bool fts_decrypt, uint32_t message_id,
                         const uplink_radio_time times[RX_ANTENNAS], uplink_message *m);

#endif
