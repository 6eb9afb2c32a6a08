/*
 * Fills a core_config from the JSON configuration, derives the values the daemon works with, and
 * checks the result against the HAL's rules. brevan_conf_new supplies a record of defaults; the
 * caller then sets nb_boards, which starts at 0 and bounds how many boards brevan_conf_parse
 * reads. Parsing descends from board to RF chains, chips and LBT, and a key that is absent leaves
 * the value already there. brevan_conf_correct then changes RSSI offsets in place and appends to
 * the TX chain table, so it must run once per parsed record. brevan_conf_check only reads, and
 * counts the enabled boards for itself.
 */
#include "brevan_conf.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "config_reader.h"
#include "hal_convert.h"
#include "hal_error.h"
#include "lbt.h"
#include "log.h"
#include "tx_packet.h"

using json = nlohmann::ordered_json;

namespace {

constexpr uint32_t DEFAULT_CHIP_FREQ_HZ = 10000000;
// The word and its size below go together: six hexadecimal digits make three bytes. Change both or
// neither.
constexpr uint64_t DEFAULT_FSK_SYNC = 0xC194C1;
constexpr uint8_t DEFAULT_FSK_SYNC_SIZE = 3;
constexpr uint8_t DEFAULT_NB_CHIP = 2;
constexpr uint8_t DEFAULT_NB_DSP = 1;
// Sixteen digits are eight bytes, the most that the 64-bit sync word can hold.
constexpr size_t FSK_SYNC_DIGITS_MAX = 16;
// Two digits per key byte. The error text in parse_aes_key spells the count out as 32 and has to
// follow any change here.
constexpr size_t AES_KEY_DIGITS = 2 * FTS_AES_KEY_SIZE;
// Added to the corrected RSSI offset of RF chain 0 to give the LBT its RSSI shift, in
// brevan_conf_correct.
constexpr int RSSI_SHIFT_BASE = 336;

// Indexed by the channel number within a chip, so the order of the names decides which channel
// each object configures.
const char *const MULTI_SF_NAMES[8] = {"chan_multiSF_0", "chan_multiSF_1", "chan_multiSF_2", "chan_multiSF_3",
                                       "chan_multiSF_4", "chan_multiSF_5", "chan_multiSF_6", "chan_multiSF_7"};
// Channel number that splits a chip's channels: those below it are the multi-SF ones, this one is
// the single LoRa channel, and those above are FSK.
constexpr size_t CHAN_STD = 8;

/* A number its member cannot hold is refused: saturated or cut, it would configure another value
 * than the one written. */
ConfigReader reader(const json &obj) { return ConfigReader(obj, "", ConfigReader::Narrowing::refuse); }

// Run before strtoul and strtoull, which would otherwise accept signs, blanks or a "0x" prefix and
// stop silently at the first bad character. An empty string is refused too.
bool all_hex(const std::string &s)
{
    // The cast matters: isxdigit is undefined for a negative char, which a byte above 127 can be.
    for (char ch : s)
        if (!isxdigit(static_cast<unsigned char>(ch)))
            return false;
    return !s.empty();
}

/* A partly hexadecimal word would configure another sync word than the one written: refused. */
int parse_fsk_sync(const ConfigReader &r, board_conf *board)
{
    const json *v = r.string("FSK_sync");
    if (v == nullptr)
        return 0;
    const std::string s = v->get<std::string>();
    LOG(LOG_DEBUG, "Value \"FSK_sync\" configured to: \"%s\"", s.c_str());
    // Whole bytes only, from one to eight. This also guarantees that strtoull below cannot
    // overflow.
    if (s.size() < 2 || s.size() > FSK_SYNC_DIGITS_MAX || s.size() % 2 != 0) {
        LOG(LOG_ERR, "Invalid format for value \"FSK_sync\": \"%s\"", s.c_str());
        return -1;
    }
    if (!all_hex(s)) {
        LOG(LOG_ERR, "Failed to parse value \"FSK_sync\": \"%s\"", s.c_str());
        return -1;
    }
    board->fsk_sync = strtoull(s.c_str(), nullptr, 16);
    // The size comes from the digits written, not from the value, so leading zeros count: "00C194"
    // gives the value 0xC194 with a size of 3 bytes.
    board->fsk_sync_size = static_cast<uint8_t>(s.size() / 2);
    return 0;
}

/* The key is a secret: no line shows its value, not even a malformed one. */
int parse_aes_key(const ConfigReader &r, board_conf *board)
{
    const json *v = r.string("aes_key");
    if (v == nullptr)
        return 0;
    const std::string s = v->get<std::string>();
    // Length and digits are checked before the first byte is stored, so a malformed key leaves the
    // previous one whole.
    if (s.size() != AES_KEY_DIGITS || !all_hex(s)) {
        LOG(LOG_ERR, "Invalid format for value \"aes_key\": 32 hexadecimal digits expected");
        return -1;
    }
    // Each byte takes two digits, first pair first: a key beginning "0A1B" gives byte 0 = 0x0A and
    // byte 1 = 0x1B.
    for (size_t i = 0; i < FTS_AES_KEY_SIZE; ++i)
        board->fts_aes_key[i] = static_cast<uint8_t>(strtoul(s.substr(2 * i, 2).c_str(), nullptr, 16));
    LOG(LOG_DEBUG, "Value \"aes_key\" configured");
    return 0;
}

/* The transmitter's limits on a gain entry: the HAL refuses the whole table for a digital gain or
 * an auxiliary DAC word it cannot set, and clips the attenuation at each send. */
bool gain_entry_usable(const ConfigReader &r, const json &obj, const tx_gain &g, size_t b, size_t j, size_t i)
{
    // The results of these range checks are not tested one by one; they are collected by refused()
    // at the end, together with any refusal from the setters the caller ran on the same reader.
    r.fits("fpga_dig_gain", g.fpga_dig_gain, 0, TX_DIG_GAIN_MAX);
    r.fits("ad9361_auxdac_word", g.ad9361_auxdac_word, 0, TX_AUXDAC_MAX);
    // An attenuation above the limit is only a warning and the entry is kept. The test on the key
    // keeps the warning to entries that wrote the value themselves.
    if (obj.contains("ad9361_atten") && g.ad9361_atten > TX_ATTEN_MAX)
        LOG(LOG_WARNING,
            "Value \"ad9361_atten\" of \"SX1301_array_conf[%zu].rf_chain_conf[%zu].tx_lut[%zu]\" is %u: the "
            "transmitter sends with at most %u",
            b, j, i, g.ad9361_atten, TX_ATTEN_MAX);
    return !r.refused();
}

// Reads the gain table of one RF chain by position: entry i of the array fills slot i. An entry
// that is not an object is skipped but still occupies its slot, and entries from
// TX_GAIN_LUT_SIZE_MAX on are ignored. The indexes b and j serve the log messages only.
int parse_tx_lut(const json &lut, size_t b, size_t j, rf_chain_conf *chain)
{
    LOG(LOG_DEBUG, "Parsing array: \"SX1301_array_conf[%zu].rf_chain_conf[%zu].tx_lut\"", b, j);
    for (size_t i = 0; i < lut.size() && i < TX_GAIN_LUT_SIZE_MAX; ++i) {
        if (!lut[i].is_object())
            continue;
        const ConfigReader r = reader(lut[i]);
        tx_gain &g = chain->tx_lut[i];
        r.set_signed("rf_power", &g.rf_power);
        r.set_unsigned("fpga_dig_gain", &g.fpga_dig_gain);
        r.set_unsigned("ad9361_atten", &g.ad9361_atten);
        r.set_unsigned("ad9361_auxdac_vref", &g.ad9361_auxdac_vref);
        r.set_unsigned("ad9361_auxdac_word", &g.ad9361_auxdac_word);
        r.set_signed("ad9361_tcomp_coeff_a", &g.ad9361_tcomp_coeff_a);
        r.set_signed("ad9361_tcomp_coeff_b", &g.ad9361_tcomp_coeff_b);
        if (!gain_entry_usable(r, lut[i], g, b, j, i)) {
            LOG(LOG_ERR, "Failed to parse \"SX1301_array_conf[%zu].rf_chain_conf[%zu].tx_lut[%zu]\"", b, j, i);
            return -1;
        }
        // The size reaches just past the last object read: with objects at 0 and 2 and a null at 1
        // it becomes 3, and slot 1 keeps what it held. It only grows, so parsing a shorter table
        // into the same record does not drop the later entries.
        if (chain->tx_lut_size < i + 1)
            chain->tx_lut_size = static_cast<uint16_t>(i + 1);
    }
    return 0;
}

// Reads the RF chains of one board by position. Most values go to the HAL's own rf_chain record,
// but the TX frequency bounds go to the separate rfchains record, which the HAL's record does not
// carry.
int parse_rf_chains(const json &chains, size_t b, brevan_board *board)
{
    LOG(LOG_DEBUG, "Parsing array: \"SX1301_array_conf[%zu].rf_chain_conf\"", b);
    for (size_t j = 0; j < chains.size() && j < HAL_RF_CHAINS; ++j) {
        if (!chains[j].is_object())
            continue;
        const ConfigReader r = reader(chains[j]);
        rf_chain_conf &c = board->board.rf_chain[j];
        r.set_bool("rx_enable", &c.rx_enable);
        r.set_bool("tx_enable", &c.tx_enable);
        r.set_double_db("antenna_gain", &c.antenna_gain);
        r.set_double_db("insertion_loss", &c.insertion_loss);
        r.set_double_db("lora_vs_gfsk_rssi_offset", &c.lora_vs_gfsk_rssi_offset);
        r.set_single_db("rssi_offset", &c.rssi_offset);
        r.set_signed("rssi_offset_coeff_a", &c.rssi_offset_coeff_a);
        r.set_signed("rssi_offset_coeff_b", &c.rssi_offset_coeff_b);
        r.set_unsigned("tx_freq_min", &board->rfchains[j].tx_freq_min);
        r.set_unsigned("tx_freq_max", &board->rfchains[j].tx_freq_max);
        const brevan_tx_range &range = board->rfchains[j];
        // The range is judged on the stored values, after both setters, so a bound that the file
        // omits counts with the value it already had.
        const char *fault = brevan_conf_tx_range_fault(range);
        if (fault != nullptr)
            LOG(LOG_ERR, "Invalid values for \"tx_freq_min\" and \"tx_freq_max\": %u and %u, %s", range.tx_freq_min,
                range.tx_freq_max, fault);
        // Setters only note a refusal; this single test after the last of them is what stops the
        // parse. The gain table is read only once the chain's own values have passed.
        if (r.refused() || fault != nullptr) {
            LOG(LOG_ERR, "Failed to parse \"SX1301_array_conf[%zu].rf_chain_conf[%zu]\"", b, j);
            return -1;
        }
        if (const json *lut = r.array("tx_lut"))
            if (parse_tx_lut(*lut, b, j, &c) != 0)
                return -1;
    }
    return 0;
}

/* "7-12": every spreading factor from 7 to 12; "9" or 9: SF9 alone. A spreading factor outside
 * 7..12 gives no mask, which the HAL would take for its default (SF7 to SF10): refused. */
int multi_sf_value(const json &v, uint32_t *mask)
{
    uint32_t m = 0;
    if (v.is_number()) {
        // Saturating first keeps the cast to int defined for numbers far outside its range, which
        // then yield no mask and are refused.
        m = sf_number_to_code(static_cast<int>(saturate_i32(v.get<double>())));
    } else {
        const std::string s = v.get<std::string>();
        int lo = 0, hi = 0, used = 0;
        // %n gives the number of characters consumed, and comparing it with the length rejects
        // trailing text. "7-12" consumes 4 of 4 and is a range; "7-12x" consumes 4 of 5 here and 1
        // of 5 in the single-number form below, so the mask stays 0 and the value is refused.
        if (sscanf(s.c_str(), "%d-%d%n", &lo, &hi, &used) == 2 && static_cast<size_t>(used) == s.size())
            m = sf_range_to_mask(lo, hi);
        else if (sscanf(s.c_str(), "%d%n", &lo, &used) == 1 && static_cast<size_t>(used) == s.size())
            m = sf_number_to_code(lo);
    }
    if (m == 0)
        return -1;
    *mask = m;
    return 0;
}

// Reads one channel of a chip; k selects which keys apply and what modrate means: a mask of
// spreading factors for the multi-SF channels, one spreading factor code for the single LoRa
// channel, a bit rate for FSK.
int parse_channel(const json &obj, size_t k, brevan_board *board, channel_conf *ch)
{
    const ConfigReader r = reader(obj);
    // A channel object without "enable" counts as enabled. A disabled one returns before its other
    // keys are read, so errors in them go unreported.
    bool enable = true;
    r.set_bool("enable", &enable);
    ch->enable = enable;
    if (!enable)
        return 0;
    // One enabled channel is what enables a board; no key does it directly. brevan_conf_correct
    // and brevan_conf_check count boards by this flag.
    board->enable = 1;
    r.set_unsigned("chan_rx_freq", &ch->freq_hz);
    if (r.refused())
        return -1;
    if (k < CHAN_STD) {
        ch->bandwidth = BW_125KHZ;
        auto it = obj.find("spread_factor");
        if (it == obj.end())
            return 0;
        // A value of the wrong type is only warned about and leaves modrate as it was, whereas a
        // number or string that gives no mask fails the parse.
        if (!it->is_number() && !it->is_string()) {
            LOG(LOG_WARNING, "Wrong data type for \"spread_factor\"");
            return 0;
        }
        if (multi_sf_value(*it, &ch->modrate) != 0) {
            LOG(LOG_ERR, "Invalid format for \"spread_factor\"");
            return -1;
        }
        r.shown("spread_factor", ch->modrate);
        return 0;
    }
    uint32_t hz = 0;
    r.set_unsigned("bandwidth", &hz);
    // The clamp stops a value above INT32_MAX from turning negative in the cast: 3000000000 is
    // passed as 2147483647. Without the key, hz is 0 and the code for 0 is stored.
    ch->bandwidth = bandwidth_hz_to_code(static_cast<int32_t>(hz > INT32_MAX ? INT32_MAX : hz));
    if (k == CHAN_STD) {
        uint32_t sf = 0;
        /* Without a value the HAL takes SF10; a value it has no code for is refused. */
        if (r.set_unsigned("spread_factor", &sf))
            r.fits("spread_factor", sf, 7, 12);
        // The cap only keeps the cast within int. A value of 4000000000 is passed on as 64, but
        // the range check above has already marked it, so the function still returns -1.
        ch->modrate = sf_number_to_code(static_cast<int>(sf > 64 ? 64 : sf));
    } else {
        r.set_unsigned("bit_rate", &ch->modrate);
    }
    return r.refused() ? -1 : 0;
}

int parse_chips(const json &chips, size_t b, brevan_board *board)
{
    LOG(LOG_DEBUG, "Parsing array: \"SX1301_array_conf[%zu].SX1301_conf\"", b);
    const size_t n = chips.size() < HAL_CHIPS ? chips.size() : HAL_CHIPS;
    // nb_chips is the number of entries read, while the HAL's nb_chip is only ever raised from its
    // default of 2. A file with one chip thus gives nb_chips 1 and nb_chip 2.
    board->nb_chips = static_cast<uint32_t>(n);
    if (board->board.nb_chip < n)
        board->board.nb_chip = static_cast<uint8_t>(n);
    for (size_t c = 0; c < n; ++c) {
        if (!chips[c].is_object())
            continue;
        const ConfigReader r = reader(chips[c]);
        brevan_chip &chip = board->chips[c];
        r.set_unsigned("chip_center_freq", &chip.chip.freq_hz);
        // The range is checked only when the key was read; otherwise the chain already in the
        // record stays and is left to chip_checkconf.
        if (r.set_unsigned("chip_rf_chain", &chip.chip.rf_chain))
            r.fits("chip_rf_chain", chip.chip.rf_chain, 0, HAL_RF_CHAINS - 1);
        if (r.refused()) {
            LOG(LOG_ERR, "Failed to parse chip");
            return -1;
        }
        for (size_t k = 0; k < HAL_IF_CHAINS; ++k) {
            const char *name = k < CHAN_STD ? MULTI_SF_NAMES[k] : k == CHAN_STD ? "chan_LoRa_std" : "chan_FSK";
            const json *obj = r.object(name);
            if (obj == nullptr)
                continue;
            LOG(LOG_DEBUG, "Parsing object: \"SX1301_array_conf[%zu].SX1301_conf[%zu].%s\"", b, c, name);
            if (parse_channel(*obj, k, board, &chip.chans[k]) != 0) {
                LOG(LOG_ERR, "Failed to parse chip object");
                LOG(LOG_ERR, "Failed to parse chip");
                return -1;
            }
        }
    }
    return 0;
}

int parse_lbt(const json &obj, size_t b, lbt_conf *lbt)
{
    LOG(LOG_DEBUG, "Parsing object: \"SX1301_array_conf[%zu].lbt_conf\"", b);
    const ConfigReader r = reader(obj);
    r.set_bool("enable", &lbt->enable);
    r.set_signed("rssi_target", &lbt->rssi_target);
    const json *channels = r.array("chan_cfg");
    if (r.refused()) {
        LOG(LOG_ERR, "Failed to parse lbt");
        return -1;
    }
    // Without a channel list, nb_channel and the channels keep the values they had.
    if (channels == nullptr)
        return 0;
    uint8_t counted = 0;
    for (size_t i = 0; i < channels->size() && i < LBT_CHANNELS_MAX; ++i) {
        if (!(*channels)[i].is_object())
            continue;
        const ConfigReader c = reader((*channels)[i]);
        lbt_chan_conf &ch = lbt->channels[i];
        const bool freq = c.set_unsigned("freq_hz", &ch.freq_hz);
        const bool scan = c.set_unsigned("scan_time_us", &ch.scan_time_us);
        const bool time = c.set_unsigned("transmit_time_ms", &ch.transmit_time_ms);
        if (c.refused()) {
            LOG(LOG_ERR, "Failed to parse lbt");
            return -1;
        }
        if (!freq || !scan || !time)
            continue;
        // Only these two scan times are accepted; another one fails the whole parse instead of
        // dropping the channel.
        if (ch.scan_time_us != LBT_SCAN_TIME_SHORT_US && ch.scan_time_us != LBT_SCAN_TIME_LONG_US) {
            LOG(LOG_ERR, "Invalid scan_time_us: %u", ch.scan_time_us);
            LOG(LOG_ERR, "Failed to parse lbt");
            return -1;
        }
        ++counted;
    }
    lbt->nb_channel = counted;
    return 0;
}

// Reads the board's own values first and tests them together, then descends into the RF chains,
// chips and LBT. It stops at the first part that fails, leaving the board partly filled, so a
// record whose parse failed should be discarded.
int parse_board(const json &obj, size_t b, brevan_board *board)
{
    LOG(LOG_DEBUG, "Parsing object: \"SX1301_array_conf[%zu]\"", b);
    const ConfigReader r = reader(obj);
    board_conf &hal = board->board;
    r.set_bool("full_duplex", &hal.full_duplex);
    r.set_bool("loramac_public", &hal.loramac_public);
    r.set_unsigned("board_rx_bw", &hal.rx_bw_hz);
    r.set_unsigned("board_rx_freq", &hal.rx_freq_hz);
    if (parse_fsk_sync(r, &hal) != 0)
        return -1;
    r.set_signed("calibration_temperature_celsius_room", &hal.room_temp_ref);
    r.set_unsigned("calibration_temperature_code_ad9361", &hal.ad9361_temp_ref);
    r.set_unsigned("dsp_stat_interval", &hal.dsp_stat_interval);
    if (r.set_unsigned("nb_dsp", &hal.nb_dsp))
        r.fits("nb_dsp", hal.nb_dsp, 0, HAL_DSPS);
    if (parse_aes_key(r, &hal) != 0)
        return -1;
    r.set_bool("fine_timestamp_decrypt_enable", &hal.fts_decrypt_enable);
    r.set_bool("fts_debug", &hal.fts_debug);
    r.set_bool("fts_match_crc_error", &hal.fts_match_crc_err);
    r.set_unsigned("fts_version", &hal.fts_version);
    if (r.refused())
        return -1;
    if (const json *chains = r.array("rf_chain_conf"))
        if (parse_rf_chains(*chains, b, board) != 0)
            return -1;
    if (const json *chips = r.array("SX1301_conf"))
        if (parse_chips(*chips, b, board) != 0)
            return -1;
    if (const json *lbt = r.object("lbt_conf"))
        if (parse_lbt(*lbt, b, &board->lbt) != 0)
            return -1;
    return 0;
}

} // namespace

// Allocates a record of defaults, to be released with brevan_conf_free; returns null when memory
// runs out. Bytes not set below stay zero, which for the TX frequency bounds means "no bound".
core_config *brevan_conf_new(void)
{
    core_config *conf = static_cast<core_config *>(calloc(1, sizeof *conf));
    if (conf == nullptr) {
        LOG(LOG_ERR, "Failed to allocate core configuration: %s", strerror(errno));
        return nullptr;
    }
    util_vector_init(&conf->files);
    for (brevan_board &b : conf->boards) {
        // Zero is a valid file descriptor, so the zeroed memory must be overwritten to mark the
        // device as not open.
        b.spi_fd = -1;
        // The HAL's defaults replace the whole structure, so they must come before the daemon's
        // own values below.
        b.board = board_conf_default();
        b.board.type = BOARD_TYPE_MASTER;
        b.board.nb_dsp = DEFAULT_NB_DSP;
        b.board.fsk_sync_size = DEFAULT_FSK_SYNC_SIZE;
        b.board.nb_chip = DEFAULT_NB_CHIP;
        b.board.fsk_sync = DEFAULT_FSK_SYNC;
        b.lbt = lbt_conf_default();
        for (brevan_chip &c : b.chips) {
            c.chip = chip_conf_default();
            c.chip.enable = true;
            c.chip.freq_hz = DEFAULT_CHIP_FREQ_HZ;
            for (channel_conf &ch : c.chans)
                ch = channel_conf_default();
        }
    }
    conf->temperature_code_limit = BREVAN_TEMPERATURE_CODE_LIMIT;
    return conf;
}

// Accepts null. It releases the file list and the record, but closes no descriptor: spi_fd must be
// closed by whoever opened it.
void brevan_conf_free(core_config *conf)
{
    if (conf == nullptr)
        return;
    util_vector_free(&conf->files);
    free(conf);
}

int brevan_conf_parse(core_config *conf, const json &root)
{
    /* The boards' list is the object of the file: of another type, no board would start, with
     * an error far from the key. */
    auto list = root.find("SX1301_array_conf");
    // A missing list is accepted here and leaves the boards as they were; brevan_conf_check is
    // what reports that no board would start.
    if (list != root.end() && !list->is_array()) {
        LOG(LOG_ERR, "Wrong data type for \"SX1301_array_conf\": an array of boards is expected");
        LOG(LOG_ERR, "Failed to parse boards configuration");
        return -1;
    }
    const ConfigReader top = reader(root);
    if (const json *boards = top.array("SX1301_array_conf")) {
        LOG(LOG_DEBUG, "Parsing array: \"SX1301_array_conf\"");
        // Boards past nb_boards are ignored without a message. The array is indexed up to
        // nb_boards, so that count must not exceed the number of boards in the record.
        for (size_t i = 0; i < boards->size() && i < conf->nb_boards; ++i) {
            const json &item = (*boards)[i];
            // Unlike the inner lists, which skip an entry that is not an object, a board of
            // another type is an error.
            if (!item.is_object() || parse_board(item, i, &conf->boards[i]) != 0) {
                LOG(LOG_ERR, "Failed to parse boards configuration");
                return -1;
            }
        }
    }
    auto gw = root.find("gateway_conf");
    if (gw != root.end() && gw->is_object()) {
        const ConfigReader r(*gw, "gateway_conf", ConfigReader::Narrowing::refuse);
        r.set_unsigned("temperature_code_limit", &conf->temperature_code_limit);
        if (r.refused()) {
            LOG(LOG_ERR, "Failed to parse gateway configuration");
            return -1;
        }
    }
    return 0;
}

void brevan_conf_correct(core_config *conf)
{
    // Counting stops at the first board that is not enabled: with boards 0, 1 and 3 enabled, the
    // count is 2 and board 3 is left out.
    conf->nb_boards_enabled = 0;
    while (conf->nb_boards_enabled < conf->nb_boards && conf->boards[conf->nb_boards_enabled].enable)
        ++conf->nb_boards_enabled;
    conf->nb_tx_chains = 0;
    for (uint32_t b = 0; b < conf->nb_boards_enabled; ++b) {
        brevan_board &board = conf->boards[b];
        for (uint8_t j = 0; j < HAL_RF_CHAINS; ++j) {
            rf_chain_conf &c = board.board.rf_chain[j];
            // Moves the antenna gain and insertion loss into the offset, before the tx_enable test
            // so that receive-only chains get it too. An offset of -100 with a gain of 3 and a
            // loss of 1 becomes -102. The result overwrites its input, so a second call would
            // apply both again.
            c.rssi_offset = static_cast<float>(static_cast<float>(c.rssi_offset - c.antenna_gain) + c.insertion_loss);
            if (!c.tx_enable)
                continue;
            // The table is filled by board, then by RF chain, without gaps. check_beacon walks the
            // boards in the same order to find the first entry.
            brevan_tx_chain &t = conf->tx_chains[conf->nb_tx_chains++];
            // Antennas are numbered two per board: RF chain 1 of board 1 is antenna 3.
            t = {board.rfchains[j].tx_freq_min, board.rfchains[j].tx_freq_max, static_cast<uint8_t>(2 * b + j),
                 static_cast<uint8_t>(b), j};
            LOG(LOG_INFO, "Using TX chain #%u: antenna=%u board=%zu rf_chain=%u freq_min=%u freq_max=%u",
                conf->nb_tx_chains - 1u, t.antenna, static_cast<size_t>(b), t.rf_chain, t.freq_min, t.freq_max);
        }
        // Uses the offset just corrected above, so it has to follow the loop. An offset of -102
        // gives 234; a fraction is cut off by the cast.
        board.lbt.rssi_shift = static_cast<uint8_t>(static_cast<int>(board.board.rf_chain[0].rssi_offset + RSSI_SHIFT_BASE));
    }
    // A limit that is too high is lowered with a warning and does not stop the daemon.
    if (conf->temperature_code_limit > BREVAN_TEMPERATURE_CODE_MAX) {
        LOG(LOG_WARNING, "Temperature code limit cannot exceed %u", BREVAN_TEMPERATURE_CODE_MAX);
        conf->temperature_code_limit = BREVAN_TEMPERATURE_CODE_MAX;
    }
}

// Returns null for a usable range, else a constant text that completes the caller's message and
// must not be freed. A bound of 0 means "not set" and is not checked, so a range may be open on
// either side.
const char *brevan_conf_tx_range_fault(const brevan_tx_range &range)
{
    if (range.tx_freq_min != 0 && range.tx_freq_max != 0 && range.tx_freq_min > range.tx_freq_max)
        return "inverted";
    for (uint32_t bound : {range.tx_freq_min, range.tx_freq_max})
        if (bound != 0 && (bound < HAL_FREQ_MIN_HZ || bound > HAL_TX_FREQ_MAX_HZ))
            return "outside the transmitter's band";
    return nullptr;
}

namespace {

// Runs the HAL's own checks on one board and stops at the first failure, logging hal_errno at
// once, before another HAL call can change it. Chips that the file did not list are checked as
// well, with their default values.
int check_board(size_t b, const brevan_board &board)
{
    if (board_checkconf(&board.board) != 0) {
        LOG(LOG_ERR, "board #%zu: Invalid board configuration: %s", b, hal_error_text(hal_errno));
        return -1;
    }
    if (lbt_checkconf(&board.lbt, board.board.rx_freq_hz, board.board.rx_bw_hz) != 0) {
        LOG(LOG_ERR, "board #%zu: Invalid LBT configuration: %s", b, hal_error_text(hal_errno));
        return -1;
    }
    for (size_t c = 0; c < HAL_CHIPS; ++c) {
        const brevan_chip &chip = board.chips[c];
        if (chip_checkconf(&chip.chip) != 0) {
            LOG(LOG_ERR, "board #%zu: Invalid configuration of chip %zu: %s", b, c, hal_error_text(hal_errno));
            return -1;
        }
        for (size_t i = 0; i < HAL_IF_CHAINS; ++i) {
            // Channel ids advance by 16 per chip: channel 3 of chip 1 is 19.
            const size_t id = 16 * c + i;
            if (channel_checkconf(&board.board, &chip.chip, id, &chip.chans[i]) != 0) {
                LOG(LOG_ERR, "board #%zu: Invalid configuration of channel %zu (%u Hz): %s", b, id,
                    chip.chans[i].freq_hz, hal_error_text(hal_errno));
                return -1;
            }
        }
    }
    return 0;
}

/* Beacons leave on the first chain that transmits (the first entry of the TX chain table). */
int check_beacon(const core_config *conf, uint32_t enabled, const beacon_config *beacon)
{
    // Besides skipping disabled beacons, this ensures that frequencies is at least 1, which the
    // subtraction below depends on.
    if (beacon == nullptr || !beacon->enable || beacon->period == 0 || beacon->frequencies == 0)
        return 0;
    for (uint32_t b = 0; b < enabled; ++b)
        for (size_t j = 0; j < HAL_RF_CHAINS; ++j) {
            if (!conf->boards[b].board.rf_chain[j].tx_enable)
                continue;
            const brevan_tx_range &r = conf->boards[b].rfchains[j];
            // An open lower side falls back to the transmitter's lowest frequency; an open upper
            // side accepts any 32-bit frequency.
            const uint64_t low = r.tx_freq_min != 0 ? r.tx_freq_min : HAL_FREQ_MIN_HZ;
            const uint64_t high = r.tx_freq_max != 0 ? r.tx_freq_max : UINT32_MAX;
            const uint64_t first = beacon->frequency;
            // Computed in 64 bits so that a large step cannot wrap back into the range. Eight
            // frequencies from 923300000 Hz in steps of 600000 Hz end at 927500000 Hz.
            const uint64_t last = first + static_cast<uint64_t>(beacon->frequencies - 1) * beacon->frequency_step;
            // The first transmitting chain decides alone: whether its range fits or not, the
            // function returns without trying another chain.
            if (first >= low && last <= high)
                return 0;
            LOG(LOG_ERR, "Beacon frequencies %llu to %llu Hz are outside the TX range of board #%u RF chain %zu (%llu to "
                "%llu Hz)",
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(last), b, j,
                static_cast<unsigned long long>(low), static_cast<unsigned long long>(high));
            return -1;
        }
    LOG(LOG_ERR, "Beacons are enabled, but no enabled board transmits");
    return -1;
}

} // namespace

// Returns 0 when the daemon may start with this configuration, else -1 after logging the first
// fault; a null conf gives -1 without a message. A null beacon skips the beacon check.
int brevan_conf_check(const core_config *conf, const beacon_config *beacon)
{
    if (conf == nullptr)
        return -1;
    uint32_t enabled = 0;
    // Follows the same rule as brevan_conf_correct, but does not rely on its count, and also stays
    // within the boards the record holds.
    while (enabled < conf->nb_boards && enabled < BREVAN_BOARDS && conf->boards[enabled].enable)
        ++enabled;
    if (enabled == 0) {
        LOG(LOG_ERR, "No board would start: board #0 of \"SX1301_array_conf\" enables no channel");
        return -1;
    }
    // TX ranges are checked on every configured board, including those that would not start, while
    // the HAL checks below cover the enabled ones only.
    for (uint32_t b = 0; b < conf->nb_boards && b < BREVAN_BOARDS; ++b)
        for (size_t j = 0; j < HAL_RF_CHAINS; ++j) {
            const brevan_tx_range &r = conf->boards[b].rfchains[j];
            const char *fault = brevan_conf_tx_range_fault(r);
            if (fault != nullptr) {
                LOG(LOG_ERR, "board #%u: RF chain %zu: TX range %s (tx_freq_min %u, tx_freq_max %u)", b, j, fault,
                    r.tx_freq_min, r.tx_freq_max);
                return -1;
            }
        }
    for (uint32_t b = 0; b < enabled; ++b)
        if (check_board(b, conf->boards[b]) != 0)
            return -1;
    return check_beacon(conf, enabled, beacon);
}
