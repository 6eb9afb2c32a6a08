// The HAL on the virtual multi-slot board (slot 1: a type-1 board with 2 chips, 1 DSP and the
// AD9361): identity checks, the AD9361 set-up with each of the board's fault knobs, a whole
// board start, a packet with its fine timestamp, and the stop; the DSPs' time reference and the
// RSSI histogram engine.
#include "ad9361.h"
#include "board_regs.h"
#include "concentrator.h"
#include "gps_sync.h"
#include "gwloc.h"
#include "hal_board.h"
#include "hal_conf.h"
#include "hal_error.h"
#include "lbt.h"
#include "multiboard_testing.h"
#include "rssi_histo.h"
#include "spi_linuxdev.h"
#include "vboard_client.h"

#include <fw_images.h>
#include <algorithm>
#include <iostream>

#include <gtest/gtest.h>

#include <string>

namespace {

namespace vb = vboard_client;

int fd = -1;
int link_read(uint8_t t, uint16_t a, uint8_t *d, uint16_t n, uint8_t *s) { return spi_linuxdev_read(t, fd, a, d, n, s); }
int link_write(uint8_t t, uint16_t a, uint8_t *d, uint16_t n, uint8_t *s) { return spi_linuxdev_write(t, fd, a, d, n, s); }

class HalBoard : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(spi_linuxdev_open("/dev/slot/1/spidev0", 8, &fd), 0); }
    static void TearDownTestSuite() { spi_linuxdev_close(fd); }
    void SetUp() override
    {
        ASSERT_EQ(board_regs_init(0, BOARD_TYPE_MASTER, link_read, link_write), 0);
        vb::command("violations clear");
    }
    void TearDown() override { EXPECT_EQ(0u, vb::violations()) << vb::command("violations"); }
    multiboard_testing::Capture log;
};

TEST_F(HalBoard, Identity)
{
    uint16_t fpga = 0;
    ASSERT_EQ(board_check_versions(0, 2, &fpga), 0) << hal_error_text(hal_errno);
    EXPECT_EQ(fpga, 61);
}

TEST_F(HalBoard, Ad9361FaultsGiveTheirCodes)
{
    struct Case {
        const char *knob; // null: no fault
        int code;
    };
    const Case cases[] = {
        {nullptr, HAL_OK},
        {"product_id 11", HAL_ERR_AD9361_VERSION},
        {"bbpll_never_locks on", HAL_ERR_AD9361_BBPLL},
        {"alert_never on", HAL_ERR_AD9361_ALERT},
        {"cp_cal_fails on", HAL_ERR_AD9361_CP_CAL},
        {"rx_pll_never_locks on", HAL_ERR_AD9361_RX_PLL},
        {"tx_pll_never_locks on", HAL_ERR_AD9361_TX_PLL},
        {"rx_bb_tune_stuck on", HAL_ERR_AD9361_RX_BB_CAL},
        {"tx_bb_tune_stuck on", HAL_ERR_AD9361_TX_BB_CAL},
        {"gain_table_corrupt 2", HAL_ERR_AD9361_GAIN_TABLE},
        {"rx_fir_corrupt 2", HAL_ERR_AD9361_RX_FIR}, // channel 2 only
        {"tx_fir_corrupt 1", HAL_ERR_AD9361_TX_FIR},
        {"bb_dc_cal_stuck on", HAL_ERR_AD9361_BB_DC_CAL},
        {"rf_dc_cal_stuck on", HAL_ERR_AD9361_RF_DC_CAL},
        {"fpga_pll_never_locks on", HAL_ERR_FPGA_PLL},
        {"fdd_never on", HAL_ERR_AD9361_TDD},
        {"bridge_stuck on", HAL_ERR_UNSPECIFIED},
    };
    for (const Case &c : cases) {
        std::string knob = c.knob ? c.knob : "";
        if (c.knob) {
            ASSERT_EQ("ok", vb::command("fault slot1." + knob)) << knob;
        }
        hal_errno = HAL_OK;
        (void)breg_write(0, BREG_PLL_RESET, 1);
        (void)breg_write(0, 16, 0);
        EXPECT_EQ(ad9361_setup(0, 868100000, 4000000, 1, 1, false), c.code == HAL_OK ? 0 : -1) << knob;
        EXPECT_EQ(hal_errno, c.code) << knob;
        if (c.knob) {
            const std::string off = knob.substr(0, knob.find(' ')) + (knob.find(" on") != std::string::npos ? " off" : " 0");
            ASSERT_EQ("ok", vb::command("fault slot1." + (knob.rfind("product_id", 0) == 0 ? "product_id 10" : off)));
        }
    }
}

board_conf board_for_test()
{
    board_conf c = board_conf_default();
    c.spi_read = link_read;
    c.spi_write = link_write;
    c.type = BOARD_TYPE_MASTER;
    c.rx_freq_hz = 868500000;
    c.rx_bw_hz = 4000000;
    c.nb_chip = 2;
    c.nb_dsp = 1;
    c.rf_chain[0].rx_enable = true;
    c.rf_chain[0].tx_enable = true;
    c.fsk_sync = 0xC194C1;
    c.fsk_sync_size = 3;
    return c;
}

// A packet on the air while the board runs: the board's DSP times it, and the HAL decrypts the
// nanoseconds it was given with the board's key. The HAL attaches the timestamp to the packet when
// its own reference, read over the link, comes within the match window of 128 us; a link the
// machine's load slows leaves it queued instead, and then its DSP counter must match the
// packet's counter through a reference whose SX1301 counter is taken midway between two reads
// around the snapshot.
void fine_timestamp_of_a_packet()
{
    gwloc_tmst_init(&gwloc_queue);
    ASSERT_EQ(vb::command("inject freq=868000000 sf=9 payload=c0de0004 ns=987654321"), "injected 1 (chain 4)");
    rx_packet packets[16];
    uint8_t n = 0;
    ASSERT_EQ(concentrator_receive(0, packets, 16, &n), 0) << hal_error_text(hal_errno);
    ASSERT_EQ(n, 1);
    const antenna_info &a = packets[0].antenna[packets[0].antenna[1].fts_present ? 1 : 0];
    if (a.fts_present) {
        EXPECT_EQ(gwloc_queue.count, 0);
        EXPECT_TRUE(a.fts_valid);
        EXPECT_EQ(a.fts_ns, 987654321u);
        return;
    }
    ASSERT_EQ(gwloc_queue.count, 1);
    const fine_timestamp &ts = gwloc_queue.entries[0].ts;
    EXPECT_EQ(ts.ns, 987654321u);
    EXPECT_EQ(ts.channel, packets[0].antenna[0].channel);

    // Brackets until one matches: on a loaded machine a read may be preempted for a millisecond.
    // A bracket under twice the match window must match; a wider one proves nothing either way.
    constexpr uint32_t kWindowUs = 128;
    uint32_t tightest = UINT32_MAX;
    bool matched = false;
    for (int i = 0; i < 200 && !matched; ++i) {
        int32_t before = 0;
        hs_reference r;
        ASSERT_EQ(chip_reg_read(0, 1, SX1301_REG_COUNTER, &before), 0);
        ASSERT_EQ(hs_reference_read(0, &r), 0);
        const uint32_t span = r.sx1301_counter - static_cast<uint32_t>(before);
        r.sx1301_counter = static_cast<uint32_t>(before) + span / 2;
        r.valid = true;
        hal_boards[0].hs_ref = r;
        matched = gwloc_cnt2ls(0, &packets[0], &ts, false) == 1;
        EXPECT_TRUE(matched || span >= 2 * kWindowUs)
            << "DSP counter " << ts.counter << " missed a reference bracketed within " << span << " us";
        tightest = std::min(tightest, span);
    }
    if (!matched)
        std::cout << "no bracket tighter than " << tightest << " us on this busy machine: the match was not checked\n";
}

TEST_F(HalBoard, StartReceiveAndStop)
{
    board_conf conf = board_for_test();
    conf.fts_decrypt_enable = true;
    const uint8_t key[FTS_AES_KEY_SIZE] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    memcpy(conf.fts_aes_key, key, sizeof key);
    ASSERT_EQ(board_setconf(0, &conf), 0);
    for (size_t chip = 0; chip < 2; ++chip) {
        const chip_conf cc = {true, static_cast<uint32_t>(868000000 + 600000 * chip), 0};
        ASSERT_EQ(chip_setconf(0, chip, &cc), 0);
        for (size_t k = 0; k < 8; ++k) {
            const channel_conf ch = {true, static_cast<uint32_t>(cc.freq_hz - 400000 + 100000 * k), 0, 0};
            ASSERT_EQ(channel_setconf(0, 16 * chip + k, &ch), 0) << hal_error_text(hal_errno);
        }
    }
    const lbt_conf lbt = lbt_conf_default();
    ASSERT_EQ(lbt_setconf(0, &lbt), 0);
    // A timestamp left from an earlier run, which the start forgets.
    fine_timestamp stale = {};
    ASSERT_EQ(gwloc_tmst_enqueue(&gwloc_queue, &stale), 0);
    ASSERT_EQ(concentrator_start(1), 0) << hal_error_text(hal_errno);
    EXPECT_TRUE(hal_boards[0].running);
    EXPECT_EQ(gwloc_queue.count, 0);
    uint8_t status = 0;
    ASSERT_EQ(concentrator_tx_status(0, &status), 0);
    EXPECT_EQ(status, TX_STATUS_FREE);
    uint8_t code = 0;
    int16_t celsius = 0;
    ASSERT_EQ(concentrator_get_temperature(0, &code, &celsius), 0);
    EXPECT_EQ(code, 77);
    EXPECT_EQ(celsius, 22);
    fine_timestamp_of_a_packet();
    EXPECT_EQ(concentrator_stop(1), 0) << hal_error_text(hal_errno);
    EXPECT_FALSE(hal_boards[0].running);
    // A stop of a board that does not run is refused; the other boards are still stopped.
    EXPECT_EQ(concentrator_stop(1), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_BOARD_STATE);
}

// The image is read back before the microcontroller gets it: one byte off refuses the load.
TEST_F(HalBoard, AFirmwareThatReadsBackWrongIsRefused)
{
    struct Case {
        const char *knob;
        size_t chip, mcu;
        int result;
        const char *logged;
    };
    const Case cases[] = {
        {"corrupt_load_agc", 1, MCU_AGC, -1, "<3> Failed to load fw 1 on chip 1"},
        {"corrupt_load_arbiter", 0, MCU_ARBITER, -1, "<3> Failed to load fw 0 on chip 0"},
        {nullptr, 0, MCU_ARBITER, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.knob ? c.knob : "no fault");
        if (c.knob) {
            ASSERT_EQ("ok", vb::command(std::string("fault slot1.") + c.knob + " on"));
        }
        const uint8_t *image = c.mcu == MCU_AGC ? fw_mcu_brevan_agc : fw_mcu_brevan_arbiter;
        EXPECT_EQ(mcu_load_firmware(0, c.chip, c.mcu, image), c.result);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
        }
        if (c.knob) {
            ASSERT_EQ("ok", vb::command(std::string("fault slot1.") + c.knob + " off"));
        }
    }
}

TEST_F(HalBoard, AWrongAgcFirmwareKeepsTheBoardStopped)
{
    const board_conf conf = board_for_test();
    ASSERT_EQ(board_setconf(0, &conf), 0);
    ASSERT_EQ("ok", vb::command("fault slot1.agc_version 12"));
    EXPECT_EQ(concentrator_start(1), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_AGC_FIRMWARE);
    EXPECT_FALSE(hal_boards[0].running);
    EXPECT_NE(log.text().find("<3> [BRD0][CHIP0] AGC firmware version: 12 (expecting 13)"), std::string::npos);
    ASSERT_EQ("ok", vb::command("fault slot1.agc_version 13"));
}

} // namespace

namespace {

// The DSPs take the coefficient the host writes, and only at the rising edge of its valid flag:
// nominal, then a high-speed crystal 10 ppm slow; a write while the flag is set is refused.
TEST_F(HalBoard, DspTimeReference)
{
    gps_sync r;
    gps_sync_reset(&r);
    for (double hs_err : {1.0, 0.99999}) {
        r.hs_err = hs_err;
        ASSERT_EQ(gps_set_alpha_coeff(0, &r), 0) << hal_error_text(hal_errno);
        const nlohmann::json t = vb::state("slot1")["dsp_time"];
        EXPECT_EQ(t["alpha_coeff"].get<uint32_t>(), gps_alpha_coeff(&r));
    }
    EXPECT_EQ(gps_alpha_coeff(&r), 262146621u);
    // Written behind the valid flag's back, the coefficient could be taken half old, half new.
    const uint8_t bytes[4] = {1, 2, 3, 4};
    ASSERT_EQ(breg_write_burst(0, BREG_ALPHA_COEFF, bytes, sizeof bytes), 0);
    EXPECT_EQ(vb::violations(), 4u);
    EXPECT_EQ(vb::state("slot1")["dsp_time"]["alpha_coeff"].get<uint32_t>(), gps_alpha_coeff(&r));
    vb::command("violations clear");
    uint32_t hs = 0;
    ASSERT_EQ(board_get_hs_counter(0, &hs), 0);
    EXPECT_EQ(board_get_hs_counter(4, &hs), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_BOARD_NUMBER);
}

// The histogram engine tuned 7.9 MHz above the centre: its samples all in the bin of the board's
// noise level (-120 dBm is 23 dB above the engine's floor); 8 MHz is out of its reach.
TEST_F(HalBoard, RssiHistogram)
{
    ASSERT_EQ("ok", vb::command("fault slot1.noise_dbm -120"));
    float mean = 0;
    ASSERT_EQ(rssi_histo_measure(0, 875400000, 867500000, &mean), 0) << log.text();
    EXPECT_FLOAT_EQ(mean, 23.0f);
    EXPECT_EQ(vb::state("slot1")["histogram"]["offset"].get<int>(), -4044);
    EXPECT_EQ(rssi_histo_measure(0, 875500000, 867500000, &mean), -1);
    EXPECT_NE(log.text().find("Frequency 875500000 (-4095)is out of range [859500976;875497070] ([-4095;4095])"),
              std::string::npos) << log.text();
}

} // namespace
