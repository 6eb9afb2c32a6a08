/*
 * Downlink requests from the radio API into the multi-board HAL's packets, and what became of
 * them back out as transmission events. Times are taken in board 0's counter, the station's one
 * time base.
 */
#ifndef RADIOD_BREVAN_DOWNLINKS_H
#define RADIOD_BREVAN_DOWNLINKS_H

#include <stdint.h>

#include "core.h"
#include "tx_packet.h"

#include "protos/common-time.pb-c.h"

/* Waits for one request: 0 with *packet and *type; -1 when nothing usable came (a refusal was
 * published where the request could be answered). */
int api_receive_downlink(core *c, tx_packet *packet, jit_packet_type *type);

/* One transmission event for the packet; a transmitted packet carries the power it was sent at
 * when that is not the power asked for. */
void api_send_transmission_status(core *c, const tx_packet *packet, downlink_status code);

#endif
