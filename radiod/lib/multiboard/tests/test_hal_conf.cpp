/* Configuration records: defaults, what the setters accept and refuse, and what they log; the
 * checks alone judge as the setters do, also while the board runs, and store nothing. */
#include "hal_conf.h"
#include "hal_board.h"
#include "hal_convert.h"
#include "hal_error.h"
#include "lbt.h"

#include "multiboard_testing.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using multiboard_testing::Capture;
using multiboard_testing::no_spi;

// Centre of the board's band and of chip 0. With the 4 MHz of good_board() the band runs from 866
// to 870 MHz, and the limits in the tables below are offsets from this value.
constexpr uint32_t RX_FREQ = 868000000;

// A record that board_setconf() accepts as it stands. The tables change a field or two of it, so a
// refusal can be traced to that change; a new check in the setter may need a new value here.
board_conf good_board()
{
    board_conf c = board_conf_default();
    c.spi_read = no_spi;
    c.spi_write = no_spi;
    c.type = BOARD_TYPE_MASTER;
    c.rx_freq_hz = RX_FREQ;
    c.rx_bw_hz = 4000000;
    c.nb_chip = 2;
    c.rf_chain[0].rx_enable = true;
    return c;
}

class HalConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        // hal_boards and hal_errno are globals that outlive a test, so both are cleared. Only
        // board 0 is reset; a test that stores into another board has to clean up after itself.
        hal_boards[0] = hal_board{};
        hal_errno = 0;
    }
    /* Board 0 with two chips, chip 0 at RX_FREQ, chip 1 disabled. */
    void configure()
    {
        // The board record goes in first, since it holds the nb_chip of 2 and the band that the
        // chips and channels are judged by. A failed ASSERT_EQ leaves only this helper, and the
        // calling test carries on.
        board_conf b = good_board();
        ASSERT_EQ(board_setconf(0, &b), 0);
        chip_conf c = chip_conf_default();
        c.enable = true;
        c.freq_hz = RX_FREQ;
        ASSERT_EQ(chip_setconf(0, 0, &c), 0);
        c.enable = false;
        ASSERT_EQ(chip_setconf(0, 1, &c), 0);
    }
};

TEST_F(HalConf, Defaults)
{
    // The defaults are a starting point and not a usable board: with no chip and no SPI function,
    // board_setconf() refuses them until the caller fills these in.
    const board_conf b = board_conf_default();
    EXPECT_EQ(b.rf_chain[0].rssi_offset, -202.5f);
    EXPECT_EQ(b.rf_chain[1].rssi_offset, -202.5f);
    EXPECT_EQ(b.room_temp_ref, 22);
    EXPECT_EQ(b.ad9361_temp_ref, 77);
    EXPECT_EQ(b.fts_version, 1);
    EXPECT_EQ(b.type, 0u);
    EXPECT_EQ(b.nb_chip, 0);
    EXPECT_EQ(b.spi_read, nullptr);
    EXPECT_FALSE(chip_conf_default().enable);
    EXPECT_EQ(channel_conf_default().freq_hz, 0u);
}

TEST_F(HalConf, BoardSetconfTable)
{
    // A code of 0 stands for a return of 0; any other is the hal_errno expected along with a
    // return of -1. Most bad fields share code 16, so the logged text is what shows which check
    // refused the record.
    struct Case {
        const char *what;
        size_t board;
        std::function<void(board_conf &)> change;
        int code;
        std::string logged;
    };
    const Case cases[] = {
        {"good", 0, [](board_conf &) {}, 0, "board #0: Using board: type=MASTER loramac_public=false full_duplex=false"},
        {"board 4", 4, [](board_conf &) {}, 4, "Invalid board number"},
        {"low frequency", 0, [](board_conf &c) { c.rx_freq_hz = 9999999; }, 16, "Invalid board frequency"},
        {"no SPI read", 0, [](board_conf &c) { c.spi_read = nullptr; }, 16, "Invalid board spi function pointer"},
        {"sync of 9 bytes", 0, [](board_conf &c) { c.fsk_sync_size = 9; }, 16, "Invalid board fsk sync size"},
        {"bandwidth 5 MHz", 0, [](board_conf &c) { c.rx_bw_hz = 5000000; }, 16, "Invalid board bandwidth"},
        {"type 3", 0, [](board_conf &c) { c.type = 3; }, 16, "Invalid board type"},
        {"7 chips", 0, [](board_conf &c) { c.nb_chip = 7; }, 16, "Invalid board chip number"},
        {"no chip", 0, [](board_conf &c) { c.nb_chip = 0; }, 16, "Invalid board chip number"},
        {"first failing check wins", 0, [](board_conf &c) { c.nb_chip = 0; c.rx_freq_hz = 1; }, 16,
         "Invalid board frequency"},
        {"slave, 13 MHz", 0, [](board_conf &c) { c.type = 2; c.rx_bw_hz = 13000000; }, 0,
         "board #0: Using board: rx_freq_hz=868000000 rx_bw_hz=13000000"},
        {"sync word", 0, [](board_conf &c) { c.fsk_sync_size = 3; c.fsk_sync = 0xC194C1; }, 0,
         "board #0: Using board: fsk_sync=C194C1"},
        {"no sync word", 0, [](board_conf &) {}, 0, "board #0: Using board: fsk_sync=none"},
        {"decryption", 0, [](board_conf &c) { c.fts_decrypt_enable = true; c.fts_aes_key[0] = 0xA5; }, 0,
         "fts_decrypt_enable=true"},
        {"chains", 0, [](board_conf &) {}, 0, "board #0: Using chain #1: enable=false"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hal_boards[0] = hal_board{};
        board_conf conf = good_board();
        c.change(conf);
        Capture capture;
        hal_errno = 0;
        EXPECT_EQ(board_setconf(c.board, &conf), c.code ? -1 : 0);
        EXPECT_EQ(hal_errno, c.code);
        EXPECT_TRUE(capture.contains(c.logged)) << capture.text();
        // This runs for each case, not just the one that sets the key, so no other logged text may
        // hold these two characters either.
        EXPECT_FALSE(capture.contains("a5")) << "the key must not be logged";
        if (c.code == 0) {
            EXPECT_EQ(hal_boards[0].fpga_version, HAL_VERSION_UNKNOWN);
            EXPECT_EQ(hal_boards[0].dsp_version, HAL_VERSION_UNKNOWN);
        }
        // board_checkconf() takes no board number. The record of the "board 4" case is good in
        // itself and would pass, against the code in the table.
        if (c.board != 0)
            continue;
        // The setter above has stored the record, so the board is cleared again; the frequency of
        // 0 below then proves that the check wrote nothing. It is marked as running because the
        // setter would refuse that state while the check must not care.
        hal_boards[0] = hal_board{};
        hal_boards[0].running = true;
        hal_errno = 0;
        EXPECT_EQ(board_checkconf(&conf), c.code ? -1 : 0);
        EXPECT_EQ(hal_errno, c.code);
        EXPECT_EQ(hal_boards[0].conf.rx_freq_hz, 0u) << "a check stores nothing";
    }
}

TEST_F(HalConf, FskSyncIsStoredLeftAligned)
{
    board_conf conf = good_board();
    conf.fsk_sync_size = 3;
    conf.fsk_sync = 0xC194C1;
    ASSERT_EQ(board_setconf(0, &conf), 0);
    // The first sync byte sits in the top byte: 3 bytes are shifted by 64 - 24 = 40 bits. The
    // 8-byte word below fills all 64 bits and stays as it is.
    EXPECT_EQ(hal_boards[0].fsk_sync_left, 0xC194C10000000000ull);
    conf.fsk_sync_size = 8;
    conf.fsk_sync = 0x0123456789ABCDEFull;
    ASSERT_EQ(board_setconf(0, &conf), 0);
    EXPECT_EQ(hal_boards[0].fsk_sync_left, 0x0123456789ABCDEFull);
}

TEST_F(HalConf, RunningBoardRefusesEverySetter)
{
    configure();
    hal_boards[0].running = true;
    // Set so that the test can see it cleared: board_setconf() drops this flag even when it
    // refuses the record because the board runs.
    hal_boards[0].diversity_in_use = true;
    board_conf b = good_board();
    chip_conf c = chip_conf_default();
    channel_conf ch = channel_conf_default();
    Capture capture;
    EXPECT_EQ(board_setconf(0, &b), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_BOARD_RUNNING);
    EXPECT_FALSE(hal_boards[0].diversity_in_use);
    // Cleared before each call, so the code checked next comes from that setter and is not left
    // over from the one before.
    hal_errno = 0;
    EXPECT_EQ(chip_setconf(0, 0, &c), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_BOARD_RUNNING);
    hal_errno = 0;
    EXPECT_EQ(channel_setconf(0, 0, &ch), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_BOARD_RUNNING);
    // A refusal because the board runs is told by hal_errno alone; none of the three setters logs
    // it.
    EXPECT_EQ(capture.text(), "");
}

TEST_F(HalConf, ChipSetconfTable)
{
    configure();
    struct Case {
        const char *what;
        size_t board, chip;
        chip_conf conf;
        int code;
        std::string logged;
    };
    // The frequency is checked only for an enabled chip, so 0 Hz passes when the chip is disabled.
    // Chip 5 is a valid number although the board has only 2 chips, while 6 is past the last one.
    const Case cases[] = {
        {"enabled", 0, 0, {true, 867500000, 1}, 0, "board #0: Using chip #0: enable=true rf_chain=1 freq_hz=867500000"},
        {"disabled", 0, 1, {false, 0, 0}, 0, "board #0: Using chip #1: enable=false"},
        {"beyond nb_chip is stored silently", 0, 5, {true, 867500000, 1}, 0, ""},
        {"board 4", 4, 0, {true, 867500000, 0}, 4, "Invalid board number"},
        {"chip 6", 0, 6, {true, 867500000, 0}, 7, "Invalid chip number"},
        {"low frequency", 0, 0, {true, 9999999, 0}, 16, "Invalid chip frequency"},
        {"low frequency, disabled", 0, 1, {false, 0, 0}, 0, "enable=false"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Capture capture;
        hal_errno = 0;
        EXPECT_EQ(chip_setconf(c.board, c.chip, &c.conf), c.code ? -1 : 0);
        EXPECT_EQ(hal_errno, c.code);
        EXPECT_TRUE(capture.contains(c.logged)) << capture.text();
        if (c.code == 0) {
            EXPECT_EQ(hal_boards[0].chips[c.chip].enable, c.conf.enable);
        }
        // chip_checkconf() sees only the record, so the cases that fail on the board or chip
        // number have no counterpart here.
        if (c.board == 0 && c.chip < HAL_CHIPS) {
            hal_errno = 0;
            EXPECT_EQ(chip_checkconf(&c.conf), c.code ? -1 : 0);
            EXPECT_EQ(hal_errno, c.code);
        }
    }
    // For a chip at or beyond nb_chip the setter returns 0 and keeps the enable flag, as the loop
    // checked, but not the rest: the frequency of 867500000 was not stored.
    EXPECT_EQ(hal_boards[0].chips[5].freq_hz, 0u);
}

TEST_F(HalConf, ChannelSetconfTable)
{
    struct Case {
        const char *what;
        size_t id;
        channel_conf conf;
        int code;
        std::string logged;
    };
    // An id is 16 times the chip plus the IF chain: 0x1A is chain 10 of chip 1, and 0x60 is chip
    // 6. Chains 0 to 7 take several spreading factors, 8 takes one and 9 is FSK. Bit n of the mask
    // stands for SF 6 + n, so 126 is SF7 to SF12 and 64 is SF12; 3 fails for its bit 0, and 6
    // fails on chain 8 because it names two factors. The chip's limit of 1437500 Hz plus half of a
    // 125 kHz channel makes 1.5 MHz.
    const Case cases[] = {
        {"multi-SF default mask", 0x00, {true, RX_FREQ, 0, 0}, 0,
         "board #0: chip #0: Using channel#0: enable=true type=MULTI freq_hz=868000000 bw=125000 sf=7-10"},
        {"multi-SF mask 126", 0x07, {true, RX_FREQ, 126, BW_125KHZ}, 0, "sf=7-12"},
        {"multi-SF 250 kHz", 0x01, {true, RX_FREQ, 0, BW_250KHZ}, 25, ""},
        {"multi-SF bit 0", 0x01, {true, RX_FREQ, 3, 0}, 23, ""},
        {"multi-SF at the chip's limit", 0x02, {true, RX_FREQ + 1437500, 0, BW_125KHZ}, 0, "freq_hz=869437500"},
        {"multi-SF past the chip's limit", 0x02, {true, RX_FREQ + 1437501, 0, BW_125KHZ}, 21, ""},
        {"multi-SF 1.4 MHz below, undefined bandwidth", 0x02, {true, RX_FREQ - 1400000, 0, 0}, 0, ""},
        {"single-SF default", 0x08, {true, RX_FREQ, 0, 0}, 0,
         "board #0: chip #0: Using channel#8: enable=true type=STD   freq_hz=868000000 bw=125000 sf=10"},
        {"single-SF SF12 250 kHz", 0x08, {true, RX_FREQ, 64, BW_250KHZ}, 0, "bw=250000 sf=12"},
        {"single-SF 62.5 kHz", 0x08, {true, RX_FREQ, 0, BW_62K5HZ}, 25, ""},
        {"single-SF mask", 0x08, {true, RX_FREQ, 6, 0}, 23, ""},
        {"FSK default", 0x09, {true, RX_FREQ, 0, 0}, 0,
         "board #0: chip #0: Using channel#9: enable=true type=FSK   freq_hz=868000000 bw=125000 br=64000"},
        {"FSK 299", 0x09, {true, RX_FREQ, 299, 0}, 24, ""},
        {"FSK 250001", 0x09, {true, RX_FREQ, 250001, 0}, 24, ""},
        {"FSK 300 at 7.8 kHz", 0x09, {true, RX_FREQ, 300, BW_7K8HZ}, 0, "bw=7800 br=300"},
        {"FSK bandwidth 8", 0x09, {true, RX_FREQ, 50000, 8}, 25, ""},
        {"IF chain 10", 0x1A, {true, RX_FREQ, 0, 0}, 9, "Invalid chan number"},
        {"chip 6", 0x60, {true, RX_FREQ, 0, 0}, 9, "Invalid chip number"},
        {"low frequency", 0x00, {true, 9999999, 0, 0}, 16, "Invalid chan frequency"},
        {"disabled", 0x03, {false, 0, 0, 0}, 0, "board #0: chip #0: Using channel#3: enable=false"},
        {"on a disabled chip", 0x10, {true, RX_FREQ, 0, 0}, 22, ""},
        {"on a chip beyond nb_chip", 0x20, {true, RX_FREQ, 0, 0}, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh board with the same two chips, so a channel stored by one
        // case cannot affect the next.
        SetUp();
        configure();
        Capture capture;
        hal_errno = 0;
        EXPECT_EQ(channel_setconf(0, c.id, &c.conf), c.code ? -1 : 0);
        EXPECT_EQ(hal_errno, c.code);
        EXPECT_TRUE(capture.contains(c.logged)) << capture.text();

        // The same records as configure() stored, judged on a running board that keeps its own.
        SetUp();
        // The board's own records are now empty and it is running, so the verdict must come from
        // the records passed in. A setter would fail here with HAL_ERR_BOARD_RUNNING.
        hal_boards[0].running = true;
        const board_conf board = good_board();
        // Only chip 0 is given values; the others are zeroed and so disabled, which gives the case
        // on chip 1 the same refusal as after configure().
        const chip_conf chips[HAL_CHIPS] = {{true, RX_FREQ, 0}};
        hal_errno = 0;
        // The modulo only keeps the test inside its array: 0x60 / 16 is 6, which wraps to chip 0.
        // The check still gets the full id and refuses it by its number.
        EXPECT_EQ(channel_checkconf(&board, &chips[c.id / 16 % HAL_CHIPS], c.id, &c.conf), c.code ? -1 : 0);
        EXPECT_EQ(hal_errno, c.code);
        // The same wrapping applies to the IF chain, where 0x1A would give 10. Whatever the
        // verdict, the channel on the board must stay disabled.
        EXPECT_FALSE(hal_boards[0].channels[c.id / 16 % HAL_CHIPS][c.id % 16 % HAL_IF_CHAINS].enable);
    }
}

TEST_F(HalConf, LbtCheckTable)
{
    struct Case {
        const char *what;
        bool enable;
        std::vector<lbt_chan_conf> channels;
        int code;
        std::string logged;
    };
    const lbt_chan_conf good{RX_FREQ - 1000000, LBT_SCAN_TIME_SHORT_US, 4000};
    // The band is 868 MHz plus or minus 2 MHz with its edges included, and no channel width is
    // taken off: 870000000 passes and 870000001 does not. 0 and 4294967295 Hz are the ends of
    // uint32_t, where an unsigned difference would wrap, as 0 - 868000000 does to 3426967296.
    // Channel numbers in the messages count from 0.
    const Case cases[] = {
        {"disabled, whatever it holds", false, {{0, 300, 0}}, 0, ""},
        {"one channel", true, {good}, 0, ""},
        {"sixteen channels, long scans", true, std::vector<lbt_chan_conf>(16, {RX_FREQ, LBT_SCAN_TIME_LONG_US, 1}), 0,
         ""},
        {"no channel", true, {}, 16, "LBT needs 1 to 16 channels, not 0"},
        {"scan time 300", true, {good, {RX_FREQ, 300, 4000}}, 43, "LBT scan time 300 is not supported (channel 1)"},
        {"at the band's edge", true, {{RX_FREQ + 2000000, LBT_SCAN_TIME_SHORT_US, 4000}}, 0, ""},
        {"past the band's edge", true, {{RX_FREQ + 2000001, LBT_SCAN_TIME_SHORT_US, 4000}}, 18,
         "LBT channel 0 at 870000001 Hz is outside the band the board receives (866000000 to 870000000 Hz)"},
        {"at 0 Hz", true, {{0, LBT_SCAN_TIME_SHORT_US, 4000}}, 18, "LBT channel 0 at 0 Hz"},
        {"at 4294967295 Hz", true, {{4294967295u, LBT_SCAN_TIME_SHORT_US, 4000}}, 18, "LBT channel 0 at 4294967295 Hz"},
        {"no transmit time", true, {good, good, {RX_FREQ, LBT_SCAN_TIME_SHORT_US, 0}}, 16,
         "LBT channel 2 has no transmit time"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        lbt_conf conf = lbt_conf_default();
        conf.enable = c.enable;
        conf.nb_channel = static_cast<uint8_t>(c.channels.size());
        // The copy has no bound of its own. The largest case has 16 channels, the most that the
        // check accepts, and a longer one must not be added without a limit here.
        for (size_t k = 0; k < c.channels.size(); ++k)
            conf.channels[k] = c.channels[k];
        Capture capture;
        hal_errno = 0;
        // Centre and bandwidth come in as arguments, so this check needs no configured board.
        EXPECT_EQ(lbt_checkconf(&conf, RX_FREQ, 4000000), c.code ? -1 : 0);
        EXPECT_EQ(hal_errno, c.code);
        EXPECT_TRUE(capture.contains(c.logged)) << capture.text();
    }
}

TEST_F(HalConf, ChannelValuesStored)
{
    configure();
    channel_conf c{true, RX_FREQ, 0, 0};
    ASSERT_EQ(channel_setconf(0, 0x00, &c), 0);
    // What is stored is the resolved value and not the 0 passed in: 30 is 2 + 4 + 8 + 16, bits 1
    // to 4, or SF7 to SF10.
    EXPECT_EQ(hal_boards[0].channels[0][0].sf_mask, 30u);
    ASSERT_EQ(channel_setconf(0, 0x09, &c), 0);
    EXPECT_EQ(hal_boards[0].channels[0][9].bitrate, 64000u);
    EXPECT_EQ(hal_boards[0].channels[0][9].bandwidth, static_cast<uint32_t>(BW_125KHZ));
    /* Board band: the chip moved to the edge, the channel 1.4 MHz beyond the band's 1.9375 MHz. */
    chip_conf chip{true, RX_FREQ + 700000, 0};
    ASSERT_EQ(chip_setconf(0, 0, &chip), 0);
    // 2100000 - 700000 is 1.4 MHz from the chip's centre, within the chip's limit of 1.4375 MHz.
    // From the board's centre it is 2.1 MHz, past 2 MHz less half the channel's 125 kHz, so the
    // board's band alone causes the refusal.
    channel_conf far{true, RX_FREQ + 2100000, 0, BW_125KHZ};
    EXPECT_EQ(channel_setconf(0, 0x01, &far), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_IF_EXCEEDED);
}

TEST_F(HalConf, TxGainTable)
{
    configure();
    // One entry more than the limit, so the case with 361 entries points at real memory. Each
    // entry carries its index as rf_power, which shows later which entries were stored.
    tx_gain lut[TX_GAIN_LUT_SIZE_MAX + 1] = {};
    for (size_t i = 0; i < TX_GAIN_LUT_SIZE_MAX + 1; ++i)
        lut[i].rf_power = static_cast<int16_t>(i);
    struct Case {
        const char *what;
        size_t board, chain, size;
        int code;
        std::string logged;
    };
    const Case cases[] = {
        {"one entry", 0, 0, 1, 0, "board #0: Using chain #0: lut=0  atten=0   vref=0 word=0 a=0   b=0     dig=0 rf_power=0"},
        {"full", 0, 1, TX_GAIN_LUT_SIZE_MAX, 0, "config size: 360"},
        {"361 entries", 0, 0, TX_GAIN_LUT_SIZE_MAX + 1, 27, "config size at 361 for 360 max"},
        {"empty", 0, 0, 0, 27, "config size at 0 for 360 max"},
        {"chain 2", 0, 2, 4, 10, ""},
        {"board 4", 4, 0, 4, 4, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Capture capture;
        hal_errno = 0;
        EXPECT_EQ(txgain_setconf(c.board, c.chain, lut, c.size), c.code ? -1 : 0);
        EXPECT_EQ(hal_errno, c.code);
        EXPECT_TRUE(capture.contains(c.logged)) << capture.text();
    }
    hal_errno = 0;
    EXPECT_EQ(txgain_setconf(0, 0, nullptr, 4), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);

    struct Entry {
        const char *what;
        tx_gain bad;
        std::string logged;
    };
    const Entry entries[] = {
        {"digital gain 14", {5, 14, 0, 0, 0, 0, 0}, "dig_gain at 14 for 13 max"},
        {"aux DAC 1024", {5, 0, 0, 0, 1024, 0, 0}, "aux_dac at 1024 for 1023 max"},
    };
    for (const Entry &e : entries) {
        SCOPED_TRACE(e.what);
        // An earlier case stored a table in this chain. Without the reset its size and entries
        // could hide what the failing call leaves behind.
        hal_boards[0].conf.rf_chain[0] = rf_chain_conf{};
        // The bad entry sits at index 2 between good ones. Entries are stored one at a time until
        // one fails, so entry 1 is kept, and the size is set only once the whole table has passed.
        tx_gain table[4] = {lut[0], lut[1], e.bad, lut[3]};
        Capture capture;
        EXPECT_EQ(txgain_setconf(0, 0, table, 4), -1);
        EXPECT_EQ(hal_errno, HAL_ERR_TX_GAIN_LUT);
        EXPECT_TRUE(capture.contains(e.logged)) << capture.text();
        EXPECT_EQ(hal_boards[0].conf.rf_chain[0].tx_lut[1].rf_power, 1);
        EXPECT_EQ(hal_boards[0].conf.rf_chain[0].tx_lut[2].rf_power, 0) << "the bad entry is not stored";
        EXPECT_EQ(hal_boards[0].conf.rf_chain[0].tx_lut_size, 0) << "no send may pick an entry past the bad one";
    }
}

TEST_F(HalConf, BadGainTableLeavesTheBoardConfigured)
{
    board_conf b = good_board();
    b.rf_chain[0].tx_enable = true;
    b.rf_chain[0].tx_lut_size = 2;
    // A digital gain of 14 is one above the maximum, so the second of the two entries is refused.
    b.rf_chain[0].tx_lut[1].fpga_dig_gain = 14;
    Capture capture;
    // The return value does not show the rejected gain table; only the log does. A caller that
    // needs the chain to transmit cannot rely on the 0 alone.
    EXPECT_EQ(board_setconf(0, &b), 0);
    EXPECT_TRUE(capture.contains("failed to configure TX Gain LUT for RF chain 0 (Tx gain LUT is invalid (size or gain value))"))
        << capture.text();
}

TEST_F(HalConf, GetconfFillsOnlyTheShape)
{
    board_conf b = good_board();
    b.nb_dsp = 2;
    b.full_duplex = true;
    b.fts_decrypt_enable = true;
    ASSERT_EQ(board_setconf(0, &b), 0);
    board_conf out = board_conf_default();
    // A marker value that differs from the stored board's, to show that board_getconf() leaves the
    // caller's other fields alone instead of copying the whole record.
    out.dsp_stat_interval = 99;
    ASSERT_EQ(board_getconf(0, &out), 0);
    EXPECT_EQ(out.type, static_cast<uint32_t>(BOARD_TYPE_MASTER));
    EXPECT_EQ(out.rx_freq_hz, RX_FREQ);
    EXPECT_EQ(out.rx_bw_hz, 4000000u);
    EXPECT_TRUE(out.full_duplex);
    EXPECT_TRUE(out.rf_chain[0].rx_enable);
    EXPECT_TRUE(out.fts_decrypt_enable);
    EXPECT_EQ(out.nb_chip, 2);
    EXPECT_EQ(out.nb_dsp, 2);
    EXPECT_EQ(out.dsp_stat_interval, 99) << "not a shape field";
    // The stored board holds no_spi, so the null pointer shows that the SPI functions are not
    // handed out. The record cannot be passed back to board_setconf() until the caller has set
    // them.
    EXPECT_EQ(out.spi_read, nullptr);
    hal_errno = 0;
    EXPECT_EQ(board_getconf(4, &out), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_BOARD_NUMBER);
}

} // namespace
