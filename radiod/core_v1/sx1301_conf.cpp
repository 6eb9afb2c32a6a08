/*
 * Fills a core_config in stages and hands it to the concentrator HAL. Built-in defaults come
 * first, then the EEPROM calibration, then each parsed JSON root, and a stage overwrites just the
 * members it has values for. The calibrated state is also kept in file-level statics, from which
 * core_init_configuration starts later configurations. The apply step runs the check first, then
 * corrects the RSSI offsets inside the configuration itself before calling the setters.
 * Calibration therefore has to precede parsing, and apply has to come last and once per
 * configuration.
 */
#include "sx1301_conf.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "board_eeprom.h"
#include "loragw_hal.h"
#include "utils.h"

using json = nlohmann::ordered_json;


#define DEFAULT_CLKSRC 1
#define DEFAULT_TX_NOTCH_FREQ 129000
// These two RSSI fallbacks are written by the calibration step when its offset block is blank.
// sx1301_conf_new does not use them, so an uncalibrated configuration starts with offsets of 0.
#define DEFAULT_SNIFFER_RSSI_OFFSET -4.0f
#define DEFAULT_RADIO_RSSI_OFFSET -166.0f

// Leaves a table of one usable entry. dac_gain is set on every slot, used or not, because neither
// the EEPROM decoding nor the JSON reader writes it: a slot filled later relies on the 3 placed
// here.
static void default_tx_gains(tx_gain_table *t)
{
    memset(t, 0, sizeof *t);
    for (auto &e : t->lut)
        e.dac_gain = 3;
    t->size = 1;
    t->lut[0].dig_gain = 3;
    t->lut[0].pa_gain = 1;
    t->lut[0].mix_gain = 13;
    t->lut[0].rf_power = 6;
}

// The caller owns the result and releases it with sx1301_conf_free. Members not set below stay
// zero from calloc, including tx_gains.size: the gain table counts as empty until calibration or a
// file fills it.
core_config *sx1301_conf_new(void)
{
    core_config *conf = (core_config *)calloc(1, sizeof *conf);
    if (conf == NULL) {
        LOG(LOG_ERR, "Failed to allocate core configuration: %s", strerror(errno));
        return NULL;
    }
    util_vector_init(&conf->files);
    conf->board.clksrc = DEFAULT_CLKSRC;
    for (auto &e : conf->tx_gains.lut)
        e.dac_gain = 3;
    for (auto &rf : conf->rxrf) {
        rf.type = LGW_RADIO_TYPE_SX1257;
        rf.tx_notch_freq = DEFAULT_TX_NOTCH_FREQ;
    }
    return conf;
}

// Accepts null. The file list goes before the struct that holds it.
void sx1301_conf_free(core_config *conf)
{
    if (conf == NULL)
        return;
    util_vector_free(&conf->files);
    free(conf);
}

/* A block of the EEPROM that was never written reads all 0x00 or all 0xFF. */
static bool block_valid(const uint8_t *p, size_t n)
{
    // Both flags survive only while every byte matches, so a block mixing 0x00 and 0xFF counts as
    // written. An empty block (n of 0) would leave both set and count as unwritten.
    bool all_zero = true, all_ff = true;
    for (size_t i = 0; i < n; i++) {
        all_zero = all_zero && p[i] == 0x00;
        all_ff = all_ff && p[i] == 0xFF;
    }
    return !all_zero && !all_ff;
}

// Reads an IEEE 754 single stored low byte first. Building the integer by shifts makes the result
// independent of the host's byte order, and memcpy moves the bits without breaking aliasing rules.
// Bytes 00 00 80 C0 give 0xC0800000, which is -4.0.
static float get_float(const uint8_t *p)
{
    uint32_t u = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

// The record has three independent blocks: identification in bytes 0 to 5, RSSI offsets in 16 to
// 31 and TX gains in 32 to 63. Each is tested separately, so a blank one falls back to its
// defaults without discarding the others. The identification is only logged. The caller must
// supply all 64 bytes.
int sx1301_conf_calibrate(core_config *conf, const uint8_t *e)
{
    if (!block_valid(e, 6)) {
        LOG(LOG_DEBUG, "Invalid calibration header: Skipping...");
    } else {
        LOG(LOG_DEBUG, "calib: manufacturer: \"%s\" (%u)", board_manufacturer_name(e[0]), e[0]);
        LOG(LOG_DEBUG, "calib: board: \"%s\" (%u)", board_type_name(e[1]), e[1]);
        LOG(LOG_DEBUG, "calib: hardware_version: %u", e[2]);
        LOG(LOG_DEBUG, "calib: serial_number: %02X%02X%02X", e[3], e[4], e[5]);
    }
    if (!block_valid(e + 16, 16)) {
        LOG(LOG_WARNING, "Invalid calibration offset: Setting default value...");
        conf->sniffer_rssi_offset = DEFAULT_SNIFFER_RSSI_OFFSET;
        conf->rxrf[0].rssi_offset = DEFAULT_RADIO_RSSI_OFFSET;
        conf->rxrf[1].rssi_offset = DEFAULT_RADIO_RSSI_OFFSET;
    } else {
        // The frequency appears in the log line and nowhere else; the three floats after it are
        // what the configuration takes.
        const int32_t freq = (int32_t)((uint32_t)e[16] | (uint32_t)e[17] << 8 | (uint32_t)e[18] << 16 |
                                       (uint32_t)e[19] << 24);
        const float r0 = get_float(e + 20), r1 = get_float(e + 24), sniffer = get_float(e + 28);
        LOG(LOG_DEBUG, "calib: offset: frequency=%iHz radio=[%gdB, %gdB] sniffer=%gdB", freq, r0, r1, sniffer);
        conf->rxrf[0].rssi_offset = r0;
        conf->rxrf[1].rssi_offset = r1;
        conf->sniffer_rssi_offset = sniffer;
    }
    if (!block_valid(e + 32, 32)) {
        LOG(LOG_WARNING, "Invalid calibration tx_lut: Setting default value...");
        default_tx_gains(&conf->tx_gains);
        return 0;
    }
    // n counts accepted entries and k the EEPROM slots. Skipped slots leave no gap, so the HAL
    // sees a dense table whose indices can differ from those in the EEPROM.
    uint8_t n = 0;
    for (size_t k = 0; k < TX_GAIN_LUT_SIZE_MAX; k++) {
        const uint8_t a = e[32 + 2 * k], b = e[33 + 2 * k];
        // Bit 7 is the top bit of the mix_gain field, so this accepts mix_gain 8 to 15 and drops
        // anything lower, a zeroed slot included.
        if (!(a & 0x80)) {
            LOG(LOG_WARNING, "Invalid mix_gain value: Skipping tx_lut[%02zu]...", k);
            continue;
        }
        tx_gain_entry *t = &conf->tx_gains.lut[n++];
        // One byte packs three gains: bits 0-1 dig_gain, bits 2-3 pa_gain, bits 4-7 mix_gain. For
        // example 0xD7 gives dig_gain 3, pa_gain 1 and mix_gain 13. The second byte is the power
        // as a signed value, so 0xFF means -1 dBm.
        t->dig_gain = a & 0x03;
        t->pa_gain = (a >> 2) & 0x03;
        t->mix_gain = (a >> 4) & 0x0F;
        t->rf_power = (int8_t)b;
        LOG(LOG_DEBUG, "calib: tx_lut[%02zu]: dig_gain=%u pa_gain=%u mix_gain=%02u rf_power=%idBm", k, t->dig_gain,
            t->pa_gain, t->mix_gain, t->rf_power);
    }
    conf->tx_gains.size = n;
    // A block can be written and still hold no acceptable slot; the default entry keeps the table
    // from ending up empty.
    if (n == 0) {
        LOG(LOG_WARNING, "Empty calibration tx_lut: Setting default value...");
        default_tx_gains(&conf->tx_gains);
    }
    return 0;
}

/* ---- JSON reading ---- */

namespace {

/* Number conversions of the configuration: saturating, then narrowed as each member needs. */
uint32_t to_unsigned(const json &v)
{
    const double d = v.get<double>();
    // Written as a negated comparison so that NaN, which fails every comparison, ends up at 0
    // together with negative numbers. Casting an out-of-range double to an integer is undefined in
    // C++, hence the limits on both sides.
    if (!(d > 0.0))
        return 0;
    if (d >= 4294967295.0)
        return 4294967295u;
    return (uint32_t)d;
}

// Fractions are cut toward zero: -300000.7 becomes -300000.
int32_t to_signed(const json &v)
{
    const double d = v.get<double>();
    if (isnan(d))
        return 0;
    if (d <= -2147483648.0)
        return INT32_MIN;
    if (d >= 2147483647.0)
        return INT32_MAX;
    return (int32_t)d;
}

// Typed access to one JSON object, with the path used in log messages. Every setter returns true
// only if it stored a value; an absent key or a wrong type leaves the member alone, which lets a
// later file override single keys. The object is held by reference and the returned pointers point
// into it, so the JSON tree must outlive the reader.
class Reader {
public:
    Reader(const json &obj, std::string path) : obj_(obj), path_(std::move(path)) {}

    /* The member when present with the right type; a warning when present with another. */
    const json *number(const char *key) const { return get(key, json::value_t::number_float); }
    const json *boolean(const char *key) const { return get(key, json::value_t::boolean); }
    const json *object(const char *key) const { return get(key, json::value_t::object); }
    const json *array(const char *key) const { return get(key, json::value_t::array); }

    bool set_bool(const char *key, bool *member) const
    {
        const json *v = boolean(key);
        if (v == nullptr)
            return false;
        *member = v->get<bool>();
        LOG(LOG_DEBUG, "Value \"%s\" configured to: %s", name(key).c_str(), *member ? "true" : "false");
        return true;
    }
    // Saturation happens at 32 bits, before the cast to T. With a narrower T only the low bits
    // remain, and the log shows the value as stored, not as written in the file.
    template <typename T> bool set_unsigned(const char *key, T *member) const
    {
        const json *v = number(key);
        if (v == nullptr)
            return false;
        *member = (T)to_unsigned(*v);
        shown(key, (double)*member);
        return true;
    }
    template <typename T> bool set_signed(const char *key, T *member) const
    {
        const json *v = number(key);
        if (v == nullptr)
            return false;
        *member = (T)to_signed(*v);
        shown(key, (double)*member);
        return true;
    }
    bool set_single(const char *key, float *member) const
    {
        const json *v = number(key);
        if (v == nullptr)
            return false;
        *member = (float)v->get<double>();
        shown(key, (double)*member);
        return true;
    }
    bool set_double(const char *key, double *member) const
    {
        const json *v = number(key);
        if (v == nullptr)
            return false;
        *member = v->get<double>();
        shown(key, *member);
        return true;
    }
    // Ten significant digits are enough to print any 32-bit value in full, so a frequency such as
    // 867500000 is not shortened to an exponent.
    void shown(const char *key, double value) const
    {
        LOG(LOG_DEBUG, "Value \"%s\" configured to: %.10g", name(key).c_str(), value);
    }
    std::string name(const char *key) const { return path_.empty() ? key : path_ + "." + key; }

private:
    const json *get(const char *key, json::value_t type) const
    {
        auto it = obj_.find(key);
        if (it == obj_.end())
            return nullptr;
        // number_float stands for any JSON number here: 7 is parsed as an integer and 7.0 as a
        // float, and both must be accepted. Other types need an exact match.
        const bool ok = type == json::value_t::number_float ? it->is_number() : it->type() == type;
        if (!ok) {
            LOG(LOG_WARNING, "Wrong data type for \"%s\"", name(key).c_str());
            return nullptr;
        }
        return &*it;
    }

    const json &obj_;
    std::string path_;
};

// Rounds up to the narrowest listed bandwidth that covers b: 100000 gives BW_125KHZ. Zero and
// anything above 500000 have no code and give BW_UNDEFINED.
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

// Returns -1 only for a scan time other than 128 or 5000. Values stored before that point stay in
// conf, so after a failure the configuration is partly updated.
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
    unsigned accepted = 0;
    // The bound on i protects the slot array, which is indexed by the position in the file.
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
        if (slot->scan_time_us != 128 && slot->scan_time_us != 5000) {
            LOG(LOG_ERR, "Invalid scan_time_us: %u", slot->scan_time_us);
            LOG(LOG_ERR, "Failed to parse LBT configuration");
            return -1;
        }
        conf->lbt.nb_channel = (uint8_t)++accepted;
    }
    return 0;
}

}  // namespace

// A root without an "SX1301_conf" object is not an error: it returns 0 and changes nothing. May be
// called for several files in turn on the same conf.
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
    top.set_double("antenna_gain", &conf->antenna_gain);
    top.set_double("insertion_loss", &conf->insertion_loss);
    top.set_double("lora_vs_gfsk_rssi_offset", &conf->lora_vs_gfsk_rssi_offset);

    if (const json *lbt = top.object("lbt_cfg")) {
        if (parse_lbt(conf, *lbt) != 0) {
            LOG(LOG_ERR, "Failed to parse SX1301 configuration");
            return -1;
        }
    }

    for (size_t n = 0; n < TX_GAIN_LUT_SIZE_MAX; n++) {
        const std::string key = "tx_lut_" + std::to_string(n);
        const json *obj = top.object(key.c_str());
        if (obj == nullptr)
            continue;
        LOG(LOG_DEBUG, "Parsing object: \"SX1301_conf.%s\"", key.c_str());
        const Reader r(*obj, key);
        tx_gain_entry *e = &conf->tx_gains.lut[n];
        r.set_unsigned("dig_gain", &e->dig_gain);
        r.set_unsigned("pa_gain", &e->pa_gain);
        r.set_unsigned("mix_gain", &e->mix_gain);
        r.set_signed("rf_power", &e->rf_power);
        // The size only grows, to one past the highest index named. With one calibrated entry, a
        // file naming just tx_lut_4 makes it 5, and slots 1 to 3 keep what they held; a longer
        // calibrated table keeps its length.
        if (conf->tx_gains.size < n + 1)
            conf->tx_gains.size = (uint8_t)(n + 1);
    }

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
        r.set_single("rssi_offset", &rf->rssi_offset);
        r.set_bool("tx_enable", &rf->tx_enable);
        // The TX range is stored in rfchains, apart from the receive settings in rxrf. The radio
        // type is not read from the file and keeps its default.
        r.set_unsigned("tx_freq_min", &conf->rfchains[n].tx_freq_min);
        r.set_unsigned("tx_freq_max", &conf->rfchains[n].tx_freq_max);
        r.set_unsigned("tx_notch_freq", &rf->tx_notch_freq);
    }

    if (const json *obj = top.object("sniffer")) {
        LOG(LOG_DEBUG, "Parsing object: \"SX1301_conf.sniffer\"");
        Reader(*obj, "sniffer").set_single("rssi_offset", &conf->sniffer_rssi_offset);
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
        // Slot 8 of the IF chains is the LoRa standard channel and slot 9, further down, the FSK
        // channel; the multi-SF channels fill the slots from 0.
        rxif_config *c = &conf->rxif[8];
        parse_if_common(r, c);
        uint32_t bw = 0, sf = 0;
        const bool bw_given = obj->contains("bandwidth");
        const bool bw_ok = r.set_unsigned("bandwidth", &bw);
        // Three cases: a number is translated, an absent key clears the setting to undefined, and
        // a key of the wrong type leaves the earlier value. The spreading factor below follows the
        // same pattern.
        if (bw_ok || !bw_given) {
            c->bandwidth = bw == 125000 ? BW_125KHZ : bw == 250000 ? BW_250KHZ : bw == 500000 ? BW_500KHZ : BW_UNDEFINED;
        }
        const bool sf_given = obj->contains("spread_factor");
        const bool sf_ok = r.set_unsigned("spread_factor", &sf);
        // The data rate is a one-bit mask: 7 gives 1 << 1 = 2, 10 gives 16 and 12 gives 64.
        if (sf_ok || !sf_given)
            c->datarate = sf >= 7 && sf <= 12 ? 1u << (sf - 6) : DR_UNDEFINED;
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
        // An explicit non-zero bandwidth wins over the deviation. Otherwise the occupied width is
        // estimated as data rate plus twice the deviation: 50000 and 25000 give 100000, which is
        // coded as BW_125KHZ. The data rate must therefore be read first; it may also come from an
        // earlier file.
        if (r.set_unsigned("freq_deviation", &deviation) && bw == 0 && deviation != 0)
            bw = c->datarate + 2 * deviation;
        c->bandwidth = fsk_bandwidth_code(bw);
    }
    return 0;
}

int sx1301_conf_check(const core_config *conf)
{
    return concentrator_check_configuration(&conf->lbt, &conf->tx_gains, conf->rxrf, conf->rxif);
}

/* float(float(offset - gain) + loss), each step in double precision. */
static float corrected(double offset, double gain, double loss)
{
    // Antenna gain raises the measured level and insertion loss lowers it, hence the signs: -166
    // with a gain of 3 and a loss of 0.5 becomes -168.5.
    const float step = (float)(offset - gain);
    return (float)((double)step + loss);
}

// Stops at the first setter that fails, without undoing the earlier ones. The offsets are
// rewritten in place, so a second call on the same conf would apply gain and loss again.
int sx1301_conf_apply(core_config *conf)
{
    if (concentrator_set_board(conf->board) != 0) {
        LOG(LOG_ERR, "Failed to configure board");
        return -1;
    }
    conf->sniffer_rssi_offset = corrected(conf->sniffer_rssi_offset, conf->antenna_gain, conf->insertion_loss);
    // Must follow the sniffer correction and precede concentrator_set_lbt, which receives this
    // value. The LBT offset holds whole dB, cut toward zero: -5.5 becomes -5.
    conf->lbt.rssi_offset = (int8_t)(int32_t)truncf(conf->sniffer_rssi_offset);
    if (concentrator_set_lbt(&conf->lbt) != 0) {
        LOG(LOG_ERR, "Failed to configure LBT");
        return -1;
    }
    if (concentrator_set_tx_gains(&conf->tx_gains) != 0) {
        LOG(LOG_ERR, "Failed to configure concentrator TX Gain LUT");
        return -1;
    }
    for (size_t r = 0; r < LGW_RF_CHAIN_NB; r++) {
        rxrf_config *rf = &conf->rxrf[r];
        rf->rssi_offset = corrected(rf->rssi_offset, conf->antenna_gain, conf->insertion_loss);
        rf->rssi_calib_offset = (float)conf->lora_vs_gfsk_rssi_offset;
        if (concentrator_set_rf_chain((uint8_t)r, rf) != 0) {
            LOG(LOG_ERR, "Failed to configure radio %zu", r);
            return -1;
        }
    }
    for (size_t c = 0; c < LGW_IF_CHAIN_NB; c++) {
        if (concentrator_set_if_chain((uint8_t)c, &conf->rxif[c]) != 0) {
            LOG(LOG_ERR, "Failed to configure channel %zu", c);
            return -1;
        }
    }
    return 0;
}

/* ---- The back-end's configuration hooks, called by the daemon core ---- */

/* The defaults with the board's calibration, once it was read: every configuration made after it
 * starts from them as the active one did, so that files parsed into it later (the commit's check)
 * give what a restart would read. */
static core_config calibrated_base;
// Guards the copy in core_init_configuration: until a calibration was recorded, calibrated_base is
// all zeros and would wipe out the defaults.
static bool calibrated_known = false;

core_config *core_init_configuration(void)
{
    core_config *conf = sx1301_conf_new();
    if (conf != NULL && calibrated_known) {
        // The struct assignment would replace the new configuration's own file list with the one
        // in the record, so that list is set aside and put back.
        string_vector files = conf->files;
        *conf = calibrated_base;
        conf->files = files;
    }
    return conf;
}

// Releases only the back-end's part; cfg itself stays with the caller. Clearing the pointer makes
// a repeated call harmless.
void core_free_configuration(config *cfg)
{
    if (cfg == NULL)
        return;
    sx1301_conf_free(cfg->core);
    cfg->core = NULL;
}

int core_parse_calibration(core *c, const uint8_t *eeprom)
{
    /* Read before any file (core_init), so that the record holds the defaults and the calibration. */
    const int r = sx1301_conf_calibrate(c->config->core, eeprom);
    // A shallow copy, so its file list still refers to the active configuration's storage.
    // Reinitialising the list detaches the record from it.
    calibrated_base = *c->config->core;
    util_vector_init(&calibrated_base.files);
    calibrated_known = true;
    return r;
}

int core_check_configuration(core *c, const config *cfg)
{
    (void)c;
    if (cfg == NULL || cfg->core == NULL || sx1301_conf_check(cfg->core) != 0)
        return -1;
    /* Beacons leave on radio 0: every frequency of the hopping plan must be one it can send. */
    const beacon_config *b = &cfg->beacon;
    // The plan is skipped when beacons are off or a count is zero, which also keeps frequencies -
    // 1 from going below zero.
    if (b->enable && b->period && b->frequencies) {
        // Computed in 64 bits so that a long plan cannot wrap back into the band. Only the two
        // ends are tested, as the steps between lie within them: 923300000 with 8 frequencies
        // 600000 apart ends at 927500000. The 32-bit limit is tested before the cast.
        const uint64_t last = b->frequency + (uint64_t)(b->frequencies - 1) * b->frequency_step;
        const uint32_t type = cfg->core->rxrf[0].type;
        if (last > UINT32_MAX || !concentrator_radio_in_band(type, b->frequency) ||
            !concentrator_radio_in_band(type, (uint32_t)last)) {
            LOG(LOG_ERR, "Beacon frequencies %u to %llu Hz are outside the band of the TX radio", b->frequency,
                (unsigned long long)last);
            return -1;
        }
    }
    return 0;
}

// Fills the target passed in, not the active configuration, so a candidate can be parsed and
// checked without disturbing the one in use.
int core_parse_configuration(core *c, config *target, const config_json &root)
{
    (void)c;
    return sx1301_conf_parse(target->core, root);
}

int core_apply_configuration(core *c)
{
    /* The same checks as before a commit: a configuration they refuse is refused here as a whole,
     * before any of it reaches the HAL. */
    if (core_check_configuration(c, c->config) != 0)
        return -1;
    // Works on the active configuration, whose RSSI offsets hold the corrected values from here
    // on.
    return sx1301_conf_apply(c->config->core);
}
