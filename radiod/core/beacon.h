/*
 * The class-B beacon as the back-ends share it: its payload for the configured spreading factor
 * (time, both CRCs, the rotating information descriptor), its frequency, its slot in GPS time
 * and its power before the board's correction. Each back-end puts the frame into its own HAL's
 * packet record.
 */
#ifndef RADIOD_BEACON_H
#define RADIOD_BEACON_H

#include <stdint.h>
#include <string.h>

#include "core.h"

#define BEACON_PAYLOAD_MAX 23
#define BEACON_PREAMBLE 10
#define BEACON_DESCRIPTOR_NETID 3

typedef struct beacon_frame {
    uint32_t datarate;  /* the HALs' LoRa datarate code of the spreading factor */
    uint32_t bandwidth; /* the HALs' bandwidth code */
    uint32_t coderate;  /* the HALs' coding-rate code: 4/5 */
    uint8_t size;
    uint8_t payload[BEACON_PAYLOAD_MAX];
} beacon_frame;

/* The next slot strictly after now (GPS seconds); period is not 0. */
uint32_t beacon_next_time(uint32_t now, uint32_t period);
/* The frequency of the beacon at GPS second t; 0 (which no radio sends) when the hop would leave
 * 32 bits. */
uint32_t beacon_frequency(const beacon_config *b, uint32_t t);
/* The power asked of the board: the configured power less the antenna's correction. */
int8_t beacon_power(const beacon_config *b, double antenna_gain, double insertion_loss);
/* Builds the frame sent at GPS second t; *descriptor is the last InfoDesc sent and is advanced
 * to the one this frame carries (unchanged when none is usable). */
void beacon_frame_build(const beacon_config *b, uint32_t t, int *descriptor, beacon_frame *frame);

/* The beacon of GPS second t in a HAL's transmit record P, which both HALs name alike (with the
 * codes of beacon_frame): all but what is the HAL's own (the record's other fields, the
 * modulation, the mode of a send on the pulse), which the caller sets. */
template <class P> void beacon_packet_fill(const beacon_config *b, double antenna_gain, double insertion_loss,
                                           uint32_t t, int *descriptor, P *packet)
{
    beacon_frame frame;
    beacon_frame_build(b, t, descriptor, &frame);
    packet->rf_chain = 0;
    packet->bandwidth = frame.bandwidth;
    packet->datarate = frame.datarate;
    packet->coderate = frame.coderate;
    packet->preamble = BEACON_PREAMBLE;
    packet->no_crc = true;
    packet->no_header = true;
    packet->rf_power = beacon_power(b, antenna_gain, insertion_loss);
    packet->freq_hz = beacon_frequency(b, t);
    memcpy(packet->payload, frame.payload, frame.size);
    packet->size = frame.size;
}

#endif
