// Register access by index over an in-memory link: field shapes, pages, refusals, the identity
// checks, the AD9361 bridge, and the board lock that keeps a page and its access together.
#include "board_regs.h"

#include "fake_link.h"
#include "hal_error.h"
#include "multiboard_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

using multiboard_testing::FakeLink;

class BoardRegs : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeLink::get().reset();
        // Board 0 alone gets a link here, and the refusal case for board 1 relies on that.
        ASSERT_EQ(board_regs_init(0, BOARD_TYPE_MASTER, multiboard_testing::fake_read, multiboard_testing::fake_write),
                  0);
    }
    FakeLink &link = FakeLink::get();
    multiboard_testing::Capture log;
};

TEST_F(BoardRegs, FieldShapes)
{
    // Each case reads first, from the bytes in before, and then writes over them; after is what
    // the link must hold at the end.
    struct Case {
        reg_record rec;
        std::vector<uint8_t> before;
        int32_t read;
        int32_t write;
        std::vector<uint8_t> after;
    };
    // In the first two cases 0x2C >> 2 leaves 0b1011, which is 11 unsigned and 11 - 16 = -5
    // signed. Wider fields lie low byte first: 17000 is 0x4268, stored as 0x68, 0x42. A signed
    // 13-bit write fills its two bytes with the sign, so -4096 becomes 0xF000.
    const Case cases[] = {
        // 4 bits at offset 2 of 0b00101100
        {{-1, 0, 0x300, 2, 0, 4, 0, 0}, {0x2C}, 11, 3, {0x0C}},
        {{-1, 0, 0x300, 2, 1, 4, 0, 0}, {0x2C}, -5, -1, {0x3C}},
        {{-1, 0, 0x300, 0, 0, 8, 0, 0}, {0xF0}, 0xF0, 0x12, {0x12}},
        {{-1, 0, 0x300, 0, 1, 13, 0, 0}, {0xFF, 0x1F}, -1, -4096, {0x00, 0xF0}},
        {{-1, 0, 0x300, 0, 0, 16, 0, 0}, {0x34, 0x12}, 0x1234, 17000, {0x68, 0x42}},
        {{-1, 0, 0x300, 0, 0, 32, 0, 0}, {1, 2, 3, 4}, 0x04030201, 6000, {0x70, 0x17, 0, 0}},
    };
    for (const Case &c : cases) {
        for (size_t i = 0; i < c.before.size(); ++i)
            link.fpga[0x300 + i] = c.before[i];
        int32_t v = 0;
        // Target 2 is the FPGA, which is why the bytes are placed and checked in link.fpga; 0 and
        // 1 are the chips.
        ASSERT_EQ(reg_field_read(0, 2, &c.rec, &v), 0);
        EXPECT_EQ(v, c.read);
        ASSERT_EQ(reg_field_write(0, 2, &c.rec, c.write), 0);
        for (size_t i = 0; i < c.after.size(); ++i)
            EXPECT_EQ(link.fpga[0x300 + i], c.after[i]) << i;
    }
    // A field neither within one byte nor whole bytes has no access.
    const reg_record odd = {-1, 0, 0x300, 3, 0, 9, 0, 0};
    int32_t v;
    // Offset 3 plus 9 bits runs into a second byte. The 13-bit case above also spans two bytes but
    // is accepted, because it starts at bit 0.
    EXPECT_EQ(reg_field_read(0, 2, &odd, &v), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_UNSPECIFIED);
}

TEST_F(BoardRegs, RefusalsAndTheirCodes)
{
    int32_t v;
    // The calls are wrapped so that each one runs inside the loop, after hal_errno has been
    // cleared, and not while the table is built.
    struct Case {
        std::function<int()> call;
        int code;
    };
    const Case cases[] = {
        {[&] { return breg_write(0, BREG_VERSION, 3); }, HAL_ERR_UNSPECIFIED},
        {[&] { return breg_read(0, 400, &v); }, HAL_ERR_BOARD_REGISTER},
        {[&] { return breg_read(0, 2, &v); }, HAL_ERR_BOARD_REGISTER}, // a slot the list leaves empty
        {[&] { return breg_read(4, 1, &v); }, HAL_ERR_BOARD_NUMBER},
        {[&] { return breg_read(1, 1, &v); }, HAL_ERR_NULL_POINTER}, // board 1 has no link
        {[&] { return chip_reg_read(0, 6, 2, &v); }, HAL_ERR_CHIP_NUMBER},
        {[&] { return chip_reg_read(0, 0, 326, &v); }, HAL_ERR_UNSPECIFIED},
        {[&] { return chip_reg_write(0, 0, SX1301_REG_VERSION, 1); }, HAL_ERR_UNSPECIFIED},
        {[&] { return board_regs_init(0, 3, multiboard_testing::fake_read, multiboard_testing::fake_write); },
         HAL_ERR_BOARD_TYPE},
        {[&] { return board_regs_init(0, 1, nullptr, multiboard_testing::fake_write); }, HAL_ERR_NULL_POINTER},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // Several neighbouring cases expect the same code, so without this a call that set none
        // could pass on its predecessor's.
        hal_errno = HAL_OK;
        EXPECT_EQ(cases[i].call(), -1) << i;
        EXPECT_EQ(hal_errno, cases[i].code) << i;
    }
}

TEST_F(BoardRegs, ChipPagesAreSelectedOnceAndForgottenByAReset)
{
    const reg_record &r = sx1301_reg_table()[241]; // page 1
    // Register 241 is a two-bit field: 0x04 >> 1 is 2, and writing 1 puts 1 << 1, or 0x02, in the
    // byte.
    link.chip_byte(1, 1, r.address) = 0x04; // bits 2..1 hold 2
    int32_t v = 0;
    ASSERT_EQ(chip_reg_read(0, 1, 241, &v), 0);
    EXPECT_EQ(v, 2);
    ASSERT_EQ(chip_reg_write(0, 1, 241, 1), 0);
    EXPECT_EQ(link.chip_byte(1, 1, r.address), 0x02);
    size_t page_writes = 0;
    // Address 0 is the chip's page register, so writes to it on target 1 are page selections for
    // chip 1. The read makes one and the write after it reuses the remembered page.
    for (const auto &a : link.log)
        page_writes += a.target == 1 && a.write && a.address == 0;
    EXPECT_EQ(page_writes, 1u);
    ASSERT_EQ(board_regs_reset(0), 0);
    // The log is emptied so that its first entry is the first access after the reset. That must be
    // a page selection, because the remembered page need no longer match the chip's.
    link.log.clear();
    ASSERT_EQ(chip_reg_read(0, 1, 241, &v), 0);
    // Guards the index in the next line, which would be out of bounds on an empty log.
    ASSERT_FALSE(link.log.empty());
    EXPECT_TRUE(link.log[0].write && link.log[0].address == 0);
}

TEST_F(BoardRegs, VersionChecks)
{
    // Both chips get the same values, so a bad one is met at chip 0 already; the log line expected
    // at the end names that chip.
    auto identity = [&](uint8_t fpga, uint8_t version, uint8_t id) {
        link.fpga[FakeLink::address_of(BREG_VERSION)] = fpga;
        for (int c = 0; c < 2; ++c) {
            link.chip_byte(c, 0, sx1301_reg_table()[SX1301_REG_VERSION].address) = version;
            link.chip_byte(c, 0, sx1301_reg_table()[SX1301_REG_CHIP_ID].address) = id;
        }
    };
    struct Case {
        uint8_t fpga, version, id;
        int code;
    };
    // The first row is the accepted identity and each later row spoils one value of it, so a code
    // can be traced to a single check. Zero has codes separate from those for other wrong
    // versions.
    const Case cases[] = {{61, 103, 1, HAL_OK},
                          {0, 103, 1, HAL_ERR_FPGA_VERSION_ZERO},
                          {60, 103, 1, HAL_ERR_FPGA_VERSION},
                          {61, 0, 1, HAL_ERR_CHIP_VERSION_ZERO},
                          {61, 102, 1, HAL_ERR_CHIP_VERSION},
                          {61, 103, 2, HAL_ERR_CHIP_ID}};
    for (const Case &c : cases) {
        identity(c.fpga, c.version, c.id);
        hal_errno = HAL_OK;
        uint16_t fpga = 0;
        EXPECT_EQ(board_check_versions(0, 2, &fpga), c.code == HAL_OK ? 0 : -1);
        EXPECT_EQ(hal_errno, c.code);
        if (c.code == HAL_OK) {
            EXPECT_EQ(fpga, 61);
        }
    }
    // The capture spans the whole loop, so lines of earlier cases are still there. Both lines come
    // from refused identities: the values read are logged at debug level, <7>, even when the check
    // fails.
    EXPECT_NE(log.text().find("<7> [BRD0] FPGA version = 60"), std::string::npos);
    EXPECT_NE(log.text().find("<7> SX1301 #0 chip ID = 2"), std::string::npos);
}

// Each board type's FPGA table: the slave's lacks the AD9361 bridge, the transmit path and the
// histogram engine, and expects its own version.
TEST(BoardRegTable, Types)
{
    // dflt counts just for a register that is present; in rows marked absent its 0 is a filler.
    struct Case {
        uint32_t type;
        size_t index;
        bool present;
        int32_t dflt;
    };
    const Case cases[] = {{BOARD_TYPE_MASTER, BREG_VERSION, true, 61}, {BOARD_TYPE_SLAVE, BREG_VERSION, true, 8},
                          {BOARD_TYPE_MASTER, BREG_AD9361_TX, true, 0}, {BOARD_TYPE_SLAVE, BREG_AD9361_TX, false, 0},
                          {BOARD_TYPE_SLAVE, BREG_RSSI_HISTO_LEN, false, 0},
                          {BOARD_TYPE_MASTER, BREG_RSSI_HISTO_LEN, true, 65535},
                          {BOARD_TYPE_SLAVE, BREG_LBT_ENABLE, true, 0}, {BOARD_TYPE_MASTER, 323, false, 0}};
    for (const Case &c : cases) {
        // Declared anew for each case, so that no entry of the other type's table can be mistaken
        // for a register of this one.
        reg_record slots[BOARD_REG_SLOTS];
        ASSERT_EQ(board_reg_table(c.type, slots), 0);
        EXPECT_EQ(slots[c.index].address != BOARD_REG_EMPTY, c.present) << c.type << " " << c.index;
        if (c.present) {
            EXPECT_EQ(slots[c.index].dflt, c.dflt) << c.type << " " << c.index;
        }
    }
    reg_record slots[BOARD_REG_SLOTS];
    EXPECT_EQ(board_reg_table(3, slots), -1);
}

TEST_F(BoardRegs, Ad9361FieldsThroughTheBridge)
{
    const ad9361_field &f = *ad9361_field_at(AD9361_SOFT_RESET); // bit 7 of its register
    link.ad9361[f.command] = 0x01;
    ASSERT_EQ(ad9361_reg_write(0, AD9361_SOFT_RESET, 1), 0);
    // The write changes its own bit and keeps the rest of the byte: 0x01 with bit 7 added is 0x81.
    // The mirror field read next finds its 1 in this same byte.
    EXPECT_EQ(link.ad9361[f.command], 0x81);
    uint8_t v = 0;
    ASSERT_EQ(ad9361_reg_read(0, AD9361_SOFT_RESET_MIRROR, &v), 0);
    EXPECT_EQ(v, 1);
    link.ad9361[ad9361_field_at(AD9361_PRODUCT_ID)->command] = 10;
    ASSERT_EQ(ad9361_reg_read(0, AD9361_PRODUCT_ID, &v), 0);
    EXPECT_EQ(v, 10);

    // Past the map, and a reserved number inside it: nothing is sent.
    for (size_t field : {size_t{AD9361_FIELD_COUNT}, size_t{0}}) {
        // Both numbers must be refused before any traffic, so the log has to start empty for the
        // check at the end of the round to show it.
        link.log.clear();
        hal_errno = HAL_OK;
        EXPECT_EQ(ad9361_reg_read(0, field, &v), -1);
        EXPECT_EQ(ad9361_reg_write(0, field, 1), -1);
        EXPECT_EQ(hal_errno, HAL_ERR_UNSPECIFIED);
        EXPECT_TRUE(link.log.empty());
    }
    uint8_t big[17] = {0};
    EXPECT_EQ(ad9361_spi_transfer(0, big, 17, nullptr, 0), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_UNSPECIFIED);
    // Set last because it stays set: every later bridge access would fail too, until the next
    // reset of the link.
    link.busy_stuck = true;
    hal_errno = HAL_OK;
    EXPECT_EQ(ad9361_reg_read(0, AD9361_PRODUCT_ID, &v), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_UNSPECIFIED);
}

// Two threads on chip 0: one on a page-1 register, one on page-0 ones. Every access must land
// on its own register's page.
TEST_F(BoardRegs, APageAndItsAccessDoNotInterleave)
{
    // Atomic because both threads may set it. The threads just record a failure, and the assertion
    // is made after they have ended.
    std::atomic<bool> failed{false};
    // If the lock did not cover both steps, this thread could select page 1, the other page 0, and
    // this write would then land on page 0. Many rounds give that order a chance to occur.
    std::thread a([&] {
        for (int i = 0; i < 20000; ++i)
            if (chip_reg_write(0, 0, 189, i & 1) != 0)
                failed = true;
    });
    std::thread b([&] {
        int32_t v;
        for (int i = 0; i < 20000; ++i)
            if (chip_reg_read(0, 0, SX1301_REG_MCU_RESET, &v) != 0)
                failed = true;
    });
    // The log is walked only after both joins, when nothing appends to it any more.
    a.join();
    b.join();
    EXPECT_FALSE(failed);
    const uint16_t on_page1 = sx1301_reg_table()[189].address, on_page0 = sx1301_reg_table()[SX1301_REG_MCU_RESET].address;
    const int page0 = sx1301_reg_table()[SX1301_REG_MCU_RESET].page;
    for (const auto &x : link.log) {
        // Page selections themselves, at address 0, are skipped. For the other accesses x.page is
        // compared with the page that the register table gives for that address.
        if (x.target != 0 || x.address == 0)
            continue;
        if (x.address == on_page1) {
            ASSERT_EQ(x.page, 1);
        } else if (x.address == on_page0) {
            ASSERT_EQ(x.page, page0);
        }
    }
}

} // namespace
