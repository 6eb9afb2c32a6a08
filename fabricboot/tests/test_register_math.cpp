// Values computed before anything goes on the wire: notch settings, radio frequency words,
// register descriptors, and the calls refused without touching the hardware.
#include "fpga.h"
#include "radio.h"
#include "sx1301.h"

#include <gtest/gtest.h>

namespace {

using namespace fabricboot;

TEST(RegisterMath, NotchOffsets)
{
    const struct {
        uint32_t notch;
        uint8_t offset;
    } cases[] = {{125999, 60}, {250001, 60}, {0, 60}, {129000, 60}, {126000, 62}, {250000, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(fpga_notch_offset(c.notch), c.offset) << c.notch;
}

TEST(RegisterMath, RadioFrequencyWords)
{
    const struct {
        int type;
        uint32_t freq;
        uint8_t word[3];
    } cases[] = {
        {kRadioSx1257, 868100000, {0xD9, 0x06, 0x66}},
        {kRadioSx1257, 868000000, {0xD9, 0x00, 0x00}},
        {kRadioSx1255, 433000000, {0xD8, 0x80, 0x00}},
    };
    for (const auto &c : cases) {
        uint8_t word[3] = {0, 0, 0};
        ASSERT_TRUE(sx125x_freq_word(c.type, c.freq, word));
        EXPECT_EQ(word[0], c.word[0]) << c.freq;
        EXPECT_EQ(word[1], c.word[1]) << c.freq;
        EXPECT_EQ(word[2], c.word[2]) << c.freq;
    }
    uint8_t word[3];
    EXPECT_FALSE(sx125x_freq_word(3, 868100000, word));
}

TEST(RegisterMath, Sx1301Descriptors)
{
    const lgw_reg *version = sx1301_register(2);
    ASSERT_NE(version, nullptr);
    EXPECT_TRUE(version->read_only);
    EXPECT_EQ(version->dflt, 103);
    ASSERT_NE(sx1301_register(178), nullptr);
    EXPECT_EQ(sx1301_register(178)->page, 0);
    ASSERT_NE(sx1301_register(187), nullptr);
    EXPECT_EQ(sx1301_register(187)->page, 1);
    EXPECT_TRUE(sx1301_register(187)->sign);
    EXPECT_EQ(sx1301_register(326), nullptr);
    EXPECT_EQ(sx1301_register(-1), nullptr);
}

TEST(RegisterMath, RadioRegistersOutOfRangeAreSkipped)
{
    // No link is open: a call that went to the bridge would fail with -1. A write that is skipped
    // answers with the radio it was given, a read with 0 and the value left alone.
    const struct {
        int radio;
        uint8_t reg;
    } cases[] = {{2, 0x10}, {3, 0x00}, {0, 127}, {1, 200}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.radio << " " << int(c.reg));
        EXPECT_EQ(sx125x_write(c.radio, c.reg, 1), c.radio);
        uint8_t value = 0xA5;
        EXPECT_EQ(sx125x_read(c.radio, c.reg, &value), 0);
        EXPECT_EQ(value, 0xA5);
    }
}

TEST(RegisterMath, RefusedWithoutTouchingTheHardware)
{
    // No link is open in this process: anything that would reach the board fails, and the calls
    // below must fail before they try.
    EXPECT_EQ(sx127x_setup(868100000, kSnifferFsk, 21, 0), -1);
    EXPECT_EQ(sx127x_setup(868100000, 0x10, 5, 0), -1);
    EXPECT_EQ(sx127x_reset(5), -1);
    EXPECT_EQ(fpga_reg_write(kFpgaRegFeatures, 1), -1);
    EXPECT_EQ(fpga_reg_write(38, 0), -1);
    EXPECT_EQ(reg_write(2, 0), -1);
    EXPECT_FALSE(fpga_version_supported(32));
    EXPECT_TRUE(fpga_version_supported(31));
    EXPECT_TRUE(fpga_version_supported(33));
    EXPECT_EQ(fpga_program(nullptr, 10), -1);
    uint8_t byte = 0;
    EXPECT_EQ(fpga_program(&byte, 0), -1);
}

} // namespace
