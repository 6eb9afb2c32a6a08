// spidev and multiplexer drivers: what they put on the wire of the virtual board.
#include "drivers_fixture.h"
#include "gpio-sysfs.h"
#include "spi-spidev-imx.h"
#include "spimux.h"

#include <vector>

namespace {

using namespace drivers_test;

// Tests open either the direct device or the multiplexer chain, so pointers of the other stay
// null.
class Spi : public OnBoard {
protected:
    // Closes only what was opened, the target and the multiplexer before the device beneath them,
    // and the chip select after the device that drives it.
    void TearDown() override
    {
        if (target_)
            target_->close(target_);
        if (mux_)
            mux_->close(mux_);
        if (mux_spi_)
            mux_spi_->close(mux_spi_);
        if (cs_)
            cs_->close(cs_);
        if (sx1301_)
            sx1301_->close(sx1301_);
        OnBoard::TearDown();
    }
    void open_sx1301()
    {
        sx1301_ = spi_open("/dev/spidev0.0", nullptr);
        ASSERT_NE(nullptr, sx1301_);
        // Gives the tests a known starting mode to compare with.
        ASSERT_EQ(0, sx1301_->set_mode(sx1301_, SPI_MW_DEFAULT));
    }
    void open_mux(uint8_t target)
    {
        cs_ = gpio_open(96, GPIO_MODE_OUTPUT_HIGH);
        ASSERT_NE(nullptr, cs_);
        mux_spi_ = spi_open("/dev/spidev1.0", cs_);
        ASSERT_NE(nullptr, mux_spi_);
        mux_ = spimux_open(mux_spi_);
        ASSERT_NE(nullptr, mux_);
        target_ = mux_->get_spi(mux_, target);
        ASSERT_NE(nullptr, target_);
        // Discards the traffic of opening, so the frames seen later belong to the test.
        ASSERT_EQ("ok", vb::command("probe clear"));
    }
    nlohmann::json bus(const char *node) { return vb::state("spi")[node]; }

    spi_device *sx1301_ = nullptr;
    gpio_device *cs_ = nullptr;
    spi_device *mux_spi_ = nullptr;
    spimux *mux_ = nullptr;
    spi_device *target_ = nullptr;
};

// No message asks for a chip-select change; the split comes from the buffer size alone. With one
// header byte, each chunk has room for 4095 data bytes, leaving 5000 - 4095 = 905 for the second.
TEST_F(Spi, LongBurstIsChunkedWithItsHeaderRepeated)
{
    open_sx1301();
    ASSERT_EQ("ok", vb::command("probe clear"));
    const uint8_t command = 0x8A;
    std::vector<uint8_t> data(5000, 0x5A);
    spi_message m[2] = {{&command, nullptr, 1, 0, SPI_MSG_HEADER, 0}, {data.data(), nullptr, 5000, 0, 0, 0}};
    ASSERT_EQ(0, sx1301_->transfer(sx1301_, m, 2));
    std::vector<Frame> f = frames("/dev/spidev0.0");
    ASSERT_EQ(2u, f.size()) << "two chip-select frames";
    EXPECT_EQ(4096u, f[0].len) << "a full spidev buffer: the header and 4095 data bytes";
    EXPECT_EQ(906u, f[1].len) << "the header again and the last 905 bytes";
    EXPECT_EQ("8a5a5a", f[0].head.substr(0, 6));
    EXPECT_EQ("8a5a5a", f[1].head.substr(0, 6));
}

// The multiplexer marks its own byte as a header too, so the underlying driver repeats three
// bytes: 03 and the caller's 12 34. That leaves 4096 - 3 = 4093 data bytes for the first chunk and
// 5000 - 4093 = 907 for the second.
TEST_F(Spi, TargetReadCarriesBothHeadersInEveryChunk)
{
    open_mux(3);
    const uint8_t header[2] = {0x12, 0x34};
    std::vector<uint8_t> rx(5000);
    spi_message m[2] = {{header, nullptr, 2, 0, SPI_MSG_HEADER, 0}, {nullptr, rx.data(), 5000, 0, 0, 0}};
    ASSERT_EQ(0, target_->transfer(target_, m, 2));
    std::vector<Frame> f = frames("/dev/spidev1.0");
    ASSERT_EQ(2u, f.size()) << "each chunk between its own chip-select pulse";
    EXPECT_EQ(3u + 4093u, f[0].len);
    EXPECT_EQ(3u + 907u, f[1].len);
    EXPECT_EQ("031234", f[0].head.substr(0, 6));
    EXPECT_EQ("031234", f[1].head.substr(0, 6));
    // The line idles high, as it was opened, so 1 means not selected.
    EXPECT_EQ(1, vb::state("gpio")["96"]["level"].get<int>()) << "chip select released";
}

// Repeated headers of 4096 bytes would fill each chunk and leave no room for data, so the transfer
// could never advance. It must be refused before the first byte goes out.
TEST_F(Spi, HeadersFillingTheBufferAreRefused)
{
    open_sx1301();
    ASSERT_EQ("ok", vb::command("probe clear"));
    std::vector<uint8_t> header(4096), data(4);
    spi_message m[2] = {{header.data(), nullptr, 4096, 0, SPI_MSG_HEADER, 0}, {data.data(), nullptr, 4, 0, 0, 0}};
    vb::LogCapture log;
    EXPECT_EQ(-1, sx1301_->transfer(sx1301_, m, 2));
    EXPECT_NE(std::string::npos, log.text().find("Invalid spi headers: Too long"));
    EXPECT_TRUE(frames("/dev/spidev0.0").empty()) << "nothing sent";
}

TEST_F(Spi, PerMessageModeIsRestored)
{
    open_sx1301();
    ASSERT_EQ("ok", vb::command("probe clear"));
    // Opening and set_mode may have written the mode already, so only the difference is compared.
    uint64_t writes = bus("/dev/spidev0.0")["mode_writes"].get<uint64_t>();
    const uint8_t command = 0x01;
    uint8_t rx[4];
    // The header names no mode and keeps the device's; only the data asks for mode 1.
    spi_message m[2] = {{&command, nullptr, 1, 0, SPI_MSG_HEADER, 0}, {nullptr, rx, 4, 0, SPI_MW_MODE1, 0}};
    ASSERT_EQ(0, sx1301_->transfer(sx1301_, m, 2));
    std::vector<Frame> f = frames("/dev/spidev0.0");
    ASSERT_EQ(1u, f.size());
    ASSERT_EQ(2u, f[0].pieces.size());
    EXPECT_EQ(0, f[0].pieces[0].second);
    EXPECT_EQ(1, f[0].pieces[1].second) << "the data in mode 1";
    EXPECT_EQ(0, bus("/dev/spidev0.0")["mode"].get<int>()) << "back in mode 0";
    // One write to enter mode 1 and one to return to mode 0.
    EXPECT_EQ(writes + 2, bus("/dev/spidev0.0")["mode_writes"].get<uint64_t>());
    uint16_t mode = 0;
    EXPECT_EQ(0, sx1301_->get_mode(sx1301_, &mode));
    // The driver still reports the device's own mode: a mode given with a message is not
    // remembered.
    EXPECT_EQ(SPI_MW_DEFAULT, mode);
}

// Setting values already in force, or reading them back, must be answered from the driver's own
// copy.
TEST_F(Spi, CachedSpeedAndModeCostNoIoctl)
{
    open_sx1301();
    ASSERT_EQ(0, sx1301_->set_speed(sx1301_, 1000000));
    // Counted after the first set_speed, which may need an ioctl; the calls below must add none.
    uint64_t ioctls = bus("/dev/spidev0.0")["ioctls"].get<uint64_t>();
    uint32_t hz = 0;
    EXPECT_EQ(0, sx1301_->set_speed(sx1301_, 1000000));
    EXPECT_EQ(0, sx1301_->get_speed(sx1301_, &hz));
    EXPECT_EQ(0, sx1301_->set_mode(sx1301_, SPI_MW_DEFAULT));
    EXPECT_EQ(1000000u, hz);
    EXPECT_EQ(ioctls, bus("/dev/spidev0.0")["ioctls"].get<uint64_t>());
    EXPECT_EQ(1000000u, bus("/dev/spidev0.0")["speed_hz"].get<uint32_t>());
}

// The multiplexer adds its byte once per transfer call, and repetition belongs to chunking, not to
// chip-select changes. The first frame is therefore 01 81 01, and the second starts directly with
// the caller's 01 00.
TEST_F(Spi, ChipSelectChangeSplitsTheFrame)
{
    open_mux(1);
    const uint8_t a[2] = {0x81, 0x01}, b[2] = {0x01, 0x00};
    spi_message m[2] = {{a, nullptr, 2, 0, SPI_MSG_CS_CHANGE, 0}, {b, nullptr, 2, 0, 0, 0}};
    ASSERT_EQ(0, target_->transfer(target_, m, 2));
    std::vector<Frame> f = frames("/dev/spidev1.0");
    ASSERT_EQ(2u, f.size());
    EXPECT_EQ("018101", f[0].head);
    EXPECT_EQ("0100", f[1].head) << "the pulse splits the frame; the multiplexer header is not repeated";
}

// The data message asks for mode 1 while the device is in mode 0, so a failure has both a lowered
// chip select and a changed mode to undo.
TEST_F(Spi, FailedTransferReleasesTheChipSelectAndMode)
{
    open_mux(2);
    ASSERT_EQ(0, target_->set_mode(target_, SPI_MW_DEFAULT));
    // Each fault with the log text it must produce: an error from the device, and a transfer that
    // moves fewer bytes than asked.
    struct Case {
        const char *knob;
        const char *log;
    } cases[] = {
        {"spidev1.0.fail", "Failed to control device: Input/output error"},
        {"spidev1.0.short", "Failed to control device: short transfer"},
    };
    for (const Case &c : cases) {
        // Names the active fault in any failure message from this round.
        SCOPED_TRACE(c.knob);
        ASSERT_EQ("ok", vb::command(std::string("fault ") + c.knob + " on"));
        uint8_t rx[2];
        const uint8_t h[2] = {0x01, 0x80};
        spi_message m[2] = {{h, nullptr, 2, 0, SPI_MSG_HEADER, 0}, {nullptr, rx, 2, 0, SPI_MW_MODE1, 0}};
        vb::LogCapture log;
        EXPECT_EQ(-1, target_->transfer(target_, m, 2));
        EXPECT_NE(std::string::npos, log.text().find(c.log)) << log.text();
        // Checked while the fault is still on, so the clean-up cannot depend on a later successful
        // transfer.
        EXPECT_EQ(1, vb::state("gpio")["96"]["level"].get<int>());
        EXPECT_EQ(0, bus("/dev/spidev1.0")["mode"].get<int>());
        // Off before the next round, so that each case sees its own fault alone.
        ASSERT_EQ("ok", vb::command(std::string("fault ") + c.knob + " off"));
    }
}

}  // namespace
