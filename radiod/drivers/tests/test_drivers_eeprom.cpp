// The 93LC46B driver through the multiplexer, against the board's EEPROM.
#include "drivers_fixture.h"
#include "eeprom-93lc46b.h"
#include "gpio-sysfs.h"
#include "spi-spidev-imx.h"
#include "spimux.h"

#include <chrono>
#include <vector>

namespace {

using namespace drivers_test;
using Bytes = std::vector<uint8_t>;

// Builds the whole chain for each test: chip select, spidev, multiplexer, target 2, EEPROM driver.
class Eeprom : public OnBoard {
protected:
    void SetUp() override
    {
        OnBoard::SetUp();
        ASSERT_EQ("ok", vb::command("fpga preload spectral-scan"));
        for (unsigned i = 0; i < 128; i++)
            contents_.push_back(static_cast<uint8_t>(255 - i * 3));
        ASSERT_EQ("ok", vb::command("eeprom load " + hex(contents_)));
        cs_ = gpio_open(96, GPIO_MODE_OUTPUT_HIGH);
        ASSERT_NE(nullptr, cs_);
        spi_ = spi_open("/dev/spidev1.0", cs_);
        ASSERT_NE(nullptr, spi_);
        mux_ = spimux_open(spi_);
        ASSERT_NE(nullptr, mux_);
        target_ = mux_->get_spi(mux_, 2);
        ASSERT_NE(nullptr, target_);
        ASSERT_EQ(0, target_->set_speed(target_, 1000000));
        dev_ = eeprom_open(target_);
        ASSERT_NE(nullptr, dev_);
        // Drops the frames recorded while opening, so that frames() begins with the test's own
        // traffic.
        ASSERT_EQ("ok", vb::command("probe clear"));
    }
    void TearDown() override
    {
        // Reverse order of opening, since each device uses the one closed after it.
        dev_->close(dev_);
        target_->close(target_);
        mux_->close(mux_);
        spi_->close(spi_);
        cs_->close(cs_);
        OnBoard::TearDown();
    }
    // Takes the memory from the board's state instead of the driver, so a write is checked
    // independently of the driver's read. Two hexadecimal digits make one byte.
    Bytes board_contents()
    {
        std::string h = vb::state("eeprom")["contents"].get<std::string>();
        Bytes b;
        for (size_t i = 0; i + 1 < h.size(); i += 2)
            b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
        return b;
    }

    Bytes contents_;
    gpio_device *cs_ = nullptr;
    spi_device *spi_ = nullptr;
    spimux *mux_ = nullptr;
    spi_device *target_ = nullptr;
    eeprom_device *dev_ = nullptr;
};

TEST_F(Eeprom, ReadsWholeRecordInOneTransfer)
{
    Bytes record(64);
    ASSERT_EQ(0, dev_->read(dev_, 0, record.data(), 64));
    EXPECT_EQ(Bytes(contents_.begin(), contents_.begin() + 64), record);
    std::vector<Frame> f = frames("/dev/spidev1.0");
    ASSERT_EQ(1u, f.size());
    // Target byte, two command bytes, then the data, all under one chip select.
    EXPECT_EQ(1u + 2u + 64u, f[0].len);
    // 02 is the target and 0180 reads word 0; the word number sits in the low bits, as 0183 for
    // word 3 in the write test shows.
    EXPECT_EQ("020180", f[0].head.substr(0, 6));

    Bytes three(3);
    // Starts at an odd address, so the first byte of word 2 has to be dropped.
    ASSERT_EQ(0, dev_->read(dev_, 5, three.data(), 3));
    EXPECT_EQ(Bytes(contents_.begin() + 5, contents_.begin() + 8), three) << "words 2 and 3, bytes 5 to 7";
    EXPECT_EQ(0u, vb::violations());
}

TEST_F(Eeprom, WriteEraseRoundTrip)
{
    const uint8_t one = 0x42;
    // Address 7 is the second byte of word 3, so the driver must read the word first to keep byte
    // 6. That byte is 255 - 18 = 0xed, which makes the write frame 020143ed42.
    ASSERT_EQ(0, dev_->write(dev_, 7, &one, 1));
    // Read word 3, enable writing, write word 3 (its first byte kept), poll ready, disable writing.
    std::vector<Frame> f = frames("/dev/spidev1.0");
    // Read, enable, write, at least one poll, disable. The number of polls may vary, so the loop
    // below covers whatever lies between the write and the last frame.
    ASSERT_GE(f.size(), 5u);
    EXPECT_EQ("020183", f[0].head.substr(0, 6));
    EXPECT_EQ("020130", f[1].head);
    EXPECT_EQ("020143" + hex({contents_[6], 0x42}), f[2].head);
    for (size_t i = 3; i + 1 < f.size(); i++)
        EXPECT_EQ("0200", f[i].head) << "ready poll " << i;
    EXPECT_EQ("020100", f.back().head);
    Bytes expect = contents_;
    expect[7] = 0x42;
    EXPECT_EQ(expect, board_contents()) << "only byte 7 changes";
    EXPECT_FALSE(vb::state("eeprom")["write_enabled"].get<bool>()) << "write-disabled again";

    // A whole aligned record, with values unlike the loaded contents, checks the path where no old
    // byte has to be kept.
    Bytes record(64);
    for (size_t i = 0; i < record.size(); i++)
        record[i] = static_cast<uint8_t>(i ^ 0xA5);
    ASSERT_EQ(0, dev_->write(dev_, 0, record.data(), record.size()));
    Bytes back(64);
    ASSERT_EQ(0, dev_->read(dev_, 0, back.data(), back.size()));
    EXPECT_EQ(record, back);

    ASSERT_EQ(0, dev_->erase(dev_));
    ASSERT_EQ(0, dev_->read(dev_, 0, back.data(), back.size()));
    EXPECT_EQ(Bytes(64, 0xFF), back);
    // The record read covers only the first half; the board's state shows that the erase reached
    // all 128 bytes.
    EXPECT_EQ(Bytes(128, 0xFF), board_contents());
    EXPECT_EQ(0u, vb::violations());
}

TEST_F(Eeprom, ChipThatNeverGetsReadyFailsTheWrite)
{
    // Stays on for the whole test; the base TearDown switches it off.
    ASSERT_EQ("ok", vb::command("fault eeprom.busy on"));
    const uint8_t word[2] = {1, 2};
    vb::LogCapture log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, dev_->write(dev_, 0, word, 2));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(std::string::npos, log.text().find("Failed to check eeprom status: Timeout"));
    // Only a lower bound is checked, because a sleep may take longer than asked: 100 x 100 us = 10
    // ms.
    EXPECT_GE(took, std::chrono::milliseconds(10)) << "100 polls 100 us apart";
}

}  // namespace
