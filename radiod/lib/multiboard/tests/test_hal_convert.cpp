/* Bandwidth and spreading-factor codes, and IF offsets to register values. */
#include "hal_convert.h"

#include <gtest/gtest.h>

namespace {

// Runs tables of literal inputs and expected results through the bandwidth, spreading-factor and
// IF register conversions. Many rows sit on the edge of a valid range or one unit beyond it, where
// rounding and rejection are decided. The tests share no state, so a new edge case needs only a
// new row.
TEST(HalConvert, Bandwidth)
{
    const std::pair<uint32_t, int32_t> codes[] = {{0, -1}, {1, 500000}, {2, 250000}, {3, 125000}, {4, 62500},
                                                  {5, 31200}, {6, 15600}, {7, 7800}, {8, -1}};
    for (const auto &c : codes)
        EXPECT_EQ(bandwidth_code_to_hz(c.first), c.second) << c.first;
    // A width between two steps takes the next wider one: 7801 Hz no longer fits in 7800 and gets
    // code 6, 15600 Hz. Zero, negative widths and those above 500000 give 0.
    const std::pair<int32_t, uint32_t> widths[] = {{-5, 0},       {0, 0},       {1, 7},       {7800, 7},
                                                   {7801, 6},     {15600, 6},   {31200, 5},   {62500, 4},
                                                   {62501, 3},    {125000, 3},  {250000, 2},  {500000, 1},
                                                   {500001, 0}};
    for (const auto &w : widths)
        EXPECT_EQ(bandwidth_hz_to_code(w.first), w.second) << w.first;
}

TEST(HalConvert, SpreadingFactors)
{
    // A valid code is the single bit 1 << (sf - 6), so 7 is 2 and 12 is 64; 3 and 6 have two bits
    // set and are refused.
    const std::pair<uint32_t, int> codes[] = {{2, 7}, {4, 8}, {8, 9}, {16, 10}, {32, 11}, {64, 12},
                                              {0, -1}, {1, -1}, {3, -1}, {128, -1}, {6, -1}};
    for (const auto &c : codes) {
        EXPECT_EQ(sf_code_to_number(c.first), c.second) << c.first;
        if (c.second > 0) {
            EXPECT_EQ(sf_number_to_code(c.second), c.first);
        }
    }
    for (int sf : {-1, 0, 6, 13})
        EXPECT_EQ(sf_number_to_code(sf), 0u) << sf;

    struct Range {
        int a, b;
        uint32_t mask;
    };
    // The mask joins the codes from one end to the other, in either order: 7 to 10 is 2 + 4 + 8 +
    // 16 = 30. An end outside 7 to 12 empties the mask instead of being clipped.
    const Range ranges[] = {{7, 10, 30}, {10, 7, 30}, {7, 12, 126}, {9, 9, 8}, {6, 10, 0}, {7, 13, 0}};
    for (const Range &r : ranges)
        EXPECT_EQ(sf_range_to_mask(r.a, r.b), r.mask) << r.a << "-" << r.b;

    struct Mask {
        uint32_t mask;
        int min, max;
    };
    // The set bits must be adjacent and lie within 2 to 64: 14 is 2 + 4 + 8, so 7 to 9, but 10
    // lacks the 4 and 15 has the stray bit 1.
    const Mask masks[] = {{10, -1, -1}, {14, 7, 9}, {30, 7, 10}, {126, 7, 12}, {64, 12, 12}, {2, 7, 7},
                          {0, -1, -1},  {1, -1, -1}, {15, -1, -1}, {127, -1, -1}, {128, -1, -1}, {66, -1, -1}};
    for (const Mask &m : masks) {
        EXPECT_EQ(sf_mask_min(m.mask), m.min) << m.mask;
        EXPECT_EQ(sf_mask_max(m.mask), m.max) << m.mask;
    }
}

TEST(HalConvert, IfRegisters)
{
    struct Case {
        int32_t hz;
        int16_t fpga, chip;
        int32_t fpga_rem, chip_rem;
    };
    // An FPGA step is 1953.125 Hz; a chip step is a quarter of that with the sign reversed, so
    // 15625 Hz is 8 and -32.
    const Case cases[] = {
        {0, 0, 0, 0, 0},
        {15625, 8, -32, 0, 0},
        {1000, 1, -2, 238, 23}, /* 0.512 and -2.048 register steps */
        {-1000, -1, 2, -238, -23},
        {2000000, 1024, -4096, 0, 0},
        {-1999512, -1024, 4095, -122, 0},
        {2000001, 1024, IF_REG_INVALID, 0, 0},
        {-1999513, -1024, IF_REG_INVALID, -122, 0},
        {16000000, 8192, IF_REG_INVALID, 0, 0},
        {16000001, IF_REG_INVALID, IF_REG_INVALID, 0, 0},
        {-15996095, IF_REG_INVALID, IF_REG_INVALID, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hz);
        // No row expects 99, so a call that leaves the remainder unwritten fails, even for an
        // invalid register.
        int32_t rem = 99;
        EXPECT_EQ(if_hz_to_fpga_reg(c.hz, &rem), c.fpga);
        EXPECT_EQ(rem, c.fpga_rem);
        rem = 99;
        EXPECT_EQ(if_hz_to_chip_reg(c.hz, &rem), c.chip);
        EXPECT_EQ(rem, c.chip_rem);
        EXPECT_EQ(if_hz_to_fpga_reg(c.hz, nullptr), c.fpga);
        EXPECT_EQ(if_hz_to_chip_reg(c.hz, nullptr), c.chip);
    }
    // The way back has the opposite sign to if_hz_to_fpga_reg and rounds down: 1 is -1953.125 Hz
    // and gives -1954, while -1 gives 1953.
    const std::pair<int32_t, int32_t> back[] = {{0, 0},           {8, -15625},   {1, -1954},   {-1, 1953},
                                                {4095, -7998047}, {-4096, 8000000}, {4096, IF_HZ_INVALID},
                                                {-4097, IF_HZ_INVALID}};
    for (const auto &b : back)
        EXPECT_EQ(fpga_reg_to_if_hz(b.first), b.second) << b.first;
}

} // namespace
