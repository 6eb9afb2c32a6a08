/*
 * Conversion between the HAL's packet records and the radio API messages,
 * transmission statuses, and the class-B beacon.
 */
#ifndef RADIOD_CONVERT_H
#define RADIOD_CONVERT_H

#include <stddef.h>
#include <stdint.h>

#include "api.h"
#include "api_codec.h"
#include "beacon.h"
#include "core.h"
#include "core_config.h"
#include "downlink.h"

#include "protos/common-time.pb-c.h"

#define RADIO_ID_FIELDS 6

/* Everything one uplink container needs, without allocation. */
typedef struct api_uplink_message {
    Proto__Uplink__Container container;
    Proto__Lora__Uplink lora;
    Proto__Lora__Uplink__Data lora_data;
    Proto__Lora__Uplink__Radio lora_radio;
    Proto__Lora__Uplink__Radio *lora_radios[1];
    Proto__Lora__Uplink__Radio__Demodulator lora_demodulator;
    Proto__Lora__SNR snr;
    Proto__Gfsk__Uplink gfsk;
    Proto__Gfsk__Uplink__Data gfsk_data;
    Proto__Gfsk__Uplink__Radio gfsk_radio;
    Proto__Gfsk__Uplink__Radio *gfsk_radios[1];
    Proto__Gfsk__Uplink__Radio__Demodulator gfsk_demodulator;
    Proto__Time__Time time;
} api_uplink_message;

int api_counter_to_time(core *c, uint32_t counter, Proto__Time__Time *time);
/* Builds the container of one received packet into m; takes the next message id. 0 or -1. */
int api_build_uplink(core *c, const rx_packet *packet, api_uplink_message *m);
/* Counts, converts and publishes every packet; a bad packet is skipped alone. 0, or -1 when one failed. */
int api_send_uplinks(core *c, const rx_packet *packets, int count);
int api_receive_downlink(core *c, tx_packet *packet, jit_packet_type *type);
/* Converts one received downlink container (taken over and freed). */
int api_convert_downlink(core *c, Proto__Downlink__Container *container, tx_packet *packet, jit_packet_type *type);
void api_send_transmission_status(core *c, const tx_packet *packet, downlink_status code);

int beacon_schedule_next(core *c, struct jit_queue *queue);
/* Builds the beacon sent at GPS second gps_time; *descriptor is the last
 * InfoDesc sent and is advanced. */
void beacon_build_packet(const beacon_config *beacon, double antenna_gain, double insertion_loss, uint32_t gps_time,
                         int *descriptor, tx_packet *packet);

uint32_t radio_id_pack(const uint8_t fields[RADIO_ID_FIELDS]);
void radio_id_unpack(uint32_t id, uint8_t fields[RADIO_ID_FIELDS]);

#endif
