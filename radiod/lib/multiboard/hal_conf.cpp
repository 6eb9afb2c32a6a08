/*
 * Checks the configuration of boards, chips, channels and TX gain tables, and stores accepted
 * values in hal_boards for the start to use. board_setconf, chip_setconf and channel_setconf first
 * run the same checks that the checkconf functions offer without storing, then refuse a running
 * board, then copy field by field and log what was taken. Order matters because later steps read
 * earlier ones: a chip is compared with the stored nb_chip, and a channel is judged against the
 * stored receive band and its chip's enable flag and centre. Refusals leave through fail, which
 * puts the code in hal_errno and returns -1.
 */
#include "hal_conf.h"

#include "board_regs.h"
#include "hal_board.h"
#include "hal_convert.h"
#include "hal_error.h"
#include "log.h"

#include <string.h>

namespace {

constexpr uint32_t MIN_FREQ_HZ = HAL_FREQ_MIN_HZ;
// Matched exactly, not as a range: 5000000 is refused although it lies between two entries.
constexpr uint32_t RX_BANDWIDTHS_HZ[] = {4000000, 7000000, 8000000, 13000000};
constexpr uint8_t FSK_SYNC_SIZE_MAX = 8;
constexpr uint8_t DIG_GAIN_MAX = TX_DIG_GAIN_MAX;
constexpr uint16_t AUXDAC_WORD_MAX = 1023;
// Reach of a chip on each side of its centre. Half the channel's bandwidth comes off it, so a 125
// kHz channel may have its centre at most 1500000 - 62500 = 1437500 Hz away.
constexpr int32_t CHIP_HALF_SPAN_HZ = 1500000;
// Used when a multi-SF channel gives modrate 0: 2 | 4 | 8 | 16 = 30, that is SF7 to SF10. SF11 and
// SF12 have to be asked for.
constexpr uint32_t DEFAULT_SF_MASK = DR_LORA_SF7 | DR_LORA_SF8 | DR_LORA_SF9 | DR_LORA_SF10;
constexpr uint32_t DEFAULT_BITRATE = 64000;
constexpr uint32_t BITRATE_MIN = HAL_FSK_BITRATE_MIN;
constexpr uint32_t BITRATE_MAX = HAL_FSK_BITRATE_MAX;
// Wider than the ten IF chains of a chip, so ids have gaps: 25 is chip 1, chain 9, while 10 to 15
// name no chain and are refused.
constexpr size_t CHANNEL_ID_STRIDE = 16;

// Lets a check set the calling thread's hal_errno and return -1 in one statement. Success does not
// clear the code, so it has a meaning only after a -1.
int fail(int code)
{
    hal_errno = code;
    return -1;
}

const char *yes_no(bool b) { return b ? "true" : "false"; }

bool rx_bandwidth_ok(uint32_t hz)
{
    for (uint32_t b : RX_BANDWIDTHS_HZ)
        if (hz == b)
            return true;
    return false;
}

// Both ends count as inside. The sums are made in signed 64 bits because a centre near the top of
// uint32_t plus half would wrap in 32 bits. A negative half admits nothing.
bool within(int64_t f, int64_t centre, int64_t half) { return f >= centre - half && f <= centre + half; }

/* What an enabled channel of an enabled chip becomes on its board, or the code of its refusal:
 * its frequency within the chip's span and the board's receive band, and its bandwidth and rate
 * of those its IF chain has. */
int channel_resolve(const board_conf &board, uint32_t chip_freq_hz, size_t ifc, const channel_conf &conf,
                    hal_channel *out)
{
    // An undefined or unknown bandwidth code gives -1 here and so h = 0, which means that the two
    // span tests then look at the centre frequency alone.
    const int32_t bw_hz = bandwidth_code_to_hz(conf.bandwidth);
    const int64_t h = bw_hz > 0 ? bw_hz / 2 : 0;
    // Tested before anything is written to out. channel_setconf relies on this:
    // HAL_ERR_IF_EXCEEDED means out is untouched, while each later refusal comes after
    // out->freq_hz was set.
    if (!within(conf.freq_hz, chip_freq_hz, CHIP_HALF_SPAN_HZ - h) ||
        !within(conf.freq_hz, board.rx_freq_hz, static_cast<int64_t>(board.rx_bw_hz / 2) - h))
        return HAL_ERR_IF_EXCEEDED;
    out->freq_hz = conf.freq_hz;
    if (ifc < 8) {
        // The multi-SF chains run at 125 kHz only, so the field may name that width or be left
        // undefined.
        if (conf.bandwidth != BW_UNDEFINED && conf.bandwidth != BW_125KHZ)
            return HAL_ERR_BANDWIDTH;
        // For these chains modrate is a mask of spreading factors, not one value: 4 listens to SF8
        // alone, 6 to SF7 and SF8.
        const uint32_t mask = conf.modrate == 0 ? DEFAULT_SF_MASK : conf.modrate;
        // 0x7E covers the six codes SF7 (2) to SF12 (64); a bit outside them refuses the channel.
        if (mask & ~0x7Eu)
            return HAL_ERR_DATARATE;
        out->sf_mask = mask;
        out->bandwidth = BW_125KHZ;
    } else if (ifc == 8) {
        const uint32_t bw = conf.bandwidth == BW_UNDEFINED ? static_cast<uint32_t>(BW_125KHZ) : conf.bandwidth;
        // Codes grow as the width shrinks, so this refuses what is narrower than 125 kHz and lets
        // 500, 250 and 125 kHz through.
        if (bw > BW_125KHZ)
            return HAL_ERR_BANDWIDTH;
        // Here modrate must be exactly one code: 16 gives SF10, but the mask 6 gives -1 and is
        // refused. Zero means SF10.
        const int sf = conf.modrate == 0 ? 10 : sf_code_to_number(conf.modrate);
        if (sf < 0)
            return HAL_ERR_DATARATE;
        out->bandwidth = bw;
        out->sf = sf;
    } else {
        const uint32_t bw = conf.bandwidth == BW_UNDEFINED ? static_cast<uint32_t>(BW_125KHZ) : conf.bandwidth;
        if (bw > BW_7K8HZ)
            return HAL_ERR_BANDWIDTH;
        // On the FSK chain modrate is the bit rate itself, with 0 standing for 64000; both limits,
        // 300 and 250000, are accepted.
        const uint32_t rate = conf.modrate == 0 ? DEFAULT_BITRATE : conf.modrate;
        if (rate < BITRATE_MIN || rate > BITRATE_MAX)
            return HAL_ERR_BITRATE;
        out->bandwidth = bw;
        out->bitrate = rate;
    }
    return HAL_OK;
}

/* The checks of a channel id and of an enabled channel's frequency, with their lines. */
int channel_id_check(size_t id, const channel_conf *conf)
{
    // With six chips the highest chip part is 5, so ids from 96 up stop here.
    if (id / CHANNEL_ID_STRIDE >= HAL_CHIPS) {
        LOG(LOG_ERR, "Invalid chip number");
        return fail(HAL_ERR_CHANNEL_NUMBER);
    }
    if (id % CHANNEL_ID_STRIDE >= HAL_IF_CHAINS) {
        LOG(LOG_ERR, "Invalid chan number");
        return fail(HAL_ERR_CHANNEL_NUMBER);
    }
    if (conf == nullptr)
        return fail(HAL_ERR_NULL_POINTER);
    // The frequency of a disabled channel is not looked at, so a default record, with frequency 0,
    // can be used to switch a channel off.
    if (conf->enable && conf->freq_hz < MIN_FREQ_HZ) {
        LOG(LOG_ERR, "Invalid chan frequency");
        return fail(HAL_ERR_CONFIGURATION);
    }
    return 0;
}

} // namespace

// A starting point, not a usable configuration: the frequency, SPI functions, bandwidth, type and
// chip count are left zero, and board_checkconf refuses the record until the caller fills them.
board_conf board_conf_default(void)
{
    board_conf c;
    memset(&c, 0, sizeof c);
    for (rf_chain_conf &chain : c.rf_chain)
        chain.rssi_offset = -202.5f;
    c.room_temp_ref = 22;
    c.ad9361_temp_ref = 77;
    c.fts_version = 1;
    return c;
}

chip_conf chip_conf_default(void) { return chip_conf{}; }

// All zero, hence disabled. If the caller only enables it and sets a frequency, modrate 0 and
// bandwidth 0 select the defaults of its IF chain in channel_resolve.
channel_conf channel_conf_default(void) { return channel_conf{}; }

int board_checkconf(const board_conf *conf)
{
    if (conf == nullptr)
        return fail(HAL_ERR_NULL_POINTER);
    // The chain stops at the first failed test, so a record with several mistakes yields one log
    // line, for the earliest of them.
    const char *refusal = nullptr;
    if (conf->rx_freq_hz < MIN_FREQ_HZ)
        refusal = "Invalid board frequency";
    else if (conf->spi_read == nullptr || conf->spi_write == nullptr)
        refusal = "Invalid board spi function pointer";
    else if (conf->fsk_sync_size > FSK_SYNC_SIZE_MAX)
        refusal = "Invalid board fsk sync size";
    else if (!rx_bandwidth_ok(conf->rx_bw_hz))
        refusal = "Invalid board bandwidth";
    else if (conf->type != BOARD_TYPE_MASTER && conf->type != BOARD_TYPE_SLAVE)
        refusal = "Invalid board type";
    else if (conf->nb_chip == 0 || conf->nb_chip > HAL_CHIPS)
        refusal = "Invalid board chip number";
    if (refusal != nullptr) {
        LOG(LOG_ERR, "%s", refusal);
        return fail(HAL_ERR_CONFIGURATION);
    }
    return 0;
}

int chip_checkconf(const chip_conf *conf)
{
    if (conf == nullptr)
        return fail(HAL_ERR_NULL_POINTER);
    if (conf->enable && conf->freq_hz < MIN_FREQ_HZ) {
        LOG(LOG_ERR, "Invalid chip frequency");
        return fail(HAL_ERR_CONFIGURATION);
    }
    return 0;
}

// Takes the candidate board and chip records instead of the stored ones, so hal_boards is neither
// read nor changed. The id is checked even for a disabled channel or one on a chip beyond nb_chip,
// which otherwise pass.
int channel_checkconf(const board_conf *board, const chip_conf *chip, size_t id, const channel_conf *conf)
{
    if (board == nullptr || chip == nullptr)
        return fail(HAL_ERR_NULL_POINTER);
    if (channel_id_check(id, conf) != 0)
        return -1;
    /* As channel_setconf: only a chip the board has, an enabled channel, an enabled chip. */
    if (id / CHANNEL_ID_STRIDE >= board->nb_chip || !conf->enable)
        return 0;
    if (!chip->enable)
        return fail(HAL_ERR_CHIP_DISABLED);
    // A scratch result: only the code of channel_resolve matters here, and the resolved values are
    // dropped.
    hal_channel resolved{};
    const int code = channel_resolve(*board, chip->freq_hz, id % CHANNEL_ID_STRIDE, *conf, &resolved);
    return code == HAL_OK ? 0 : fail(code);
}

int board_setconf(size_t board, const board_conf *conf)
{
    if (board >= HAL_BOARDS) {
        LOG(LOG_ERR, "Invalid board number");
        return fail(HAL_ERR_BOARD_NUMBER);
    }
    // The whole record is judged before a field is stored, so a refused one leaves the previous
    // configuration in place.
    if (board_checkconf(conf) != 0)
        return -1;
    hal_board &b = hal_boards[board];
    memset(b.diversity, 0, sizeof b.diversity);
    b.diversity_in_use = false;
    if (b.running)
        return fail(HAL_ERR_BOARD_RUNNING);

    board_conf &s = b.conf;
    s.spi_read = conf->spi_read;
    s.spi_write = conf->spi_write;
    s.type = conf->type;
    s.loramac_public = conf->loramac_public;
    s.full_duplex = conf->full_duplex;
    // Versions read in an earlier run are forgotten, since the board behind these SPI functions
    // may now be another.
    b.fpga_version = HAL_VERSION_UNKNOWN;
    b.dsp_version = HAL_VERSION_UNKNOWN;
    LOG(LOG_INFO, "board #%zu: Using board: type=%s loramac_public=%s full_duplex=%s", board,
        s.type == BOARD_TYPE_MASTER ? "MASTER" : "SLAVE", yes_no(s.loramac_public), yes_no(s.full_duplex));
    s.rx_freq_hz = conf->rx_freq_hz;
    s.rx_bw_hz = conf->rx_bw_hz;
    LOG(LOG_INFO, "board #%zu: Using board: rx_freq_hz=%u rx_bw_hz=%u", board, s.rx_freq_hz, s.rx_bw_hz);
    s.nb_chip = conf->nb_chip;
    s.nb_dsp = conf->nb_dsp;
    s.dsp_stat_interval = conf->dsp_stat_interval;
    LOG(LOG_INFO, "board #%zu: Using board: nb_chip=%u nb_dsp=%u dsp_stat_interval=%u", board, s.nb_chip, s.nb_dsp,
        s.dsp_stat_interval);

    // Copied by field because the gain table must not slip in unchecked: it goes through
    // txgain_setconf, which tests each entry. A refused table also leaves its code in hal_errno
    // although this function may still return 0.
    for (size_t i = 0; i < HAL_RF_CHAINS; ++i) {
        const rf_chain_conf &in = conf->rf_chain[i];
        rf_chain_conf &chain = s.rf_chain[i];
        chain.rx_enable = in.rx_enable;
        chain.tx_enable = in.tx_enable;
        chain.lora_vs_gfsk_rssi_offset = in.lora_vs_gfsk_rssi_offset;
        chain.rssi_offset = in.rssi_offset;
        chain.rssi_offset_coeff_a = in.rssi_offset_coeff_a;
        chain.rssi_offset_coeff_b = in.rssi_offset_coeff_b;
        if (chain.rx_enable)
            LOG(LOG_INFO,
                "board #%zu: Using chain #%zu: enable=true lora_vs_gfsk_rssi_offset=%f rssi_offset=%g "
                "rssi_offset_coeff_a=%i rssi_offset_coeff_b=%i tx_enable=%s",
                board, i, chain.lora_vs_gfsk_rssi_offset, static_cast<double>(chain.rssi_offset),
                chain.rssi_offset_coeff_a, chain.rssi_offset_coeff_b, yes_no(chain.tx_enable));
        else
            LOG(LOG_INFO, "board #%zu: Using chain #%zu: enable=false", board, i);
        /* A bad table costs this chain its transmissions, not the board its configuration. */
        if (in.tx_enable && in.tx_lut_size != 0 && txgain_setconf(board, i, in.tx_lut, in.tx_lut_size) != 0)
            LOG(LOG_ERR, "failed to configure TX Gain LUT for RF chain %d (%s)", static_cast<int>(i),
                hal_error_text(hal_errno));
    }

    s.room_temp_ref = conf->room_temp_ref;
    s.ad9361_temp_ref = conf->ad9361_temp_ref;
    LOG(LOG_INFO, "board #%zu: Using board: room_temp_ref=%i ad9361_temp_ref=%u", board, s.room_temp_ref,
        s.ad9361_temp_ref);
    // The key is copied only when decryption is on, and the log line shows the flag alone.
    s.fts_decrypt_enable = conf->fts_decrypt_enable;
    if (s.fts_decrypt_enable)
        memcpy(s.fts_aes_key, conf->fts_aes_key, sizeof s.fts_aes_key);
    LOG(LOG_INFO, "board #%zu: Using board: fts_decrypt_enable=%s", board, yes_no(s.fts_decrypt_enable));
    s.fts_version = conf->fts_version;
    s.fts_match_crc_err = conf->fts_match_crc_err;
    s.fts_debug = conf->fts_debug;
    LOG(LOG_INFO, "board #%zu: Using board: fts_version=%u fts_match_crc_err=%s fts_debug=%s", board, s.fts_version,
        yes_no(s.fts_match_crc_err), yes_no(s.fts_debug));
    s.fsk_sync = conf->fsk_sync;
    s.fsk_sync_size = conf->fsk_sync_size;
    // Handled apart because size 0 would need a shift by 64 bits, which is undefined for a 64-bit
    // value.
    if (s.fsk_sync_size == 0) {
        b.fsk_sync_left = 0;
        LOG(LOG_INFO, "board #%zu: Using board: fsk_sync=none", board);
    } else {
        // Moves the right-aligned word to the top: for size 3 the shift is (8 - 3) * 8 = 40, so
        // 0xC194C1 becomes 0xC194C10000000000. Bytes of fsk_sync above the given size fall off.
        const unsigned shift = (FSK_SYNC_SIZE_MAX - s.fsk_sync_size) * 8u;
        b.fsk_sync_left = shift < 64 ? s.fsk_sync << shift : 0;
        LOG(LOG_INFO, "board #%zu: Using board: fsk_sync=%llX", board, static_cast<unsigned long long>(s.fsk_sync));
    }
    // Comes last because it takes the type and SPI functions just stored. Its result is the
    // caller's result, and if it fails the new configuration stays stored.
    return board_regs_init(board, s.type, s.spi_read, s.spi_write);
}

int chip_setconf(size_t board, size_t chip, const chip_conf *conf)
{
    if (board >= HAL_BOARDS) {
        LOG(LOG_ERR, "Invalid board number");
        return fail(HAL_ERR_BOARD_NUMBER);
    }
    if (chip >= HAL_CHIPS) {
        LOG(LOG_ERR, "Invalid chip number");
        return fail(HAL_ERR_CHIP_NUMBER);
    }
    if (chip_checkconf(conf) != 0)
        return -1;
    hal_board &b = hal_boards[board];
    if (b.running)
        return fail(HAL_ERR_BOARD_RUNNING);
    hal_chip &c = b.chips[chip];
    // Stored before the nb_chip test, so the flag and RF chain are kept even for a chip the board
    // does not have. Such a chip returns 0, which lets a caller loop over HAL_CHIPS without
    // knowing the count.
    c.enable = conf->enable;
    c.rf_chain = conf->rf_chain;
    if (chip >= b.conf.nb_chip)
        return 0;
    if (!c.enable) {
        LOG(LOG_INFO, "board #%zu: Using chip #%zu: enable=false", board, chip);
        return 0;
    }
    // Reached only for an enabled chip; a disabled one keeps its earlier frequency.
    c.freq_hz = conf->freq_hz;
    LOG(LOG_INFO, "board #%zu: Using chip #%zu: enable=true rf_chain=%u freq_hz=%u", board, chip, c.rf_chain,
        c.freq_hz);
    return 0;
}

int channel_setconf(size_t board, size_t id, const channel_conf *conf)
{
    const size_t chip = id / CHANNEL_ID_STRIDE, ifc = id % CHANNEL_ID_STRIDE;
    if (board >= HAL_BOARDS) {
        LOG(LOG_ERR, "Invalid board number");
        return fail(HAL_ERR_BOARD_NUMBER);
    }
    if (channel_id_check(id, conf) != 0)
        return -1;
    hal_board &b = hal_boards[board];
    if (b.running)
        return fail(HAL_ERR_BOARD_RUNNING);
    hal_channel &ch = b.channels[chip][ifc];
    ch.enable = conf->enable;
    if (chip >= b.conf.nb_chip)
        return 0;
    if (!ch.enable) {
        LOG(LOG_INFO, "board #%zu: chip #%zu: Using channel#%zu: enable=false", board, chip, ifc);
        return 0;
    }
    // Reads what chip_setconf stored, so a channel configured before its chip is enabled is
    // refused.
    if (!b.chips[chip].enable)
        return fail(HAL_ERR_CHIP_DISABLED);
    /* A refused channel keeps what it had, its new frequency aside, as before the split. */
    hal_channel resolved = ch;
    const int code = channel_resolve(b.conf, b.chips[chip].freq_hz, ifc, *conf, &resolved);
    // In this case channel_resolve set no frequency; for other refusals the new one is valid and
    // is stored below before the code is returned.
    if (code == HAL_ERR_IF_EXCEEDED)
        return fail(code);
    ch.freq_hz = resolved.freq_hz;
    if (code != HAL_OK)
        return fail(code);
    // resolved began as a copy of ch, so this keeps the enable flag and the fields that belong to
    // other kinds of IF chain.
    ch = resolved;
    if (ifc < 8)
        LOG(LOG_INFO, "board #%zu: chip #%zu: Using channel#%zu: enable=true type=MULTI freq_hz=%u bw=125000 sf=%u-%u",
            board, chip, ifc, ch.freq_hz, static_cast<unsigned>(sf_mask_min(ch.sf_mask)),
            static_cast<unsigned>(sf_mask_max(ch.sf_mask)));
    else if (ifc == 8)
        LOG(LOG_INFO, "board #%zu: chip #%zu: Using channel#%zu: enable=true type=STD   freq_hz=%u bw=%lu sf=%u", board,
            chip, ifc, ch.freq_hz, static_cast<unsigned long>(bandwidth_code_to_hz(ch.bandwidth)),
            static_cast<unsigned>(ch.sf));
    else
        LOG(LOG_INFO, "board #%zu: chip #%zu: Using channel#%zu: enable=true type=FSK   freq_hz=%u bw=%lu br=%u", board,
            chip, ifc, ch.freq_hz, static_cast<unsigned long>(bandwidth_code_to_hz(ch.bandwidth)), ch.bitrate);
    return 0;
}

// Replaces a chain's gain table entry by entry, checking each as it goes. If entry 5 is bad,
// entries 0 to 4 are already overwritten, but the size becomes 0 and hides them; the old table is
// not restored.
int txgain_setconf(size_t board, size_t chain, const tx_gain *lut, size_t size)
{
    if (board >= HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    if (lut == nullptr)
        return fail(HAL_ERR_NULL_POINTER);
    // The upper bound protects tx_lut, which has room for 360 entries, and makes the later cast to
    // uint16_t lossless.
    if (size < 1 || size > TX_GAIN_LUT_SIZE_MAX) {
        LOG(LOG_ERR, "config size at %zu for %u max", size, TX_GAIN_LUT_SIZE_MAX);
        return fail(HAL_ERR_TX_GAIN_LUT);
    }
    if (chain >= HAL_RF_CHAINS)
        return fail(HAL_ERR_RF_CHAIN_NUMBER);
    rf_chain_conf &s = hal_boards[board].conf.rf_chain[chain];
    s.tx_lut_size = static_cast<uint16_t>(size);
    LOG(LOG_DEBUG, "config size: %zu", size);
    for (size_t i = 0; i < size; ++i) {
        const tx_gain &g = lut[i];
        // Both fields are unsigned, so only upper limits need a test: a digital gain of 13 or a
        // word of 1023 passes, 14 or 1024 does not. If both are wrong, the gain is the one logged.
        const bool dig_bad = g.fpga_dig_gain > DIG_GAIN_MAX;
        if (dig_bad || g.ad9361_auxdac_word > AUXDAC_WORD_MAX) {
            if (dig_bad)
                LOG(LOG_ERR, "dig_gain at %u for %u max", g.fpga_dig_gain, DIG_GAIN_MAX);
            else
                LOG(LOG_ERR, "aux_dac at %u for %u max", g.ad9361_auxdac_word, AUXDAC_WORD_MAX);
            /* The entries from here on are not this table's: a send would pick one of them (an
             * attenuation of 0 is the transceiver's full power), so the chain keeps no table. */
            s.tx_lut_size = 0;
            return fail(HAL_ERR_TX_GAIN_LUT);
        }
        s.tx_lut[i] = g;
        LOG(LOG_INFO, "board #%zu: Using chain #%zu: lut=%-2zu atten=%-3u vref=%u word=%u a=%-3i b=%-5i dig=%u rf_power=%i",
            board, chain, i, g.ad9361_atten, g.ad9361_auxdac_vref, g.ad9361_auxdac_word, g.ad9361_tcomp_coeff_a,
            g.ad9361_tcomp_coeff_b, g.fpga_dig_gain, g.rf_power);
    }
    return 0;
}

// The caller must initialise out itself if it reads other fields, since the SPI pointers, gain
// tables and key are not handed over.
int board_getconf(size_t board, board_conf *out)
{
    if (board >= HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    if (out == nullptr)
        return fail(HAL_ERR_NULL_POINTER);
    const board_conf &s = hal_boards[board].conf;
    out->type = s.type;
    out->rx_freq_hz = s.rx_freq_hz;
    out->rx_bw_hz = s.rx_bw_hz;
    out->full_duplex = s.full_duplex;
    for (size_t i = 0; i < HAL_RF_CHAINS; ++i) {
        out->rf_chain[i].rx_enable = s.rf_chain[i].rx_enable;
        out->rf_chain[i].tx_enable = s.rf_chain[i].tx_enable;
    }
    out->fts_decrypt_enable = s.fts_decrypt_enable;
    out->nb_chip = s.nb_chip;
    out->nb_dsp = s.nb_dsp;
    return 0;
}
