/*
 * Builds the record that describes the board and fills it from parsed JSON. A record starts from
 * fixed defaults, or from a calibrated copy once one was handed in. sx1301_conf_parse then lays
 * one file's values over it in place, so calling it once per file on the same record merges the
 * files in call order. The calibrated copy is file-level state with no lock here, shared by the
 * two functions at the end.
 */
#include "sx1301_conf.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "log.h"
#include "config_reader.h"
#include "loragw_hal.h"
#include "string_vector.h"

using json = nlohmann::ordered_json;


#define DEFAULT_CLKSRC 1
#define DEFAULT_TX_NOTCH_FREQ 129000

core_config *sx1301_conf_new(void)
{
    // Zeroed memory is part of the defaults: radios, channels and listen-before-talk start
    // disabled and the gain table starts with size 0.
    core_config *conf = (core_config *)calloc(1, sizeof *conf);
    if (conf == NULL) {
        LOG(LOG_ERR, "Failed to allocate core configuration: %s", strerror(errno));
        return NULL;
    }
    util_vector_init(&conf->files);
    conf->board.clksrc = DEFAULT_CLKSRC;
    // No tx_lut key sets the DAC gain, so an entry read from a file keeps the value its slot
    // already has.
    for (auto &e : conf->tx_gains.lut)
        e.dac_gain = 3;
    for (auto &rf : conf->rxrf) {
        rf.type = LGW_RADIO_TYPE_SX1257;
        rf.tx_notch_freq = DEFAULT_TX_NOTCH_FREQ;
    }
    return conf;
}

void sx1301_conf_free(core_config *conf)
{
    if (conf == NULL)
        return;
    util_vector_free(&conf->files);
    free(conf);
}

/* ---- JSON reading ---- */

namespace {

using Reader = ConfigReader;

// Rounds a width in Hz up to the narrowest code that holds it, which needs the tests in rising
// order: 100000 passes 62500 and gives BW_125KHZ. Zero and widths above 500000 give BW_UNDEFINED.
uint8_t fsk_bandwidth_code(uint32_t b)
{
    if (b == 0)
        return BW_UNDEFINED;
    if (b <= 7800)
        return BW_7K8HZ;
    if (b <= 15600)
        return BW_15K6HZ;
    if (b <= 31200)
        return BW_31K2HZ;
    if (b <= 62500)
        return BW_62K5HZ;
    if (b <= 125000)
        return BW_125KHZ;
    if (b <= 250000)
        return BW_250KHZ;
    if (b <= 500000)
        return BW_500KHZ;
    return BW_UNDEFINED;
}

void parse_if_common(const Reader &r, rxif_config *c)
{
    r.set_bool("enable", &c->enable);
    r.set_unsigned("radio", &c->rf_chain);
    r.set_signed("if", &c->freq_hz);
}

int parse_lbt(core_config *conf, const json &lbt)
{
    LOG(LOG_DEBUG, "Parsing object: \"SX1301_conf.lbt_cfg\"");
    const Reader r(lbt, "lbt_cfg");
    r.set_bool("enable", &conf->lbt.enable);
    r.set_signed("rssi_target", &conf->lbt.rssi_target);
    const json *channels = r.array("chan_cfg");
    if (channels == nullptr)
        return 0;
    LOG(LOG_DEBUG, "Parsing array: \"SX1301_conf.lbt_cfg.chan_cfg\"");
    // Counts from zero on each call, so a later file with two accepted channels sets nb_channel to
    // 2 whatever an earlier file gave. A list with none accepted leaves the earlier count.
    unsigned accepted = 0;
    for (size_t i = 0; i < channels->size() && i < LBT_CHANNEL_NB_MAX && accepted < LBT_CHANNEL_NB_MAX; i++) {
        const json &item = (*channels)[i];
        if (!item.is_object())
            continue;
        LOG(LOG_DEBUG, "Parsing object: \"SX1301_conf.lbt_cfg.chan_cfg[%zu]\"", i);
        const Reader c(item, "lbt_cfg.chan_cfg[" + std::to_string(i) + "]");
        lbt_channel_config *slot = &conf->lbt.channels[i];
        const bool has_freq = c.set_unsigned("freq_hz", &slot->freq_hz);
        const bool has_scan = c.set_unsigned("scan_time_us", &slot->scan_time_us);
        if (!has_freq || !has_scan)
            continue;
        // Only these two scan times are accepted. Another value fails the whole parse, not just
        // this channel.
        if (slot->scan_time_us != 128 && slot->scan_time_us != 5000) {
            LOG(LOG_ERR, "Invalid scan_time_us: %u", slot->scan_time_us);
            LOG(LOG_ERR, "Failed to parse LBT configuration");
            return -1;
        }
        conf->lbt.nb_channel = (uint8_t)++accepted;
    }
    return 0;
}

/* The file's gain entries over the table so far. An entry the concentrator would not take (a
 * calibration file written from an EEPROM whose table was never written holds mixer gains of 0) is
 * left out with a warning, the others close up, as when the board's own EEPROM is read; a file
 * with no entry left keeps the table it found. The daemon then starts with its default or the
 * board's table rather than not at all. */
void parse_tx_gains(core_config *conf, const Reader &top)
{
    // Works on a copy, so that a file whose entries all prove unusable leaves the record's table
    // untouched.
    tx_gain_table table = conf->tx_gains;
    bool given = false;
    for (size_t n = 0; n < TX_GAIN_LUT_SIZE_MAX; n++) {
        const std::string key = "tx_lut_" + std::to_string(n);
        const json *obj = top.object(key.c_str());
        if (obj == nullptr)
            continue;
        LOG(LOG_DEBUG, "Parsing object: \"SX1301_conf.%s\"", key.c_str());
        const Reader r(*obj, key);
        tx_gain_entry *e = &table.lut[n];
        r.set_unsigned("dig_gain", &e->dig_gain);
        r.set_unsigned("pa_gain", &e->pa_gain);
        r.set_unsigned("mix_gain", &e->mix_gain);
        r.set_signed("rf_power", &e->rf_power);
        // The size follows the highest index named: tx_lut_4 alone on an empty table gives 5, and
        // the unnamed slots below it then have to pass the usability check like the others.
        if (table.size < n + 1)
            table.size = (uint8_t)(n + 1);
        given = true;
    }
    if (!given)
        return;
    uint8_t kept = 0;
    for (size_t n = 0; n < table.size; n++) {
        const tx_gain_entry e = table.lut[n];
        if (!tx_gain_entry_usable(&e)) {
            LOG(LOG_WARNING, "Invalid TX gain entry: Skipping tx_lut_%zu (dig_gain=%u pa_gain=%u mix_gain=%u)...", n,
                e.dig_gain, e.pa_gain, e.mix_gain);
            continue;
        }
        // Compacts in place. kept never exceeds n, so no unread entry is overwritten: with four
        // entries and the second unusable, the third and fourth move to slots 1 and 2 and kept
        // ends at 3.
        table.lut[kept++] = e;
    }
    if (kept == 0) {
        LOG(LOG_WARNING, "No valid TX gain entry in \"SX1301_conf\": Keeping the TX gain table...");
        return;
    }
    // Clears the slots freed by the compaction, since a later file that names only some keys of
    // such a slot would otherwise inherit the old gains. The DAC gain is put back because no key
    // can set it.
    for (size_t n = kept; n < table.size; n++) {
        table.lut[n] = tx_gain_entry{};
        table.lut[n].dac_gain = TX_GAIN_DAC;
    }
    table.size = kept;
    conf->tx_gains = table;
}

}  // namespace

// A root without an SX1301_conf object is not an error and changes nothing. On -1 the values
// stored before the failure stay in the record, so the caller can't take it as unchanged.
int sx1301_conf_parse(core_config *conf, const json &root)
{
    if (!root.is_object())
        return 0;
    auto it = root.find("SX1301_conf");
    if (it == root.end() || !it->is_object())
        return 0;
    LOG(LOG_DEBUG, "Parsing object: \"SX1301_conf\"");
    const Reader top(*it, "");

    top.set_bool("lorawan_public", &conf->board.lorawan_public);
    top.set_double_db("antenna_gain", &conf->antenna_gain);
    top.set_double_db("insertion_loss", &conf->insertion_loss);
    top.set_double_db("lora_vs_gfsk_rssi_offset", &conf->lora_vs_gfsk_rssi_offset);
    // Gathered over the top-level, radio and sniffer objects and acted on once, so a refused value
    // in one does not stop the others from being read. Each object has its own Reader, whose
    // answer must be added in.
    bool refused = top.refused();

    if (const json *lbt = top.object("lbt_cfg")) {
        if (parse_lbt(conf, *lbt) != 0) {
            LOG(LOG_ERR, "Failed to parse SX1301 configuration");
            return -1;
        }
    }

    parse_tx_gains(conf, top);

    for (size_t n = 0; n < LGW_RF_CHAIN_NB; n++) {
        const std::string key = "radio_" + std::to_string(n);
        const json *obj = top.object(key.c_str());
        if (obj == nullptr)
            continue;
        LOG(LOG_DEBUG, "Parsing object: \"SX1301_conf.%s\"", key.c_str());
        const Reader r(*obj, key);
        rxrf_config *rf = &conf->rxrf[n];
        r.set_bool("enable", &rf->enable);
        r.set_unsigned("freq", &rf->freq_hz);
        r.set_single_db("rssi_offset", &rf->rssi_offset);
        refused = refused || r.refused();
        r.set_bool("tx_enable", &rf->tx_enable);
        r.set_unsigned("tx_freq_min", &conf->rfchains[n].tx_freq_min);
        r.set_unsigned("tx_freq_max", &conf->rfchains[n].tx_freq_max);
        r.set_unsigned("tx_notch_freq", &rf->tx_notch_freq);
    }

    if (const json *obj = top.object("sniffer")) {
        LOG(LOG_DEBUG, "Parsing object: \"SX1301_conf.sniffer\"");
        const Reader r(*obj, "sniffer");
        r.set_single_db("rssi_offset", &conf->sniffer_rssi_offset);
        refused = refused || r.refused();
    }
    if (refused) {
        LOG(LOG_ERR, "Failed to parse SX1301 configuration");
        return -1;
    }

    for (size_t n = 0; n < LGW_MULTI_NB; n++) {
        const std::string key = "chan_multiSF_" + std::to_string(n);
        const json *obj = top.object(key.c_str());
        if (obj == nullptr)
            continue;
        LOG(LOG_DEBUG, "Parsing object: \"SX1301_conf.%s\"", key.c_str());
        parse_if_common(Reader(*obj, key), &conf->rxif[n]);
    }

    if (const json *obj = top.object("chan_Lora_std")) {
        LOG(LOG_DEBUG, "Parsing object: \"SX1301_conf.chan_Lora_std\"");
        const Reader r(*obj, "chan_Lora_std");
        // The two single channels have fixed slots, 8 for LoRa and 9 for FSK;
        // core_write_configuration names the same slots when it writes the record back.
        rxif_config *c = &conf->rxif[8];
        parse_if_common(r, c);
        /* The chip's own bandwidth and spreading factor stand for those the object does not name,
         * written out so that the record says what the chain receives (and a commit writes it);
         * a value that names none of them is one the chip would not take, said as such. */
        uint32_t bw = 0, sf = 0;
        const bool bw_given = obj->contains("bandwidth");
        const bool bw_ok = r.set_unsigned("bandwidth", &bw);
        // Three cases: a readable value is converted, a missing key selects 250 kHz without a
        // warning, and a key that is present but unreadable leaves the bandwidth as it was. The
        // spreading factor below follows the same pattern.
        if (bw_ok || !bw_given) {
            c->bandwidth = bw == 125000 ? BW_125KHZ : bw == 250000 ? BW_250KHZ : bw == 500000 ? BW_500KHZ : BW_UNDEFINED;
            if (c->bandwidth == BW_UNDEFINED) {
                if (bw_ok)
                    LOG(LOG_WARNING, "Invalid value for \"chan_Lora_std.bandwidth\": %.10g, 250000 is used",
                        obj->at("bandwidth").get<double>());
                c->bandwidth = BW_250KHZ;
            }
        }
        const bool sf_given = obj->contains("spread_factor");
        const bool sf_ok = r.set_unsigned("spread_factor", &sf);
        if (sf_ok || !sf_given) {
            // Each spreading factor has its own bit: 7 gives 2, 9 gives 8 and 12 gives 64.
            c->datarate = sf >= 7 && sf <= 12 ? 1u << (sf - 6) : DR_UNDEFINED;
            if (c->datarate == DR_UNDEFINED) {
                if (sf_ok)
                    LOG(LOG_WARNING, "Invalid value for \"chan_Lora_std.spread_factor\": %.10g, 9 is used",
                        obj->at("spread_factor").get<double>());
                c->datarate = DR_LORA_SF9;
            }
        }
        uint8_t invpol = 0;
        if (r.set_unsigned("invpol", &invpol))
            c->invert_polarity = invpol != 0;
    }

    if (const json *obj = top.object("chan_FSK")) {
        LOG(LOG_DEBUG, "Parsing object: \"SX1301_conf.chan_FSK\"");
        const Reader r(*obj, "chan_FSK");
        rxif_config *c = &conf->rxif[9];
        parse_if_common(r, c);
        r.set_unsigned("datarate", &c->datarate);
        uint32_t bw = 0, deviation = 0;
        r.set_unsigned("bandwidth", &bw);
        // Without an explicit bandwidth the width is derived from the signal: 50000 bit/s with a
        // deviation of 25000 Hz needs 50000 + 2 * 25000 = 100000 Hz, which becomes BW_125KHZ. The
        // datarate must therefore be read first; it may also come from an earlier file.
        if (r.set_unsigned("freq_deviation", &deviation) && bw == 0 && deviation != 0)
            bw = c->datarate + 2 * deviation;
        c->bandwidth = fsk_bandwidth_code(bw);
    }
    return 0;
}

/* The defaults with the board's calibration, once it was read: every configuration made after it
 * starts from them as the active one did, so that files parsed into it later (the commit's check)
 * give what a restart would read. */
static core_config calibrated_base;
// Until this is set, calibrated_base is all zeros and must not replace the defaults.
static bool calibrated_known = false;

void sx1301_conf_set_calibrated(const core_config *conf)
{
    calibrated_base = *conf;
    // Initialised, not freed: the list copied by the assignment still belongs to conf.
    util_vector_init(&calibrated_base.files);
    calibrated_known = true;
}

core_config *sx1301_conf_new_calibrated(void)
{
    core_config *conf = sx1301_conf_new();
    if (conf != NULL && calibrated_known) {
        // The new record's own list is put back after the structure copy, so that no two records
        // share the one in calibrated_base.
        string_vector files = conf->files;
        *conf = calibrated_base;
        conf->files = files;
    }
    return conf;
}
