// The 64-byte board EEPROM record: decoding, blocks, the daemon's corrections and the names.
#include "board_eeprom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {

using Image = std::array<uint8_t, BOARD_EEPROM_SIZE>;

// A calibrated Lumeo board as it leaves the factory.
const Image kLumeo = {
    0x00, 0x10, 0x02, 0x12, 0x34, 0x56,                         // Varnex, type 16, hw 2, serial
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, // reserved
    0x18, 0xFC, 0xFF, 0xFF,                                     // frequency offset -1000 Hz
    0x00, 0x00, 0x26, 0xC3,                                     // radio 0: -166.0 dB
    0x00, 0x80, 0x25, 0xC3,                                     // radio 1: -165.5 dB
    0x00, 0x00, 0x06, 0xC3,                                     // sniffer: -134.0 dB
    0x87, 0xFE, 0x97, 0x00, 0xA7, 0x01, 0xB7, 0x03,             // gains 0..3
    0xD7, 0x07, 0x9B, 0x09, 0xAB, 0x0B, 0xBB, 0x0D,             // gains 4..7
    0xDB, 0x10, 0x9F, 0x12, 0xAF, 0x14, 0xBF, 0x16,             // gains 8..11
    0xCF, 0x18, 0xDF, 0x19, 0x7F, 0x1A, 0xFF, 0xFF,             // gains 12..15 (14 unwritten)
};

TEST(BoardEeprom, DecodesEveryField)
{
    board_record rec;
    board_eeprom_decode(kLumeo.data(), &rec);
    EXPECT_EQ(rec.manufacturer, 0);
    EXPECT_EQ(rec.board_type, 16);
    EXPECT_EQ(rec.hw_version, 2);
    // The serial number is stored most significant byte first (12 34 56 gives 0x123456), whereas
    // the offsets after it are least significant byte first: 18 FC FF FF is 0xFFFFFC18, which is
    // -1000 only when read as signed.
    EXPECT_EQ(rec.serial_number, 0x123456u);
    EXPECT_EQ(rec.freq_offset, -1000);
    // The offsets are 32-bit IEEE floats: 00 00 26 C3 is 0xC3260000, or -166.0. Halves and whole
    // numbers of this size have exact float values, so plain equality is enough here.
    EXPECT_EQ(rec.rssi_offset[0], -166.0f);
    EXPECT_EQ(rec.rssi_offset[1], -165.5f);
    EXPECT_EQ(rec.sniffer_rssi_offset, -134.0f);
    EXPECT_TRUE(rec.header_valid);
    EXPECT_TRUE(rec.offsets_valid);
    EXPECT_TRUE(rec.tx_gains_valid);

    struct Gain {
        int dig, pa, mix, power;
        // Says whether the entry counts as written. An entry that does not is still decoded, so
        // its other fields are compared as well.
        bool written;
    };
    // The first byte of an entry holds the mixer gain in its high nibble, the PA gain in bits 2-3
    // and the digital gain in bits 0-1: 0x9B gives 9, 2 and 3. The second byte is a signed power,
    // so 0xFE is -2. Entry 14 (0x7F) is the one flagged as unwritten, while entry 15, all ones,
    // still counts as written.
    const Gain expected[BOARD_EEPROM_TX_GAIN_NB] = {
        {3, 1, 8, -2, true},  {3, 1, 9, 0, true},   {3, 1, 10, 1, true},  {3, 1, 11, 3, true},
        {3, 1, 13, 7, true},  {3, 2, 9, 9, true},   {3, 2, 10, 11, true}, {3, 2, 11, 13, true},
        {3, 2, 13, 16, true}, {3, 3, 9, 18, true},  {3, 3, 10, 20, true}, {3, 3, 11, 22, true},
        {3, 3, 12, 24, true}, {3, 3, 13, 25, true}, {3, 3, 7, 26, false}, {3, 3, 15, -1, true},
    };
    for (size_t i = 0; i < BOARD_EEPROM_TX_GAIN_NB; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rec.tx_gain[i].dig_gain, expected[i].dig);
        EXPECT_EQ(rec.tx_gain[i].pa_gain, expected[i].pa);
        EXPECT_EQ(rec.tx_gain[i].mix_gain, expected[i].mix);
        EXPECT_EQ(rec.tx_gain[i].rf_power, expected[i].power);
        EXPECT_EQ(rec.tx_gain[i].written, expected[i].written);
    }
}

TEST(BoardEeprom, BlocksOfOnlyZerosOrOnlyOnesHoldNothing)
{
    struct Case {
        // The fill covers bytes from `from` up to but not including `to`; the three flags are the
        // validity expected afterwards.
        size_t from, to;
        uint8_t fill;
        bool header, offsets, gains;
    };
    // Blocks are judged separately: header 0..5, offsets 16..31, gains 32..63. Blanking one must
    // leave the other two valid.
    const Case cases[] = {
        {0, 6, 0x00, false, true, true},
        {0, 6, 0xFF, false, true, true},
        {16, 32, 0xFF, true, false, true},
        {16, 32, 0x00, true, false, true},
        {32, 64, 0x00, true, true, false},
        {0, 64, 0xFF, false, false, false},
        {6, 16, 0x00, true, true, true}, // the reserved bytes belong to no block
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << ".." << c.to << " = " << int(c.fill));
        Image image = kLumeo;
        std::fill(image.begin() + c.from, image.begin() + c.to, c.fill);
        board_record rec;
        board_eeprom_decode(image.data(), &rec);
        EXPECT_EQ(rec.header_valid, c.header);
        EXPECT_EQ(rec.offsets_valid, c.offsets);
        EXPECT_EQ(rec.tx_gains_valid, c.gains);
    }
    // Both byte values occur in empty blocks, but a block is empty only if all its bytes are the
    // same one. A test of each byte alone would wrongly accept this pair.
    const uint8_t mixed[] = {0x00, 0xFF};
    EXPECT_FALSE(board_eeprom_block_empty(mixed, sizeof mixed));
}

// Decoding fills the fields even when the blocks count as empty, so a reader has to look at the
// validity flags before using the values.
TEST(BoardEeprom, AllOnesDecodesToNotANumber)
{
    Image blank;
    blank.fill(0xFF);
    board_record rec;
    board_eeprom_decode(blank.data(), &rec);
    // 0xFFFFFFFF is a NaN, which compares unequal even to itself, so only isnan can check it.
    EXPECT_TRUE(std::isnan(rec.rssi_offset[0]));
    EXPECT_TRUE(std::isnan(rec.rssi_offset[1]));
    EXPECT_EQ(rec.tx_gain[0].dig_gain, 3);
    EXPECT_EQ(rec.tx_gain[0].pa_gain, 3);
    EXPECT_EQ(rec.tx_gain[0].mix_gain, 15);
    EXPECT_EQ(rec.tx_gain[0].rf_power, -1);
}

// Stores the float least significant byte first, as the record does, whatever the byte order of
// the host: -134.0 is 0xC3060000 and goes in as 00 00 06 C3.
void set_float(Image &image, size_t offset, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (size_t i = 0; i < 4; i++)
        image[offset + i] = uint8_t(bits >> (8 * i));
}

TEST(BoardEeprom, CorrectionMovesOldSnifferOffsets)
{
    // Values below -69.5 are raised by 139 dB, so -134 becomes 5. The pair -69.5 and -69.6 pins
    // the limit: the first stays, the second becomes 69.4.
    const struct {
        float stored, read;
    } cases[] = {{-134.0f, 5.0f}, {-69.5f, -69.5f}, {-69.6f, -69.6f + 139.0f}, {-4.0f, -4.0f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        Image image = kLumeo;
        set_float(image, BOARD_EEPROM_SNIFFER_OFFSET, c.stored);
        board_eeprom_correct(image.data());
        EXPECT_FLOAT_EQ(board_eeprom_float(image.data(), BOARD_EEPROM_SNIFFER_OFFSET), c.read);
        // The comparison stops at the sniffer offset because the same call also sorts the gains
        // behind it, where the last entry of this image, at -1 dBm, would move forward.
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + BOARD_EEPROM_SNIFFER_OFFSET,
                               kLumeo.begin()));
    }
}

TEST(BoardEeprom, CorrectionOrdersGainsByPower)
{
    Image image{};
    // Powers 27, 14, -3 and -1 dBm, out of order; the other twelve entries get 30. Sorted as
    // unsigned bytes, 0xFD and 0xFF would wrongly land at the end.
    const uint8_t entries[][2] = {{0x9B, 27}, {0xAB, 14}, {0xBB, 0xFD}, {0xFF, 0xFF}};
    for (size_t i = 0; i < BOARD_EEPROM_TX_GAIN_NB; i++) {
        image[BOARD_EEPROM_TX_GAINS + 2 * i] = i < 4 ? entries[i][0] : 0xCF;
        image[BOARD_EEPROM_TX_GAINS + 2 * i + 1] = i < 4 ? entries[i][1] : 30;
    }
    board_eeprom_correct(image.data());
    const int8_t powers[] = {-3, -1, 14, 27};
    // Each gain byte has to travel with its power: 0xBB came with -3, so it is now first.
    const uint8_t gains[] = {0xBB, 0xFF, 0xAB, 0x9B};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(int8_t(image[BOARD_EEPROM_TX_GAINS + 2 * i + 1]), powers[i]);
        EXPECT_EQ(image[BOARD_EEPROM_TX_GAINS + 2 * i], gains[i]);
    }
    EXPECT_EQ(image[BOARD_EEPROM_TX_GAINS + 2 * 15 + 1], 30);
}

TEST(BoardEeprom, Names)
{
    EXPECT_STREQ(board_manufacturer_name(0), "Varnex");
    EXPECT_STREQ(board_manufacturer_name(1), "Unknown");
    EXPECT_STREQ(board_type_name(16), "Caldro Lumeo 868 MHz");
    EXPECT_STREQ(board_type_name(17), "Caldro Lumeo 915 MHz");
    // The known types are not contiguous: 18 follows two known ones and is unknown, yet 102 has a
    // name. Unknown numbers yield a string, not null.
    EXPECT_STREQ(board_type_name(18), "Unknown");
    EXPECT_STREQ(board_type_name(102), "Caldro Lumeo Vanta 923 MHz");
    EXPECT_STREQ(board_type_name(255), "Unknown");
}

} // namespace
