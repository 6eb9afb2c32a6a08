// The board's models driven from outside, as the hardware would be, with raw spidev ioctls and
// sysfs writes: a right sequence works, and each wrong one fails the way the hardware fails.
#include "fw_images.h"
#include "syscall_count.h"
#include "vboard_client.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;
namespace vb = vboard_client;
using vb::sysfs_write;


// One read of at most 63 bytes, trailing newline kept, which is why callers compare with "out\n".
// A failed open, a failed read and an empty file all give an empty string.
std::string sysfs_read(const std::string &path)
{
    char buf[64] = {0};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Exports the line if its directory is missing, makes it an output if it is not one, then sets the
// level. The ASSERTs leave this function alone: after a failure the caller runs on, with the
// failure recorded.
void line_out(int pin, int level)
{
    std::string dir = "/sys/class/gpio/gpio" + std::to_string(pin);
    if (access(dir.c_str(), F_OK) != 0) {
        ASSERT_EQ(0, sysfs_write("/sys/class/gpio/export", std::to_string(pin)));
    }
    // "out" drives the line low: write it only when the line is not an output yet.
    if (sysfs_read(dir + "/direction") != "out\n") {
        ASSERT_EQ(0, sysfs_write(dir + "/direction", "out"));
    }
    ASSERT_EQ(0, sysfs_write(dir + "/value", std::to_string(level)));
}

int cdone()
{
    if (access("/sys/class/gpio/gpio130", F_OK) != 0)
        sysfs_write("/sys/class/gpio/export", "130");
    std::string v = sysfs_read("/sys/class/gpio/gpio130/value");
    return v.empty() ? -1 : v[0] - '0';
}

// Holds one spidev descriptor from construction to destruction. A failed open is not reported by
// the constructor, so callers check ok() first.
class Spi {
public:
    explicit Spi(const char *node) : fd_(open(node, O_RDWR | O_CLOEXEC)) {}
    ~Spi()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void mode(uint8_t m) { ASSERT_EQ(0, ioctl(fd_, SPI_IOC_WR_MODE, &m)); }
    // One transfer; the kernel chip select stays asserted when `hold`.
    Bytes xfer(const Bytes &tx, bool hold = false)
    {
        Bytes rx(tx.size());
        struct spi_ioc_transfer t = {};
        t.tx_buf = reinterpret_cast<uintptr_t>(tx.data());
        t.rx_buf = reinterpret_cast<uintptr_t>(rx.data());
        t.len = static_cast<uint32_t>(tx.size());
        t.cs_change = hold;
        // spidev answers a message with the total number of bytes it moved, so a complete transfer
        // returns the length of tx.
        EXPECT_EQ(static_cast<int>(tx.size()), ioctl(fd_, SPI_IOC_MESSAGE(1), &t)) << strerror(errno);
        return rx;
    }

private:
    int fd_;
};

// Starts each test on a reset board with the violations cleared, so tests can compare against
// absolute counts such as 1u. mux_ is opened when the fixture is constructed, before SetUp()
// checks it.
class Board : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ("ok", vb::command("reset"));
        ASSERT_EQ("ok", vb::command("violations clear"));
        ASSERT_TRUE(mux_.ok());
    }
    // Runs after a failed ASSERT as well, so a load that stopped halfway does not leave the
    // corruption fault on for the next test.
    void TearDown() override { vb::command("fault fpga.corrupt off"); }

    // One multiplexer frame under the FPGA chip select: each piece in its own SPI mode.
    Bytes frame(const std::vector<std::pair<Bytes, uint8_t>> &pieces)
    {
        Bytes all;
        line_out(96, 0);
        for (auto &p : pieces) {
            mux_.mode(p.second);
            Bytes rx = mux_.xfer(p.first, true);
            all.insert(all.end(), rx.begin(), rx.end());
        }
        mux_.mode(0);
        line_out(96, 1);
        return all;
    }
    // The bytes are target 1, the register address, and a filler that clocks the value back, hence
    // index 2.
    uint8_t fpga_read(uint8_t address) { return frame({{{1, address, 0}, 0}})[2]; }
    // Bit 7 of the address byte marks a write: register 34 (0x22) goes out as 0xA2.
    void fpga_write(uint8_t address, uint8_t value) { frame({{{1, static_cast<uint8_t>(0x80 | address), value}, 0}}); }

    Spi mux_{"/dev/spidev1.0"};
};

// --------------------------------------------------------------------------- FPGA configuration

struct Load {
    // The defaults describe a load that succeeds, so a row has to name just its label and image
    // unless it breaks something.
    const char *what;
    const unsigned char *image;
    uint8_t mode = 3;
    int cs_at_release = 0;
    unsigned wait_us = 1000;
    size_t bytes = FW_FPGA_LOAD_SIZE;
    // Number of 0x0F bytes sent after the image for the start-up clocks; 12 bytes give 96 clocks,
    // and 0 leaves the FPGA in "startup".
    size_t trailer = 12;
    // Applied by the test through a vboard fault; load() itself does not look at it.
    bool corrupt = false;
    const char *failure = nullptr;  // in last_failure, or null when the load succeeds
    const char *stage = "configured";
};

void load(Spi &mux, const Load &l)
{
    line_out(96, l.cs_at_release);
    line_out(129, 0);
    line_out(129, 1);
    std::this_thread::sleep_for(std::chrono::microseconds(l.wait_us));
    // Already low in most rows; the row that released reset with the select high needs it pulled
    // down here before the data.
    line_out(96, 0);
    mux.mode(l.mode);
    for (size_t off = 0; off < l.bytes; off += 4096) {
        size_t n = std::min<size_t>(4096, l.bytes - off);
        mux.xfer(Bytes(l.image + off, l.image + off + n));
    }
    if (l.trailer)
        mux.xfer(Bytes(l.trailer, 0x0F));
    mux.mode(0);
    line_out(96, 1);
}

TEST_F(Board, FpgaConfigurationFollowsTheChip)
{
    // Initialisation is by position, so a row that changes a late field must spell out those
    // before it. Each failing row departs from a whole load in one input: mode, select level,
    // corruption, length or trailer.
    const Load loads[] = {
        {"whole image", fw_fpga_spectral_scan},
        {"LBT 863 image", fw_fpga_lbt_863},
        {"SPI mode 0", fw_fpga_spectral_scan, 0, 0, 1000, FW_FPGA_LOAD_SIZE, 12, false, "SPI mode 0", "failed"},
        {"chip select high at release", fw_fpga_spectral_scan, 3, 1, 1000, FW_FPGA_LOAD_SIZE, 12, false,
         "configuration flash", "blank"},
        {"damaged on the wire", fw_fpga_spectral_scan, 3, 0, 1000, FW_FPGA_LOAD_SIZE, 12, true, "CRC", "failed"},
        {"truncated", fw_fpga_spectral_scan, 3, 0, 1000, FW_FPGA_LOAD_SIZE - 100, 12, false, nullptr, "loading"},
        {"no start-up clocks", fw_fpga_spectral_scan, 3, 0, 1000, FW_FPGA_LOAD_SIZE, 0, false, nullptr, "startup"},
    };
    for (const Load &l : loads) {
        SCOPED_TRACE(l.what);
        ASSERT_EQ("ok", vb::command("reset"));
        // Set to on or off for each row, so the damaged row's fault does not reach the rows after
        // it.
        ASSERT_EQ("ok", vb::command(std::string("fault fpga.corrupt ") + (l.corrupt ? "on" : "off")));
        load(mux_, l);
        nlohmann::json fpga = vb::state("fpga");
        EXPECT_EQ(l.stage, fpga["stage"].get<std::string>());
        bool done = std::string(l.stage) == "configured";
        EXPECT_EQ(done ? 1 : 0, cdone());
        // The truncated and clockless rows have no failure text: those loads are unfinished rather
        // than refused, and the stage alone tells them apart.
        if (l.failure) {
            EXPECT_NE(std::string::npos, fpga["last_failure"].get<std::string>().find(l.failure))
                << fpga["last_failure"];
        }
        if (done) {
            // The image pointer identifies the design. Address 0 then reads 0x0A | 0x20 = 0x2A for
            // the LBT image and 0x06 for the spectral scan.
            bool lbt = l.image == fw_fpga_lbt_863;
            EXPECT_EQ(lbt ? "lbt-863" : "spectral-scan", fpga["image"].get<std::string>());
            EXPECT_EQ(lbt ? 31 : 33, fpga_read(1)) << "version through the multiplexer";
            // features in bits 1-4, LBT start code in bits 5-7 of address 0
            EXPECT_EQ(lbt ? (0x05 << 1 | 1 << 5) : (0x03 << 1), fpga_read(0));
        } else {
            EXPECT_EQ(0, fpga_read(1)) << "a blank FPGA answers nothing";
        }
    }
}

TEST_F(Board, ConfiguredFpgaKeepsItsDesignUntilReset)
{
    load(mux_, Load{"whole image", fw_fpga_spectral_scan});
    ASSERT_EQ(1, cdone()) << vb::command("state fpga");
    line_out(96, 1);
    line_out(129, 1);  // rewriting the released level changes nothing
    EXPECT_EQ(1, cdone());
    line_out(129, 0);
    EXPECT_EQ(0, cdone()) << "CRESET low clears the design";
    EXPECT_EQ(0u, vb::violations());
}

// --------------------------------------------------------------------------- FPGA registers

TEST_F(Board, FpgaRegistersRefuseWhatTheChipRefuses)
{
    // Puts the design in place without clocking an image, so the register tests do not depend on
    // load().
    ASSERT_EQ("ok", vb::command("fpga preload spectral-scan"));
    EXPECT_EQ(33, fpga_read(1));

    fpga_write(1, 0x55);
    EXPECT_EQ(33, fpga_read(1)) << "the version register is read-only";
    EXPECT_EQ(1u, vb::violations());

    fpga_write(34, 0xFF);
    EXPECT_EQ(0x3F, fpga_read(34)) << "the notch setting has 6 bits";

    // The feature bits 0x06 survive the write of 0xFF and bit 0 is set, so the register reads
    // 0x07.
    fpga_write(0, 0xFF);
    EXPECT_EQ(0x03 << 1 | 1, fpga_read(0)) << "only bit 0 of address 0 is writable";

    // Multi-byte register at 8: its default 1000, least significant byte first.
    Bytes rx = frame({{{1, 8, 0, 0}, 0}});
    // One frame reads two consecutive bytes: 1000 is 0x03E8, so rx[2] is 0xE8 and rx[3] is 0x03.
    EXPECT_EQ(1000, rx[2] | rx[3] << 8);

    // The refused write to the version register has already counted; clearing lets the two bad
    // headers below count from zero.
    ASSERT_EQ("ok", vb::command("violations clear"));
    rx = frame({{{1, 1, 0}, 1}});
    EXPECT_EQ(0, rx[2]) << "a header clocked in mode 1 is not understood";
    EXPECT_EQ(1u, vb::violations());
    rx = frame({{{5, 1, 0}, 0}});
    EXPECT_EQ(0, rx[2]);
    EXPECT_EQ(2u, vb::violations()) << "target 5 does not exist";
}

// --------------------------------------------------------------------------- EEPROM

class Eeprom : public Board {
protected:
    // The base SetUp() resets the board, so it must run before the preload and the EEPROM
    // contents. The FPGA design is needed because the EEPROM is reached through multiplexer
    // frames, as target 2.
    void SetUp() override
    {
        Board::SetUp();
        ASSERT_EQ("ok", vb::command("fpga preload spectral-scan"));
        // Multiplying by 7, an odd number, keeps all 128 byte values distinct (3, 10, 17, ...), so
        // data read from a wrong address cannot pass for the right data.
        for (unsigned i = 0; i < 128; i++)
            contents_.push_back(static_cast<uint8_t>(i * 7 + 3));
        std::string hex;
        char b[4];
        for (uint8_t c : contents_) {
            snprintf(b, sizeof b, "%02x", c);
            hex += b;
        }
        ASSERT_EQ("ok", vb::command("eeprom load " + hex));
    }
    // Reads count 16-bit words in one frame of three pieces: the target byte in mode 0, the
    // command in command_mode, then zeros that clock the data out in data_mode. In the command
    // 0x01 ends with the start bit and 0x80 is the read opcode above a 6-bit word address, so word
    // 5 is sent as 0x01 0x85.
    Bytes read_words(unsigned word, unsigned count, uint8_t command_mode, uint8_t data_mode)
    {
        Bytes rx = frame({{{2}, 0}, {{0x01, static_cast<uint8_t>(0x80 | word)}, command_mode},
                          {Bytes(count * 2, 0), data_mode}});
        // The first three bytes came in while the target and the command went out, so the data
        // starts at index 3.
        return Bytes(rx.begin() + 3, rx.end());
    }
    void command(uint8_t second) { frame({{{2, 0x01, second}, 0}}); }
    // Selects the EEPROM and clocks one byte without a command: 0x00 while it is programming, 0xFF
    // when it is ready.
    uint8_t status() { return frame({{{2, 0}, 0}})[1]; }
    Bytes contents_;
};

TEST_F(Eeprom, ReadsInPlaceOnlyWithTheDataPhaseInMode1)
{
    EXPECT_EQ(Bytes(contents_.begin(), contents_.begin() + 64), read_words(0, 32, 0, 1));
    // Addresses count words, not bytes: word 5 begins at byte 10, and two words end before byte
    // 14.
    EXPECT_EQ(Bytes(contents_.begin() + 10, contents_.begin() + 14), read_words(5, 2, 0, 1));

    // In mode 0 the dummy zero comes first: every bit arrives one place late.
    Bytes shifted = read_words(0, 4, 0, 0);
    for (size_t i = 0; i < shifted.size(); i++) {
        // Each byte takes its top bit from the last bit of the byte before it. With contents 0x03,
        // 0x0A the first two read as 0x01 and 0x05 | 0x80 = 0x85.
        uint8_t expect = static_cast<uint8_t>(contents_[i] >> 1 | (i ? (contents_[i - 1] & 1) << 7 : 0));
        EXPECT_EQ(expect, shifted[i]) << "byte " << i;
    }
    // A command clocked in mode 1 reaches the chip one bit late.
    EXPECT_NE(Bytes(contents_.begin(), contents_.begin() + 8), read_words(0, 4, 1, 1));
    EXPECT_EQ(0u, vb::violations());
}

TEST_F(Eeprom, ProgrammingNeedsEwenAndTakesTime)
{
    // 0x40 is the write opcode, so 0x43 writes word 3, which is bytes 6 and 7 of the contents.
    frame({{{2, 0x01, 0x43, 0xBE, 0xEF}, 0}});
    EXPECT_EQ(Bytes(contents_.begin() + 6, contents_.begin() + 8), read_words(3, 1, 0, 1))
        << "a write without EWEN is ignored";
    EXPECT_EQ(1u, vb::violations());

    command(0x30);  // EWEN
    // Holding the chip busy makes the next two steps independent of timing: the status must read
    // busy, and the write to word 4 must arrive during programming.
    ASSERT_EQ("ok", vb::command("fault eeprom.busy on"));  // programming that does not end by itself
    frame({{{2, 0x01, 0x43, 0xBE, 0xEF}, 0}});
    EXPECT_EQ(0x00, status()) << "busy while programming";
    frame({{{2, 0x01, 0x44, 0x12, 0x34}, 0}});
    ASSERT_EQ("ok", vb::command("fault eeprom.busy off"));
    EXPECT_EQ(0xFF, status()) << "ready once programming ends";
    EXPECT_EQ((Bytes{0xBE, 0xEF}), read_words(3, 1, 0, 1));
    EXPECT_EQ(Bytes(contents_.begin() + 8, contents_.begin() + 10), read_words(4, 1, 0, 1))
        << "a command sent while busy is ignored";

    // Writing is still enabled, and with the fault off this write runs for its real programming
    // time.
    frame({{{2, 0x01, 0x43, 0xCA, 0xFE}, 0}});
    uint8_t level = 0;
    // Polls until the first ready answer, giving up after 100 sleeps of 1 ms, so a chip that stays
    // busy fails the check below instead of hanging the test.
    for (int i = 0; i < 100 && !level; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        level = status();
    }
    EXPECT_EQ(0xFF, level) << "a write ends within its programming time";
    EXPECT_EQ((Bytes{0xCA, 0xFE}), read_words(3, 1, 0, 1));

    command(0x20);  // ERAL
    // The erase must be over before EWDS is sent, since a command that arrives while the chip is
    // busy is ignored and writing would stay enabled.
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
    EXPECT_EQ(0xFF, status());
    command(0x00);  // EWDS
    EXPECT_EQ(Bytes(8, 0xFF), read_words(0, 4, 0, 1));

    frame({{{2, 0x01, 0x40, 0x12, 0x34}, 0}});
    EXPECT_EQ((Bytes{0xFF, 0xFF}), read_words(0, 1, 0, 1)) << "EWDS locks again";

    // The contents are kept in the board's state file.
    char buf[128];
    int fd = open("/tmp/vboard-state/eeprom.bin", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(128, read(fd, buf, sizeof buf));
    close(fd);
    // All 128 bytes being 0xFF shows that the erase reached the file and that the locked write to
    // word 0 did not.
    EXPECT_EQ(Bytes(128, 0xFF), Bytes(buf, buf + 128));
}

TEST_F(Eeprom, WriteCutShortWritesNothing)
{
    // Writing is enabled first, so the missing byte is the one reason left for the write to be
    // dropped.
    command(0x30);
    // Word 1 is given 8 of its 16 data bits before the select is released.
    frame({{{2, 0x01, 0x41, 0xAA}, 0}});
    EXPECT_EQ(Bytes(contents_.begin() + 2, contents_.begin() + 4), read_words(1, 1, 0, 1));
    EXPECT_EQ(1u, vb::violations());
    EXPECT_NE(std::string::npos, vb::command("violations").find("cut short"));
}

// --------------------------------------------------------------------------- the kernel's side

TEST_F(Board, SpidevRefusesWhatTheKernelRefuses)
{
    Spi sx1301("/dev/spidev0.0");
    ASSERT_TRUE(sx1301.ok());
    Bytes big(4097);
    struct spi_ioc_transfer t = {};
    t.tx_buf = reinterpret_cast<uintptr_t>(big.data());
    t.len = static_cast<uint32_t>(big.size());
    // Spi keeps its descriptor private and expects its transfers to succeed, so the refused ioctls
    // go through a second descriptor on the same node.
    int fd = open("/dev/spidev0.0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(-1, ioctl(fd, SPI_IOC_MESSAGE(1), &t));
    EXPECT_EQ(EMSGSIZE, errno) << "more than the spidev buffer";
    // The descriptor is reused with a new length and word size: 3 bytes are one and a half 16-bit
    // words.
    t.len = 3;
    t.bits_per_word = 16;
    EXPECT_EQ(-1, ioctl(fd, SPI_IOC_MESSAGE(1), &t));
    EXPECT_EQ(EINVAL, errno) << "length not a whole number of 16-bit words";
    uint8_t mode = SPI_3WIRE;
    EXPECT_EQ(-1, ioctl(fd, SPI_IOC_WR_MODE, &mode));
    uint8_t bits = 0;
    // The same variable is written as 0 and read back, so 8 can only have come from the driver.
    EXPECT_EQ(0, ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits));
    EXPECT_EQ(0, ioctl(fd, SPI_IOC_RD_BITS_PER_WORD, &bits));
    EXPECT_EQ(8, bits) << "0 bits per word means 8";
    uint32_t hz = 0;
    EXPECT_EQ(0, ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &hz));
    EXPECT_GT(hz, 0u);
    close(fd);
}

TEST_F(Board, SysfsActsLikeTheKernel)
{
    EXPECT_EQ(EINVAL, sysfs_write("/sys/class/gpio/export", "7")) << "no such line on the board";
    line_out(102, 1);
    EXPECT_EQ(EBUSY, sysfs_write("/sys/class/gpio/export", "102"));
    EXPECT_EQ("out\n", sysfs_read("/sys/class/gpio/gpio102/direction"));
    EXPECT_EQ(0, sysfs_write("/sys/class/gpio/gpio102/direction", "in"));
    EXPECT_EQ(EPERM, sysfs_write("/sys/class/gpio/gpio102/value", "1")) << "value of an input";
    EXPECT_EQ(0, sysfs_write("/sys/class/gpio/unexport", "102"));
    EXPECT_NE(0, access("/sys/class/gpio/gpio102", F_OK));

    const std::string led = "/sys/class/leds/led3:green:lora/";
    EXPECT_EQ(EINVAL, sysfs_write(led + "trigger", "blink-fast"));
    EXPECT_NE(0, access((led + "shot").c_str(), F_OK)) << "shot exists only with the oneshot trigger";
    EXPECT_EQ(0, sysfs_write(led + "trigger", "oneshot"));
    EXPECT_EQ(0, sysfs_write(led + "shot", "1"));
    // Exactly one shot is expected, which relies on the count starting from zero after the reset
    // in SetUp().
    EXPECT_EQ(1, vb::state("leds")["led3:green:lora"]["shots"].get<int>());

    std::string name = sysfs_read("/sys/class/pps/pps0/name");
    EXPECT_EQ(0u, name.find("pps"));
    std::string a = sysfs_read("/sys/class/pps/pps0/assert");
    std::string b = a;
    // Waits up to 50 times 100 ms, five seconds in all, and stops as soon as the timestamp
    // changes, so a one-second pulse has ample time to appear.
    for (int i = 0; i < 50 && b == a; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        b = sysfs_read("/sys/class/pps/pps0/assert");
    }
    EXPECT_NE(a, b) << "a pulse every second";
    EXPECT_NE(std::string::npos, b.find('#')) << "seconds.nanoseconds#sequence";
}

// The preload hands a write(2) on a board file to the board and any other write on (to umockdev's
// preload, then the kernel), knowing from a descriptor's first write which it is: from then on a
// board write costs its round trip to the board (a send and a receive), and any other write what
// it costs beneath the preload.
TEST_F(Board, AWriteCostsNoLookUpOnceItsDescriptorIsKnown)
{
    using write_fn = ssize_t (*)(int, const void *, size_t);
    // RTLD_NOLOAD returns a handle only if the library is already in the process, so null means
    // the program was not started under umockdev. dlsym() on that handle then finds the library's
    // own write, past the preload in front of it.
    void *umockdev = dlopen("libumockdev-preload.so.0", RTLD_NOW | RTLD_NOLOAD);
    const write_fn beneath = umockdev ? reinterpret_cast<write_fn>(dlsym(umockdev, "write")) : nullptr;
    ASSERT_NE(beneath, nullptr) << "the program runs under umockdev's preload";
    vb::SyscallCount calls;
    if (!calls.ok())
        GTEST_SKIP() << calls.why_not();
    const std::string led = "/sys/class/leds/led3:green:lora/";
    ASSERT_EQ(0, sysfs_write(led + "trigger", "oneshot"));
    int shot = open((led + "shot").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(shot, 0);
    int pipe_ends[2];
    ASSERT_EQ(0, pipe2(pipe_ends, O_CLOEXEC));
    // The first write on each descriptor is where the preload learns what it is; making both here
    // keeps that look-up out of the counts below.
    ASSERT_EQ(1, write(shot, "1", 1));
    ASSERT_EQ(1, write(pipe_ends[1], "x", 1));
    // Taken after the warm-up shot, so the counted loop alone must add its 20.
    const int shots = vb::state("leds")["led3:green:lora"]["shots"].get<int>();
    constexpr int kWrites = 20;
    int done = 0;
    calls.start();
    for (int i = 0; i < kWrites; i++)
        done += write(shot, "1", 1) == 1;
    const uint64_t to_board = calls.stop();
    calls.start();
    // Nobody reads the pipe, but the 41 bytes written to it in this test fit its buffer, so no
    // write blocks.
    for (int i = 0; i < kWrites; i++)
        done += write(pipe_ends[1], "x", 1) == 1;
    const uint64_t to_pipe = calls.stop();
    calls.start();
    for (int i = 0; i < kWrites; i++)
        done += beneath(pipe_ends[1], "x", 1) == 1;
    const uint64_t to_pipe_beneath = calls.stop();
    EXPECT_EQ(3 * kWrites, done);
    EXPECT_EQ(shots + kWrites, vb::state("leds")["led3:green:lora"]["shots"].get<int>());
    // A send and a receive for each shot allow 40 system calls for 20 writes; a look-up on each
    // write would go past that.
    EXPECT_LE(to_board, 2u * kWrites) << "system calls for " << kWrites << " shots";
    EXPECT_EQ(to_pipe, to_pipe_beneath) << "system calls for " << kWrites << " writes to a pipe";
    dlclose(umockdev);
    close(shot);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

// What the preload knows of a descriptor ends with it: a number closed and taken again, or
// replaced by dup2, takes the way of the file it names now.
TEST_F(Board, ADescriptorTakenAgainTakesTheWayOfItsNewFile)
{
    const std::string led = "/sys/class/leds/led3:green:lora/";
    ASSERT_EQ(0, sysfs_write(led + "trigger", "oneshot"));
    auto shots = [] { return vb::state("leds")["led3:green:lora"]["shots"].get<int>(); };
    const std::string plain = "/tmp/not-a-board-file";
    int shot = open((led + "shot").c_str(), O_WRONLY | O_CLOEXEC);
    int file = open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(shot, 0);
    ASSERT_GE(file, 0);
    // The first writes let the preload learn both descriptors, so there is something to forget
    // when the numbers change hands.
    ASSERT_EQ(1, write(shot, "1", 1));
    ASSERT_EQ(1, write(file, "a", 1));

    // The shot's number replaced by the plain file: its writes land in the file.
    int before = shots();
    // After dup2 both numbers share one open file and its offset, so "b" lands behind "a" rather
    // than over it.
    ASSERT_EQ(shot, dup2(file, shot));
    ASSERT_EQ(1, write(shot, "b", 1));
    EXPECT_EQ(before, shots()) << "replaced by dup2";
    EXPECT_EQ("ab", sysfs_read(plain));

    // The plain file's number closed and taken by the shot behind the library's back (F_DUPFD):
    // its writes are shots.
    int again = open((led + "shot").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    ASSERT_EQ(0, close(file));
    // F_DUPFD_CLOEXEC hands out the lowest free number from file upwards, which is file itself
    // because it was closed just before.
    ASSERT_EQ(file, fcntl(again, F_DUPFD_CLOEXEC, file)) << "the number was free again";
    // Counted after the number is taken: shots() opens a socket, which could otherwise have been
    // given the freed number.
    before = shots();
    ASSERT_EQ(1, write(file, "1", 1));
    EXPECT_EQ(before + 1, shots()) << "closed and taken again";
    EXPECT_EQ("ab", sysfs_read(plain));
    close(file);
    close(again);
    close(shot);
    unlink(plain.c_str());
}

}  // namespace
