/*
 * Matches fine timestamps to received packets and copies their time, signal levels and frequency
 * offset into the packet's antenna records. gwloc_attach walks the packets; for each one the queue
 * is searched with gwloc_cnt2ls, the matching entries are taken out and written to the antenna
 * their channel belongs to, and outdated entries are then purged. Matching needs a valid
 * hs_reference for the board, so hs_reference_update must have succeeded beforehand. Entries stay
 * in fixed slots, and the queue's count must agree with the number of slots marked used.
 */
#include "gwloc.h"

#include "board_regs.h"
#include "hal_board.h"
#include "hal_convert.h"
#include "hal_error.h"
#include "hal_time.h"
#include "log.h"
#include "rx_metadata.h"

#include <math.h>
#include <string.h>

gwloc_tmst_queue gwloc_queue;

namespace {

constexpr uint32_t LS_MASK = 0xFFFFFF;
constexpr int32_t LS_WINDOW = 16;
constexpr uint32_t LS_TICK_US = 8;
constexpr int32_t DSP_LATENCY_US = 114;
constexpr unsigned CHANNELS_PER_CHIP = 16;
constexpr int SNR_MAX = 15;
constexpr float CHANNEL_RSSI_OFFSET = 61.5f;
constexpr float FREQ_OFFSET_UNIT_HZ = 125000.0f;

// An unknown datarate gets a limit of 0, so such an entry goes at the first purge that finds its
// age above zero.
uint64_t max_age_us(uint32_t datarate)
{
    switch (datarate) {
    case DR_LORA_SF7:
        return 400000;
    case DR_LORA_SF8:
        return 650000;
    case DR_LORA_SF9:
    case DR_LORA_SF10:
        return 700000;
    case DR_LORA_SF11:
        return 1500000;
    case DR_LORA_SF12:
        return 3000000;
    default:
        LOG(LOG_ERR, "wrong modulation rate %u in %s", datarate, "gwloc_tmst_purge");
        return 0;
    }
}

// The caller must have checked that the entry is used: freeing a slot twice would make count too
// small, and from 0 it would wrap to 255 and block every enqueue.
void free_entry(gwloc_tmst_queue *q, gwloc_tmst_entry &e)
{
    e.used = false;
    e.enqueued_us = 0;
    e.age_us = 0;
    --q->count;
}

/* The antenna that a channel id of the board stands for: the RF chain of its chip. */
int channel_antenna(size_t board, unsigned channel)
{
    const hal_board &hb = hal_boards[board];
    if (hb.chips[0].rf_chain == hb.chips[1].rf_chain)
        return hb.chips[0].rf_chain < RX_ANTENNAS ? hb.chips[0].rf_chain : -1;
    // The subtraction is unsigned, so a channel below the board's first chip wraps to a huge
    // number and fails the range test. With an offset of 2, channel 37 is chip 0, while channel 5
    // yields -1.
    const unsigned chip = channel / CHANNELS_PER_CHIP - rx_chip_offset(board);
    return chip < HAL_CHIPS && hb.chips[chip].rf_chain < RX_ANTENNAS ? hb.chips[chip].rf_chain : -1;
}

void fill_antenna(size_t board, const rx_packet &p, antenna_info &a, const fine_timestamp &ts, int antenna, uint8_t t)
{
    const hal_board &hb = hal_boards[board];
    int valid = 0;
    fine_timestamp_check(ts.status, &valid);
    // An invalid status withholds only the time fields. The levels, SNR and frequency offset below
    // are still filled in, and fts_present is set either way, so readers of the time must look at
    // fts_valid.
    a.fts_valid = valid ? 1 : 0;
    if (valid) {
        memcpy(a.fts_encrypted, ts.encrypted, sizeof a.fts_encrypted);
        a.fts_ns = ts.ns;
        a.delta_alternate = ts.delta_alternate;
        a.value_a = ts.value_a;
        a.value_b = ts.value_b;
        a.fts_version = hb.conf.fts_version;
    } else {
        LOG(LOG_DEBUG, "fine timestamp (SF=%d,CH=%u,ts_lsp_ls_int=%u) has been dropped, status=0x%02X",
            sf_code_to_number(ts.datarate), ts.channel, ts.counter, ts.status);
    }
    a.fts_status = ts.status;
    a.fts_present = 1;
    const unsigned chip = a.channel / CHANNELS_PER_CHIP - rx_chip_offset(board);
    const unsigned if_chain = a.channel % CHANNELS_PER_CHIP;
    int32_t remainder = 0;
    if (chip < HAL_CHIPS && if_chain < HAL_IF_CHAINS)
        remainder = hb.channel_if_remainder[chip][if_chain] + hb.chip_if_remainder[chip];
    // An offset of 0.125 is 15625 Hz, and a remainder of -25 makes it 15600. The fraction is cut
    // toward zero before the remainder is added.
    a.freq_offset = static_cast<int16_t>(static_cast<int32_t>(truncf(ts.freq_offset * FREQ_OFFSET_UNIT_HZ)) + remainder);
    if (p.modulation == MOD_LORA) {
        // The offset and temperature correction come from the reference board, but the LoRa extra
        // from the board itself. The correction is rounded before the reading is added: -170 +
        // 61.5 + 0.2 gives -108, and a reading of 10 then gives -98 plus the extra. Other
        // modulations keep the RSSI they had.
        const size_t ref = rx_reference_board(board);
        const rf_chain_conf &rf = hal_boards[ref].conf.rf_chain[antenna];
        const float r = roundf(rf.rssi_offset + CHANNEL_RSSI_OFFSET + rssi_temperature_correction(ref, static_cast<size_t>(antenna), t));
        const float extra = static_cast<float>(hb.conf.rf_chain[antenna].lora_vs_gfsk_rssi_offset);
        a.rssi = static_cast<float>(ts.rssi_channel) + r + extra;
        a.rssi_signal = static_cast<float>(ts.rssi_signal) + r + extra;
    }
    a.std_dev = ts.std_dev;
    a.snr = static_cast<float>(ts.snr < SNR_MAX ? ts.snr : SNR_MAX);
}

/* Returns true when it found at least one timestamp for p. */
bool attach_one(size_t board, rx_packet &p, gwloc_tmst_queue *q, uint8_t t)
{
    const hal_board &hb = hal_boards[board];
    int index[GWLOC_MATCHES_MAX];
    int found = 0;
    if (gwloc_tmst_peek(board, q, &p, hb.diversity_in_use, index, &found) != 0) {
        LOG(LOG_ERR, "failed to peek fine timestamp");
        return false;
    }
    int attached = 0;
    // Dequeuing clears a slot without moving the others, so the second index stays good after the
    // first is taken.
    for (int k = 0; k < found; ++k) {
        fine_timestamp ts;
        if (gwloc_tmst_dequeue(q, static_cast<size_t>(index[k]), &ts) != 0)
            continue;
        const int antenna = channel_antenna(board, ts.channel);
        // The timestamp has already left the queue at this point, so one without an antenna is
        // lost.
        if (antenna < 0) {
            LOG(LOG_ERR, "fine timestamp for channel %u has no antenna", ts.channel);
            continue;
        }
        antenna_info &a = p.antenna[antenna];
        // A timestamp proves reception on an antenna that delivered no packet; its channel is
        // needed by fill_antenna and by the channel check in gwloc_attach.
        if (!a.received) {
            LOG(LOG_DEBUG, "No packet received on antenna %d, adding fine timestamp for channel %u", antenna, ts.channel);
            a.received = 1;
            a.channel = ts.channel;
        }
        fill_antenna(board, p, a, ts, antenna, t);
        ++attached;
    }
    // Purging comes after the match, so an entry that has just passed its age limit can still
    // serve this packet.
    gwloc_tmst_purge(q);
    return attached > 0;
}

} // namespace

// out is written only once both reads have succeeded, and valid is left to the caller.
int hs_reference_read(size_t board, hs_reference *out)
{
    if (board >= HAL_BOARDS) {
        hal_errno = HAL_ERR_BOARD_NUMBER;
        return -1;
    }
    uint8_t bytes[4 * sizeof(uint32_t)];
    if (breg_read_burst(board, BREG_HS_SNAPSHOT, bytes, sizeof bytes) != 0)
        return -1;
    uint32_t w[4];
    for (size_t i = 0; i < 4; ++i)
        w[i] = static_cast<uint32_t>(bytes[4 * i]) | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
               static_cast<uint32_t>(bytes[4 * i + 2]) << 16 | static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
    /* The running counter of chip 1: chip 0 holds its PPS latch, which gives the last second's. */
    int32_t counter = 0;
    if (chip_reg_read(board, 1, SX1301_REG_COUNTER, &counter) != 0)
        return -1;
    out->sx1301_counter = static_cast<uint32_t>(counter);
    // Only the first three words are copied; the fourth goes into ls_counter, cut to 24 bits.
    memcpy(out->words, w, sizeof out->words);
    out->ls_counter = w[3] & LS_MASK;
    return 0;
}

int hs_reference_update(size_t board)
{
    if (board >= HAL_BOARDS) {
        hal_errno = HAL_ERR_BOARD_NUMBER;
        return -1;
    }
    // The old reference is dropped first, so that a failed read makes gwloc_cnt2ls refuse matches
    // instead of using outdated counters.
    hal_boards[board].hs_ref.valid = false;
    hs_reference a = {}, b = {};
    // The later snapshot b is the one stored; a serves only for the comparison.
    if (hs_reference_read(board, &a) != 0 || hs_reference_read(board, &b) != 0)
        return -1;
    /* The low-speed counter did not move while the chip's did: b straddles a tick, read again. */
    if (a.ls_counter == b.ls_counter && a.sx1301_counter != b.sx1301_counter && hs_reference_read(board, &b) != 0)
        return -1;
    b.valid = true;
    hal_boards[board].hs_ref = b;
    return 0;
}

void gwloc_tmst_init(gwloc_tmst_queue *q)
{
    if (q != nullptr)
        memset(q, 0, sizeof *q);
}

int gwloc_tmst_is_empty(const gwloc_tmst_queue *q)
{
    // Reporting a missing queue as empty keeps gwloc_attach from searching it.
    if (q == nullptr) {
        hal_errno = HAL_ERR_NULL_POINTER;
        return 1;
    }
    return q->count == 0 ? 1 : 0;
}

int gwloc_tmst_enqueue(gwloc_tmst_queue *q, const fine_timestamp *ts)
{
    return gwloc_tmst_enqueue_at(q, ts, get_monotonic_us());
}

int gwloc_tmst_enqueue_at(gwloc_tmst_queue *q, const fine_timestamp *ts, uint64_t now_us)
{
    if (q == nullptr || ts == nullptr) {
        hal_errno = HAL_ERR_NULL_POINTER;
        return -1;
    }
    // The limit of 255 is also the largest value the uint8_t count can hold, so a longer queue
    // needs a wider count.
    if (q->count >= GWLOC_QUEUE_SIZE) {
        LOG(LOG_ERR, "%s: queue is full", "gwloc_tmst_enqueue");
        return -1;
    }
    // The first free slot is taken, so slot order is not arrival order once entries have been
    // removed.
    for (gwloc_tmst_entry &e : q->entries) {
        if (!e.used) {
            e.ts = *ts;
            e.enqueued_us = now_us;
            e.age_us = 0;
            e.used = true;
            ++q->count;
            return 0;
        }
    }
    return -1; /* unreachable while count is kept */
}

int gwloc_tmst_dequeue(gwloc_tmst_queue *q, size_t k, fine_timestamp *out)
{
    if (q == nullptr || out == nullptr) {
        hal_errno = HAL_ERR_NULL_POINTER;
        return -1;
    }
    if (k >= GWLOC_QUEUE_SIZE) {
        LOG(LOG_ERR, "%s: invalid parameter", "gwloc_tmst_dequeue");
        return -1;
    }
    // An unused slot is refused even when other entries wait, which keeps free_entry from counting
    // it twice.
    if (q->count == 0 || !q->entries[k].used) {
        LOG(LOG_ERR, "%s: cannot dequeue packet, queue is empty", "gwloc_tmst_dequeue");
        return -1;
    }
    *out = q->entries[k].ts;
    free_entry(q, q->entries[k]);
    return 0;
}

int gwloc_tmst_peek(size_t board, const gwloc_tmst_queue *q, const rx_packet *p, bool diversity,
                    int index[GWLOC_MATCHES_MAX], int *found)
{
    if (q == nullptr || p == nullptr || index == nullptr || found == nullptr) {
        hal_errno = HAL_ERR_NULL_POINTER;
        return -1;
    }
    index[0] = -1;
    *found = 0;
    if (q->count == 0) {
        LOG(LOG_DEBUG, "%s: cannot peek packet, queue is empty", "gwloc_tmst_peek");
        return 0;
    }
    for (int k = 0; k < GWLOC_QUEUE_SIZE; ++k) {
        if (!q->entries[k].used || gwloc_cnt2ls(board, p, &q->entries[k].ts, diversity) != 1)
            continue;
        // A third match is only logged and stays queued. index[1] is written only for a second
        // match, so callers must go by *found.
        if (*found == GWLOC_MATCHES_MAX) {
            LOG(LOG_WARNING, "more than %d fine timestamps have been found", GWLOC_MATCHES_MAX);
            break;
        }
        index[(*found)++] = k;
    }
    return 0;
}

int gwloc_cnt2ls(size_t board, const rx_packet *p, const fine_timestamp *ts, bool diversity)
{
    if (p == nullptr || ts == nullptr) {
        hal_errno = HAL_ERR_NULL_POINTER;
        return 0;
    }
    /* The queue serves every board: a timestamp of another board never names this packet. */
    if (ts->board != board || board >= HAL_BOARDS)
        return 0;
    const int channel = rx_first_channel(p);
    if (channel < 0)
        return 0;
    // With diversity, a packet on channel 5 also takes a timestamp from channel 21, the same
    // position on the neighbouring chip.
    if (ts->channel != channel) {
        const int d = static_cast<int>(ts->channel) - channel;
        if (!diversity || (d != static_cast<int>(CHANNELS_PER_CHIP) && d != -static_cast<int>(CHANNELS_PER_CHIP)))
            return 0;
    }
    if (ts->datarate != p->datarate)
        return 0;
    double header = 0.0;
    double payload = 0.0;
    rx_time_on_air(p, nullptr, &header, &payload);
    const hs_reference &ref = hal_boards[board].hs_ref;
    // This test comes after the cheaper ones, so the error is logged only for a timestamp that
    // otherwise fits. Returning 0 leaves that entry in the queue.
    if (!ref.valid) {
        LOG(LOG_ERR, "%s: invalid high speed time reference", "gwloc_cnt2ls");
        hal_errno = HAL_ERR_UNSPECIFIED;
        return 0;
    }
    const uint32_t on_air_us = static_cast<uint32_t>(static_cast<int64_t>(trunc((header + payload) * 1000.0)));
    // offset is the chip time at which the low-speed counter stood at 0. With a reference of
    // 1000000 us and 50000 ticks it is 600000. A packet at 1200000 us with 50114 us on air then
    // gives 114 - 50114 + 1200000 - 600000 = 550000 us, or tick 68750, and timestamps from 68735
    // to 68765 match. Wrapping at 32 bits does no harm, because 2^32 us is a whole number of
    // 24-bit counter turns.
    const uint32_t offset = ref.sx1301_counter - LS_TICK_US * ref.ls_counter;
    const uint32_t ls = ((static_cast<uint32_t>(DSP_LATENCY_US) - on_air_us + p->count_us - offset) / LS_TICK_US) & LS_MASK;
    /* Both counters are 24-bit: the distance is taken around their wrap. */
    uint32_t d = (ls - ts->counter) & LS_MASK;
    // Bit 23 is the sign: tick 0xFFFFFE against timestamp 2 gives 0xFFFFFC, which is -4.
    int32_t diff = d & 0x800000 ? static_cast<int32_t>(d) - static_cast<int32_t>(LS_MASK + 1) : static_cast<int32_t>(d);
    return diff > -LS_WINDOW && diff < LS_WINDOW ? 1 : 0;
}

int gwloc_tmst_purge(gwloc_tmst_queue *q) { return gwloc_tmst_purge_at(q, get_monotonic_us()); }

int gwloc_tmst_purge_at(gwloc_tmst_queue *q, uint64_t now_us)
{
    if (q == nullptr) {
        hal_errno = HAL_ERR_NULL_POINTER;
        return -1;
    }
    if (q->count == 0)
        return 0;
    int purged = 0;
    for (gwloc_tmst_entry &e : q->entries) {
        if (!e.used)
            continue;
        // A time before the enqueue counts as age 0; the unsigned difference would be huge and
        // purge a fresh entry. The limit itself is still allowed: an SF7 entry stays at 400000 us
        // and goes at 400001.
        const uint64_t age = now_us >= e.enqueued_us ? now_us - e.enqueued_us : 0;
        if (age > max_age_us(e.ts.datarate)) {
            free_entry(q, e);
            ++purged;
        } else {
            e.age_us = age;
        }
    }
    LOG(LOG_DEBUG, "purged %d timestamps from queue, remains %d", purged, q->count);
    return purged;
}

void gwloc_attach(size_t board, rx_packet *packets, uint8_t *count, gwloc_tmst_queue *q, uint8_t t)
{
    const hal_board &hb = hal_boards[board];
    uint8_t i = 0;
    while (i < *count) {
        rx_packet &p = packets[i];
        // The queue is tested again for each packet, since earlier ones may have emptied it.
        if (gwloc_tmst_is_empty(q)) {
            LOG(LOG_DEBUG, "No fine timestamp available for matching");
        } else if (p.status != STAT_CRC_OK && !hb.conf.fts_match_crc_err) {
            LOG(LOG_DEBUG, "Skip fine timestamp matching for packet with CRC error");
        } else if (!attach_one(board, p, q, t) && p.status == STAT_CRC_OK) {
            LOG(LOG_DEBUG, "no fine timestamp found for this packet count_us=%u (crc:%d)", p.count_us, 1);
        }
        // This check also covers packets that got no timestamp. It comes after matching because
        // attach_one may have just filled in the second antenna's channel. Channels 3 and 19 pass,
        // 3 and 20 do not.
        const antenna_info &a0 = p.antenna[0];
        const antenna_info &a1 = p.antenna[1];
        if (a0.received && a1.received && (a0.channel + CHANNELS_PER_CHIP != a1.channel && a1.channel + CHANNELS_PER_CHIP != a0.channel)) {
            LOG(LOG_ERR, "wrong channel information (ant0:%u, ant1:%u), dropping packet %d", a0.channel, a1.channel, i);
            // The index stays where it is: the loop relies on rx_remove_packet to move the next
            // packet into this place and lower *count.
            rx_remove_packet(packets, nullptr, 0, count, i);
            continue;
        }
        ++i;
    }
}
