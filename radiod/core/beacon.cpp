/*
 * Computes when, where and how strongly a beacon is sent, and lays out its bytes. Slot, frequency
 * and frame all derive from the GPS second passed in, so the same second must be used for each of
 * them. The only state carried from one beacon to the next is the caller's descriptor, which the
 * frame builder advances.
 */
#include "beacon.h"

#include <math.h>
#include <string.h>

#include "api_codec.h"
#include "log.h"

/* The LoRa datarate codes, the same in every HAL of this tree. */
#define BEACON_DR_SF8 4u
#define BEACON_DR_SF9 8u
#define BEACON_DR_SF10 16u
#define BEACON_DR_SF12 64u
/* And the bandwidth and coding-rate codes. */
#define BEACON_BW_125K 3u
#define BEACON_BW_500K 1u
#define BEACON_CR_4_5 1u

typedef struct beacon_layout {
    uint32_t spreading_factor;
    uint32_t datarate;
    unsigned rfu1; /* RFU bytes before the time */
    unsigned rfu2; /* RFU bytes after the information descriptor */
} beacon_layout;

/* The second row serves every spreading factor not listed. */
static const beacon_layout beacon_layouts[] = {
    {8, BEACON_DR_SF8, 1, 3},
    {9, BEACON_DR_SF9, 2, 0},
    {10, BEACON_DR_SF10, 3, 1},
    {12, BEACON_DR_SF12, 5, 3},
};

static void beacon_put_le(uint8_t *p, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

uint32_t beacon_next_time(uint32_t now, uint32_t period)
{
    // With period 128, 300 gives 384; 384 itself gives 512, as a remainder of 0 adds the whole
    // period.
    return now + period - (now % period);
}

uint32_t beacon_frequency(const beacon_config *b, uint32_t t)
{
    uint64_t frequency = b->frequency;
    // The slot number picks the hop: t 384 with period 128 and 8 frequencies is 3 steps up. The
    // sum is 64 bits wide so that an overflow is seen below instead of wrapping.
    if (b->frequencies >= 2 && b->period)
        frequency += (uint64_t)((t / b->period) % b->frequencies) * b->frequency_step;
    return frequency <= UINT32_MAX ? (uint32_t)frequency : 0;
}

int8_t beacon_power(const beacon_config *b, double antenna_gain, double insertion_loss)
{
    LOG(LOG_DEBUG, "Requested beacon power: %i dB", b->power);
    // The net gain is rounded before it is subtracted: power 27, gain 3.0 and loss 0.6 give 27 - 2
    // = 25.
    int8_t power = (int8_t)(b->power - (int)lround(antenna_gain - insertion_loss));
    LOG(LOG_DEBUG, "Selected beacon power: %i dB", power);
    return power;
}

void beacon_frame_build(const beacon_config *b, uint32_t t, int *descriptor, beacon_frame *frame)
{
    memset(frame, 0, sizeof(*frame));
    const beacon_layout *layout = &beacon_layouts[1];
    for (const auto &l : beacon_layouts)
        if (l.spreading_factor == b->spreading_factor)
            layout = &l;
    frame->datarate = layout->datarate;
    frame->bandwidth = b->bandwidth == 500000 ? BEACON_BW_500K : BEACON_BW_125K;
    frame->coderate = BEACON_CR_4_5;
    uint8_t *p = frame->payload;
    // The skipped bytes stay zero from the memset, and the first CRC covers them together with the
    // time.
    unsigned at = layout->rfu1;
    beacon_put_le(&p[at], t, 4);
    at += 4;
    beacon_put_le(&p[at], api_crc16(p, at), 2);
    at += 2;
    unsigned gw = at;
    // Starts after the last descriptor sent; the fourth step returns to that one, so a lone usable
    // descriptor is repeated.
    for (int step = 1; step <= 4; step++) {
        int d = (*descriptor + step) % 4;
        if (d < BEACON_DESCRIPTOR_NETID && (uint32_t)d < b->coordinate_count) {
            p[gw] = (uint8_t)d;
            beacon_put_le(&p[gw + 1], (uint32_t)api_encode_coordinate(24, b->coordinates[d].latitude, 90), 3);
            beacon_put_le(&p[gw + 4], (uint32_t)api_encode_coordinate(24, b->coordinates[d].longitude, 180), 3);
            *descriptor = d;
            break;
        }
        if (d == BEACON_DESCRIPTOR_NETID && b->has_netid) {
            p[gw] = BEACON_DESCRIPTOR_NETID;
            beacon_put_le(&p[gw + 1], b->netid, 3);
            beacon_put_le(&p[gw + 4], b->gwid, 3);
            *descriptor = d;
            break;
        }
    }
    // Descriptor and its two 3-byte fields take 7 bytes, left zero if none was usable. The SF12
    // row ends at 5 + 4 + 2 + 7 + 3 + 2 = 23, exactly BEACON_PAYLOAD_MAX, so a longer layout needs
    // a larger buffer.
    at = gw + 7 + layout->rfu2;
    beacon_put_le(&p[at], api_crc16(&p[gw], at - gw), 2);
    frame->size = (uint8_t)(at + 2);
}
