/* The channel plan over the chips of the enabled boards: checks, placement and chain frequencies. */
#include "brevan_plan.h"

#include "hal_convert.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Feeds short lists of requested channels to brevan_plan_channels and checks which chain each one
// lands on, which are removed and what frequencies the chains get. A Plan turns the Wanted list
// into channel_entry records, run() hands them to the planner, and the tests then read the entries
// and the chain list that the planner changed in place. A return of 0 means planned and 1 means
// refused as a whole. A channel that finds no place in an accepted plan is marked removed in its
// own entry, so the tests check states as well as the result.
constexpr uint32_t kWidth = 4000000;

/* A requested channel: kind 'm' multi-SF (SF7..SF12), 's' single-SF (SF9), 'f' FSK (50 kbit/s). */
struct Wanted {
    char kind;
    uint32_t freq;
};

// Owns the data rates that its entries point to. A copied Plan would have entries still pointing
// into the rates of the original.
class Plan {
public:
    explicit Plan(const std::vector<Wanted> &wanted)
    {
        for (const Wanted &w : wanted) {
            rates.emplace_back();
            std::vector<uint32_t> &r = rates.back();
            if (w.kind == 'm')
                r = {DR_LORA_SF7, DR_LORA_SF8, DR_LORA_SF9, DR_LORA_SF10, DR_LORA_SF11, DR_LORA_SF12};
            else
                r = {w.kind == 's' ? static_cast<uint32_t>(DR_LORA_SF9) : 50000u};
        }
        // Entry i borrows the buffer of rates[i]. A test may overwrite a rate in place and the
        // entry sees it, but resizing the vector would leave datarates and datarate_count stale.
        for (size_t i = 0; i < wanted.size(); ++i) {
            channel_entry e = {};
            e.modulation = wanted[i].kind == 'f' ? MOD_FSK : MOD_LORA;
            e.frequency = wanted[i].freq;
            e.bandwidth = BW_125KHZ;
            e.rf_chain = CHANNEL_RF_CHAIN_NONE;
            e.state = CHANNEL_STATE_REQUESTED;
            e.datarate_count = static_cast<uint32_t>(rates[i].size());
            e.datarates = rates[i].data();
            entries.push_back(e);
        }
    }
    // With no radios given, the planner chooses the chain frequencies itself. Read list only after
    // this call, as the constructor does not fill it.
    int run(size_t chains, const std::vector<uint32_t> &radios = {})
    {
        return brevan_plan_channels(entries.size(), entries.data(), chains, kWidth, radios.size(), radios.data(), list);
    }
    /* The chain of the channel at freq of that kind, -1 removed, -2 absent. */
    int chain_of(char kind, uint32_t freq) const
    {
        for (const channel_entry &e : entries) {
            // The entry does not store the kind, so it is worked out again: six rates make 'm',
            // one makes 's'.
            const char k = e.modulation == MOD_FSK ? 'f' : e.datarate_count > 1 ? 'm' : 's';
            if (k == kind && e.frequency == freq && e.state == CHANNEL_STATE_REQUESTED)
                return e.rf_chain;
        }
        // This pass looks at the frequency alone: -1 says that an entry has it, but none of the
        // asked kind is still requested there.
        for (const channel_entry &e : entries)
            if (e.frequency == freq)
                return -1;
        return -2;
    }
    size_t removed() const
    {
        size_t n = 0;
        for (const channel_entry &e : entries)
            n += e.state == CHANNEL_STATE_REMOVED;
        return n;
    }

    std::vector<std::vector<uint32_t>> rates;
    std::vector<channel_entry> entries;
    brevan_plan_chain list[BREVAN_PLAN_CHAINS];
};

TEST(BrevanPlan, DuplicatesOfOneKindGoTheKindsStay)
{
    Plan p({{'s', 868100000}, {'s', 868100000}, {'m', 868100000}, {'f', 868100000}});
    // The first pass of chain_of skips the removed duplicate, so the surviving 's' entry is still
    // found on chain 0.
    ASSERT_EQ(p.run(2, {868100000}), 0);
    EXPECT_EQ(p.removed(), 1u);
    EXPECT_EQ(p.chain_of('s', 868100000), 0);
    EXPECT_EQ(p.chain_of('m', 868100000), 0);
    EXPECT_EQ(p.chain_of('f', 868100000), 0);
}

TEST(BrevanPlan, KindsBeyondWhatTheChipsHoldAreRemoved)
{
    /* Two boards of two chips: four FSK demodulators for five FSK channels. */
    Plan p({{'f', 867100000}, {'f', 867300000}, {'f', 867500000}, {'f', 867700000}, {'f', 867900000}});
    // The five channels span only 800 kHz, well inside one 4 MHz chain, so the demodulators are
    // the limit here and not the bandwidth.
    ASSERT_EQ(p.run(4), 0);
    EXPECT_EQ(p.removed(), 1u);
    EXPECT_EQ(p.chain_of('f', 867900000), -1);
}

TEST(BrevanPlan, AFullChainOnTheGivenFrequencies)
{
    std::vector<Wanted> w;
    for (uint32_t i = 0; i < 8; ++i)
        w.push_back({'m', 867100000 + 200000 * i});
    w.push_back({'s', 868800000});
    w.push_back({'f', 868900000});
    Plan p(w);
    // Both given frequencies reach all ten channels with 2 MHz to each side: 865.5 to 869.5 MHz
    // and 866.5 to 870.5 MHz. The first chain is expected to take them all.
    ASSERT_EQ(p.run(4, {867500000, 868500000}), 0);
    EXPECT_EQ(p.removed(), 0u);
    for (const channel_entry &e : p.entries)
        EXPECT_EQ(e.rf_chain, 0) << e.frequency;
    EXPECT_EQ(p.list[0].frequency, 867500000u);
    EXPECT_EQ(p.list[1].frequency, 868500000u);
}

TEST(BrevanPlan, ChainFrequenciesComputedAndCentred)
{
    /* No frequency given: the chain is placed over its channels. */
    Plan p({{'m', 868500000}, {'m', 868100000}, {'m', 868300000}});
    // The channels are listed out of order; the centre is halfway between the outer two, (868.1 +
    // 868.5) / 2 = 868.3 MHz. The unused second chain reads 0.
    ASSERT_EQ(p.run(4), 0);
    EXPECT_EQ(p.chain_of('m', 868100000), 0);
    EXPECT_EQ(p.chain_of('m', 868500000), 0);
    EXPECT_EQ(p.list[0].frequency, 868300000u);
    EXPECT_EQ(p.list[1].frequency, 0u);
}

TEST(BrevanPlan, ChannelsBeyondTheLastChainAreRemoved)
{
    /* One chain of 4 MHz cannot reach a channel 10 MHz away; a second chain takes it. */
    Plan p({{'m', 868100000}, {'m', 878100000}, {'m', 888100000}});
    // Losing the third channel is no failure of the plan: the result stays 0 and only the entry
    // tells.
    ASSERT_EQ(p.run(2), 0);
    EXPECT_EQ(p.chain_of('m', 868100000), 0);
    EXPECT_EQ(p.chain_of('m', 878100000), 1);
    EXPECT_EQ(p.chain_of('m', 888100000), -1);
}

TEST(BrevanPlan, RefusesMoreRadioFrequenciesThanChains)
{
    Plan p({{'m', 868100000}});
    EXPECT_EQ(p.run(2, {868100000, 868300000, 868500000}), 1);
    EXPECT_EQ(p.entries[0].state, static_cast<uint32_t>(CHANNEL_STATE_REQUESTED));
}

TEST(BrevanPlan, RefusesWhatNoChipCanBeSetUpFor)
{
    /* A channel whose band or chain leaves the 32 bits of a frequency, and data rates the boards do
     * not demodulate: the whole plan is refused, nothing is placed. */
    struct Case {
        const char *what;
        Wanted wanted;
        uint32_t rate; /* replaces the first data rate when not 0 */
        // Needed because a rate of 0 means "leave the rate alone", so a real 0 has to be asked for
        // separately.
        bool zero_rate;
        int result;
    } cases[] = {
        {"LoRa at 0 Hz", {'m', 0}, 0, false, 1},
        {"LoRa below half its bandwidth", {'s', 62499}, 0, false, 1},
        {"LoRa at 4294967295 Hz", {'m', 4294967295u}, 0, false, 1},
        {"LoRa whose chain would wrap", {'s', 4294967295u - kWidth + 1}, 0, false, 1},
        {"LoRa whose chain just fits", {'s', 4294967295u - kWidth}, 0, false, 0},
        {"FSK at 0 bit/s", {'f', 868800000}, 0, true, 1},
        {"FSK at 299 bit/s", {'f', 868800000}, 299, false, 1},
        {"FSK at 250000 bit/s", {'f', 868800000}, 250000, false, 0},
        {"FSK at 250001 bit/s", {'f', 868800000}, 250001, false, 1},
        {"LoRa with a bit rate", {'s', 868100000}, 50000, false, 1},
        {"LoRa with no spreading factor", {'s', 868100000}, 0, true, 1},
    };
    // The limits are tried at their edges. Half of 125 kHz is 62500, so 62499 would start below 0
    // Hz. 4294967295 - 4000000 = 4290967295 is still accepted and 1 Hz more is refused.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The first channel is valid by itself, so finding it unplaced after a refusal shows that
        // the plan is all or nothing.
        Plan p({{'m', 867100000}, c.wanted});
        if (c.rate != 0 || c.zero_rate)
            p.rates[1][0] = c.rate;
        EXPECT_EQ(p.run(2), c.result);
        if (c.result != 0) {
            EXPECT_EQ(p.entries[0].rf_chain, CHANNEL_RF_CHAIN_NONE);
        }
    }
}

TEST(BrevanPlan, MaskCoversEverySpreadingFactorBetweenTheEnds)
{
    // The rates come highest first and leave out SF8 and SF9, yet the mask must hold the whole
    // range from SF7 to SF10.
    uint32_t rates[] = {DR_LORA_SF10, DR_LORA_SF7};
    channel_entry e = {};
    e.datarate_count = 2;
    e.datarates = rates;
    EXPECT_EQ(brevan_plan_mask(e), static_cast<uint32_t>(DR_LORA_SF7 | DR_LORA_SF8 | DR_LORA_SF9 | DR_LORA_SF10));
}

TEST(BrevanPlan, AnEmptyPlanPlacesNothing)
{
    Plan p({});
    EXPECT_EQ(p.run(24), 0);
    for (const brevan_plan_chain &c : p.list)
        EXPECT_EQ(c.frequency, 0u);
}

} // namespace
