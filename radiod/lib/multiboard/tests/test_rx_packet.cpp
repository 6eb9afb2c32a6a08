/* Received packets: airtime, the antenna-pair test (across the counter wrap), removal. */
#include "hal_convert.h"
#include "hal_error.h"
#include "rx_packet.h"

#include "multiboard_testing.h"

#include <gtest/gtest.h>

namespace {

using multiboard_testing::Capture;
using multiboard_testing::heard;

// Input codes for one packet and the expected times in milliseconds.
struct AirCase {
    uint32_t bw, dr;
    uint8_t size;
    uint32_t cr;
    int ih;
    uint16_t preamble;
    double total, header, payload;
};

// The first row worked out: a symbol lasts 128 / 125 = 1.024 ms, the header takes 4.25 symbols
// (4.352 ms) and the payload 8 + 4 * 5 = 28 symbols (28.672 ms). With the 8 preamble symbols that
// makes 40.25 symbols, or 41.216 ms.
TEST(RxPacket, TimeOnAir)
{
    const AirCase cases[] = {
        {BW_125KHZ, DR_LORA_SF7, 10, 1, 0, 8, 41.216, 4.352, 28.672},
        /* SF12 at 125 kHz: Tsym 32.768 ms, DE 1: n = ceil((80-48+44)/40) = 2, 8+5*2 = 18 symbols. */
        {BW_125KHZ, DR_LORA_SF12, 10, 1, 0, 8, 32.768 * (8 + 4.25 + 18), 32.768 * 4.25, 32.768 * 18},
        /* 7.8 kHz counts as 7 kHz. */
        {BW_7K8HZ, DR_LORA_SF7, 10, 1, 0, 8, 128.0 / 7 * (8 + 4.25 + 28), 128.0 / 7 * 4.25, 128.0 / 7 * 28},
        /* An empty implicit-header payload at SF12 needs no payload symbol beyond the 8. */
        {BW_500KHZ, DR_LORA_SF12, 0, 4, 1, 8, 8.192 * (8 + 4.25 + 8), 8.192 * 4.25, 8.192 * 8},
    };
    for (const AirCase &c : cases) {
        // Starting from -1 makes the header and payload checks fail if the function leaves those
        // outputs unwritten.
        double pre = -1, header = -1, payload = -1;
        EXPECT_NEAR(lora_time_on_air(c.bw, c.dr, c.size, c.cr, c.ih, c.preamble, &pre, &header, &payload), c.total, 1e-9)
            << c.bw << "/" << c.dr;
        EXPECT_NEAR(header, c.header, 1e-9);
        EXPECT_NEAR(payload, c.payload, 1e-9);
    }
    // Callers that want only the total may pass null for all three parts.
    EXPECT_EQ(lora_time_on_air(BW_125KHZ, DR_LORA_SF7, 10, 1, 0, 8, nullptr, nullptr, nullptr), 41.216);
}

// The two functions signal refusal differently: lora_time_on_air returns 0 for an unknown
// bandwidth or datarate, while rx_time_on_air returns -1 for a modulation other than LoRa or a
// null packet.
TEST(RxPacket, TimeOnAirRefusals)
{
    Capture log;
    EXPECT_EQ(lora_time_on_air(0, DR_LORA_SF7, 10, 1, 0, 8, nullptr, nullptr, nullptr), 0.0);
    EXPECT_EQ(lora_time_on_air(BW_125KHZ, 3, 10, 1, 0, 8, nullptr, nullptr, nullptr), 0.0);
    rx_packet fsk = heard(0, 0, 9);
    fsk.modulation = MOD_FSK;
    EXPECT_EQ(rx_time_on_air(&fsk, nullptr, nullptr, nullptr), -1.0);
    EXPECT_EQ(rx_time_on_air(nullptr, nullptr, nullptr, nullptr), -1.0);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);
    const std::string text = log.text();
    EXPECT_NE(text.find("unsupported bandwidth (0x00)"), std::string::npos) << text;
    EXPECT_NE(text.find("unsupported datarate (0x03)"), std::string::npos) << text;
    EXPECT_NE(text.find("modulation not supported for RX time on air calculation (0x02)"), std::string::npos) << text;
}

// Two receptions, a and b, and whether they count as one packet heard by both antennas.
struct PairCase {
    uint32_t count_a;
    unsigned ch_a;
    uint32_t count_b;
    unsigned ch_b;
    uint32_t dr_b;
    int expected;
};

// A pair needs the same datarate, channels exactly 16 apart in either order, and counters at most
// 24 us apart. Channel 35 is 32 away from 3 and so does not match.
TEST(RxPacket, DiversityDuplicate)
{
    const PairCase cases[] = {
        {1000, 3, 1020, 19, DR_LORA_SF7, 1},
        {1000, 19, 976, 3, DR_LORA_SF7, 1},
        {1000, 3, 1025, 19, DR_LORA_SF7, 0},
        {1000, 3, 1000, 4, DR_LORA_SF7, 0},
        {1000, 3, 1000, 35, DR_LORA_SF7, 0},
        {1000, 3, 1000, 19, DR_LORA_SF8, 0},
        {0xFFFFFFF0u, 3, 8, 19, DR_LORA_SF7, 1}, /* 24 us apart across the wrap */
        {0xFFFFFFF0u, 3, 9, 19, DR_LORA_SF7, 0},
    };
    for (const PairCase &c : cases) {
        const rx_packet a = heard(c.count_a, 0, static_cast<uint8_t>(c.ch_a));
        const rx_packet b = heard(c.count_b, 1, static_cast<uint8_t>(c.ch_b), c.dr_b);
        EXPECT_EQ(rx_is_diversity_duplicate(&a, c.ch_a, &b, c.ch_b), c.expected) << c.count_a << " " << c.count_b;
    }
    // A missing packet is simply no duplicate, not an error.
    const rx_packet a = heard(0, 0, 3);
    EXPECT_EQ(rx_is_diversity_duplicate(&a, 3, nullptr, 19), 0);
}

TEST(RxPacket, RemoveMovesTheLastIntoTheSlot)
{
    rx_packet p[3] = {heard(1, 0, 0), heard(2, 0, 0), heard(3, 0, 0)};
    int data[3] = {10, 20, 30};
    uint8_t count = 3;
    // The parallel data array moves in step with the packets when its element size is given: the
    // slots in use become counts 3, 2 and data 30, 20. The order of the packets is not kept.
    ASSERT_EQ(rx_remove_packet(p, data, sizeof data[0], &count, 0), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(p[0].count_us, 3u);
    EXPECT_EQ(data[0], 30);
    // Removing the last packet needs no move, only a lower count; data may be null when there is
    // no parallel array.
    ASSERT_EQ(rx_remove_packet(p, nullptr, 0, &count, 1), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(p[0].count_us, 3u);
    // With one packet left, index 1 is past the end and is refused.
    EXPECT_EQ(rx_remove_packet(p, nullptr, 0, &count, 1), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_UNSPECIFIED);
    EXPECT_EQ(rx_remove_packet(nullptr, nullptr, 0, &count, 0), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);
}

} // namespace
