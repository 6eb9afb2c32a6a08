/* A commit's rewrite of "SX1301_array_conf": the managed keys change, the rest of the file stays. */
#include "brevan_write.h"

#include "brevan_conf.h"
#include "hal_convert.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Parses a small board configuration, edits the resulting struct, writes it back over the JSON
// with brevan_write_boards and checks what changed and what stayed. The fixture keeps both sides:
// original is the JSON as read, clone the parsed struct that the tests edit. The two round-trip
// tests write into a copy of original, which leaves the first JSON as a reference, and then parse
// the copy into a second core_config to see what a restart would read.
const char *const kFirstFile = R"({
  "SX1301_array_conf": [{
    "loramac_public": true, "board_rx_freq": 868500000, "board_rx_bw": 4000000,
    "aes_key": "00112233445566778899AABBCCDDEEFF", "fine_timestamp_decrypt_enable": true,
    "rf_chain_conf": [
      {"rx_enable": true, "tx_enable": true, "antenna_gain": 3, "insertion_loss": 1, "rssi_offset": -160.5,
       "tx_freq_min": 863000000, "tx_freq_max": 870000000,
       "tx_lut": [{"rf_power": 10, "fpga_dig_gain": 2}, {"rf_power": 14, "fpga_dig_gain": 3}]},
      {"rx_enable": false, "tx_enable": false}
    ],
    "SX1301_conf": [{"chip_rf_chain": 0, "chip_center_freq": 868200000,
                     "chan_multiSF_0": {"enable": true, "chan_rx_freq": 868100000, "spread_factor": "7-12"}}],
    "lbt_conf": {"enable": true, "rssi_target": -80,
                 "chan_cfg": [{"freq_hz": 868100000, "scan_time_us": 128, "transmit_time_ms": 4000}]}
  }],
  "gateway_conf": {"gwid": "AA555A0000000000"},
  "api": {"uplink": ["ipc:///tmp/up"]}
})";

class BrevanWrite : public ::testing::Test {
protected:
    void SetUp() override
    {
        original = config_json::parse(kFirstFile);
        clone = brevan_conf_new();
        clone->nb_boards = 1;
        // A failed assertion here makes gtest skip the test body but still call TearDown, which
        // frees clone.
        ASSERT_EQ(brevan_conf_parse(clone, original), 0);
        // The correction comes before the edits, so the struct can differ from the file where
        // nobody edited it. This is why KeepsWhatTheEditsDoNotManage expects the rssi_offset of
        // the file, -160.5.
        brevan_conf_correct(clone);
        ASSERT_EQ(clone->nb_boards_enabled, 1u);
    }
    void TearDown() override { brevan_conf_free(clone); }

    config_json original;
    core_config *clone = nullptr;
};

TEST_F(BrevanWrite, KeepsWhatTheEditsDoNotManage)
{
    brevan_board &b = clone->boards[0];
    b.rfchains[0].tx_freq_max = 869000000;
    // The index picks the JSON key: 1 is written as chan_multiSF_1, 8 as chan_LoRa_std and 9 as
    // chan_FSK. The third value is a spreading factor mask for LoRa, here written as "7-9", and a
    // bit rate for FSK.
    b.chips[0].chans[1] = {true, 868300000, sf_range_to_mask(7, 9), BW_125KHZ};
    b.chips[0].chans[9] = {true, 868800000, 50000, BW_125KHZ};
    b.lbt.enable = false;
    config_json doc = original;
    brevan_write_boards(clone, doc);

    const config_json &board = doc["SX1301_array_conf"][0];
    EXPECT_EQ(board["aes_key"], "00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(board["fine_timestamp_decrypt_enable"], true);
    EXPECT_EQ(board["rf_chain_conf"][0]["tx_lut"], original["SX1301_array_conf"][0]["rf_chain_conf"][0]["tx_lut"]);
    EXPECT_EQ(board["rf_chain_conf"][0]["rssi_offset"], -160.5) << "never the corrected value";
    EXPECT_EQ(board["rf_chain_conf"][0]["tx_freq_max"], 869000000u);
    EXPECT_EQ(board["SX1301_conf"][0]["chan_multiSF_1"]["spread_factor"], "7-9");
    EXPECT_EQ(board["SX1301_conf"][0]["chan_FSK"]["bit_rate"], 50000u);
    // The struct holds the enum BW_125KHZ, while the file gets the bandwidth in Hz.
    EXPECT_EQ(board["SX1301_conf"][0]["chan_FSK"]["bandwidth"], 125000);
    EXPECT_EQ(board["lbt_conf"]["enable"], false) << "a disabled LBT says so in the kept object";
    EXPECT_EQ(doc["gateway_conf"]["gwid"], "AA555A0000000000");
    EXPECT_EQ(doc["api"], original["api"]);

    // The daemon started on the rewritten file reads the edited plan and the same calibration.
    core_config *again = brevan_conf_new();
    again->nb_boards = 1;
    ASSERT_EQ(brevan_conf_parse(again, doc), 0);
    EXPECT_EQ(again->boards[0].rfchains[0].tx_freq_max, 869000000u);
    EXPECT_EQ(again->boards[0].chips[0].chans[1].modrate, sf_range_to_mask(7, 9));
    // The struct has no edit of the gain table, so both of its entries must come through the
    // rewrite and be read again.
    EXPECT_EQ(again->boards[0].board.rf_chain[0].tx_lut_size, 2);
    // Index 15 is the last of the 16 key bytes, which shows that the string was read back to its
    // end.
    EXPECT_EQ(again->boards[0].board.fts_aes_key[15], 0xFF);
    EXPECT_FALSE(again->boards[0].lbt.enable);
    brevan_conf_free(again);
}

TEST_F(BrevanWrite, ChannelsOnTheHalsDefaultRatesReadBackTheSame)
{
    // Enabled without a spreading factor, a bandwidth or a bit rate: the HAL's defaults, which a
    // commit must not write as values (-1) the restart refuses.
    brevan_board &b = clone->boards[0];
    // A modrate of 0 and BW_UNDEFINED stand for "not given". The multi-SF channel keeps a real
    // bandwidth, so only its spreading factor is left open.
    b.chips[0].chans[1] = {true, 868300000, 0, BW_125KHZ};
    b.chips[0].chans[8] = {true, 868500000, 0, BW_UNDEFINED};
    b.chips[0].chans[9] = {true, 868800000, 0, BW_UNDEFINED};
    config_json doc = original;
    brevan_write_boards(clone, doc);
    const config_json &chip = doc["SX1301_array_conf"][0]["SX1301_conf"][0];
    // The default is expressed by leaving the key out, so its absence is checked rather than some
    // value. The dump shows the channel when the check fails.
    EXPECT_FALSE(chip["chan_multiSF_1"].contains("spread_factor")) << chip["chan_multiSF_1"].dump();
    EXPECT_FALSE(chip["chan_LoRa_std"].contains("bandwidth")) << chip["chan_LoRa_std"].dump();
    EXPECT_FALSE(chip["chan_LoRa_std"].contains("spread_factor")) << chip["chan_LoRa_std"].dump();

    core_config *again = brevan_conf_new();
    again->nb_boards = 1;
    // Going through dump() and parse() reads the document from text, as a restart would, instead
    // of reusing the JSON values in memory.
    ASSERT_EQ(brevan_conf_parse(again, config_json::parse(doc.dump())), 0);
    for (size_t k : {1, 8, 9}) {
        SCOPED_TRACE(k);
        const channel_conf &ch = again->boards[0].chips[0].chans[k];
        EXPECT_TRUE(ch.enable);
        EXPECT_EQ(ch.modrate, 0u);
        // The expected bandwidth comes from the edited struct: BW_125KHZ for channel 1 and
        // BW_UNDEFINED for 8 and 9.
        EXPECT_EQ(ch.bandwidth, b.chips[0].chans[k].bandwidth);
    }
    brevan_conf_free(again);
}

TEST_F(BrevanWrite, ADocumentOfAnotherShapeIsRefused)
{
    // The boards are an object here where an array is expected. The JSON library reports such a
    // mismatch with type_error, which has to reach the caller.
    config_json doc = config_json::parse(R"({"SX1301_array_conf": {"board_rx_freq": 1}})");
    EXPECT_THROW(brevan_write_boards(clone, doc), config_json::type_error);
}

} // namespace
