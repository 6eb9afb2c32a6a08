/*
 * Builds a LoRa beacon packet for one GPS second and puts it in the just-in-time queue. The packet
 * starts from the defaults, gets its mode and then its contents, and the counter is set last,
 * because building overwrites the packet.
 */
#include "beacon_packet.h"

#include <string.h>

#include "hal_convert.h"
#include "log.h"

void beacon_packet_build(const beacon_config *b, double antenna_gain, double insertion_loss, uint32_t t,
                         int *descriptor, tx_packet *packet)
{
    *packet = tx_packet_default();
    packet->tx_mode = TX_MODE_ON_PPS;
    packet->modulation = MOD_LORA;
    packet->invert_pol = false;
    beacon_packet_fill(b, antenna_gain, insertion_loss, t, descriptor, packet);
}

int beacon_packet_queue(jit_queue *queue, const beacon_config *b, double antenna_gain, double insertion_loss,
                        uint32_t t, uint32_t counter, uint32_t now, int *descriptor)
{
    // Tested before building, so a call that finds a beacon waiting leaves *descriptor unchanged.
    if (jit_queue_beacon_count(queue) != 0)
        return 0;
    tx_packet packet;
    beacon_packet_build(b, antenna_gain, insertion_loss, t, descriptor, &packet);
    packet.count_us = counter;
    if (jit_enqueue_at(queue, 0, &packet, JIT_PKT_TYPE_BEACON, now, 0.0) != DOWNLINK_ACCEPTED) {
        LOG(LOG_ERR, "Failed to enqueue beacon");
        return -1;
    }
    LOG(LOG_INFO, "The next beacon has been scheduled");
    return 0;
}
