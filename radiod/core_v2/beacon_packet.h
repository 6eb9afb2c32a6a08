/*
 * radiod-brevan's class-B beacon as a transmit packet of the multi-board HAL, and its place in
 * the just-in-time queue. The frame itself is the core's (beacon.h); the GPS time of the slot and
 * its counter on board 0 come from the caller, which owns the clock.
 */
#ifndef CORE_V2_BEACON_PACKET_H
#define CORE_V2_BEACON_PACKET_H

#include <stdint.h>

#include "beacon.h"
#include "jit.h"
#include "tx_packet.h"

/* The beacon of GPS second t, emitted on the PPS by RF chain 0. antenna_gain and insertion_loss
 * are those of board 0's RF chain 0. *descriptor as for beacon_frame_build. */
void beacon_packet_build(const beacon_config *b, double antenna_gain, double insertion_loss, uint32_t t,
                         int *descriptor, tx_packet *packet);

/* Queues the beacon of GPS second t at board 0's counter value counter on TX chain 0, unless
 * the queue holds a beacon already. now is board 0's counter. 0 (queued, or one already
 * waiting), -1 when the queue refused it. */
int beacon_packet_queue(jit_queue *queue, const beacon_config *b, double antenna_gain, double insertion_loss,
                        uint32_t t, uint32_t counter, uint32_t now, int *descriptor);

#endif
