/*
 * Keeps each board's listen-before-talk settings in hal_boards and decides, shortly before a
 * transmission, whether its channel was free recently enough. lbt_setconf stores the settings
 * while the board is stopped, lbt_setup programs them relative to the receive centre and lbt_start
 * switches the engine on. lbt_is_channel_free works out the packet's start count, sleeps until
 * just before it and compares the engine's count for the matching channel with that channel's
 * transmit window. There, 0 means that a decision was reached, a refusal included, and -1 that an
 * argument or a register access failed.
 */
#include "lbt.h"

#include "board_regs.h"
#include "hal_board.h"
#include "hal_conf.h"
#include "hal_convert.h"
#include "hal_error.h"
#include "hal_time.h"
#include "concentrator.h"
#include "log.h"

namespace {

constexpr int REG_IF_FIRST = 292;
constexpr int REG_NB_CHANNELS = 308;
constexpr int REG_LONG_SCAN_MASK = 312;
constexpr int REG_RSSI_THRESHOLD = 313;
constexpr int REG_CHANNEL_SELECT = 316;
constexpr int REG_FREE_SINCE = 317;
/* The check reads the engine this long before the start, and no sooner than a second ahead. */
constexpr uint32_t CHECK_LEAD_US = 10000;
constexpr uint32_t CHECK_AHEAD_MAX_US = 990000;
constexpr uint32_t CHANNEL_TOLERANCE_HZ = 10000;
constexpr uint32_t PAIR_SPACING_HZ = 200000;

struct reg_value {
    int index;
    int32_t value;
};
/* The engine's fixed settings. */
constexpr reg_value ENGINE_DEFAULTS[] = {{288, 15}, {289, 0}, {290, 13}, {291, 0}, {314, 500},
                                         {315, 10}, {310, 13}, {311, 500}};

int fail(int code)
{
    hal_errno = code;
    return -1;
}

} // namespace

lbt_conf lbt_conf_default(void) { return lbt_conf{}; }

const lbt_conf *lbt_get_conf(size_t board) { return board < HAL_BOARDS ? &hal_boards[board].lbt : nullptr; }

bool lbt_is_enabled(size_t board) { return board < HAL_BOARDS && hal_boards[board].lbt.enable; }

int lbt_copy_conf(size_t board, const lbt_conf *conf)
{
    // Expects a board below HAL_BOARDS and a non-null conf, which lbt_setconf establishes before
    // it calls this.
    lbt_conf &s = hal_boards[board].lbt;
    s.enable = conf->enable;
    s.rssi_target = conf->rssi_target;
    s.rssi_shift = conf->rssi_shift;
    // The cap keeps the copy loop below inside the channel array.
    s.nb_channel = conf->nb_channel < LBT_CHANNELS_MAX ? conf->nb_channel : LBT_CHANNELS_MAX;
    // A disabled configuration leaves the previously stored channels as they were.
    if (!s.enable) {
        LOG(LOG_INFO, "board #%zu: Using lbt: enable=false", board);
        return 0;
    }
    LOG(LOG_INFO, "board #%zu: Using lbt: enable=true rssi_target=%i rssi_shift=%u", board, s.rssi_target,
        s.rssi_shift);
    for (unsigned k = 0; k < s.nb_channel; ++k) {
        s.channels[k] = conf->channels[k];
        LOG(LOG_INFO, "board #%zu: Using lbt: channel=%-2u freq_hz=%u scan_time_us=%u transmit_time_ms=%u", board, k,
            s.channels[k].freq_hz, s.channels[k].scan_time_us, s.channels[k].transmit_time_ms);
    }
    return 0;
}

int lbt_setconf(size_t board, const lbt_conf *conf)
{
    if (board >= HAL_BOARDS) {
        LOG(LOG_ERR, "Invalid board number");
        return fail(HAL_ERR_BOARD_NUMBER);
    }
    if (conf == nullptr)
        return fail(HAL_ERR_NULL_POINTER);
    if (hal_boards[board].running)
        return fail(HAL_ERR_BOARD_RUNNING);
    return lbt_copy_conf(board, conf);
}

int lbt_checkconf(const lbt_conf *conf, uint32_t rx_freq_hz, uint32_t rx_bw_hz)
{
    if (conf == nullptr)
        return fail(HAL_ERR_NULL_POINTER);
    if (!conf->enable)
        return 0;
    // Checked before the loop, which relies on the count to stay within the channel array.
    if (conf->nb_channel == 0 || conf->nb_channel > LBT_CHANNELS_MAX) {
        LOG(LOG_ERR, "LBT needs 1 to %d channels, not %u", LBT_CHANNELS_MAX, conf->nb_channel);
        return fail(HAL_ERR_CONFIGURATION);
    }
    // Band edges in 64 bits, so that the subtraction cannot wrap. Both edges are accepted: a
    // centre of 867,500,000 Hz and a width of 1,600,000 Hz admit 866,700,000 to 868,300,000 Hz.
    const int64_t low = static_cast<int64_t>(rx_freq_hz) - rx_bw_hz / 2, high = static_cast<int64_t>(rx_freq_hz) + rx_bw_hz / 2;
    for (unsigned k = 0; k < conf->nb_channel; ++k) {
        const lbt_chan_conf &ch = conf->channels[k];
        if (ch.scan_time_us != LBT_SCAN_TIME_SHORT_US && ch.scan_time_us != LBT_SCAN_TIME_LONG_US) {
            LOG(LOG_ERR, "LBT scan time %u is not supported (channel %d)", ch.scan_time_us, static_cast<int>(k));
            return fail(HAL_ERR_LBT_SCAN_TIME);
        }
        if (ch.freq_hz < low || ch.freq_hz > high) {
            LOG(LOG_ERR, "LBT channel %u at %u Hz is outside the band the board receives (%lld to %lld Hz)", k,
                ch.freq_hz, static_cast<long long>(low), static_cast<long long>(high));
            return fail(HAL_ERR_FREQ_OUT_OF_BAND);
        }
        if (ch.transmit_time_ms == 0) {
            LOG(LOG_ERR, "LBT channel %u has no transmit time", k);
            return fail(HAL_ERR_CONFIGURATION);
        }
    }
    return 0;
}

int lbt_setup(size_t board, uint32_t rx_freq_hz)
{
    if (board >= HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    const lbt_conf &c = hal_boards[board].lbt;
    for (const reg_value &r : ENGINE_DEFAULTS)
        if (breg_write(board, r.index, r.value) != 0)
            return -1;
    // The register takes the count less one: 8 channels are written as 7.
    if (breg_write(board, REG_NB_CHANNELS, c.nb_channel - 1) != 0)
        return -1;
    // Bit k stands for channel k and is set for the 5000 µs scan: long scans on channels 0 and 2
    // give 5.
    uint32_t mask = 0;
    for (unsigned k = 0; k < c.nb_channel; ++k) {
        // Centre minus channel, so a channel 300 kHz above the centre gives -300,000. Widening
        // first keeps the unsigned frequencies from wrapping.
        const int32_t offset = static_cast<int32_t>(static_cast<int64_t>(rx_freq_hz) - c.channels[k].freq_hz);
        if (breg_write(board, REG_IF_FIRST + k, if_hz_to_fpga_reg(offset, nullptr)) != 0)
            return -1;
        if (c.channels[k].scan_time_us == LBT_SCAN_TIME_LONG_US) {
            mask |= 1u << k;
        } else if (c.channels[k].scan_time_us != LBT_SCAN_TIME_SHORT_US) {
            LOG(LOG_ERR, "LBT scan time %u is not supported (channel %d)", c.channels[k].scan_time_us,
                static_cast<int>(k));
            return fail(HAL_ERR_LBT_SCAN_TIME);
        }
    }
    // The threshold is written as the sum of shift and target: a target of -80 with a shift of 127
    // becomes 47.
    if (breg_write(board, REG_LONG_SCAN_MASK, static_cast<int32_t>(mask)) != 0 || breg_write(board, 309, 65535) != 0 ||
        breg_write(board, REG_RSSI_THRESHOLD, c.rssi_shift + c.rssi_target) != 0)
        return -1;
    return 0;
}

// Writes the enable register alone; the engine then works with whatever lbt_setup programmed.
int lbt_start(size_t board) { return breg_write(board, BREG_LBT_ENABLE, 1); }

int lbt_stop(size_t board) { return breg_write(board, BREG_LBT_ENABLE, 0); }

namespace {

// Subtracts the smaller from the larger because the unsigned difference would wrap otherwise. A
// distance of exactly 10,000 Hz still matches.
bool near(uint32_t a, uint32_t b) { return (a > b ? a - b : b - a) <= CHANNEL_TOLERANCE_HZ; }

/* The channel (first of the pair at 250 kHz) the packet is sensed on, or -1. */
int lbt_channel_of(const lbt_conf &c, const tx_packet *p, bool *pair)
{
    *pair = false;
    if (p->bandwidth == BW_125KHZ) {
        for (unsigned k = 0; k < c.nb_channel; ++k)
            if (near(c.channels[k].freq_hz, p->freq_hz))
                return static_cast<int>(k);
    } else if (p->bandwidth == BW_250KHZ && c.nb_channel >= 2) {
        for (unsigned k = 0; k + 1 < c.nb_channel; ++k) {
            const uint32_t lo = c.channels[k].freq_hz, hi = c.channels[k + 1].freq_hz;
            // A 250 kHz packet needs two neighbouring list entries in ascending order, exactly 200
            // kHz apart, and is matched against their midpoint: 867,100,000 and 867,300,000 Hz
            // serve a packet at 867,200,000 Hz.
            if (hi > lo && hi - lo == PAIR_SPACING_HZ && near(lo + (hi - lo) / 2, p->freq_hz)) {
                *pair = true;
                return static_cast<int>(k);
            }
        }
    }
    return -1;
}

int lbt_free_since(size_t board, int channel, uint32_t *since)
{
    int32_t v = 0;
    // The select must come first: the second register answers for the channel selected last.
    if (breg_write(board, REG_CHANNEL_SELECT, channel) != 0 || breg_read(board, REG_FREE_SINCE, &v) != 0)
        return -1;
    *since = static_cast<uint32_t>(v);
    return 0;
}

} // namespace

int lbt_is_channel_free(size_t board, const tx_packet *packet, uint32_t delay, bool *allowed)
{
    if (packet == nullptr || allowed == nullptr)
        return fail(HAL_ERR_NULL_POINTER);
    if (board >= HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    *allowed = false;
    const lbt_conf &c = hal_boards[board].lbt;
    if (!c.enable) {
        *allowed = true;
        return 0;
    }
    // This refusal and the later ones return 0 with *allowed still false, so callers have to look
    // at both.
    if (packet->modulation != MOD_LORA) {
        LOG(LOG_ERR, "TX is not allowed for this modulation (%x)", packet->modulation);
        return 0;
    }
    uint32_t t0 = 0;
    if (concentrator_get_pps_counter(board, &t0) != 0)
        return -1;
    uint32_t start = 0;
    if (packet->tx_mode == TX_MODE_TIMESTAMPED) {
        start = packet->count_us;
    } else if (packet->tx_mode == TX_MODE_ON_PPS) {
        // One second after the last PPS is the next one; the board's start delay is added to that.
        // The sum may wrap like the 32-bit counter itself.
        start = delay + t0 + 1000000u;
    } else {
        if (packet->tx_mode == TX_MODE_IMMEDIATE)
            LOG(LOG_ERR, "tx_mode IMMEDIATE is not supported when LBT is enabled");
        return 0;
    }
    bool pair = false;
    const int k = lbt_channel_of(c, packet, &pair);
    // Milliseconds to microseconds; the largest 16-bit time, 65,535 ms, gives 65,535,000 and fits.
    const uint32_t window = k >= 0 ? c.channels[k].transmit_time_ms * 1000u : 0;
    uint32_t now = 0;
    if (concentrator_get_counter(board, &now) != 0)
        return -1;
    // One unsigned comparison refuses starts that are too near and too far. A start 300,000 µs
    // ahead waits 290,000; one only 5,000 µs ahead wraps to 4,294,962,296 and is refused, as is
    // one more than 1,000,000 µs ahead.
    const uint32_t wait = start - now - CHECK_LEAD_US;
    if (wait > CHECK_AHEAD_MAX_US) {
        LOG(LOG_ERR, "too late for LBT check, rejecting TX request (sx1301_now=%u, tx_start_time=%u, diff=%d)", now,
            start, static_cast<int32_t>(start - now));
        return 0;
    }
    wait_us(wait);
    uint32_t sensing = 0;
    // Without a matching channel sensing stays 0, which the final test refuses.
    if (k >= 0) {
        if (lbt_free_since(board, k, &sensing) != 0)
            return -1;
        uint32_t second = 0;
        if (pair) {
            if (lbt_free_since(board, k + 1, &second) != 0)
                return -1;
            // The smaller value stands for the pair, so a 0 from either channel carries through
            // and refuses the packet.
            sensing = second < sensing ? second : sensing;
        }
    }
    const double toa = tx_time_on_air(board, packet);
    const uint32_t dpacket = toa > 0.0 ? static_cast<uint32_t>(toa * 1000.0) : 0u;
    // Time from the engine's count to the end of the packet, which must stay below the window.
    // With start 2,000,000, sensing 1,700,000 and 60 ms on air, delta is 360,000 and passes a 400
    // ms window; 120 ms on air gives 420,000 and is refused.
    const uint32_t delta = start - sensing + dpacket;
    LOG(LOG_DEBUG, "lbt: T0=%u Tsensing=%u Dwindow=%u Tstart=%u Dpacket=%u Delta=%i", t0, sensing, window, start,
        dpacket, static_cast<int32_t>(delta));
    if (k >= 0 && sensing != 0 && delta < window) {
        *allowed = true;
        return 0;
    }
    LOG(LOG_ERR, "TX request rejected (LBT) - %u", packet->freq_hz);
    return 0;
}
