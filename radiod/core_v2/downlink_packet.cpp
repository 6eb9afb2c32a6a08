#include "downlink_packet.h"

#include <string.h>

#include "hal_convert.h"
#include "log.h"

int downlink_packet_from(const Proto__Downlink__Container *container, tx_packet *packet, jit_packet_type *type,
                         const Proto__Time__AccurateContinuousTime **time, downlink_refusal *refusal)
{
    *packet = tx_packet_default();
    *time = NULL;
    downlink_params r;
    int result = downlink_read(container, tx_payload_max(MOD_LORA), tx_payload_max(MOD_FSK), &r, refusal);
    if (result < 0)
        return result;
    packet->modulation = r.modulation == DOWNLINK_MOD_FSK ? MOD_FSK : MOD_LORA;
    packet->message_id = r.message_id;
    packet->transmission_id = r.transmission_id;
    packet->radio_id = r.radio_id;
    if (r.size)
        memcpy(packet->payload, r.payload, r.size);
    packet->size = (uint8_t)r.size;
    packet->freq_hz = r.freq_hz;
    packet->rf_power = r.rf_power;
    packet->bandwidth = r.bandwidth;
    packet->datarate = r.datarate;
    packet->coderate = r.coderate;
    packet->preamble = r.preamble;
    packet->invert_pol = r.invert_pol;
    packet->no_crc = r.no_crc;
    packet->no_header = r.no_header;
    if (packet->modulation == MOD_FSK) {
        /* Outside the rates the chips send, the board's bit-rate divider would not give the rate
         * asked (from 32 Mb/s on it is 0), and the board would still report the packet sent. */
        if (r.datarate < TX_FSK_BITRATE_MIN || r.datarate > TX_FSK_BITRATE_MAX) {
            LOG(LOG_ERR, "Unsupported bit rate: %u b/s", r.datarate);
            refusal->message_id = r.message_id;
            refusal->transmission_id = r.transmission_id;
            refusal->status = DOWNLINK_REFUSED_BAD_TRANSMISSION_FORMAT;
            return -1;
        }
        /* Hz on the wire, kHz in 8 bits for the board: copied as it comes, 50 kHz would wrap. */
        int khz = tx_fdev_hz_to_khz(r.f_dev_hz);
        if (khz < 0) {
            LOG(LOG_ERR, "Unsupported frequency deviation: %u Hz", r.f_dev_hz);
            refusal->message_id = r.message_id;
            refusal->transmission_id = r.transmission_id;
            refusal->status = DOWNLINK_REFUSED_BAD_TRANSMISSION_FORMAT;
            return -1;
        }
        packet->f_dev = (uint8_t)khz;
    }
    *type = r.type;
    if (r.type == JIT_PKT_TYPE_DOWNLINK_CLASS_C) {
        packet->tx_mode = TX_MODE_IMMEDIATE;
        return 0;
    }
    packet->tx_mode = TX_MODE_TIMESTAMPED;
    packet->count_us = r.counter;
    *time = r.time;
    return 0;
}
