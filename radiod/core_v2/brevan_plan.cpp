/*
 * Plans requested channels onto receive chains of equal width and picks each chain's centre
 * frequency. brevan_plan_channels refuses what cannot be planned, drops duplicates and surplus,
 * sorts the rest and tries the given radio frequencies; when those do not serve, compute_chains
 * works out its own. Results travel in the caller's arrays: state and rf_chain in the entries,
 * frequency in the list, where 0 marks a chain not in use. Once the plan stands, brevan_plan_take
 * hands its entries out one by one.
 */
#include "brevan_plan.h"

#include <algorithm>

#include "hal_conf.h"
#include "hal_convert.h"
#include "log.h"

namespace {

constexpr unsigned MULTI_PER_CHAIN = 8;

// The number of data rates decides between the LoRa kinds: one makes a single-SF channel, two or
// more a multi-SF one. Any modulation other than MOD_LORA counts as FSK.
int kind_of(const channel_entry &e)
{
    if (e.modulation == MOD_LORA)
        return e.datarate_count <= 1 ? CHANNEL_KIND_SINGLE_SF : CHANNEL_KIND_MULTI_SF;
    return CHANNEL_KIND_FSK;
}

const char *kind_text(int kind)
{
    return kind == CHANNEL_KIND_FSK ? "GFSK" : kind == CHANNEL_KIND_SINGLE_SF ? "LoRa MonoSF" : "LoRa MultiSF";
}

bool requested(const channel_entry &e) { return e.state == CHANNEL_STATE_REQUESTED; }

// A bandwidth code without a positive width counts as 0, so the channel is treated as a bare
// frequency.
uint32_t width_hz(const channel_entry &e)
{
    const int32_t bw = bandwidth_code_to_hz(e.bandwidth);
    return bw > 0 ? static_cast<uint32_t>(bw) : 0;
}

// Spare room on each side of a channel, used only by compute_chains. A 125 kHz channel thus claims
// 62500 + 37500 = 100000 Hz either side of its centre.
uint32_t guard_hz(const channel_entry &e)
{
    switch (e.bandwidth) {
    case BW_500KHZ: return 50000;
    case BW_250KHZ: return 25000;
    case BW_125KHZ: return 37500;
    default: LOG(LOG_WARNING, "Unhandled bandwidth %u", e.bandwidth); return 0;
    }
}

/* What one chain holds: 8 multi-SF channels, one single-SF and one FSK channel. */
struct room {
    unsigned multi = 0, single = 0, fsk = 0;
    bool has(int kind) const
    {
        return kind == CHANNEL_KIND_MULTI_SF ? multi < MULTI_PER_CHAIN
               : kind == CHANNEL_KIND_SINGLE_SF ? single == 0
                                                 : fsk == 0;
    }
    // Counts without checking, so has() must be asked first wherever the chain may be full.
    void take(int kind) { ++(kind == CHANNEL_KIND_MULTI_SF ? multi : kind == CHANNEL_KIND_SINGLE_SF ? single : fsk); }
};

// Keeps the first channels of each kind and removes the surplus. It runs before the sort, so the
// caller's order decides which stay: with two chains, the first 16 multi-SF, 2 single-SF and 2 FSK
// channels.
void remove_beyond_limits(size_t count, channel_entry *entries, size_t chains)
{
    unsigned fsk = 0, single = 0, multi = 0;
    for (size_t i = 0; i < count; ++i) {
        channel_entry &e = entries[i];
        if (!requested(e))
            continue;
        /* A channel without a data rate has nothing to demodulate: the chip would be set up
         * with a rate nobody asked for. */
        if (e.datarate_count == 0) {
            LOG(LOG_WARNING, "Channel[%u]: no data rate, removing it", static_cast<unsigned>(i));
            e.state = CHANNEL_STATE_REMOVED;
            continue;
        }
        const int kind = kind_of(e);
        unsigned &n = kind == CHANNEL_KIND_FSK ? fsk : kind == CHANNEL_KIND_SINGLE_SF ? single : multi;
        const size_t limit = kind == CHANNEL_KIND_MULTI_SF ? MULTI_PER_CHAIN * chains : chains;
        if (++n <= limit)
            continue;
        LOG(LOG_WARNING, "Channel[%u]: invalid number of %s channels (%u), must be in [0-%u]", static_cast<unsigned>(i),
            kind == CHANNEL_KIND_FSK ? "GFSK" : kind == CHANNEL_KIND_SINGLE_SF ? "mono SF" : "multi SF", n,
            static_cast<unsigned>(limit));
        e.state = CHANNEL_STATE_REMOVED;
    }
}

/* A data rate the boards demodulate: a spreading factor's code for LoRa, a bit rate for FSK. */
bool datarate_usable(const channel_entry &e, uint32_t rate)
{
    if (e.modulation == MOD_LORA)
        return sf_code_to_number(rate) > 0;
    return rate >= HAL_FSK_BITRATE_MIN && rate <= HAL_FSK_BITRATE_MAX;
}

/* What no chip can be set up for: a channel whose band, or the chain placed around it, would not
 * lie within the 32 bits of a frequency (the arithmetic of the plan would wrap), or a data rate
 * the boards do not demodulate (0 would become the HAL's default rate). Logged. */
bool plannable(const channel_entry &e, size_t i, uint32_t width)
{
    // With a width of 1000000, a 125 kHz channel has to lie between 62500 and 4293967295 Hz. An
    // entry without data rates passes the loop below; remove_beyond_limits drops it later.
    if (e.frequency < width_hz(e) / 2 || e.frequency > UINT32_MAX - width) {
        LOG(LOG_ERR, "Channel[%u]: frequency %u Hz cannot be planned", static_cast<unsigned>(i), e.frequency);
        return false;
    }
    for (uint32_t k = 0; k < e.datarate_count; ++k)
        if (!datarate_usable(e, e.datarates[k])) {
            LOG(LOG_ERR, "Channel[%u]: data rate %u is not one the boards demodulate", static_cast<unsigned>(i),
                e.datarates[k]);
            return false;
        }
    return true;
}

void place(channel_entry &e, size_t k, unsigned chain, const brevan_plan_chain &rf)
{
    e.rf_chain = static_cast<uint8_t>(chain);
    LOG(LOG_DEBUG, "Channel_%u %u [%u;%u] for radio_%u %u [%u;%u]", static_cast<unsigned>(k), e.frequency, e.if_low,
        e.if_high, chain, rf.frequency, rf.frequency - rf.width / 2, rf.frequency + rf.width / 2);
}

/* First pass: the channels in order onto the given chains. True when every channel found one
 * with a given frequency. */
bool place_on_given(size_t count, channel_entry *entries, size_t radio_count, brevan_plan_chain *list)
{
    unsigned k = 0;
    size_t first = count;
    room r;
    for (size_t i = 0; i < count; ++i) {
        channel_entry &e = entries[i];
        if (!requested(e))
            continue;
        const int kind = kind_of(e);
        // The first channel opens chain 0. Later ones stay on the current chain while the span
        // from its first channel's lower edge fits the width and their kind has room: 868100000
        // and 868500000 at 125 kHz span 868037500 to 868562500, so they need 525000 Hz.
        if (first == count) {
            first = i;
        } else if (!(e.if_high - entries[first].if_low <= list[k].width && r.has(kind))) {
            // Only chains with a given radio may be opened here. Giving up leaves some entries
            // with a chain already set, which compute_chains resets.
            if (k + 1 >= radio_count || width_hz(e) > list[k + 1].width) {
                LOG(LOG_DEBUG, "No more RF chain available for channel %u", static_cast<unsigned>(i));
                return false;
            }
            ++k;
            r = room();
            first = i;
        }
        r.take(kind);
        place(e, i, k, list[k]);
    }
    /* A chain in use without a given frequency still needs one: the second pass computes it. */
    for (size_t i = 0; i < count; ++i)
        if (requested(entries[i]) && list[entries[i].rf_chain].frequency == 0)
            return false;
    return true;
}

/* Second pass: chain frequencies computed from the channels, each chain as high as it can lie. */
void compute_chains(size_t count, channel_entry *entries, size_t chains, brevan_plan_chain *list)
{
    // Clears what the first pass left in rf_chain and in the frequencies, so the given radios have
    // no influence on this pass.
    size_t first = count;
    for (size_t i = 0; i < count; ++i) {
        entries[i].rf_chain = CHANNEL_RF_CHAIN_NONE;
        if (requested(entries[i]) && first == count)
            first = i;
    }
    for (size_t r = 0; r < chains; ++r)
        list[r].frequency = 0;
    if (first == count)
        return;
    const uint32_t width = list[0].width;
    const channel_entry &f = entries[first];
    // Puts the chain's lower edge at the first channel's lower edge less its guard, leaving the
    // most room for the higher ones that follow. With a width of 1000000 and 868100000 at 125 kHz
    // the chain is at 868500000 and covers 868000000 to 869000000.
    list[0].frequency = f.frequency + width / 2 - width_hz(f) / 2 - guard_hz(f);
    unsigned k = 0;
    room r;
    for (size_t i = first; i < count; ++i) {
        channel_entry &e = entries[i];
        if (!requested(e))
            continue;
        const int kind = kind_of(e);
        const uint32_t top = e.frequency + width_hz(e) / 2 + guard_hz(e);
        LOG(LOG_DEBUG, "Looking for channel %u @ %u vs RF chain %u @ %u (%u, %u, %u)", static_cast<unsigned>(i),
            e.frequency, k, list[k].frequency, r.multi, r.single, r.fsk);
        // Only the upper edge needs a test, because the channels come in ascending order. In the
        // example above 868900000 at 125 kHz still fits, its top being exactly 869000000. A ninth
        // multi-SF channel moves on to the next chain even if its frequency would fit.
        if (!(top <= list[k].frequency + width / 2 && r.has(kind))) {
            if (k + 1 >= chains) {
                LOG(LOG_WARNING, "No more RF chain available, removing all channels from channel %u",
                    static_cast<unsigned>(i));
                // The pass never goes back to an earlier chain, so the later channels go too, even
                // one whose kind still had room. The call still succeeds with the channels placed
                // so far.
                for (size_t j = i; j < count; ++j)
                    if (requested(entries[j]))
                        entries[j].state = CHANNEL_STATE_REMOVED;
                break;
            }
            ++k;
            r = room();
            list[k].frequency = e.frequency + width / 2 - width_hz(e) / 2 - guard_hz(e);
            LOG(LOG_DEBUG, "Changing RF chain to %u @ %u for channel %u", k, list[k].frequency, static_cast<unsigned>(i));
        }
        r.take(kind);
        e.rf_chain = static_cast<uint8_t>(k);
        LOG(LOG_DEBUG, "Using current RF chain %u, modulation %s for channel %u [%u;%u;%u]", k, kind_text(kind),
            static_cast<unsigned>(i), r.multi, r.single, r.fsk);
    }
    LOG(LOG_DEBUG, "Centering RF chain frequency");
    for (size_t c = 0; c < chains; ++c) {
        if (list[c].frequency == 0)
            continue;
        // The placement put the chain as high as it could lie; it now moves to the middle of its
        // lowest and highest channel frequencies. Channels at 868100000 and 868500000 give
        // 868300000, a lone channel its own frequency.
        uint32_t low = UINT32_MAX, high = 0;
        for (size_t i = 0; i < count; ++i)
            if (requested(entries[i]) && entries[i].rf_chain == c) {
                low = std::min(low, entries[i].frequency);
                high = std::max(high, entries[i].frequency);
            }
        if (high == 0)
            continue;
        // Added in 64 bits, as the sum of two 32-bit frequencies can exceed 32.
        const uint32_t centre = static_cast<uint32_t>((static_cast<uint64_t>(low) + high) / 2);
        LOG(LOG_DEBUG, "Radio %u frequency: %u -> %u", static_cast<unsigned>(c), list[c].frequency, centre);
        list[c].frequency = centre;
    }
}

/* The data-rate mask of a multi-SF channel: every spreading factor from its lowest to its highest. */
} // namespace

// Expects codes of one bit each and fills the gaps between the lowest and the highest: codes 2 and
// 8 give 2 | 4 | 8 = 14. Without data rates the result is 0.
uint32_t brevan_plan_mask(const channel_entry &e)
{
    uint32_t low = UINT32_MAX, high = 0;
    for (uint32_t i = 0; i < e.datarate_count; ++i) {
        low = std::min(low, e.datarates[i]);
        high = std::max(high, e.datarates[i]);
    }
    uint32_t mask = 0;
    // The test for 0 ends the loop when the shift pushes out the top bit; it also covers a lowest
    // code of 0, which would never grow.
    for (uint32_t v = low; v != 0 && v <= high; v <<= 1)
        mask |= v;
    return mask;
}

// Returns a pointer into the caller's array, or null when no entry of this kind is left on the
// chain.
channel_entry *brevan_plan_take(int kind, size_t chain, size_t count, channel_entry *entries)
{
    for (size_t i = 0; i < count; ++i)
        if (requested(entries[i]) && kind_of(entries[i]) == kind && entries[i].rf_chain == chain) {
            // Marking the entry is what makes the next call with the same arguments find the next
            // one.
            entries[i].state = CHANNEL_STATE_TAKEN;
            return &entries[i];
        }
    return nullptr;
}


// Returns 1 only for too many radios or a channel that cannot be planned, both found before an
// entry is changed. Duplicates and surplus channels are merely marked removed, and the result is
// still 0.
int brevan_plan_channels(size_t count, channel_entry *entries, size_t chains, uint32_t width, size_t radio_count,
                         const uint32_t *radios, brevan_plan_chain list[BREVAN_PLAN_CHAINS])
{
    chains = std::min<size_t>(chains, BREVAN_PLAN_CHAINS);
    for (size_t r = 0; r < BREVAN_PLAN_CHAINS; ++r) {
        list[r].frequency = 0;
        list[r].width = r < chains ? width : 0;
        if (r < chains)
            LOG(LOG_DEBUG, "p_rf_chain_list %u %u", static_cast<unsigned>(r), list[r].width);
    }
    if (radio_count > chains) {
        LOG(LOG_DEBUG, "Too many radio frequencies defined for radio number : %u, %u", static_cast<unsigned>(radio_count),
            static_cast<unsigned>(chains));
        return 1;
    }
    for (size_t r = 0; r < radio_count; ++r) {
        list[r].frequency = radios[r];
        LOG(LOG_DEBUG, "p_rf_chain_list[r].frequency %d", static_cast<int>(list[r].frequency));
    }
    // One such channel refuses the whole plan. The check comes first because the edge and chain
    // arithmetic below relies on it not to wrap.
    for (size_t i = 0; i < count; ++i)
        if (requested(entries[i]) && !plannable(entries[i], i, width))
            return 1;
    LOG(LOG_DEBUG, "Removing duplicated channels");
    size_t remaining = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!requested(entries[i]))
            continue;
        ++remaining;
        // The earlier entry wins, and the data rates of the later one are not merged into it. A
        // multi-SF and a single-SF channel on one frequency are different kinds, so both stay.
        for (size_t j = i + 1; j < count; ++j)
            if (requested(entries[j]) && entries[j].frequency == entries[i].frequency &&
                kind_of(entries[j]) == kind_of(entries[i])) {
                LOG(LOG_INFO, "Duplicated channel %u, removing it", static_cast<unsigned>(j));
                entries[j].state = CHANNEL_STATE_REMOVED;
            }
    }
    LOG(LOG_DEBUG, "%u channels remains in channel list", static_cast<unsigned>(remaining));
    LOG(LOG_DEBUG, "Checking %u channels from channel plan", static_cast<unsigned>(count));
    if (count == 0)
        LOG(LOG_ERR, "Invalid number of channels (%u), must be in > 0", 0u);
    remove_beyond_limits(count, entries, chains);
    LOG(LOG_DEBUG, "Sorting %u channels", static_cast<unsigned>(count));
    // Reorders the caller's array: requested entries first by rising frequency, the others behind
    // them. Both passes depend on this order, and the indexes logged from here on are the new
    // ones.
    std::stable_sort(entries, entries + count, [](const channel_entry &x, const channel_entry &y) {
        if (requested(x) != requested(y))
            return requested(x);
        return requested(x) && x.frequency < y.frequency;
    });
    for (size_t i = 0; i < count; ++i) {
        entries[i].if_low = entries[i].frequency - width_hz(entries[i]) / 2;
        entries[i].if_high = entries[i].frequency + width_hz(entries[i]) / 2;
    }
    // Without chains the limits above were 0, so no requested channel is left to place.
    if (chains > 0 && !place_on_given(count, entries, radio_count, list)) {
        LOG(LOG_DEBUG, "Computing RF chain frequencies with %u channels and %u RF chains", static_cast<unsigned>(count),
            static_cast<unsigned>(chains));
        compute_chains(count, entries, chains, list);
    }
    for (size_t i = 0; i < count; ++i)
        if (requested(entries[i]))
            LOG(LOG_DEBUG, "Channel[%02u](RF chain: %d): frequency: %u (%s)", static_cast<unsigned>(i),
                static_cast<int>(entries[i].rf_chain), entries[i].frequency, kind_text(kind_of(entries[i])));
    for (size_t r = 0; r < chains; ++r)
        if (list[r].frequency != 0)
            LOG(LOG_DEBUG, "Radio[%u] frequency: %u", static_cast<unsigned>(r), list[r].frequency);
    return 0;
}
