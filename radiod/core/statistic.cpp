/*
 * Adds the outcome of one received packet or one handover to the counters, keeping beacons apart
 * from the other downlinks.
 */
#include "core.h"

void statistic_count_uplink(statistic *s, uint32_t size, uplink_crc crc)
{
    s->uplink_received++;
    s->uplink_bytes_received += size;
    // Any other crc value counts as received only, so valid plus invalid can be below received.
    if (crc == UPLINK_CRC_OK)
        s->uplink_valid++;
    else if (crc == UPLINK_CRC_BAD)
        s->uplink_invalid++;
}

void statistic_count_handover(statistic *s, jit_packet_type type, downlink_status result, uint32_t size)
{
    // A beacon leaves a trace only when it is too late; a transmitted one changes no counter.
    if (type == JIT_PKT_TYPE_BEACON) {
        if (result == DOWNLINK_TOO_LATE)
            s->beacon_dropped++;
        return;
    }
    if (result == DOWNLINK_TOO_LATE)
        s->downlink_too_late++;
    if (result == DOWNLINK_TRANSMITTED) {
        s->downlink_transmitted++;
        s->downlink_bytes_transmitted += size;
    }
}
