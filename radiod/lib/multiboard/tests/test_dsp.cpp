// DSP boot handshake, stop and the FIFO readers over an in-memory link whose DSP answers the
// handshake: its status reads 1 while the boot register R3 is set and R1 is clear.
#include "dsp.h"
#include "hal_board.h"

#include "board_regs.h"
#include "fake_link.h"
#include "hal_conf.h"
#include "hal_error.h"
#include "multiboard_testing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using multiboard_testing::FakeLink;

// FakeLink stores registers by address, while the code under test names them by index, so each
// lookup in link.fpga or link.ports goes through this conversion.
uint16_t at(int index) { return FakeLink::address_of(index); }

// Builds one FIFO frame: two sync bytes, the type, a big-endian 16-bit length, the payload and two
// check bytes. The check covers the payload alone, so a change to the type or the length leaves it
// valid. For {'h', 'i'} the check bytes are 0xD1 and 0x39, and the frame takes 9 bytes.
std::vector<uint8_t> frame(uint8_t type, std::vector<uint8_t> payload)
{
    std::vector<uint8_t> f = {0xBF, 0xA1, type, static_cast<uint8_t>(payload.size() >> 8),
                              static_cast<uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    uint8_t s1, s2;
    msg_checksum(payload.data(), payload.size(), &s1, &s2);
    f.push_back(s1);
    f.push_back(s2);
    return f;
}

class Dsp : public ::testing::Test {
protected:
    void SetUp() override
    {
        link.reset();
        ASSERT_EQ(board_regs_init(0, BOARD_TYPE_MASTER, multiboard_testing::fake_read, multiboard_testing::fake_write),
                  0);
        // The hook works out the answers when the link is read, so the simulated DSP reacts to
        // whatever the boot code wrote just before. It captures the fixture, which lets a test
        // change pll_locks or answers after SetUp.
        link.on_read = [this](uint16_t a) {
            link.fpga[at(BREG_DSP_PLL_LOCKED)] = pll_locks ? 1 : 0;
            // A read of one DSP's status touches that DSP alone; the others keep their stored
            // values. With answers false the status reads 0 whatever the driver has written.
            for (const dsp_registers &r : dsp_regs)
                if (a == at(r.status))
                    link.fpga[a] = answers && link.fpga[at(r.enable)] && !link.fpga[at(r.handshake)];
        };
    }
    // The byte count goes into two neighbouring registers, low byte first, and the data into a
    // port that is read as a stream. Both must be set together, as the count tells the reader how
    // much to fetch.
    void fill_fifo(int d, const std::vector<uint8_t> &bytes)
    {
        link.fpga[at(dsp_regs[d].fifo_status)] = static_cast<uint8_t>(bytes.size());
        link.fpga[at(dsp_regs[d].fifo_status) + 1] = static_cast<uint8_t>(bytes.size() >> 8);
        link.ports[at(dsp_regs[d].fifo_data)] = bytes;
    }
    FakeLink &link = FakeLink::get();
    bool pll_locks = true;
    bool answers = true;
    multiboard_testing::Capture log;
};

TEST_F(Dsp, BootHandshakeAndStop)
{
    // Two DSPs are started because they share one PLL, and the stop sequence below needs one still
    // running after the first stop.
    ASSERT_EQ(dsp_boot(0, 0, DSP_BOOT_RETRIES), 0);
    ASSERT_EQ(dsp_boot(0, 1, DSP_BOOT_RETRIES), 0);
    const dsp_registers &r = dsp_regs[0];
    EXPECT_EQ(link.fpga[at(r.run)], 1);
    EXPECT_EQ(link.fpga[at(r.handshake)], 0);
    EXPECT_EQ(link.fpga[at(r.boot_mode)], 0);
    EXPECT_EQ(link.fpga[at(BREG_DSP_PLL_OFF)] & 1, 0);
    EXPECT_NE(log.text().find("<7> [BRD0] DSP1 boot done"), std::string::npos);

    // DSP 1 still runs: the PLL stays on; once it stops too, the PLL goes off.
    ASSERT_EQ(dsp_stop(0, 0, 2), 0);
    EXPECT_EQ(link.fpga[at(BREG_DSP_PLL_OFF)] & 1, 0);
    ASSERT_EQ(dsp_stop(0, 1, 2), 0);
    EXPECT_EQ(link.fpga[at(BREG_DSP_PLL_OFF)] & 1, 1);
    EXPECT_NE(log.text().find("<7> [BRD0] DSP PLL STOPPED"), std::string::npos);
    // DSP numbers start at 0, and index 3 is refused with its own error code.
    EXPECT_EQ(dsp_stop(0, 3, 2), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_DSP_NUMBER);
}

TEST_F(Dsp, APllThatNeverLocksCostsEveryAttempt)
{
    // The lock register now reads 0 on every poll, so the boot fails before the handshake matters
    // and reports the PLL error, not the boot error.
    pll_locks = false;
    EXPECT_EQ(dsp_boot(0, 0, DSP_BOOT_RETRIES), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_DSP_PLL);
    const std::string text = log.text();
    // The two searches fix the number of attempts from both sides: retry 5 is logged and retry 6
    // is not.
    EXPECT_NE(text.find("<7> [BRD0] DSP0 boot retry 5"), std::string::npos);
    EXPECT_EQ(text.find("boot retry 6"), std::string::npos);
}

TEST_F(Dsp, AHandshakeThatNeverCompletesTimesOut)
{
    // The PLL still locks here, so the failure can only come from the handshake.
    answers = false;
    link.fpga[at(dsp_regs[2].status)] = 0;
    // The first wait (status 0) passes at once; the second never sees 1.
    EXPECT_EQ(dsp_boot(0, 2, 0), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_DSP_BOOT);
    EXPECT_NE(log.text().find("<3> Failed to boot DSP2 - TIMEOUT (reg = 0x0)"), std::string::npos);
}

TEST_F(Dsp, FifoReadersSkipDamageAndKeepTheGoodFrames)
{
    // The FIFO holds three frames: 9 good bytes, 8 with a wrong check and 8 left of an 11-byte
    // frame. The scan must step over the second and give up at the third.
    std::vector<uint8_t> bytes = frame(FIFO_MSG_LOG_DEBUG, {'h', 'i'});
    std::vector<uint8_t> bad = frame(FIFO_MSG_LOG_LOC, {'x'});
    bad.back() ^= 1;
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    std::vector<uint8_t> cut = frame(FIFO_MSG_LOG_DEBUG, {1, 2, 3, 4});
    // Dropping three bytes removes both check bytes and the last payload byte, while the header
    // still announces four.
    cut.resize(cut.size() - 3);
    bytes.insert(bytes.end(), cut.begin(), cut.end());
    fill_fifo(0, bytes);
    fifo_message msgs[8];
    uint8_t count = 0;
    ASSERT_EQ(dsp_read_messages(0, 0, msgs, 8, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(msgs[0].length, 2);
    ASSERT_EQ(dsp_handle_messages(0, 0, msgs, count), 0);
    const std::string text = log.text();
    EXPECT_NE(text.find("<3> [BRD0][*DSP0*] wrong CRC, continue..."), std::string::npos);
    EXPECT_NE(text.find("aborting truncated message"), std::string::npos);
    EXPECT_NE(text.find("got 1 messages"), std::string::npos);
    EXPECT_NE(text.find("<7> [BRD0][*DSP0*] LOG_DEBUG (length=2):\thi"), std::string::npos);

    fill_fifo(1, {0x00, 0x13, 0x37, 0xBF});
    // The preset value shows that a read without a message returns 0 and leaves count alone, so a
    // caller has to initialise it. The last byte, 0xBF, is half a sync pair and must not start a
    // frame.
    count = 77;
    ASSERT_EQ(dsp_read_messages(0, 1, msgs, 8, &count), 0);
    EXPECT_EQ(count, 77);

    link.fail_reads = true;
    EXPECT_EQ(fpga_read_messages(0, 0, msgs, 8, &count), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_UNSPECIFIED);
    EXPECT_NE(log.text().find("<3> [BRD0] failed to read FPGA FIFO status"), std::string::npos);
}

TEST_F(Dsp, ConfigReportsTheVersionAndTimestampsAreRefusedHere)
{
    std::vector<uint8_t> config(DSP_CONFIG_SIZE, 0);
    config[0] = 7;
    // The report period is a big-endian 32-bit value in the last four bytes, 78 to 81, so this
    // sets it to 3. The log line shows it as 30 s, ten seconds per unit.
    config[81] = 3;
    fill_fifo(0, frame(FIFO_MSG_CONFIG, config));
    fifo_message msgs[4];
    uint8_t count = 0;
    ASSERT_EQ(dsp_read_messages(0, 0, msgs, 4, &count), 0);
    ASSERT_EQ(dsp_handle_messages(0, 0, msgs, count), 0);
    EXPECT_EQ(hal_boards[0].dsp_version, 7);
    EXPECT_NE(log.text().find("<7> [BRD0][*DSP0*] -- Report period=30s"), std::string::npos);

    // The handler that takes CONFIG and text messages returns -1 for this type; timestamps have to
    // go through another path.
    const fifo_message ts = {FIFO_MSG_FINE_TIMESTAMP, 0, nullptr, 0, 0};
    EXPECT_EQ(dsp_handle_messages(0, 0, &ts, 1), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_UNSPECIFIED);
    EXPECT_NE(log.text().find("<3> Failed to fetch DSP for timestamps, log messages etc... (error=-1)"),
              std::string::npos);
}

} // namespace
