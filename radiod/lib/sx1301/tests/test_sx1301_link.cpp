// The SPI link of the small-cell board on the virtual board: opening it programs the FPGA with the
// image the listen-before-talk settings call for, and the targets are reached through it.
#include "loragw_fpga_image.h"
#include "loragw_spi.h"
#include "vboard_client.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Listen-before-talk settings with one channel at `lowest` Hz (none when disabled).
void set_lbt(bool enable, uint32_t lowest)
{
    // The settings must be stored before lgw_spi_open, which picks the FPGA image from them. A
    // failed assertion here leaves only this helper; the calling test goes on.
    lbt_config conf = {};
    conf.enable = enable;
    conf.rssi_target = -80;
    conf.nb_channel = 1;
    conf.channels[0].freq_hz = lowest;
    conf.channels[0].scan_time_us = LBT_SCAN_TIME_SHORT;
    ASSERT_EQ(0, lbt_configure(&conf));
}

namespace vb = vboard_client;
using Bytes = std::vector<uint8_t>;

// `link_` is non-null only while a link is open. A test that closes the link itself must set it
// back to null, or TearDown would close it a second time.
class Link : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ("ok", vb::command("reset"));
        ASSERT_EQ("ok", vb::command("violations clear"));
        // Otherwise the channels left by one test could choose the image loaded in the next.
        set_lbt(false, 0);
    }
    void TearDown() override
    {
        if (link_)
            lgw_spi_close(link_);
        // Cleared even when a test fails halfway, so that the fault does not spoil the programming
        // in later tests.
        vb::command("fault fpga.corrupt off");
    }
    lgw_spi *link_ = nullptr;
};

TEST_F(Link, OpenProgramsTheFpgaAndReachesEveryTarget)
{
    Bytes record(64);
    // Multiples of 5 modulo 256 do not repeat within 64 bytes (the last, 315, wraps to 59), so a
    // shifted or swapped byte shows up in the comparison.
    for (size_t i = 0; i < record.size(); i++)
        record[i] = static_cast<uint8_t>(i * 5);
    std::string hex;
    char b[4];
    for (uint8_t c : record) {
        snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    ASSERT_EQ("ok", vb::command("eeprom load " + hex));

    ASSERT_EQ(0, lgw_spi_open(&link_));
    ASSERT_NE(nullptr, link_);
    nlohmann::json fpga = vb::state("fpga");
    EXPECT_TRUE(fpga["cdone"].get<bool>());
    EXPECT_EQ("spectral-scan", fpga["image"].get<std::string>());

    uint8_t version = 0;
    EXPECT_EQ(0, spi_read_byte(link_, LGW_SPI_FPGA, 1, &version));
    // The version depends on the loaded design: 33 for spectral scan here, 31 for the 915 MHz
    // listen-before-talk design in the last test.
    EXPECT_EQ(33, version) << "the FPGA version through the multiplexer";

    Bytes got(64);
    EXPECT_EQ(0, lgw_spi_rb(link_, LGW_SPI_EEPROM, 0, got.data(), 64));
    EXPECT_EQ(record, got);

    // Writing and reading back checks the other direction through the link as well, since the
    // version and the EEPROM are only read.
    EXPECT_EQ(0, spi_write_byte(link_, LGW_SPI_FPGA, 34, 60));
    uint8_t notch = 0;
    EXPECT_EQ(0, spi_read_byte(link_, LGW_SPI_FPGA, 34, &notch));
    EXPECT_EQ(60, notch);

    EXPECT_EQ(1, vb::state("gpio")["102"]["level"].get<int>()) << "radio powered";
    EXPECT_EQ(0, lgw_spi_close(link_));
    link_ = nullptr;
    EXPECT_EQ(0, vb::state("gpio")["102"]["level"].get<int>()) << "radio off after close";
    // Closing cuts the radio's power but does not clear the FPGA, so a configured FPGA does not
    // mean that a link is open.
    EXPECT_TRUE(vb::state("fpga")["cdone"].get<bool>()) << "the FPGA keeps its design";
    EXPECT_EQ(0u, vb::violations()) << vb::command("violations");
}

TEST_F(Link, ImageFollowsTheListenBeforeTalkChannels)
{
    struct Case {
        bool lbt;
        uint32_t lowest;
        const char *image;  // null: no image fits
    } cases[] = {
        {false, 0, "spectral-scan"},
        {true, 868100000, "lbt-863"},
        {true, 916900000, "lbt-915"},
        {true, 915000000, "lbt-863"},
        {true, 863000000, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.lowest));
        // The FPGA keeps its design across a close, so without this reset the case with no image
        // would still find the previous design loaded.
        ASSERT_EQ("ok", vb::command("reset"));
        set_lbt(c.lbt, c.lowest);
        vb::LogCapture log;
        int r = lgw_spi_open(&link_);
        std::string text = log.text();
        // Nothing fits, so the open fails before any design is loaded. It leaves the link null and
        // there is nothing to close.
        if (!c.image) {
            EXPECT_EQ(-1, r);
            EXPECT_EQ(nullptr, link_);
            EXPECT_NE(std::string::npos, text.find("Failed to find a suitable fpga firmware"));
            EXPECT_NE(std::string::npos, text.find("Failed to program fpga"));
            EXPECT_FALSE(vb::state("fpga")["cdone"].get<bool>());
            EXPECT_EQ(0u, vb::violations()) << vb::command("violations");
            continue;
        }
        ASSERT_EQ(0, r) << text;
        EXPECT_EQ(c.image, vb::state("fpga")["image"].get<std::string>());
        lgw_spi_close(link_);
        link_ = nullptr;
    }
}

TEST_F(Link, DamagedImageLeavesTheLinkClosed)
{
    // The image is sent but fails its CRC, so the FPGA never signals that it is configured, and
    // the open has to fail.
    ASSERT_EQ("ok", vb::command("fault fpga.corrupt on"));
    vb::LogCapture log;
    EXPECT_EQ(-1, lgw_spi_open(&link_));
    EXPECT_EQ(nullptr, link_);
    std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("Failed to get fpga cdone gpio"));
    EXPECT_NE(std::string::npos, text.find("Failed to program fpga"));
    nlohmann::json fpga = vb::state("fpga");
    EXPECT_FALSE(fpga["cdone"].get<bool>());
    EXPECT_NE(std::string::npos, fpga["last_failure"].get<std::string>().find("CRC"));
    // A failed open hands back no link to close, so it must release the pins it took by itself.
    EXPECT_FALSE(vb::state("gpio")["129"]["exported"].get<bool>()) << "the half-open link was released";
}

TEST_F(Link, EveryOpenReprogramsTheFpga)
{
    // Compared as a difference, so the test does not depend on where the board's count starts.
    unsigned before = vb::state("fpga")["configurations"].get<unsigned>();
    ASSERT_EQ(0, lgw_spi_open(&link_));
    lgw_spi_close(link_);
    link_ = nullptr;
    // Changing the settings between the opens shows why a configured FPGA may not be reused: the
    // second link needs another design than the one still loaded.
    set_lbt(true, 916900000);
    ASSERT_EQ(0, lgw_spi_open(&link_));
    nlohmann::json fpga = vb::state("fpga");
    EXPECT_EQ(before + 2, fpga["configurations"].get<unsigned>());
    EXPECT_EQ("lbt-915", fpga["image"].get<std::string>());
    uint8_t version = 0;
    EXPECT_EQ(0, spi_read_byte(link_, LGW_SPI_FPGA, 1, &version));
    EXPECT_EQ(31, version);
}

}  // namespace
