/* radiod-brevan's beacon: the layout of every spreading factor, both CRCs checked by a second
 * implementation, the descriptor rotation, the hopping, and its place in the queue. */
#include "beacon_packet.h"

#include "hal_convert.h"
#include "multiboard_testing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using multiboard_testing::Capture;

// CRC-16, polynomial 0x1021, initial 0, MSB first, no final XOR: table-driven, unlike the product.
uint16_t reference_crc(const uint8_t *data, size_t size)
{
    static uint16_t table[256];
    // Entry 1 is 0x1021 once the table is filled, so zero there means not yet built; entry 0 is
    // zero either way and could not tell.
    if (table[1] == 0)
        for (unsigned i = 0; i < 256; i++) {
            uint16_t r = (uint16_t)(i << 8);
            for (int b = 0; b < 8; b++)
                r = (uint16_t)(r & 0x8000 ? (r << 1) ^ 0x1021 : r << 1);
            table[i] = r;
        }
    uint16_t crc = 0;
    for (size_t i = 0; i < size; i++)
        crc = (uint16_t)(crc << 8) ^ table[(uint8_t)(crc >> 8) ^ data[i]];
    return crc;
}

// Reads a little-endian number from its last byte down: 78 56 34 gives 0x345678.
uint32_t le(const uint8_t *p, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// The network and gateway identifiers are wider than the three bytes the beacon carries, so the
// tests also see that the low three are taken. No coordinates are set, which leaves the network
// descriptor as the only usable one.
beacon_config beacon_of(uint32_t sf)
{
    beacon_config b{};
    b.enable = true;
    b.period = 128;
    b.frequency = 869525000;
    b.frequencies = 1;
    b.bandwidth = 125000;
    b.spreading_factor = sf;
    b.power = 27;
    b.has_netid = true;
    b.netid = 0x12345678;
    b.gwid = 0xABCDEF01;
    return b;
}

TEST(BeaconPacket, LayoutOfEverySpreadingFactor)
{
    // The _at fields are byte offsets into the payload. For spreading factor 8: one zero byte,
    // time at 1 to 4, first CRC at 5 and 6, seven bytes of descriptor and data at 7 to 13, zeros
    // at 14 to 16, second CRC at 17 and 18, 19 bytes in all.
    struct Layout {
        uint32_t sf, datarate;
        uint8_t size, time_at, crc1_at, info_at, crc2_at;
    };
    // Factors 7 and 11 have no layout of their own and are expected to come out as 9.
    const Layout layouts[] = {
        {8, DR_LORA_SF8, 19, 1, 5, 7, 17},    {10, DR_LORA_SF10, 19, 3, 7, 9, 17},
        {12, DR_LORA_SF12, 23, 5, 9, 11, 21}, {9, DR_LORA_SF9, 17, 2, 6, 8, 15},
        {7, DR_LORA_SF9, 17, 2, 6, 8, 15},    {11, DR_LORA_SF9, 17, 2, 6, 8, 15},
    };
    const uint32_t t = 1000000128u;
    for (const Layout &l : layouts) {
        beacon_config b = beacon_of(l.sf);
        // Starts just before the network descriptor, which is 3, so that one is due next.
        int descriptor = 2;
        tx_packet p;
        beacon_packet_build(&b, 3.0, 1.0, t, &descriptor, &p);
        SCOPED_TRACE(l.sf);
        EXPECT_EQ(p.datarate, l.datarate);
        // An assertion, since the offsets below only make sense for the right size.
        ASSERT_EQ(p.size, l.size);
        for (int i = 0; i < l.time_at; i++)
            EXPECT_EQ(p.payload[i], 0) << "RFU1 byte " << i;
        EXPECT_EQ(le(&p.payload[l.time_at], 4), t);
        // The first CRC covers the leading zeros and the time; the second, further down, starts
        // afresh at the descriptor.
        EXPECT_EQ(le(&p.payload[l.crc1_at], 2), reference_crc(p.payload, l.crc1_at));
        EXPECT_EQ(p.payload[l.info_at], BEACON_DESCRIPTOR_NETID);
        EXPECT_EQ(le(&p.payload[l.info_at + 1], 3), 0x345678u);
        EXPECT_EQ(le(&p.payload[l.info_at + 4], 3), 0xCDEF01u);
        // Empty for factor 9, where the second CRC follows the data directly: 8 + 7 = 15.
        for (int i = l.info_at + 7; i < l.crc2_at; i++)
            EXPECT_EQ(p.payload[i], 0) << "RFU2 byte " << i;
        EXPECT_EQ(le(&p.payload[l.crc2_at], 2), reference_crc(&p.payload[l.info_at], l.crc2_at - l.info_at));
        EXPECT_EQ(p.tx_mode, (uint32_t)TX_MODE_ON_PPS);
        EXPECT_EQ(p.bandwidth, (uint32_t)BW_125KHZ);
        EXPECT_EQ(p.coderate, (uint32_t)CR_LORA_4_5);
        EXPECT_EQ(p.preamble, 10);
        EXPECT_TRUE(p.no_crc && p.no_header && !p.invert_pol);
        EXPECT_EQ(p.rf_power, 25) << "27 dBm less a gain of 3 dB and a loss of 1 dB";
    }
}

TEST(BeaconPacket, DescriptorsRotateAndFrequenciesHop)
{
    beacon_config b = beacon_of(9);
    b.coordinate_count = 2;
    b.coordinates[0] = {45.5, -73.25};
    b.coordinates[1] = {-33.9, 151.2};
    b.frequencies = 3;
    b.frequency_step = 200000;
    b.bandwidth = 500000;
    int descriptor = BEACON_DESCRIPTOR_NETID;
    // Descriptor 2 is passed over because only two coordinates are set; after 3 the rotation
    // starts again at 0.
    const int expected[] = {0, 1, 3, 0, 1, 3};
    for (int n = 0; n < 6; n++) {
        uint32_t t = 128u * (uint32_t)(1000 + n);
        tx_packet p;
        beacon_packet_build(&b, 0, 0, t, &descriptor, &p);
        EXPECT_EQ(p.payload[8], expected[n]) << n;
        // The channel is the number of the period modulo the channel count. Period 1000 gives 1000
        // % 3 = 1, so 869725000 Hz; the next two give 869925000 and 869525000 Hz.
        EXPECT_EQ(p.freq_hz, 869525000u + 200000u * ((1000u + n) % 3)) << n;
        EXPECT_EQ(p.bandwidth, (uint32_t)BW_500KHZ);
        EXPECT_EQ(le(&p.payload[15], 2), reference_crc(&p.payload[8], 7));
    }

    // With neither coordinates nor a network identifier the beacon is still built, its seven
    // descriptor and data bytes all zero.
    beacon_config none = beacon_of(9);
    none.has_netid = false;
    descriptor = 1;
    tx_packet p;
    beacon_packet_build(&none, 0, 0, 128, &descriptor, &p);
    EXPECT_EQ(std::vector<uint8_t>(p.payload + 8, p.payload + 15), std::vector<uint8_t>(7, 0));
    EXPECT_EQ(descriptor, 1) << "unchanged when nothing is usable";
}

TEST(BeaconPacket, SlotIsTheNextPeriodBoundary)
{
    EXPECT_EQ(beacon_next_time(1000000100u, 128), 1000000128u);
    // 1000000128 is itself a multiple of 128, so the result must lie strictly after the time
    // given.
    EXPECT_EQ(beacon_next_time(1000000128u, 128), 1000000256u);
}

TEST(BeaconPacket, QueuedOnceOnChainZero)
{
    jit_queue queue;
    jit_queue_reset(&queue);
    beacon_config b = beacon_of(9);
    int descriptor = BEACON_DESCRIPTOR_NETID;
    // Twenty seconds ahead, far beyond the lead the queue asks for.
    const uint32_t now = 5000000, counter = now + 20000000;
    Capture capture;
    ASSERT_EQ(beacon_packet_queue(&queue, &b, 0, 0, 1000000128u, counter, now, &descriptor), 0);
    EXPECT_TRUE(capture.contains("The next beacon has been scheduled")) << capture.text();
    EXPECT_EQ(queue.num_beacon, 1);
    EXPECT_EQ(queue.entries[0].tx_chain, 0);
    EXPECT_EQ(queue.entries[0].packet.count_us, counter);
    EXPECT_EQ(queue.entries[0].type, JIT_PKT_TYPE_BEACON);
    // A beacon waits already: nothing is built, the descriptor stays.
    ASSERT_EQ(beacon_packet_queue(&queue, &b, 0, 0, 1000000256u, counter + 128000000, now, &descriptor), 0);
    EXPECT_EQ(queue.num_pkt, 1);

    // Emptied first, or the waiting beacon would make the call return 0 before it reached the
    // queue's time check.
    jit_queue_reset(&queue);
    // Only 1 ms ahead, less than the 52.5 ms the queue needs, so it is refused.
    EXPECT_EQ(beacon_packet_queue(&queue, &b, 0, 0, 1000000128u, now + 1000, now, &descriptor), -1);
    EXPECT_TRUE(capture.contains("Failed to enqueue beacon")) << capture.text();
}

} // namespace
