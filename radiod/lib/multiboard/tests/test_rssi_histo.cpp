/* The scan's histogram: offsets at the edges of the board's band, means, and an empty histogram. */
#include "rssi_histo.h"

#include "multiboard_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using multiboard_testing::Capture;

// Drives the scan's helpers without a board: frequencies around this centre become register
// offsets, and byte arrays laid out like the histogram RAM become means. The error paths are
// checked through the captured log as well as the return value.
constexpr uint32_t CENTRE = 868000000;

TEST(RssiHisto, Offsets)
{
    // A step is 1953.125 Hz, and frequencies above the centre give negative offsets. 7900000 Hz is
    // 4044.8 steps: 4045 below the centre and -4044 above it. 8000000 Hz is 4096 steps, one more
    // than allowed.
    const struct {
        uint32_t freq;
        int result;
        int16_t value;
    } cases[] = {
        {CENTRE, 0, 0},
        {CENTRE + 7900000, 0, -4044},
        {CENTRE - 7900000, 0, 4045},
        {CENTRE + 1953, 0, 0}, /* just under one step, to the nearest */
        {CENTRE + 8000000, -1, 0},
        {CENTRE - 8000000, -1, 0},
        {CENTRE - 7997070, 0, 4094},
    };
    for (const auto &c : cases) {
        // A fresh capture for each row, so an earlier message cannot satisfy the search.
        Capture log;
        int16_t v = 0;
        EXPECT_EQ(rssi_histo_offset(c.freq, CENTRE, &v), c.result) << c.freq;
        if (c.result == 0)
            EXPECT_EQ(v, c.value) << c.freq;
        else
            EXPECT_NE(log.text().find("is out of range [860000976;875997070] ([-4095;4095])"), std::string::npos) << log.text();
    }
}

std::vector<uint8_t> histogram(std::initializer_list<std::pair<unsigned, uint16_t>> bins)
{
    std::vector<uint8_t> ram(RSSI_HISTO_RAM_SIZE, 0);
    for (const auto &b : bins) {
        // Each bin is a 16-bit count, low byte first; bins not listed stay 0.
        ram[2 * b.first] = static_cast<uint8_t>(b.second);
        ram[2 * b.first + 1] = static_cast<uint8_t>(b.second >> 8);
    }
    return ram;
}

TEST(RssiHisto, Means)
{
    // The mean is the bin number weighted by its count: (10 * 1 + 20 * 3) / 4 = 17.5.
    const struct {
        std::vector<uint8_t> ram;
        float mean;
    } cases[] = {
        {histogram({{40, 99}}), 40.0f},
        {histogram({{10, 1}, {20, 3}}), 17.5f},
    };
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        float mean = -1;
        ASSERT_EQ(rssi_histo_mean(cases[k].ram.data(), &mean), 0) << k;
        EXPECT_FLOAT_EQ(mean, cases[k].mean) << k;
    }
}

TEST(RssiHisto, CountsThatSumToZeroHaveNoMean)
{
    Capture log;
    float mean = 7;
    EXPECT_EQ(rssi_histo_mean(histogram({}).data(), &mean), -1);
    // A failed call must leave the caller's value alone.
    EXPECT_EQ(mean, 7);
    /* 65,536 counts wrap the engine's 16-bit total to 0 as well. */
    EXPECT_EQ(rssi_histo_mean(histogram({{3, 0x8000}, {4, 0x8000}}).data(), &mean), -1);
    EXPECT_NE(log.text().find("RSSI histogram is empty"), std::string::npos);
}

} // namespace
