// The multi-slot base station's boards driven from outside, as the HAL drives them: raw spidev
// frames on each slot's link and sysfs writes to the power lines. The board runs with slot 1
// holding a type-1 board (2 chips, 1 DSP, AD9361) and slot 3 a type-2 board (3 chips, 2 DSPs).
#include "fw_images.h"
#include "vboard_client.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;
namespace vb = vboard_client;
using vb::sysfs_write;

// The board's register map, as its README gives it to the HAL.
uint16_t breg(int index)
{
    // Sparse indices have addresses of their own; the rest sit two address steps apart from 0x800.
    // Register 22 is at 0x82C and 23 at 0x82E, so a burst started at 22 runs on into 23. A new
    // register outside that regular grid needs its own case, or its accesses land on a wrong
    // address.
    switch (index) {
    case 0: return 0;
    case 1: return 1;
    case 80: return 449;
    case 84: return 452;
    case 256: return 0xC00;
    case 257: return 0xC10;
    case 260: return 0xC14;
    case 262: return 0xC18;
    case 317: return 0xC1C;
    default: return static_cast<uint16_t>(0x800 + 2 * index);
    }
}
// These are indices for breg(), not addresses: kBridgeTx is written at 0x808 and kBridgeRx is read
// at 0x80A.
constexpr int kBridgeTx = 4, kBridgeRx = 5, kBridgeStart = 13, kPinEnable = 16;
// Register indices of one DSP. boot_dsp() drives r1 to r4 and reads the answers in rs. Each status
// register gives the number of bytes waiting in a FIFO, low byte first, and the data register
// beside it is the port that drains that FIFO.
struct DspRegs {
    int r1, r2, r3, r4, rs, dsp_status, dsp_data, fpga_status, fpga_data;
};
// The row is the DSP's number on its board, so kDsp[1] serves the second DSP of slot 3 and also
// the position that is empty in slot 1.
constexpr DspRegs kDsp[3] = {{145, 134, 132, 141, 144, 125, 119, 264, 263},
                             {147, 137, 135, 142, 146, 127, 121, 266, 265},
                             {149, 140, 138, 143, 148, 129, 123, 268, 267}};

// Polls about once a millisecond. The condition is tested before the deadline, so it runs at least
// once even with a timeout of 0, and a slow condition can overrun the timeout by its own running
// time.
bool wait_for(const std::function<bool()> &condition, int timeout_ms = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        // The steady clock keeps the timeout right when the system's time of day is set during a
        // test.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}


void power(unsigned slot, int level)
{
    // Slots map to 197 plus their number, so slot 1 is GPIO 198 and slot 3 is GPIO 200; slot 5
    // breaks the pattern with 193.
    const int gpio = slot == 5 ? 193 : 197 + static_cast<int>(slot);
    const std::string dir = "/sys/class/gpio/gpio" + std::to_string(gpio);
    // Exporting a line that is already exported fails in sysfs, so the export is made only while
    // the line's directory is absent.
    if (access(dir.c_str(), F_OK) != 0) {
        ASSERT_EQ(0, sysfs_write("/sys/class/gpio/export", std::to_string(gpio)));
    }
    // Writing high or low to direction makes the line an output and sets its level in one step,
    // with no moment at a wrong level between two writes. A failed assertion leaves this function
    // only; the calling test is marked failed but carries on.
    ASSERT_EQ(0, sysfs_write(dir + "/direction", level ? "high" : "low"));
}

// One slot's SPI link: every frame is one message under the kernel chip select.
class Link {
public:
    // Opens the slot's device and asks the board itself which targets it answers. A type-1 board
    // has its chips from target 0, another type from 8, so chip 2 of slot 3 is target 10. When the
    // open fails the object still exists, and ok() tells.
    explicit Link(unsigned slot)
        : slot_(slot), fd_(open(("/dev/slot/" + std::to_string(slot) + "/spidev0").c_str(), O_RDWR | O_CLOEXEC))
    {
        const std::string s = vb::state("slot" + std::to_string(slot)).dump();
        const nlohmann::json st = nlohmann::json::parse(s);
        fpga_ = st["fpga"]["target"];
        chip0_ = st["type"] == 1 ? 0 : 8;
    }
    // The object owns its descriptor and closes it here, so helpers take a Link by reference: a
    // copy would close the same descriptor a second time.
    ~Link()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    unsigned fpga_target() const { return fpga_; }
    unsigned chip_target(unsigned chip) const { return chip0_ + chip; }

    // Header and data in one transfer, or (split) in two transfers of one message.
    Bytes message(const Bytes &header, const Bytes &data, bool split = false)
    {
        // SPI sends and receives at the same time, so the receive buffer is as long as the sent
        // bytes, and the answer arrives under the data bytes, behind the positions taken by the
        // header.
        Bytes tx = header, rx;
        // Zeroing the transfers matters: it leaves cs_change at 0, so the chip select stays
        // asserted between two transfers and the board sees one frame.
        struct spi_ioc_transfer t[2] = {};
        if (!split)
            tx.insert(tx.end(), data.begin(), data.end());
        rx.resize(tx.size());
        t[0].tx_buf = reinterpret_cast<uintptr_t>(tx.data());
        t[0].rx_buf = reinterpret_cast<uintptr_t>(rx.data());
        t[0].len = static_cast<uint32_t>(tx.size());
        Bytes tx2 = data, rx2(data.size());
        // In the split form the header stays alone in the first transfer. The second one's receive
        // buffer then holds just the answer and is returned as it is, while the joined form must
        // cut the header off.
        if (split) {
            t[1].tx_buf = reinterpret_cast<uintptr_t>(tx2.data());
            t[1].rx_buf = reinterpret_cast<uintptr_t>(rx2.data());
            t[1].len = static_cast<uint32_t>(tx2.size());
        }
        const int n = split ? 2 : 1;
        const int len = static_cast<int>(tx.size() + (split ? tx2.size() : 0));
        // The ioctl returns the total number of bytes moved, hence the comparison with both
        // lengths. The transfer count is encoded in the request by a macro that needs a constant,
        // so the two requests are written out. A failure is recorded and the function goes on,
        // because fatal assertions need a void function.
        EXPECT_EQ(len, ioctl(fd_, n == 2 ? SPI_IOC_MESSAGE(2) : SPI_IOC_MESSAGE(1), t)) << strerror(errno);
        if (split)
            return rx2;
        return Bytes(rx.begin() + static_cast<long>(header.size()), rx.end());
    }

    // The header is the target and a 16-bit address, high byte first. Zero bytes are sent to clock
    // the answer in. More than 10 bytes use the two-transfer form, so that both forms get
    // exercised by ordinary calls.
    Bytes fpga_read(uint16_t address, size_t n)
    {
        return message({static_cast<uint8_t>(fpga_), static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)},
                       Bytes(n, 0), n > 10);
    }
    // A write differs from a read by the top bit of the address's high byte: register 22 at 0x82C
    // is read with 0x08 0x2C and written with 0x88 0x2C.
    void fpga_write(uint16_t address, const Bytes &data)
    {
        message({static_cast<uint8_t>(fpga_), static_cast<uint8_t>(0x80 | address >> 8), static_cast<uint8_t>(address)},
                data, data.size() > 10);
    }
    // Reads one byte, the low one. A wider value, such as a FIFO count or a clock, needs
    // fpga_read() with its full length.
    uint8_t reg(int index) { return fpga_read(breg(index), 1)[0]; }
    void set(int index, uint8_t value) { fpga_write(breg(index), {value}); }

    // Chips take a one-byte address, whose top bit marks a write, so register addresses must stay
    // below 128. The chip number is relative to the board; chip_target() adds the board's first
    // target.
    Bytes chip_read(unsigned chip, uint8_t address, size_t n)
    {
        return message({static_cast<uint8_t>(chip_target(chip)), address}, Bytes(n, 0), n > 10);
    }
    void chip_write(unsigned chip, uint8_t address, const Bytes &data)
    {
        message({static_cast<uint8_t>(chip_target(chip)), static_cast<uint8_t>(0x80 | address)}, data, data.size() > 10);
    }
    // Register 0 selects the page, and the choice stays until the next write to it. Code that uses
    // a paged register must therefore set the page first, since helpers such as counter() leave
    // theirs selected.
    void chip_page(unsigned chip, uint8_t page) { chip_write(chip, 0, {page}); }

    // One AD9361 transaction through the FPGA bridge; false when the bridge stays busy.
    bool ad9361(const Bytes &tx, size_t nrx, Bytes &rx)
    {
        // The bridge shifts out and in at once, so the command is padded with one zero for each
        // byte expected back. A register read sends 2 bytes plus 1 zero, gets 3 bytes, and keeps
        // the third.
        Bytes out = tx;
        out.resize(tx.size() + nrx, 0);
        fpga_write(breg(kBridgeTx), out);
        set(kBridgeStart, 1);
        bool idle = false;
        // Up to 50 reads of the start register without a pause; each is a full SPI frame, which
        // gives the bridge its time. The start bit is then cleared whether or not the bridge went
        // idle, so a failed transaction does not leave it set for the next.
        for (int i = 0; i < 50 && !idle; i++)
            idle = reg(kBridgeStart) == 0;
        set(kBridgeStart, 0);
        if (!idle)
            return false;
        rx = fpga_read(breg(kBridgeRx), out.size());
        rx.erase(rx.begin(), rx.begin() + static_cast<long>(tx.size()));
        return true;
    }
    // On failure the caller's value is left untouched, so a caller that ignores the result must
    // preset it.
    bool ad_read(uint16_t address, uint8_t &value)
    {
        Bytes rx;
        if (!ad9361({static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)}, 1, rx))
            return false;
        value = rx[0];
        return true;
    }
    // The top bit of the first byte marks a write: value 4 for address 0x23D goes out as 0x82 0x3D
    // 0x04. Nothing is expected back, so the answer ends up empty.
    bool ad_write(uint16_t address, uint8_t value)
    {
        Bytes rx;
        return ad9361({static_cast<uint8_t>(0x80 | address >> 8), static_cast<uint8_t>(address), value}, 0, rx);
    }

private:
    unsigned slot_;
    int fd_;
    unsigned fpga_ = 0, chip0_ = 0;
};

nlohmann::json slot_state(unsigned slot)
{
    return vb::state("slot" + std::to_string(slot));
}

class Multislot : public testing::Test {
protected:
    // Both boards must have their FPGA loaded before a frame makes sense, since an earlier test
    // may have cut the power. Clearing the violations gives the test a zero to start from; a
    // failure here skips its body.
    void SetUp() override
    {
        for (unsigned s : {1u, 3u})
            ASSERT_TRUE(wait_for([s] { return slot_state(s)["fpga_ready"] == true; }));
        ASSERT_EQ("ok", vb::command("violations clear"));
    }
    // The test's own knobs go back to normal; the board itself carries on (a reset would cost
    // the FPGA's load time for every test).
    void TearDown() override
    {
        // A frame the board objects to fails the test even when its own checks passed. A test that
        // provokes violations on purpose must therefore count them and clear them before it ends.
        EXPECT_EQ(0u, vb::violations()) << vb::command("violations");
    }
};

// --------------------------------------------------------------------------- slots and identity

TEST_F(Multislot, DevicesExistOnlyForOccupiedSlots)
{
    for (unsigned s = 1; s <= 5; s++) {
        const bool occupied = s == 1 || s == 3;
        for (const char *dev : {"spidev0", "ttyACM"}) {
            const std::string path = "/dev/slot/" + std::to_string(s) + "/" + dev;
            EXPECT_EQ(occupied, access(path.c_str(), F_OK) == 0) << path;
        }
    }
}

TEST_F(Multislot, BoardsAnswerTheirIdentityAtTheirTargets)
{
    struct Case {
        unsigned slot, fpga_target, version, first_chip, chips;
    };
    // Slot 1 has its FPGA at target 2 behind chips 0 and 1; slot 3 has it at 14, with chips 8 to
    // 10. Mixing up the two layouts would fail on the target before any identity is read.
    for (const Case &c : {Case{1, 2, 61, 0, 2}, Case{3, 14, 8, 8, 3}}) {
        SCOPED_TRACE("slot " + std::to_string(c.slot));
        Link link(c.slot);
        ASSERT_TRUE(link.ok());
        EXPECT_EQ(c.fpga_target, link.fpga_target());
        EXPECT_EQ(c.version, link.reg(1));
        for (unsigned chip = 0; chip < c.chips; chip++) {
            EXPECT_EQ(c.first_chip + chip, link.chip_target(chip));
            EXPECT_EQ(103, link.chip_read(chip, 1, 1)[0]) << "chip " << chip;
            EXPECT_EQ(1, link.chip_read(chip, 126, 1)[0]) << "chip " << chip;
        }
    }
}

TEST_F(Multislot, FramesToTargetsWithNothingThereAreViolations)
{
    struct Case {
        unsigned slot;
        uint8_t target;
    };
    // Slot 1 answers at 0, 1 and 2, slot 3 at 8, 9, 10 and 14. The cases try each board with the
    // other's FPGA target and with a target just outside or beyond its own, such as 11, one past
    // slot 3's last chip.
    for (const Case &c : {Case{1, 14}, Case{1, 5}, Case{3, 2}, Case{3, 11}}) {
        Link link(c.slot);
        const unsigned long before = vb::violations();
        Bytes rx = link.message({c.target, 1}, {0});
        EXPECT_EQ(0, rx[0]);
        EXPECT_EQ(before + 1, vb::violations()) << "slot " << c.slot << " target " << int(c.target);
    }
    vb::command("violations clear");
}

TEST_F(Multislot, FpgaBurstsWalkAddressesExceptAtStreamingPorts)
{
    Link link(3);
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    link.fpga_write(breg(22), data);  // 12 bytes: the two-transfer form
    EXPECT_EQ(data, link.fpga_read(breg(22), data.size()));
    EXPECT_EQ("1027", vb::command("slot3 reg 23"));  // 0x0403: register 23 holds the third and fourth bytes
    // A FIFO's data port stays in place: one burst delivers its bytes in order.
    ASSERT_EQ("ok", vb::command("slot3 fpga-fifo 1 raw 0102030405"));
    // The count comes low byte first, so five waiting bytes read as 5, 0. Reading the data port
    // takes bytes out, which is why the same register shows zero afterwards.
    const Bytes count = link.fpga_read(breg(kDsp[1].fpga_status), 2);
    EXPECT_EQ((Bytes{5, 0}), count);
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5}), link.fpga_read(breg(kDsp[1].fpga_data), 5));
    EXPECT_EQ((Bytes{0, 0}), link.fpga_read(breg(kDsp[1].fpga_status), 2));
}

TEST_F(Multislot, WritesToReadOnlyRegistersAreRefused)
{
    Link link(1);
    // The count is taken afresh for each register, so the failing one is named. Register 1 is read
    // again after the loop because a write could be counted as a violation and still change the
    // value.
    for (int index : {1, 73, 75, kDsp[0].rs, kDsp[0].dsp_status, kDsp[0].fpga_data, kBridgeRx}) {
        const unsigned long before = vb::violations();
        link.set(index, 0x5A);
        EXPECT_EQ(before + 1, vb::violations()) << "register " << index;
    }
    EXPECT_EQ(61, link.reg(1));
    vb::command("violations clear");
}

TEST_F(Multislot, SoftResetClearsRegistersAndFifos)
{
    Link link(3);
    // Register 48 and DSP 0's FIFO are filled first, so that the zeros read after the reset prove
    // something was cleared.
    link.set(48, 7);
    ASSERT_EQ("ok", vb::command("slot3 dsp 0 push 1 414243"));
    link.set(0, 0x80);
    EXPECT_EQ(0, link.reg(48));
    EXPECT_EQ((Bytes{0, 0}), link.fpga_read(breg(kDsp[0].dsp_status), 2));
    // The board is not restarted between tests and its reset count may already be above 1, hence a
    // lower bound and not an exact value.
    EXPECT_GE(slot_state(3)["fpga"]["soft_resets"].get<int>(), 1);
}

// --------------------------------------------------------------------------- power

TEST_F(Multislot, PowerLinesSwitchTheBoardsAndEveryEdgeIsLogged)
{
    Link link(1);
    // Leaves a value behind that the power cycle must erase; without it the final read of 0 would
    // prove nothing.
    link.set(48, 9);
    // The edge count covers the board's whole run, so the test compares against this starting
    // value: one edge off and one on make exactly 2 more.
    const uint64_t edges = vb::state("power")["edge_count"];
    power(1, 0);
    EXPECT_EQ(false, slot_state(1)["powered"]);
    EXPECT_EQ(0, link.reg(1));  // off: zeros, and a violation for the frame
    EXPECT_EQ(1u, vb::violations());
    vb::command("violations clear");
    power(1, 1);
    ASSERT_TRUE(wait_for([] { return slot_state(1)["fpga_ready"] == true; }));
    EXPECT_EQ(61, link.reg(1));
    EXPECT_EQ(0, link.reg(48)) << "power-on resets the registers";
    const nlohmann::json p = vb::state("power");
    ASSERT_EQ(edges + 2, p["edge_count"].get<uint64_t>());
    const auto &e = p["edges"];
    const size_t n = e.size();
    // The newest edges stand last in the list, so the final two are this test's. Their times may
    // be equal, because both edges can fall into the same microsecond.
    EXPECT_EQ(198, e[n - 2]["gpio"]);
    EXPECT_EQ(0, e[n - 2]["level"]);
    EXPECT_EQ(1, e[n - 1]["level"]);
    EXPECT_LE(e[n - 2]["t_us"].get<uint64_t>(), e[n - 1]["t_us"].get<uint64_t>());
}

// --------------------------------------------------------------------------- PLLs and DSPs

TEST_F(Multislot, PllsLockOnlyOnceSwitchedOnAndUnlessHeldByTheirKnob)
{
    struct Case {
        int control, lock;
        const char *knob, *on_us;
    };
    Link link(3);
    for (const Case &c : {Case{72, 73, "fpga_pll_never_locks", "pll_on_us"},
                          Case{74, 75, "dsp_pll_never_locks", "dsp_pll_on_us"}}) {
        SCOPED_TRACE(c.knob);
        // Waits on how long the PLL has been on, not on the lock register. The same wait then
        // serves the case where the knob keeps the lock from coming, and the 0 read afterwards is
        // a real refusal and not an early look.
        auto on_long_enough = [&] {
            const nlohmann::json f = slot_state(3)["fpga"];
            return f[c.on_us].get<int64_t>() >= f["pll_lock_us"].get<int64_t>();
        };
        // Writing 1 switches the PLL off and 0 switches it on. Starting from off gives a known
        // state, whatever the previous test left.
        link.set(c.control, 1);
        EXPECT_EQ(0, link.reg(c.lock));
        link.set(c.control, 0);
        ASSERT_TRUE(wait_for(on_long_enough));
        EXPECT_EQ(1, link.reg(c.lock));
        ASSERT_EQ("ok", vb::command(std::string("fault slot3.") + c.knob + " on"));
        // The PLL was locked by now, so it is switched off and on again to make it seek a new lock
        // under the knob.
        link.set(c.control, 1);
        link.set(c.control, 0);
        ASSERT_TRUE(wait_for(on_long_enough));
        EXPECT_EQ(0, link.reg(c.lock));
        ASSERT_EQ("ok", vb::command(std::string("fault slot3.") + c.knob + " off"));
        link.set(c.control, 1);
    }
}

// The boot handshake as the HAL runs it; false when RS does not give the answer it waits for.
bool boot_dsp(Link &link, unsigned slot, unsigned d)
{
    const DspRegs &r = kDsp[d];
    // Waiting ends when RS has the expected value or when the board says its next answer will be
    // another one, so a DSP that will not boot fails at once and not after five seconds. Both
    // endings count as success for wait_for(), so the last read of RS decides.
    auto answers = [&](uint8_t expected) {
        return wait_for([&] {
            if (link.reg(r.rs) == expected)
                return true;
            // A DSP that will not give this answer: no use waiting for it.
            return slot_state(slot)["dsps"][d]["rs_next"] != expected;
        }) && link.reg(r.rs) == expected;
    };
    // Puts the four lines into their starting state before the PLL is switched on, so a retry
    // after a broken attempt begins from the same point. The PLL must be locked before r3 rises.
    link.set(r.r1, 1);
    link.set(r.r2, 0);
    link.set(r.r3, 0);
    link.set(r.r4, 1);
    link.set(74, 0);
    if (!wait_for([&] { return link.reg(75) == 1; }))
        return false;
    // RS must answer 0 when r3 rises, 1 when r1 falls and 0 when r1 rises again. Each answer is
    // awaited before the next line moves, because the steps depend on the DSP having followed.
    link.set(r.r3, 1);
    if (!answers(0))
        return false;
    link.set(r.r1, 0);
    if (!answers(1))
        return false;
    link.set(r.r1, 1);
    if (!answers(0))
        return false;
    // The DSP is let go only after the full exchange, with r4 falling last. Doing so without the
    // exchange counts as a violation, and the DSP stays in its booting phase.
    link.set(r.r2, 1);
    link.set(r.r1, 0);
    link.set(r.r4, 0);
    return true;
}

void stop_dsp(Link &link, unsigned d)
{
    // Leaves register 74 alone, because that one PLL control serves both DSPs of a board; callers
    // switch it off once they are done with the DSPs.
    for (int reg : {kDsp[d].r4, kDsp[d].r1, kDsp[d].r2, kDsp[d].r3})
        link.set(reg, 0);
}

TEST_F(Multislot, DspsBootThroughTheirHandshakeAndReportTheirConfiguration)
{
    Link link(3);
    // Whatever fails below, the DSPs stop again: the next test starts from stopped DSPs.
    struct Stop {
        // Holds a reference, so the object must be destroyed before the link. Being declared after
        // it ensures that, also when an assertion returns from the test early.
        Link &link;
        ~Stop()
        {
            for (unsigned d : {0u, 1u})
                stop_dsp(link, d);
            link.set(74, 1);
        }
    };
    {
        // The inner block ends the guard's life before the last check, so the phase read there is
        // the one after stopping.
        Stop stop{link};
        for (unsigned d : {0u, 1u}) {
            SCOPED_TRACE("DSP " + std::to_string(d));
            ASSERT_TRUE(boot_dsp(link, 3, d));
            EXPECT_EQ("running", slot_state(3)["dsps"][d]["phase"]);
            const Bytes count = link.fpga_read(breg(kDsp[d].dsp_status), 2);
            // The FIFO's count is two bytes, low byte first. It is read before the data, so the
            // burst takes exactly what was waiting.
            const size_t n = count[0] | count[1] << 8;
            // The configuration report comes first; on a busy machine the DSP's once-a-second
            // status report may already follow it.
            const size_t report = 7u + 82u;
            // The report is 5 header bytes, 82 payload bytes and 2 checksum bytes, 89 in all. The
            // first payload byte is 5 and the payload sums to 5, so s1 at index 87 is 5. The
            // running sum stays 5 over 82 bytes, which makes 410, and s2 at index 88 is 410 modulo
            // 256, or 154.
            ASSERT_GE(n, report);
            const Bytes frame = link.fpga_read(breg(kDsp[d].dsp_data), n);
            EXPECT_EQ((Bytes{0xBF, 0xA1, 4, 0, 82, 5}), Bytes(frame.begin(), frame.begin() + 6));
            EXPECT_EQ(5, frame[report - 2]) << "s1: the sum of the payload bytes";
            EXPECT_EQ(5 * 82 % 256, frame[report - 1]) << "s2: the sum of the running sums";
        }
    }
    EXPECT_EQ("stopped", slot_state(3)["dsps"][1]["phase"]);
}

TEST_F(Multislot, DspsThatCannotBootNeverGiveTheirAnswer)
{
    // Each case: the knob, then whether each boot attempt in turn gets the DSP running.
    struct Case {
        unsigned slot, dsp;
        const char *knob;
        std::vector<bool> boots;
    };
    // With "on" the fault lasts and both attempts fail; with "1" it is used up by the first
    // attempt and the second succeeds. Slot 1's board has a single DSP, so its DSP 1 fails with no
    // knob set.
    for (const Case &c : {Case{3, 1, "fault slot3.dsp1_never_boots on", {false, false}},
                          Case{3, 1, "fault slot3.dsp1_never_boots 1", {false, true}},
                          Case{1, 1, nullptr, {false}}}) {
        SCOPED_TRACE(c.knob ? c.knob : "absent DSP");
        if (c.knob) {
            ASSERT_EQ("ok", vb::command(c.knob));
        }
        Link link(c.slot);
        for (size_t attempt = 0; attempt < c.boots.size(); attempt++) {
            SCOPED_TRACE(attempt);
            EXPECT_EQ(c.boots[attempt], boot_dsp(link, c.slot, c.dsp));
            // The handshake's result and the phase the board reports must agree, so a boot that
            // looks complete from outside but did not start the DSP is caught.
            EXPECT_EQ(c.boots[attempt], "running" == slot_state(c.slot)["dsps"][c.dsp]["phase"]);
            stop_dsp(link, c.dsp);
        }
        link.set(74, 1);
    }
    vb::command("fault slot3.dsp1_never_boots off");
}

TEST_F(Multislot, ADspReleasedBeforeItsHandshakeDoesNotRun)
{
    Link link(3);
    const DspRegs &r = kDsp[0];
    link.set(74, 0);
    ASSERT_TRUE(wait_for([&] { return link.reg(75) == 1; }));
    link.set(r.r1, 1);
    link.set(r.r4, 1);
    // r3 and r2 rise and r4 falls without RS being read or r1 moving in between, which is the
    // handshake left out.
    link.set(r.r3, 1);
    link.set(r.r2, 1);
    link.set(r.r4, 0);
    EXPECT_EQ("booting", slot_state(3)["dsps"][0]["phase"]);
    EXPECT_EQ(1u, vb::violations());
    vb::command("violations clear");
    stop_dsp(link, 0);
    link.set(74, 1);
}

// --------------------------------------------------------------------------- SX1301 chips

// Loads an image into microcontroller m of a chip as the HAL does and reads it back.
Bytes load_firmware(Link &link, unsigned chip, unsigned m, const unsigned char *image)
{
    // Each microcontroller has two bits in register 106: for m = 1 the hold bit is 2 and the host
    // bit is 8. The other microcontroller's bits are read first and kept, so loading one does not
    // disturb the other.
    const uint8_t hold = static_cast<uint8_t>(1 << m), host = static_cast<uint8_t>(4 << m);
    link.chip_page(chip, 0);
    uint8_t ctrl = link.chip_read(chip, 106, 1)[0];
    ctrl = static_cast<uint8_t>((ctrl | hold) & ~host);
    link.chip_write(chip, 106, {ctrl});
    // Register 9 sets the start address and register 10 is the data port, so eight bursts of 1024
    // bytes fill the 8192 bytes in order. The image pointer must have that many bytes behind it.
    link.chip_write(chip, 9, {0});
    for (size_t off = 0; off < 8192; off += 1024)
        link.chip_write(chip, 10, Bytes(image + off, image + off + 1024));
    // One byte is read and dropped before the read-back, and register 9 is not written again. What
    // follows is compared byte for byte with the image by the callers.
    link.chip_read(chip, 10, 1);
    Bytes back;
    for (size_t off = 0; off < 8192; off += 1024) {
        Bytes part = link.chip_read(chip, 10, 1024);
        back.insert(back.end(), part.begin(), part.end());
    }
    // Sets the host bit again but leaves the hold bit on, so the microcontroller does not run
    // until the caller clears it.
    link.chip_write(chip, 106, {static_cast<uint8_t>(ctrl | host)});
    return back;
}

uint8_t mailbox(Link &link, unsigned chip, unsigned m, uint8_t command)
{
    // The command goes to register 80 + m and the answer is read from 64 + m, both on page 2. Page
    // 0 is restored because callers go on to use registers there, such as 106.
    link.chip_page(chip, 2);
    link.chip_write(chip, static_cast<uint8_t>(80 + m), {command});
    const uint8_t answer = link.chip_read(chip, static_cast<uint8_t>(64 + m), 1)[0];
    link.chip_page(chip, 0);
    return answer;
}

TEST_F(Multislot, ChipFirmwareLoadsReadsBackAndAnswersItsVersionAndTemperature)
{
    Link link(1);
    const Bytes agc(fw_mcu_brevan_agc, fw_mcu_brevan_agc + 8192), arbiter(fw_mcu_brevan_arbiter, fw_mcu_brevan_arbiter + 8192);
    // The AGC image belongs in microcontroller 1 and the arbiter in 0. Both stay held until their
    // images have been checked.
    ASSERT_EQ(agc, load_firmware(link, 1, 1, fw_mcu_brevan_agc));
    ASSERT_EQ(arbiter, load_firmware(link, 1, 0, fw_mcu_brevan_arbiter));
    // Release both.
    link.chip_write(1, 106, {static_cast<uint8_t>(link.chip_read(1, 106, 1)[0] & ~3)});
    // Command 32 asks for the firmware's version, and command 33 asks the AGC for the temperature.
    EXPECT_EQ(13, mailbox(link, 1, 1, 32));
    EXPECT_EQ(3, mailbox(link, 1, 0, 32));
    EXPECT_EQ(77, mailbox(link, 1, 1, 33));
    ASSERT_EQ("ok", vb::command("fault slot1.chip1_temperature 200"));
    EXPECT_EQ(200, mailbox(link, 1, 1, 33));
    ASSERT_EQ("ok", vb::command("fault slot1.agc_version 12"));
    EXPECT_EQ(12, mailbox(link, 1, 1, 32));
    // Knobs outlive a test because the board keeps running, so both are put back to their normal
    // values here.
    vb::command("fault slot1.agc_version -1");
    vb::command("fault slot1.chip1_temperature 77");
    // A load that arrives corrupted reads back differently.
    ASSERT_EQ("ok", vb::command("fault slot1.chip0_corrupt_load_agc on"));
    EXPECT_NE(agc, load_firmware(link, 0, 1, fw_mcu_brevan_agc));
    vb::command("fault slot1.chip0_corrupt_load_agc off");
}

uint32_t counter(Link &link, unsigned chip)
{
    // Leaves page 2 selected. The four bytes are a microsecond count, low byte first; the top one
    // is made unsigned before the shift so that it does not reach a signed integer's sign bit.
    link.chip_page(chip, 2);
    const Bytes b = link.chip_read(chip, 70, 4);
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

TEST_F(Multislot, ChipsOfABoardCountOneClockAndChipZeroLatchesThePps)
{
    Link link(3);
    // The three reads happen in this order, so chip 2's count must lie between two counts of chip
    // 0. Taking the difference as signed keeps that true across the 32-bit wrap: from 0xFFFFFFF0
    // to 0x10 it is 32.
    const uint32_t before = counter(link, 0), other = counter(link, 2), after = counter(link, 0);
    EXPECT_LE(0, static_cast<int32_t>(other - before));
    EXPECT_LE(0, static_cast<int32_t>(after - other));
    link.chip_page(0, 2);
    link.chip_write(0, 74, {1});
    // Chip 1 still runs freely while chip 0 shows its latched count, so the gap is at most one
    // second. If a new second is latched between the two reads, the signed difference turns
    // negative and still passes.
    const uint32_t running = counter(link, 1), latched = counter(link, 0);
    EXPECT_LE(static_cast<int32_t>(running - latched), 1000000) << "the latch holds the last whole second";
    link.chip_page(0, 2);
    link.chip_write(0, 74, {0});
}

TEST_F(Multislot, ATransmissionStopsOnAbortUnlessTheChipIgnoresIt)
{
    Link link(1);
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "abort ignored" : "abort");
        ASSERT_EQ("ok", vb::command(std::string("fault slot1.chip0_tx_abort_ignored ") + (ignored ? "on" : "off")));
        // A LoRa packet timed 30 s ahead: scheduled until then.
        const uint32_t at = counter(link, 0) + 30000000;
        // The start time fills header bytes 3 to 6, high byte first: 0x01020304 is stored as 1, 2,
        // 3, 4. The chip's own counter is the time base, so the count read just before gives the
        // 30 seconds of margin.
        Bytes header(16, 0);
        for (int i = 0; i < 4; i++)
            header[3 + i] = static_cast<uint8_t>(at >> (24 - 8 * i));
        link.chip_write(0, 5, {0});
        link.chip_write(0, 6, header);
        link.chip_page(0, 1);
        // Writing 2 to register 33 on page 1 schedules the packet for its time and writing 0
        // aborts it; bit 0x10 of register 62 shows whether it is still pending.
        link.chip_write(0, 33, {2});
        EXPECT_TRUE(link.chip_read(0, 62, 1)[0] & 0x10) << "scheduled";
        link.chip_write(0, 33, {0});
        EXPECT_EQ(ignored, (link.chip_read(0, 62, 1)[0] & 0x10) != 0);
    }
    ASSERT_EQ("ok", vb::command("fault slot1.chip0_tx_abort_ignored off"));
    // The last round left its packet pending, since the chip ignored the abort. With the knob off
    // it is aborted again, so nothing is sent during a later test.
    link.chip_write(0, 33, {0});
    EXPECT_FALSE(link.chip_read(0, 62, 1)[0] & 0x10);
    link.chip_page(0, 0);
}

uint32_t word(const Bytes &b, size_t at)
{
    // Low byte first; the caller must pass at least 4 bytes beyond the offset.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST_F(Multislot, TheFpgaClocksRunOnTheBoardsCrystal)
{
    Link link(1);
    // The FPGA reads are bracketed by two reads of chip 1's counter, and the span between them is
    // the tolerance. That makes the checks independent of how slow the machine is.
    const uint32_t before = counter(link, 1);
    const Bytes block = link.fpga_read(breg(256), 16);
    const uint32_t hs_at_pps = word(link.fpga_read(breg(257), 4), 0);
    const uint32_t after = counter(link, 1), span = after - before;
    // The high-speed counter ticks 256 times per microsecond, the low-speed one once per 8.
    EXPECT_LE((word(block, 0) / 256 - before) & 0xFFFFFF, span);
    // Dividing by 8 rounds down, so one extra tick is allowed: with before at 1007 and the read at
    // 1008 the span is 1 and gives 0, yet the tick went from 125 to 126. The mask keeps the 24
    // bits this clock has, so wrapping does no harm.
    EXPECT_LE((word(block, 12) - before / 8) & 0xFFFFFF, span / 8 + 1);
    EXPECT_EQ(0u, word(block, 12) >> 24);
    EXPECT_LE((after - hs_at_pps / 256) & 0xFFFFFF, 1000000 + span) << "latched at the last whole second";
}

TEST_F(Multislot, TheLbtEngineTellsSinceWhenEachChannelIsFree)
{
    Link link(3);
    // Register 316 selects the channel and 317 then gives its time, so the two accesses belong
    // together. A time of 0 means the channel is not known to be free.
    auto free_since = [&](uint8_t k) {
        link.set(316, k);
        return word(link.fpga_read(breg(317), 4), 0);
    };
    link.set(308, 2);     // three channels
    link.set(312, 0x02);  // channel 1 scans 5 ms, the others 128 us
    // The value is a bit mask: 4 is bit 2, which makes channel 2 busy.
    ASSERT_EQ("ok", vb::command("fault slot3.lbt_busy 4"));
    const uint32_t before = counter(link, 1);
    link.set(287, 1);
    ASSERT_TRUE(wait_for([&] { return free_since(0) != 0 && free_since(1) != 0; }));
    EXPECT_LE(before, free_since(0));
    // Both channels start scanning together and count as free after one scan, so their times
    // differ by 5000 - 128 = 4872 microseconds.
    EXPECT_EQ(5000u - 128u, free_since(1) - free_since(0)) << "one start, two scan times";
    EXPECT_EQ(0u, free_since(2)) << "busy";
    ASSERT_EQ("ok", vb::command("fault slot3.lbt_busy 0"));
    ASSERT_TRUE(wait_for([&] { return free_since(2) != 0; }));
    EXPECT_LT(free_since(1), free_since(2)) << "free since it turned free";
    // Channel 3 lies past the three configured ones. The count is compared relative to this value,
    // and asking must add exactly one violation.
    const unsigned long violations = vb::violations();
    free_since(3);
    EXPECT_EQ(violations + 1, vb::violations()) << "a channel the engine does not watch";
    vb::command("violations clear");
    link.set(287, 0);
    EXPECT_EQ(0u, free_since(0));
}

// --------------------------------------------------------------------------- AD9361

// A short bring-up of the transceiver with the checks of the HAL's; 0, or the code of the check
// that failed.
int bring_up(Link &link)
{
    uint8_t v = 0;
    auto write = [&](uint16_t a, uint8_t value) { return link.ad_write(a, value); };
    // Clears v before the read, so a bridge failure leaves 0 behind and not the previous
    // register's value. Every read shares v; a value needed after the next read has to be copied
    // first.
    auto read = [&](uint16_t a) {
        v = 0;
        return link.ad_read(a, v);
    };
    // A self-clearing start bit: wait until it clears, or the board says a knob holds it.
    auto calibrate = [&](uint8_t bit, const char *member) {
        // The wait also ends when the board reports the calibration as stuck, so a fault costs no
        // five-second timeout; the read after it decides. The state is asked of slot 1, so this
        // function fits that slot's link only.
        write(0x016, bit);
        wait_for([&] {
            return (read(0x016) && !(v & bit)) || slot_state(1)["ad9361"][member] == "stuck";
        });
        read(0x016);
        const bool ok = !(v & bit);
        write(0x016, 0);
        return ok;
    };
    // The first writes through the bridge also test it: if it stays busy they return 64, before
    // any check of the transceiver.
    if (!write(0x000, 0x81) || !write(0x000, 0))
        return 64;
    if (!read(0x037) || v != 10)
        return 47;
    write(0x03F, 1);
    write(0x03F, 0);
    if (!read(0x05E) || !(v & 0x80))
        return 50;
    write(0x014, 0x20);
    if (!read(0x017) || v != 5)
        return 48;
    write(0x23D, 4);
    write(0x27D, 4);
    uint8_t rx_done = 0;
    // The receive side's result is saved because reading the transmit side overwrites v; both must
    // have bit 0x80 set.
    read(0x244);
    rx_done = v;
    read(0x284);
    if (!(rx_done & 0x80) || !(v & 0x80))
        return 49;
    // 868.1 MHz: N = 108, F = 4,299,153.
    const uint32_t f = 4299153;
    // F is 0x419991, so 0x91, 0x99 and 0x41 go to 0x233, 0x234 and 0x235. The low byte of N is
    // written last, once the rest of the frequency is in place, and then the lock is checked.
    write(0x233, f & 0xFF);
    write(0x234, (f >> 8) & 0xFF);
    write(0x235, (f >> 16) & 0xFF);
    write(0x232, 0);
    write(0x231, 108);
    if (!read(0x247) || !(v & 0x02))
        return 51;
    if (!read(0x287) || !(v & 0x02))
        return 52;
    if (!calibrate(0x80, "rx_bb_tune"))
        return 53;
    if (!calibrate(0x40, "tx_bb_tune"))
        return 54;
    // Gain table: two rows into both tables, read back from each.
    const uint8_t rows[2][3] = {{2 << 5 | 4, 1 << 5 | 1, 0 | 1 << 5}, {3 << 5 | 7, 1 << 5 | 16, 0 | 1 << 5}};
    // Bits 2 and 3 select the tables, here both. For each row the index and three bytes are set up
    // first, then bit 1 is raised and dropped to store them, so a row reaches both tables with one
    // pulse.
    write(0x137, 1 | 3 << 2);
    for (uint8_t r = 0; r < 2; r++) {
        write(0x130, r);
        for (int i = 0; i < 3; i++)
            write(static_cast<uint16_t>(0x131 + i), rows[r][i]);
        write(0x137, 1 | 2 | 3 << 2);
        write(0x137, 1 | 3 << 2);
    }
    write(0x137, 0);
    for (uint8_t table = 1; table <= 2; table++) {
        // The read-back selects one table at a time, 4 for the first and 8 for the second, so
        // damage in either is found.
        write(0x137, static_cast<uint8_t>(table << 2));
        for (uint8_t r = 0; r < 2; r++) {
            write(0x130, r);
            for (int i = 0; i < 3; i++)
                if (!read(static_cast<uint16_t>(0x134 + i)) || v != rows[r][i])
                    return 55;
        }
    }
    // FIRs: a few taps into both filters, read back from each.
    struct Fir {
        uint16_t base;
        int code;
    };
    for (const Fir &fir : {Fir{0x0F0, 56}, Fir{0x060, 57}}) {
        const uint16_t config = fir.base + 5;
        write(config, 2 | 3 << 3);
        for (uint8_t k = 0; k < 8; k++) {
            // Taps run from -1000 to 1100, so both signs are covered. The first is 0xFC18 in two's
            // complement and goes out as 0x18, then 0xFC; bit 4 of the control value is pulsed to
            // store each.
            const uint16_t tap = static_cast<uint16_t>(k * 300 - 1000);
            write(fir.base, k);
            write(fir.base + 1, tap & 0xFF);
            write(fir.base + 2, static_cast<uint8_t>(tap >> 8));
            write(config, 2 | 4 | 3 << 3);
            write(config, 2 | 3 << 3);
        }
        write(config, 0);
        for (uint8_t filter = 1; filter <= 2; filter++) {
            write(config, static_cast<uint8_t>(filter << 3));
            for (uint8_t k = 0; k < 8; k++) {
                write(fir.base, k);
                uint8_t low = 0;
                read(fir.base + 3);
                // The low byte is kept aside because the read of the high byte reuses v.
                low = v;
                read(fir.base + 4);
                if ((low | v << 8) != static_cast<uint16_t>(k * 300 - 1000))
                    return fir.code;
            }
        }
    }
    if (!calibrate(0x01, "bb_dc_cal"))
        return 58;
    if (!calibrate(0x02, "rf_dc_cal"))
        return 59;
    link.set(kPinEnable, 1);
    // State 10 is expected while the enable pin is high. The pin goes low again on both outcomes,
    // so a test that wants the transceiver to receive must raise it itself afterwards.
    const bool fdd = read(0x017) && v == 10;
    link.set(kPinEnable, 0);
    return fdd ? 0 : 62;
}

TEST_F(Multislot, Ad9361BringsUpAndEachCheckFailsUnderItsKnob)
{
    Link link(1);
    ASSERT_EQ(0, bring_up(link));
    const nlohmann::json ad = slot_state(1)["ad9361"];
    EXPECT_NEAR(868100000, ad["rx_lo_hz"].get<int64_t>(), 1);
    EXPECT_EQ(2, ad["gain_rows_written"]) << "each row went into both tables at once";
    struct Case {
        const char *knob, *on;
        int code;
    };
    // The return codes tell which check failed first, so each case also shows that the earlier
    // checks still pass under its fault.
    for (const Case &c : {Case{"product_id", "11", 47}, Case{"alert_never", "on", 48}, Case{"cp_cal_fails", "on", 49},
                          Case{"bbpll_never_locks", "on", 50}, Case{"rx_pll_never_locks", "on", 51},
                          Case{"tx_pll_never_locks", "on", 52}, Case{"rx_bb_tune_stuck", "on", 53},
                          Case{"tx_bb_tune_stuck", "on", 54}, Case{"gain_table_corrupt", "2", 55},
                          Case{"rx_fir_corrupt", "2", 56}, Case{"tx_fir_corrupt", "1", 57},
                          Case{"bb_dc_cal_stuck", "on", 58}, Case{"rf_dc_cal_stuck", "on", 59},
                          Case{"fdd_never", "on", 62}, Case{"bridge_stuck", "on", 64}}) {
        SCOPED_TRACE(c.knob);
        ASSERT_EQ("ok", vb::command(std::string("fault slot1.") + c.knob + " " + c.on));
        EXPECT_EQ(c.code, bring_up(link));
        // Most knobs are switched off with 0, but the product id is a value and goes back to 10,
        // the one bring_up() expects. A knob left on would fail the following cases at the wrong
        // check.
        ASSERT_EQ("ok", vb::command(std::string("fault slot1.") + c.knob + " " + (c.code == 47 ? "10" : "0")));
    }
    EXPECT_EQ(0, bring_up(link));
}

TEST_F(Multislot, PacketsOnTheAirReachTheChipsTheFpgaTunes)
{
    Link master(1), slave(3);
    ASSERT_EQ(0, bring_up(master));
    master.set(kPinEnable, 1);  // the transceiver receives at 868.1 MHz
    // Chip 0 of each board 400 kHz above the LO (FPGA IF register 22: -205 steps of -15625/8 Hz),
    // its multi-SF chain 0 at its default offset of -187.5 kHz, all spreading factors.
    for (Link *link : {&master, &slave}) {
        // The bytes 0x33, 0xFF are -205, low byte first, and 205 steps of 1953.125 Hz are
        // 400,390.625 Hz. From 868.1 MHz that gives 868,500,390 Hz; less 187,500 Hz for the chain
        // it is 868,312,890 Hz, the frequency injected below.
        link->fpga_write(breg(22), {0x33, 0xFF});
        link->chip_page(0, 0);
        link->chip_write(0, 65, {0x7E});
        link->chip_write(0, 16, {0x0A});
    }
    const std::string reply = vb::command("inject lora freq=868312890 sf=9 payload=0102");
    EXPECT_EQ("injected 2 (chain 0)", reply) << "both boards hear it";
    for (unsigned slot : {1u, 3u}) {
        Link link(slot);
        SCOPED_TRACE("slot " + std::to_string(slot));
        // The first byte counts the waiting packets and the fifth is the payload's size. The data
        // port then gives the payload followed by 16 bytes of details, so the byte after the 2
        // payload bytes is the chain.
        const Bytes header = link.chip_read(0, 11, 5);
        ASSERT_EQ(1, header[0]) << "one packet waiting";
        EXPECT_EQ(2, header[4]);
        const Bytes data = link.chip_read(0, 4, 2 + 16);
        EXPECT_EQ((Bytes{1, 2}), Bytes(data.begin(), data.begin() + 2));
        EXPECT_EQ(0, data[2]) << "demodulated on chain 0";
        link.chip_write(0, 11, {0});
        link.chip_write(0, 16, {0});
    }
    master.set(kPinEnable, 0);
    // Finding the text at position 0 means the reply starts with it; whatever the board adds after
    // it does not matter.
    EXPECT_EQ(0u, vb::command("inject lora freq=868312890 sf=9 payload=0102").find("injected 0, 1 unheard"))
        << "the transceiver no longer receives";
}

TEST_F(Multislot, TheSelfTestPasses)
{
    // GW_BUILD_DIR must be set in the environment, since a string cannot be built from a null
    // pointer. The tool's output goes to stderr, and a nonzero exit status fails the test.
    const std::string ctl = std::string(getenv("GW_BUILD_DIR")) + "/platform/vboard/vboardctl selftest >&2";
    EXPECT_EQ(0, system(ctl.c_str()));
}

}  // namespace
