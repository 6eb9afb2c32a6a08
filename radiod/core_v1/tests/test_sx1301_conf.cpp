// The "SX1301_conf" configuration: defaults, board calibration, files read in order (a later
// file replacing an earlier one key by key), number conversions, and the hand-over corrections.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "sx1301_conf.h"
#include "sx1301_conf_board.h"
#include <nlohmann/json.hpp>

using json = nlohmann::ordered_json;

namespace {

// Owns one configuration that starts from the defaults. The destructor frees it also when a failed
// ASSERT leaves the test early.
struct ConfPtr {
    core_config *p = sx1301_conf_new();
    ~ConfPtr() { sx1301_conf_free(p); }
};

/* Members compared field by field so that a failure names what differs. */
void expect_same(const core_config &a, const core_config &e)
{
    // The checks are EXPECT, so one run reports each member that differs. A member added to
    // core_config needs a line in this function too, or a difference in it goes unseen.
    EXPECT_EQ(a.antenna_gain, e.antenna_gain);
    EXPECT_EQ(a.insertion_loss, e.insertion_loss);
    EXPECT_EQ(a.lora_vs_gfsk_rssi_offset, e.lora_vs_gfsk_rssi_offset);
    EXPECT_EQ(a.board.lorawan_public, e.board.lorawan_public);
    EXPECT_EQ(a.board.clksrc, e.board.clksrc);
    EXPECT_EQ(a.lbt.enable, e.lbt.enable);
    EXPECT_EQ(a.lbt.rssi_target, e.lbt.rssi_target);
    EXPECT_EQ(a.lbt.nb_channel, e.lbt.nb_channel);
    EXPECT_EQ(a.lbt.rssi_offset, e.lbt.rssi_offset);
    // The loop runs over the whole array and not just nb_channel slots, because an element can
    // fill its slot without being counted.
    for (int i = 0; i < LBT_CHANNEL_NB_MAX; i++) {
        EXPECT_EQ(a.lbt.channels[i].freq_hz, e.lbt.channels[i].freq_hz) << "lbt channel " << i;
        EXPECT_EQ(a.lbt.channels[i].scan_time_us, e.lbt.channels[i].scan_time_us) << "lbt channel " << i;
    }
    EXPECT_EQ(a.tx_gains.size, e.tx_gains.size);
    // Entries past size are compared as well: when the table closes up over a hole, the slots
    // given free must hold the defaults again.
    for (int i = 0; i < TX_GAIN_LUT_SIZE_MAX; i++) {
        const tx_gain_entry &x = a.tx_gains.lut[i], &y = e.tx_gains.lut[i];
        // One check covers the five members, and the message prints the actual entry. The unary
        // plus makes the 8-bit members print as numbers instead of characters.
        EXPECT_TRUE(x.dig_gain == y.dig_gain && x.pa_gain == y.pa_gain && x.dac_gain == y.dac_gain &&
                    x.mix_gain == y.mix_gain && x.rf_power == y.rf_power)
            << "tx gain " << i << ": " << +x.dig_gain << "/" << +x.pa_gain << "/" << +x.dac_gain << "/" << +x.mix_gain
            << "/" << +x.rf_power;
    }
    for (int r = 0; r < LGW_RF_CHAIN_NB; r++) {
        const rxrf_config &x = a.rxrf[r], &y = e.rxrf[r];
        EXPECT_EQ(x.enable, y.enable) << "radio " << r;
        EXPECT_EQ(x.freq_hz, y.freq_hz) << "radio " << r;
        // EXPECT_FLOAT_EQ allows a few units in the last place, which suits members that are
        // stored in single precision.
        EXPECT_FLOAT_EQ(x.rssi_offset, y.rssi_offset) << "radio " << r;
        EXPECT_FLOAT_EQ(x.rssi_calib_offset, y.rssi_calib_offset) << "radio " << r;
        EXPECT_EQ(x.type, y.type) << "radio " << r;
        EXPECT_EQ(x.tx_enable, y.tx_enable) << "radio " << r;
        EXPECT_EQ(x.tx_notch_freq, y.tx_notch_freq) << "radio " << r;
        // The TX bounds live in rfchains, a second table with the same radio index as rxrf.
        EXPECT_EQ(a.rfchains[r].tx_freq_min, e.rfchains[r].tx_freq_min) << "radio " << r;
        EXPECT_EQ(a.rfchains[r].tx_freq_max, e.rfchains[r].tx_freq_max) << "radio " << r;
    }
    // The cases address the chains by index: chan_multiSF_0 and chan_multiSF_1 are chains 0 and 1,
    // chan_Lora_std is chain 8 and chan_FSK is chain 9.
    for (int c = 0; c < LGW_IF_CHAIN_NB; c++) {
        const rxif_config &x = a.rxif[c], &y = e.rxif[c];
        EXPECT_EQ(x.enable, y.enable) << "chain " << c;
        EXPECT_EQ(x.rf_chain, y.rf_chain) << "chain " << c;
        EXPECT_EQ(x.freq_hz, y.freq_hz) << "chain " << c;
        EXPECT_EQ(x.bandwidth, y.bandwidth) << "chain " << c;
        EXPECT_EQ(x.datarate, y.datarate) << "chain " << c;
        EXPECT_EQ(x.sync_word_size, y.sync_word_size) << "chain " << c;
        EXPECT_EQ(x.sync_word, y.sync_word) << "chain " << c;
        EXPECT_EQ(x.invert_polarity, y.invert_polarity) << "chain " << c;
    }
    EXPECT_FLOAT_EQ(a.sniffer_rssi_offset, e.sniffer_rssi_offset);
}

// One row of the parser table. A row that expects a failure still lists members, since what was
// read before the failure stays in the configuration.
struct Case {
    const char *name;
    std::vector<const char *> files;  // parsed in order
    int result;                       // of the last file
    // Gets a fresh default configuration and turns it into the expected one. An empty function
    // therefore says that the files must change nothing.
    std::function<void(core_config &)> expect;  // changes from the defaults
};

// The name of a row also becomes its test name, with underscores for anything but letters and
// digits, so two names must differ in more than punctuation.
const std::vector<Case> kCases = {
    {"no SX1301_conf object leaves the defaults", {R"({"gateway_conf": {"netid": 1}})"}, 0, [](core_config &) {}},
    {"SX1301_conf that is not an object is ignored", {R"({"SX1301_conf": 3})"}, 0, [](core_config &) {}},
    {"top-level numbers and the board flag",
     {R"({"SX1301_conf": {"lorawan_public": true, "antenna_gain": 2.5, "insertion_loss": 0.75,
          "lora_vs_gfsk_rssi_offset": -1.5}})"},
     0,
     [](core_config &c) {
         // The file's numbers 2.5, 0.75 and -1.5 are exact in binary, so expect_same can compare
         // them without a tolerance.
         c.board.lorawan_public = true;
         c.antenna_gain = 2.5;
         c.insertion_loss = 0.75;
         c.lora_vs_gfsk_rssi_offset = -1.5;
     }},
    {"a key of the wrong type keeps the member",
     {R"({"SX1301_conf": {"antenna_gain": "2", "lorawan_public": 1, "radio_0": {"freq": "868"}, "tx_lut_0": 7}})"},
     0, [](core_config &) {}},
    {"unsigned conversion saturates at both ends",
     {R"({"SX1301_conf": {"radio_0": {"freq": -1, "tx_freq_max": 5e9}, "radio_1": {"freq": 5000000000,
          "tx_freq_min": 863000000.9}}})"},
     0,
     [](core_config &c) {
         // The file's -1 stops at 0, the lower end of uint32_t, and 5e9 stops at its upper end,
         // 4294967295.
         c.rxrf[0].freq_hz = 0;
         c.rfchains[0].tx_freq_max = 4294967295u;
         c.rxrf[1].freq_hz = 4294967295u;
         // The fraction is cut off: rounding would turn 863000000.9 into 863000001.
         c.rfchains[1].tx_freq_min = 863000000u;
     }},
    {"signed conversion saturates, low bytes wrap",
     {R"({"SX1301_conf": {"chan_multiSF_0": {"if": 3e9, "radio": 257}, "chan_multiSF_1": {"if": -3e9},
          "lbt_cfg": {"rssi_target": -300}, "tx_lut_0": {"rf_power": 200, "mix_gain": 264}}})"},
     0,
     [](core_config &c) {
         // 3e9 is above INT32_MAX, 2147483647, and stops there. Byte-sized members keep the low
         // byte of the number instead: radio 257 = 0x101 becomes 1.
         c.rxif[0].freq_hz = INT32_MAX;
         c.rxif[0].rf_chain = 1;
         c.rxif[1].freq_hz = INT32_MIN;
         c.lbt.rssi_target = (int8_t)-44;  // -300 = 0x...FED4
         c.tx_gains.lut[0].rf_power = -56; // 200 = 0xC8
         c.tx_gains.lut[0].mix_gain = 8;   // 264 = 0x108
         // The highest index given is 0, so the size is 1. With a mix_gain of 8 the entry stays,
         // unlike the entries with mix_gain 0 in the rows further down.
         c.tx_gains.size = 1;
     }},
    {"later files override earlier ones key by key",
     {R"({"SX1301_conf": {"radio_0": {"enable": true, "freq": 867500000, "rssi_offset": -166.0, "tx_enable": true,
          "tx_notch_freq": 129000}, "chan_multiSF_0": {"enable": true, "radio": 1, "if": -400000}}})",
      R"({"SX1301_conf": {"radio_0": {"freq": 868500000}, "chan_multiSF_0": {"if": 200000}}})"},
     0,
     [](core_config &c) {
         // The second file names just freq and if, so the other members must survive from the
         // first. tx_notch_freq needs no line here because 129000 is already the default.
         c.rxrf[0].enable = true;
         c.rxrf[0].freq_hz = 868500000;
         c.rxrf[0].rssi_offset = -166.0f;
         c.rxrf[0].tx_enable = true;
         c.rxif[0].enable = true;
         c.rxif[0].rf_chain = 1;
         c.rxif[0].freq_hz = 200000;
     }},
    {"LBT channels with a 5000 us scan are counted",
     {R"({"SX1301_conf": {"lbt_cfg": {"enable": true, "rssi_target": -80, "chan_cfg": [
          {"freq_hz": 868100000, "scan_time_us": 128}, {"freq_hz": 868300000, "scan_time_us": 5000}]}}})"},
     0,
     [](core_config &c) {
         c.lbt.enable = true;
         c.lbt.rssi_target = -80;
         // Both permitted scan times, 128 and 5000, count towards nb_channel.
         c.lbt.nb_channel = 2;
         c.lbt.channels[0] = {868100000, 128};
         c.lbt.channels[1] = {868300000, 5000};
     }},
    {"an LBT scan time other than 128 or 5000 fails the file",
     {R"({"SX1301_conf": {"lbt_cfg": {"chan_cfg": [{"freq_hz": 868100000, "scan_time_us": 128},
          {"freq_hz": 868300000, "scan_time_us": 200}]}}})"},
     -1,
     [](core_config &c) {
         // The second element is stored before its scan time is refused: slot 1 shows 200, but the
         // count stays at 1. The failure does not roll anything back.
         c.lbt.nb_channel = 1;
         c.lbt.channels[0] = {868100000, 128};
         c.lbt.channels[1] = {868300000, 200};
     }},
    {"an LBT element with one number fills its slot uncounted; non-objects are skipped",
     {R"({"SX1301_conf": {"lbt_cfg": {"chan_cfg": [7, {"freq_hz": 868500000}, {"freq_hz": 868100000,
          "scan_time_us": 128}]}}})"},
     0,
     [](core_config &c) {
         // The slot is the position in the JSON array, not the running count. The 7 at position 0
         // leaves slot 0 untouched, position 1 has no scan time and is not counted, and position 2
         // is complete and makes the count 1.
         c.lbt.channels[1].freq_hz = 868500000;
         c.lbt.channels[2] = {868100000, 128};
         c.lbt.nb_channel = 1;
     }},
    {"LoRa standard chain: bandwidth and spreading factor mapped",
     {R"({"SX1301_conf": {"chan_Lora_std": {"enable": true, "radio": 1, "if": -200000, "bandwidth": 250000,
          "spread_factor": 7, "invpol": 1}}})"},
     0,
     [](core_config &c) {
         // The final true is the polarity: invpol takes the number 1 as true, whereas
         // lorawan_public in the row on wrong types ignores a 1.
         c.rxif[8] = rxif_config{true, 1, -200000, BW_250KHZ, DR_LORA_SF7, 0, 0, true};
     }},
    {"LoRa standard chain: an unknown bandwidth or factor stores the chip's own (warned)",
     {R"({"SX1301_conf": {"chan_Lora_std": {"bandwidth": 200000, "spread_factor": 13}}})"}, 0,
     [](core_config &c) {
         // 200000 Hz is no LoRa bandwidth of this chip and 13 lies outside SF7 to SF12. Each is
         // replaced on its own and the file still returns 0.
         c.rxif[8].bandwidth = BW_250KHZ;
         c.rxif[8].datarate = DR_LORA_SF9;
     }},
    {"LoRa standard chain: spread_factor -1 (once written for a channel without a data rate) is SF9",
     {R"({"SX1301_conf": {"chan_Lora_std": {"enable": true, "radio": 1, "if": 0, "bandwidth": 125000,
          "spread_factor": -1}}})"},
     0, [](core_config &c) { c.rxif[8] = rxif_config{true, 1, 0, BW_125KHZ, DR_LORA_SF9, 0, 0, false}; }},
    {"LoRa standard chain without bandwidth and factor: the chip's own, written out",
     {R"({"SX1301_conf": {"chan_Lora_std": {"enable": true}}})"}, 0,
     [](core_config &c) {
         // The file gives only enable, yet bandwidth and data rate are filled in. Otherwise the
         // enabled chain could reach sx1301_conf_check without a data rate, which the check
         // refuses.
         c.rxif[8].enable = true;
         c.rxif[8].bandwidth = BW_250KHZ;
         c.rxif[8].datarate = DR_LORA_SF9;
     }},
    {"an RSSI offset beyond 256 dB (1e39 is no float) fails the file",
     {R"({"SX1301_conf": {"radio_0": {"freq": 867500000, "rssi_offset": 1e39}}})"}, -1,
     [](core_config &c) { c.rxrf[0].freq_hz = 867500000; }},
    {"a sniffer offset beyond 256 dB fails the file", {R"({"SX1301_conf": {"sniffer": {"rssi_offset": -300}}})"},
     -1, [](core_config &) {}},
    {"an antenna gain beyond 256 dB fails the file", {R"({"SX1301_conf": {"antenna_gain": 1e300}})"}, -1,
     [](core_config &) {}},
    {"offsets, gains and losses up to 256 dB are taken",
     {R"({"SX1301_conf": {"antenna_gain": 256, "insertion_loss": -256, "radio_1": {"rssi_offset": -256}}})"}, 0,
     [](core_config &c) {
         // The limit is inclusive on both sides: 256 and -256 are taken as they are, while the
         // sniffer's -300 in an earlier row fails its file.
         c.antenna_gain = 256;
         c.insertion_loss = -256;
         c.rxrf[1].rssi_offset = -256.0f;
     }},
    {"FSK bandwidth from datarate and deviation",
     {R"({"SX1301_conf": {"chan_FSK": {"enable": true, "radio": 1, "if": 300000, "datarate": 50000,
          "freq_deviation": 25000}}})"},
     0,
     [](core_config &c) {
         // A signal of 50000 bit/s with 25000 Hz deviation takes up about 2 * 25000 + 50000 =
         // 100000 Hz, and 125 kHz is the smallest bandwidth of the chip that holds it.
         c.rxif[9] = rxif_config{true, 1, 300000, BW_125KHZ, 50000, 0, 0, false};
     }},
    {"FSK bandwidth given: the deviation is ignored",
     {R"({"SX1301_conf": {"chan_FSK": {"datarate": 50000, "freq_deviation": 25000, "bandwidth": 250000}}})"}, 0,
     [](core_config &c) {
         // Datarate and deviation are those of the row before, which led to 125 kHz. Here the
         // explicit 250000 must win.
         c.rxif[9].datarate = 50000;
         c.rxif[9].bandwidth = BW_250KHZ;
     }},
    {"FSK bandwidth above 500 kHz has no code",
     {R"({"SX1301_conf": {"chan_FSK": {"bandwidth": 600000}}})",
      R"({"SX1301_conf": {"chan_FSK": {"bandwidth": 7800}}})"},
     0, [](core_config &c) { c.rxif[9].bandwidth = BW_7K8HZ; }},
    {"TX gain objects grow the table to their index; the hole the chip cannot take is left out",
     {R"({"SX1301_conf": {"tx_lut_0": {"dig_gain": 0, "pa_gain": 2, "mix_gain": 10, "rf_power": 14},
          "tx_lut_2": {"pa_gain": 3, "mix_gain": 14, "rf_power": 27}}})"},
     0,
     [](core_config &c) {
         // tx_lut_2 first makes the table three entries long. Entry 1, which no key has set, is
         // dropped and entry 2 moves down to index 1, so the number in a key need not be the final
         // index.
         c.tx_gains.size = 2;
         // The members are dig, pa, dac, mix and power in that order. The file names no DAC gain,
         // so the 3 comes from the defaults.
         c.tx_gains.lut[0] = tx_gain_entry{0, 2, 3, 10, 14, 0, 0};
         c.tx_gains.lut[1] = tx_gain_entry{0, 3, 3, 14, 27, 0, 0};
     }},
    {"a file of gain entries none of which the chip takes keeps the table (fabricboot's of a zeroed EEPROM)",
     {R"({"SX1301_conf": {"tx_lut_0": {"dig_gain": 0, "pa_gain": 0, "mix_gain": 0, "rf_power": 0},
          "tx_lut_1": {"dig_gain": 0, "pa_gain": 0, "mix_gain": 0, "rf_power": 0}}})"},
     0, [](core_config &) {}},
    {"sniffer offset",
     {R"({"SX1301_conf": {"sniffer": {"rssi_offset": -3.25}}})"}, 0,
     [](core_config &c) { c.sniffer_rssi_offset = -3.25f; }},
};

class ConfCases : public ::testing::TestWithParam<Case> {};

// Two configurations start from the same defaults: one takes the files, the other the row's
// changes, and then they must match. The return code is checked with EXPECT, so a wrong code still
// lets the members be compared.
TEST_P(ConfCases, ParsesToTheExpectedConfiguration)
{
    const Case &k = GetParam();
    ConfPtr actual, expected;
    int rc = 0;
    // The files go into one configuration in turn, which is what lets a later one override an
    // earlier one. rc ends up holding the result of the last file.
    for (const char *text : k.files)
        rc = sx1301_conf_parse(actual.p, json::parse(text));
    EXPECT_EQ(rc, k.result);
    k.expect(*expected.p);
    expect_same(*actual.p, *expected.p);
}

// GoogleTest accepts only letters, digits and underscores in the name of a parameterised test and
// wants each name once, hence the rewriting.
INSTANTIATE_TEST_SUITE_P(Table, ConfCases, ::testing::ValuesIn(kCases), [](const auto &info) {
    std::string n = info.param.name;
    // The cast to unsigned char is needed because isalnum is undefined for negative values, which
    // a plain char outside ASCII can have.
    for (auto &ch : n)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return n;
});

TEST(ConfDefaults, AreThoseOfTheBoard)
{
    ConfPtr c;
    EXPECT_EQ(c.p->board.clksrc, 1);
    EXPECT_FALSE(c.p->board.lorawan_public);
    EXPECT_EQ(c.p->tx_gains.size, 0);
    // The table is empty, but its unused entries already hold DAC gain 3. That is how an entry
    // from a file that names no DAC gain ends up with 3.
    for (const auto &e : c.p->tx_gains.lut)
        EXPECT_EQ(e.dac_gain, 3);
    for (const auto &rf : c.p->rxrf) {
        EXPECT_EQ(rf.type, (uint32_t)LGW_RADIO_TYPE_SX1257);
        EXPECT_EQ(rf.tx_notch_freq, 129000u);
    }
    EXPECT_EQ(c.p->files.count, 0u);
}

/* A 64-byte board record: header, offsets, 16 gain entries of {A, power}. */
std::vector<uint8_t> eeprom(bool header, bool offsets, std::vector<std::pair<uint8_t, int8_t>> gains)
{
    // 0xFF is what erased memory reads as. A block the caller does not ask for stays that way, so
    // a test can erase the header, the offsets or the gains separately.
    std::vector<uint8_t> e(64, 0xFF);
    if (header) {
        const uint8_t h[6] = {1, 100, 2, 0x12, 0x34, 0x56};
        memcpy(e.data(), h, 6);
    }
    if (offsets) {
        // The four values go in at bytes 16, 20, 24 and 28 in the byte order of the host. The last
        // three are the offsets of radio 0, radio 1 and the sniffer, in dB.
        const int32_t freq = -1200;
        const float r0 = -160.5f, r1 = -161.25f, sn = 5.0f;
        memcpy(&e[16], &freq, 4);
        memcpy(&e[20], &r0, 4);
        memcpy(&e[24], &r1, 4);
        memcpy(&e[28], &sn, 4);
    }
    /* Entries not given are left out (A = 0); with none given the block stays erased. */
    if (!gains.empty())
        std::fill(e.begin() + 32, e.end(), 0);
    // Entry k takes bytes 32 + 2k and 33 + 2k. Entry 15 ends at byte 63, the last of the record,
    // so a caller may pass at most 16 gains.
    for (size_t k = 0; k < gains.size(); k++) {
        e[32 + 2 * k] = gains[k].first;
        e[33 + 2 * k] = (uint8_t)gains[k].second;
    }
    return e;
}

// A board without calibration data is no error: the call returns 0 and fills in -4 dB for the
// sniffer, -166 dB for both radios and a gain table of one entry.
TEST(ConfCalibration, ErasedBlocksFallBackToTheirDefaults)
{
    ConfPtr c, expected;
    EXPECT_EQ(sx1301_conf_calibrate(c.p, eeprom(false, false, {}).data()), 0);
    expected.p->sniffer_rssi_offset = -4.0f;
    expected.p->rxrf[0].rssi_offset = expected.p->rxrf[1].rssi_offset = -166.0f;
    expected.p->tx_gains.size = 1;
    expected.p->tx_gains.lut[0] = tx_gain_entry{3, 1, 3, 13, 6, 0, 0};
    expect_same(*c.p, *expected.p);
}

// 0xD6 is 1101 0110 in binary: the high four bits are mix 13, the next two pa 1 and the lowest two
// dig 2. Bit 7 is also the top bit of mix, so requiring it leaves out entries with a mix below 8.
TEST(ConfCalibration, ValidEntriesArePackedAndInvalidOnesSkipped)
{
    ConfPtr c, expected;
    /* 0xD6: dig 2, pa 1, mix 13; 0x7F lacks bit 7; 0xA3: dig 3, pa 0, mix 10 */
    EXPECT_EQ(sx1301_conf_calibrate(c.p, eeprom(true, true, {{0x7F, 3}, {0xD6, 14}, {0x7F, 20}, {0xA3, 27}}).data()), 0);
    expected.p->sniffer_rssi_offset = 5.0f;
    expected.p->rxrf[0].rssi_offset = -160.5f;
    expected.p->rxrf[1].rssi_offset = -161.25f;
    // Two of the four records are dropped and the others move up, so the entry for 27 dBm goes
    // from record 3 to index 1.
    expected.p->tx_gains.size = 2;
    expected.p->tx_gains.lut[0] = tx_gain_entry{2, 1, 3, 13, 14, 0, 0};
    expected.p->tx_gains.lut[1] = tx_gain_entry{3, 0, 3, 10, 27, 0, 0};
    expect_same(*c.p, *expected.p);
}

// Neither 0x7F nor 0x10 has bit 7 set. The block is not erased, but with nothing usable in it the
// table must fall back to the default entry and not end up empty.
TEST(ConfCalibration, GainsWithoutValidEntryTakeTheDefaultTable)
{
    ConfPtr c;
    sx1301_conf_calibrate(c.p, eeprom(true, true, {{0x7F, 3}, {0x10, 14}}).data());
    ASSERT_EQ(c.p->tx_gains.size, 1);
    EXPECT_EQ(c.p->tx_gains.lut[0].mix_gain, 13);
}

TEST(ConfCalibration, FilesOverrideTheCalibrationKeyByKey)
{
    // The four gains are valid, so the record numbers are also the table indexes and tx_lut_1 in
    // the file meets the entry made from 0xA3.
    ConfPtr c;
    sx1301_conf_calibrate(c.p, eeprom(true, true, {{0xD6, 14}, {0xA3, 27}, {0xB3, 20}, {0xC3, 24}}).data());
    ASSERT_EQ(c.p->tx_gains.size, 4);
    sx1301_conf_parse(c.p, json::parse(R"({"SX1301_conf": {"radio_1": {"rssi_offset": -170.0},
        "tx_lut_1": {"rf_power": 26}}})"));
    EXPECT_FLOAT_EQ(c.p->rxrf[0].rssi_offset, -160.5f);
    EXPECT_FLOAT_EQ(c.p->rxrf[1].rssi_offset, -170.0f);
    // Index 1 lies inside the table, so the file neither grows nor shortens it.
    EXPECT_EQ(c.p->tx_gains.size, 4);
    EXPECT_EQ(c.p->tx_gains.lut[1].rf_power, 26);
    // The 10 comes from 0xA3 in the calibration: a file entry changes the members it names and
    // leaves the rest of the entry alone.
    EXPECT_EQ(c.p->tx_gains.lut[1].mix_gain, 10);
}

TEST(ConfApply, CorrectsOffsetsForAntennaGainAndLoss)
{
    ConfPtr c;
    // The offsets block is left erased, so the corrections below start from the defaults, -166 for
    // the radios and -4 for the sniffer.
    sx1301_conf_calibrate(c.p, eeprom(true, false, {{0xD6, 14}}).data());
    sx1301_conf_parse(c.p, json::parse(R"({"SX1301_conf": {"antenna_gain": 2.0, "insertion_loss": 0.5,
        "lora_vs_gfsk_rssi_offset": 1.5, "radio_0": {"enable": true, "freq": 867500000},
        "radio_1": {"enable": true, "freq": 868500000}}})"));
    ASSERT_EQ(sx1301_conf_apply(c.p), 0);
    // The correction is gain minus loss, 2.0 - 0.5 = 1.5, and is subtracted: -166 - 1.5 = -167.5.
    EXPECT_FLOAT_EQ(c.p->rxrf[0].rssi_offset, -167.5f);
    EXPECT_FLOAT_EQ(c.p->rxrf[1].rssi_offset, -167.5f);
    // lora_vs_gfsk_rssi_offset arrives unchanged, without the correction for gain and loss.
    EXPECT_FLOAT_EQ(c.p->rxrf[0].rssi_calib_offset, 1.5f);
    // The sniffer gets the same correction: -4 - 1.5 = -5.5.
    EXPECT_FLOAT_EQ(c.p->sniffer_rssi_offset, -5.5f);
    // This matches the sniffer's -5.5 with the fraction cut towards zero. Rounding away from zero
    // would give -6.
    EXPECT_EQ(c.p->lbt.rssi_offset, -5);
}

TEST(ConfApply, GainEntriesTheChipCannotTakeAreLeftOutAndTheStartGoesOn)
{
    /* A hole left by a file's entry beyond the calibration's: left out, the others close up. */
    ConfPtr c;
    sx1301_conf_calibrate(c.p, eeprom(true, true, {{0xD6, 14}, {0xA3, 27}, {0xB3, 20}, {0xC3, 24}}).data());
    sx1301_conf_parse(c.p, json::parse(R"({"SX1301_conf": {"tx_lut_5": {"mix_gain": 12, "rf_power": 25}}})"));
    // The calibration fills 0 to 3 and the file adds 5, so index 4 is the hole. Closing it up
    // leaves five entries, with the file's own at index 4.
    ASSERT_EQ(c.p->tx_gains.size, 5);
    EXPECT_EQ(c.p->tx_gains.lut[4].mix_gain, 12);
    EXPECT_EQ(c.p->tx_gains.lut[4].rf_power, 25);
    EXPECT_EQ(sx1301_conf_apply(c.p), 0);

    /* The calibration file fabricboot wrote from a zeroed EEPROM table (every mixer gain 0): the
     * daemon keeps its default table, as without the file, and starts. */
    ConfPtr z;
    // A gain byte of 0 lacks bit 7, so the calibration itself already falls back to the single
    // default entry.
    sx1301_conf_calibrate(z.p, eeprom(true, true, {{0x00, 0}}).data());
    ASSERT_EQ(z.p->tx_gains.size, 1);
    // The text is left open after radio_0 so that the loop can append sixteen gain objects. The
    // two braces added after it close SX1301_conf and the outer object.
    std::string file = R"({"SX1301_conf": {"radio_0": {"rssi_offset": -166, "enable": true, "freq": 867500000})";
    for (int n = 0; n < 16; n++)
        file += ", \"tx_lut_" + std::to_string(n) + R"(": {"dig_gain": 0, "pa_gain": 0, "mix_gain": 0, "rf_power": 0})";
    file += "}}";
    ASSERT_EQ(sx1301_conf_parse(z.p, json::parse(file)), 0);
    // Size 1 shows that the sixteen unusable entries neither replaced the default table nor
    // emptied it.
    ASSERT_EQ(z.p->tx_gains.size, 1);
    EXPECT_EQ(z.p->tx_gains.lut[0].mix_gain, 13) << "the default table";
    EXPECT_EQ(sx1301_conf_check(z.p), 0);
    EXPECT_EQ(sx1301_conf_apply(z.p), 0);
}

TEST(ConfCalibration, OffsetsThatAreNoCalibrationTakeTheDefaults)
{
    /* 3.4e38 dB fits a float and no receiver: the block is then no calibration, as an erased one. */
    for (float bad : {3.4e38f, -3.4e38f, 257.0f, std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::quiet_NaN()}) {
        // These are the byte positions of the offsets of radio 0, radio 1 and the sniffer. One bad
        // value discards the block as a whole, so the two good offsets beside it must give way to
        // the defaults too.
        for (int field : {20, 24, 28}) {
            // A new record each time makes sure that just one field is bad.
            std::vector<uint8_t> e = eeprom(true, true, {{0xD6, 14}});
            memcpy(&e[field], &bad, 4);
            ConfPtr c;
            EXPECT_EQ(sx1301_conf_calibrate(c.p, e.data()), 0);
            EXPECT_FLOAT_EQ(c.p->rxrf[0].rssi_offset, -166.0f) << bad << " at " << field;
            EXPECT_FLOAT_EQ(c.p->rxrf[1].rssi_offset, -166.0f) << bad << " at " << field;
            EXPECT_FLOAT_EQ(c.p->sniffer_rssi_offset, -4.0f) << bad << " at " << field;
        }
    }
}

/* The board's defaults and calibration, then an EU868 file and one more file with the change. */
const char *kCheckEu868 = R"({"SX1301_conf": {
  "radio_0": {"enable": true, "freq": 867500000, "tx_enable": true},
  "radio_1": {"enable": true, "freq": 868500000, "tx_enable": false},
  "chan_multiSF_0": {"enable": true, "radio": 1, "if": -400000},
  "chan_multiSF_1": {"enable": true, "radio": 1, "if": -200000},
  "chan_Lora_std": {"enable": true, "radio": 1, "if": -200000, "bandwidth": 250000, "spread_factor": 7},
  "chan_FSK": {"enable": true, "radio": 1, "if": 300000, "bandwidth": 125000, "datarate": 50000}}})";

// One row of the check table: a change laid over kCheckEu868 and the result that both check
// functions must give.
struct CheckCase {
    const char *name;
    // Files merge key by key, so a row names just what it alters. Setting freq on radio_1, for
    // example, leaves that radio enabled.
    const char *change;  // a second file
    int result;
};

// The LBT rows at the edge follow from 100 kHz steps counted from 863 MHz in 8 bits. 888599999 Hz
// is 25599999 above the start, which is 255 whole steps and still fits; 888600000 Hz makes 256 and
// does not. A TX bound of 0 means no bound on that side. Radio 0's frequency is checked even when
// the radio is disabled, radio 1's is not.
const CheckCase kCheckCases[] = {
    {"the EU868 plan starts", R"({})", 0},
    {"radio 0 disabled at 5 Hz divided by zero at the start",
     R"({"SX1301_conf": {"radio_0": {"enable": false, "freq": 5}}})", -1},
    {"radio 0 disabled at 863 MHz is fine", R"({"SX1301_conf": {"radio_0": {"enable": false, "freq": 863000000}}})", 0},
    {"an enabled radio at 5 Hz does not lock", R"({"SX1301_conf": {"radio_1": {"freq": 5}}})", -1},
    {"an enabled radio above the SX1257 band", R"({"SX1301_conf": {"radio_1": {"freq": 1020000001}}})", -1},
    {"a disabled radio 1 anywhere", R"({"SX1301_conf": {"radio_1": {"enable": false, "freq": 5},
        "chan_multiSF_0": {"radio": 0}, "chan_multiSF_1": {"radio": 0}, "chan_Lora_std": {"radio": 0},
        "chan_FSK": {"radio": 0}}})", 0},
    {"an FSK bit rate of 4294967295", R"({"SX1301_conf": {"chan_FSK": {"datarate": 4294967295}}})", -1},
    {"an IF offset beyond the chain's window", R"({"SX1301_conf": {"chan_multiSF_1": {"if": 400001}}})", -1},
    {"an IF offset of INT32_MAX does not wrap into the window",
     R"({"SX1301_conf": {"chan_multiSF_1": {"if": 2147483647}}})", -1},
    {"two TX radios", R"({"SX1301_conf": {"radio_1": {"tx_enable": true}}})", -1},
    {"a gain table with a hole closes up", R"({"SX1301_conf": {"tx_lut_3": {"mix_gain": 12}}})", 0},
    {"an inverted TX range", R"({"SX1301_conf": {"radio_0": {"tx_freq_min": 870000000, "tx_freq_max": 863000000}}})",
     -1},
    {"a TX range at 4294967295 Hz",
     R"({"SX1301_conf": {"radio_0": {"tx_freq_min": 4294967295, "tx_freq_max": 4294967295}}})", -1},
    {"a TX bound below the radio's band", R"({"SX1301_conf": {"radio_0": {"tx_freq_min": 1}}})", -1},
    {"a TX range of radio 1 outside its band", R"({"SX1301_conf": {"radio_1": {"tx_freq_max": 2000000000}}})", -1},
    {"a TX range bounded on one side", R"({"SX1301_conf": {"radio_0": {"tx_freq_min": 863000000,
        "tx_freq_max": 0}}})", 0},
    {"the EU868 TX range", R"({"SX1301_conf": {"radio_0": {"tx_freq_min": 863000000, "tx_freq_max": 870000000}}})",
     0},
    {"LBT on 868.1 and 868.3 MHz", R"({"SX1301_conf": {"lbt_cfg": {"enable": true, "rssi_target": -80,
        "chan_cfg": [{"freq_hz": 868100000, "scan_time_us": 128}, {"freq_hz": 868300000, "scan_time_us": 5000}]}}})", 0},
    {"an LBT channel at 0 Hz: no FPGA design", R"({"SX1301_conf": {"lbt_cfg": {"enable": true,
        "chan_cfg": [{"freq_hz": 0, "scan_time_us": 128}]}}})", -1},
    {"an LBT channel at 890 MHz beyond the 863 MHz design's 8-bit offset",
     R"({"SX1301_conf": {"lbt_cfg": {"enable": true, "chan_cfg": [{"freq_hz": 868100000, "scan_time_us": 128},
        {"freq_hz": 890000000, "scan_time_us": 128}]}}})", -1},
    {"the last channel the 863 MHz design reaches (888.5 MHz)",
     R"({"SX1301_conf": {"lbt_cfg": {"enable": true, "chan_cfg": [{"freq_hz": 868100000, "scan_time_us": 128},
        {"freq_hz": 888599999, "scan_time_us": 128}]}}})", 0},
    {"one hertz beyond it", R"({"SX1301_conf": {"lbt_cfg": {"enable": true, "chan_cfg": [
        {"freq_hz": 868100000, "scan_time_us": 128}, {"freq_hz": 888600000, "scan_time_us": 128}]}}})", -1},
    {"LBT channels disabled are not checked", R"({"SX1301_conf": {"lbt_cfg": {"enable": false,
        "chan_cfg": [{"freq_hz": 0, "scan_time_us": 128}]}}})", 0},
};

class ConfCheck : public ::testing::TestWithParam<CheckCase> {};

// Both parses must return 0, so a refusal has to come from the check and not from reading the
// file. sx1301_conf_check and core_check_configuration must then agree.
TEST_P(ConfCheck, RefusesWhatTheConcentratorWouldRefuse)
{
    const CheckCase &k = GetParam();
    ConfPtr c;
    // Gives the board two usable gain entries, at indexes 0 and 1. The row with tx_lut_3 relies on
    // this to have a hole at index 2.
    sx1301_conf_calibrate(c.p, eeprom(true, true, {{0xD6, 14}, {0xA3, 27}}).data());
    ASSERT_EQ(sx1301_conf_parse(c.p, json::parse(kCheckEu868)), 0);
    ASSERT_EQ(sx1301_conf_parse(c.p, json::parse(k.change)), 0);
    EXPECT_EQ(sx1301_conf_check(c.p), k.result);
    // The zeroed config leaves beacons disabled, so the radio configuration alone decides the
    // result. cfg only borrows the pointer, and c still frees it.
    config cfg = {};
    cfg.core = c.p;
    EXPECT_EQ(core_check_configuration(nullptr, &cfg), k.result);
}

// Same name rule as for the parser table: punctuation turns into underscores and the result must
// be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Table, ConfCheck, ::testing::ValuesIn(kCheckCases), [](const auto &info) {
    std::string n = info.param.name;
    for (auto &ch : n)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return n;
});

// The highest beacon frequency is the first plus (frequencies - 1) * step: 923300000 + 7 * 600000
// = 927500000 lies in the band. In 32 bits, 869525000 + 4294967295 would wrap to 869524999 and
// look valid, so the sum has to be made in a wider type.
TEST(ConfCheck, BeaconsLeaveOnlyOnFrequenciesOfTheTxRadio)
{
    ConfPtr c;
    sx1301_conf_calibrate(c.p, eeprom(true, true, {{0xD6, 14}}).data());
    ASSERT_EQ(sx1301_conf_parse(c.p, json::parse(kCheckEu868)), 0);
    config cfg = {};
    cfg.core = c.p;
    cfg.beacon.enable = true;
    cfg.beacon.period = 128;
    const struct {
        uint32_t frequency, frequencies, step;
        int result;
    } cases[] = {
        {869525000, 1, 0, 0},
        {923300000, 8, 600000, 0},
        {1019000000, 2, 1000000, 0},
        {1019000000, 3, 1000000, -1},          /* the third leaves the band */
        {869525000, 2, 4294967295u, -1},       /* wrapped, it would fall back into the band */
        {869525000, 4294967295u, 1000000, -1},
        {400000000, 1, 0, -1},
    };
    // Just the three beacon members change between rows, so a different result can only come from
    // them.
    for (const auto &k : cases) {
        cfg.beacon.frequency = k.frequency;
        cfg.beacon.frequencies = k.frequencies;
        cfg.beacon.frequency_step = k.step;
        EXPECT_EQ(core_check_configuration(nullptr, &cfg), k.result) << k.frequency << " " << k.frequencies;
    }
    // The refused 400 MHz of the last row is still set, so a 0 now shows that the enable flag
    // decides whether the beacon is looked at.
    cfg.beacon.enable = false;
    EXPECT_EQ(core_check_configuration(nullptr, &cfg), 0) << "disabled beacons are not checked";
}

TEST(ConfCheck, ALoraStandardChannelWithoutADataRateIsRefused)
{
    /* What a plan that named no data rate for a LoRa channel leaves (once written as spread_factor
     * -1 and read back as SF9): no file gives it, the reader writes the chip's own out. */
    ConfPtr c;
    sx1301_conf_calibrate(c.p, eeprom(true, true, {{0xD6, 14}}).data());
    ASSERT_EQ(sx1301_conf_parse(c.p, json::parse(kCheckEu868)), 0);
    // The unchanged plan has to pass first, so that the refusal below can be put down to the data
    // rate.
    ASSERT_EQ(sx1301_conf_check(c.p), 0);
    c.p->rxif[8].datarate = DR_UNDEFINED;
    EXPECT_EQ(sx1301_conf_check(c.p), -1);
    // The data rate stays undefined here. Just the enable flag changes, and the check must then
    // skip the chain.
    c.p->rxif[8].enable = false;
    EXPECT_EQ(sx1301_conf_check(c.p), 0) << "a disabled chain holds what it likes";
}

TEST(ConfCheck, TheStartRefusesWhatTheCheckRefusesBeforeTheHalSeesIt)
{
    ConfPtr c;
    sx1301_conf_calibrate(c.p, eeprom(true, true, {{0xD6, 14}}).data());
    ASSERT_EQ(sx1301_conf_parse(c.p, json::parse(kCheckEu868)), 0);
    // The reader accepts 5 Hz and returns 0, since judging the value is left to the check.
    ASSERT_EQ(sx1301_conf_parse(c.p, json::parse(R"({"SX1301_conf": {"radio_0": {"enable": false, "freq": 5}}})")), 0);
    config cfg = {};
    cfg.core = c.p;
    // Nothing but config is set in this core, so core_apply_configuration must refuse before it
    // needs any other part of it.
    core fake = {};
    fake.config = &cfg;
    EXPECT_EQ(core_apply_configuration(&fake), -1);
}

}  // namespace
