// The board-version text and the calibration object built from EEPROM images.
#include "board.h"
#include "fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace fabricboot;

// The texts under test are released with free(), so the default delete would not match.
struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

TEST(BoardFiles, FixturesGiveTheGoldenFiles)
{
    // Blank EEPROMs still describe what they hold: the board text and the calibration are printed
    // by -i and -c as for any board.
    for (const char *name : {"lumeo", "sedrin-b", "unknown-type", "blank-ff", "blank-00"}) {
        SCOPED_TRACE(name);
        auto image = fixture::eeprom(name);
        Text info(board_info_format(image.data()));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info.get(), fixture::read_text(std::string("golden/") + name + ".loraboard_version"));
        Text calib(calibration_to_json(image.data()));
        ASSERT_NE(calib, nullptr);
        // The JSON text has no final newline, while the golden file ends with one.
        EXPECT_EQ(std::string(calib.get()) + "\n",
                  fixture::read_text(std::string("golden/") + name + ".calib_rf.json"));
    }
}

TEST(BoardFiles, DefaultCalibrationGivesTheGoldenFile)
{
    Text calib(calibration_to_json(board_default_calibration));
    ASSERT_NE(calib, nullptr);
    EXPECT_EQ(std::string(calib.get()) + "\n", fixture::read_text("golden/default.calib_rf.json"));
}

TEST(BoardFiles, BoardVersionLines)
{
    // Byte 0 is the manufacturer, byte 1 the type, byte 2 the hardware version and bytes 3 to 5
    // the serial number; the rest is zero.
    uint8_t image[BOARD_EEPROM_SIZE] = {0x00, 0x05, 0x02, 0x12, 0x34, 0x56};
    Text info(board_info_format(image));
    EXPECT_STREQ(info.get(), "LORABOARD_MANUFACTURER=00\n"
                             "LORABOARD_TYPE=\"Sedrin 923 MHz 27 dBm rev B\"\n"
                             "LORABOARD_HWVERSION=02\nLORABOARD_SERIALNO=123456\n");
    // Code 200 has no name, so its number is printed instead. reset() frees the first text.
    image[1] = 200;
    info.reset(board_info_format(image));
    EXPECT_NE(strstr(info.get(), "LORABOARD_TYPE=\"Type 200\"\n"), nullptr);
}

// Goes through all 256 codes, named or not, with the other bytes at 0xEE.
TEST(BoardFiles, EveryBoardTypeFitsTheBoardVersionText)
{
    uint8_t image[BOARD_EEPROM_SIZE];
    memset(image, 0xEE, sizeof image);
    for (int code = 0; code < 256; code++) {
        image[BOARD_EEPROM_BOARD_TYPE] = uint8_t(code);
        Text info(board_info_format(image));
        EXPECT_NE(info, nullptr) << code;
    }
}

TEST(BoardFiles, CalibrationMembers)
{
    struct Case {
        uint8_t gains, power;
        int dig, pa, mix, rf_power;
    };
    // The gains byte holds mix in bits 4 to 7, pa in bits 2 and 3 and dig in bits 0 and 1: 0x9B is
    // 1001 10 11, so 9, 2 and 3. The power byte is signed, so 0xFE is -2 and 0x80 is -128.
    const Case cases[] = {
        {0x9B, 0x09, 3, 2, 9, 9},
        {0x9B, 0xFE, 3, 2, 9, -2},
        {0x7F, 0x1A, 3, 3, 7, 26}, // an entry never written is still written out
        {0x00, 0x80, 0, 0, 0, -128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.gains));
        uint8_t image[BOARD_EEPROM_SIZE];
        memcpy(image, board_default_calibration, sizeof image);
        // An entry takes two bytes, gains first and then power, so entry 5 starts 10 bytes in.
        image[BOARD_EEPROM_TX_GAINS + 2 * 5] = c.gains;
        image[BOARD_EEPROM_TX_GAINS + 2 * 5 + 1] = c.power;
        Text calib(calibration_to_json(image));
        ASSERT_NE(calib, nullptr);
        auto doc = nlohmann::json::parse(calib.get());
        const auto &lut = doc["SX1301_conf"]["tx_lut_5"];
        EXPECT_EQ(lut["dig_gain"], c.dig);
        EXPECT_EQ(lut["pa_gain"], c.pa);
        EXPECT_EQ(lut["mix_gain"], c.mix);
        EXPECT_EQ(lut["rf_power"], c.rf_power);
        // Sixteen gain entries and the two radios.
        EXPECT_EQ(doc["SX1301_conf"].size(), 18u);
    }
}

TEST(BoardFiles, OffsetsWithAndWithoutFraction)
{
    uint8_t image[BOARD_EEPROM_SIZE];
    memcpy(image, board_default_calibration, sizeof image);
    // -165.5 as a little-endian float, 0xC3258000: sign set, 2^7 times 1.29296875.
    const uint8_t minus_165_5[] = {0x00, 0x80, 0x25, 0xC3};
    memcpy(image + BOARD_EEPROM_RSSI_OFFSET_1, minus_165_5, 4);
    Text calib(calibration_to_json(image));
    ASSERT_NE(calib, nullptr);
    // The text is searched because a parsed document would hide the form: a whole offset prints as
    // -166, one with a fraction with six decimals. The newline in the pattern rules out a longer
    // number.
    EXPECT_NE(strstr(calib.get(), "\"rssi_offset\": -166\n"), nullptr);
    EXPECT_NE(strstr(calib.get(), "\"rssi_offset\": -165.500000\n"), nullptr);
}

TEST(BoardFiles, OffsetThatIsNotANumberIsWrittenAsNull)
{
    uint8_t image[BOARD_EEPROM_SIZE];
    memcpy(image, board_default_calibration, sizeof image);
    // 0x7FC00000 in little-endian order, a quiet NaN. JSON has no such number, so null has to
    // stand for it.
    const uint8_t quiet_nan[] = {0x00, 0x00, 0xC0, 0x7F};
    memcpy(image + BOARD_EEPROM_RSSI_OFFSET_0, quiet_nan, 4);
    // Stderr is captured to check that the conversion prints nothing about the NaN.
    testing::internal::CaptureStderr();
    Text calib(calibration_to_json(image));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(calib, nullptr);
    auto doc = nlohmann::json::parse(calib.get());
    EXPECT_TRUE(doc["SX1301_conf"]["radio_0"]["rssi_offset"].is_null());
    EXPECT_EQ(doc["SX1301_conf"]["radio_1"]["rssi_offset"], -166);
    EXPECT_FALSE(board_calibration_numbers(image));
    EXPECT_TRUE(board_calibration_numbers(board_default_calibration));
}

TEST(BoardFiles, OffsetsBeyondAnyReceiverAreNoCalibration)
{
    // The limit of 256 itself is in range, with either sign. The huge values are still finite, so
    // they pass as numbers and fail only the range test.
    const struct {
        float offset;
        bool in_range;
    } cases[] = {{-166.0f, true}, {256.0f, true}, {-256.0f, true}, {256.5f, false}, {3.4e38f, false},
                 {-3.4e38f, false}};
    for (const auto &k : cases) {
        for (size_t at : {BOARD_EEPROM_RSSI_OFFSET_0, BOARD_EEPROM_RSSI_OFFSET_1}) {
            uint8_t image[BOARD_EEPROM_SIZE];
            memcpy(image, board_default_calibration, sizeof image);
            // Copies the host's byte order, which has to be little-endian like the image.
            memcpy(image + at, &k.offset, 4);
            EXPECT_TRUE(board_calibration_numbers(image)) << k.offset;
            EXPECT_EQ(board_calibration_in_range(image), k.in_range) << k.offset << " at " << at;
        }
    }
}

TEST(BoardFiles, CalibrationWithoutTheGainTable)
{
    Text calib(calibration_to_json(board_default_calibration, false));
    ASSERT_NE(calib, nullptr);
    auto doc = nlohmann::json::parse(calib.get());
    EXPECT_EQ(doc["SX1301_conf"].size(), 2u) << calib.get();
    EXPECT_EQ(doc["SX1301_conf"]["radio_0"]["rssi_offset"], -166);
}

TEST(BoardFiles, MissingCalibrationAndDefaults)
{
    uint8_t image[BOARD_EEPROM_SIZE];
    memcpy(image, board_default_calibration, sizeof image);
    EXPECT_FALSE(board_calibration_missing(image));
    for (size_t offset : {BOARD_EEPROM_RSSI_OFFSET_0, BOARD_EEPROM_RSSI_OFFSET_1}) {
        for (uint8_t fill : {0x00, 0xFF}) {
            // A fresh copy each time keeps the other offset intact, so one blank offset is enough
            // to count as missing. Four 0x00 bytes read as 0.0, four 0xFF bytes as a NaN.
            uint8_t copy[BOARD_EEPROM_SIZE];
            memcpy(copy, image, sizeof copy);
            memset(copy + offset, fill, 4);
            EXPECT_TRUE(board_calibration_missing(copy)) << offset << " " << int(fill);
        }
    }
    for (int code = 0; code < 256; code++)
        EXPECT_EQ(board_has_default_calibration(uint8_t(code)),
                  code == 1 || code == 16 || code == 86 || code == 100);
}

TEST(BoardFiles, BoardTypes)
{
    const uint8_t codes[] = {0,  1,  2,  3,   4,   5,   6,   7,   8,   9,   16,  17,
                             18, 84, 85, 86, 100, 101, 102, 129, 137, 144, 145, 146};
    for (uint8_t code : codes) {
        EXPECT_NE(fabricboot::board_type_name(code), nullptr) << int(code);
        // Codes 16 to 18 are class 1, codes 0 and 4 class 0; the rest fall into class 2, as does
        // the unnamed code 10 below.
        int expected = (code >= 16 && code <= 18) ? 1 : (code == 0 || code == 4) ? 0 : 2;
        EXPECT_EQ(board_type_class(code), expected) << int(code);
    }
    EXPECT_EQ(fabricboot::board_type_name(10), nullptr);
    EXPECT_EQ(board_type_class(10), 2);
    EXPECT_EQ(fabricboot::board_type_name(255), nullptr);
}

} // namespace
