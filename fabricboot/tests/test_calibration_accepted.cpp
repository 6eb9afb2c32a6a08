// The calibration files fabricboot writes, read back by radiod-vnta's "SX1301_conf" reader as one
// of its configuration files: every offset arrives as the board EEPROM holds it, and every gain
// entry the concentrator takes (a written one, mixer gain 8 to 15), in order; an entry it cannot
// take is left out by the reader, as when radiod reads the EEPROM itself.
#include "board.h"
#include "fixture.h"

#include <sx1301_conf.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace {

TEST(CalibrationAccepted, RadiodReadsEveryValue)
{
    const struct {
        const char *golden;
        std::array<uint8_t, BOARD_EEPROM_SIZE> image;
    } cases[] = {
        {"lumeo", fixture::eeprom("lumeo")},
        {"sedrin-b", fixture::eeprom("sedrin-b")},
        {"unknown-type", fixture::eeprom("unknown-type")},
        {"default", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.golden);
        const uint8_t *image = c.image[1] ? c.image.data() : fabricboot::board_default_calibration;
        board_record rec;
        board_eeprom_decode(image, &rec);

        auto root = nlohmann::ordered_json::parse(
            fixture::read_text(std::string("golden/") + c.golden + ".calib_rf.json"));
        core_config *conf = sx1301_conf_new();
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(sx1301_conf_parse(conf, root), 0);
        EXPECT_FLOAT_EQ(conf->rxrf[0].rssi_offset, rec.rssi_offset[0]);
        EXPECT_FLOAT_EQ(conf->rxrf[1].rssi_offset, rec.rssi_offset[1]);
        std::vector<board_tx_gain> taken;
        for (const board_tx_gain &g : rec.tx_gain)
            if (g.written)
                taken.push_back(g);
        ASSERT_EQ(conf->tx_gains.size, taken.size());
        for (size_t i = 0; i < taken.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(conf->tx_gains.lut[i].dig_gain, taken[i].dig_gain);
            EXPECT_EQ(conf->tx_gains.lut[i].pa_gain, taken[i].pa_gain);
            EXPECT_EQ(conf->tx_gains.lut[i].mix_gain, taken[i].mix_gain);
            EXPECT_EQ(conf->tx_gains.lut[i].rf_power, taken[i].rf_power);
        }
        sx1301_conf_free(conf);
    }
}

TEST(CalibrationAccepted, AZeroedTableIsLeftOutAndRadiodKeepsItsOwn)
{
    /* The board's table reads all 0x00: fabricboot writes the offsets alone, and radiod's table (its
     * default, or the board's) stays what it was. */
    const auto image = fixture::eeprom("lumeo-zeroed-tx");
    board_record rec;
    board_eeprom_decode(image.data(), &rec);
    EXPECT_FALSE(board_eeprom_tx_gains_usable(&rec));
    char *text = fabricboot::calibration_to_json(image.data(), false);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text) + "\n", fixture::read_text("golden/lumeo-zeroed-tx.calib_rf.json"));
    core_config *conf = sx1301_conf_new();
    ASSERT_NE(conf, nullptr);
    conf->tx_gains.size = 1;
    conf->tx_gains.lut[0].mix_gain = 13;
    EXPECT_EQ(sx1301_conf_parse(conf, nlohmann::ordered_json::parse(text)), 0);
    EXPECT_FLOAT_EQ(conf->rxrf[0].rssi_offset, -166.0f);
    EXPECT_EQ(conf->tx_gains.size, 1);
    EXPECT_EQ(conf->tx_gains.lut[0].mix_gain, 13);
    sx1301_conf_free(conf);
    free(text);
}

} // namespace
