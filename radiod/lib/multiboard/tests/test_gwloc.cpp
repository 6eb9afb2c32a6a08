/* The fine-timestamp queue: bounds, ages on the monotonic clock, matching a packet on its board
 * (across the 24-bit wrap, with or without diversity), and attaching timestamps to packets. */
#include "fine_timestamp.h"
#include "hal_board.h"
#include "gwloc.h"
#include "hal_conf.h"
#include "hal_convert.h"
#include "hal_error.h"
#include "rx_packet.h"

#include "multiboard_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

using multiboard_testing::Capture;
using multiboard_testing::heard;
using multiboard_testing::two_antenna_board;

/* SF7, 125 kHz, 10 bytes, CR 4/5: header 4.352 ms + payload 28.672 ms. */
constexpr uint32_t ON_AIR_US = 33024;

// Zeroing the whole record first leaves the fields a caller does not set, such as the nanoseconds,
// levels and frequency offset, at 0. The default status 0 is the one that ends as fts_valid 1 in
// the attach tests; 0x45 ends as fts_valid 0.
fine_timestamp stamp(size_t board, uint8_t channel, uint32_t counter, uint32_t datarate = DR_LORA_SF7, uint8_t status = 0)
{
    fine_timestamp ts;
    std::memset(&ts, 0, sizeof ts);
    ts.board = static_cast<uint32_t>(board);
    ts.channel = channel;
    ts.counter = counter;
    ts.datarate = datarate;
    ts.status = status;
    return ts;
}

/* The DSP counter of a packet ending at count_us, with the board's reference at sx and ls. */
uint32_t dsp_counter(uint32_t count_us, uint32_t sx, uint32_t ls)
{
    // One DSP tick is 8 us, so sx - 8 * ls is the SX1301 count at which the DSP counter stood at
    // 0. With count_us 2000000, sx 5000000 and ls 1000 the sum is -3024910 us, which wraps in
    // uint32_t, and the result is 16399102. The wrap does no harm: 2^32 / 8 is a multiple of 2^24,
    // so the low 24 bits are those of the negative count rounded down.
    return ((114u - ON_AIR_US + count_us - (sx - 8u * ls)) / 8u) & 0xFFFFFFu;
}

class Gwloc : public ::testing::Test {
protected:
    // The boards are globals, so each test sets boards 0 and 1 up again and gives every board the
    // same valid reference, DSP counter 1000 at SX1301 count 5000000. The tests pass these two
    // numbers to dsp_counter(), so they must change together.
    void SetUp() override
    {
        two_antenna_board(0);
        two_antenna_board(1);
        gwloc_tmst_init(&q);
        for (hal_board &b : hal_boards)
            b.hs_ref = {{0, 0, 0}, 1000, 5000000, true};
    }
    // Each test gets a new fixture object and with it its own queue; the global gwloc_queue is not
    // touched.
    gwloc_tmst_queue q;
};

TEST_F(Gwloc, QueueBounds)
{
    Capture log;
    const fine_timestamp ts = stamp(0, 3, 0);
    for (int i = 0; i < GWLOC_QUEUE_SIZE; ++i)
        ASSERT_EQ(gwloc_tmst_enqueue_at(&q, &ts, 0), 0) << i;
    EXPECT_EQ(gwloc_tmst_enqueue_at(&q, &ts, 0), -1);
    EXPECT_NE(log.text().find("gwloc_tmst_enqueue: queue is full"), std::string::npos) << log.text();
    fine_timestamp out;
    EXPECT_EQ(gwloc_tmst_dequeue(&q, 255, &out), -1);
    EXPECT_NE(log.text().find("gwloc_tmst_dequeue: invalid parameter"), std::string::npos);
    // Dequeuing empties slot 7 in place and moves no other entry into it. That is why the second
    // try on the same index fails, and why the next enqueue lands in slot 7, the one free slot.
    ASSERT_EQ(gwloc_tmst_dequeue(&q, 7, &out), 0);
    EXPECT_EQ(q.count, GWLOC_QUEUE_SIZE - 1);
    EXPECT_EQ(gwloc_tmst_dequeue(&q, 7, &out), -1);
    EXPECT_EQ(gwloc_tmst_enqueue_at(&q, &ts, 0), 0);
    EXPECT_TRUE(q.entries[7].used);
    EXPECT_EQ(gwloc_tmst_enqueue_at(nullptr, &ts, 0), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);
    // A null queue counts as empty here, while enqueue and purge answer it with -1.
    EXPECT_EQ(gwloc_tmst_is_empty(nullptr), 1);
}

TEST_F(Gwloc, PurgeByAgeOfTheSpreadingFactor)
{
    const struct {
        uint32_t datarate;
        uint64_t max_us;
    } cases[] = {{DR_LORA_SF7, 400000}, {DR_LORA_SF8, 650000}, {DR_LORA_SF9, 700000},
                 {DR_LORA_SF10, 700000}, {DR_LORA_SF11, 1500000}, {DR_LORA_SF12, 3000000}};
    for (const auto &c : cases) {
        gwloc_tmst_init(&q);
        const fine_timestamp ts = stamp(0, 3, 0, c.datarate);
        ASSERT_EQ(gwloc_tmst_enqueue_at(&q, &ts, 1000), 0);
        // The limit is inclusive: an SF7 entry queued at 1000 is kept at 401000, when its age is
        // exactly 400000 us, and removed at 401001. The purge returns how many entries it removed
        // and records the age in those it keeps.
        EXPECT_EQ(gwloc_tmst_purge_at(&q, 1000 + c.max_us), 0) << c.datarate;
        EXPECT_EQ(q.entries[0].age_us, c.max_us);
        EXPECT_EQ(gwloc_tmst_purge_at(&q, 1000 + c.max_us + 1), 1) << c.datarate;
        EXPECT_EQ(gwloc_tmst_is_empty(&q), 1);
    }
    /* A timestamp of an unknown rate does not outlive the next purge. */
    Capture log;
    // Datarate 0 has no age limit of its own, so an entry only 1 us old already goes.
    const fine_timestamp odd = stamp(0, 3, 0, 0);
    gwloc_tmst_enqueue_at(&q, &odd, 1000);
    EXPECT_EQ(gwloc_tmst_purge_at(&q, 1001), 1);
    EXPECT_NE(log.text().find("wrong modulation rate 0 in gwloc_tmst_purge"), std::string::npos) << log.text();
    EXPECT_EQ(gwloc_tmst_purge_at(nullptr, 0), -1);
}

TEST_F(Gwloc, EnqueueTimeIsMonotonic)
{
    timespec before;
    clock_gettime(CLOCK_MONOTONIC, &before);
    const fine_timestamp ts = stamp(0, 3, 0);
    ASSERT_EQ(gwloc_tmst_enqueue(&q, &ts), 0);
    // The clock was read before the enqueue and is cut to whole microseconds, so the stored time
    // may equal this value but not be below it.
    const uint64_t us = static_cast<uint64_t>(before.tv_sec) * 1000000u + static_cast<uint64_t>(before.tv_nsec) / 1000u;
    EXPECT_GE(q.entries[0].enqueued_us, us);
    // This variant reads the clock itself; an SF7 entry may stay 400 ms, so one just queued is
    // kept.
    EXPECT_EQ(gwloc_tmst_purge(&q), 0);
}

struct MatchCase {
    const char *name;
    size_t ts_board;
    uint8_t ts_channel;
    int32_t ticks; /* DSP counter minus the packet's */
    uint32_t datarate;
    bool diversity;
    int expected;
};

TEST_F(Gwloc, Cnt2ls)
{
    // Channel ids run 16 to a chip: 19 is IF chain 3 of chip 1, the packet's own chain on the
    // other antenna, while 20 is chain 4. The window excludes its edge: 15 ticks are 120 us and
    // match, 16 ticks are 128 us and do not.
    const MatchCase cases[] = {
        {"exact", 0, 3, 0, DR_LORA_SF7, false, 1},
        {"15 ticks late", 0, 3, 15, DR_LORA_SF7, false, 1},
        {"15 ticks early", 0, 3, -15, DR_LORA_SF7, false, 1},
        {"16 ticks late", 0, 3, 16, DR_LORA_SF7, false, 0},
        {"other datarate", 0, 3, 0, DR_LORA_SF8, false, 0},
        {"other board", 1, 3, 0, DR_LORA_SF7, false, 0},
        {"other antenna without diversity", 0, 19, 0, DR_LORA_SF7, false, 0},
        {"other antenna with diversity", 0, 19, 0, DR_LORA_SF7, true, 1},
        {"other channel with diversity", 0, 20, 0, DR_LORA_SF7, true, 0},
    };
    const rx_packet p = heard(2000000, 0, 3);
    const uint32_t own = dsp_counter(p.count_us, 5000000, 1000);
    for (const MatchCase &c : cases) {
        // A negative offset wraps in the cast, and the mask brings the sum back to 24 bits: -15
        // turns 16399102 into 16399087.
        const fine_timestamp ts = stamp(c.ts_board, c.ts_channel, (own + static_cast<uint32_t>(c.ticks)) & 0xFFFFFF, c.datarate);
        EXPECT_EQ(gwloc_cnt2ls(0, &p, &ts, c.diversity), c.expected) << c.name;
    }
}

TEST_F(Gwloc, Cnt2lsAcrossTheWrapOfTheDspCounter)
{
    /* The packet's DSP counter is 0x000002; the timestamp says 0xFFFFFE: 4 ticks apart. */
    hal_boards[0].hs_ref = {{0, 0, 0}, 0, 0, true};
    // With a reference of 0 and 0 the air time and the 114 cancel out, which leaves 16 us, or 2
    // ticks.
    const rx_packet p = heard(ON_AIR_US - 114 + 16, 0, 3);
    ASSERT_EQ(dsp_counter(p.count_us, 0, 0), 2u);
    // Plain subtraction would put the counters 16777212 ticks apart; only a difference taken
    // modulo 2^24 gives 4.
    const fine_timestamp ts = stamp(0, 3, 0xFFFFFE);
    EXPECT_EQ(gwloc_cnt2ls(0, &p, &ts, false), 1);
}

TEST_F(Gwloc, Cnt2lsNeedsTheReference)
{
    Capture log;
    hal_boards[0].hs_ref.valid = false;
    const rx_packet p = heard(2000000, 0, 3);
    // The counter fits exactly, so nothing but the invalid reference can cause the 0 below. That 0
    // also means "no match", and only hal_errno tells the two apart.
    const fine_timestamp ts = stamp(0, 3, dsp_counter(p.count_us, 5000000, 1000));
    EXPECT_EQ(gwloc_cnt2ls(0, &p, &ts, false), 0);
    EXPECT_EQ(hal_errno, HAL_ERR_UNSPECIFIED);
    EXPECT_NE(log.text().find("gwloc_cnt2ls: invalid high speed time reference"), std::string::npos);
}

TEST_F(Gwloc, PeekTakesTwoAtMost)
{
    Capture log;
    const rx_packet p = heard(2000000, 0, 3);
    const fine_timestamp ts = stamp(0, 3, dsp_counter(p.count_us, 5000000, 1000));
    const fine_timestamp other = stamp(0, 4, ts.counter);
    int index[GWLOC_MATCHES_MAX];
    int found = -1;
    ASSERT_EQ(gwloc_tmst_peek(0, &q, &p, false, index, &found), 0);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(index[0], -1);
    // The slots fill in order: 0 holds the channel 4 entry, which has the right counter but the
    // wrong channel, and 1 to 3 hold three equal matches. The peek reports slots 1 and 2 and logs
    // that there were more.
    for (const fine_timestamp *t : {&other, &ts, &ts, &ts})
        gwloc_tmst_enqueue_at(&q, t, 0);
    ASSERT_EQ(gwloc_tmst_peek(0, &q, &p, false, index, &found), 0);
    EXPECT_EQ(found, 2);
    EXPECT_EQ(index[0], 1);
    EXPECT_EQ(index[1], 2);
    EXPECT_NE(log.text().find("more than 2 fine timestamps have been found"), std::string::npos) << log.text();
}

TEST_F(Gwloc, AttachFillsTheAntennaOfTheTimestamp)
{
    hal_board &hb = hal_boards[0];
    hb.conf.fts_version = 2;
    hb.conf.ad9361_temp_ref = 40;
    hb.conf.rf_chain[1].rssi_offset = -170.0f;
    hb.conf.rf_chain[1].lora_vs_gfsk_rssi_offset = 1.0;
    hb.chip_if_remainder[1] = 3;
    hb.channel_if_remainder[1][3] = -1;
    rx_packet p[] = {heard(2000000, 0, 3), heard(3000000, 0, 4, DR_LORA_SF7, STAT_CRC_BAD)};
    // Channel 19 is chip 1, IF chain 3, so this timestamp uses RF chain 1 and the remainders set
    // above, although the packet itself was heard on channel 3 alone.
    fine_timestamp ts = stamp(0, 19, dsp_counter(p[0].count_us, 5000000, 1000));
    ts.ns = 123456789;
    std::memset(ts.encrypted, 0xEE, sizeof ts.encrypted);
    ts.rssi_channel = -20;
    ts.rssi_signal = -25;
    ts.snr = 30;
    ts.std_dev = 7;
    ts.freq_offset = 0.01f;
    ts.delta_alternate = -3;
    ts.value_a = 11;
    ts.value_b = 12;
    // Same counter as ts but on the packet's own channel: it is matched and taken off the queue,
    // yet its status leaves antenna 0 with a timestamp that is present and not valid.
    fine_timestamp bad = stamp(0, 3, ts.counter, DR_LORA_SF7, 0x45);
    fine_timestamp crc_bad = stamp(0, 4, dsp_counter(p[1].count_us, 5000000, 1000));
    for (const fine_timestamp *t : {&ts, &bad, &crc_bad})
        gwloc_tmst_enqueue(&q, t);

    Capture log;
    uint8_t count = 2;
    gwloc_attach(0, p, &count, &q, 40);
    ASSERT_EQ(count, 2);
    const antenna_info &a0 = p[0].antenna[0];
    EXPECT_EQ(a0.fts_present, 1);
    EXPECT_EQ(a0.fts_valid, 0);
    EXPECT_EQ(a0.fts_status, 0x45);
    const antenna_info &a1 = p[0].antenna[1];
    EXPECT_EQ(a1.received, 1);
    EXPECT_EQ(a1.channel, 19);
    EXPECT_EQ(a1.fts_present, 1);
    EXPECT_EQ(a1.fts_valid, 1);
    EXPECT_EQ(a1.fts_ns, 123456789u);
    EXPECT_EQ(a1.fts_encrypted[15], 0xEE);
    EXPECT_EQ(a1.fts_version, 2);
    // 0.01 of the 125 kHz bandwidth is 1250 Hz; the chip's remainder 3 and the channel's -1 make
    // it 1252.
    EXPECT_EQ(a1.freq_offset, 1250 + 3 - 1);
    // std::round takes -108.5 away from zero to -109, so the level is -20 - 109 + 1 = -128, and
    // the signal level below is -133.
    EXPECT_EQ(a1.rssi, -20.0f + std::round(-170.0f + 61.5f) + 1.0f);
    EXPECT_EQ(a1.rssi_signal, -25.0f + std::round(-170.0f + 61.5f) + 1.0f);
    // The raw value counts half decibels, so 30 becomes 15.
    EXPECT_EQ(a1.snr, 15.0f);
    EXPECT_EQ(a1.std_dev, 7u);
    EXPECT_EQ(a1.delta_alternate, -3);
    EXPECT_EQ(a1.value_a, 11);
    EXPECT_EQ(a1.value_b, 12);
    /* The packet with a bad CRC is not matched; its timestamp waits for its age. */
    EXPECT_EQ(p[1].antenna[0].fts_present, 0);
    EXPECT_EQ(q.count, 1);
    const std::string text = log.text();
    EXPECT_NE(text.find("No packet received on antenna 1, adding fine timestamp for channel 19"), std::string::npos) << text;
    EXPECT_NE(text.find("has been dropped, status=0x45"), std::string::npos) << text;
    EXPECT_NE(text.find("Skip fine timestamp matching for packet with CRC error"), std::string::npos) << text;
}

TEST_F(Gwloc, SlaveBoardTimestampTakesTheAntennaOfItsChip)
{
    /* Board 1 is a slave after board 0's two chips: its chip 1 is channel ids 48..63, antenna 1. */
    two_antenna_board(1, BOARD_TYPE_SLAVE);
    hal_boards[0].conf.nb_chip = 2;
    rx_packet p[] = {heard(2000000, 0, 32 + 3)};
    fine_timestamp ts = stamp(1, 48 + 3, dsp_counter(p[0].count_us, 5000000, 1000));
    gwloc_tmst_enqueue(&q, &ts);
    uint8_t count = 1;
    gwloc_attach(1, p, &count, &q, 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(p[0].antenna[1].received, 1);
    EXPECT_EQ(p[0].antenna[1].channel, 51);
    EXPECT_EQ(p[0].antenna[1].fts_valid, 1);
    EXPECT_EQ(q.count, 0);
}

TEST_F(Gwloc, AttachDropsAPacketWhoseAntennasDisagree)
{
    Capture log;
    rx_packet p[] = {heard(1000, 0, 3), heard(2000, 0, 5)};
    // Both antennas of one packet must name the same IF chain, so channel 3 would pair with 19,
    // not 4. The drop moves the second packet down to index 0, and matching still goes on for it.
    p[0].antenna[1] = p[0].antenna[0];
    p[0].antenna[1].channel = 4;
    uint8_t count = 2;
    gwloc_attach(0, p, &count, &q, 40);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(p[0].count_us, 2000u);
    EXPECT_NE(log.text().find("wrong channel information (ant0:3, ant1:4), dropping packet 0"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("No fine timestamp available for matching"), std::string::npos);
}

} // namespace
