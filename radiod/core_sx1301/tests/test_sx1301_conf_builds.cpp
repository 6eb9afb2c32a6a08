// Both small-cell builds read "SX1301_conf" the same way: this source is linked once with
// radiod-null's back-end and once with radiod-vnta's, and each must turn the same two files into
// the record written out in fixtures/sx1301_conf_parsed.json.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "config.h"
#include "core_config.h"

using json = nlohmann::ordered_json;

namespace {

// The type and the calibration offset have no key in the JSON reader; comparing them too shows
// whether a build starts from other defaults.
json rxrf_json(const rxrf_config &r)
{
    return {{"enable", r.enable},       {"freq_hz", r.freq_hz},     {"rssi_offset", r.rssi_offset},
            {"rssi_calib_offset", r.rssi_calib_offset}, {"type", r.type}, {"tx_enable", r.tx_enable},
            {"tx_notch_freq", r.tx_notch_freq}};
}

// The sync word fields are not read from the files either, so they should still hold what the new
// record gave them.
json rxif_json(const rxif_config &r)
{
    return {{"enable", r.enable},       {"rf_chain", r.rf_chain},   {"freq_hz", r.freq_hz},
            {"bandwidth", r.bandwidth}, {"datarate", r.datarate},   {"sync_word_size", r.sync_word_size},
            {"sync_word", r.sync_word}, {"invert_polarity", r.invert_polarity}};
}

// Every member of the record but the file list.
json record_json(const core_config &c)
{
    // ordered_json compares objects in insertion order, so the keys here must be added in the same
    // order as in the fixture.
    json out;
    out["antenna_gain"] = c.antenna_gain;
    out["insertion_loss"] = c.insertion_loss;
    out["lora_vs_gfsk_rssi_offset"] = c.lora_vs_gfsk_rssi_offset;
    out["board"] = {{"lorawan_public", c.board.lorawan_public}, {"clksrc", c.board.clksrc}};
    // All slots are dumped, not just the first nb_channel, so values left in unused slots are
    // compared as well.
    json channels = json::array();
    for (const auto &ch : c.lbt.channels)
        channels.push_back({{"freq_hz", ch.freq_hz}, {"scan_time_us", ch.scan_time_us}});
    out["lbt"] = {{"enable", c.lbt.enable},         {"rssi_target", c.lbt.rssi_target},
                  {"nb_channel", c.lbt.nb_channel}, {"channels", channels},
                  {"rssi_offset", c.lbt.rssi_offset}};
    // Each entry becomes a flat array of seven numbers; their order is spelled out in the key
    // under which the table is stored.
    json lut = json::array();
    for (const auto &e : c.tx_gains.lut)
        lut.push_back({e.dig_gain, e.pa_gain, e.dac_gain, e.mix_gain, e.rf_power, e.offset_i, e.offset_q});
    out["tx_gains"] = {{"size", c.tx_gains.size}, {"lut [dig, pa, dac, mix, rf_power, offset_i, offset_q]", lut}};
    for (const auto &r : c.rxrf)
        out["rxrf"].push_back(rxrf_json(r));
    for (const auto &r : c.rxif)
        out["rxif"].push_back(rxif_json(r));
    for (const auto &r : c.rfchains)
        out["rfchains"].push_back({{"tx_freq_min", r.tx_freq_min}, {"tx_freq_max", r.tx_freq_max}});
    out["sniffer_rssi_offset"] = c.sniffer_rssi_offset;
    return out;
}

// Both files go into one record, the second over the first, so the test covers the merging of
// files as well as the reading of each.
TEST(Sx1301ConfOfThisBuild, TwoFilesGiveTheRecordBothBuildsShare)
{
    config *cfg = config_init();
    ASSERT_NE(nullptr, cfg);
    for (const char *name : {"sx1301_conf_first.json", "sx1301_conf_second.json"})
        ASSERT_EQ(0, config_parse_file_into(nullptr, cfg, (std::string(FIXTURE_DIR "/") + name).c_str())) << name;
    std::ifstream in(FIXTURE_DIR "/sx1301_conf_parsed.json");
    // Reports an absent fixture as a plain test failure before the JSON parser throws on it.
    ASSERT_TRUE(in.good());
    const json expected = json::parse(in);
    // The values are copied into JSON first, because config_destroy ends the life of the record.
    const json parsed = record_json(*cfg->core);
    config_destroy(cfg);
    EXPECT_EQ(expected, parsed) << "parsed:\n" << parsed.dump(2);
}

}  // namespace
