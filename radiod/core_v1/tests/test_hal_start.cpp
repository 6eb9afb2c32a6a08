// The concentrator starts on the virtual board from a realistic EU868 configuration handed over
// by the SX1301_conf module, and the board's fault knobs make it fail (or carry on) as the chip
// would.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "loragw_hal.h"
#include "sx1301_conf.h"
#include "vboard_client.h"

namespace vb = vboard_client;
using json = nlohmann::ordered_json;

namespace {

/* Gateway on EU868: radio 0 at 867.5 MHz (TX), radio 1 at 868.5 MHz; eight multi-SF channels,
 * one 250 kHz LoRa channel and one FSK channel. */
const char *kEu868 = R"({"SX1301_conf": {
  "lorawan_public": true, "antenna_gain": 0, "insertion_loss": 0,
  "radio_0": {"enable": true, "freq": 867500000, "rssi_offset": -166.0, "tx_enable": true,
              "tx_notch_freq": 129000, "tx_freq_min": 863000000, "tx_freq_max": 870000000},
  "radio_1": {"enable": true, "freq": 868500000, "rssi_offset": -166.0, "tx_enable": false},
  "chan_multiSF_0": {"enable": true, "radio": 1, "if": -400000},
  "chan_multiSF_1": {"enable": true, "radio": 1, "if": -200000},
  "chan_multiSF_2": {"enable": true, "radio": 1, "if": 0},
  "chan_multiSF_3": {"enable": true, "radio": 0, "if": -400000},
  "chan_multiSF_4": {"enable": true, "radio": 0, "if": -200000},
  "chan_multiSF_5": {"enable": true, "radio": 0, "if": 0},
  "chan_multiSF_6": {"enable": true, "radio": 0, "if": 200000},
  "chan_multiSF_7": {"enable": true, "radio": 0, "if": 400000},
  "chan_Lora_std": {"enable": true, "radio": 1, "if": -200000, "bandwidth": 250000, "spread_factor": 7},
  "chan_FSK": {"enable": true, "radio": 1, "if": 300000, "bandwidth": 125000, "datarate": 50000},
  "tx_lut_0": {"pa_gain": 0, "mix_gain": 8, "rf_power": -6},
  "tx_lut_1": {"pa_gain": 1, "mix_gain": 10, "rf_power": 6},
  "tx_lut_2": {"pa_gain": 2, "mix_gain": 10, "rf_power": 14},
  "tx_lut_3": {"pa_gain": 3, "mix_gain": 14, "rf_power": 27}
}})";

// This text carries the LBT section alone and is parsed after kEu868, so radios and channels come
// from the first file. The third channel has a longer scan time than the other two, which lets a
// test tell its bit in the scan-time register from theirs.
const char *kLbt = R"({"SX1301_conf": {"lbt_cfg": {"enable": true, "rssi_target": -80, "chan_cfg": [
  {"freq_hz": 868100000, "scan_time_us": 128}, {"freq_hz": 868300000, "scan_time_us": 128},
  {"freq_hz": 868500000, "scan_time_us": 5000}]}}})";

// configure() hands this table to the calibration step before any configuration text is parsed.
// The 64 values are written out because C++ fills the rest of a short initialiser with 0x00, not
// 0xFF.
const uint8_t kErasedEeprom[BOARD_EEPROM_SIZE] = {
    0x01, 0x64, 0x02, 0x12, 0x34, 0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

class HalStart : public ::testing::Test {
protected:
    // The virtual board keeps its knobs and counters between tests, so everything a test may have
    // changed is put back here. googletest runs this even after a failed ASSERT. A test that uses
    // a new knob must add its normal value to the list, or later tests inherit the fault.
    void TearDown() override
    {
        // Stopping comes first, because the concentrator may still be running when the test body
        // ends. It is also called after a failed start and after a test that has already stopped
        // it.
        concentrator_stop();
        for (const char *knob : {"calibration_version -1", "agc_version -1", "arbiter_version -1",
                                 "corrupt_load_agc off", "corrupt_load_arbiter off", "radio0_pll_never_locks off",
                                 "radio1_pll_never_locks off", "radio0_rx_image_rejection 58",
                                 "radio1_rx_image_rejection 58"})
            vb::command(std::string("fault sx1301.") + knob);
        vb::command("fault sx127x.type sx1272");
        vb::command("violations clear");
        vb::command("reset");  // power cycle: the chip's counters start again
    }

    /* Defaults, the board calibration, then the files in order; handed to the HAL. */
    int configure(std::vector<std::string> files)
    {
        // The configuration object belongs to this method and is freed on every return after this
        // point. The HAL has been given its values by then, so tests start the concentrator
        // without it.
        core_config *conf = sx1301_conf_new();
        if (conf == nullptr)
            return -1;
        sx1301_conf_calibrate(conf, kErasedEeprom);
        // The first error sticks: once rc is non-zero the remaining files are not parsed, nothing
        // is applied to the HAL and that code is returned. Later files add to earlier ones, so a
        // test can change one key, such as tx_enable of radio 1, and keep the rest of kEu868.
        int rc = 0;
        for (const auto &f : files)
            rc = rc ? rc : sx1301_conf_parse(conf, json::parse(f));
        if (rc == 0)
            rc = sx1301_conf_apply(conf);
        sx1301_conf_free(conf);
        return rc;
    }

    // Each call asks the board again, so the result is a snapshot. A test that compares several
    // fields keeps one copy; one that needs the state after a further action must call this again.
    static nlohmann::json sx1301() { return vb::state("sx1301"); }
};

// The gain table as the AGC should hold it, in the order of tx_lut_0 to tx_lut_3. kEu868 gives no
// dac_gain, yet 3 is expected in each row. The rows hold the DAC/mixer pairs 3/8, 3/10, 3/10 and
// 3/14, so three are distinct, which is where the count of TX DC measurements comes from.
nlohmann::json expected_gains()
{
    return nlohmann::json::array({{{"pa_gain", 0}, {"dac_gain", 3}, {"mix_gain", 8}},
            {{"pa_gain", 1}, {"dac_gain", 3}, {"mix_gain", 10}},
            {{"pa_gain", 2}, {"dac_gain", 3}, {"mix_gain", 10}},
            {{"pa_gain", 3}, {"dac_gain", 3}, {"mix_gain", 14}}});
}

TEST_F(HalStart, Eu868StartsWithAgcArbiterAndBothRadiosLocked)
{
    ASSERT_EQ(configure({kEu868, R"({"SX1301_conf": {"lbt_cfg": {"enable": false}}})"}), 0);
    // The capture has to exist before the start, so that a failed assertion can print what the HAL
    // logged on the way.
    vb::LogCapture log;
    ASSERT_EQ(concentrator_start(), 0) << log.text();
    const nlohmann::json s = sx1301();
    EXPECT_TRUE(s["arbiter"]["running"]) << s.dump();
    EXPECT_TRUE(s["agc"]["running"]) << s.dump();
    EXPECT_EQ(s["agc"]["gains"], expected_gains());
    // Bit n is set when multi-SF chain n listens on radio 1. Chains 0, 1 and 2 do, giving 1 + 2 +
    // 4 = 0x07; chains 3 to 7 are on radio 0 and leave their bits clear.
    EXPECT_EQ(s["agc"]["radio_select"], 0x07) << "multi-SF chains 0..2 listen on radio 1";
    for (int r = 0; r < 2; r++) {
        EXPECT_TRUE(s["radios"][r]["rx_locked"]) << r;
        // Three measurements mean that the image calibration passed at its first attempt. A retry
        // would raise the count, as the low-rejection test shows.
        EXPECT_EQ(s["radios"][r]["rx_image_measurements"], 3) << r;
    }
    EXPECT_EQ(s["radios"][0]["rx_freq_hz"], 867500000u);
    EXPECT_EQ(s["radios"][1]["rx_freq_hz"], 868500000u);
    EXPECT_TRUE(s["radios"][1]["clock_output"]) << "radio 1 clocks the concentrator";
    EXPECT_FALSE(s["radios"][0]["clock_output"]);
    /* Three distinct DAC/mixer pairs, three measurements each, on the TX radio only. */
    EXPECT_EQ(s["radios"][0]["tx_dc_measurements"], 9);
    EXPECT_EQ(s["radios"][1]["tx_dc_measurements"], 0);
    // With LBT disabled the start selects the spectral-scan image; the next test enables LBT and
    // gets another one.
    EXPECT_EQ(vb::state("fpga")["image"], "spectral-scan");
    EXPECT_EQ(vb::violations(), 0ul) << vb::command("violations");

    /* The DC offsets measured went into the table, per DAC/mixer pair. */
    const tx_gain_table *t = concentrator_tx_gains();
    // The size is asserted, not just expected, because the next lines index the table.
    ASSERT_EQ(t->size, 4);
    EXPECT_EQ(t->lut[1].offset_i, 5);
    EXPECT_EQ(t->lut[1].offset_q, -7);

    // Two reads in a row must differ, which shows that the counter runs after the start. Unsigned
    // subtraction gives the right distance even if the counter wraps between the reads.
    uint32_t c1 = 0, c2 = 0;
    ASSERT_EQ(concentrator_get_counter(&c1), 0);
    ASSERT_EQ(concentrator_get_counter(&c2), 0);
    EXPECT_GT(c2 - c1, 0u);
    uint8_t status = 0;
    ASSERT_EQ(concentrator_status(TX_STATUS, &status), 0);
    EXPECT_EQ(status, TX_FREE);
}

TEST_F(HalStart, WithLbtTheLbt863ImageAndTheSnifferAreSetUp)
{
    ASSERT_EQ(configure({kEu868, kLbt}), 0);
    vb::LogCapture log;
    ASSERT_EQ(concentrator_start(), 0) << log.text();
    const nlohmann::json fpga = vb::state("fpga");
    EXPECT_EQ(fpga["image"], "lbt-863");
    // The register holds the target without its sign and doubled: 2 * 80 = 160.
    EXPECT_EQ(fpga["registers"].value("30", 0), 160) << "RSSI target -80 dBm";
    /* Channel offsets from 863 MHz in 100 kHz: 51, 53, 55; unused channels at the start. */
    EXPECT_EQ(fpga["registers"].value("18", 0), 51);
    EXPECT_EQ(fpga["registers"].value("19", 0), 53);
    EXPECT_EQ(fpga["registers"].value("20", 0), 55);
    // The default passed to value() is -1 here, so an absent register can be told from one that
    // holds 0.
    EXPECT_EQ(fpga["registers"].value("21", -1), -1) << "offset 0 is not kept as a set register";
    // Bit 2 stands for the third channel. The mask limits the check to that bit, so the bits of
    // the two 128 us channels are not tested here.
    EXPECT_EQ(fpga["registers"].value("28", 0) & 0x04, 0x04) << "channel 2 scans 5000 us";
    const nlohmann::json sniffer = vb::state("sx127x");
    EXPECT_TRUE(sniffer["rx_continuous"]) << sniffer.dump();
    // The sniffer is tuned to the same 863 MHz start from which the channel offsets are counted.
    EXPECT_EQ(sniffer["frequency_hz"], 863000000u);
    EXPECT_EQ(sniffer["rx_bandwidth_reg"], 0x0A);
    EXPECT_TRUE(sx1301()["agc"]["running"]);
    EXPECT_NE(log.text().find("Configuring LBT, this may take few seconds"), std::string::npos);
}

TEST_F(HalStart, AnSx1276SnifferIsFoundAfterTheSx1272Candidate)
{
    ASSERT_EQ(configure({kEu868, kLbt}), 0);
    // The knob must be set before the start, since that is when the sniffer is probed. Its reply
    // is asserted because a refused command would leave an SX1272 in place and test the wrong
    // path.
    ASSERT_EQ(vb::command("fault sx127x.type sx1276"), "ok");
    vb::LogCapture log;
    ASSERT_EQ(concentrator_start(), 0) << log.text();
    const std::string text = log.text();
    // The SX1272 probe reads 0x00 instead of 0x22 and is given up without failing the start; the
    // next candidate then matches with version 0x12. Both messages must be present, though their
    // order in the log is not compared.
    EXPECT_NE(text.find("sx127x version register - read:0x00, expected:0x22"), std::string::npos) << text;
    EXPECT_NE(text.find("sx127x radio has been found (type:4, version:0x12)"), std::string::npos) << text;
    EXPECT_TRUE(vb::state("sx127x")["rx_continuous"]);
}

TEST_F(HalStart, LbtChannelOutsideEveryImageFailsTheConnection)
{
    // 863.0 MHz is the very start of the lbt-863 range, offset 0, and is refused. The
    // configuration itself is accepted with 0: the channel is only matched against the images when
    // the board is connected, so the error appears in the start.
    ASSERT_EQ(configure({kEu868, R"({"SX1301_conf": {"lbt_cfg": {"enable": true, "rssi_target": -80,
        "chan_cfg": [{"freq_hz": 863000000, "scan_time_us": 128}]}}})"}), 0);
    vb::LogCapture log;
    EXPECT_EQ(concentrator_start(), -1);
    const std::string text = log.text();
    EXPECT_NE(text.find("Failed to find a suitable fpga firmware"), std::string::npos) << text;
    EXPECT_NE(text.find("FAIL TO CONNECT BOARD"), std::string::npos) << text;
}

TEST_F(HalStart, CalibrationFirmwareOfAnotherVersionFailsTheStart)
{
    ASSERT_EQ(configure({kEu868}), 0);
    // Version 3 replaces what the firmware would report, while the start expects 4. The setting
    // lasts until TearDown() writes -1.
    vb::command("fault sx1301.calibration_version 3");
    vb::LogCapture log;
    EXPECT_EQ(concentrator_start(), -1);
    const std::string text = log.text();
    EXPECT_NE(text.find("Version of calibration firmware not expected, actual:3 expected:4"), std::string::npos)
        << text;
}

TEST_F(HalStart, AgcOrArbiterFirmwareOfAnotherVersionFailsTheStart)
{
    ASSERT_EQ(configure({kEu868}), 0);
    vb::command("fault sx1301.arbiter_version 2");
    vb::LogCapture log;
    EXPECT_EQ(concentrator_start(), -1);
    // The arbiter has its own expected version, 1, independent of the 4 wanted from the
    // calibration firmware.
    EXPECT_NE(log.text().find("Version of arbiter firmware not expected, actual:2 expected:1"), std::string::npos);
}

TEST_F(HalStart, AProgramThatDoesNotLoadWholeStopsTheStart)
{
    ASSERT_EQ(configure({kEu868}), 0);
    vb::command("fault sx1301.corrupt_load_agc on");
    vb::LogCapture log;
    EXPECT_EQ(concentrator_start(), -1);
    const std::string text = log.text();
    EXPECT_NE(text.find("<3> Failed to load fw 1"), std::string::npos) << text;
    // The version can only be checked once a program has been loaded. The absence of this message
    // shows that the start ended at the load and did not go on to run a damaged program.
    EXPECT_EQ(text.find("Version of calibration firmware"), std::string::npos) << "stopped at the load itself";
}

TEST_F(HalStart, RadioWhosePllNeverLocksFailsAfterTheCalibration)
{
    ASSERT_EQ(configure({kEu868}), 0);
    // The lock fault shows up twice. The image calibration of radio 0 fails after its retries,
    // which does not end the start by itself; setting up RF chain 0 then fails on the same PLL,
    // and that does.
    vb::command("fault sx1301.radio0_pll_never_locks on");
    vb::LogCapture log;
    EXPECT_EQ(concentrator_start(), -1);
    const std::string text = log.text();
    EXPECT_NE(text.find("PLL failed to lock"), std::string::npos) << text;
    EXPECT_NE(text.find("Rx image calibration of radio 0 failed after 4 retries."), std::string::npos) << text;
    EXPECT_NE(text.find("FAIL TO LOCK PLL"), std::string::npos) << text;
    EXPECT_NE(text.find("Failed to setup sx125x radio for RF chain 0"), std::string::npos) << text;
    // The failure comes before the AGC is started, so nothing is left running on the chip.
    EXPECT_FALSE(sx1301()["agc"]["running"]);
}

TEST_F(HalStart, LowImageRejectionRetriesFourTimesThenCarriesOn)
{
    ASSERT_EQ(configure({kEu868}), 0);
    // A rejection of 40 is too low to pass, while the normal 58 that TearDown() restores does. The
    // fault is on radio 1 only, so radio 0 serves as the comparison.
    vb::command("fault sx1301.radio1_rx_image_rejection 40");
    vb::LogCapture log;
    EXPECT_EQ(concentrator_start(), 0);
    const std::string text = log.text();
    size_t retries = 0;
    // The search resumes one character past each match; without the p++ it would find the same
    // line for ever. The ending "failed, retry." keeps the final "failed after 4 retries." line
    // out of the count.
    for (size_t p = 0; (p = text.find("Rx image calibration of radio 1 failed, retry.", p)) != std::string::npos; p++)
        retries++;
    EXPECT_EQ(retries, 4u) << text;
    EXPECT_NE(text.find("<3> Rx image calibration of radio 1 failed after 4 retries."), std::string::npos) << text;
    const nlohmann::json s = sx1301();
    /* Same radio types: each attempt measures 3 times looped from the other radio, 3 times alone. */
    EXPECT_EQ(s["radios"][1]["rx_image_measurements"], 24);
    EXPECT_EQ(s["radios"][0]["rx_image_measurements"], 3);
    EXPECT_TRUE(s["agc"]["running"]);
}

TEST_F(HalStart, TwoTxChainsAreAnErrorAfterTheRxCalibration)
{
    // The second file changes only tx_enable of radio 1, and radio 0 keeps its own from kEu868, so
    // both radios now transmit. Parsing and applying accept this; the start is what refuses it.
    ASSERT_EQ(configure({kEu868, R"({"SX1301_conf": {"radio_1": {"tx_enable": true}}})"}), 0);
    vb::LogCapture log;
    EXPECT_EQ(concentrator_start(), -1);
    const std::string text = log.text();
    EXPECT_NE(text.find("<3> ERROR: Only one RF path can be enabled for Tx"), std::string::npos) << text;
    // No DC offset was measured, so the start ended before the TX calibration.
    EXPECT_EQ(sx1301()["radios"][0]["tx_dc_measurements"], 0);
}

TEST_F(HalStart, SettersRefuseWhileRunning)
{
    ASSERT_EQ(configure({kEu868}), 0);
    ASSERT_EQ(concentrator_start(), 0);
    vb::LogCapture log;
    // The same board value is used for both calls, so only the running state can explain why the
    // first is refused and the second accepted.
    board_config board = {true, 1};
    EXPECT_EQ(concentrator_set_board(board), -1);
    EXPECT_NE(log.text().find("CONCENTRATOR IS RUNNING, STOP IT BEFORE TOUCHING CONFIGURATION"), std::string::npos);
    concentrator_stop();
    EXPECT_EQ(concentrator_set_board(board), 0);
}

}  // namespace

namespace {

// Writes two digits for each byte, high half first, with no separators, as the rx-raw command
// takes them: {1, 2, 3} becomes 010203. An empty vector gives an empty string.
std::string hex(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

TEST_F(HalStart, ReceivesAFullSizePacketWithoutOverrunningTheRecord)
{
    ASSERT_EQ(configure({kEu868}), 0);
    ASSERT_EQ(concentrator_start(), 0);
    std::vector<uint8_t> payload(255);
    // The cast keeps the product modulo 256, for example 37 * 7 = 259 becomes 3. As 7 is odd, the
    // 255 bytes are all different, so a shifted or repeated part of the payload cannot go
    // unnoticed.
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = (uint8_t)(i * 7);
    /* Chain 0 (868.1 MHz), SF7 CR 4/5, SNR 5..10 dB, RSSI byte 100, timestamp 1000000, CRC 0xBEEF */
    const std::vector<uint8_t> meta = {0, 0x72, 0, 20, 40, 100, 0x40, 0x42, 0x0F, 0x00, 0xEF, 0xBE, 0, 0, 0, 0};
    ASSERT_EQ(vb::command("sx1301 rx-raw 5 " + hex(payload) + " " + hex(meta)), "ok");
    // The second entry has another status, 1 instead of 5, and stays queued behind the first while
    // only one packet is fetched.
    ASSERT_EQ(vb::command("sx1301 rx-raw 1 " + hex({1, 2, 3}) + " " + hex(meta)), "ok");

    // The guard bytes follow the single record directly, as a byte array needs no padding before
    // it. A write past the end of the record therefore changes the guard, where the test can see
    // it, instead of unrelated stack memory.
    struct {
        rx_packet packets[1];
        uint8_t guard[32];
    } area;
    memset(area.guard, 0xA5, sizeof area.guard);
    // Two packets are waiting, but the limit of 1 must hold, because there is room for one record
    // only.
    ASSERT_EQ(concentrator_receive(1, area.packets), 1);
    for (uint8_t g : area.guard)
        ASSERT_EQ(g, 0xA5) << "the metadata behind a 255-byte payload must not land past the record";
    const rx_packet &p = area.packets[0];
    EXPECT_EQ(p.size, 255);
    EXPECT_EQ(std::vector<uint8_t>(p.payload, p.payload + 255), payload);
    EXPECT_EQ(p.if_chain, 0);
    EXPECT_EQ(p.rf_chain, 1);
    // The frequency is worked out from the configuration: chain 0 is on radio 1, so 868500000 -
    // 400000 = 868100000.
    EXPECT_EQ(p.freq_hz, 868100000u);
    EXPECT_EQ(p.status, STAT_CRC_OK);
    EXPECT_EQ(p.modulation, MOD_LORA);
    EXPECT_EQ(p.bandwidth, BW_125KHZ);
    EXPECT_EQ(p.datarate, (uint32_t)DR_LORA_SF7);
    EXPECT_EQ(p.coderate, CR_LORA_4_5);
    EXPECT_EQ(p.crc, 0xBEEF);
    // The -166 is the rssi_offset configured for radio 1, the one that chain 0 listens on; the sum
    // is -31.
    EXPECT_FLOAT_EQ(p.rssi, 100 - 166 + 35);
    // The minimum and maximum SNR arrive in quarters of a dB: 20 / 4 = 5 and 40 / 4 = 10.
    EXPECT_FLOAT_EQ(p.snr_min, 5.0f);
    EXPECT_FLOAT_EQ(p.snr_max, 10.0f);
    EXPECT_NEAR(p.snr, 8.183, 0.001);
    /* 114 + (4 << 3) + (8 << 6) + 4 * 5 * ((2 * 257 - 7 + 6) % 7 + 1) = 718 */
    EXPECT_EQ(p.count_us, 1000000u - 718u);

    // There is room for four, but one entry is left, so the call returns 1 without waiting for
    // more.
    rx_packet more[4];
    ASSERT_EQ(concentrator_receive(4, more), 1);
    EXPECT_EQ(more[0].size, 3);
    EXPECT_EQ(more[0].status, STAT_NO_CRC);
    EXPECT_EQ(concentrator_receive(4, more), 0) << "an empty FIFO ends the fetch";
}

TEST_F(HalStart, AnEntryOfADisabledChainIsSkippedNotConverted)
{
    /* With the FSK chain disabled its data rate is unknown (0): an entry naming chain 9, as a
     * glitched SPI read may, divided by zero in the timestamp correction. */
    ASSERT_EQ(configure({kEu868, R"({"SX1301_conf": {"chan_FSK": {"enable": false}}})"}), 0);
    ASSERT_EQ(concentrator_start(), 0);
    // The first byte names chain 9, which the second configuration text has disabled.
    const std::vector<uint8_t> glitch = {9, 0x72, 0, 0, 0, 0x50, 0x10, 0x27, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> meta = {0, 0x72, 0, 20, 40, 100, 0x40, 0x42, 0x0F, 0x00, 0xEF, 0xBE, 0, 0, 0, 0};
    ASSERT_EQ(vb::command("sx1301 rx-raw 5 40010203040506070809 " + hex(glitch)), "ok");
    // A good packet is queued behind the bad entry, to show that the skip removes exactly one
    // entry and that the next one is still read from its proper start.
    ASSERT_EQ(vb::command("sx1301 rx-raw 5 " + hex({1, 2, 3}) + " " + hex(meta)), "ok");
    vb::LogCapture log;
    rx_packet packets[4];
    // Two entries are read but the result is 1: the skipped one is not counted and takes no slot,
    // so the good packet lands in packets[0].
    ASSERT_EQ(concentrator_receive(4, packets), 1) << log.text();
    EXPECT_EQ(packets[0].if_chain, 0);
    EXPECT_EQ(packets[0].size, 3);
    EXPECT_NE(log.text().find("9 IS A DISABLED IF_CHAIN, PACKET SKIPPED"), std::string::npos) << log.text();
    EXPECT_EQ(concentrator_receive(4, packets), 0) << "the skipped entry left the FIFO";
}

}  // namespace
