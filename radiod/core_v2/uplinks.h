/*
 * The received packets of one board out to the radio API: counted, converted with board 0's
 * counter as the one time base of the station, and published.
 */
#ifndef RADIOD_BREVAN_UPLINKS_H
#define RADIOD_BREVAN_UPLINKS_H

#include <stddef.h>
#include <stdint.h>

#include "core.h"
#include "rx_packet.h"

#include "protos/common-time.pb-c.h"

/* The time of a counter of `board`: TAI, else UTC from its references, else the system clock
 * without microseconds. 0, or -1 when even the system clock cannot be read. */
int api_counter_to_time(core *c, size_t board, uint32_t counter, Proto__Time__Time *time);

/* A packet that cannot be converted or sent is lost alone; the others of the batch still go out.
 * 0, or -1 when one was lost. */
int api_send_uplinks(core *c, const rx_packet *packets, size_t count, size_t board);

#endif
