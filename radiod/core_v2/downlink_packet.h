/*
 * A downlink container as a transmit packet of the multi-board HAL: the core reads and checks
 * the request (downlink.h); this puts it into the packet with the HAL's limits. The time of a
 * downlink timed by GPS or TAI time is left to the caller, which owns the clock.
 */
#ifndef CORE_V2_DOWNLINK_PACKET_H
#define CORE_V2_DOWNLINK_PACKET_H

#include "downlink.h"
#include "tx_packet.h"

/*
 * 0 with *packet and *type set (for type CLASS_B, *time is the time to convert into count_us);
 * -1 with *refusal the event to publish; -2 for a container that is neither LoRa nor FSK, which
 * has nobody to answer. The container is not freed.
 */
int downlink_packet_from(const Proto__Downlink__Container *container, tx_packet *packet, jit_packet_type *type,
                         const Proto__Time__AccurateContinuousTime **time, downlink_refusal *refusal);

#endif
