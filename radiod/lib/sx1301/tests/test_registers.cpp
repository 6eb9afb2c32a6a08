// The SX1301 register layer against the virtual board: field packing as the chip sees it, page
// switching only when needed, and the refusals that never reach the wire.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "loragw_reg.h"
#include "vboard_client.h"

namespace vb = vboard_client;

namespace {

// Reads a byte from the virtual chip by page and address without going through the register layer,
// so a packing error that reg_write and reg_read share cannot hide.
int peek(int page, int address)
{
    return std::stoi(vb::command("sx1301 peek " + std::to_string(page) + " " + std::to_string(address)));
}

// A name the board does not report reads as 0, so a misspelt counter would look like one that
// never moves.
unsigned long chip_counter(const char *name)
{
    return vb::state("sx1301").value(name, 0ul);
}

// One connection serves the whole suite; the soft reset before each test brings back the default
// registers and page 0, so tests do not depend on their order.
class RegisterLayer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(concentrator_connect(false, 0), 0); }
    static void TearDownTestSuite() { concentrator_disconnect(); }
    void SetUp() override { ASSERT_EQ(concentrator_soft_reset(), 0); }
};

// Has a suite of its own because the RegisterLayer fixture would open the connection that must be
// absent here.
TEST(RegisterLayerUnconnected, RefusesEveryAccess)
{
    vb::LogCapture log;
    int32_t v = 0;
    uint8_t b[2] = {0};
    EXPECT_EQ(reg_write(92, 1), -1);
    EXPECT_EQ(reg_read(92, &v), -1);
    EXPECT_EQ(reg_write_burst(10, b, 2), -1);
    EXPECT_EQ(concentrator_soft_reset(), -1);
    const std::string text = log.text();
    EXPECT_NE(text.find("CONCENTRATOR UNCONNECTED"), std::string::npos) << text;
}

TEST_F(RegisterLayer, Signed13BitFieldGoesOutLeastSignificantByteFirst)
{
    ASSERT_EQ(reg_write(92, -384), 0);
    // -384 is 0xFE80 in 16 bits. The high byte is expected as 0xFE, not 0x1E, so the sign also
    // fills the three bits above the 13-bit field.
    EXPECT_EQ(peek(0, 36), 0x80);
    EXPECT_EQ(peek(0, 37), 0xFE);
    int32_t v = 0;
    ASSERT_EQ(reg_read(92, &v), 0);
    EXPECT_EQ(v, -384);
    ASSERT_EQ(reg_write(101, 4095), 0);  // the largest positive 13-bit value
    ASSERT_EQ(reg_read(101, &v), 0);
    EXPECT_EQ(v, 4095);
}

TEST_F(RegisterLayer, SubByteFieldsAreExtractedAndMerged)
{
    const uint8_t ff = 0xFF, pattern = 0x5A;
    int32_t v = 0;
    // A burst stores the raw byte, including the bits outside the field, which lets the test see
    // whether reading masks them off.
    ASSERT_EQ(reg_write_burst(175, &ff, 1), 0);  // 6-bit field at bit 0
    ASSERT_EQ(reg_read(175, &v), 0);
    EXPECT_EQ(v, 63);
    ASSERT_EQ(reg_write_burst(127, &pattern, 1), 0);  // 3-bit field at bit 4
    ASSERT_EQ(reg_read(127, &v), 0);
    // 0x5A is 0101 1010, and its bits 4-6 are 101, or 5. Writing 2 there changes only those bits
    // and gives 0010 1010, or 0x2A.
    EXPECT_EQ(v, 5);
    ASSERT_EQ(reg_write(127, 2), 0);  // the other bits of the byte stay
    EXPECT_EQ(peek(0, 78), 0x2A);
    ASSERT_EQ(reg_write(187, -3), 0);  // signed 8-bit
    ASSERT_EQ(reg_read(187, &v), 0);
    EXPECT_EQ(v, -3);
}

TEST_F(RegisterLayer, PageIsWrittenOnlyWhenItChanges)
{
    int32_t v = 0;
    ASSERT_EQ(reg_write(92, 1), 0);  // page 0 after the reset: no page write
    // Counted from here, with page 0 already selected, so that the differences below come from
    // this test's accesses alone.
    const unsigned long before = chip_counter("page_writes");
    ASSERT_EQ(reg_write(183, 1497), 0);  // page 1
    ASSERT_EQ(reg_write(193, 2), 0);     // page 1 again
    ASSERT_EQ(reg_read(184, &v), 0);     // page 1 again
    ASSERT_EQ(reg_write(83, 1), 0);      // every page
    EXPECT_EQ(chip_counter("page_writes"), before + 1);
    ASSERT_EQ(reg_read(289, &v), 0);     // page 2
    ASSERT_EQ(reg_write(92, 1), 0);      // page 0
    // Going to page 2 and back to page 0 costs one page write each, on top of the one for page 1.
    EXPECT_EQ(chip_counter("page_writes"), before + 3);
    // 1497 is 0x05D9: 0xD9 at address 34 and 0x05 at 35, which also proves that the value landed
    // on page 1.
    EXPECT_EQ(peek(1, 34) | peek(1, 35) << 8, 1497);
}

TEST_F(RegisterLayer, RefusalsNameTheirCauseAndStayOffTheWire)
{
    const uint8_t data[4] = {1, 2, 3, 4};
    int32_t v = 0;
    // Taken before the refused calls: if one of them sent anything, the frame count compared at
    // the end would differ.
    const unsigned long frames = chip_counter("frames");
    vb::LogCapture log;
    EXPECT_EQ(reg_write(2, 5), -1);
    EXPECT_EQ(reg_write_burst(289, data, 4), -1);
    EXPECT_EQ(reg_write(326, 1), -1);
    EXPECT_EQ(reg_read(400, &v), -1);
    EXPECT_EQ(reg_write_burst(6, data, 0), -1);
    // Register 2 may be read, so the missing destination is what gets this call refused.
    EXPECT_EQ(reg_read(2, nullptr), -1);
    const std::string text = log.text();
    EXPECT_NE(text.find("TRYING TO WRITE A READ-ONLY REGISTER"), std::string::npos) << text;
    EXPECT_NE(text.find("TRYING TO BURST WRITE A READ-ONLY REGISTER"), std::string::npos) << text;
    EXPECT_NE(text.find("REGISTER NUMBER OUT OF DEFINED RANGE"), std::string::npos) << text;
    EXPECT_NE(text.find("BURST OF NULL LENGTH"), std::string::npos) << text;
    EXPECT_EQ(chip_counter("frames"), frames);
    EXPECT_EQ(vb::violations(), 0ul);
}

TEST_F(RegisterLayer, SoftResetBitAndPageIndex)
{
    const unsigned long resets = chip_counter("soft_resets");
    EXPECT_EQ(reg_write(1, 0), 0);
    EXPECT_EQ(chip_counter("soft_resets"), resets);
    EXPECT_EQ(reg_write(0, 2), 0);
    EXPECT_EQ(vb::state("sx1301").value("page", -1), 2);
    EXPECT_EQ(reg_write(1, 1), 0);
    // The reset also returns the chip to page 0 from the page 2 selected above, so the layer must
    // forget its remembered page. The default of -1 keeps an absent "page" value from passing as
    // 0.
    EXPECT_EQ(chip_counter("soft_resets"), resets + 1);
    EXPECT_EQ(vb::state("sx1301").value("page", -1), 0);
}

TEST_F(RegisterLayer, EveryTableDefaultMatchesTheChipAfterReset)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(reg_check(f), 0);
    // The stream's buffer and size are only dependable after a flush or close, so the text is
    // copied after this; the buffer then has to be freed by the caller.
    fclose(f);
    const std::string text(buf, size);
    free(buf);
    /* The counter runs; everything else must read as the table says. */
    size_t mismatches = 0, pos = 0;
    std::string which;
    while ((pos = text.find("###MISMATCH###", pos)) != std::string::npos) {
        const size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end - pos);
        if (line.find("reg number 289 ") == std::string::npos) {
            mismatches++;
            which += line + "\n";
        }
        // Resuming at the line's end counts each line once. For a last line without a newline,
        // `end` is npos and the next search ends the loop.
        pos = end;
    }
    EXPECT_EQ(mismatches, 0u) << which;
    // Without these two marks an empty or truncated report would pass as one with no mismatches.
    EXPECT_NE(text.find("Start of register verification"), std::string::npos);
    EXPECT_NE(text.find("End of register verification"), std::string::npos);
}

}  // namespace
