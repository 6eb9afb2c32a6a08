// The calibration files fabricboot writes, read back by radiod-vnta's "SX1301_conf" reader as one
// of its configuration files: every offset and gain entry arrives as the board EEPROM holds it.
#include "board.h"
#include "fixture.h"

#include <sx1301_conf.h>

#include <gtest/gtest.h>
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
        ASSERT_EQ(conf->tx_gains.size, BOARD_EEPROM_TX_GAIN_NB);
        for (size_t i = 0; i < BOARD_EEPROM_TX_GAIN_NB; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(conf->tx_gains.lut[i].dig_gain, rec.tx_gain[i].dig_gain);
            EXPECT_EQ(conf->tx_gains.lut[i].pa_gain, rec.tx_gain[i].pa_gain);
            EXPECT_EQ(conf->tx_gains.lut[i].mix_gain, rec.tx_gain[i].mix_gain);
            EXPECT_EQ(conf->tx_gains.lut[i].rf_power, rec.tx_gain[i].rf_power);
        }
        sx1301_conf_free(conf);
    }
}

} // namespace
