// Start and stop over board counts, without a board: refusals, and a stop that goes on with the
// other boards after one failed; the receive call's refusals; listen-before-talk's engine set-up,
// and its verdict on a packet from the counters and the engine's free-since value; the hand-over
// of a packet whose start (or pulse) is too close to be met.
#include "concentrator.h"
#include "hal_board.h"

#include "board_regs.h"
#include "dsp.h"
#include "fake_link.h"
#include "hal_conf.h"
#include "hal_convert.h"
#include "hal_error.h"
#include "lbt.h"
#include "reg_tables.h"
#include "multiboard_testing.h"
#include "tx_send.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Starting requires one to four boards, while stopping none is a success: there is nothing to
// stop, so no error is due.
TEST(Concentrator, BoardCountsOutsideOneToFourAreRefused)
{
    EXPECT_EQ(concentrator_start(0), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_BOARD_NUMBER);
    EXPECT_EQ(concentrator_start(5), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_BOARD_NUMBER);
    EXPECT_EQ(concentrator_stop(0), 0);
}

TEST(Concentrator, AStopGoesOnAfterABoardThatDoesNotRunAndReportsIt)
{
    multiboard_testing::Capture log;
    multiboard_testing::FakeLink::get().reset();
    // The three boards share one in-memory link, which is enough here because the running flags
    // are checked and not the registers.
    for (size_t b = 0; b < 3; ++b)
        ASSERT_EQ(board_regs_init(b, BOARD_TYPE_MASTER, multiboard_testing::fake_read, multiboard_testing::fake_write),
                  0);
    hal_boards[0].running = true;
    // The idle board sits in the middle on purpose. Board 2 can end up stopped only if the loop
    // went on past board 1, and the call still returns -1 with board 1's code.
    hal_boards[1].running = false;
    hal_boards[2].running = true;
    EXPECT_EQ(concentrator_stop(3), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_BOARD_STATE);
    EXPECT_FALSE(hal_boards[0].running);
    EXPECT_FALSE(hal_boards[2].running);
}

TEST(Concentrator, AReceiveIsRefusedBeforeTheBoardIsTouched)
{
    // One element more than the limit, so that even the oversized request further down describes
    // real storage.
    rx_packet packets[RX_PACKETS_MAX + 1];
    uint8_t count = 0;
    // HAL_BOARDS is the first number past the last valid one, boards being counted from 0.
    EXPECT_EQ(concentrator_receive(HAL_BOARDS, packets, RX_PACKETS_MAX, &count), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_BOARD_NUMBER);
    EXPECT_EQ(concentrator_receive(0, nullptr, RX_PACKETS_MAX, &count), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);
    EXPECT_EQ(concentrator_receive(0, packets, RX_PACKETS_MAX, nullptr), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);
    EXPECT_EQ(concentrator_receive(0, packets, RX_PACKETS_MAX + 1, &count), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_UNSPECIFIED);
    // hal_boards is global and other tests set this flag, so it is cleared here and not assumed.
    hal_boards[0].running = false;
    EXPECT_EQ(concentrator_receive(0, packets, RX_PACKETS_MAX, &count), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_BOARD_STATE);
}

// A receive that fails is logged once, where the HAL finds the failure, and hal_errno keeps the
// first cause: a refusal, or a register read that failed under the time reference of the fine
// timestamps (the caller, the uplink thread, logs nothing more).
TEST(Concentrator, AReceiveFailureIsLoggedOnceWithItsFirstCause)
{
    using multiboard_testing::FakeLink;
    FakeLink &link = FakeLink::get();
    struct Case {
        const char *what;
        bool running;
        int code;
        const char *line;
    } cases[] = {
        {"a board that does not run", false, HAL_ERR_BOARD_STATE,
         "<3> Failed to receive messages: Board is in wrong state"},
        {"the time reference cannot be read", true, HAL_ERR_SPI_READ,
         "<3> fetch_fpga: Failed to update reference for time conversion"},
    };
    for (const Case &c : cases) {
        // A new capture per case, so that the single error line counted below belongs to this
        // receive.
        multiboard_testing::Capture log;
        link.reset();
        ASSERT_EQ(board_regs_init(0, BOARD_TYPE_MASTER, multiboard_testing::fake_read, multiboard_testing::fake_write),
                  0);
        hal_board &hb = hal_boards[0];
        hb.conf.type = BOARD_TYPE_MASTER;
        // No chips and one DSP leave DSP 0's FIFO as the source of data.
        hb.conf.nb_chip = 0;
        hb.conf.nb_dsp = 1;
        hb.running = c.running;
        // One fine timestamp waits in DSP 0's FPGA FIFO; the reads after the counters' snapshot fail.
        std::vector<uint8_t> frame = {0xBF, 0xA1, FIFO_MSG_FINE_TIMESTAMP, 0, 36};
        // Five header bytes, the 36 payload bytes announced in the last of them, and two more make
        // 43, the fill level reported by the status register below.
        frame.resize(frame.size() + 36 + 2, 0);
        const uint16_t status = FakeLink::address_of(dsp_regs[0].fpga_fifo_status);
        link.fpga[status] = static_cast<uint8_t>(frame.size());
        link.ports[FakeLink::address_of(dsp_regs[0].fpga_fifo_data)] = frame;
        const uint16_t snapshot = FakeLink::address_of(BREG_HS_SNAPSHOT);
        // The address is captured by value because the hook outlives this round's locals, while
        // the link itself is shared and lasts. With the board not running, the refusal comes
        // before any read could set off the hook.
        link.on_read = [&link, snapshot](uint16_t address) {
            if (address == snapshot)
                link.fail_reads = true;
        };
        rx_packet packets[RX_PACKETS_MAX];
        uint8_t count = 0;
        EXPECT_EQ(concentrator_receive(0, packets, RX_PACKETS_MAX, &count), -1) << c.what;
        EXPECT_EQ(hal_errno, c.code) << c.what << ": " << hal_error_text(hal_errno);
        std::vector<std::string> errors;
        // Finding "<3>" at position 0 means that the line starts with it, the syslog error level.
        // Lines of lower severity may be logged in any number.
        for (const std::string &line : log.lines())
            if (line.rfind("<3>", 0) == 0)
                errors.push_back(line);
        // Asserted, since errors[0] below would be out of bounds if nothing had been logged.
        ASSERT_EQ(errors.size(), 1u) << c.what << ":\n" << log.text();
        EXPECT_EQ(errors[0], c.line) << c.what;
    }
    // The hook and the failing reads would otherwise stay in the shared link, and the running flag
    // in the global board, for whatever test comes next.
    link.reset();
    hal_boards[0].running = false;
}

TEST(Concentrator, TemperatureCodes)
{
    // The 22 and 77 passed in the loop are the reference pair, so code 77 itself must give 22
    // degrees. Code 200 read as signed is 200 - 256 = -56.
    struct Case {
        uint8_t code;
        int16_t celsius;
    };
    // 200 first gives 131 degrees, 111 or more: the code is signed, -56.
    for (const Case &c : {Case{77, 22}, Case{100, 42}, Case{200, -96}, Case{0, -46}})
        EXPECT_EQ(concentrator_temperature_celsius(c.code, 22, 77), c.celsius) << unsigned(c.code);
}

// ---- listen-before-talk ----

constexpr uint32_t kNow = 50000000;

// The link's counters (chip 1 now, chip 0 at the PPS) and the engine's free-since value.
void set_counters(uint32_t now, uint32_t free_since)
{
    multiboard_testing::FakeLink &link = multiboard_testing::FakeLink::get();
    // A register with a negative page is visible on both pages, and the link keeps such bytes
    // under page 0.
    const reg_record &r = sx1301_reg_table()[SX1301_REG_COUNTER];
    // Counters are stored low byte first: 50000000 is 0x02FAF080, giving 0x80, 0xF0, 0xFA, 0x02.
    // Chip 0 is set 100000 us earlier, as if the last pulse came 100 ms before now.
    for (int chip = 0; chip < 2; ++chip)
        for (int i = 0; i < 4; ++i)
            link.chip_byte(chip, r.page < 0 ? 0 : r.page, static_cast<uint16_t>(r.address + i)) =
                static_cast<uint8_t>((chip == 1 ? now : now - 100000) >> (8 * i));
    // The free-since value takes four consecutive FPGA bytes, starting at the address of register
    // 317, in the same byte order.
    const uint16_t at = multiboard_testing::FakeLink::address_of(317);
    for (int i = 0; i < 4; ++i)
        link.fpga[at + i] = static_cast<uint8_t>(free_since >> (8 * i));
}

// Each channel's IF, the long-scan mask and the threshold; a scan time of neither 128 nor 5000 us
// stops the set-up.
TEST(Lbt, SetupProgramsTheEngineChannelByChannel)
{
    multiboard_testing::Capture log;
    multiboard_testing::FakeLink::get().reset();
    ASSERT_EQ(board_regs_init(0, BOARD_TYPE_MASTER, multiboard_testing::fake_read, multiboard_testing::fake_write), 0);
    lbt_conf conf = lbt_conf_default();
    conf.enable = true;
    conf.rssi_target = -80;
    conf.rssi_shift = 133;
    conf.nb_channel = 3;
    // Channels 1 and 2 have the long scan time and channel 0 the short one, which makes the
    // expected mask 0b110.
    conf.channels[0] = {868100000, 128, 4000};
    conf.channels[1] = {868300000, 5000, 4000};
    conf.channels[2] = {868700000, 5000, 4000};
    ASSERT_EQ(lbt_copy_conf(0, &conf), 0);
    ASSERT_EQ(lbt_setup(0, 868500000), 0) << hal_error_text(hal_errno);
    struct Expected {
        int index;
        int32_t value;
    };
    // Each IF is the centre minus the channel, so 868.5 - 868.1 MHz gives +400000 and 868.7 MHz
    // gives -200000. Register 308 holds 2 for three channels, and 313 holds the target plus the
    // shift, -80 + 133 = 53.
    for (const Expected &e : {Expected{308, 2}, Expected{292, if_hz_to_fpga_reg(400000, nullptr)},
                              Expected{293, if_hz_to_fpga_reg(200000, nullptr)},
                              Expected{294, if_hz_to_fpga_reg(-200000, nullptr)}, Expected{312, 0b110},
                              Expected{313, 53}, Expected{309, 65535}, Expected{288, 15}, Expected{314, 500}}) {
        int32_t v = -1;
        ASSERT_EQ(breg_read(0, static_cast<size_t>(e.index), &v), 0) << e.index;
        EXPECT_EQ(v, e.value) << "board register " << e.index;
    }
    // Changing the local record is not enough: it has to be copied to the board again before the
    // next set-up. The log line then names both the rejected value and the channel.
    conf.channels[1].scan_time_us = 1000;
    ASSERT_EQ(lbt_copy_conf(0, &conf), 0);
    EXPECT_EQ(lbt_setup(0, 868500000), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_LBT_SCAN_TIME);
    EXPECT_TRUE(log.contains("<3> LBT scan time 1000 is not supported (channel 1)"));
}

TEST(Lbt, AChannelFreeLongEnoughLetsThePacketGo)
{
    multiboard_testing::Capture log;
    multiboard_testing::FakeLink::get().reset();
    ASSERT_EQ(board_regs_init(0, BOARD_TYPE_MASTER, multiboard_testing::fake_read, multiboard_testing::fake_write), 0);
    lbt_conf conf = lbt_conf_default();
    conf.enable = true;
    // The spacing is uneven on purpose: 200 kHz between the first two channels and 300 kHz between
    // the last two. A 250 kHz packet midway is covered in the first gap and not in the second.
    conf.nb_channel = 3;
    conf.channels[0] = {868100000, 128, 4000};
    conf.channels[1] = {868300000, 128, 4000};
    conf.channels[2] = {868600000, 128, 4000};
    ASSERT_EQ(lbt_copy_conf(0, &conf), 0);
    // start_ahead and free_for are distances in microseconds from kNow, forwards and backwards.
    // With a transmit time of 4000 ms, a channel free for 3000000 us stays usable for 1 s more.
    // After 3990000 us just 10 ms remain, too little for a packet due at 10500 us to end in.
    struct Case {
        const char *what;
        uint32_t freq, bandwidth, modulation, mode, start_ahead, free_for;
        bool allowed;
    } cases[] = {
        {"125 kHz within 10 kHz of a channel", 868105000, BW_125KHZ, MOD_LORA, TX_MODE_TIMESTAMPED, 10500, 3000000, true},
        {"125 kHz 11 kHz off every channel", 868111000, BW_125KHZ, MOD_LORA, TX_MODE_TIMESTAMPED, 10500, 3000000, false},
        {"250 kHz between two channels 200 kHz apart", 868200000, BW_250KHZ, MOD_LORA, TX_MODE_TIMESTAMPED, 10500,
         3000000, true},
        {"250 kHz between channels 300 kHz apart", 868450000, BW_250KHZ, MOD_LORA, TX_MODE_TIMESTAMPED, 10500, 3000000,
         false},
        {"free, but the packet would end past the window", 868100000, BW_125KHZ, MOD_LORA, TX_MODE_TIMESTAMPED, 10500,
         3990000, false},
        {"busy: free-since 0", 868100000, BW_125KHZ, MOD_LORA, TX_MODE_TIMESTAMPED, 10500, 0, false},
        {"a start 1.2 s ahead", 868100000, BW_125KHZ, MOD_LORA, TX_MODE_TIMESTAMPED, 1200000, 3000000, false},
        {"a start 5 ms ahead", 868100000, BW_125KHZ, MOD_LORA, TX_MODE_TIMESTAMPED, 5000, 3000000, false},
        {"immediate", 868100000, BW_125KHZ, MOD_LORA, TX_MODE_IMMEDIATE, 0, 3000000, false},
        {"FSK", 868100000, BW_125KHZ, MOD_FSK, TX_MODE_TIMESTAMPED, 10500, 3000000, false},
    };
    for (const Case &c : cases) {
        // A free_for of 0 is passed on as a free-since value of 0, which means busy. Subtracting
        // it would give kNow instead, a channel that has just become free.
        set_counters(kNow, c.free_for ? kNow - c.free_for : 0);
        tx_packet p = tx_packet_default();
        p.freq_hz = c.freq;
        p.bandwidth = c.bandwidth;
        p.modulation = c.modulation;
        // The rate is a plain number for FSK and one of the DR_LORA codes for LoRa, so it has to
        // change with the modulation.
        p.datarate = c.modulation == MOD_FSK ? 50000 : DR_LORA_SF7;
        p.coderate = CR_LORA_4_5;
        p.size = 10;
        p.tx_mode = c.mode;
        p.count_us = kNow + c.start_ahead;
        // Starts as the opposite of the expected verdict, so a call that leaves it unwritten fails
        // the check.
        bool allowed = !c.allowed;
        // A refused packet is a verdict and not an error: the call returns 0 and the answer is in
        // allowed.
        EXPECT_EQ(lbt_is_channel_free(0, &p, 1491, &allowed), 0) << c.what;
        EXPECT_EQ(allowed, c.allowed) << c.what;
    }
    EXPECT_TRUE(log.contains("tx_mode IMMEDIATE is not supported when LBT is enabled"));
    EXPECT_TRUE(log.contains("too late for LBT check, rejecting TX request"));
    // The rejection names the packet's frequency, here from the case that is 11 kHz off its
    // nearest channel.
    EXPECT_TRUE(log.contains("TX request rejected (LBT) - 868111000"));

    conf.enable = false;
    ASSERT_EQ(lbt_copy_conf(0, &conf), 0);
    // Left at its defaults, with no frequency or start chosen, because a disabled check must let
    // it go whatever it holds.
    tx_packet p = tx_packet_default();
    bool allowed = false;
    EXPECT_EQ(lbt_is_channel_free(0, &p, 1491, &allowed), 0);
    EXPECT_TRUE(allowed) << "without listen-before-talk every packet may go";
    // The null packet is refused even while listen-before-talk is off, so the pointer check does
    // not depend on the setting.
    EXPECT_EQ(lbt_is_channel_free(0, nullptr, 1491, &allowed), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);
}

// ---- the hand-over ----

// A packet whose start (a timestamped one: its counter less the start delay; one for a pulse: the
// pulse) has passed or is closer than the trigger can reach the chip is refused as too late and
// nothing is triggered: started late, a downlink is lost to a device that listens for a few
// symbols, and a beacon leaves on the next pulse with a time no longer true.
TEST(Send, APacketTooCloseToItsStartIsRefusedTooLateAndNothingIsTriggered)
{
    multiboard_testing::Capture log;
    multiboard_testing::FakeLink::get().reset();
    ASSERT_EQ(board_regs_init(0, BOARD_TYPE_MASTER, multiboard_testing::fake_read, multiboard_testing::fake_write), 0);
    // The default settings replace those an earlier test may have left on board 0, so that
    // listen-before-talk does not decide these results.
    lbt_conf lbt = lbt_conf_default();
    ASSERT_EQ(lbt_copy_conf(0, &lbt), 0);
    hal_boards[0].running = true;
    // The hand-over needs a chain that may transmit and a gain entry for the requested power. One
    // entry of 14 matches the 14 set in each packet below.
    rf_chain_conf &chain = hal_boards[0].conf.rf_chain[0];
    chain.tx_enable = true;
    chain.tx_lut_size = 1;
    chain.tx_lut[0] = {};
    chain.tx_lut[0].rf_power = 14;
    // The rows at 1000 and 2500 us lie on either side of a start delay of about 1500 us: the first
    // start is already past, the second is 1 ms off. A packet for a pulse has no delay taken off,
    // so 1000 us already means 1 ms before it.
    struct Case {
        const char *what;
        uint32_t mode;
        int32_t ahead; // of the packet's count_us from now
        int result;
    } cases[] = {
        {"timestamped, its time passed", TX_MODE_TIMESTAMPED, -10, TX_SEND_TOO_LATE},
        {"timestamped, its start (time less the start delay) passed", TX_MODE_TIMESTAMPED, 1000, TX_SEND_TOO_LATE},
        {"timestamped, 1 ms before its start", TX_MODE_TIMESTAMPED, 2500, TX_SEND_TOO_LATE},
        {"on the pulse, 1 ms before it", TX_MODE_ON_PPS, 1000, TX_SEND_TOO_LATE},
        {"on the pulse, which passed", TX_MODE_ON_PPS, -100000, TX_SEND_TOO_LATE},
        {"timestamped, 20 ms ahead", TX_MODE_TIMESTAMPED, 20000, 0},
        {"on the pulse, 20 ms ahead", TX_MODE_ON_PPS, 20000, 0},
    };
    for (const Case &c : cases) {
        // Puts chip 0's count at the last pulse 100000 us before now, which is the moment the row
        // for a passed pulse asks for.
        set_counters(kNow, 0);
        // Cleared in each round so that a trigger found set afterwards was set by this hand-over.
        for (int trigger : {180, 181, 182})
            ASSERT_EQ(chip_reg_write(0, 0, static_cast<size_t>(trigger), 0), 0);
        tx_packet p = tx_packet_default();
        p.freq_hz = 868100000;
        p.bandwidth = BW_125KHZ;
        p.modulation = MOD_LORA;
        p.datarate = DR_LORA_SF7;
        p.coderate = CR_LORA_4_5;
        p.size = 10;
        p.rf_power = 14;
        p.tx_mode = c.mode;
        // The cast lets negative distances work through unsigned wrap-around: adding -10 gives
        // 49999990, just as the free-running counter would count back.
        p.count_us = kNow + static_cast<uint32_t>(c.ahead);
        EXPECT_EQ(concentrator_send(0, &p), c.result) << c.what << ": " << hal_error_text(hal_errno);
        int32_t triggered = 0;
        // The three triggers are merged with OR, so the check notices a packet started by any of
        // them, whatever its mode.
        for (int trigger : {180, 181, 182}) {
            int32_t v = 0;
            ASSERT_EQ(chip_reg_read(0, 0, static_cast<size_t>(trigger), &v), 0);
            triggered |= v;
        }
        // Checked in both directions: a refusal must leave the triggers at 0, and an accepted
        // packet must have set at least one.
        EXPECT_EQ(triggered != 0, c.result == 0) << c.what;
    }
    EXPECT_TRUE(log.contains("too late")) << "each refusal is logged";
    // The board record is global, so the flag raised above is lowered again for the tests that
    // follow.
    hal_boards[0].running = false;
}

} // namespace
