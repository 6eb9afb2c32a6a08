// The spidev framing: headers, the short and the chunked forms, refused addresses. The test
// program stands in for the kernel: its ioctl records each SPI message and answers it.
#include "spi_linuxdev.h"

#include "multiboard_testing.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace {

// Copy of one transfer of a message, taken during the call because the sender's buffers may be
// gone by the time a test looks at it.
struct Transfer {
    std::vector<uint8_t> tx; // empty when nothing was sent
    uint32_t len;
    bool has_rx;
};

// These sit outside the fixture because the ioctl below is a plain function and can reach nothing
// else. SetUp clears only messages.
std::vector<std::vector<Transfer>> messages; // one entry per SPI message
uint32_t speed_set = 0;
// Works for one message: the ioctl puts it back to 0 after use.
int short_by = 0; // bytes the next message reports less than it moved
uint8_t answer = 0x5A; // every byte clocked back

} // namespace

// The kernel side of the test: only the spidev requests reach here.
extern "C" int ioctl(int, unsigned long request, ...)
{
    // A definition in the program takes precedence over the C library's, so the spidev code under
    // test lands here. Its requests carry a pointer as the third argument.
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request == SPI_IOC_WR_MAX_SPEED_HZ) {
        speed_set = *static_cast<uint32_t *>(arg);
        return 0;
    }
    if (_IOC_TYPE(request) != SPI_IOC_MAGIC)
        return 0;
    // Request number 0 is SPI_IOC_MESSAGE; the other settings are accepted and not recorded.
    if (_IOC_NR(request) != 0)
        return 0; // mode, bit order, word size, and their read-backs
    // SPI_IOC_MESSAGE(n) encodes n times the size of the transfer struct in the request, so
    // dividing gives back the number of transfers.
    const size_t count = _IOC_SIZE(request) / sizeof(spi_ioc_transfer);
    auto *k = static_cast<spi_ioc_transfer *>(arg);
    std::vector<Transfer> message;
    int moved = 0;
    for (size_t i = 0; i < count; ++i) {
        Transfer t{{}, k[i].len, k[i].rx_buf != 0};
        // spidev stores buffer addresses as 64-bit integers, and zero means that this direction is
        // not used.
        if (k[i].tx_buf != 0) {
            const auto *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(k[i].tx_buf));
            t.tx.assign(p, p + k[i].len);
        }
        if (k[i].rx_buf != 0)
            memset(reinterpret_cast<void *>(static_cast<uintptr_t>(k[i].rx_buf)), answer, k[i].len);
        moved += static_cast<int>(k[i].len);
        message.push_back(t);
    }
    messages.push_back(message);
    // A successful message returns the total bytes moved over all its transfers, headers included;
    // short_by lowers that figure without changing what was recorded.
    const int n = moved - short_by;
    short_by = 0;
    return n;
}

namespace {

// Opens /dev/null to get a real descriptor; the ioctl above ignores which one it is given.
class SpiLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        messages.clear();
        fd = open("/dev/null", O_RDWR);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { close(fd); }
    int fd = -1;
    multiboard_testing::Capture log;
};

// The first byte is the target. Targets 0 and 3 take one address byte, 2 and 14 take two with the
// high byte first. A write sets the top bit of the first address byte, so 0x7F goes out as 0xFF,
// while a read leaves it clear.
TEST_F(SpiLink, ShortAccessesAreOneTransferWithTheirHeader)
{
    struct Case {
        uint8_t target;
        uint16_t address;
        bool write;
        std::vector<uint8_t> header;
    };
    const Case cases[] = {
        {0, 0x21, false, {0x00, 0x21}},
        {3, 0x7F, true, {0x03, 0xFF}},
        {2, 0x1234, false, {0x02, 0x12, 0x34}},
        {14, 0x7FFF, true, {0x0E, 0xFF, 0xFF}},
    };
    for (const Case &c : cases) {
        messages.clear();
        uint8_t data[2] = {0xA1, 0xB2};
        uint8_t status = 0;
        const int r = c.write ? spi_linuxdev_write(c.target, fd, c.address, data, 2, &status)
                              : spi_linuxdev_read(c.target, fd, c.address, data, 2, &status);
        ASSERT_EQ(r, 0);
        ASSERT_EQ(messages.size(), 1u);
        ASSERT_EQ(messages[0].size(), 1u);
        const Transfer &t = messages[0][0];
        EXPECT_EQ(t.len, c.header.size() + 2);
        std::vector<uint8_t> expect = c.header;
        // A read still has to clock out a byte for each one it receives, and those bytes are zero.
        expect.push_back(c.write ? 0xA1 : 0);
        expect.push_back(c.write ? 0xB2 : 0);
        EXPECT_EQ(t.tx, expect);
        EXPECT_EQ(status, answer);
        if (!c.write) {
            EXPECT_EQ(data[0], answer);
            EXPECT_EQ(data[1], answer);
        }
    }
}

// Here 11 bytes already use the long form of two transfers, header and data. Each chunk is a
// message of its own with at most 1024 data bytes, so 3000 bytes become 1024 + 1024 + 952.
TEST_F(SpiLink, LongAccessesGoInChunksEachAfterTheHeader)
{
    struct Case {
        uint16_t size;
        bool write;
        std::vector<uint32_t> chunks;
    };
    const Case cases[] = {
        {11, false, {11}},
        {3000, true, {1024, 1024, 952}},
        {2048, false, {1024, 1024}},
    };
    for (const Case &c : cases) {
        messages.clear();
        std::vector<uint8_t> data(c.size);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i);
        const int r = c.write ? spi_linuxdev_write(2, fd, 0x0100, data.data(), c.size, nullptr)
                              : spi_linuxdev_read(2, fd, 0x0100, data.data(), c.size, nullptr);
        ASSERT_EQ(r, 0);
        ASSERT_EQ(messages.size(), c.chunks.size());
        size_t offset = 0;
        for (size_t m = 0; m < messages.size(); ++m) {
            ASSERT_EQ(messages[m].size(), 2u);
            // The header is the same for every chunk: the address stays at 0x0100 and does not
            // advance with the offset.
            EXPECT_EQ(messages[m][0].tx, (std::vector<uint8_t>{0x02, static_cast<uint8_t>(c.write ? 0x81 : 0x01), 0x00}));
            EXPECT_EQ(messages[m][1].len, c.chunks[m]);
            // Only reads give the data transfer a receive buffer.
            EXPECT_EQ(messages[m][1].has_rx, !c.write);
            if (c.write) {
                EXPECT_EQ(messages[m][1].tx[0], static_cast<uint8_t>(offset));
            }
            offset += c.chunks[m];
        }
    }
}

// The limits are 127 for one address byte and 32767 for two, because the next bit up is the write
// flag: a read of address 128 would otherwise go out as a write to address 0.
TEST_F(SpiLink, AddressesPastTheFieldAreRefusedNotWrapped)
{
    struct Case {
        uint8_t target;
        uint16_t address;
        bool ok;
    };
    const Case cases[] = {{0, 127, true}, {0, 128, false}, {0, 129, false}, {5, 200, false},
                          {2, 32767, true}, {2, 32768, false}, {14, 40000, false}};
    for (const Case &c : cases) {
        messages.clear();
        uint8_t byte = 0;
        EXPECT_EQ(spi_linuxdev_read(c.target, fd, c.address, &byte, 1, nullptr), c.ok ? 0 : -1) << c.address;
        // A refusal has to come before anything reaches the bus, so no message may be recorded.
        EXPECT_EQ(messages.size(), c.ok ? 1u : 0u);
    }
    EXPECT_NE(log.text().find("<3> invalid SPI address 129"), std::string::npos);
}

TEST_F(SpiLink, ShortTransfersFail)
{
    uint8_t data[3000] = {0};
    // Two header bytes and two data bytes make 4, so the message reports 3, the number expected in
    // the log.
    short_by = 1;
    EXPECT_EQ(spi_linuxdev_read(0, fd, 1, data, 2, nullptr), -1);
    EXPECT_NE(log.text().find("<3> spi_linuxdev_read failed, ioctl returned 3"), std::string::npos);
    // Has to be armed again, since the read above used it up. One short message among the three
    // chunks is enough to fail the whole write.
    short_by = 1;
    EXPECT_EQ(spi_linuxdev_write(2, fd, 1, data, 3000, nullptr), -1);
    EXPECT_NE(log.text().find("<3> SPI BURST WRITE FAILURE"), std::string::npos);
    EXPECT_EQ(spi_linuxdev_read(0, fd, 1, nullptr, 2, nullptr), -1);
    EXPECT_NE(log.text().find("<3> null pointer data"), std::string::npos);
}

// The speed is given in MHz, and 0 selects 1 MHz. /dev/null can be opened as a device here because
// the ioctl above accepts every setting.
TEST_F(SpiLink, OpenSetsTheSpeedAndRefusesMissingArguments)
{
    int dev = -1;
    ASSERT_EQ(spi_linuxdev_open("/dev/null", 0, &dev), 0);
    EXPECT_EQ(speed_set, 1000000u);
    EXPECT_EQ(spi_linuxdev_close(dev), 0);
    ASSERT_EQ(spi_linuxdev_open("/dev/null", 8, &dev), 0);
    EXPECT_EQ(speed_set, 8000000u);
    EXPECT_EQ(spi_linuxdev_close(dev), 0);
    EXPECT_EQ(spi_linuxdev_open(nullptr, 1, &dev), -1);
    EXPECT_EQ(spi_linuxdev_open("/dev/null", 1, nullptr), -1);
    // A path that cannot be opened is reported with the system's error text and the path itself.
    EXPECT_EQ(spi_linuxdev_open("/nonexistent/spidev", 1, &dev), -1);
    const std::string text = log.text();
    EXPECT_NE(text.find("<3> null pointer path"), std::string::npos);
    EXPECT_NE(text.find("<3> null pointer spi_ref"), std::string::npos);
    EXPECT_NE(text.find("<3> open() function failed - No such file or directory (/nonexistent/spidev)"),
              std::string::npos);
}

} // namespace
