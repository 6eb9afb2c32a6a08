// The "SX1301_array_conf" object: defaults, values taken and their conversions, files read in
// turn, refusals with their lines (a number its member cannot hold among them), the corrections
// made when the boards are handed it, and the check of a whole configuration without its boards.
#include "brevan_conf.h"
#include "hal_board.h"

#include "hal_convert.h"

#include <gwtest/case_name.h>
#include "multiboard_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

using multiboard_testing::Capture;

// Owns one core_config for the length of a test, so a failed assertion that leaves the test early
// still frees it. The number of boards is set by hand because no hardware is searched; it decides
// how many elements of the boards' array the parser looks at.
struct Conf {
    Conf(uint32_t boards = 2) : c(brevan_conf_new()) { c->nb_boards = boards; }
    ~Conf() { brevan_conf_free(c); }
    // Strict JSON: a syntax error in a test's text throws from json::parse before the code under
    // test is reached, so a result of -1 always comes from brevan_conf_parse itself.
    int parse(const std::string &text) { return brevan_conf_parse(c, json::parse(text)); }
    core_config *c;
};

TEST(BrevanConf, Defaults)
{
    Conf conf;
    // Index 3 lies beyond the two boards this Conf announces: the defaults must fill the whole
    // array, not just the boards in use.
    const brevan_board &b = conf.c->boards[3];
    EXPECT_EQ(b.board.type, 1u);
    EXPECT_EQ(b.board.nb_dsp, 1);
    EXPECT_EQ(b.board.nb_chip, 2);
    EXPECT_EQ(b.board.fsk_sync, 0xC194C1u);
    EXPECT_EQ(b.board.fsk_sync_size, 3);
    EXPECT_EQ(b.board.room_temp_ref, 22);
    EXPECT_EQ(b.board.ad9361_temp_ref, 77);
    EXPECT_FLOAT_EQ(b.board.rf_chain[1].rssi_offset, -202.5f);
    // No SPI device is open yet. Zero would not do as the mark, since it is a valid file
    // descriptor.
    EXPECT_EQ(b.spi_fd, -1);
    for (const brevan_chip &c : b.chips) {
        // Chips default to enabled but their first channel to disabled, so a configuration that
        // names no channel receives nothing.
        EXPECT_TRUE(c.chip.enable);
        EXPECT_EQ(c.chip.freq_hz, 10000000u);
        EXPECT_FALSE(c.chans[0].enable);
    }
    // This default lies under the ceiling of 150 that brevan_conf_correct applies, so an untouched
    // configuration passes through it without the warning.
    EXPECT_EQ(conf.c->temperature_code_limit, 145u);
}

// One row of the parser's table. The files are parsed into the same configuration, then the
// result, the values and the log are compared. Log lines are matched as substrings, so a row may
// give just the start of a message, and their order is not checked.
struct Case {
    const char *name;
    std::vector<std::string> files; // read in turn
    int result;
    // Null in the rows that expect a refusal: what a half-parsed configuration holds is not
    // promised, so nothing is checked there.
    std::function<void(const core_config &)> expect;
    std::vector<std::string> lines; // in the log
    // Text that must not appear in the log, such as the key of an AES row or a warning that a
    // value on the limit must not raise.
    std::vector<std::string> absent;
};

// A refusal is logged from the inside out: first the key with its value and range, then the path
// of the object that held it, then the whole section. Rows that list several lines check that each
// level reports and passes the failure on.
const Case cases[] = {
    {"a file without the object changes nothing but the temperature limit",
     {R"({"gateway_conf": {"temperature_code_limit": 160}})"}, 0,
     [](const core_config &c) {
         // 160 is kept as written at this stage. The ceiling of 150 is applied later by
         // brevan_conf_correct, not by the parser.
         EXPECT_EQ(c.temperature_code_limit, 160u);
         EXPECT_EQ(c.boards[0].board.rx_freq_hz, 0u);
     },
     {},
     {}},
    {"board elements beyond the boards found are ignored, even malformed ones",
     {R"({"SX1301_array_conf": [{"board_rx_freq": 868500000}, {"board_rx_bw": 4000000}, 7]})"}, 0,
     [](const core_config &c) {
         // Conf announces two boards, so the third element, the bare number 7, is never looked at.
         // The next row shows the same kind of element refused when it falls on a board that
         // exists.
         EXPECT_EQ(c.boards[0].board.rx_freq_hz, 868500000u);
         EXPECT_EQ(c.boards[1].board.rx_bw_hz, 4000000u);
     },
     {"<7> Parsing object: \"SX1301_array_conf[1]\""},
     {"SX1301_array_conf[2]"}},
    {"a board element that is not an object is refused",
     {R"({"SX1301_array_conf": [3]})"}, -1, nullptr, {"<3> Failed to parse boards configuration"}, {}},
    {"numbers the members hold are taken toward zero, wrong types are warned about",
     {R"({"SX1301_array_conf": [{"nb_dsp": 3, "calibration_temperature_celsius_room": -128,
          "dsp_stat_interval": 255.9, "board_rx_freq": 868500000.7, "full_duplex": 1,
          "rf_chain_conf": [{"rssi_offset_coeff_a": -32768, "rssi_offset": -200.25,
                             "tx_lut": [{"rf_power": 27, "ad9361_atten": 359, "fpga_dig_gain": 13,
                                         "ad9361_auxdac_word": 1023}]}]}]})"},
     0,
     [](const core_config &c) {
         // -128 and -32768 are the lowest values their signed members hold and must pass
         // unchanged. Fractions are cut, not rounded: 255.9 gives 255, which still fits 8 bits,
         // while rounding up to 256 would not.
         const board_conf &b = c.boards[0].board;
         EXPECT_EQ(b.nb_dsp, 3);
         EXPECT_EQ(b.room_temp_ref, -128);
         EXPECT_EQ(b.dsp_stat_interval, 255);
         EXPECT_EQ(b.rx_freq_hz, 868500000u);
         // The number 1 is not a JSON boolean, so it is not converted. The parser warns, leaves
         // the member at false and goes on, since a wrong type here is no reason to refuse the
         // file.
         EXPECT_FALSE(b.full_duplex);
         EXPECT_EQ(b.rf_chain[0].rssi_offset_coeff_a, -32768);
         EXPECT_FLOAT_EQ(b.rf_chain[0].rssi_offset, -200.25f);
         // 359 is the largest attenuation the transmitter sends with, so it must raise no warning.
         // A later row takes 400, which fits the member and is stored as written, but is warned
         // about.
         EXPECT_EQ(b.rf_chain[0].tx_lut[0].ad9361_atten, 359);
     },
     {"<4> Wrong data type for \"full_duplex\"", "<7> Value \"nb_dsp\" configured to: 3"},
     {"ad9361_atten\" of"}},
    // A number its member cannot hold, or one the boards have no use for, is refused with its
    // key and where it was: saturated or cut, it would configure another value than written.
    {"a gain entry's power beyond 16 bits is refused",
     {R"({"SX1301_array_conf": [{"rf_chain_conf": [{}, {"tx_lut": [{}, {"rf_power": 1099511627776}]}]}]})"}, -1,
     nullptr,
     {"<3> Invalid value for \"rf_power\": 1.099511628e+12, must be in [-32768;32767]",
      "<3> Failed to parse \"SX1301_array_conf[0].rf_chain_conf[1].tx_lut[1]\"",
      "<3> Failed to parse boards configuration"},
     {}},
    {"an attenuation beyond 16 bits is refused",
     {R"({"SX1301_array_conf": [{"rf_chain_conf": [{"tx_lut": [{"ad9361_atten": 99999}]}]}]})"}, -1, nullptr,
     {"<3> Invalid value for \"ad9361_atten\": 99999, must be in [0;65535]",
      "<3> Failed to parse \"SX1301_array_conf[0].rf_chain_conf[0].tx_lut[0]\""},
     {}},
    {"an attenuation the transmitter clips is taken with a warning",
     {R"({"SX1301_array_conf": [{"rf_chain_conf": [{"tx_lut": [{"ad9361_atten": 400}]}]}]})"}, 0,
     [](const core_config &c) { EXPECT_EQ(c.boards[0].board.rf_chain[0].tx_lut[0].ad9361_atten, 400); },
     {"<4> Value \"ad9361_atten\" of \"SX1301_array_conf[0].rf_chain_conf[0].tx_lut[0]\" is 400: the transmitter "
      "sends with at most 359"},
     {}},
    {"a digital gain the FPGA does not have is refused",
     {R"({"SX1301_array_conf": [{"rf_chain_conf": [{"tx_lut": [{"fpga_dig_gain": 14}]}]}]})"}, -1, nullptr,
     {"<3> Invalid value for \"fpga_dig_gain\": 14, must be in [0;13]"}, {}},
    {"an auxiliary DAC word beyond 10 bits is refused",
     {R"({"SX1301_array_conf": [{"rf_chain_conf": [{"tx_lut": [{"ad9361_auxdac_word": 1024}]}]}]})"}, -1, nullptr,
     {"<3> Invalid value for \"ad9361_auxdac_word\": 1024, must be in [0;1023]"}, {}},
    {"a negative frequency is refused",
     {R"({"SX1301_array_conf": [{"board_rx_freq": -1}]})"}, -1, nullptr,
     {"<3> Invalid value for \"board_rx_freq\": -1, must be in [0;4294967295]",
      "<3> Failed to parse boards configuration"},
     {}},
    {"a room temperature beyond 8 bits is refused",
     {R"({"SX1301_array_conf": [{"calibration_temperature_celsius_room": -300}]})"}, -1, nullptr,
     {"<3> Invalid value for \"calibration_temperature_celsius_room\": -300, must be in [-128;127]"}, {}},
    {"more DSPs than a board has are refused", {R"({"SX1301_array_conf": [{"nb_dsp": 4}]})"}, -1, nullptr,
     {"<3> Invalid value for \"nb_dsp\": 4, must be in [0;3]"}, {}},
    {"an RSSI coefficient beyond 16 bits is refused",
     {R"({"SX1301_array_conf": [{"rf_chain_conf": [{"rssi_offset_coeff_a": 40000}]}]})"}, -1, nullptr,
     {"<3> Invalid value for \"rssi_offset_coeff_a\": 40000, must be in [-32768;32767]",
      "<3> Failed to parse \"SX1301_array_conf[0].rf_chain_conf[0]\""},
     {}},
    {"an inverted TX range is refused",
     {R"({"SX1301_array_conf": [{}, {"rf_chain_conf": [{"tx_freq_min": 870000000, "tx_freq_max": 1}]}]})"}, -1,
     nullptr,
     {"<3> Invalid values for \"tx_freq_min\" and \"tx_freq_max\": 870000000 and 1, inverted",
      "<3> Failed to parse \"SX1301_array_conf[1].rf_chain_conf[0]\"", "<3> Failed to parse boards configuration"},
     {}},
    {"a TX range that a later file inverts is refused",
     {R"({"SX1301_array_conf": [{"rf_chain_conf": [{"tx_freq_min": 863000000, "tx_freq_max": 865000000}]}]})",
      R"({"SX1301_array_conf": [{"rf_chain_conf": [{"tx_freq_min": 866000000}]}]})"},
     -1, nullptr, {"<3> Invalid values for \"tx_freq_min\" and \"tx_freq_max\": 866000000 and 865000000, inverted"}, {}},
    {"a TX range beyond what the transmitter's frequency word holds is refused",
     {R"({"SX1301_array_conf": [{"rf_chain_conf": [{"tx_freq_min": 4294967295, "tx_freq_max": 4294967295}]}]})"},
     -1, nullptr,
     {"<3> Invalid values for \"tx_freq_min\" and \"tx_freq_max\": 4294967295 and 4294967295, outside the "
      "transmitter's band"},
     {}},
    {"a TX range bounded on one side only is taken",
     {R"({"SX1301_array_conf": [{"rf_chain_conf": [{"tx_freq_min": 863000000, "tx_freq_max": 0}]}]})"}, 0,
     [](const core_config &c) { EXPECT_EQ(c.boards[0].rfchains[0].tx_freq_min, 863000000u); }, {}, {}},
    {"a chip on a third RF chain is refused",
     {R"({"SX1301_array_conf": [{"SX1301_conf": [{"chip_rf_chain": 2}]}]})"}, -1, nullptr,
     {"<3> Invalid value for \"chip_rf_chain\": 2, must be in [0;1]", "<3> Failed to parse chip",
      "<3> Failed to parse boards configuration"},
     {}},
    {"a channel at a negative frequency is refused",
     {R"({"SX1301_array_conf": [{"SX1301_conf": [{"chan_FSK": {"chan_rx_freq": -5}}]}]})"}, -1, nullptr,
     {"<3> Invalid value for \"chan_rx_freq\": -5, must be in [0;4294967295]", "<3> Failed to parse chip object"},
     {}},
    {"a single-SF channel's spreading factor outside 7..12 is refused",
     {R"({"SX1301_array_conf": [{"SX1301_conf": [{"chan_LoRa_std": {"chan_rx_freq": 868100000,
          "spread_factor": 13}}]}]})"},
     -1, nullptr, {"<3> Invalid value for \"spread_factor\": 13, must be in [7;12]", "<3> Failed to parse chip"}, {}},
    {"a multi-SF range reaching past SF12 is refused",
     {R"({"SX1301_array_conf": [{"SX1301_conf": [{"chan_multiSF_0": {"spread_factor": "7-13"}}]}]})"}, -1, nullptr,
     {"<3> Invalid format for \"spread_factor\""}, {}},
    {"an LBT target beyond 8 bits is refused",
     {R"({"SX1301_array_conf": [{"lbt_conf": {"enable": true, "rssi_target": -200}}]})"}, -1, nullptr,
     {"<3> Invalid value for \"rssi_target\": -200, must be in [-128;127]", "<3> Failed to parse lbt"}, {}},
    {"an LBT channel's transmit time beyond 16 bits is refused",
     {R"({"SX1301_array_conf": [{"lbt_conf": {"chan_cfg": [
          {"freq_hz": 868100000, "scan_time_us": 128, "transmit_time_ms": 70000}]}}]})"},
     -1, nullptr, {"<3> Invalid value for \"transmit_time_ms\": 70000, must be in [0;65535]", "<3> Failed to parse lbt"},
     {}},
    {"a negative temperature limit is refused",
     {R"({"gateway_conf": {"temperature_code_limit": -1}})"}, -1, nullptr,
     {"<3> Invalid value for \"gateway_conf.temperature_code_limit\": -1, must be in [0;4294967295]",
      "<3> Failed to parse gateway configuration"},
     {}},
    {"a boards' list of another type is refused by its name",
     {R"({"SX1301_array_conf": {"board_rx_freq": 868500000}})"}, -1, nullptr,
     {"<3> Wrong data type for \"SX1301_array_conf\": an array of boards is expected",
      "<3> Failed to parse boards configuration"},
     {}},
    {"FSK sync words",
     {R"({"SX1301_array_conf": [{"FSK_sync": "C194C1"}, {"FSK_sync": "12"}]})"}, 0,
     [](const core_config &c) {
         // Two hexadecimal digits make one byte, so six digits give a size of 3. The size is kept
         // beside the value because leading zero bytes could not be told from the number alone.
         EXPECT_EQ(c.boards[0].board.fsk_sync, 0xC194C1u);
         EXPECT_EQ(c.boards[0].board.fsk_sync_size, 3);
         // The text is read as hexadecimal even when it has decimal digits only: "12" is 0x12, or
         // 18, in one byte.
         EXPECT_EQ(c.boards[1].board.fsk_sync, 0x12u);
         EXPECT_EQ(c.boards[1].board.fsk_sync_size, 1);
     },
     {"<7> Value \"FSK_sync\" configured to: \"C194C1\""},
     {}},
    {"an odd-length sync word is refused",
     {R"({"SX1301_array_conf": [{"FSK_sync": "C194C"}]})"}, -1, nullptr,
     {"<3> Invalid format for value \"FSK_sync\": \"C194C\"", "<3> Failed to parse boards configuration"}, {}},
    {"an empty sync word is refused", {R"({"SX1301_array_conf": [{"FSK_sync": ""}]})"}, -1, nullptr,
     {"<3> Invalid format for value \"FSK_sync\": \"\""}, {}},
    {"a sync word that is not all hexadecimal is refused",
     {R"({"SX1301_array_conf": [{"FSK_sync": "C1ZZ"}]})"}, -1, nullptr,
     {"<3> Failed to parse value \"FSK_sync\": \"C1ZZ\"", "<3> Failed to parse boards configuration"}, {}},
    {"the AES key is stored and never shown",
     {R"({"SX1301_array_conf": [{"aes_key": "00112233445566778899AABBCCDDEEFF",
          "fine_timestamp_decrypt_enable": true}]})"},
     0,
     [](const core_config &c) {
         // The first and last bytes together fix the order and the length: 32 digits fill 16
         // bytes, with the leftmost pair at index 0. A reversed or shortened copy would fail one
         // of the two checks.
         EXPECT_EQ(c.boards[0].board.fts_aes_key[0], 0x00);
         EXPECT_EQ(c.boards[0].board.fts_aes_key[15], 0xFF);
         // The key and the switch for decryption are separate settings, and the row gives both.
         // The log may say that a key was configured but must contain neither the whole key nor
         // its beginning.
         EXPECT_TRUE(c.boards[0].board.fts_decrypt_enable);
     },
     {"<7> Value \"aes_key\" configured"},
     {"00112233445566778899AABBCCDDEEFF", "0011223344"}},
    {"a short AES key is refused without showing it",
     {R"({"SX1301_array_conf": [{"aes_key": "00112233445566778899AABBCCDDEE"}]})"}, -1, nullptr,
     {"<3> Invalid format for value \"aes_key\"", "<3> Failed to parse boards configuration"},
     {"00112233445566778899AABBCCDDEE"}},
    {"chips, channels and spreading factors",
     {R"({"SX1301_array_conf": [{"SX1301_conf": [
          {"chip_center_freq": 868000000, "chip_rf_chain": 1,
           "chan_multiSF_0": {"chan_rx_freq": 867700000, "spread_factor": "7-12"},
           "chan_multiSF_1": {"chan_rx_freq": 867900000, "spread_factor": "9"},
           "chan_multiSF_2": {"enable": false, "chan_rx_freq": 1},
           "chan_LoRa_std": {"chan_rx_freq": 868300000, "bandwidth": 250000, "spread_factor": 7},
           "chan_FSK": {"chan_rx_freq": 868800000, "bandwidth": 125000, "bit_rate": 50000}},
          1, 2]}]})"},
     0,
     [](const core_config &c) {
         const brevan_board &b = c.boards[0];
         // The text has no enable key for the board. It counts as enabled because one of its chips
         // has an enabled channel.
         EXPECT_EQ(b.enable, 1);
         // The second and third elements are bare numbers, yet they count as chips, so the total
         // is the length of the array. The same total is mirrored in the nb_chip member of the
         // board's own configuration.
         EXPECT_EQ(b.nb_chips, 3u);
         EXPECT_EQ(b.board.nb_chip, 3);
         EXPECT_EQ(b.chips[0].chip.freq_hz, 868000000u);
         EXPECT_EQ(b.chips[0].chip.rf_chain, 1);
         // Channels default to disabled and this one has no enable key either: naming a channel in
         // the file is enough to switch it on.
         EXPECT_TRUE(b.chips[0].chans[0].enable);
         // A range becomes a mask with one bit for each spreading factor: SF7 to SF12 are 2 + 4 +
         // 8 + 16 + 32 + 64 = 126. The single "9" of the next channel sets just the SF9 bit.
         EXPECT_EQ(b.chips[0].chans[0].modrate, 126u);
         // The file gives no bandwidth for a multi-SF channel, so this value is supplied by the
         // parser.
         EXPECT_EQ(b.chips[0].chans[0].bandwidth, 3u);
         EXPECT_EQ(b.chips[0].chans[1].modrate, static_cast<uint32_t>(DR_LORA_SF9));
         EXPECT_FALSE(b.chips[0].chans[2].enable);
         // Once a channel is disabled, the rest of its object is not taken: the frequency stays 0
         // although the file says 1.
         EXPECT_EQ(b.chips[0].chans[2].freq_hz, 0u);
         // Indexes 8 and 9 are fixed places for the single-SF LoRa channel and the FSK channel,
         // whatever number of multi-SF channels the file names. Their bandwidth is written in Hz
         // and stored as an enumerator.
         EXPECT_EQ(b.chips[0].chans[8].bandwidth, static_cast<uint32_t>(BW_250KHZ));
         EXPECT_EQ(b.chips[0].chans[8].modrate, static_cast<uint32_t>(DR_LORA_SF7));
         // For FSK the same member holds the bit rate itself, in bits per second, where a LoRa
         // channel holds spreading factor bits. Code that reads it must know the kind of channel
         // first.
         EXPECT_EQ(b.chips[0].chans[9].modrate, 50000u);
         EXPECT_EQ(b.chips[0].chans[9].bandwidth, static_cast<uint32_t>(BW_125KHZ));
     },
     {"<7> Parsing object: \"SX1301_array_conf[0].SX1301_conf[0].chan_FSK\""},
     {}},
    {"a spreading factor in another form is refused",
     {R"({"SX1301_array_conf": [{"SX1301_conf": [{"chan_multiSF_0": {"spread_factor": "7 to 9"}}]}]})"}, -1,
     nullptr,
     {"<3> Invalid format for \"spread_factor\"", "<3> Failed to parse chip object", "<3> Failed to parse chip",
      "<3> Failed to parse boards configuration"},
     {}},
    {"LBT channels count only when whole, and their scan times are checked",
     {R"({"SX1301_array_conf": [{"lbt_conf": {"enable": true, "rssi_target": -80, "chan_cfg": [
          {"freq_hz": 868100000, "scan_time_us": 128, "transmit_time_ms": 4000},
          {"freq_hz": 868300000, "scan_time_us": 200},
          {"freq_hz": 868500000, "scan_time_us": 5000, "transmit_time_ms": 4000}]}}]})"},
     0,
     [](const core_config &c) {
         EXPECT_TRUE(c.boards[0].lbt.enable);
         EXPECT_EQ(c.boards[0].lbt.rssi_target, -80);
         // The second entry has no transmit time, so it is not counted and the three entries give
         // 2. Its scan time is not checked either: 200 passes here, while the next row refuses the
         // same value in a complete entry.
         EXPECT_EQ(c.boards[0].lbt.nb_channel, 2);
         EXPECT_EQ(c.boards[0].lbt.channels[1].scan_time_us, 200);
     },
     {},
     {}},
    {"an LBT scan time the engine does not have is refused",
     {R"({"SX1301_array_conf": [{"lbt_conf": {"chan_cfg": [
          {"freq_hz": 868100000, "scan_time_us": 200, "transmit_time_ms": 4000}]}}]})"},
     -1, nullptr,
     {"<3> Invalid scan_time_us: 200", "<3> Failed to parse lbt", "<3> Failed to parse boards configuration"}, {}},
    {"a later file overrides an earlier one key by key",
     {R"({"SX1301_array_conf": [{"board_rx_freq": 868500000, "board_rx_bw": 4000000}]})",
      R"({"SX1301_array_conf": [{"board_rx_bw": 8000000}]})"},
     0,
     [](const core_config &c) {
         // The second file does not mention the frequency, so the first file's value must survive.
         // Parsing therefore may not reset a board to its defaults when it meets the board again.
         EXPECT_EQ(c.boards[0].board.rx_freq_hz, 868500000u);
         EXPECT_EQ(c.boards[0].board.rx_bw_hz, 8000000u);
     },
     {},
     {}},
};

class Files : public ::testing::TestWithParam<Case> {};

TEST_P(Files, ParseAsExpected)
{
    const Case &c = GetParam();
    // Created before the first parse, so that the messages of every file in the row are caught.
    Capture log;
    Conf conf;
    int r = 0;
    // Reading stops at the first file refused, so r keeps that failure and a later file cannot
    // replace it with 0.
    for (const std::string &f : c.files)
        if ((r = conf.parse(f)) != 0)
            break;
    EXPECT_EQ(r, c.result);
    // An empty std::function throws when called, so rows without a check have to be skipped.
    if (c.expect)
        c.expect(*conf.c);
    const std::string text = log.text();
    for (const std::string &l : c.lines)
        EXPECT_NE(text.find(l), std::string::npos) << l << "\n" << text;
    for (const std::string &l : c.absent)
        EXPECT_EQ(text.find(l), std::string::npos) << l;
}

// Test names may hold only letters, digits and underscores, so the sentences in the rows cannot
// serve as they are; CaseName supplies the names instead.
INSTANTIATE_TEST_SUITE_P(Table, Files, ::testing::ValuesIn(cases), gwtest::CaseName());

TEST(BrevanConf, CorrectionsAndTxChains)
{
    Capture log;
    // Three boards, of which the first and last enable a channel and the middle one does not, to
    // show that the count stops at the gap.
    Conf conf(3);
    ASSERT_EQ(conf.parse(R"({"SX1301_array_conf": [
        {"rf_chain_conf": [{"tx_enable": true, "rssi_offset": -200, "antenna_gain": 2.5, "insertion_loss": 1,
                            "tx_freq_min": 863000000, "tx_freq_max": 870000000}, {"tx_enable": false}],
         "SX1301_conf": [{"chan_multiSF_0": {"chan_rx_freq": 868100000}}]},
        {"SX1301_conf": [{"chan_multiSF_0": {"enable": false}}]},
        {"SX1301_conf": [{"chan_multiSF_0": {"chan_rx_freq": 868100000}}]}],
        "gateway_conf": {"temperature_code_limit": 160}})"),
              0);
    brevan_conf_correct(conf.c);
    // Board 1 enables no channel: neither it nor board 2 after it is enabled.
    EXPECT_EQ(conf.c->nb_boards_enabled, 1u);
    // The antenna gain is subtracted and the insertion loss added: -200 - 2.5 + 1 = -201.5. The
    // correction is made in place on the parsed offset.
    EXPECT_FLOAT_EQ(conf.c->boards[0].board.rf_chain[0].rssi_offset, -201.5f);
    // Just one chain transmits: RF chain 1 of board 0 has tx_enable false, and the other boards
    // configure no RF chain.
    ASSERT_EQ(conf.c->nb_tx_chains, 1);
    EXPECT_EQ(conf.c->tx_chains[0].antenna, 0);
    EXPECT_EQ(conf.c->tx_chains[0].freq_max, 870000000u);
    // The sum is 134.5 and the member holds 134, so the half is dropped. It starts from the offset
    // already corrected for gain and loss, which means that correction has to come first; the raw
    // -200 would give 136.
    EXPECT_EQ(conf.c->boards[0].lbt.rssi_shift, 134); // -201.5 + 336
    // The file asked for 160. The value is lowered to the ceiling with a warning, and the
    // configuration is not refused for it.
    EXPECT_EQ(conf.c->temperature_code_limit, 150u);
    const std::string text = log.text();
    EXPECT_NE(text.find("<6> Using TX chain #0: antenna=0 board=0 rf_chain=0 freq_min=863000000 freq_max=870000000"),
              std::string::npos);
    EXPECT_NE(text.find("<4> Temperature code limit cannot exceed 150"), std::string::npos);
}

// ---- the check of a whole configuration: what the boards would refuse, while they may run ----

constexpr const char *CHECKED_BOARD = R"({"SX1301_array_conf": [{
    "board_rx_freq": 868500000, "board_rx_bw": 4000000,
    "rf_chain_conf": [{"rx_enable": true, "tx_enable": true, "tx_freq_min": 863000000, "tx_freq_max": 870000000}],
    "lbt_conf": {"enable": true, "rssi_target": -80,
                 "chan_cfg": [{"freq_hz": 868100000, "scan_time_us": 128, "transmit_time_ms": 4000}]},
    "SX1301_conf": [{"chip_center_freq": 868000000,
                     "chan_multiSF_0": {"chan_rx_freq": 867600000, "spread_factor": "7-12"},
                     "chan_FSK": {"chan_rx_freq": 868300000, "bandwidth": 125000, "bit_rate": 50000}},
                    {"chip_center_freq": 868800000,
                     "chan_multiSF_0": {"chan_rx_freq": 868600000, "spread_factor": "7-12"}}]}]})";

// One row of the check's table: a single change to a configuration that passes, the result
// expected and the message that must explain it. As the rest stays valid, a refusal can be put
// down to that change.
struct CheckCase {
    const char *name;
    // Applied to the parsed structures, not to the JSON text, so a row can hold values the parser
    // itself would refuse, such as an inverted TX range, and still reach the check.
    std::function<void(core_config &, beacon_config &)> change;
    int result;
    std::string line;
};

// Describes count frequencies from freq upwards, step apart, so the highest is freq + (count - 1)
// * step. Without the last two arguments it is one fixed frequency. It also enables the beacons.
void beacon_at(beacon_config &b, uint32_t freq, uint32_t count = 1, uint32_t step = 0)
{
    b.enable = true;
    b.period = 128;
    b.frequency = freq;
    b.frequencies = count;
    b.frequency_step = step;
}

// Channels are numbered 16 to a chip in the messages: channel 9 of chip 0 is 9, and channel 0 of
// chip 1 is 16. For the hopping row that passes, 863000000 + 7 * 1000000 = 870000000 is exactly
// the chain's upper limit, so the limit itself is allowed.
const CheckCase check_cases[] = {
    {"the configuration as read", [](core_config &, beacon_config &) {}, 0, ""},
    {"board 0 without a channel: no board would start",
     [](core_config &c, beacon_config &) { c.boards[0].enable = 0; }, -1,
     "<3> No board would start: board #0 of \"SX1301_array_conf\" enables no channel"},
    {"a receive band the AD9361 has no filter for",
     [](core_config &c, beacon_config &) { c.boards[0].board.rx_bw_hz = 5000000; }, -1,
     "<3> board #0: Invalid board configuration: Invalid configuration structure"},
    {"a channel planned at 0 Hz: its chip centred at 1.9 MHz",
     [](core_config &c, beacon_config &) {
         // The chip's frequency is changed along with the channel's, and the message expected
         // names chip 0 and not the channel.
         c.boards[0].chips[0].chans[0].freq_hz = 0;
         c.boards[0].chips[0].chip.freq_hz = 1900000;
     },
     -1, "<3> board #0: Invalid configuration of chip 0: Invalid configuration structure"},
    {"a channel at 0 Hz", [](core_config &c, beacon_config &) { c.boards[0].chips[1].chans[0].freq_hz = 0; }, -1,
     "<3> board #0: Invalid configuration of channel 16 (0 Hz): Invalid configuration structure"},
    {"a channel beyond its chip's span",
     [](core_config &c, beacon_config &) { c.boards[0].chips[1].chans[0].freq_hz = 870400000; }, -1,
     "<3> board #0: Invalid configuration of channel 16 (870400000 Hz): Maximum supported IF exceeded"},
    {"an FSK bit rate the chip does not demodulate",
     [](core_config &c, beacon_config &) { c.boards[0].chips[0].chans[9].modrate = 299; }, -1,
     "<3> board #0: Invalid configuration of channel 9 (868300000 Hz): Bitrate setting not supportedl"},
    {"LBT on a channel the board does not receive",
     [](core_config &c, beacon_config &) { c.boards[0].lbt.channels[0].freq_hz = 0; }, -1,
     "<3> board #0: Invalid LBT configuration: Frequency is out of configured band"},
    {"LBT without a transmit time",
     [](core_config &c, beacon_config &) { c.boards[0].lbt.channels[0].transmit_time_ms = 0; }, -1,
     "<3> board #0: Invalid LBT configuration: Invalid configuration structure"},
    {"a TX range inverted, even on a board that does not start",
     [](core_config &c, beacon_config &) { c.boards[1].rfchains[1] = {870000000, 1}; }, -1,
     "<3> board #1: RF chain 1: TX range inverted (tx_freq_min 870000000, tx_freq_max 1)"},
    {"a TX range above the transmitter's band",
     [](core_config &c, beacon_config &) { c.boards[0].rfchains[0] = {4294967295u, 4294967295u}; }, -1,
     "<3> board #0: RF chain 0: TX range outside the transmitter's band (tx_freq_min 4294967295, tx_freq_max "
     "4294967295)"},
    {"what a board after the last enabled one holds is not its concern",
     [](core_config &c, beacon_config &) { c.boards[1].board.rx_bw_hz = 5000000; }, 0, ""},
    {"beacons within the chain's TX range",
     [](core_config &, beacon_config &b) { beacon_at(b, 869525000); }, 0, ""},
    {"beacons hopping within it", [](core_config &, beacon_config &b) { beacon_at(b, 863000000, 8, 1000000); }, 0,
     ""},
    {"beacons at 0 Hz", [](core_config &, beacon_config &b) { beacon_at(b, 0); }, -1,
     "<3> Beacon frequencies 0 to 0 Hz are outside the TX range of board #0 RF chain 0 (863000000 to 870000000 Hz)"},
    {"beacons hopping past 32 bits",
     [](core_config &c, beacon_config &b) {
         // Zero means that a side is not bounded. The check then uses the limits of the
         // transmitter, which is why the message speaks of 10000000 and 4294967295 instead of two
         // zeros.
         c.boards[0].rfchains[0] = {0, 0};
         // The second frequency is 4294967295 + 4294967295 = 8589934590. Summed in 32 bits it
         // would wrap to 4294967294, which lies inside the range, and the beacon would be
         // accepted; the sum has to be made in 64 bits.
         beacon_at(b, 4294967295u, 2, 4294967295u);
     },
     -1, "<3> Beacon frequencies 4294967295 to 8589934590 Hz are outside the TX range of board #0 RF chain 0 "
         "(10000000 to 4294967295 Hz)"},
    {"beacons disabled may hold anything", [](core_config &, beacon_config &b) {
         beacon_at(b, 0);
         // Must follow beacon_at, which sets enable. The same 0 Hz is refused in an earlier row
         // while the beacons are enabled.
         b.enable = false;
     }, 0, ""},
    {"beacons without a board that transmits",
     [](core_config &c, beacon_config &b) {
         // The beacon's frequency lies within the range of the chain just switched off, so the
         // lack of a transmitter is the only reason left to refuse it.
         c.boards[0].board.rf_chain[0].tx_enable = false;
         beacon_at(b, 869525000);
     },
     -1, "<3> Beacons are enabled, but no enabled board transmits"},
};

// Runs each row on a freshly parsed CHECKED_BOARD, so the changes of one row cannot reach another.
class Check : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Check, AsTheBoardsWould)
{
    const CheckCase &k = GetParam();
    Conf conf;
    // Fatal, because every row relies on the unchanged configuration being accepted by the parser.
    ASSERT_EQ(conf.parse(CHECKED_BOARD), 0);
    // Goes over the whole array, not just the boards announced, and sets both directions: no SPI
    // device is opened in this test.
    for (brevan_board &b : conf.c->boards)
        b.board.spi_read = b.board.spi_write = multiboard_testing::no_spi;
    beacon_config beacon{};
    k.change(*conf.c, beacon);
    // The boards run: a check must neither need them stopped nor touch what they hold.
    hal_boards[0].running = true;
    // Capturing starts after the parse, so a message the parser logs cannot satisfy the line
    // expected from the check.
    Capture log;
    EXPECT_EQ(brevan_conf_check(conf.c, &beacon), k.result);
    EXPECT_NE(log.text().find(k.line), std::string::npos) << k.line << "\n" << log.text();
    // The configuration has 868500000 here. Zero shows that the check worked on something other
    // than the running board's own state and left that as it was.
    EXPECT_EQ(hal_boards[0].conf.rx_freq_hz, 0u);
    // hal_boards is global, so the running flag would carry over into the next test. The checks
    // above are EXPECTs, which do not leave the test, so this line is reached even when one fails.
    hal_boards[0] = hal_board{};
}

INSTANTIATE_TEST_SUITE_P(Table, Check, ::testing::ValuesIn(check_cases), gwtest::CaseName());

// The installed EU868 example: a gateway started from it hears the three channels every device
// joins on, on boards that would start.
TEST(BrevanConf, TheEu868ExampleReceivesTheJoinChannels)
{
    std::ifstream in(DIST_DIR "/etc/lora/radiod-brevan.json");
    // Fatal, so a wrong path is reported as such; otherwise the empty text would make json::parse
    // throw and hide the cause.
    ASSERT_TRUE(in.good());
    // The extra parentheses around the first iterator are needed: without them the line declares a
    // function named text instead of a string.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Conf conf;
    // The last argument makes the parser skip comments, which plain JSON does not allow; the one
    // before it keeps exceptions on for a syntax error.
    ASSERT_EQ(brevan_conf_parse(conf.c, json::parse(text, nullptr, true, true)), 0);
    for (brevan_board &b : conf.c->boards)
        b.board.spi_read = b.board.spi_write = multiboard_testing::no_spi;
    // Value-initialized, so beacons are disabled and the check judges the boards alone.
    beacon_config beacon{};
    Capture log;
    EXPECT_EQ(brevan_conf_check(conf.c, &beacon), 0) << log.text();
    hal_boards[0] = hal_board{};
    std::vector<uint32_t> heard;
    for (uint32_t b = 0; b < conf.c->nb_boards; ++b)
        for (const brevan_chip &chip : conf.c->boards[b].chips)
            for (const channel_conf &ch : chip.chans)
                if (conf.c->boards[b].enable && ch.enable)
                    heard.push_back(ch.freq_hz);
    // Each frequency has to be found somewhere among the boards. Which board or chip receives it
    // is left open, so the example may be rearranged without breaking the test.
    for (uint32_t join : {868100000u, 868300000u, 868500000u})
        EXPECT_NE(std::find(heard.begin(), heard.end(), join), heard.end()) << join;
}

} // namespace
