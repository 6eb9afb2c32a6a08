/* Channel plan: radio centres and IF offsets computed from a list of wanted channels. */
#include <gtest/gtest.h>

#include <time.h>
#include <vector>

#include "channels.h"
#include "test_core.h"

namespace {

// Checks how a list of wanted LoRa and FSK channels is fitted onto two radios, and that impossible
// lists are refused. The plan fixture turns the list into channel entries and hands them to
// config_compute_channels, which works in place: it sorts the entries, assigns radio chains, marks
// dropped channels through their state and writes the radio centres into list. The tests then read
// entries and list back, so indexes used after compute refer to the planned order and not to the
// order of the request. One test goes through config_update_channels instead and looks at the
// cloned and the active configuration.
struct wanted {
    uint8_t modulation;
    uint32_t frequency;
    uint32_t bandwidth;
    std::vector<uint32_t> datarates;
};

const std::vector<uint32_t> all_sf = {DR_LORA_SF7, DR_LORA_SF8, DR_LORA_SF9, DR_LORA_SF10, DR_LORA_SF11, DR_LORA_SF12};

// The entries hold raw pointers into rates, so both must live together. A copied plan would have
// entries that still point into the rates of the original.
struct plan {
    std::vector<channel_entry> entries;
    std::vector<std::vector<uint32_t>> rates;
    channel_rf_chain list[CHANNEL_RF_LIST_SIZE];

    explicit plan(const std::vector<wanted> &w)
    {
        rates.reserve(w.size());
        for (const auto &x : w) {
            rates.push_back(x.datarates);
            channel_entry e{};
            e.modulation = x.modulation;
            e.frequency = x.frequency;
            e.bandwidth = x.bandwidth;
            e.rf_chain = CHANNEL_RF_CHAIN_NONE;
            e.state = CHANNEL_STATE_REQUESTED;
            entries.push_back(e);
        }
        // The pointers are taken in a second pass, once rates has stopped growing, so none is
        // taken from a vector that is still being filled.
        for (size_t i = 0; i < entries.size(); i++) {
            entries[i].datarate_count = (uint32_t)rates[i].size();
            entries[i].datarates = rates[i].data();
        }
    }
    int compute(std::vector<uint32_t> radios = {})
    {
        return config_compute_channels(entries.size(), entries.data(), radios.size(), radios.data(), list);
    }
};

std::vector<wanted> eight_multi_sf()
{
    std::vector<wanted> w;
    for (int i = 0; i < 8; i++)
        w.push_back({MOD_LORA, 867100000u + 200000u * i, BW_125KHZ, all_sf});
    return w;
}

} // namespace

TEST(ChannelPlan, EightChannelsWithoutRadioCentres)
{
    plan p(eight_multi_sf());
    ASSERT_EQ(p.compute(), 0);
    EXPECT_EQ(p.list[0].frequency, 867500000u);
    EXPECT_EQ(p.list[1].frequency, 868100000u);
    // The first radio takes 867.1 to 867.9 MHz: its centre is the lowest channel plus 400000,
    // which puts the fifth channel exactly on the upper edge. The remaining 868.1, 868.3 and 868.5
    // MHz go to the second radio, the last again at +400000.
    const uint8_t chains[] = {0, 0, 0, 0, 0, 1, 1, 1};
    const int32_t ifs[] = {-400000, -200000, 0, 200000, 400000, 0, 200000, 400000};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(p.entries[i].rf_chain, chains[i]) << i;
        // The subtraction is unsigned and wraps for channels below the centre: 867100000 -
        // 867500000 gives 4294567296, which the cast turns back into -400000.
        EXPECT_EQ((int32_t)(p.entries[i].frequency - p.list[p.entries[i].rf_chain].frequency), ifs[i]) << i;
    }
}

TEST(ChannelPlan, GivenRadioCentresAreKeptWhenEverythingFits)
{
    plan p(eight_multi_sf());
    // Around 867.4 MHz the first four channels lie at -300000 to +300000. The fifth, 867.9 MHz,
    // would be at +500000, so it moves to the second radio, where it lies at -300000.
    ASSERT_EQ(p.compute({867400000, 868200000}), 0);
    EXPECT_EQ(p.list[0].frequency, 867400000u);
    EXPECT_EQ(p.list[1].frequency, 868200000u);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(p.entries[i].rf_chain, i < 4 ? 0 : 1) << i;
}

// A refused plan returns 1. In the last case the channels are 3 MHz apart, while one radio spans
// only 800 kHz between the centres of 125 kHz channels, so three radios would be needed.
TEST(ChannelPlan, RefusedPlans)
{
    struct {
        const char *name;
        std::vector<wanted> channels;
        std::vector<uint32_t> radios;
    } cases[] = {
        {"three radio centres", eight_multi_sf(), {867000000, 868000000, 869000000}},
        {"no channel", {}, {}},
        {"channels too far apart for two radios",
         {{MOD_LORA, 863100000, BW_125KHZ, all_sf}, {MOD_LORA, 866100000, BW_125KHZ, all_sf},
          {MOD_LORA, 869100000, BW_125KHZ, all_sf}},
         {}},
    };
    for (auto &tc : cases) {
        plan p(tc.channels);
        EXPECT_EQ(p.compute(tc.radios), 1) << tc.name;
    }
}

TEST(ChannelPlan, DuplicatesOfTheSameKindAreRemoved)
{
    plan p({{MOD_LORA, 868100000, BW_125KHZ, all_sf},
            {MOD_LORA, 868100000, BW_125KHZ, all_sf},
            {MOD_LORA, 868100000, BW_250KHZ, {DR_LORA_SF7}},
            {MOD_FSK, 868100000, BW_125KHZ, {50000}}});
    ASSERT_EQ(p.compute(), 0);
    int requested = 0;
    // A removed duplicate stays in the array and only its state changes, so the survivors are
    // counted by state and not by size.
    for (const auto &e : p.entries)
        requested += e.state == CHANNEL_STATE_REQUESTED;
    EXPECT_EQ(requested, 3);
    // A search hands out a channel once: the second call for the same kind finds nothing, which
    // also shows that the removed duplicate is not offered.
    EXPECT_NE(config_find_channel(CHANNEL_KIND_MULTI_SF, p.entries.size(), p.entries.data()), nullptr);
    EXPECT_EQ(config_find_channel(CHANNEL_KIND_MULTI_SF, p.entries.size(), p.entries.data()), nullptr);
    channel_entry *single = config_find_channel(CHANNEL_KIND_SINGLE_SF, p.entries.size(), p.entries.data());
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->bandwidth, (uint32_t)BW_250KHZ);
    EXPECT_NE(config_find_channel(CHANNEL_KIND_FSK, p.entries.size(), p.entries.data()), nullptr);
}

// The result is the side on which the offset leaves the range: -1 below, 1 above, 0 inside. Both
// indexes are inclusive, and compute is not called, so they follow the order of the list given
// here.
TEST(ChannelPlan, IfRangeCheck)
{
    plan p({{MOD_LORA, 868100000, BW_125KHZ, all_sf}, {MOD_LORA, 868600000, BW_500KHZ, {DR_LORA_SF8}}});
    struct {
        size_t first, last;
        uint32_t centre;
        int expected;
    } cases[] = {
        {0, 0, 868500000, 0},  /* -400000: the edge is inside */
        {0, 0, 868500001, -1}, /* one hertz below */
        {0, 0, 867700000, 0},
        {0, 0, 867699999, 1},
        {1, 1, 868300000, 0},  /* 500 kHz channels reach +-300000 */
        {1, 1, 868299999, 1},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(config_check_if_range(tc.first, tc.last, p.entries.data(), tc.centre), tc.expected) << tc.centre;
}

TEST(ChannelPlan, UpdateWritesTheCloneAndReportsNoChangeTheSecondTime)
{
    core *c = test_core_new(FIXTURE_DIR "/radiod.json");
    ASSERT_NE(c, nullptr);
    /* Holding the window open keeps the commit thread from starting. */
    c->commit_pending = true;
    plan p(eight_multi_sf());
    ASSERT_EQ(config_update_channels(c, p.entries.size(), p.entries.data(), 0, NULL), 0);
    EXPECT_TRUE(c->config_changed);
    const core_config *cc = c->cloneconfig->core;
    EXPECT_EQ(cc->rxrf[0].freq_hz, 867500000u);
    EXPECT_EQ(cc->rxrf[1].freq_hz, 868100000u);
    EXPECT_EQ(cc->rxif[4].freq_hz, 400000);
    EXPECT_EQ(cc->rxif[5].rf_chain, 1);
    EXPECT_FALSE(cc->rxif[LGW_IF_CHAIN_NB - 2].enable);
    EXPECT_FALSE(cc->rxif[LGW_IF_CHAIN_NB - 1].enable);
    /* the active configuration is untouched */
    EXPECT_EQ(c->config->core->rxrf[0].freq_hz, 867500000u);
    // The planned second centre is 868100000, so this value would reveal a write into the active
    // configuration. The first centre is the same in both.
    EXPECT_EQ(c->config->core->rxrf[1].freq_hz, 868500000u);

    c->config_changed = false;
    // The same request now equals the clone but still differs from the active configuration
    // (868100000 against 868500000), so the flag stays clear only if the comparison is made with
    // the clone.
    plan again(eight_multi_sf());
    ASSERT_EQ(config_update_channels(c, again.entries.size(), again.entries.data(), 0, NULL), 0);
    EXPECT_FALSE(c->config_changed);
    c->commit_pending = false;
    core_free(c);
}

TEST(ChannelPlan, DuplicatesFarApartInTheListKeepTheFirstOfEach)
{
    plan p({{MOD_LORA, 868300000, BW_125KHZ, all_sf},
            {MOD_LORA, 868100000, BW_125KHZ, {DR_LORA_SF9}},
            {MOD_LORA, 868100000, BW_125KHZ, all_sf},
            {MOD_FSK, 868500000, BW_125KHZ, {50000}},
            {MOD_LORA, 868300000, BW_125KHZ, {DR_LORA_SF7, DR_LORA_SF8}},
            {MOD_LORA, 868100000, BW_125KHZ, {DR_LORA_SF10}},
            {MOD_FSK, 868500000, BW_125KHZ, {100000}}});
    ASSERT_EQ(p.compute(), 0);
    std::vector<std::pair<uint32_t, uint32_t>> kept; /* frequency, first data rate */
    for (const auto &e : p.entries)
        if (e.state == CHANNEL_STATE_REQUESTED)
            kept.push_back({e.frequency, e.datarates[0]});
    // Data rates do not tell duplicates apart, only frequency and kind do: SF10 falls to the
    // earlier SF9, and 100000 to 50000. One spreading factor and several are different kinds, so
    // 868.1 MHz appears twice.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {868100000, DR_LORA_SF9}, {868100000, DR_LORA_SF7}, {868300000, DR_LORA_SF7}, {868500000, 50000}};
    EXPECT_EQ(kept, expected) << "the first of each frequency and kind, in frequency order, ties in list order";
}

static double thread_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

TEST(ChannelPlan, ALongListIsPlannedWithoutQuadraticWork)
{
    /* De-duplicating and sorting compared every pair: a request of 100000 channels held the
     * control thread for half a minute. 40000 channels, in descending order. */
    std::vector<wanted> w;
    // The frequencies run from 868900000 down to 868500010, a span below 400 kHz, so the range of
    // a radio refuses nothing and only the length of the list matters.
    for (int i = 0; i < 40000; i++)
        w.push_back({MOD_LORA, 868900000u - 10u * (uint32_t)i, BW_125KHZ, {DR_LORA_SF7, DR_LORA_SF12}});
    for (int i = 0; i < 40000; i += 2)
        w.push_back(w[(size_t)i]); /* and 20000 duplicates */
    plan p(w);
    /* The work alone is measured: a warning per channel beyond the sixteen would cost a system
     * call each (the request is bounded before it reaches the plan). The thread's processor time,
     * not the wall clock: a shared, loaded machine does not count, and the pairwise plan took
     * tens of seconds of it where the sorted one takes milliseconds (hundreds in a sanitized build). */
    util_set_log_level(LOG_ERR);
    double before = thread_seconds();
    EXPECT_EQ(p.compute(), 0);
    double seconds = thread_seconds() - before;
    util_set_log_level(LOG_DEBUG);
    EXPECT_LT(seconds, 2.0);
    int requested = 0;
    for (const auto &e : p.entries)
        requested += e.state == CHANNEL_STATE_REQUESTED;
    EXPECT_EQ(requested, 16) << "sixteen multi-SF channels at most";
    // The first sixteen of the list are kept, 868900000 down to 868899850, and sorted among
    // themselves. Dropped channels have lower frequencies but do not come before them.
    EXPECT_EQ(p.entries[0].frequency, 868900000u - 150u) << "the lowest of the sixteen kept (the first in the list) goes first";
}
