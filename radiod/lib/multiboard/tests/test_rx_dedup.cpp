/* Ghosts against the previous call of the same board, antenna pairs within a call, and a
 * history that holds a full call of merged packets. */
#include "hal_conf.h"
#include "hal_board.h"
#include "hal_convert.h"
#include "rx_dedup.h"

#include "multiboard_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using multiboard_testing::Capture;
using multiboard_testing::heard;
using multiboard_testing::two_antenna_board;

// Feeds made-up packets through the three deduplication steps on two boards. Ghosts are dropped by
// comparison with a board's history, pairs heard on both antennas are merged within one call, and
// the survivors are remembered for the next. The state lives in the global hal_boards, so the
// fixture sets up both boards and empties their histories before each test.
class RxDedup : public ::testing::Test {
protected:
    void SetUp() override
    {
        two_antenna_board(0);
        two_antenna_board(1);
        for (hal_board &b : hal_boards)
            b.rx_past.count = 0;
    }
};

TEST_F(RxDedup, GhostOfThePreviousCallOfTheSameBoard)
{
    Capture log;
    rx_packet before[] = {heard(1000, 0, 3)};
    rx_dedup_remember(1, before, 1);
    // Only the middle packet matches the remembered one: 10 us later, same spreading factor, and
    // channel 19, the partner of 3 on the other antenna.
    rx_packet now[] = {heard(5000, 0, 2), heard(1010, 1, 19), heard(9000, 0, 4)};
    uint8_t count = 3;
    rx_dedup_ghosts(0, now, &count); /* board 0's history is empty */
    EXPECT_EQ(count, 3);
    rx_dedup_ghosts(1, now, &count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(now[0].count_us, 5000u);
    EXPECT_EQ(now[1].count_us, 9000u);
    EXPECT_NE(log.text().find("HISTORY: found ghost packet at index 1 : tmst=1010, chan=19, SF=7"), std::string::npos)
        << log.text();
}

TEST_F(RxDedup, MovedPacketIsCheckedAgainstTheWholeHistory)
{
    rx_packet before[] = {heard(1000, 0, 3), heard(2000, 0, 3)};
    rx_dedup_remember(0, before, 2);
    /* The ghost of the second entry moves into slot 0 when the first packet goes. */
    rx_packet now[] = {heard(2005, 1, 19), heard(1005, 1, 19)};
    uint8_t count = 2;
    rx_dedup_ghosts(0, now, &count);
    EXPECT_EQ(count, 0);
}

struct MergeCase {
    const char *name;
    uint32_t status0, status1;
    float snr0, snr1;
    unsigned survivor_chip;
};

TEST_F(RxDedup, PairBecomesOnePacketWithBothAntennas)
{
    // A good CRC outweighs a better SNR, as 1.0 wins over 9.0 in the first row; SNR decides only
    // between equal CRC states.
    const MergeCase cases[] = {
        {"CRC bad then CRC OK", STAT_CRC_BAD, STAT_CRC_OK, 9.0f, 1.0f, 1},
        {"CRC OK then CRC bad", STAT_CRC_OK, STAT_CRC_BAD, 1.0f, 9.0f, 0},
        {"better SNR second", STAT_CRC_OK, STAT_CRC_OK, 1.0f, 9.0f, 1},
        {"equal SNR keeps the first", STAT_CRC_OK, STAT_CRC_OK, 4.0f, 4.0f, 0},
    };
    for (const MergeCase &c : cases) {
        // The packet at 7 us has no partner and must pass through unchanged, in front of the
        // merged one.
        rx_packet p[] = {heard(7, 0, 0), heard(1000, 0, 3, DR_LORA_SF7, c.status0, c.snr0), heard(1020, 1, 19, DR_LORA_SF7, c.status1, c.snr1)};
        // Different levels show that each antenna's entry comes from its own packet, whichever of
        // the two survives.
        p[2].antenna[1].rssi = -90.0f;
        p[1].antenna[0].rssi = -95.0f;
        uint8_t count = 3;
        rx_dedup_diversity(0, p, &count);
        ASSERT_EQ(count, 2) << c.name;
        EXPECT_EQ(p[0].count_us, 7u) << c.name;
        const rx_packet &m = p[1];
        // The timestamp is the survivor's own, not an average or the earlier one.
        EXPECT_EQ(m.count_us, c.survivor_chip == 1 ? 1020u : 1000u) << c.name;
        EXPECT_EQ(m.antenna[0].received, 1) << c.name;
        EXPECT_EQ(m.antenna[1].received, 1) << c.name;
        EXPECT_EQ(m.antenna[0].channel, 3) << c.name;
        EXPECT_EQ(m.antenna[1].channel, 19) << c.name;
        EXPECT_EQ(m.antenna[0].rssi, -95.0f) << c.name;
        EXPECT_EQ(m.antenna[1].rssi, -90.0f) << c.name;
    }
}

TEST_F(RxDedup, NoMergeWithoutTwoRfChainsOrOffTheDiversityTable)
{
    rx_packet p[] = {heard(1000, 0, 3), heard(1020, 1, 19)};
    uint8_t count = 2;
    hal_boards[0].diversity[3] = 0;
    rx_dedup_diversity(0, p, &count);
    EXPECT_EQ(count, 2);
    // Restored, so that the shared RF chain alone prevents the second merge.
    hal_boards[0].diversity[3] = 1;
    hal_boards[0].chips[1].rf_chain = 0;
    rx_dedup_diversity(0, p, &count);
    EXPECT_EQ(count, 2);
}

TEST_F(RxDedup, FullCallOfPairsFillsTheHistory)
{
    std::vector<rx_packet> p;
    for (uint32_t i = 0; i < RX_PACKETS_MAX; ++i) {
        // The halves of a pair are 3 us apart and the pairs 1000 us, so only true partners merge
        // although the channels repeat every eight.
        p.push_back(heard(i * 1000, 0, static_cast<uint8_t>(i % 8)));
        p.push_back(heard(i * 1000 + 3, 1, static_cast<uint8_t>(16 + i % 8)));
    }
    /* One call holds at most 96: merge two halves and remember them one after the other. */
    uint8_t count = RX_PACKETS_MAX;
    // The count limits this call to the first half of p: 96 packets, or 48 pairs.
    rx_dedup_diversity(0, p.data(), &count);
    ASSERT_EQ(count, RX_PACKETS_MAX / 2);
    rx_dedup_remember(0, p.data(), count);
    // A merged packet takes two history entries, one for each antenna, so 48 packets fill 96.
    EXPECT_EQ(hal_boards[0].rx_past.count, RX_PACKETS_MAX);

    std::vector<rx_packet> merged(RX_PACKETS_MAX);
    for (uint32_t i = 0; i < RX_PACKETS_MAX; ++i) {
        merged[i] = heard(i * 1000, 0, static_cast<uint8_t>(i % 8));
        // Received on both antennas, as after a merge, so 96 packets need 192 entries.
        merged[i].antenna[1] = merged[i].antenna[0];
        merged[i].antenna[1].channel = static_cast<uint8_t>(16 + i % 8);
    }
    rx_dedup_remember(0, merged.data(), RX_PACKETS_MAX);
    ASSERT_EQ(hal_boards[0].rx_past.count, RX_HISTORY_SIZE);
    // The last entry belongs to the second antenna of packet 95: 16 + 7 = 23. It would be wrong if
    // the history had been cut short.
    EXPECT_EQ(hal_boards[0].rx_past.entries[RX_HISTORY_SIZE - 1].channel, 16 + 95 % 8);

    /* A call with nothing keeps the history of the one before. */
    rx_dedup_remember(0, merged.data(), 0);
    EXPECT_EQ(hal_boards[0].rx_past.count, RX_HISTORY_SIZE);
}

} // namespace
