// fabricboot's hardware layer on the virtual board: the loaded FPGA, byte and burst frames on both
// devices, the SX1301 pages, the EEPROM words, and the radios started through the bridge.
#include "board.h"
#include "fpga.h"
#include "images.h"
#include "link.h"
#include "radio.h"
#include "sx1301.h"

#include <vboard_client.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <sstream>
#include <string>

namespace {

using namespace fabricboot;

// Drives fabricboot's hardware calls and checks them from two sides: what they return, and what
// the virtual board reports about the same access. The fixture loads the spectral scan image and
// then opens the link, so a test body starts connected to a loaded FPGA. The board's SPI counters
// run on, so tests that count messages take a reading first and compare the difference. At the end
// the fixture disconnects and requires that the board's violation count has not moved.
unsigned long spi_counter(const char *device, const char *counter)
{
    return vboard_client::state("spi")[device][counter].get<unsigned long>();
}

class LinkOnBoard : public testing::Test {
protected:
    void SetUp() override
    {
        // Read before the load, so that a violation during programming or connecting counts
        // against the test as well.
        violations_ = vboard_client::violations();
        ASSERT_EQ(fpga_program(image_data(fpga_image_id::spectral_scan), kFpgaImageSize), 0);
        testing::internal::CaptureStdout();
        int r = link_connect(0, 129000);
        // The capture ends before r is checked: a fatal assertion returns at once, and a capture
        // left open would break the next CaptureStdout.
        features_ = testing::internal::GetCapturedStdout();
        ASSERT_EQ(r, 0);
    }
    void TearDown() override
    {
        // Runs even when SetUp or the test body failed fatally. Disconnecting comes before the
        // comparison, so its own accesses are covered too.
        link_disconnect();
        EXPECT_EQ(vboard_client::violations(), violations_);
    }
    std::string features_;
    unsigned long violations_ = 0;
};

TEST_F(LinkOnBoard, ConnectsToTheLoadedFpga)
{
    EXPECT_EQ(link_multiplexed(), 1);
    EXPECT_EQ(link_page(), 0);
    EXPECT_EQ(features_, "INFO: FPGA supported features: [TX filter]  [Spectral Scan] \n");
    auto fpga = vboard_client::state("fpga");
    EXPECT_EQ(fpga["registers"]["34"], 60); // the notch setting for 129 kHz
    EXPECT_FLOAT_EQ(fpga_get_tx_notch_delay(), 1.9375f);
    int32_t version = 0;
    ASSERT_EQ(fpga_reg_read(kFpgaRegVersion, &version), 0);
    EXPECT_EQ(version, 33);
}

TEST_F(LinkOnBoard, ByteFramesReachTheirTarget)
{
    ASSERT_EQ(spi_write(link_handle(), 1, kTargetFpga, 18, 0x5A), 0);
    EXPECT_EQ(vboard_client::state("fpga")["registers"]["18"], 0x5A);
    uint8_t value = 0;
    ASSERT_EQ(spi_read(link_handle(), 1, kTargetFpga, 18, &value), 0);
    EXPECT_EQ(value, 0x5A);
    ASSERT_EQ(spi_read(link_handle(), 1, kTargetSx1301, 1, &value), 0);
    EXPECT_EQ(value, 103);
}

TEST_F(LinkOnBoard, BurstsGoInChunksOf1024)
{
    unsigned long messages = spi_counter("/dev/spidev1.0", "messages");
    unsigned long bytes = spi_counter("/dev/spidev1.0", "bytes");
    std::vector<uint8_t> buf(2500);
    ASSERT_EQ(spi_read_burst(link_handle(), 1, kTargetSniffer, 0x00, buf.data(), buf.size()), 0);
    // 2500 bytes go as 1024 + 1024 + 452, so three messages, each with 2 bytes on top of its data:
    // 2506 in all.
    EXPECT_EQ(spi_counter("/dev/spidev1.0", "messages") - messages, 3u);
    EXPECT_EQ(spi_counter("/dev/spidev1.0", "bytes") - bytes, 2500u + 3 * 2);
    EXPECT_EQ(spi_read_burst(link_handle(), 1, kTargetSniffer, 0x00, buf.data(), 0), -1);
}

TEST_F(LinkOnBoard, RegistersSwitchPagesOnlyWhenNeeded)
{
    unsigned long messages = spi_counter("/dev/spidev0.0", "messages");
    ASSERT_EQ(reg_write(187, -3), 0); // page 1: the page register first
    EXPECT_EQ(link_page(), 1);
    EXPECT_EQ(spi_counter("/dev/spidev0.0", "messages") - messages, 2u);
    messages = spi_counter("/dev/spidev0.0", "messages");
    ASSERT_EQ(reg_write(188, 7), 0); // same page: the register alone
    EXPECT_EQ(spi_counter("/dev/spidev0.0", "messages") - messages, 1u);
    int32_t value = 0;
    ASSERT_EQ(reg_read(187, &value), 0);
    // The register is signed, so the read must extend the sign of its field instead of returning a
    // positive number.
    EXPECT_EQ(value, -3);
    ASSERT_EQ(reg_write(178, 1), 0); // page 0 again
    EXPECT_EQ(link_page(), 0);
    EXPECT_EQ(reg_write(2, 1), -1); // read-only
    ASSERT_EQ(reg_read(2, &value), 0);
    EXPECT_EQ(value, 103);
}

TEST_F(LinkOnBoard, EveryRegisterOfTheChipIsReachable)
{
    // Registers outside those the program itself uses, on every page, by index.
    const struct {
        int index;
        int32_t value;
    } cases[] = {{3, 1}, {7, 1}, {270, 1}, {300, 1}, {320, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        ASSERT_EQ(reg_write(c.index, c.value), 0);
        // Starts at a value no case writes, so a read that succeeds without storing anything is
        // caught.
        int32_t back = -1;
        ASSERT_EQ(reg_read(c.index, &back), 0);
        EXPECT_EQ(back, c.value);
    }
    EXPECT_EQ(reg_write(kSx1301RegisterCount, 0), -1);
}

TEST_F(LinkOnBoard, RegisterCheckCoversTheWholeChipAfterReset)
{
    ASSERT_EQ(reg_soft_reset(), 0);
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    ASSERT_NE(out, nullptr);
    int r = fabricboot::reg_check(out);
    // open_memstream settles buf and size only on a flush or close, and the buffer is the caller's
    // to free. The string stream keeps its own copy, so the free can come before the assertion on
    // r.
    fclose(out);
    std::istringstream text(std::string(buf, size));
    free(buf);
    ASSERT_EQ(r, 0);

    std::string line;
    ASSERT_TRUE(std::getline(text, line));
    EXPECT_EQ(line, "Start of register verification");
    int index = 0;
    while (std::getline(text, line) && line != "End of register verification") {
        // The text around the number makes the match exact: a line for register 10 cannot pass for
        // register 1.
        const std::string number = " reg number " + std::to_string(index) + " read: ";
        EXPECT_NE(line.find(number), std::string::npos) << line;
        // Everything reads as it was after the reset except the free-running counter.
        if (index != 289) {
            EXPECT_EQ(line.rfind("+++MATCH+++ ", 0), 0u) << line;
        }
        index++;
    }
    // Tells a proper end from output that just stopped, since the loop leaves on either.
    EXPECT_EQ(line, "End of register verification");
    EXPECT_EQ(index, kSx1301RegisterCount);
}

TEST_F(LinkOnBoard, EepromWordsRoundTrip)
{
    std::array<uint8_t, BOARD_EEPROM_SIZE> written;
    std::iota(written.begin(), written.end(), uint8_t(0x40));
    ASSERT_EQ(eeprom_write(0, written.data(), int(written.size())), 0);
    EXPECT_EQ(vboard_client::state("eeprom")["words_written"], 32);
    std::array<uint8_t, BOARD_EEPROM_SIZE> back{};
    ASSERT_EQ(eeprom_read(0, back.data(), int(back.size())), 0);
    EXPECT_EQ(back, written);
    // Word 5 is bytes 10 and 11, high byte first: 0x4A and 0x4B give 0x4A4B.
    EXPECT_EQ(eeprom_read_word(5), written[10] << 8 | written[11]);
    // 32 words make 64 bytes. A count of 63 and an offset of 1 each cut a word in half; 60 and 10
    // are even, but end at 70, beyond the memory.
    EXPECT_EQ(eeprom_read(0, back.data(), 63), -1);
    EXPECT_EQ(eeprom_read(1, back.data(), 64), -1);
    EXPECT_EQ(eeprom_write(60, written.data(), 10), -1);
}

TEST_F(LinkOnBoard, RadiosAndSnifferStart)
{
    // fabricboot never switches the radios' power: here it is already on.
    ASSERT_EQ(vboard_client::command("gpio 102 drive 1"), "ok");
    EXPECT_EQ(radio_setup(868100000), 0);
    int32_t clock_out = 0;
    ASSERT_EQ(reg_read(260, &clock_out), 0);
    EXPECT_EQ(clock_out, 1);
    // The last step of the start lands beside the radio enables and reset, on page 2.
    ASSERT_EQ(reg_page_set(2), 0);
    uint8_t control = 0;
    // This read takes a bare address with no page, so page 2 has to be selected first.
    ASSERT_EQ(spi_read(link_handle(), 1, kTargetSx1301, 43, &control), 0);
    EXPECT_EQ(control & 0x08, 0x08);
    uint8_t status = 0;
    ASSERT_EQ(sx125x_read(0, 0x11, &status), 0);
    EXPECT_TRUE(status & 0x02); // radio A's PLL locked
    EXPECT_EQ(sx127x_setup(868100000, kSnifferFsk, 16, -4), 0);
}

} // namespace
