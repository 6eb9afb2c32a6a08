/* Class-B beacon payloads: layout per spreading factor, both CRCs, InfoDesc rotation, power and hopping. */
#include <gtest/gtest.h>

#include <string.h>

#include "convert.h"

namespace {

// A valid SF9 beacon on one frequency. The zero initialisation leaves it without NetID,
// coordinates or frequency step, so each test adds just what it examines.
beacon_config base_beacon()
{
    beacon_config b{};
    b.enable = true;
    b.period = 128;
    b.frequency = 869525000;
    b.frequencies = 1;
    b.bandwidth = 125000;
    b.spreading_factor = 9;
    b.power = 14;
    return b;
}

// The top byte is widened to unsigned before the shift; as an int, a byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint32_t le24(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16; }
uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

} // namespace

// 0x31C3 is the well-known check result of the CRC with polynomial 0x1021 and initial value 0.
// Empty input gives that initial value back, even with a null pointer.
TEST(Beacon, Crc16CheckValue)
{
    const char digits[] = "123456789";
    EXPECT_EQ(api_crc16((const uint8_t *)digits, 9), 0x31C3);
    EXPECT_EQ(api_crc16(NULL, 0), 0);
}

// The expected values are value / range * 2^23: 45 of 90 gives 4194304. The positive end would
// give 8388608, one more than 24 signed bits hold, while the negative end fits exactly.
TEST(Beacon, CoordinateEncodingClamps)
{
    struct {
        double value, range;
        int32_t expected;
    } cases[] = {
        {0, 90, 0},
        {45, 90, 4194304},
        {90, 90, 8388607},   /* clamped to 2^23 - 1 */
        {-90, 90, -8388608},
        {-180, 180, -8388608},
        {48.85, 90, 4553150},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(api_encode_coordinate(24, tc.value, tc.range), tc.expected) << tc.value;
}

// For SF9 the parts add up as 2 reserved bytes, 4 of time, 2 of CRC, 1 descriptor, 6 of
// information and 2 of CRC, 17 in all. The larger layouts also have padding before the second CRC:
// three bytes for SF8 and SF12, one for SF10.
TEST(Beacon, LayoutPerSpreadingFactor)
{
    struct {
        uint32_t sf;
        uint32_t datarate;
        unsigned size, time_at, crc1_at, gw_at, crc2_at;
    } cases[] = {
        {8, DR_LORA_SF8, 19, 1, 5, 7, 17},
        {9, DR_LORA_SF9, 17, 2, 6, 8, 15},
        {10, DR_LORA_SF10, 19, 3, 7, 9, 17},
        {12, DR_LORA_SF12, 23, 5, 9, 11, 21},
        {11, DR_LORA_SF9, 17, 2, 6, 8, 15}, /* any other factor is sent as SF9 */
    };
    for (const auto &tc : cases) {
        beacon_config b = base_beacon();
        b.spreading_factor = tc.sf;
        b.has_netid = true;
        b.netid = 0xC00053;
        b.gwid = 0x2B3C4D;
        int descriptor = BEACON_DESCRIPTOR_NETID;
        tx_packet p;
        beacon_build_packet(&b, 0, 0, 1000000128u, &descriptor, &p);
        SCOPED_TRACE(tc.sf);
        EXPECT_EQ(p.size, tc.size);
        EXPECT_EQ(p.datarate, tc.datarate);
        EXPECT_EQ(le32(&p.payload[tc.time_at]), 1000000128u);
        for (unsigned i = 0; i < tc.time_at; i++)
            EXPECT_EQ(p.payload[i], 0) << "RFU " << i;
        // The first CRC covers the reserved bytes and the time that precede it.
        EXPECT_EQ(le16(&p.payload[tc.crc1_at]), api_crc16(p.payload, tc.crc1_at));
        EXPECT_EQ(p.payload[tc.gw_at], BEACON_DESCRIPTOR_NETID);
        EXPECT_EQ(le24(&p.payload[tc.gw_at + 1]), 0xC00053u);
        EXPECT_EQ(le24(&p.payload[tc.gw_at + 4]), 0x2B3C4Du);
        // The second CRC starts afresh at the descriptor and takes in the padding, not the first
        // half of the packet.
        EXPECT_EQ(le16(&p.payload[tc.crc2_at]), api_crc16(&p.payload[tc.gw_at], tc.crc2_at - tc.gw_at));
        EXPECT_EQ(p.tx_mode, ON_GPS);
        EXPECT_EQ(p.preamble, BEACON_PREAMBLE);
        EXPECT_TRUE(p.no_crc);
        EXPECT_TRUE(p.no_header);
        EXPECT_EQ(p.coderate, CR_LORA_4_5);
        EXPECT_EQ(p.bandwidth, BW_125KHZ);
    }
}

// The caller's descriptor holds the kind sent last, and each build moves it to the next configured
// one. Starting from the NetID, 3, the first beacon wraps round to coordinate 0; with two
// coordinates, 2 is skipped.
TEST(Beacon, InfoDescRotation)
{
    struct {
        const char *name;
        uint32_t coordinates;
        bool netid;
        std::vector<int> expected;
    } cases[] = {
        {"two coordinates and a NetID", 2, true, {0, 1, 3, 0, 1, 3}},
        {"three coordinates", 3, false, {0, 1, 2, 0}},
        {"NetID only", 0, true, {3, 3, 3}},
        {"nothing configured", 0, false, {0, 0}},
    };
    for (const auto &tc : cases) {
        beacon_config b = base_beacon();
        b.coordinate_count = tc.coordinates;
        // The three coordinates are filled in each case, so coordinate_count alone decides which
        // are sent.
        for (int i = 0; i < 3; i++)
            b.coordinates[i] = {10.0 * (i + 1), -20.0 * (i + 1)};
        b.has_netid = tc.netid;
        b.netid = 0x000013;
        int descriptor = BEACON_DESCRIPTOR_NETID;
        for (size_t n = 0; n < tc.expected.size(); n++) {
            tx_packet p;
            beacon_build_packet(&b, 0, 0, 128u * (uint32_t)n, &descriptor, &p);
            // Byte 8 is the descriptor in the SF9 layout used here.
            EXPECT_EQ(p.payload[8], tc.expected[n]) << tc.name << " beacon " << n;
            if (tc.coordinates == 0 && !tc.netid) {
                // With nothing configured, the descriptor and its six bytes of information are
                // zero.
                uint8_t zero[7] = {0};
                EXPECT_EQ(memcmp(&p.payload[8], zero, 7), 0) << tc.name;
            } else if (tc.expected[n] < 3) {
                int d = tc.expected[n];
                EXPECT_EQ(le24(&p.payload[9]), (uint32_t)api_encode_coordinate(24, b.coordinates[d].latitude, 90) & 0xffffff);
            }
        }
    }
}

// The correction, gain minus loss, is rounded half away from zero and then subtracted. A gain of
// 2.0 and a loss of 0.5 give 1.5, rounded to 2, so 14 becomes 12; a loss of 2.5 alone gives -3, so
// 17.
TEST(Beacon, PowerCorrectionAndFrequencyHopping)
{
    struct {
        double antenna_gain, insertion_loss;
        int8_t expected_power;
    } powers[] = {{0, 0, 14}, {2.0, 0.5, 12}, {2.5, 0, 11}, {0, 2.5, 17}, {-0.5, 0, 15}};
    for (const auto &tc : powers) {
        beacon_config b = base_beacon();
        int descriptor = 3;
        tx_packet p;
        beacon_build_packet(&b, tc.antenna_gain, tc.insertion_loss, 0, &descriptor, &p);
        EXPECT_EQ(p.rf_power, tc.expected_power) << tc.antenna_gain << " " << tc.insertion_loss;
    }
    beacon_config b = base_beacon();
    b.frequency = 923300000;
    b.frequency_step = 600000;
    b.frequencies = 8;
    b.bandwidth = 500000;
    b.spreading_factor = 12;
    for (uint32_t slot = 0; slot < 10; slot++) {
        int descriptor = 3;
        tx_packet p;
        // The time divided by the period of 128 s gives the slot, which picks the frequency modulo
        // 8: slot 9 uses step 1, 923.9 MHz.
        beacon_build_packet(&b, 0, 0, 128u * slot, &descriptor, &p);
        EXPECT_EQ(p.freq_hz, 923300000u + (slot % 8) * 600000u);
        EXPECT_EQ(p.bandwidth, BW_500KHZ);
    }
}

// Each field takes four bits, the first one lowest, so {9, 0, 1} packs to 0x109 and 0x543219
// unpacks to 9, 1, 2, 3, 4, 5.
TEST(RadioId, PackAndUnpack)
{
    const uint8_t fields[RADIO_ID_FIELDS] = {9, 0, 1, 0, 0, 0};
    EXPECT_EQ(radio_id_pack(fields), 0x109u);
    uint8_t out[RADIO_ID_FIELDS];
    radio_id_unpack(0x543219, out);
    const uint8_t expected[RADIO_ID_FIELDS] = {9, 1, 2, 3, 4, 5};
    EXPECT_EQ(memcmp(out, expected, RADIO_ID_FIELDS), 0);
}
