/* The pure steps of a send: gain entry, temperature correction, clipping, carrier words, TX header. */
#include "tx_packet.h"

#include "hal_board.h"
#include "hal_convert.h"
#include "hal_error.h"
#include "multiboard_testing.h"
#include "rx_packet.h"

#include <gtest/gtest.h>

#include <math.h>

#include <vector>

namespace {

using multiboard_testing::Capture;

// Builds a chain whose gain table holds these powers in the given order, with everything else
// zero. The powers must be ascending, because tx_gain_select relies on that.
rf_chain_conf chain_with(const std::vector<int16_t> &powers)
{
    rf_chain_conf c{};
    for (int16_t p : powers)
        c.tx_lut[c.tx_lut_size++].rf_power = p;
    return c;
}

TEST(TxPacket, GainEntryIsTheHighestAtOrBelowTheRequest)
{
    // For 14 the search passes over 20 and 16 and stops at 13, index 1. A request of 5 is below
    // the whole table and gets the lowest entry, index 0.
    const rf_chain_conf chain = chain_with({10, 13, 16, 20});
    const std::pair<int16_t, int> cases[] = {{14, 1}, {5, 0}, {10, 0}, {13, 1}, {16, 2}, {19, 2}, {20, 3}, {30, 3}};
    for (const auto &c : cases)
        EXPECT_EQ(tx_gain_select(&chain, c.first), c.second) << c.first;
}

TEST(TxPacket, EmptyGainTableIsRefused)
{
    Capture capture;
    const rf_chain_conf chain = chain_with({});
    // Cleared so that the code checked below can only come from this call.
    hal_errno = 0;
    EXPECT_EQ(tx_gain_select(&chain, 14), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_CONFIGURATION);
    EXPECT_TRUE(capture.contains("No TX LUT calibration available")) << capture.text();
}

TEST(TxPacket, TemperatureCompensation)
{
    struct Case {
        uint8_t t, t0;
        int16_t a, b;
        int8_t expected;
    };
    // b × dT + a × (T² − T0²), scaled by 2^-14 and rounded.
    const Case cases[] = {
        {100, 100, 300, -2000, 0}, {110, 100, 0, 16384, 10}, {90, 100, 0, 16384, -10},
        {101, 100, 0, 8192, 1} /* a half step rounds away from zero */, {30, 25, -40, 900, 0},
    };
    for (const Case &c : cases) {
        // The test repeats the formula on its own and compares the function with that result, not
        // just with the literal column.
        double raw = (double)c.b * (c.t - c.t0) + (double)c.a * ((double)c.t * c.t - (double)c.t0 * c.t0);
        int8_t reference = (int8_t)(long)roundf((float)(trunc(raw) / 16384.0));
        EXPECT_EQ(tx_temperature_compensation(c.t, c.t0, c.a, c.b), reference) << (int)c.t;
        // The literal is compared when it is not zero or the temperatures are equal. In the last
        // row the sum is 900 * 5 - 40 * 275 = -6500, about -0.4 steps, which rounds to 0.
        if (c.expected != 0 || c.t == c.t0) {
            EXPECT_EQ(reference, c.expected) << (int)c.t;
        }
    }
    // Near the extremes the 32-bit product would overflow; the double does not.
    EXPECT_EQ(tx_temperature_compensation(255, 0, 32767, 0), (int8_t)(long)roundf((float)(32767.0 * 65025 / 16384)));
}

// The values are passed as int, so negative and oversized gains reach the check before they are
// narrowed. A null logged means the value is in range and must not cause a warning.
TEST(TxPacket, ClippingWarns)
{
    struct Case {
        bool atten;
        int value;
        uint16_t used;
        const char *logged;
    };
    const Case cases[] = {
        {true, 355 + 8, 359, "TX gain 'atten' is out of range (363), clipping to 359"},
        {true, -3, 0, "TX gain 'atten' is out of range (-3), clipping to 0"},
        {true, 359, 359, nullptr},
        {false, 1024, 1023, "TX gain 'auxdac' is out of range (1024), clipping to 1023"},
        {false, -1, 0, "TX gain 'auxdac' is out of range (-1), clipping to 0"},
        {false, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        Capture capture;
        EXPECT_EQ(c.atten ? tx_atten_clip(c.value) : tx_auxdac_clip(c.value), c.used) << c.value;
        if (c.logged)
            EXPECT_TRUE(capture.contains(c.logged)) << capture.text();
        else
            EXPECT_FALSE(capture.contains("out of range")) << capture.text();
    }
}

// The carrier is split into units of 8 MHz: 868.1 MHz is 108.5125 units, so n is 108 and f is the
// scaled .5125. At 864 MHz the division is exact and f is 0.
TEST(TxPacket, FrequencyWords)
{
    struct Case {
        uint32_t hz;
        uint8_t n;
        uint32_t f;
    };
    const Case cases[] = {{868100000, 108, 4299153}, {864000000, 108, 0}, {923300000, 115, 3460294}};
    for (const Case &c : cases) {
        uint8_t n = 0;
        uint32_t f = 0;
        tx_freq_words(c.hz, &n, &f);
        EXPECT_EQ(n, c.n) << c.hz;
        EXPECT_EQ(f, c.f) << c.hz;
    }
}

// Base packet for the LoRa tests: valid apart from what the arguments may break, with size 0,
// preamble 0 and all flags off.
tx_packet lora(uint32_t datarate, uint32_t bandwidth)
{
    tx_packet p = tx_packet_default();
    p.modulation = MOD_LORA;
    p.datarate = datarate;
    p.bandwidth = bandwidth;
    p.coderate = CR_LORA_4_5;
    p.freq_hz = 868100000;
    return p;
}

TEST(TxPacket, LoraHeader)
{
    tx_packet p = lora(DR_LORA_SF12, BW_125KHZ);
    p.no_header = true;
    p.invert_pol = true;
    p.tx_mode = TX_MODE_TIMESTAMPED;
    p.count_us = 1000000;
    p.rf_chain = 1;
    p.size = 3;
    p.payload[0] = 0xA1;
    p.payload[2] = 0xA3;
    uint8_t buf[TX_BUFFER_MAX];
    // The counter argument is 0x13, but only its low four bits are sent, so byte 7 is 3 plus 0x20
    // for chain 1.
    ASSERT_EQ(tx_header_build(&p, 0x13, buf), 16 + 3);
    // Byte 9 joins SF 12, the coding rate in bits 4 and up, and 0x80 for the CRC. Byte 11 adds 4
    // for no_header, 8 for SF12 at 125 kHz and 16 for invert_pol. The preamble left at 0 is sent
    // as 8.
    const uint8_t expected[] = {0x41, 0x99, 0x91,             // F = 4299153
                                0x00, 0x0F, 0x3C, 0x6D,       // 1,000,000 − 1,491
                                0x03 | 0x20, 0x00, 12 | 0x10 | 0x80, 3, 4 + 8 + 16, 0x00, 0x08, 0, 0,
                                0xA1, 0x00, 0xA3};
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 19), std::vector<uint8_t>(expected, expected + 19));
}

// Flag 8 appears from SF11 at 125 kHz but only at SF12 at 250 kHz, where it is added to the 1 for
// that bandwidth. A preamble of 0 becomes 8, other values below 6 become 6, and longer ones are
// kept.
TEST(TxPacket, LoraFlagsAndPreamble)
{
    struct Case {
        uint32_t datarate, bandwidth;
        uint16_t preamble;
        uint8_t flags;
        uint16_t preamble_sent;
    };
    const Case cases[] = {{DR_LORA_SF10, BW_125KHZ, 0, 0, 8},  {DR_LORA_SF11, BW_125KHZ, 5, 8, 6},
                          {DR_LORA_SF11, BW_250KHZ, 6, 1, 6},  {DR_LORA_SF12, BW_250KHZ, 12, 9, 12},
                          {DR_LORA_SF12, BW_500KHZ, 1, 2, 6},  {DR_LORA_SF7, BW_500KHZ, 8, 2, 8}};
    for (const Case &c : cases) {
        tx_packet p = lora(c.datarate, c.bandwidth);
        p.preamble = c.preamble;
        uint8_t buf[TX_BUFFER_MAX];
        ASSERT_EQ(tx_header_build(&p, 0, buf), 16);
        EXPECT_EQ(buf[11], c.flags) << c.datarate << "/" << c.bandwidth;
        EXPECT_EQ(buf[12] << 8 | buf[13], c.preamble_sent);
        EXPECT_EQ(buf[3] | buf[4] | buf[5] | buf[6], 0) << "no trigger counter outside mode 1";
    }
}

TEST(TxPacket, FskHeader)
{
    tx_packet p = tx_packet_default();
    p.modulation = MOD_FSK;
    p.datarate = 50000;
    p.f_dev = 25;
    p.size = 20;
    p.payload[19] = 0x5A;
    uint8_t buf[TX_BUFFER_MAX];
    // The FSK header is 17 bytes, one more than LoRa's, because the payload size is repeated in
    // front of the payload: 17 + 20 = 37.
    ASSERT_EQ(tx_header_build(&p, 2, buf), 37);
    EXPECT_EQ(buf[7], 2 | 16);
    EXPECT_EQ(buf[9], 25);
    // The length byte counts the size byte at 16 as well: 20 + 1.
    EXPECT_EQ(buf[10], 21);
    EXPECT_EQ(buf[11], 11);
    EXPECT_EQ(buf[12] << 8 | buf[13], 5);
    // The bitrate is sent as a divider of 32 MHz: 32,000,000 / 50,000 = 640.
    EXPECT_EQ(buf[14] << 8 | buf[15], 640);
    EXPECT_EQ(buf[16], 20);
    EXPECT_EQ(buf[36], 0x5A);
    p.no_crc = true;
    p.preamble = 2;
    ASSERT_EQ(tx_header_build(&p, 2, buf), 37);
    // Without the CRC the value drops from 11 to 9; the asked preamble of 2 is raised to 3.
    EXPECT_EQ(buf[11], 9);
    EXPECT_EQ(buf[12] << 8 | buf[13], 3);
}

TEST(TxPacket, UnsendablePacketsAreRefused)
{
    struct Case {
        tx_packet packet;
        const char *logged;
    };
    tx_packet bad_cr = lora(DR_LORA_SF7, BW_125KHZ);
    bad_cr.coderate = 5;
    tx_packet fsk = tx_packet_default();
    fsk.modulation = MOD_FSK;
    fsk.datarate = 0;
    tx_packet fsk_slow = fsk;
    // The divider would be 80,000, more than its 16 bits can hold; 489 bit/s is the slowest rate
    // that fits.
    fsk_slow.datarate = 400;
    tx_packet fsk_long = fsk;
    // The length packet needs a valid bitrate, since the bitrate is checked first and would hide
    // the message under test.
    fsk_long.datarate = 50000;
    fsk_long.size = 255;
    tx_packet other = tx_packet_default();
    other.modulation = 3;
    const Case cases[] = {
        {bad_cr, "invalid coding rate"},
        {lora(DR_LORA_SF7 | DR_LORA_SF8, BW_125KHZ), "invalid datarate"},
        {lora(DR_LORA_SF7, BW_62K5HZ), "invalid bandwidth"},
        {fsk, "invalid bitrate"},
        {fsk_slow, "bitrate too low"},
        {fsk_long, "payload too long"},
        {other, "invalid modulation"},
    };
    for (const Case &c : cases) {
        Capture capture;
        // Every refusal sets the same error code, so the log text is what tells the reasons apart.
        hal_errno = 0;
        uint8_t buf[TX_BUFFER_MAX];
        EXPECT_EQ(tx_header_build(&c.packet, 0, buf), -1) << c.logged;
        EXPECT_EQ(hal_errno, HAL_ERR_UNSPECIFIED);
        EXPECT_TRUE(capture.contains(c.logged)) << capture.text();
    }
}

// The delay depends on both modulation and bandwidth; the FSK packet needs BW_125KHZ set
// explicitly to get its own value.
TEST(TxPacket, StartDelay)
{
    const tx_packet narrow = lora(DR_LORA_SF7, BW_125KHZ);
    const tx_packet wide = lora(DR_LORA_SF7, BW_250KHZ);
    EXPECT_EQ(tx_start_delay(&narrow), 1491u);
    EXPECT_EQ(tx_start_delay(&wide), 1494u);
    tx_packet fsk = tx_packet_default();
    fsk.modulation = MOD_FSK;
    fsk.bandwidth = BW_125KHZ;
    EXPECT_EQ(tx_start_delay(&fsk), 1493u);
}

TEST(TxPacket, TimeOnAir)
{
    tx_packet fsk = tx_packet_default();
    fsk.modulation = MOD_FSK;
    fsk.datarate = 50000;
    fsk.preamble = 5;
    fsk.size = 20;
    // The FSK time depends on the board's sync size, so the test sets it on board 1 and puts it
    // back to 0 below, as hal_boards is shared with other tests.
    hal_boards[1].conf.fsk_sync_size = 3;
    // (5 + 3 + 1 + 20 + 2) bytes at 50 kbit/s, plus 1 ms.
    EXPECT_DOUBLE_EQ(tx_time_on_air(1, &fsk), 1.0 + 31 * 8.0 / 50000 * 1000);
    fsk.no_crc = true;
    // Dropping the CRC takes two bytes off: 29 bytes are 4.64 ms, plus the fixed 1 ms.
    EXPECT_DOUBLE_EQ(tx_time_on_air(1, &fsk), 1.0 + 29 * 8.0 / 50000 * 1000);
    hal_boards[1].conf.fsk_sync_size = 0;
    fsk.datarate = 0;
    EXPECT_EQ(tx_time_on_air(1, &fsk), -1.0);
    EXPECT_EQ(hal_errno, HAL_ERR_BITRATE);

    const tx_packet sf7 = lora(DR_LORA_SF7, BW_125KHZ);
    // LoRa time comes from the same function the receive side uses, so the two have to agree.
    EXPECT_DOUBLE_EQ(tx_time_on_air(0, &sf7), lora_time_on_air(BW_125KHZ, DR_LORA_SF7, 0, CR_LORA_4_5, 0, 0,
                                                               nullptr, nullptr, nullptr));

    Capture capture;
    tx_packet other = tx_packet_default();
    other.modulation = 7;
    EXPECT_EQ(tx_time_on_air(0, &other), -1.0);
    EXPECT_TRUE(capture.contains("modulation not supported for TX time on air calculation (0x07)")) << capture.text();
    hal_errno = 0;
    EXPECT_EQ(tx_time_on_air(0, nullptr), -1.0);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);
    // The first index past the table is refused even for LoRa, whose time does not use the board.
    EXPECT_EQ(tx_time_on_air(HAL_BOARDS, &sf7), -1.0);
    EXPECT_EQ(hal_errno, HAL_ERR_BOARD_NUMBER);
}

TEST(TxPacket, PayloadLimitsAndDeviation)
{
    EXPECT_EQ(tx_payload_max(MOD_LORA), 255u);
    EXPECT_EQ(tx_payload_max(MOD_FSK), 254u);
    EXPECT_EQ(tx_payload_max(0), 0u);
    // Half a kHz rounds up, and the range is checked after rounding: 255499 still gives 255, but
    // 255500 becomes 256 and is refused.
    const std::pair<uint32_t, int> deviations[] = {{0, 0}, {25000, 25}, {24500, 25}, {24499, 24},
                                                    {255000, 255}, {255499, 255}, {255500, -1}};
    for (const auto &d : deviations)
        EXPECT_EQ(tx_fdev_hz_to_khz(d.first), d.second) << d.first;
}

} // namespace
