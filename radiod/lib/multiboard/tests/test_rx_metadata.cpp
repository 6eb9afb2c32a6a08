/* One SX1301 report into a packet: counter correction, RSSI and its corrections, SNR, channel
 * numbering of a slave board, and the packet on an IF chain that does not exist. */
#include "hal_conf.h"
#include "hal_board.h"
#include "hal_convert.h"
#include "hal_error.h"
#include "rx_metadata.h"

#include "multiboard_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using multiboard_testing::Capture;
using multiboard_testing::two_antenna_board;

// One row of the count-correction table: the first six fields go to rx_metadata_count_correction
// in this order, and expected is the number of microseconds it should return.
struct CorrectionCase {
    unsigned if_chain;
    uint32_t bw;
    int sf, cr;
    uint8_t size;
    int crc;
    uint32_t expected;
};

// The terms that make up each expected value are spelled out so that a failing row shows which
// part of the formula moved. The 500 kHz row gives 16 + 136 + 15 = 167. An undefined bandwidth on
// IF8, or IF9 at all, gives no correction, while an unknown SF on IF0 still gets the base of 114.
TEST(RxMetadata, CountCorrection)
{
    const CorrectionCase cases[] = {
        /* k = 2*(10+2)-7 = 17: 114 + 512 + 32 + 4*5*((23 mod 7)+1) */
        {0, BW_125KHZ, 7, 1, 10, 1, 718},
        /* k + 7 = 0: 2*(size+2crc) = SF - 7 is only possible for SF 7 with nothing: size 0, no CRC */
        {0, BW_125KHZ, 7, 1, 0, 0, 114 + 512 + 24 + 160},
        /* SF12 at 125 kHz drifts: ppm 1, k = 2*12-12 = 12: 114 + 13*2048 + 3*256 + 4*8*((18 mod 10)+1) */
        {3, BW_125KHZ, 12, 4, 10, 1, 114 + 26624 + 768 + 32 * 9},
        /* the single-SF channel at 500 kHz: base 16, divisor 4 */
        {8, BW_500KHZ, 7, 1, 10, 1, 16 + 544 / 4 + 20 * 3 / 4},
        {8, BW_UNDEFINED, 7, 1, 10, 1, 0},
        {0, BW_125KHZ, 5, 1, 10, 1, 114}, /* no formula outside SF 6..12 */
        {9, BW_125KHZ, 7, 1, 10, 1, 0},
    };
    for (const CorrectionCase &c : cases)
        EXPECT_EQ(rx_metadata_count_correction(c.if_chain, c.bw, c.sf, c.cr, c.size, c.crc), c.expected)
            << "IF" << c.if_chain << " SF" << c.sf << " size " << int(c.size);
}

// The bytes of one report: 5 status bytes and payload + metadata.
struct Report {
    // Byte 3 holds the CRC state and byte 4 the payload size. The 10 here has to match the 10
    // payload bytes allocated in data, because meta() uses it to find where the metadata starts.
    uint8_t status[RX_STATUS_SIZE] = {1, 0, 0, 5, 10};
    std::vector<uint8_t> data = std::vector<uint8_t>(10 + RX_METADATA_SIZE, 0xA5);
    uint8_t *meta() { return data.data() + status[4]; }

    // Fills in the metadata bytes these tests depend on; the others keep the 0xA5 filler, as does
    // the payload. sf_cr 0x72 reads back as SF7 with coding rate 1.
    Report(unsigned if_chain, uint8_t sf_cr, uint8_t snr, uint8_t rssi, uint32_t counter)
    {
        meta()[0] = static_cast<uint8_t>(if_chain);
        meta()[1] = sf_cr;
        meta()[2] = snr;
        meta()[5] = rssi;
        // The counter is stored low byte first: 100000 is 0x000186A0, so bytes 6 to 9 become A0 86
        // 01 00.
        for (int i = 0; i < 4; ++i)
            meta()[6 + i] = static_cast<uint8_t>(counter >> (8 * i));
    }
};

// Sets up board 0 again before each test, because hal_boards is global and the tests change it.
class RxMetadataBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        two_antenna_board(0);
        hal_board &hb = hal_boards[0];
        // Tests that pass a temperature of 40 are at the reference, so their temperature
        // correction is zero.
        hb.conf.ad9361_temp_ref = 40;
        for (rf_chain_conf &rf : hb.conf.rf_chain)
            rf.rssi_offset = -202.5f;
        // The table is indexed by chip and then by IF chain, so this is the channel MultiSfPacket
        // hears on chip 0.
        hb.channels[0][3].freq_hz = 868100000;
        // The 3 and the 50000 are the bandwidth and datarate that FskPacket expects to read back
        // from chip 1, IF9.
        hb.channels[1][9] = {true, 868800000, 0, 0, 3, 50000};
    }
};

TEST_F(RxMetadataBoard, MultiSfPacket)
{
    // The SNR byte is signed and counts quarter decibels: -22 becomes -5.5 dB.
    Report r(3, 0x72, static_cast<uint8_t>(-22), 100, 100000);
    rx_packet p;
    ASSERT_EQ(rx_metadata_decode(0, 0, r.status, r.data.data(), 40, &p), 0);
    EXPECT_EQ(p.status, static_cast<uint32_t>(STAT_CRC_OK));
    EXPECT_EQ(p.freq_hz, 868100000u);
    EXPECT_EQ(p.modulation, static_cast<uint32_t>(MOD_LORA));
    EXPECT_EQ(p.bandwidth, static_cast<uint32_t>(BW_125KHZ));
    EXPECT_EQ(p.datarate, static_cast<uint32_t>(DR_LORA_SF7));
    EXPECT_EQ(p.coderate, 1u);
    EXPECT_EQ(p.size, 10);
    EXPECT_EQ(p.payload[0], 0xA5);
    // 718 is the first row of the CountCorrection table: same IF group, bandwidth, SF, size and
    // CRC.
    EXPECT_EQ(p.count_us, 100000u - 718u);
    EXPECT_EQ(p.antenna[0].received, 1);
    EXPECT_EQ(p.antenna[0].channel, 3);
    EXPECT_EQ(p.antenna[0].rssi, -83.0f);
    EXPECT_EQ(p.antenna[0].snr, -5.5f);
    // A report from chip 0 fills antenna 0 only; the other entry has to be marked as not received.
    EXPECT_EQ(p.antenna[1].received, 0);
}

TEST_F(RxMetadataBoard, RssiCorrections)
{
    hal_board &hb = hal_boards[0];
    hb.conf.rf_chain[1].rssi_offset_coeff_a = 1 << 8; /* d² / 256 dB */
    hb.conf.rf_chain[1].rssi_offset_coeff_b = 1 << 14; /* d / 4 dB */
    hb.conf.rf_chain[1].lora_vs_gfsk_rssi_offset = 2.0;
    EXPECT_EQ(rssi_temperature_correction(0, 1, 56), 5.0f); /* d 16: 4 + 1 */
    EXPECT_EQ(rssi_temperature_correction(0, 1, 24), -3.0f); /* d -16: -4 + 1 */
    // Only chain 1 was given coefficients, so the same 16 degrees change nothing on chain 0.
    EXPECT_EQ(rssi_temperature_correction(0, 0, 56), 0.0f);
    Report r(3, 0x72, 0, 100, 0);
    rx_packet p;
    ASSERT_EQ(rx_metadata_decode(0, 1, r.status, r.data.data(), 56, &p), 0);
    // The -83 base is the one from MultiSfPacket although the SNR byte differs, and the two
    // corrections add up to -76.
    EXPECT_EQ(p.antenna[1].rssi, -83.0f + 5.0f + 2.0f);
    // Chip 1 counts on from the 16 channels of chip 0: 16 + 3.
    EXPECT_EQ(p.antenna[1].channel, 19);
}

TEST_F(RxMetadataBoard, FskPacket)
{
    Report r(9, 0, 0, 100, 5000);
    rx_packet p;
    ASSERT_EQ(rx_metadata_decode(0, 1, r.status, r.data.data(), 40, &p), 0);
    EXPECT_EQ(p.modulation, static_cast<uint32_t>(MOD_FSK));
    EXPECT_EQ(p.datarate, 50000u);
    EXPECT_EQ(p.bandwidth, 3u);
    EXPECT_EQ(p.coderate, 0u);
    // IF9 has no count correction, so the counter comes through unchanged.
    EXPECT_EQ(p.count_us, 5000u);
    EXPECT_EQ(p.antenna[1].snr, -128.0f);
    // FSK levels go through a quadratic curve and are then rounded: x is -102.5, the curve gives
    // about -71.28, and the packet reports -71.
    const float x = 100 - 202.5f;
    EXPECT_EQ(p.antenna[1].rssi, std::round(54.5494f + 1.5351f * x + 0.003f * x * x));
}

TEST_F(RxMetadataBoard, SlaveChipsAreNumberedAfterBoardZeros)
{
    two_antenna_board(1, BOARD_TYPE_SLAVE);
    // Board 1 continues the numbering after board 0's chips, so its chip 1 is the fourth chip
    // overall and IF5 becomes channel 53.
    hal_boards[0].conf.nb_chip = 2;
    Report r(5, 0x72, 0, 100, 0);
    rx_packet p;
    ASSERT_EQ(rx_metadata_decode(1, 1, r.status, r.data.data(), 40, &p), 0);
    EXPECT_EQ(p.antenna[1].channel, 3 * 16 + 5);
}

TEST_F(RxMetadataBoard, StatusBytes)
{
    // Only the low three bits decide: 0x0D has the same low bits as 5 and is also a good CRC. A
    // pattern that is not recognised still yields a packet, marked STAT_UNDEFINED.
    const struct {
        uint8_t byte;
        uint32_t status;
    } cases[] = {{5, STAT_CRC_OK}, {7, STAT_CRC_BAD}, {1, STAT_NO_CRC}, {0x0D, STAT_CRC_OK}, {3, STAT_UNDEFINED}};
    for (const auto &c : cases) {
        Report r(3, 0x72, 0, 100, 0);
        r.status[3] = c.byte;
        rx_packet p;
        ASSERT_EQ(rx_metadata_decode(0, 0, r.status, r.data.data(), 40, &p), 0);
        EXPECT_EQ(p.status, c.status) << int(c.byte);
    }
}

TEST_F(RxMetadataBoard, UnknownIfChainIsRefusedAlone)
{
    // The capture has to exist before the decode call so that it catches the log line.
    Capture log;
    Report r(12, 0x72, 0, 100, 0);
    rx_packet p;
    EXPECT_EQ(rx_metadata_decode(0, 0, r.status, r.data.data(), 40, &p), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_CHANNEL_INVALID);
    EXPECT_NE(log.text().find("[BRD0] sx1301_0: packet on IF chain 12 skipped"), std::string::npos) << log.text();
}

} // namespace
