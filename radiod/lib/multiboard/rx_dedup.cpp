/*
 * Drops the second copy of a transmission that both antennas of a board heard, working in place on
 * the caller's packet array. Ghosts are looked up in hal_boards[board].rx_past, and pairs are
 * sought within the array itself. Remembering replaces that history, so it has to come after the
 * ghost search of the same call, or the entries to compare with are gone. Both searches rest on
 * one rule: nearly equal counters and channel ids one chip apart.
 */
#include "rx_dedup.h"

#include "hal_board.h"
#include "hal_convert.h"
#include "log.h"


namespace {

constexpr unsigned IF_CHAIN_MASK = 15;

bool is_ghost(const rx_packet &p, unsigned channel, const rx_history_entry &e)
{
    // The history stores just the low byte of the datarate, so the packet's is cut the same way:
    // an FSK bit rate of 50000 (0xC350) compares as 0x50.
    return static_cast<uint8_t>(p.datarate) == e.datarate && rx_is_antenna_pair(p.count_us, channel, e.count_us, e.channel);
}

bool matches_history(const rx_history &h, const rx_packet &p, int index)
{
    const int channel = rx_first_channel(&p);
    if (channel < 0)
        return false;
    for (uint16_t k = 0; k < h.count; ++k) {
        if (is_ghost(p, static_cast<unsigned>(channel), h.entries[k])) {
            const int sf = sf_code_to_number(p.datarate);
            LOG(LOG_DEBUG, "HISTORY: found ghost packet at index %d : tmst=%u, chan=%u, SF=%d", index, p.count_us,
                static_cast<unsigned>(channel), sf);
            return true;
        }
    }
    return false;
}

/* i survives unless j is strictly better: CRC OK over CRC bad, then the higher SNR. */
bool first_survives(const rx_packet &i, float snr_i, const rx_packet &j, float snr_j)
{
    // A good CRC wins at any SNR: OK at -5 dB beats bad at 7 dB. Other mixes, such as no CRC
    // against bad, go by SNR, and a tie keeps i.
    if (i.status == STAT_CRC_OK && j.status == STAT_CRC_BAD)
        return true;
    return !(i.status == STAT_CRC_BAD && j.status == STAT_CRC_OK) && snr_i >= snr_j;
}

int only_antenna(const rx_packet &p)
{
    for (int a = 0; a < RX_ANTENNAS; ++a)
        if (p.antenna[a].received)
            return a;
    return -1;
}

} // namespace

void rx_dedup_ghosts(size_t board, rx_packet *packets, uint8_t *count)
{
    const rx_history &h = hal_boards[board].rx_past;
    uint8_t i = 0;
    /* The packet moved into a freed slot is checked against the whole history again. */
    while (i < *count) {
        if (matches_history(h, packets[i], i))
            rx_remove_packet(packets, nullptr, 0, count, i);
        else
            ++i;
    }
}

void rx_dedup_diversity(size_t board, rx_packet *packets, uint8_t *count)
{
    const hal_board &hb = hal_boards[board];
    if (hb.chips[0].rf_chain == hb.chips[1].rf_chain)
        return;
    bool gone[RX_PACKETS_MAX] = {};
    bool paired[RX_PACKETS_MAX] = {};
    const uint8_t n = *count;
    for (uint8_t i = 0; i < n; ++i) {
        const int ai = only_antenna(packets[i]);
        if (gone[i] || paired[i] || ai < 0)
            continue;
        const unsigned ci = packets[i].antenna[ai].channel;
        // The mask turns a channel id into its IF chain, 18 into 2, and the bound is tested before
        // the table is read. Packet j needs no such test: a match is 16 away and so has the same
        // IF chain.
        if ((ci & IF_CHAIN_MASK) >= DIVERSITY_TABLE_SIZE || !hb.diversity[ci & IF_CHAIN_MASK])
            continue;
        for (uint8_t j = i + 1; j < n; ++j) {
            const int aj = only_antenna(packets[j]);
            if (gone[j] || paired[j] || aj < 0 || aj == ai)
                continue;
            const unsigned cj = packets[j].antenna[aj].channel;
            if (rx_is_diversity_duplicate(&packets[i], ci, &packets[j], cj) != 1)
                continue;
            const bool keep_i = first_survives(packets[i], packets[i].antenna[ai].snr, packets[j], packets[j].antenna[aj].snr);
            rx_packet &survivor = keep_i ? packets[i] : packets[j];
            const rx_packet &other = keep_i ? packets[j] : packets[i];
            const int ao = keep_i ? aj : ai;
            /* The other packet's own antenna record: the index is the antenna, whatever the chip. */
            survivor.antenna[ao] = other.antenna[ao];
            gone[keep_i ? j : i] = true;
            // Flagging both keeps a third packet from joining the pair. Nothing moves until the
            // search is over, so the indices in gone and paired stay valid.
            paired[i] = paired[j] = true;
            break;
        }
    }
    uint8_t kept = 0;
    for (uint8_t i = 0; i < n; ++i)
        if (!gone[i]) {
            // kept never passes i, so this copy can't overwrite a packet that is still to be read.
            if (kept != i)
                packets[kept] = packets[i];
            ++kept;
        }
    *count = kept;
}

void rx_dedup_remember(size_t board, const rx_packet *packets, uint8_t count)
{
    if (count == 0)
        return;
    rx_history &h = hal_boards[board].rx_past;
    h.count = 0;
    // The bound keeps the entries inside RX_HISTORY_SIZE: 96 packets with two antennas each fill
    // exactly 192.
    for (uint8_t i = 0; i < count && i < RX_PACKETS_MAX; ++i)
        for (const antenna_info &a : packets[i].antenna)
            if (a.received)
                h.entries[h.count++] = {packets[i].count_us, static_cast<uint8_t>(packets[i].datarate), a.channel};
}
