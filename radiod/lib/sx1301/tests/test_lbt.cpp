// Listen-before-talk set-up against the virtual board's FPGA: the LBT 915 MHz design takes its
// channels as offsets from 915 MHz, and its engine then time-stamps each channel while the air on
// it stays below the RSSI target.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "loragw_fpga.h"
#include "loragw_lbt.h"
#include "loragw_reg.h"
#include "loragw_tx.h"
#include "vboard_client.h"

namespace vb = vboard_client;

// The transmit path's hooks, as a gateway without PPS answers them: the counter now, no pulse.
int concentrator_tx_counter(struct core *, uint32_t *counter) { return concentrator_get_counter(counter); }
int concentrator_tx_second_counter(struct core *, uint32_t *) { return -1; }
const rxrf_config *concentrator_tx_rf_chain(struct core *, uint8_t)
{
    static const rxrf_config rf = {};
    return &rf;
}

namespace {

struct Channel {
    uint32_t freq_hz;
    uint16_t scan_time_us;
};

lbt_config us915(std::vector<Channel> channels, int8_t target = -80)
{
    lbt_config conf = {};
    conf.enable = true;
    conf.rssi_target = target;
    conf.nb_channel = static_cast<uint8_t>(channels.size());
    for (size_t i = 0; i < channels.size(); i++)
        conf.channels[i] = {channels[i].freq_hz, channels[i].scan_time_us};
    return conf;
}

// The timestamp the engine holds for one channel, in microseconds of the counter.
uint32_t timestamp(unsigned channel)
{
    int32_t value = -1;
    EXPECT_EQ(0, fpga_reg_write(FPGA_LBT_CHANNEL_SELECT, static_cast<int32_t>(channel)));
    EXPECT_EQ(0, fpga_reg_read(FPGA_LBT_SCAN_TIME, &value));
    return static_cast<uint32_t>(value) * 256u;
}

uint32_t counter_bits() { return vb::state("sx1301")["counter_us"].get<uint32_t>() & 0x7FF000u; }

// Ticks of 4096 us from `from` to `to` along the timestamp's 2^23 us period.
uint32_t ticks(uint32_t from, uint32_t to) { return ((to - from) & 0x7FFFFFu) >> 12; }
uint32_t apart(uint32_t a, uint32_t b) { return std::min(ticks(a, b), ticks(b, a)); }
// A timestamp taken between two readings of the counter (one tick of rounding either side).
bool within(uint32_t t, uint32_t before, uint32_t after)
{
    return apart(t, before) <= 1 || ticks(before, t) <= ticks(before, after) + 1;
}

class Lbt915 : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ("ok", vb::command("reset"));
        ASSERT_EQ("ok", vb::command("violations clear"));
        ASSERT_EQ("ok", vb::command("spectrum clear"));
    }
    void TearDown() override { concentrator_disconnect(); }

    // Stores the channels, opens the link (which programs the design they call for) and sets the
    // engine up.
    int setup(const lbt_config &conf)
    {
        EXPECT_EQ(0, lbt_configure(&conf));
        EXPECT_EQ(0, concentrator_connect(false, 0));
        return lbt_setup();
    }
};

TEST_F(Lbt915, ChannelsAreOffsetsFrom915MHzAndTheEngineSensesThem)
{
    vb::LogCapture log;
    ASSERT_EQ(0, setup(us915({{916900000, 128}, {917100000, 128}, {917500000, 5000}}))) << log.text();
    EXPECT_EQ("lbt-915", vb::state("fpga")["image"].get<std::string>());
    const nlohmann::json registers = vb::state("fpga")["registers"];
    EXPECT_EQ(19, registers.value("18", 0));
    EXPECT_EQ(21, registers.value("19", 0));
    EXPECT_EQ(25, registers.value("20", 0));
    EXPECT_EQ(-1, registers.value("21", -1)) << "unused channels sit at the start frequency";
    EXPECT_EQ(0x04, registers.value("28", 0)) << "only channel 2 scans 5000 us";
    EXPECT_EQ(160, registers.value("30", 0)) << "-80 dBm";
    const nlohmann::json sniffer = vb::state("sx127x");
    EXPECT_EQ(915000000u, sniffer["frequency_hz"].get<uint32_t>());
    EXPECT_TRUE(sniffer["rx_continuous"].get<bool>());

    nlohmann::json lbt = vb::state("lbt");
    EXPECT_FALSE(lbt["running"].get<bool>());
    EXPECT_EQ(0u, timestamp(0)) << "nothing is sensed before the start";
    ASSERT_EQ(0, lbt_start());
    lbt = vb::state("lbt");
    EXPECT_TRUE(lbt["running"].get<bool>()) << lbt.dump();
    EXPECT_TRUE(lbt["sensing"].get<bool>());
    EXPECT_EQ(915000000u, lbt["start_hz"].get<uint32_t>());
    const uint32_t expected[] = {916900000, 917100000, 917500000, 915000000, 915000000,
                                 915000000, 915000000, 915000000};
    for (unsigned i = 0; i < 8; i++) {
        EXPECT_EQ(expected[i], lbt["channels"][i]["freq_hz"].get<uint32_t>()) << i;
        EXPECT_EQ(i == 2 ? 5000u : 128u, lbt["channels"][i]["scan_us"].get<unsigned>()) << i;
    }

    // A signal on 917.1 MHz: its timestamp stops where the signal began, its neighbour's goes on.
    usleep(20000);
    ASSERT_EQ("ok", vb::command("spectrum set 917100000 -60"));
    // The board's own record of when the channel was last heard free, taken once it hears the signal.
    const nlohmann::json at_signal = vb::state("lbt")["channels"][1];
    ASSERT_TRUE(at_signal["busy"].get<bool>()) << at_signal.dump();
    const uint32_t busy_from = at_signal["last_free"].get<uint32_t>() & 0x7FF000u;
    usleep(100000);
    const uint32_t before = counter_bits();
    const uint32_t free_channel = timestamp(0), busy_channel = timestamp(1), long_scan = timestamp(2);
    const uint32_t after = counter_bits();
    EXPECT_TRUE(within(free_channel, before, after)) << "a free channel's timestamp is fresh";
    EXPECT_TRUE(within(long_scan, before, after)) << "the 5000 us channel too";
    EXPECT_EQ(busy_from, busy_channel) << "the busy channel was last free when the signal came";
    EXPECT_GE(ticks(busy_channel, before), 20u) << "and its timestamp is 100 ms old now";
    lbt = vb::state("lbt");
    EXPECT_TRUE(lbt["channels"][1]["busy"].get<bool>());
    EXPECT_FALSE(lbt["channels"][0]["busy"].get<bool>());

    ASSERT_EQ("ok", vb::command("spectrum clear"));
    usleep(20000);
    const uint32_t again_before = counter_bits();
    const uint32_t again = timestamp(1);
    EXPECT_TRUE(within(again, again_before, counter_bits())) << "free again, fresh again";
    EXPECT_EQ(0u, vb::violations()) << vb::command("violations");
}

TEST_F(Lbt915, ABusyChannelIsOneAtOrAboveTheTarget)
{
    ASSERT_EQ(0, setup(us915({{916900000, 128}}, -80)));
    ASSERT_EQ(0, lbt_start());
    const struct {
        double dbm;
        bool busy;
    } cases[] = {{-60, true}, {-79.5, true}, {-80, true}, {-80.5, false}, {-100, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dbm);
        ASSERT_EQ("ok", vb::command("spectrum set 916900000 " + std::to_string(c.dbm)));
        const nlohmann::json ch = vb::state("lbt")["channels"][0];
        EXPECT_EQ(c.busy, ch["busy"].get<bool>()) << ch.dump();
        EXPECT_EQ(c.dbm, ch["air_dbm"].get<double>());
    }
    EXPECT_EQ(0u, vb::violations()) << vb::command("violations");
}

TEST_F(Lbt915, SetUpRefusesWhatTheDesignCannotSense)
{
    struct Case {
        const char *what;
        std::vector<Channel> channels;   // stored after the 915 design is loaded
        const char *message;
    } cases[] = {
        {"a channel below 915 MHz", {{916900000, 128}, {914900000, 128}},
         "LBT channel frequency is out of range (914900000)"},
        {"a scan time of neither 128 nor 5000 us", {{916900000, 200}}, "LBT channel scan time is not supported (200)"},
        // 26 MHz above the start is offset 260, which the 8-bit register would hold as 4: the
        // engine would sense 915.4 MHz and clear transmissions on 941 MHz.
        {"a channel beyond the reach of the 8-bit offset", {{916900000, 128}, {941000000, 128}},
         "LBT channel frequency is out of range (941000000)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const lbt_config loads_915 = us915({{916900000, 128}});
        ASSERT_EQ(0, lbt_configure(&loads_915));
        ASSERT_EQ(0, concentrator_connect(false, 0));
        lbt_config conf = us915(c.channels);
        ASSERT_EQ(0, lbt_configure(&conf));
        vb::LogCapture log;
        EXPECT_EQ(-1, lbt_setup());
        EXPECT_NE(std::string::npos, log.text().find(c.message)) << c.message;
        concentrator_disconnect();
    }
    EXPECT_EQ(0u, vb::violations()) << vb::command("violations");
}

TEST_F(Lbt915, TheSpectralScanDesignHasNoEngine)
{
    lbt_config off = {};
    ASSERT_EQ(0, lbt_configure(&off));
    ASSERT_EQ(0, concentrator_connect(false, 0));
    const lbt_config on = us915({{916900000, 128}});
    ASSERT_EQ(0, lbt_configure(&on));
    vb::LogCapture log;
    EXPECT_EQ(-1, lbt_setup());
    EXPECT_NE(std::string::npos, log.text().find("No support for LBT in FPGA"));
    EXPECT_EQ(0u, vb::violations());
    // Started anyway, the board reports the start the design cannot take.
    ASSERT_EQ(0, lbt_start());
    EXPECT_FALSE(vb::state("lbt")["running"].get<bool>());
    EXPECT_EQ(1u, vb::violations());
}

// The transmit check as a gateway without PPS runs it: the counter is known, no pulse is tied
// to it (the hooks above).
class Lbt915Check : public Lbt915 {
protected:
    void SetUp() override
    {
        Lbt915::SetUp();
        ASSERT_EQ(0, setup(conf_));
        ASSERT_EQ(0, lbt_start());
        usleep(10000);
    }

    // A LoRa packet at 125 or 250 kHz, timed by the counter `ahead_us` from now; the long one
    // (SF9, 40 bytes) lasts about 267 ms.
    static tx_packet packet(uint32_t freq_hz, uint8_t bandwidth, bool long_one = false, uint32_t ahead_us = 50000)
    {
        tx_packet p = {};
        p.freq_hz = freq_hz;
        p.tx_mode = TIMESTAMPED;
        uint32_t now = 0;
        EXPECT_EQ(0, concentrator_get_counter(&now));
        p.count_us = now + ahead_us;
        p.modulation = MOD_LORA;
        p.bandwidth = bandwidth;
        p.datarate = long_one ? DR_LORA_SF9 : DR_LORA_SF7;
        p.coderate = CR_LORA_4_5;
        p.preamble = 8;
        p.size = long_one ? 40 : 4;
        return p;
    }
    bool channel_free(const tx_packet &p)
    {
        bool free = false;
        EXPECT_EQ(0, lbt_is_channel_free(c_, &p, 0, &free));
        return free;
    }

    const lbt_config conf_ = us915({{916900000, 128}, {917100000, 128}, {917500000, 5000}});
    struct core *const c_ = nullptr; // the hooks above need no context
};

TEST_F(Lbt915Check, FreeAndBusyChannelsAndPairs)
{
    {
        vb::LogCapture log;
        EXPECT_FALSE(channel_free(packet(917100000, BW_125KHZ, false, 450000)))
            << "too far ahead for the 400 ms its timestamp vouches for";
        EXPECT_NE(std::string::npos, log.text().find("TX request rejected (LBT)"));
    }
    EXPECT_TRUE(channel_free(packet(917000000, BW_250KHZ))) << "the pair 916.9/917.1 MHz";
    EXPECT_TRUE(channel_free(packet(917500000, BW_125KHZ)));
    ASSERT_EQ("ok", vb::command("spectrum set 917100000 -60"));
    usleep(450000);
    vb::LogCapture log;
    EXPECT_FALSE(channel_free(packet(917100000, BW_125KHZ))) << "busy for longer than its window";
    EXPECT_FALSE(channel_free(packet(917000000, BW_250KHZ))) << "a pair is as free as its busier channel";
    EXPECT_TRUE(channel_free(packet(916900000, BW_125KHZ)));
    EXPECT_TRUE(channel_free(packet(917500000, BW_125KHZ))) << "a 5000 us channel looks back 4 s";
    EXPECT_FALSE(channel_free(packet(918000000, BW_125KHZ)));
    const std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("TX request rejected (LBT)")) << text;
    EXPECT_NE(std::string::npos, text.find("LBT: TX frequency is not configured")) << text;
    EXPECT_EQ(0u, vb::violations()) << vb::command("violations");
}

TEST_F(Lbt915Check, ModesThatNeedNoPulseWorkWithoutOne)
{
    tx_packet p = packet(916900000, BW_125KHZ);
    bool free = false;
    EXPECT_EQ(0, lbt_is_channel_free(c_, &p, 0, &free)) << "a counter-timed packet needs no PPS";
    EXPECT_TRUE(free);
    p.tx_mode = ON_GPS;
    EXPECT_EQ(-1, lbt_is_channel_free(c_, &p, 0, &free)) << "the next pulse is unknown without PPS";
    p.tx_mode = IMMEDIATE;
    vb::LogCapture log;
    EXPECT_EQ(-1, lbt_is_channel_free(c_, &p, 0, &free));
    EXPECT_NE(std::string::npos, log.text().find("tx_mode IMMEDIATE is not supported when LBT is enabled"));
}

TEST_F(Lbt915Check, ALongTransmissionPausesItsChannelUntilANewConfiguration)
{
    // The next packet starts after the end of the long one (about 317 ms from now) and ends
    // inside the window of 400 ms that the channel's timestamp covers.
    EXPECT_TRUE(channel_free(packet(916900000, BW_125KHZ, true)));
    vb::LogCapture log;
    EXPECT_FALSE(channel_free(packet(916900000, BW_125KHZ, false, 330000)));
    EXPECT_NE(std::string::npos, log.text().find("TX request rejected (LBT pause)"));
    EXPECT_TRUE(channel_free(packet(917100000, BW_125KHZ))) << "the other channels are not paused";
    ASSERT_EQ(0, lbt_configure(&conf_));
    EXPECT_TRUE(channel_free(packet(916900000, BW_125KHZ, false, 330000))) << "a new configuration ends the pause";
}

}  // namespace
