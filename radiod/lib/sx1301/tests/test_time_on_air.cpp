// Time on air of LoRa and FSK packets, in milliseconds, as the downlink scheduling sees it.
#include <gtest/gtest.h>

#include <string.h>

#include "loragw_hal.h"

namespace {

// The table below fills this by position, so a new field or a changed order has to be carried into
// each row.
struct Case {
    const char *name;
    uint8_t modulation;
    uint8_t bandwidth;
    uint32_t datarate;
    uint8_t coderate;
    uint16_t preamble;
    uint16_t size;
    bool no_header;
    bool no_crc;
    // The fraction of a millisecond is dropped, not rounded: the SF12 row has 12.25 preamble and
    // 63 payload symbols of 32.768 ms, 2465.8 ms in all, and expects 2465. The rows whose
    // modulation, bandwidth or datarate gives no time expect 0.
    uint32_t expected_ms;
};

tx_packet packet(const Case &c)
{
    tx_packet p;
    // Fields the table does not set reach the HAL as zero instead of stack contents, which keeps
    // the result repeatable.
    memset(&p, 0, sizeof p);
    p.modulation = c.modulation;
    p.bandwidth = c.bandwidth;
    p.datarate = c.datarate;
    p.coderate = c.coderate;
    p.preamble = c.preamble;
    p.size = c.size;
    p.no_header = c.no_header;
    p.no_crc = c.no_crc;
    return p;
}

/* Expected values worked out by hand from the symbol time 2^SF / (bandwidth in kHz) and the
 * payload symbol count 8 + (CR + 4) * ceil(4 (2 size - SF + 11 - 5 IH) / (4 (SF - 2 DE))). */
const Case kCases[] = {
    {"SF7_125k_10B", MOD_LORA, BW_125KHZ, DR_LORA_SF7, CR_LORA_4_5, 8, 10, false, false, 41},
    {"SF12_125k_51B_low_datarate", MOD_LORA, BW_125KHZ, DR_LORA_SF12, CR_LORA_4_5, 8, 51, false, false, 2465},
    {"SF11_125k_12B", MOD_LORA, BW_125KHZ, DR_LORA_SF11, CR_LORA_4_5, 8, 12, false, false, 577},
    {"SF9_500k_implicit_header_CR48", MOD_LORA, BW_500KHZ, DR_LORA_SF9, CR_LORA_4_8, 8, 20, true, false, 61},
    {"SF10_250k_empty_CR46", MOD_LORA, BW_250KHZ, DR_LORA_SF10, CR_LORA_4_6, 10, 0, false, false, 115},
    {"SF7_31k2_truncated_kHz", MOD_LORA, BW_31K2HZ, DR_LORA_SF7, CR_LORA_4_5, 8, 1, false, false, 104},
    {"LoRa_counts_the_CRC_even_without_it", MOD_LORA, BW_125KHZ, DR_LORA_SF7, CR_LORA_4_5, 8, 10, false, true, 41},
    {"FSK_50k_10B", MOD_FSK, 0, 50000, 0, 5, 10, false, false, 4},
    {"FSK_50k_255B_no_crc", MOD_FSK, 0, 50000, 0, 5, 255, false, true, 43},
    {"FSK_4800_20B", MOD_FSK, 0, 4800, 0, 5, 20, false, false, 52},
    {"LoRa_bandwidth_without_width", MOD_LORA, 0, DR_LORA_SF7, CR_LORA_4_5, 8, 10, false, false, 0},
    {"LoRa_datarate_not_one_SF", MOD_LORA, BW_125KHZ, DR_LORA_SF7 | DR_LORA_SF8, CR_LORA_4_5, 8, 10, false, false, 0},
    {"unknown_modulation", 0x30, BW_125KHZ, DR_LORA_SF7, CR_LORA_4_5, 8, 10, false, false, 0},
};

class TimeOnAir : public ::testing::TestWithParam<Case> {};

// For the first row a symbol lasts 128 / 125 = 1.024 ms; 8 + 4.25 preamble symbols and 8 + 5 * 4
// payload symbols make 40.25 symbols, or 41.2 ms.
TEST_P(TimeOnAir, Milliseconds)
{
    const tx_packet p = packet(GetParam());
    EXPECT_EQ(concentrator_time_on_air(&p), GetParam().expected_ms);
}

// The row's name becomes part of the test's name, so it must be unique and hold nothing but
// letters, digits and underscores, as googletest demands.
INSTANTIATE_TEST_SUITE_P(Table, TimeOnAir, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TimeOnAirNull, IsZero)
{
    EXPECT_EQ(concentrator_time_on_air(nullptr), 0u);
}

}  // namespace
