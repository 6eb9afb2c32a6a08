/*
 * Turns a list of requested receive channels into a radio plan and writes that plan to the clone
 * configuration. config_update_channels first has config_compute_channels drop duplicates and
 * excess channels, sort the rest by frequency and place them on at most two radios, trying the
 * given radio centres before channel_compute_centres searches for its own. The state field of the
 * entries carries the work between the steps: placement handles requested entries, and
 * config_find_channel later marks each one taken as it is assigned to an IF chain. The caller's
 * array is reordered and changed on the way, even when the plan is refused.
 */
#include "channels.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "config.h"

// Limit for one radio while the given centres are tried; the three limits below apply to the whole
// request, and channels beyond them are removed.
#define CHANNEL_MULTI_SF_PER_RADIO 8
#define CHANNEL_MULTI_SF_MAX 16
#define CHANNEL_SINGLE_SF_MAX 2
#define CHANNEL_FSK_MAX 2
// Step in Hz by which the centre search moves a radio upwards.
#define CHANNEL_CENTRE_STEP 50000
#define CHANNEL_PATH_SIZE 96

// Code 0 and codes above 7 give -1, so callers must test the sign before using the width.
static int channel_bandwidth_hz(uint32_t code)
{
    static const int widths[] = {-1, 500000, 250000, 125000, 62500, 31200, 15600, 7800};
    return code >= 1 && code <= 7 ? widths[code] : -1;
}

// Usable receive width of a radio in Hz. It depends on the channel bandwidth, and every code other
// than 500 and 250 kHz gets the narrowest value.
static uint32_t channel_span(uint32_t code)
{
    if (code == BW_500KHZ)
        return 1100000;
    if (code == BW_250KHZ)
        return 1000000;
    return 925000;
}

static int channel_kind(const channel_entry *e)
{
    // A LoRa entry with no datarate at all counts as single-SF, and any modulation other than LoRa
    // counts as GFSK.
    if (e->modulation == MOD_LORA)
        return e->datarate_count <= 1 ? CHANNEL_KIND_SINGLE_SF : CHANNEL_KIND_MULTI_SF;
    return CHANNEL_KIND_FSK;
}

static const char *channel_kind_text(int kind)
{
    return kind == CHANNEL_KIND_MULTI_SF ? "LoRa MultiSF" : kind == CHANNEL_KIND_SINGLE_SF ? "LoRa MonoSF" : "GFSK";
}

// Fills the band edges that channel_fits compares, so it has to run on an entry before that check.
// A 125 kHz channel at 868100000 gets 868037500 to 868162500; with an unknown bandwidth both edges
// equal the frequency.
static void channel_compute_if(channel_entry *e)
{
    int bw = channel_bandwidth_hz(e->bandwidth);
    uint32_t half = bw > 0 ? (uint32_t)bw / 2 : 0;
    e->if_low = e->frequency - half;
    e->if_high = e->frequency + half;
}

// Largest distance between channel and radio centre that still keeps the whole channel inside the
// span. For 125 kHz this is (925000 - 125000) / 2 = 400000 Hz, for 250 kHz 375000 and for 500 kHz
// 300000.
static int32_t channel_if_limit(const channel_entry *e)
{
    int bw = channel_bandwidth_hz(e->bandwidth);
    return ((int32_t)channel_span(e->bandwidth) - (bw > 0 ? bw : 0)) / 2;
}

// Returns 0 when all entries from first to last, both included, are in reach of the centre.
// Otherwise the first entry out of reach decides: -1 if it lies too low, 1 if too high. The centre
// search relies on that sign to know whether moving up can help.
int config_check_if_range(size_t first, size_t last, const channel_entry *entries, uint32_t radio_frequency)
{
    for (size_t i = first; i <= last; i++) {
        if (entries[i].state == CHANNEL_STATE_REMOVED)
            continue;
        // The unsigned difference wraps for a channel below the centre, and the cast turns it back
        // into a negative offset. A centre of 0 leaves the full channel frequency as offset, far
        // above the limit, so a radio without a frequency accepts no ordinary channel.
        int32_t ifreq = (int32_t)(entries[i].frequency - radio_frequency);
        int32_t limit = channel_if_limit(&entries[i]);
        LOG(LOG_DEBUG, "IF %d for %d in channel %d", ifreq, -limit, (int)i);
        if (ifreq < -limit) {
            LOG(LOG_DEBUG, "IF to low : %d for %d in channel %d", ifreq, -limit, (int)i);
            return -1;
        }
        if (ifreq > limit) {
            LOG(LOG_DEBUG, "IF to high : %d for %d", ifreq, limit);
            return 1;
        }
    }
    return 0;
}

// Hands out the first requested entry of a kind and marks it taken, so repeated calls walk through
// the matching entries in array order. NULL means that none is left. The state change is
// permanent, so one list can be handed out only once.
channel_entry *config_find_channel(int kind, size_t count, channel_entry *entries)
{
    for (size_t i = 0; i < count; i++) {
        if (entries[i].state == CHANNEL_STATE_REQUESTED && channel_kind(&entries[i]) == kind) {
            entries[i].state = CHANNEL_STATE_TAKEN;
            LOG(LOG_DEBUG, "Found a channel: %u", (unsigned)i);
            return &entries[i];
        }
    }
    return NULL;
}

// Counts requested entries only, so it has to be called before config_find_channel starts marking
// them taken.
static void channel_log_channels(size_t count, const channel_entry *entries)
{
    unsigned total = 0;
    for (size_t i = 0; i < count; i++) {
        if (entries[i].state != CHANNEL_STATE_REQUESTED)
            continue;
        total++;
        LOG(LOG_DEBUG, "Channel[%02u](RF chain: %d): frequency: %u (%s - %u:%u)", (unsigned)i,
            (int)entries[i].rf_chain, entries[i].frequency, channel_kind_text(channel_kind(&entries[i])),
            entries[i].datarate_count, entries[i].datarate_count ? entries[i].datarates[0] : 0);
    }
    LOG(LOG_DEBUG, "  --> Total channels: %u", total);
}

static void channel_log_rf_chains(const channel_rf_chain *list)
{
    unsigned total = 0;
    for (unsigned r = 0; r < CHANNEL_RADIO_COUNT; r++) {
        if (!list[r].frequency)
            continue;
        total++;
        LOG(LOG_DEBUG, "Radio[%u] frequency: %u", r, list[r].frequency);
    }
    LOG(LOG_DEBUG, "  --> Total RF chains: %u", total);
}

static void channel_log_placement(size_t k, const channel_entry *e, unsigned chain, const channel_rf_chain *rf)
{
    LOG(LOG_DEBUG, "Channel_%u %u [%u;%u] for radio_%u %u [%u;%u]", (unsigned)k, e->frequency, e->if_low, e->if_high,
        chain, rf->frequency, rf->frequency - rf->span / 2, rf->frequency + rf->span / 2);
}

// Widens the span for a 250 or 500 kHz channel and otherwise returns it unchanged; it does not
// narrow a span that is already wider.
static uint32_t channel_raise_span(uint32_t span, uint32_t code)
{
    if (code == BW_500KHZ && span < 1100000)
        return 1100000;
    if (code == BW_250KHZ && span < 1000000)
        return 1000000;
    return span;
}

// Tests the offsets of entries first to k against the centre, then the distance from the lower
// edge of first to the upper edge of k. This needs entries sorted by frequency. Two 125 kHz
// channels at 867.1 and 867.9 MHz around 867.5 MHz just fit: the offsets are 400000 and the width
// is 800000 + 125000 = 925000.
static bool channel_fits(size_t first, size_t k, const channel_entry *entries, uint32_t centre, uint32_t span)
{
    return config_check_if_range(first, k, entries, centre) == 0 &&
           entries[k].if_high - entries[first].if_low <= span;
}

/* Second pass: no given radio centres fit, so the centres are computed. */
static int channel_compute_centres(size_t count, channel_entry *entries, channel_rf_chain *list)
{
    LOG(LOG_DEBUG, "Computing RF chain frequencies with %u channels and %u RF chains", (unsigned)count,
        CHANNEL_RADIO_COUNT);
    // The value count stands for "no requested entry found yet".
    size_t first = count;
    for (size_t i = 0; i < count; i++) {
        // The first pass stops at the channel it cannot place, so the entries after it have no
        // band edges yet.
        channel_compute_if(&entries[i]);
        if (entries[i].state == CHANNEL_STATE_REQUESTED && first == count)
            first = i;
    }
    // The given centres are discarded here; from now on a nonzero frequency means that the search
    // has placed a channel on that radio.
    for (unsigned r = 0; r < CHANNEL_RADIO_COUNT; r++)
        list[r].frequency = list[r].span = 0;
    if (first == count)
        return 0;
    unsigned chain = 0;
    // The search starts on the lowest channel and only moves up, which works because the entries
    // arrive in ascending frequency.
    uint32_t centre = entries[first].frequency;
    uint32_t span = 0;
    size_t f = first;
    for (size_t k = first; k < count; k++) {
        channel_entry *e = &entries[k];
        if (e->state != CHANNEL_STATE_REQUESTED)
            continue;
        if (channel_span(e->bandwidth) > span)
            span = channel_span(e->bandwidth);
        // Moves the centre up while a channel is too high for it. With 125 kHz channels at 868.1
        // and 868.7 MHz, the offset of 600000 shrinks in four steps to 400000 at 868.3 MHz, and
        // 868.1 is still in reach. With 867.1 and 868.1 MHz the loop ends at 867.55, where the
        // lower channel drops out of reach, and the upper one has to go to the next radio.
        while (config_check_if_range(f, k, entries, centre) == 1 && e->frequency >= centre)
            centre += CHANNEL_CENTRE_STEP;
        // The centre is stored only when every channel of this radio still fits. After a failed
        // search list[0] therefore keeps the last centre that worked for the channels already
        // placed on it.
        if (channel_fits(f, k, entries, centre, span)) {
            e->rf_chain = (uint8_t)chain;
            list[chain].frequency = centre;
            list[chain].span = span;
        } else if (chain == 0) {
            // The second radio starts afresh on this channel, but the span carries over from the
            // first one. Setting f to k below takes the first radio's channels out of later fit
            // checks.
            chain = 1;
            centre = e->frequency;
            span = channel_raise_span(span, e->bandwidth);
            if (!channel_fits(k, k, entries, centre, span)) {
                LOG(LOG_DEBUG, "No more RF chain available for channel %u", (unsigned)k);
                return 1;
            }
            e->rf_chain = 1;
            f = k;
            list[1].frequency = centre;
            list[1].span = span;
        } else {
            LOG(LOG_DEBUG, "No more RF chain available for channel %u", (unsigned)k);
            return 1;
        }
        channel_log_placement(k, e, chain, &list[chain]);
    }
    return 0;
}

/* A plan that places a channel is not yet one that receives it: a radio left without a centre is
 * written disabled with its channels still on it (a channel at 0 Hz, or one the centre search put
 * at 0 Hz, ends there), and an FSK bit rate of 0 leaves the chain enabled but deaf. */
static int channel_check_plan(size_t count, const channel_entry *entries, const channel_rf_chain *list)
{
    for (size_t k = 0; k < count; k++) {
        const channel_entry *e = &entries[k];
        if (e->state != CHANNEL_STATE_REQUESTED)
            continue;
        // The range test comes first because rf_chain is used as the index right after it.
        if (e->rf_chain >= CHANNEL_RADIO_COUNT || list[e->rf_chain].frequency == 0) {
            LOG(LOG_ERR, "Channel[%u] at %u Hz has no radio to receive it", (unsigned)k, e->frequency);
            return 1;
        }
        if (channel_kind(e) == CHANNEL_KIND_FSK && e->datarate_count && e->datarates[0] == 0) {
            LOG(LOG_ERR, "Channel[%u] at %u Hz: invalid GFSK bit rate 0", (unsigned)k, e->frequency);
            return 1;
        }
    }
    return 0;
}

// Returns 0 with rf_chain set for the channels that remain, or 1 when no plan is possible. Surplus
// and duplicate channels do not make it fail; they are marked removed and the rest is planned.
int config_compute_channels(size_t count, channel_entry *entries, size_t radio_count,
                            const uint32_t *radio_frequencies, channel_rf_chain list[CHANNEL_RF_LIST_SIZE])
{
    for (unsigned r = 0; r < CHANNEL_RF_LIST_SIZE; r++) {
        list[r].frequency = list[r].span = 0;
        if (r < CHANNEL_RADIO_COUNT)
            LOG(LOG_DEBUG, "p_rf_chain_list %u %u", r, 0u);
    }
    // Checked before the copy below, which runs over radio_count entries of both arrays.
    if (radio_count > CHANNEL_RADIO_COUNT) {
        LOG(LOG_DEBUG, "Too many radio frequencies defined for radio number : %u, %u", (unsigned)radio_count,
            CHANNEL_RADIO_COUNT);
        return 1;
    }
    for (size_t r = 0; r < radio_count; r++) {
        list[r].frequency = radio_frequencies[r];
        LOG(LOG_DEBUG, "p_rf_chain_list[r].frequency %d", (int)list[r].frequency);
    }

    if (count == 0) {
        LOG(LOG_DEBUG, "Removing duplicated channels");
        LOG(LOG_ERR, "Invalid number of channels (%u), must be in > 0", (unsigned)count);
        return 1;
    }
    if (!entries) {
        LOG(LOG_ERR, "Invalid NULL pointer");
        return 1;
    }

    /* Duplicates: the first of each frequency and kind stays. The requested channels ordered by
     * (frequency, kind, position) put each group together, first one first: n log n, where
     * comparing every pair stalled the control thread on a large request. */
    LOG(LOG_DEBUG, "Removing duplicated channels");
    std::vector<size_t> order;
    order.reserve(count);
    for (size_t i = 0; i < count; i++)
        if (entries[i].state == CHANNEL_STATE_REQUESTED)
            order.push_back(i);
    std::sort(order.begin(), order.end(), [entries](size_t a, size_t b) {
        const channel_entry &x = entries[a], &y = entries[b];
        if (x.frequency != y.frequency)
            return x.frequency < y.frequency;
        if (channel_kind(&x) != channel_kind(&y))
            return channel_kind(&x) < channel_kind(&y);
        // The position as last key makes the order complete, so the unstable std::sort still
        // leaves the earliest entry at the head of its group.
        return a < b;
    });
    size_t remaining = count;
    for (size_t k = 1; k < order.size(); k++) {
        // The previous entry may itself have just been removed, but its frequency and kind are
        // unchanged. Of three equal entries the second is removed against the first and the third
        // against the second. Bandwidth and datarates within a kind are not compared.
        const channel_entry &prev = entries[order[k - 1]];
        channel_entry &e = entries[order[k]];
        if (e.frequency == prev.frequency && channel_kind(&e) == channel_kind(&prev)) {
            e.state = CHANNEL_STATE_REMOVED;
            remaining--;
            LOG(LOG_INFO, "Duplicated channel %u, removing it", (unsigned)order[k]);
        }
    }
    LOG(LOG_DEBUG, "%u channels remains in channel list", (unsigned)remaining);
    LOG(LOG_DEBUG, "Checking %u channels from channel plan", (unsigned)count);

    // The counting runs before the sort, so when there are too many channels of a kind, the ones
    // later in the request are dropped and not the ones highest in frequency.
    unsigned single = 0, multi = 0, fsk = 0;
    for (size_t i = 0; i < count; i++) {
        channel_entry *e = &entries[i];
        if (e->state != CHANNEL_STATE_REQUESTED)
            continue;
        switch (channel_kind(e)) {
        case CHANNEL_KIND_SINGLE_SF:
            if (++single > CHANNEL_SINGLE_SF_MAX) {
                LOG(LOG_WARNING, "Channel[%u]: invalid number of mono SF channels (%u), must be in [0-%u]",
                    (unsigned)i, single, CHANNEL_SINGLE_SF_MAX);
                e->state = CHANNEL_STATE_REMOVED;
            }
            break;
        case CHANNEL_KIND_MULTI_SF:
            if (++multi > CHANNEL_MULTI_SF_MAX) {
                LOG(LOG_WARNING, "Channel[%u]: invalid number of multi SF channels (%u), must be in [0-%u]",
                    (unsigned)i, multi, CHANNEL_MULTI_SF_MAX);
                e->state = CHANNEL_STATE_REMOVED;
            }
            break;
        default:
            if (++fsk > CHANNEL_FSK_MAX) {
                LOG(LOG_WARNING, "Channel[%u]: invalid number of GFSK channels (%u), must be in [0-%u]",
                    (unsigned)i, fsk, CHANNEL_FSK_MAX);
                e->state = CHANNEL_STATE_REMOVED;
            }
            break;
        }
    }

    /* The channels still requested (at most 20 after the counts) go first, in frequency order,
     * equal frequencies keeping their order; the removed ones follow in theirs. The placement
     * below then looks at those few only. */
    LOG(LOG_DEBUG, "Sorting %u channels", (unsigned)count);
    channel_entry *requested_end = std::stable_partition(
        entries, entries + count, [](const channel_entry &e) { return e.state == CHANNEL_STATE_REQUESTED; });
    std::stable_sort(entries, requested_end,
                     [](const channel_entry &a, const channel_entry &b) { return a.frequency < b.frequency; });
    // From here on count covers just the requested entries at the front of the array; the removed
    // ones behind them stay untouched.
    count = (size_t)(requested_end - entries);

    /* First pass: the radio centres as given. */
    unsigned chain = 0;
    uint32_t span = 0;
    size_t f = count;
    unsigned multi_count = 0;
    bool single_taken = false, fsk_taken = false;
    bool placed_all = true;
    // Channels rise in frequency and the chain index only advances, so the given centres have to
    // rise as well. With centres 868.5 and 867.5 MHz, a 125 kHz channel at 867.1 moves on to radio
    // 1; one at 868.1 is then 600000 Hz too high with no radio left, and the centres get computed
    // instead.
    for (size_t k = 0; k < count; k++) {
        channel_entry *e = &entries[k];
        if (e->state != CHANNEL_STATE_REQUESTED)
            continue;
        if (f == count)
            f = k;
        channel_compute_if(e);
        if (channel_span(e->bandwidth) > span)
            span = channel_span(e->bandwidth);
        int kind = channel_kind(e);
        // A radio takes up to eight multi-SF channels, one single-SF and one GFSK. A channel over
        // that share moves to the next radio even if its frequency would fit.
        bool room = (kind == CHANNEL_KIND_MULTI_SF && multi_count < CHANNEL_MULTI_SF_PER_RADIO) ||
                    (kind == CHANNEL_KIND_SINGLE_SF && !single_taken) || (kind == CHANNEL_KIND_FSK && !fsk_taken);
        if (channel_fits(f, k, entries, list[chain].frequency, span) && room) {
            e->rf_chain = (uint8_t)chain;
        } else {
            // With no given radio this is reached at the first channel, which is how a request
            // without centres gets computed ones.
            if (chain + 1 >= CHANNEL_RADIO_COUNT || chain + 1 >= radio_count) {
                LOG(LOG_DEBUG, "No more RF chain available for channel %u", (unsigned)k);
                placed_all = false;
                break;
            }
            chain++;
            span = channel_raise_span(span, e->bandwidth);
            if (!channel_fits(k, k, entries, list[chain].frequency, span)) {
                LOG(LOG_DEBUG, "No more RF chain available for channel %u", (unsigned)k);
                placed_all = false;
                break;
            }
            e->rf_chain = (uint8_t)chain;
            // The new radio begins with this channel, so the fit check and the counts of used
            // places start over.
            f = k;
            multi_count = 0;
            single_taken = fsk_taken = false;
        }
        if (kind == CHANNEL_KIND_MULTI_SF)
            multi_count++;
        else if (kind == CHANNEL_KIND_SINGLE_SF)
            single_taken = true;
        else
            fsk_taken = true;
        list[chain].span = span;
        channel_log_placement(k, e, chain, &list[chain]);
    }
    if (f == count) /* nothing left to place */
        placed_all = true;
    if (!placed_all) {
        // Clears what the broken-off first pass assigned, so that no channel keeps a radio from
        // it.
        for (size_t k = 0; k < count; k++)
            entries[k].rf_chain = CHANNEL_RF_CHAIN_NONE;
        if (channel_compute_centres(count, entries, list) != 0)
            return 1;
    }
    // Applies to both passes, since given centres can fail this check as well as computed ones.
    if (channel_check_plan(count, entries, list) != 0)
        return 1;
    channel_log_channels(count, entries);
    channel_log_rf_chains(list);
    return 0;
}

int config_update_channels(core *c, size_t count, channel_entry *entries, size_t radio_count,
                           const uint32_t *radio_frequencies)
{
    channel_rf_chain list[CHANNEL_RF_LIST_SIZE];
    // The plan is finished before the edit begins, so a refused request leaves the clone
    // configuration as it was.
    if (config_compute_channels(count, entries, radio_count, radio_frequencies, list) != 0)
        return 1;

    return config_edit_plan(c, [&]() {
        core_config *cc = c->cloneconfig->core;
        char path[CHANNEL_PATH_SIZE];
        for (unsigned r = 0; r < CHANNEL_RADIO_COUNT; r++) {
            snprintf(path, sizeof(path), "core->cloneconfig->core->rxrf[%u].enable", r);
            // A radio without a centre is disabled and keeps its old freq_hz.
            config_update_unsigned(c, path, &cc->rxrf[r].enable, list[r].frequency != 0);
            if (list[r].frequency) {
                snprintf(path, sizeof(path), "core->cloneconfig->core->rxrf[%u].freq_hz", r);
                config_update_unsigned(c, path, &cc->rxrf[r].freq_hz, list[r].frequency);
            }
        }
        for (unsigned i = 0; i < LGW_MULTI_NB; i++) {
            // The count here is still that of the full request, but removed entries are passed
            // over by their state. The chains fill up in ascending frequency; those left over are
            // disabled and keep their old radio and offset.
            channel_entry *e = config_find_channel(CHANNEL_KIND_MULTI_SF, count, entries);
            snprintf(path, sizeof(path), "core->cloneconfig->core->rxif[%u].enable", i);
            config_update_unsigned(c, path, &cc->rxif[i].enable, e != NULL);
            if (!e)
                continue;
            snprintf(path, sizeof(path), "core->cloneconfig->core->rxif[%u].rf_chain", i);
            config_update_unsigned(c, path, &cc->rxif[i].rf_chain, e->rf_chain);
            snprintf(path, sizeof(path), "core->cloneconfig->core->rxif[%u].freq_hz", i);
            // The IF is a signed offset from the radio centre: 868100000 on a centre of 868500000
            // wraps as unsigned and becomes -400000 after the cast. The mask keeps the index
            // within the two radios.
            config_update_signed(c, path, &cc->rxif[i].freq_hz, (int32_t)(e->frequency - list[e->rf_chain & 1].frequency));
        }
        // The last two IF chains serve the single-SF and the GFSK channel. Unlike the multi-SF
        // chains they also get a bandwidth and a datarate.
        static const struct {
            int kind;
            unsigned chain;
            const char *name;
        } singles[] = {{CHANNEL_KIND_SINGLE_SF, LGW_IF_CHAIN_NB - 2, "LGW_IF_CHAIN_NB - 2"},
                       {CHANNEL_KIND_FSK, LGW_IF_CHAIN_NB - 1, "LGW_IF_CHAIN_NB - 1"}};
        for (const auto &s : singles) {
            rxif_config *rx = &cc->rxif[s.chain];
            channel_entry *e = config_find_channel(s.kind, count, entries);
            snprintf(path, sizeof(path), "core->cloneconfig->core->rxif[%s].enable", s.name);
            config_update_unsigned(c, path, &rx->enable, e != NULL);
            if (!e)
                continue;
            snprintf(path, sizeof(path), "core->cloneconfig->core->rxif[%s].rf_chain", s.name);
            config_update_unsigned(c, path, &rx->rf_chain, e->rf_chain);
            snprintf(path, sizeof(path), "core->cloneconfig->core->rxif[%s].freq_hz", s.name);
            config_update_signed(c, path, &rx->freq_hz, (int32_t)(e->frequency - list[e->rf_chain & 1].frequency));
            snprintf(path, sizeof(path), "core->cloneconfig->core->rxif[%s].bandwidth", s.name);
            config_update_unsigned(c, path, &rx->bandwidth, e->bandwidth);
            snprintf(path, sizeof(path), "core->cloneconfig->core->rxif[%s].datarate", s.name);
            // Only the first datarate is used, as these chains receive a single one; an entry
            // without any writes 0.
            config_update_unsigned(c, path, &rx->datarate, e->datarate_count ? e->datarates[0] : 0);
        }
        return 0;
    });
}
