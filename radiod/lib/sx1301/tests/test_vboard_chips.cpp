// The virtual board's SX1301, SX125x and SX127x on their own: a HAL that gets the chip's rules
// wrong must fail against them as it would against the board.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fw_images.h"
#include "sx127x_chip.h"
#include "sx1301_chip.h"

using vboard::Sx125xChip;
using vboard::Sx127xChip;
using vboard::Sx1301Chip;

namespace {

// Drives the virtual chip through whole SPI frames, the way a host would, and collects the rule
// violations it reports. The callback holds this object's address, so a Chip must stay where it
// was constructed: a copy would still report into the first one.
struct Chip {
    Sx1301Chip chip;
    std::vector<std::string> violations;
    Chip()
    {
        chip.on_violation = [this](const std::string &t) { violations.push_back(t); };
    }
    void write(uint8_t addr, std::vector<uint8_t> data)
    {
        // Bit 7 of the address byte marks a write. Address and data travel in one frame, which is
        // what makes a longer vector a burst.
        data.insert(data.begin(), (uint8_t)(addr | 0x80));
        chip.frame(data.data(), nullptr, data.size());
    }
    std::vector<uint8_t> read(uint8_t addr, size_t n)
    {
        // One byte more than asked for: the byte received while the address goes out carries no
        // data and is dropped below.
        std::vector<uint8_t> tx(n + 1, 0), rx(n + 1, 0);
        tx[0] = addr;
        chip.frame(tx.data(), rx.data(), rx.size());
        return std::vector<uint8_t>(rx.begin() + 1, rx.end());
    }
    uint8_t read1(uint8_t addr) { return read(addr, 1)[0]; }
    // The page stays selected until the next write to register 0 or a soft reset, so the helpers
    // below leave their own page behind.
    void page(uint8_t p) { write(0, {p}); }
    /* Writes one field of a byte the way a register layer would, read-modify-write. */
    void bits(uint8_t page_, uint8_t addr, uint8_t bit, uint8_t value)
    {
        page(page_);
        uint8_t b = read1(addr);
        // Clears the target bit and puts the lowest bit of value in its place; the other seven
        // bits go back as they were read.
        b = (uint8_t)((b & ~(1u << bit)) | ((value & 1u) << bit));
        write(addr, {b});
    }
};

TEST(Sx1301Chip, ReportsVersion103AndRefusesWritesToIt)
{
    Chip c;
    EXPECT_EQ(c.read1(1), 103);
    c.write(1, {7});
    EXPECT_EQ(c.read1(1), 103);
    // The refused write is also reported, once, through on_violation.
    EXPECT_EQ(c.violations.size(), 1u);
}

TEST(Sx1301Chip, BurstsWalkAddressesButNotDataPorts)
{
    Chip c;
    c.page(0);
    c.write(36, {0x11, 0x22, 0x33});  // IF offsets of chains 0 and 1
    EXPECT_EQ(c.read(36, 3), (std::vector<uint8_t>{0x11, 0x22, 0x33}));
    /* The TX buffer port keeps its address and fills the buffer from the buffer pointer. */
    c.write(5, {0});
    // Both bytes go to register 6, and the pointer in register 5 moves from 0 to 2. A burst that
    // walked would have put the second byte into register 7.
    c.write(6, {0xA1, 0xA2});
    EXPECT_EQ(c.read1(5), 2);
}

TEST(Sx1301Chip, PagedAddressesAreSeparateCommonOnesAreNot)
{
    Chip c;
    c.page(1);
    c.write(40, {0x5A});
    c.write(17, {0x00});
    c.page(2);
    // Address 40 is a different register on each page, while address 17 reads the same from pages
    // 1 and 2.
    EXPECT_NE(c.read1(40), 0x5A);
    EXPECT_EQ(c.read1(17), 0x00);
    c.page(1);
    EXPECT_EQ(c.read1(40), 0x5A);
}

TEST(Sx1301Chip, SoftResetRestoresDefaultsAndTheCounterRunsOn)
{
    Chip c;
    Sx1301Chip::Knobs k;
    // This is 2^32 - 296, so the counter passes zero about 296 microseconds after its start.
    k.counter_start = 4294967000u;  // wraps during the test
    c.chip.set_knobs(k);
    c.page(0);
    // 8192 - 384 = 7808 = 0x1E80, stored low byte first.
    EXPECT_EQ(c.read(36, 2), (std::vector<uint8_t>{0x80, 0x1E}));  // -384 in 13 bits
    c.write(36, {0, 0});
    c.page(2);
    const auto before = c.read(70, 4);
    // Bit 7 of register 0 is the soft reset. It also brings page 0 back, which is why the next
    // read of address 36 selects no page.
    c.write(0, {0x80});
    EXPECT_EQ(c.chip.report().page, 0);
    EXPECT_EQ(c.read(36, 2), (std::vector<uint8_t>{0x80, 0x1E}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    c.page(2);
    const auto after = c.read(70, 4);
    // The counter is read low byte first. The top byte is cast before its shift because it could
    // otherwise reach the sign bit of an int.
    const uint32_t b = before[0] | before[1] << 8 | before[2] << 16 | (uint32_t)before[3] << 24;
    const uint32_t a = after[0] | after[1] << 8 | after[2] << 16 | (uint32_t)after[3] << 24;
    // The unsigned difference stays right across the wrap. At least the 2 ms of sleep must have
    // passed; the upper bound leaves a slow machine two seconds and rejects a counter that went
    // backwards.
    EXPECT_GE(a - b, 2000u);
    EXPECT_LT(a - b, 2000000u);
}

TEST(Sx1301Chip, CounterDriftFollowsThePpmKnob)
{
    Sx1301Chip chip;
    Sx1301Chip::Knobs k;
    k.counter_ppm = 100000;  // 10 %
    chip.set_knobs(k);
    // Each reading pairs the counter with the real time of the same instant: the ratio does not
    // depend on when this thread ran in between.
    struct timespec r0, r1;
    const uint32_t c0 = chip.counter_at_real_time(&r0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint32_t c1 = chip.counter_at_real_time(&r1);
    const double elapsed_us = (r1.tv_sec - r0.tv_sec) * 1e6 + (r1.tv_nsec - r0.tv_nsec) / 1e3;
    // With 10 % drift, 50000 real microseconds count as 55000. The tolerance of 0.002 is about 100
    // microseconds over that span.
    EXPECT_NEAR((c1 - c0) / elapsed_us, 1.1, 0.002);
}

/* Loads an image as the chip's program port takes it; returns what reads back. */
std::vector<uint8_t> load(Chip &c, int target, const uint8_t *image, bool discard_read)
{
    // Target 0 uses bits 0 and 2 of register 106, the other target bits 1 and 3, so that loading
    // one leaves the other's bits alone.
    const uint8_t reset = target == 0 ? 0x01 : 0x02, select = target == 0 ? 0x04 : 0x08;
    c.page(0);
    uint8_t ctrl = c.read1(106);
    // The microcontroller is held in reset and its program memory given to the host before the
    // first program byte is written.
    ctrl = (uint8_t)((ctrl | reset) & ~select);
    c.write(106, {ctrl});
    // Sets the program address to the start. It is not set again before the read back, so the test
    // relies on the address coming round to the start after the 8192 bytes.
    c.write(9, {0});
    c.write(10, std::vector<uint8_t>(image, image + 8192));
    // The port hands out a byte it fetched earlier, so the first read after writing is thrown
    // away; without this the image does not compare equal.
    if (discard_read)
        c.read1(10);
    return c.read(10, 8192);
}

TEST(Sx1301Chip, ProgramReadBackNeedsThePrefetchRead)
{
    Chip c;
    EXPECT_EQ(load(c, 1, fw_mcu_agc, true), std::vector<uint8_t>(fw_mcu_agc, fw_mcu_agc + 8192));
    // The same image on the same chip, with the discarded read as the sole difference.
    EXPECT_NE(load(c, 1, fw_mcu_agc, false), std::vector<uint8_t>(fw_mcu_agc, fw_mcu_agc + 8192));
}

TEST(Sx1301Chip, CorruptLoadKnobSpoilsTheProgram)
{
    Chip c;
    Sx1301Chip::Knobs k;
    // The index matches the target number given to load below.
    k.corrupt_load[1] = true;
    c.chip.set_knobs(k);
    EXPECT_NE(load(c, 1, fw_mcu_agc, true), std::vector<uint8_t>(fw_mcu_agc, fw_mcu_agc + 8192));
}

/* Releases the AGC microcontroller on a loaded program and asks its version. */
uint8_t start_agc(Chip &c, const uint8_t *image)
{
    // The order matters: load leaves the microcontroller in reset, then the memory changes hands,
    // and the reset is released last, so that the firmware starts with its program in reach.
    load(c, 1, image, true);
    c.bits(0, 106, 3, 1);  // program memory to the microcontroller
    c.bits(0, 106, 1, 0);  // out of reset
    c.page(2);
    c.write(81, {32});
    return c.read1(65);
}

TEST(Sx1301Chip, FirmwareVersionsAndKnob)
{
    Chip c;
    EXPECT_EQ(start_agc(c, fw_mcu_calibration), 4);
    Chip d;
    Sx1301Chip::Knobs k;
    k.calibration_version = 3;
    d.chip.set_knobs(k);
    EXPECT_EQ(start_agc(d, fw_mcu_calibration), 3);
    Chip e;
    EXPECT_EQ(start_agc(e, fw_mcu_arbiter), 0) << "the arbiter's program does not run on the AGC";
}

void agc(Chip &c, uint8_t value)
{
    // Register 35 takes a strobe of 16 and then the value itself; a value without the strobe stops
    // the firmware, as the out-of-order test shows.
    c.page(0);
    c.write(35, {16});
    c.write(35, {value});
}

TEST(Sx1301Chip, AgcHandshakeInOrderRunsWithTheGainTable)
{
    Chip c;
    ASSERT_EQ(start_agc(c, fw_mcu_agc), 4);
    EXPECT_EQ(c.read1(32), 16);
    // The low four bits are the mixer gain, here 10 and 14, and the upper bits hold the other gain
    // fields: 10 + 16 * 11 = 186 and 14 + 16 * 15 = 254.
    const uint8_t gains[] = {10 + 16 * (3 + 4 * 2), 14 + 16 * (3 + 4 * 3)};
    agc(c, gains[0]);
    // While the table is being filled the status is 48 plus the index of the entry just taken: 48,
    // then 49.
    EXPECT_EQ(c.read1(32), 48);
    agc(c, gains[1]);
    EXPECT_EQ(c.read1(32), 49);
    // Ends the table after two entries, which the report confirms below. The commands 3 and 0 must
    // then follow in this order, and the last value is the radio selection.
    agc(c, 17);
    EXPECT_EQ(c.read1(32), 48);
    agc(c, 3);
    EXPECT_EQ(c.read1(32), 51);
    agc(c, 0);
    EXPECT_EQ(c.read1(32), 48);
    agc(c, 0x05);
    EXPECT_EQ(c.read1(32), 64);
    const auto r = c.chip.report();
    EXPECT_TRUE(r.agc_running);
    EXPECT_EQ(r.agc_gains, (std::vector<uint8_t>{gains[0], gains[1]}));
    EXPECT_EQ(r.radio_select, 5);
    EXPECT_TRUE(c.violations.empty());
}

TEST(Sx1301Chip, AgcHandshakeOutOfOrderStopsTheFirmware)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> values;
        bool strobe;
    } cases[] = {
        {"command 0 before command 3", {10 + 16 * 3, 17, 0}, true},
        {"a value without its strobe", {10 + 16 * 3}, false},
        {"a gain entry below mixer gain 8", {5 + 16 * 3}, true},
    };
    for (const auto &k : cases) {
        // A fresh chip for each case, because a stopped firmware would spoil the next one.
        Chip c;
        ASSERT_EQ(start_agc(c, fw_mcu_agc), 4);
        for (uint8_t v : k.values) {
            c.page(0);
            if (k.strobe)
                c.write(35, {16});
            c.write(35, {v});
        }
        EXPECT_EQ(c.read1(32), 0xEE) << k.name;
        EXPECT_FALSE(c.chip.report().agc_running) << k.name;
        EXPECT_EQ(c.violations.size(), 1u) << k.name;
    }
}

/* Programs a radio through the SX1301's bridge. */
void radio_write(Chip &c, int radio, uint8_t addr, uint8_t value)
{
    // Radio 0 has data, read back, address and select at 33, 34, 35 and 37, radio 1 at 38, 39, 40
    // and 42. Page 2 must be selected first: on page 0 address 35 is the register that agc writes.
    const uint8_t base = radio == 0 ? 33 : 38, cs = radio == 0 ? 37 : 42;
    c.page(2);
    c.write(cs, {0});
    c.write((uint8_t)(base + 2), {(uint8_t)(addr | 0x80)});
    c.write(base, {value});
    // The pulse on the select register sends the address and data set up before it, so those
    // writes must come first.
    c.write(cs, {1});
    c.write(cs, {0});
}

uint8_t radio_read(Chip &c, int radio, uint8_t addr)
{
    const uint8_t base = radio == 0 ? 33 : 38, cs = radio == 0 ? 37 : 42;
    c.page(2);
    c.write(cs, {0});
    // Without bit 7 the radio takes the address as a read; its answer is then found in the
    // register after base.
    c.write((uint8_t)(base + 2), {addr});
    c.write(cs, {1});
    c.write(cs, {0});
    return c.read1((uint8_t)(base + 1));
}

TEST(Sx125xChip, PllLocksOnlyInsideTheRadiosBand)
{
    // The integer part counts steps of 4 MHz on the SX1257 and 2 MHz on the SX1255. So 217 * 4 +
    // 1638 / 65536 * 4 = 868.1 MHz, and 216 * 2 + 0.75 * 2 = 433.5 MHz.
    struct Case {
        const char *name;
        Sx125xChip::Type type;
        uint8_t integer, frac_hi, frac_lo;
        bool locked;
    } cases[] = {
        {"SX1257 at 868.1 MHz", Sx125xChip::Type::SX1257, 217, 6, 102, true},
        {"SX1257 word of 433.5 MHz", Sx125xChip::Type::SX1257, 108, 0x60, 0, false},
        {"SX1255 at 433.5 MHz", Sx125xChip::Type::SX1255, 216, 0xC0, 0, true},
        {"SX1255 word of 360 MHz", Sx125xChip::Type::SX1255, 180, 0, 0, false},
    };
    for (const auto &k : cases) {
        Chip c;
        c.chip.set_radio_type(0, k.type);
        c.page(2);
        c.write(43, {0x01});  // radio A powered, out of reset
        radio_write(c, 0, 1, k.integer);
        radio_write(c, 0, 2, k.frac_hi);
        radio_write(c, 0, 3, k.frac_lo);
        // The mode is written once the whole frequency word is in place; bit 1 of register 0x11
        // then tells whether the PLL locked.
        radio_write(c, 0, 0, 3);
        EXPECT_EQ((radio_read(c, 0, 0x11) & 0x02) != 0, k.locked) << k.name;
    }
}

TEST(Sx125xChip, UnpoweredOrInResetItAnswersNothing)
{
    Chip c;
    EXPECT_EQ(radio_read(c, 1, 7), 0) << "reset held after power-up";
    c.page(2);
    c.write(43, {0x02});
    EXPECT_EQ(radio_read(c, 1, 7), 0x21);
    // The reset bit is still released here, so the zero comes from the missing power alone.
    c.chip.set_radio_power(false);
    EXPECT_EQ(radio_read(c, 1, 7), 0);
}

TEST(Sx127xChip, ResetPolarityAndVersion)
{
    auto version = [](Sx127xChip &chip) {
        uint8_t tx[2] = {0x42, 0}, rx[2] = {0, 0};
        chip.select();
        chip.exchange(tx, rx, 2);
        return rx[1];
    };
    Sx127xChip sx1272(Sx127xChip::Type::SX1272), sx1276(Sx127xChip::Type::SX1276);
    for (Sx127xChip *chip : {&sx1272, &sx1276}) {
        // Both chips get the same high pulse and end with the line low. That resets and releases
        // the SX1272, but leaves the SX1276 in reset.
        chip->set_reset_line(true);
        chip->set_reset_line(false);
    }
    EXPECT_EQ(version(sx1272), 0x22);
    EXPECT_EQ(version(sx1276), 0x00) << "an SX1276 is held in reset while its line is low";
    sx1276.set_reset_line(true);
    EXPECT_EQ(version(sx1276), 0x12);
}

TEST(Sx127xChip, RxReadyOnlyInContinuousReceive)
{
    Sx127xChip chip(Sx127xChip::Type::SX1272);
    auto xfer = [&](uint8_t a, uint8_t v) {
        uint8_t tx[2] = {a, v}, rx[2] = {0, 0};
        chip.select();
        chip.exchange(tx, rx, 2);
        return rx[1];
    };
    // The mask keeps two flags of register 0x3E: bit 7 is set from the start, bit 6 joins it once
    // receive mode is on.
    EXPECT_EQ(xfer(0x3E, 0) & 0xC0, 0x80);
    // Address 0x01 with the write bit: this puts 5, continuous receive, into the mode register.
    xfer(0x81, 0x05);
    EXPECT_EQ(xfer(0x3E, 0) & 0xC0, 0xC0);
    chip.never_ready = true;
    EXPECT_EQ(xfer(0x3E, 0) & 0xC0, 0x80);
}

}  // namespace
