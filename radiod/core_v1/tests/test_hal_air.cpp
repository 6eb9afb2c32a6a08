// The concentrator on the virtual board, on the air: what the HAL receives from packets put on
// the air around the board, and how its TX status follows a transmission from the trigger to the
// end of its time on air.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "loragw_hal.h"
#include "loragw_tx.h"
#include "sx1301_conf.h"
#include "sx1301_conf_board.h"
#include "vboard_client.h"

namespace vb = vboard_client;
using json = nlohmann::ordered_json;

namespace {

/* Radio 0 at 867.5 MHz (TX), radio 1 at 868.5 MHz; multi-SF chains 0..2 on radio 1 and 3..4 on
 * radio 0, chain 4 taking SF7..SF9 only; a 500 kHz LoRa standard chain at SF8 and a 100 kbit/s
 * FSK chain, both on radio 0. */
const char *kConf = R"({"SX1301_conf": {
  "lorawan_public": true, "antenna_gain": 0, "insertion_loss": 0, "lbt_cfg": {"enable": false},
  "radio_0": {"enable": true, "freq": 867500000, "rssi_offset": -166.0, "tx_enable": true,
              "tx_notch_freq": 129000, "tx_freq_min": 863000000, "tx_freq_max": 870000000},
  "radio_1": {"enable": true, "freq": 868500000, "rssi_offset": -166.0, "tx_enable": false},
  "chan_multiSF_0": {"enable": true, "radio": 1, "if": -400000},
  "chan_multiSF_1": {"enable": true, "radio": 1, "if": -200000},
  "chan_multiSF_2": {"enable": true, "radio": 1, "if": 0},
  "chan_multiSF_3": {"enable": true, "radio": 0, "if": -400000},
  "chan_multiSF_4": {"enable": true, "radio": 0, "if": 200000},
  "chan_Lora_std": {"enable": true, "radio": 0, "if": 0, "bandwidth": 500000, "spread_factor": 8},
  "chan_FSK": {"enable": true, "radio": 0, "if": -200000, "bandwidth": 250000, "datarate": 100000}
}})";

const uint8_t kErasedEeprom[BOARD_EEPROM_SIZE] = {
    0x01, 0x64, 0x02, 0x12, 0x34, 0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

class HalAir : public ::testing::Test {
protected:
    /* One start for every test: the calibration takes seconds. */
    static void SetUpTestSuite()
    {
        conf_ = sx1301_conf_new();
        ASSERT_NE(conf_, nullptr);
        sx1301_conf_calibrate(conf_, kErasedEeprom);
        int rc = sx1301_conf_parse(conf_, json::parse(kConf));
        if (rc == 0)
            rc = sx1301_conf_apply(conf_);
        ASSERT_EQ(rc, 0);
        /* Sending reads the RF chain settings in force through the daemon's core. */
        config_.core = conf_;
        core_.config = &config_;
        /* The configuration file has no per-chain spreading factors: chain 4 gets its own here. */
        rxif_config chain4 = {};
        chain4.enable = true;
        chain4.rf_chain = 0;
        chain4.freq_hz = 200000;
        chain4.bandwidth = BW_125KHZ;
        chain4.datarate = DR_LORA_SF7 | DR_LORA_SF8 | DR_LORA_SF9;
        ASSERT_EQ(concentrator_set_if_chain(4, &chain4), 0);
        ASSERT_EQ(concentrator_start(), 0);
    }
    static void TearDownTestSuite()
    {
        concentrator_stop();
        sx1301_conf_free(conf_);
        conf_ = nullptr;
    }

    void SetUp() override
    {
        if (HasFatalFailure())
            GTEST_SKIP();
        rx_packet drain[16];
        while (concentrator_receive(16, drain) > 0) {
        }
        concentrator_abort_tx();
        ASSERT_EQ(vb::command("txlog clear"), "ok");
    }

    void TearDown() override { EXPECT_EQ(vb::violations(), 0ul) << vb::command("violations"); }

    static uint8_t tx_status()
    {
        uint8_t s = 0;
        EXPECT_EQ(concentrator_status(TX_STATUS, &s), 0);
        return s;
    }

    static uint32_t counter()
    {
        uint32_t c = 0;
        EXPECT_EQ(concentrator_get_counter(&c), 0);
        return c;
    }

    static tx_packet lora(uint8_t tx_mode, uint32_t sf_code, uint16_t size)
    {
        tx_packet p = {};
        p.freq_hz = 868100000;
        p.tx_mode = tx_mode;
        p.rf_chain = 0;
        p.rf_power = 14;
        p.modulation = MOD_LORA;
        p.bandwidth = BW_125KHZ;
        p.datarate = sf_code;
        p.coderate = CR_LORA_4_5;
        p.preamble = 8;
        p.size = size;
        for (uint16_t i = 0; i < size; i++)
            p.payload[i] = static_cast<uint8_t>(i);
        return p;
    }

    static int send(tx_packet *p) { return concentrator_send(&core_, p); }

    static nlohmann::json last_transmission()
    {
        const nlohmann::json log = nlohmann::json::parse(vb::command("txlog"));
        return log.empty() ? nlohmann::json::object() : log.back();
    }

    static core_config *conf_;
    static config config_;
    static core core_;
};

core_config *HalAir::conf_ = nullptr;
config HalAir::config_ = {};
core HalAir::core_ = {};

/* The TX LED has one owner: a start opens it (its trigger set to oneshot) once, and every
 * transmission flashes it. Declared first, so that it sees the first transmissions of the process. */
TEST_F(HalAir, TheTxLedIsOpenedOnceAtStartAndFlashedOnEachTransmission)
{
    const std::string trigger = "/sys/class/leds/led3:red:lora/trigger";
    ASSERT_EQ(vb::command("sysfs-log clear"), "ok");
    ASSERT_EQ(concentrator_start(), 0); /* a restart opens the LEDs again */
    const uint64_t shots = vb::state("leds")["led3:red:lora"]["shots"];
    for (int i = 0; i < 3; i++) {
        tx_packet p = lora(IMMEDIATE, DR_LORA_SF7, 10);
        ASSERT_EQ(send(&p), 0);
        for (int k = 0; k < 100000 && tx_status() != TX_FREE; k++) {
        }
        ASSERT_EQ(tx_status(), TX_FREE);
    }
    EXPECT_EQ(vb::state("leds")["led3:red:lora"]["shots"].get<uint64_t>(), shots + 3);
    int opened = 0;
    for (const auto &w : vb::state("sysfs_writes"))
        if (w["file"] == trigger && w["data"] == "oneshot")
            opened++;
    EXPECT_EQ(opened, 1) << vb::state("sysfs_writes").dump();
}

struct Reception {
    const char *what;
    std::string air;  /* the inject arguments */
    int if_chain;     /* -1: no chain demodulates it */
    int rf_chain;
    uint32_t freq_hz;
    uint8_t modulation;
    uint8_t bandwidth;
    uint32_t datarate;
};

TEST_F(HalAir, EachPacketIsReceivedByTheChainThatDemodulatesIt)
{
    const std::vector<Reception> table = {
        {"multi-SF chain 0 on radio 1", "lora freq=868100000 sf=7", 0, 1, 868100000, MOD_LORA, BW_125KHZ,
         DR_LORA_SF7},
        {"multi-SF chain 3 on radio 0", "lora freq=867130000 sf=12", 3, 0, 867100000, MOD_LORA, BW_125KHZ,
         DR_LORA_SF12},
        {"chain 4 takes SF9", "lora freq=867700000 sf=9", 4, 0, 867700000, MOD_LORA, BW_125KHZ, DR_LORA_SF9},
        {"chain 4 does not take SF10", "lora freq=867700000 sf=10", -1, 0, 0, 0, 0, 0},
        {"the standard chain at 500 kHz SF8", "lora freq=867500000 sf=8 bw=500", 8, 0, 867500000, MOD_LORA,
         BW_500KHZ, DR_LORA_SF8},
        {"the standard chain takes only SF8", "lora freq=867500000 sf=7 bw=500", -1, 0, 0, 0, 0, 0},
        {"the standard chain takes only 500 kHz", "lora freq=867500000 sf=8 bw=250", -1, 0, 0, 0, 0, 0},
        {"the FSK chain, 100 kHz off its centre", "fsk freq=867400000 datarate=100000", 9, 0, 867300000, MOD_FSK,
         BW_250KHZ, 100000},
        {"the FSK chain at another bit rate", "fsk freq=867300000 datarate=50000", -1, 0, 0, 0, 0, 0},
        {"outside the FSK chain's 250 kHz", "fsk freq=867430000 datarate=100000", -1, 0, 0, 0, 0, 0},
        {"no multi-SF chain there", "lora freq=867300000 sf=7", -1, 0, 0, 0, 0, 0},
    };
    for (const Reception &r : table) {
        SCOPED_TRACE(r.what);
        const uint64_t unheard = vb::state("inject")["unheard"];
        const std::string reply = vb::command("inject " + r.air + " size=5");
        ASSERT_EQ(reply.rfind("error", 0), std::string::npos) << reply;
        rx_packet p[2] = {};
        const int n = concentrator_receive(2, p);
        if (r.if_chain < 0) {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(vb::state("inject")["unheard"], unheard + 1);
            continue;
        }
        ASSERT_EQ(n, 1) << reply;
        EXPECT_EQ(p[0].if_chain, r.if_chain);
        EXPECT_EQ(p[0].rf_chain, r.rf_chain);
        EXPECT_EQ(p[0].freq_hz, r.freq_hz);
        EXPECT_EQ(p[0].modulation, r.modulation);
        EXPECT_EQ(p[0].bandwidth, r.bandwidth);
        EXPECT_EQ(p[0].datarate, r.datarate);
        EXPECT_EQ(p[0].size, 5);
        EXPECT_EQ(p[0].status, STAT_CRC_OK);
    }
}

/* The chip shows only the oldest entry of its RX FIFO: each waiting packet takes three frames (its
 * header, its payload with the metadata behind it, its release), and the header's count of the
 * packets waiting spares a look at a FIFO it already said was empty. */
TEST_F(HalAir, EachWaitingPacketTakesThreeFramesAndTheLastOneEndsTheReceive)
{
    const std::string reply = vb::command("inject lora freq=868100000 sf=7 size=5 count=3");
    ASSERT_EQ(reply.rfind("injected 3", 0), 0u) << reply;
    ASSERT_EQ(vb::command("probe clear"), "ok");
    rx_packet p[8];
    ASSERT_EQ(concentrator_receive(8, p), 3);
    std::vector<std::string> commands;
    for (const auto &frame : json::parse(vb::command("probe frames /dev/spidev0.0")))
        commands.push_back(frame["head"].get<std::string>().substr(0, 2));
    /* 0x0B: read the FIFO header (address 11); 0x04: read the data port; 0x8B: write address 11. */
    const std::vector<std::string> expected = {"0b", "04", "8b", "0b", "04", "8b", "0b", "04", "8b"};
    EXPECT_EQ(commands, expected);
}

/* A flash of the RX LED outlasts many polls: one shot for all the packets of a receive, none while
 * the flash of the shot before may still run, one again after it. */
TEST_F(HalAir, TheRxLedFlashesOncePerReceiveAndNotAgainWithinAFlash)
{
    const auto shots = [] { return vb::state("leds")["led3:green:lora"]["shots"].get<uint64_t>(); };
    const auto inject = [](int count) {
        const std::string reply = vb::command("inject lora freq=868100000 sf=7 size=5 count=" + std::to_string(count));
        return reply.rfind("injected " + std::to_string(count), 0) == 0;
    };
    const auto pause = [] {
        struct timespec ts = {0, 150 * 1000 * 1000}; /* longer than a flash */
        nanosleep(&ts, nullptr);
    };
    rx_packet p[8];
    pause();
    const uint64_t before = shots();
    ASSERT_TRUE(inject(3));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_EQ(concentrator_receive(8, p), 3);
    EXPECT_EQ(shots(), before + 1) << "one shot for the three packets of a receive";

    ASSERT_TRUE(inject(2));
    ASSERT_EQ(concentrator_receive(8, p), 2);
    const uint64_t after_second = shots();
    if (std::chrono::steady_clock::now() - first < std::chrono::milliseconds(100)) {
        EXPECT_EQ(after_second, before + 1) << "a receive within the flash of the one before";
    }

    pause();
    ASSERT_TRUE(inject(1));
    ASSERT_EQ(concentrator_receive(8, p), 1);
    EXPECT_EQ(shots(), after_second + 1) << "a receive once the flash is over";
}

TEST_F(HalAir, AStreamArrivesAtItsRateWhileTheBoardAnswers)
{
    const std::string reply = vb::command("inject lora freq=868300000 sf=9 count=20 rate=50");
    ASSERT_EQ(reply.rfind("injecting 20", 0), 0u) << reply;
    EXPECT_GT(vb::state("inject")["to_come"], 10u) << "the control socket answers before the stream ends";
    std::vector<uint32_t> counters;
    for (int tries = 0; tries < 300 && counters.size() < 20; tries++) {
        rx_packet p[16];
        const int n = concentrator_receive(16, p);
        ASSERT_GE(n, 0);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(p[i].if_chain, 1);
            counters.push_back(p[i].count_us);
        }
        struct timespec ts = {0, 10000000};
        nanosleep(&ts, nullptr);
    }
    ASSERT_EQ(counters.size(), 20u);
    /* 19 intervals of 20 ms; the timer of the board may run late, never early. */
    EXPECT_GE(counters.back() - counters.front(), 19u * 20000u - 2000u);
    EXPECT_LT(counters.back() - counters.front(), 19u * 20000u + 300000u);
    EXPECT_EQ(vb::state("inject")["to_come"], 0u);
}

TEST_F(HalAir, TxStatusIsScheduledUntilTheStartThenEmittingForTheTimeOnAir)
{
    EXPECT_EQ(tx_status(), TX_FREE);
    tx_packet p = lora(TIMESTAMPED, DR_LORA_SF10, 20);
    p.count_us = counter() + 300000;
    ASSERT_EQ(send(&p), 0);
    EXPECT_EQ(tx_status(), TX_SCHEDULED);
    const nlohmann::json t = last_transmission();
    ASSERT_EQ(t["start"], p.count_us) << t.dump();
    const uint32_t start = t["start"], end = t["end"], airtime = t["airtime_us"];
    EXPECT_EQ(end - start, airtime);
    /* Poll the status through the whole transmission: every answer fits the time it was read. */
    bool seen_emitting = false;
    for (uint8_t s = TX_SCHEDULED; s != TX_FREE;) {
        const uint32_t before = counter();
        s = tx_status();
        const uint32_t after = counter();
        if (s == TX_SCHEDULED)
            EXPECT_LT(static_cast<int32_t>(before - start), 0) << "scheduled after its start";
        else if (s == TX_EMITTING)
            EXPECT_TRUE(static_cast<int32_t>(after - start) >= 0 && static_cast<int32_t>(before - end) < 0)
                << "emitting outside its time on air";
        else
            EXPECT_GE(static_cast<int32_t>(after - end), 0) << "free before its end";
        seen_emitting = seen_emitting || s == TX_EMITTING;
        ASSERT_LT(static_cast<int32_t>(before - end), 100000) << "still not free 100 ms after its end";
    }
    EXPECT_TRUE(seen_emitting);
    EXPECT_EQ(tx_status(), TX_FREE);
    EXPECT_FALSE(last_transmission().contains("aborted_at"));
}

TEST_F(HalAir, AnAbortEndsTheEmission)
{
    tx_packet p = lora(IMMEDIATE, DR_LORA_SF12, 40);
    ASSERT_EQ(send(&p), 0);
    /* The emission starts after the TX start delay (1.5 ms): waited for by the clock, not by a
     * number of status reads, which a fast link makes in less. */
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tx_status() != TX_EMITTING && std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_EQ(tx_status(), TX_EMITTING);
    ASSERT_EQ(concentrator_abort_tx(), 0);
    EXPECT_EQ(tx_status(), TX_FREE);
    const nlohmann::json t = last_transmission();
    ASSERT_TRUE(t.contains("aborted_at")) << t.dump();
    EXPECT_LT(t["on_air_us"].get<uint32_t>(), t["airtime_us"].get<uint32_t>());
}

TEST_F(HalAir, TheBoardsTimeOnAirAgreesWithTheHalsEstimate)
{
    /* The HAL counts a CRC always and the low-datarate mode for SF11 and SF12 alone: with a CRC at
     * 125 kHz its estimate is the time on air truncated to the millisecond. */
    struct Case {
        uint32_t sf;
        uint16_t size;
        uint16_t preamble;
    };
    const Case cases[] = {{DR_LORA_SF7, 1, 8},  {DR_LORA_SF7, 51, 8},  {DR_LORA_SF8, 13, 6},  {DR_LORA_SF9, 0, 8},
                          {DR_LORA_SF10, 64, 12}, {DR_LORA_SF11, 17, 8}, {DR_LORA_SF12, 23, 8}, {DR_LORA_SF12, 255, 8}};
    for (const Case &c : cases) {
        tx_packet p = lora(IMMEDIATE, c.sf, c.size);
        p.preamble = c.preamble;
        SCOPED_TRACE("SF code " + std::to_string(c.sf) + ", " + std::to_string(c.size) + " bytes");
        ASSERT_EQ(send(&p), 0);
        ASSERT_EQ(concentrator_abort_tx(), 0);
        const nlohmann::json t = last_transmission();
        EXPECT_EQ(t["airtime_us"].get<uint32_t>() / 1000, concentrator_time_on_air(&p)) << t.dump();
    }
}

}  // namespace
