/*
 * Runs an SX1301 LoRa concentrator from stored settings: setters check a configuration and keep it
 * in the hal_ statics, and concentrator_start programs the RF and IF chains from there. The start
 * powers the radios, measures their image and DC corrections with a temporary calibration
 * firmware, then sets up radios and demodulators and loads the working arbiter and AGC firmware,
 * so its steps must keep their order. While it runs, concentrator_receive drains the chip's FIFO
 * and concentrator_rx_decode interprets each entry with the same statics. That is why the board,
 * LBT, radio and channel setters are refused until concentrator_stop.
 */
#include "loragw_hal.h"

#include <math.h>
#include <string.h>
#include <time.h>

#include "led-sysfs.h"
#include "log.h"
#include "loragw_aux.h"
#include "loragw_fpga.h"
#include "fw_images.h"
#include "loragw_lbt.h"
#include "loragw_radio.h"
#include "loragw_reg.h"

// The targets double as register offsets: concentrator_load_firmware adds them to
// SX1301_REG_MCU_RESET and SX1301_REG_MCU_SELECT, so 0 and 1 must follow the order of those
// registers.
#define MCU_TARGET_ARB 0
#define MCU_TARGET_AGC 1
#define MCU_PROGRAM_SIZE 8192
#define FW_VERSION_CAL 4
#define FW_VERSION_AGC 4
#define FW_VERSION_ARB 1
#define MCU_CMD_VERSION 32

// Values exchanged with the AGC firmware in start_agc: the host writes to RADIO_SELECT and
// compares AGC_STATUS with the answer it expects. Gain entry i is acknowledged with 48 + i, so
// entry 5 must read back 53.
#define AGC_STATUS_READY 16
#define AGC_STROBE 16
#define AGC_GAIN_ACK 48
#define AGC_END_OF_TABLE 17
#define AGC_RUNNING 64

// A calibration gets up to four attempts, each judged on sets of three measurements. A set passes
// when its corrections differ by at most 4 steps and its weakest rejection still reaches the
// minimum, 50 for the Rx image and 10 for the Tx DC offset.
#define CAL_ATTEMPTS 4
#define CAL_SET 3
#define CAL_RX_SPREAD_MAX 4
#define CAL_RX_REJECTION_MIN 50
#define CAL_TX_SPREAD_MAX 4
#define CAL_TX_REJECTION_MIN 10
// In both calibrations the transmitter sits this far above the receiver, so the looped-back signal
// appears 250 kHz away from the receiver's centre.
#define CAL_LOOPBACK_OFFSET_HZ 250000

#define NOTCH_FREQ_MIN 126000
#define NOTCH_FREQ_MAX 250000
#define RX_PACKETS_MAX 16
#define SYNC_WORD_SIZE_DEFAULT 3
#define SYNC_WORD_DEFAULT 0xC194C1ull
#define LBT_SETTLE_MS 8400

/* The LoRa sync word, one nibble a register: 0x34 for LoRaWAN public networks, 0x12 otherwise. */
#define LORA_SYNC_PUBLIC_HIGH 3
#define LORA_SYNC_PUBLIC_LOW 4
#define LORA_SYNC_PRIVATE_HIGH 1
#define LORA_SYNC_PRIVATE_LOW 2
#define TX_START_DELAY_US 1497

#define RADIO_POWER_UP_MS 500
#define RADIO_RESET_PULSE_MS 5
/* The demodulators' drift ratios: this over the band, at most the field's 63. */
#define DRIFT_RATIO_SCALE 4096000000u
#define DRIFT_RATIO_MAX 63u
/* The GPIO pins during the calibration (pins 3 and 4 outputs, high), and once the demodulators
 * are programmed (all five outputs). */
#define GPIO_SELECT_CALIBRATION 8
#define GPIO_OUTPUTS_CALIBRATION 24
#define GPIO_LEVELS_CALIBRATION 24
#define GPIO_SELECT_RUNNING 2
#define GPIO_OUTPUTS_RUNNING 31

#define LED_RX "led3:green:lora"
#define LED_TX "led3:red:lora"

// The demodulator behind each IF chain index: 0 to 7 multi-SF, 8 single-SF LoRa, 9 FSK.
// program_lora_std and program_fsk address chains 8 and 9 by number, so a change of this order
// must be made there too.
static const uint8_t if_chain_type[LGW_IF_CHAIN_NB] = {IF_LORA_MULTI, IF_LORA_MULTI, IF_LORA_MULTI, IF_LORA_MULTI,
                                                       IF_LORA_MULTI, IF_LORA_MULTI, IF_LORA_MULTI, IF_LORA_MULTI,
                                                       IF_LORA_STD,   IF_FSK_STD};


// One IF chain as configured. freq_hz is a signed offset from the centre of the radio named by
// rf_chain, not an absolute frequency; concentrator_rx_decode adds the two to report a packet's
// frequency.
typedef struct hal_if_chain {
    bool enable;
    int32_t freq_hz;
    uint8_t rf_chain;
} hal_if_chain;

// Turns true only at the end of concentrator_start, once every step has succeeded, and false again
// in concentrator_stop. It locks the configuration setters and opens concentrator_receive.
static bool hal_started = false;
static bool hal_lorawan_public = false;
static uint8_t hal_clksrc = 0;
static rxrf_config hal_rf[LGW_RF_CHAIN_NB];
static hal_if_chain hal_if[LGW_IF_CHAIN_NB];
// Spreading factors per multi-SF chain, bit sf - 6 for each: SF7 is 0x02 and SF12 is 0x40. It is
// only sent for enabled chains, so a stale mask of a disabled one does no harm.
static uint8_t hal_multi_mask[LGW_MULTI_NB];
static uint8_t hal_std_bandwidth = 0;
static uint8_t hal_std_datarate = 0;
static bool hal_std_low_datarate = false;
static bool hal_std_invert_polarity = false;
static uint8_t hal_fsk_bandwidth = 0;
static uint32_t hal_fsk_datarate = 0;
// The size counts bytes and the word is right-aligned: the default is the three bytes C1 94 C1.
// program_fsk shifts it to the top of 64 bits, and concentrator_time_on_air counts the same size
// for packets to send.
static uint8_t hal_fsk_sync_word_size = SYNC_WORD_SIZE_DEFAULT;
static uint64_t hal_fsk_sync_word = SYNC_WORD_DEFAULT;
// Gains in force until concentrator_set_tx_gains replaces them, so a start without a configured
// table still has two entries to calibrate and to hand to the AGC firmware.
static tx_gain_table hal_tx_gains = {
    {{0, 2, 3, 10, 14, 0, 0}, {0, 3, 3, 14, 27, 0, 0}},
    2,
};
// Rx image corrections by radio, filled by cal_rx_image and written to the chip by
// calibrate_radios once both radios have been measured.
static int8_t hal_cal_amplitude[LGW_RF_CHAIN_NB];
static int8_t hal_cal_phase[LGW_RF_CHAIN_NB];
static led_device *hal_led_rx = NULL;
static led_device *hal_led_tx = NULL;
/* The kernel's oneshot trigger ignores a shot while the flash of the one before (on, then off,
 * 100 ms each by default) is under way: shots of the RX LED closer together than this show
 * nothing more and are not written. Reception comes in polls 10 ms apart. */
#define LED_RX_SHOT_SPACING_MS 100
static bool hal_led_rx_shot = false; /* a shot since the LED was opened */
static uint64_t hal_led_rx_shot_ms = 0;

// The -1 for an unlisted code matters to callers: concentrator_check_if_chain then falls back to a
// half width of 62500 Hz, and concentrator_time_on_air refuses the packet.
int bandwidth_code_to_hz(uint8_t code)
{
    switch (code) {
    case BW_500KHZ: return 500000;
    case BW_250KHZ: return 250000;
    case BW_125KHZ: return 125000;
    case BW_62K5HZ: return 62500;
    case BW_31K2HZ: return 31200;
    case BW_15K6HZ: return 15600;
    case BW_7K8HZ: return 7800;
    default: return -1;
    }
}

// Accepts exactly one spreading factor. A mask that combines several, such as SF7 with SF8,
// matches no case and gives -1, which is how the single-SF chain turns down a multi-SF value.
int sf_code_to_number(uint32_t datarate)
{
    switch (datarate) {
    case DR_LORA_SF7: return 7;
    case DR_LORA_SF8: return 8;
    case DR_LORA_SF9: return 9;
    case DR_LORA_SF10: return 10;
    case DR_LORA_SF11: return 11;
    case DR_LORA_SF12: return 12;
    default: return -1;
    }
}

#define SX1255_BAND_LOW_HZ 400000000u
#define SX1255_BAND_HIGH_HZ 510000000u
#define SX1257_BAND_LOW_HZ 862000000u
#define SX1257_BAND_HIGH_HZ 1020000000u

// Both band edges belong to the band. A type that is neither radio has no band at all and gives
// false whatever the frequency.
bool concentrator_radio_in_band(uint32_t type, uint32_t freq_hz)
{
    if (type == LGW_RADIO_TYPE_SX1255)
        return freq_hz >= SX1255_BAND_LOW_HZ && freq_hz <= SX1255_BAND_HIGH_HZ;
    if (type == LGW_RADIO_TYPE_SX1257)
        return freq_hz >= SX1257_BAND_LOW_HZ && freq_hz <= SX1257_BAND_HIGH_HZ;
    return false;
}

// concentrator_rx_decode derives frequency, bandwidth and RSSI from the stored settings. If they
// changed while the chip runs with the old ones, packets would be reported with values the chip
// never used.
static bool hal_refuse_running(void)
{
    if (hal_started) {
        LOG(LOG_ERR, "CONCENTRATOR IS RUNNING, STOP IT BEFORE TOUCHING CONFIGURATION");
        return true;
    }
    return false;
}

int concentrator_set_board(board_config conf)
{
    if (hal_refuse_running())
        return -1;
    hal_lorawan_public = conf.lorawan_public;
    hal_clksrc = conf.clksrc;
    LOG(LOG_INFO, "Using board: lorawan_public=%s", conf.lorawan_public ? "true" : "false");
    return 0;
}

int concentrator_set_lbt(const lbt_config *conf)
{
    if (hal_refuse_running())
        return -1;
    if (lbt_configure(conf) != 0) {
        LOG(LOG_ERR, "Failed to configure concentrator for LBT");
        return -1;
    }
    return 0;
}

// Names every type but SX1255 as SX1257, so it is only right after concentrator_check_rf_chain has
// accepted the type, as in its caller.
static const char *radio_type_name(uint32_t type)
{
    return type == LGW_RADIO_TYPE_SX1255 ? "SX1255" : "SX1257";
}

static bool radio_frequency_in_band(uint8_t chain, const rxrf_config *conf)
{
    if (concentrator_radio_in_band(conf->type, conf->freq_hz))
        return true;
    LOG(LOG_ERR, "RF_CHAIN %u FREQUENCY %u HZ IS OUTSIDE THE BAND OF ITS %s RADIO", chain, conf->freq_hz,
        conf->type == LGW_RADIO_TYPE_SX1255 ? "SX1255" : "SX1257");
    return false;
}

// Judges a chain without storing it. A disabled chain still needs a known radio type but may carry
// any frequency here; concentrator_check_configuration adds the band test that radio 0 must pass
// even when disabled.
int concentrator_check_rf_chain(uint8_t chain, const rxrf_config *conf)
{
    if (chain >= LGW_RF_CHAIN_NB) {
        LOG(LOG_ERR, "NOT A VALID RF_CHAIN NUMBER");
        return -1;
    }
    if (conf->type != LGW_RADIO_TYPE_SX1255 && conf->type != LGW_RADIO_TYPE_SX1257) {
        LOG(LOG_ERR, "NOT A VALID RADIO TYPE");
        return -1;
    }
    /* An enabled radio must lock on its frequency, which its frequency word holds only in band. */
    if (conf->enable && !radio_frequency_in_band(chain, conf))
        return -1;
    return 0;
}

int concentrator_set_rf_chain(uint8_t chain, const rxrf_config *conf)
{
    if (hal_refuse_running())
        return -1;
    if (concentrator_check_rf_chain(chain, conf) != 0)
        return -1;
    rxrf_config *rf = &hal_rf[chain];
    *rf = *conf;
    // A notch frequency out of range is not an error: the chain is accepted with the notch set to
    // 0. Both limits count as valid, so 126000 is kept while 125999 becomes 0. The value is left
    // unchecked for a chain that does not transmit.
    if (conf->tx_enable && (conf->tx_notch_freq < NOTCH_FREQ_MIN || conf->tx_notch_freq > NOTCH_FREQ_MAX)) {
        LOG(LOG_WARNING, "NOT A VALID TX NOTCH FILTER FREQUENCY [%u..%u]Hz", NOTCH_FREQ_MIN, NOTCH_FREQ_MAX);
        rf->tx_notch_freq = 0;
    }
    if (!rf->enable)
        LOG(LOG_INFO, "Using rxrf: chain=%u enable=false", chain);
    else if (rf->tx_enable)
        LOG(LOG_INFO,
            "Using rxrf: chain=%u enable=true freq_hz=%u rssi_offset=%g rssi_calib_offset=%f type=%s tx_enable=true "
            "tx_notch_freq=%u",
            chain, rf->freq_hz, rf->rssi_offset, rf->rssi_calib_offset, radio_type_name(rf->type), rf->tx_notch_freq);
    else
        LOG(LOG_INFO, "Using rxrf: chain=%u enable=true freq_hz=%u rssi_offset=%g type=%s tx_enable=false", chain,
            rf->freq_hz, rf->rssi_offset, radio_type_name(rf->type));
    return 0;
}

// Walks the mask upward from SF7, where bit sf - 6 stands for a spreading factor. With mask 0x14,
// bits 2 and 4, this gives 8 and highest_sf gives 10; an empty mask gives 0 in both.
static unsigned lowest_sf(uint8_t mask)
{
    for (unsigned sf = 7; sf <= 12; sf++)
        if (mask & (1u << (sf - 6)))
            return sf;
    return 0;
}

static unsigned highest_sf(uint8_t mask)
{
    for (unsigned sf = 12; sf >= 7; sf--)
        if (mask & (1u << (sf - 6)))
            return sf;
    return 0;
}

// Judges a chain without storing it, so that a whole configuration can be vetted before any part
// is applied. The defaults for undefined values are worked out here and again in
// concentrator_set_if_chain; the two must stay in step, or a value could be checked as one thing
// and stored as another.
int concentrator_check_if_chain(uint8_t chain, const rxif_config *conf)
{
    if (chain >= LGW_IF_CHAIN_NB) {
        LOG(LOG_ERR, "%d NOT A VALID IF_CHAIN NUMBER", chain);
        return -1;
    }
    // A disabled chain is accepted whatever its other fields hold, since concentrator_set_if_chain
    // ignores them.
    if (!conf->enable)
        return 0;
    if (conf->rf_chain >= LGW_RF_CHAIN_NB) {
        LOG(LOG_ERR, "INVALID RF_CHAIN TO ASSOCIATE WITH A LORA_STD IF CHAIN");
        return -1;
    }
    // The limit is how far from the radio's centre the edge of the channel may lie, not its
    // middle; wider channels are allowed to reach further out.
    int32_t limit;
    switch (conf->bandwidth) {
    case BW_500KHZ: limit = 550000; break;
    case BW_250KHZ: limit = 500000; break;
    default: limit = 462500; break;
    }
    const int width = bandwidth_code_to_hz(conf->bandwidth);
    // Half the channel is added on each side of the offset. At 125 kHz the offset may reach 462500
    // - 62500 = 400000 Hz either way, at 250 kHz 375000 Hz and at 500 kHz 300000 Hz. An undefined
    // bandwidth is measured as 125 kHz.
    const int32_t half = width > 0 ? width / 2 : 62500;
    /* In 64 bits: an offset near the ends of its 32-bit range must not wrap into the window. */
    if ((int64_t)conf->freq_hz + half > limit) {
        LOG(LOG_ERR, "IF FREQUENCY %d TOO HIGH", conf->freq_hz);
        return -1;
    }
    if ((int64_t)conf->freq_hz - half < -limit) {
        LOG(LOG_ERR, "IF FREQUENCY %d TOO LOW", conf->freq_hz);
        return -1;
    }
    switch (if_chain_type[chain]) {
    case IF_LORA_MULTI: {
        if (conf->bandwidth != BW_UNDEFINED && conf->bandwidth != BW_125KHZ) {
            LOG(LOG_ERR, "BANDWIDTH NOT SUPPORTED BY LORA_MULTI IF CHAIN");
            return -1;
        }
        // An undefined data rate means all the spreading factors of the multi-SF demodulator.
        // Otherwise the value is a mask, and a single bit outside DR_LORA_MULTI rejects the whole
        // chain.
        const uint32_t mask = conf->datarate == DR_UNDEFINED ? DR_LORA_MULTI : conf->datarate;
        if (mask & ~(uint32_t)DR_LORA_MULTI) {
            LOG(LOG_ERR, "DATARATE(S) NOT SUPPORTED BY LORA_MULTI IF CHAIN");
            return -1;
        }
        break;
    }
    case IF_LORA_STD: {
        const uint8_t bw = conf->bandwidth == BW_UNDEFINED ? BW_250KHZ : conf->bandwidth;
        const uint32_t dr = conf->datarate == DR_UNDEFINED ? DR_LORA_SF9 : conf->datarate;
        // The range test relies on the bandwidth codes growing as the bandwidth narrows: 500 kHz
        // is the lowest code here and 125 kHz the highest this chain takes. The FSK chain applies
        // the same test with 7.8 kHz as its upper end.
        if (bw < BW_500KHZ || bw > BW_125KHZ) {
            LOG(LOG_ERR, "BANDWIDTH NOT SUPPORTED BY LORA_STD IF CHAIN");
            return -1;
        }
        if (sf_code_to_number(dr) < 0) {
            LOG(LOG_ERR, "DATARATE NOT SUPPORTED BY LORA_STD IF CHAIN");
            return -1;
        }
        break;
    }
    case IF_FSK_STD: {
        const uint8_t bw = conf->bandwidth == BW_UNDEFINED ? BW_250KHZ : conf->bandwidth;
        // For FSK the data rate is a plain number of bits per second, not a spreading factor code;
        // 0 selects 64000.
        const uint32_t dr = conf->datarate == 0 ? 64000 : conf->datarate;
        if (bw < BW_500KHZ || bw > BW_7K8HZ) {
            LOG(LOG_ERR, "BANDWIDTH NOT SUPPORTED BY FSK IF CHAIN");
            return -1;
        }
        if (dr < DR_FSK_MIN || dr > DR_FSK_MAX) {
            LOG(LOG_ERR, "DATARATE NOT SUPPORTED BY FSK IF CHAIN");
            return -1;
        }
        break;
    }
    default:
        break;
    }
    return 0;
}

// Checks first and writes afterwards, so a rejected chain leaves the previous settings whole. What
// is stored takes effect at the next concentrator_start.
int concentrator_set_if_chain(uint8_t chain, const rxif_config *conf)
{
    if (hal_refuse_running())
        return -1;
    if (concentrator_check_if_chain(chain, conf) != 0)
        return -1;
    if (!conf->enable) {
        // The chain's rf_chain stays as it was, and radio_select_mask goes on counting it; the
        // demodulator is kept quiet by the enable flag, not by the radio choice.
        hal_if[chain].enable = false;
        hal_if[chain].freq_hz = 0;
        LOG(LOG_INFO, "Using rxif: channel=%u enable=false", chain);
        return 0;
    }
    // A negative offset becomes a large unsigned number and the sum wraps back to the right value:
    // 868500000 with -400000 gives 868100000. It serves the log only, and it uses the radio
    // frequency stored so far, so the radio should be configured before its channels.
    const uint32_t absolute = hal_rf[conf->rf_chain].freq_hz + (uint32_t)conf->freq_hz;
    switch (if_chain_type[chain]) {
    case IF_LORA_MULTI: {
        const uint32_t mask = conf->datarate == DR_UNDEFINED ? DR_LORA_MULTI : conf->datarate;
        hal_if[chain].enable = true;
        hal_if[chain].freq_hz = conf->freq_hz;
        hal_if[chain].rf_chain = conf->rf_chain & 0x01;
        hal_multi_mask[chain] = (uint8_t)mask;
        LOG(LOG_INFO, "Using rxif: channel=%u enable=true type=MULTI rf_chain=%u freq_hz=%u bw=125000 sf=%u-%u", chain,
            conf->rf_chain, absolute, lowest_sf((uint8_t)mask), highest_sf((uint8_t)mask));
        break;
    }
    case IF_LORA_STD: {
        const uint8_t bw = conf->bandwidth == BW_UNDEFINED ? BW_250KHZ : conf->bandwidth;
        const uint32_t dr = conf->datarate == DR_UNDEFINED ? DR_LORA_SF9 : conf->datarate;
        hal_std_bandwidth = bw;
        hal_std_datarate = (uint8_t)dr;
        // True when a symbol lasts longer than 16 ms: SF11 at 125 kHz takes 2048 / 125000 s =
        // 16.384 ms, SF12 at 250 kHz takes the same and SF12 at 125 kHz twice that. At 500 kHz
        // even SF12 stays at 8.192 ms.
        hal_std_low_datarate = (bw == BW_125KHZ && (dr == DR_LORA_SF11 || dr == DR_LORA_SF12)) ||
                               (bw == BW_250KHZ && dr == DR_LORA_SF12);
        hal_std_invert_polarity = conf->invert_polarity;
        hal_if[chain].freq_hz = conf->freq_hz;
        hal_if[chain].rf_chain = conf->rf_chain;
        hal_if[chain].enable = true;
        LOG(LOG_INFO, "Using rxif: channel=%u enable=true type=STD   rf_chain=%u freq_hz=%u bw=%u sf=%u", chain,
            conf->rf_chain, absolute, (unsigned)bandwidth_code_to_hz(bw), (unsigned)sf_code_to_number(dr));
        break;
    }
    case IF_FSK_STD: {
        const uint8_t bw = conf->bandwidth == BW_UNDEFINED ? BW_250KHZ : conf->bandwidth;
        const uint32_t dr = conf->datarate == 0 ? 64000 : conf->datarate;
        hal_fsk_bandwidth = bw;
        hal_fsk_datarate = dr;
        // A sync word of 0 means none was given: word and size then both stay as they were, at
        // first the default three bytes. They are replaced together because program_fsk aligns the
        // word by its size.
        if (conf->sync_word != 0) {
            hal_fsk_sync_word = conf->sync_word;
            hal_fsk_sync_word_size = conf->sync_word_size;
        }
        hal_if[chain].freq_hz = conf->freq_hz;
        hal_if[chain].rf_chain = conf->rf_chain;
        hal_if[chain].enable = true;
        LOG(LOG_INFO, "Using rxif: channel=%u enable=true type=FSK   rf_chain=%u freq_hz=%u bw=%u br=%u sync=%0*llX",
            chain, conf->rf_chain, absolute, (unsigned)bandwidth_code_to_hz(bw), dr, (int)hal_fsk_sync_word_size,
            (unsigned long long)hal_fsk_sync_word);
        break;
    }
    default:
        break;
    }
    return 0;
}

// Stops at the first entry that tx_gain_entry_usable rejects. The comparisons after that call only
// pick the message for the log; they take no part in the decision.
int concentrator_check_tx_gains(const tx_gain_table *table)
{
    if (table->size < 1 || table->size > TX_GAIN_LUT_SIZE_MAX) {
        LOG(LOG_ERR, "TX gain LUT must have at least one entry and  maximum %d entries", TX_GAIN_LUT_SIZE_MAX);
        return -1;
    }
    for (unsigned i = 0; i < table->size; i++) {
        const tx_gain_entry *e = &table->lut[i];
        if (tx_gain_entry_usable(e))
            continue;
        if (e->dig_gain > TX_GAIN_DIG_MAX)
            LOG(LOG_ERR, "TX gain LUT: SX1301 digital gain must be between 0 and 3");
        else if (e->dac_gain != TX_GAIN_DAC)
            LOG(LOG_ERR, "TX gain LUT: SX1257 DAC gains != 3 are not supported");
        else if (e->mix_gain > TX_GAIN_MIX_MAX)
            LOG(LOG_ERR, "TX gain LUT: SX1257 mixer gain must not exceed 15");
        else if (e->mix_gain < TX_GAIN_MIX_MIN)
            LOG(LOG_ERR, "TX gain LUT: SX1257 mixer gains < 8 are not supported");
        else
            LOG(LOG_ERR, "TX gain LUT: External PA gain must not exceed 3");
        return -1;
    }
    return 0;
}

int concentrator_set_tx_gains(const tx_gain_table *table)
{
    if (concentrator_check_tx_gains(table) != 0)
        return -1;
    // The offsets are set to zero whatever the caller passed, because they are results and not
    // settings: cal_tx_dc measures them for each DAC and mixer gain at the next start.
    hal_tx_gains.size = table->size;
    for (unsigned i = 0; i < table->size; i++) {
        const tx_gain_entry *e = &table->lut[i];
        hal_tx_gains.lut[i] = *e;
        hal_tx_gains.lut[i].offset_i = 0;
        hal_tx_gains.lut[i].offset_q = 0;
        LOG(LOG_INFO, "Using txgain: lut=%-2u dig_gain=%u dac_gain=%u mix_gain=%-2u pa_gain=%u rf_power=%i", i,
            e->dig_gain, e->dac_gain, e->mix_gain, e->pa_gain, e->rf_power);
    }
    return 0;
}

int concentrator_check_lbt(const lbt_config *conf)
{
    return lbt_check(conf);
}

// Vets a complete configuration from the arguments alone, without changing the stored chains or
// gains. It also catches what the single setters cannot see, such as two radios that both
// transmit.
int concentrator_check_configuration(const lbt_config *lbt, const tx_gain_table *gains,
                                     const rxrf_config rf[LGW_RF_CHAIN_NB], const rxif_config ifs[LGW_IF_CHAIN_NB])
{
    if (concentrator_check_lbt(lbt) != 0 || concentrator_check_tx_gains(gains) != 0)
        return -1;
    for (uint8_t r = 0; r < LGW_RF_CHAIN_NB; r++)
        if (concentrator_check_rf_chain(r, &rf[r]) != 0)
            return -1;
    /* The start takes the demodulators' clock ratios from radio 0's frequency, enabled or not (one
     * below 8 Hz divided by zero there): it must be one the radio has. */
    if (!radio_frequency_in_band(0, &rf[0]))
        return -1;
    if (rf[0].tx_enable && rf[1].tx_enable) {
        LOG(LOG_ERR, "ERROR: Only one RF path can be enabled for Tx");
        return -1;
    }
    for (uint8_t c = 0; c < LGW_IF_CHAIN_NB; c++)
        if (concentrator_check_if_chain(c, &ifs[c]) != 0)
            return -1;
    return 0;
}

// Hands out the live table, not a copy. Its offsets are zero after concentrator_set_tx_gains and
// hold the measured values after a start has run cal_tx_dc.
const tx_gain_table *concentrator_tx_gains(void)
{
    return &hal_tx_gains;
}

// Loads one microcontroller and proves the load by reading the program back. The microcontroller
// is held in reset throughout and stays there on return, so the caller decides when the program
// begins by clearing the reset register.
int concentrator_load_firmware(uint8_t target, const uint8_t *image, uint16_t size)
{
    if (image == NULL)
        return -1;
    if (target == MCU_TARGET_ARB && size != MCU_PROGRAM_SIZE) {
        LOG(LOG_ERR, "NOT A VALID SIZE FOR MCU ARG FIRMWARE");
        return -1;
    }
    if (target == MCU_TARGET_AGC && size != MCU_PROGRAM_SIZE) {
        LOG(LOG_ERR, "NOT A VALID SIZE FOR MCU AGC FIRMWARE");
        return -1;
    }
    if (target != MCU_TARGET_ARB && target != MCU_TARGET_AGC) {
        LOG(LOG_ERR, "NOT A VALID TARGET FOR LOADING FIRMWARE");
        return -1;
    }
    const uint16_t reset_reg = (uint16_t)(SX1301_REG_MCU_RESET + target);
    const uint16_t select_reg = (uint16_t)(SX1301_REG_MCU_SELECT + target);
    // Static to keep 8 KiB off the stack, so two loads must not run at the same time. The size
    // tests above admit nothing but 8192 bytes, which keeps the read-back within the buffer.
    static uint8_t readback[MCU_PROGRAM_SIZE];
    int32_t discard = 0;
    // The chain of conditions fixes the order and stops at the first failure: reset, select 0,
    // address 0, program data, one discarded read, then the read-back that is compared from the
    // first byte. Select goes to 1 only after a match, so a damaged program is never handed over.
    if (reg_write(reset_reg, 1) != 0 || reg_write(select_reg, 0) != 0 ||
        reg_write(SX1301_REG_MCU_PROG_ADDRESS, 0) != 0 || reg_write_burst(SX1301_REG_MCU_PROG_DATA, image, size) != 0 ||
        reg_read(SX1301_REG_MCU_PROG_DATA, &discard) != 0 ||
        reg_read_burst(SX1301_REG_MCU_PROG_DATA, readback, size) != 0 || memcmp(image, readback, size) != 0) {
        LOG(LOG_ERR, "Failed to load fw %d", target);
        return -1;
    }
    return reg_write(select_reg, 1);
}

// Writes the fixed settings, plus the LoRa sync word that depends on the network type. The
// multi-SF, single-SF and transmit sides all get the same two nibbles; if they differed, the board
// would send with another sync word than it listens for.
int concentrator_set_constants(void)
{
    const int32_t sync_high = hal_lorawan_public ? LORA_SYNC_PUBLIC_HIGH : LORA_SYNC_PRIVATE_HIGH;
    const int32_t sync_low = hal_lorawan_public ? LORA_SYNC_PUBLIC_LOW : LORA_SYNC_PRIVATE_LOW;
    /* In the order they are written; the unnamed ones are the demodulators' tuning values, which
     * nothing else in the HAL touches. */
    const struct {
        uint16_t reg;
        int32_t value;
    } settings[] = {
        {172, 6}, {173, 7}, {174, 7}, {169, 23}, {171, 85}, {170, 66}, {155, 7}, {156, 6}, {150, 3},
        {SX1301_REG_MULTI_SYNC_HIGH, sync_high}, {SX1301_REG_MULTI_SYNC_LOW, sync_low},
        {SX1301_REG_STD_SYNC_HIGH, sync_high}, {SX1301_REG_STD_SYNC_LOW, sync_low},
        {128, 1}, {129, 4094}, {127, 7}, {228, 1}, {89, 1}, {227, 4}, {229, 1}, {231, 1}, {232, 2}, {234, 10},
        {239, 255}, {248, 128}, {SX1301_REG_TX_START_DELAY, TX_START_DELAY_US}, {196, 1},
        {SX1301_REG_TX_SYNC_HIGH, sync_high}, {SX1301_REG_TX_SYNC_LOW, sync_low}, {241, 2},
    };
    // Results are combined rather than tested one by one, so a failed write does not keep the
    // remaining settings from being written; one failure still makes the result -1.
    int rc = 0;
    for (const auto &r : settings)
        rc |= reg_write(r.reg, r.value);
    return rc == 0 ? 0 : -1;
}

/* Radio reset pulse used before every calibration measurement. */
static void radio_reset_pulse(void)
{
    // The clocks are stopped before the reset line moves and return only 5 ms after it is
    // released. The reset clears the radios' own registers, so frequencies, gains and modes must
    // be written again after each call.
    reg_write(SX1301_REG_GLOBAL_ENABLE, 0);
    reg_write(SX1301_REG_CLK32M_ENABLE, 0);
    reg_write(SX1301_REG_RADIO_RESET, 1);
    wait_ms(1);
    reg_write(SX1301_REG_RADIO_RESET, 0);
    wait_ms(5);
    reg_write(SX1301_REG_GLOBAL_ENABLE, 1);
    reg_write(SX1301_REG_CLK32M_ENABLE, 1);
}

/* The PLLs settle within 1 ms of the mode change; a loopback whose PLLs have not locked measures
 * nothing. */
static int radio_pll_locked(uint8_t rx_radio, uint8_t tx_radio)
{
    wait_ms(1);
    // Both flags must read nonzero. They start at 0 so that a flag which was never filled in
    // counts as not locked. The two arguments are the same radio when it loops back on itself.
    uint8_t rx_lock = 0, tx_lock = 0;
    sx125x_field_read(SX125x_RX_PLL_LOCKED, &rx_lock, rx_radio);
    sx125x_field_read(SX125x_TX_PLL_LOCKED, &tx_lock, tx_radio);
    if (rx_lock == 0 || tx_lock == 0) {
        LOG(LOG_ERR, "PLL failed to lock\n");
        return -1;
    }
    return 0;
}

// Spreads the frequency word over three consecutive fields: the integer part, then the high and
// the low byte of the fraction. first_field must be the first of such a group, as the RX and TX
// frequency fields are.
static void radio_set_freq(uint8_t radio, uint8_t first_field, uint32_t type, uint32_t freq_hz)
{
    uint8_t integer;
    uint16_t fraction;
    sx125x_freq_word(type, freq_hz, &integer, &fraction);
    sx125x_field_write(first_field, integer, radio);
    sx125x_field_write((uint8_t)(first_field + 1), (uint8_t)(fraction >> 8), radio);
    sx125x_field_write((uint8_t)(first_field + 2), (uint8_t)fraction, radio);
}

/* Starts the calibration firmware on the job written in the buffer and waits for its result. */
static void cal_run(uint8_t job, unsigned wait)
{
    // The reset pulse makes the firmware start afresh for each job. In the job number bit 0 is the
    // radio and bit 1 the kind: 0 and 1 measure the Rx image of radio 0 and 1, 2 and 3 their Tx DC
    // offset. The wait is fixed and no completion is polled, so it must outlast the measurement.
    reg_write(SX1301_REG_AGC_RESET, 1);
    reg_write(SX1301_REG_AGC_RESET, 0);
    reg_write(SX1301_REG_BUF_ADDRESS, 0);
    reg_write(SX1301_REG_BUF_DATA, job);
    reg_write(SX1301_REG_BUF_DATA, 16);
    reg_write(SX1301_REG_PAGE, 3);
    reg_write(SX1301_REG_CAL_TRIGGER, 0);
    wait_ms(wait);
    reg_write(SX1301_REG_CAL_TRIGGER, 1);
}

// Fetches one result byte: the address register selects it and the data register returns it. The
// byte is read as signed; the Tx DC measurement casts some answers back to unsigned, so 200 passes
// through as -56 and comes out as 200.
static int8_t cal_answer(int32_t command)
{
    int32_t v = 0;
    reg_write(SX1301_REG_AGC_ADDRESS, command);
    reg_read(SX1301_REG_AGC_DATA, &v);
    return (int8_t)v;
}

static bool radio_type_valid(uint32_t type)
{
    if (type != LGW_RADIO_TYPE_SX1255 && type != LGW_RADIO_TYPE_SX1257) {
        LOG(LOG_ERR, "UNEXPECTED VALUE %d FOR RADIO TYPE\n", (int)type);
        return false;
    }
    return true;
}

// Measures how well radio a rejects its image, using a signal sent either by a itself through its
// internal loopback or by the other radio. When it returns -1 the result is untouched, so callers
// must clear it beforehand. One radio_type serves both frequency words, so the two-radio way needs
// radios of the same type.
int cal_rx_image_measure(uint8_t radio, uint32_t freq_hz, bool loopback_same_radio, uint32_t radio_type,
                         cal_rx_image_result *out)
{
    if (!radio_type_valid(radio_type))
        return -1;
    const uint8_t a = radio & 1;
    const uint8_t tx = loopback_same_radio ? a : (uint8_t)(1 - a);
    radio_reset_pulse();
    radio_set_freq(a, SX125x_FRF_RX_MSB, radio_type, freq_hz);
    radio_set_freq(tx, SX125x_FRF_TX_MSB, radio_type, freq_hz + CAL_LOOPBACK_OFFSET_HZ);
    sx125x_field_write(SX125x_RX_BB_GAIN, 0, a);
    sx125x_field_write(SX125x_RX_LNA_GAIN, 6, a);
    sx125x_field_write(SX125x_RX_ADC_TRIM, 0, a);
    sx125x_field_write(SX125x_TX_DAC_CLK_SEL, 0, tx);
    sx125x_field_write(SX125x_TX_DAC_BW, 5, tx);
    sx125x_field_write(SX125x_TX_DAC_GAIN, 3, tx);
    sx125x_field_write(SX125x_TX_MIX_GAIN, loopback_same_radio ? 10 : 15, tx);
    // With one radio the internal loopback is closed and mode 15 runs both of its directions. With
    // two, the receiving radio gets mode 3 and the sending one mode 13.
    if (loopback_same_radio)
        sx125x_field_write(SX125x_RX_LOOPBACK, 1, a);
    else
        sx125x_field_write(SX125x_MODE, 3, a);
    sx125x_field_write(SX125x_MODE, loopback_same_radio ? 15 : 13, tx);
    if (radio_pll_locked(a, tx) != 0)
        return -1;
    cal_run(a, 125);
    int32_t amp = 0, phi = 0;
    reg_read(a == 0 ? SX1301_REG_CAL_AMP_A : SX1301_REG_CAL_AMP_B, &amp);
    reg_read(a == 0 ? SX1301_REG_CAL_PHI_A : SX1301_REG_CAL_PHI_B, &phi);
    // The registers hold six-bit two's complement numbers that are read as 0 to 63: 31 stays 31,
    // while 40 becomes 40 - 64 = -24.
    out->amplitude = (int8_t)(amp >= 32 ? amp - 64 : amp);
    out->phase = (int8_t)(phi >= 32 ? phi - 64 : phi);
    out->third = cal_answer(36);
    out->rejection_before = cal_answer(39);
    out->rejection_after = cal_answer(42);
    return 0;
}

// Measures the DC offsets of the transmitter at one DAC and mixer gain, with the radio looped back
// on itself. As with the Rx image, a PLL that does not lock gives -1 and leaves the result as the
// caller prepared it.
int cal_tx_dc_measure(uint8_t radio, uint32_t freq_hz, uint8_t dac_gain, uint8_t mix_gain, uint32_t radio_type,
                      cal_tx_dc_result *out)
{
    if (!radio_type_valid(radio_type))
        return -1;
    const uint8_t a = radio & 1;
    radio_reset_pulse();
    // The receiver is moved 250 kHz down instead of the transmitter up, so the offset is measured
    // at the very frequency it is asked for.
    radio_set_freq(a, SX125x_FRF_RX_MSB, radio_type, freq_hz - CAL_LOOPBACK_OFFSET_HZ);
    radio_set_freq(a, SX125x_FRF_TX_MSB, radio_type, freq_hz);
    sx125x_field_write(SX125x_RX_BB_GAIN, 0, a);
    sx125x_field_write(SX125x_RX_LNA_GAIN, 6, a);
    sx125x_field_write(SX125x_RX_ADC_TRIM, 0, a);
    sx125x_field_write(SX125x_TX_DAC_CLK_SEL, 0, a);
    sx125x_field_write(SX125x_TX_DAC_BW, 5, a);
    sx125x_field_write(SX125x_TX_LOOPBACK, 1, a);
    sx125x_field_write(SX125x_TX_DAC_GAIN, dac_gain, a);
    sx125x_field_write(SX125x_TX_MIX_GAIN, mix_gain, a);
    sx125x_field_write(SX125x_RX_LOOPBACK, 1, a);
    sx125x_field_write(SX125x_MODE, 15, a);
    if (radio_pll_locked(a, a) != 0)
        return -1;
    cal_run((uint8_t)(a | 2), 150);
    int32_t i = 0, q = 0;
    reg_read(SX1301_REG_TX_OFFSET_I, &i);
    reg_read(SX1301_REG_TX_OFFSET_Q, &q);
    out->offset_i = (int8_t)i;
    out->offset_q = (int8_t)q;
    out->second = (uint8_t)cal_answer(50);
    out->rejection = (uint8_t)cal_answer(55);
    return 0;
}

/* Three Rx image measurements; true when they agree and reject enough. */
static bool cal_rx_image_set(uint8_t radio, bool same, cal_rx_image_result set[CAL_SET])
{
    const rxrf_config *rf = &hal_rf[radio];
    for (int k = 0; k < CAL_SET; k++) {
        // The return value of the measurement is not looked at; clearing does that job. A
        // measurement without PLL lock leaves a rejection of 0, far below the minimum of 50, so
        // the set fails and is retried.
        memset(&set[k], 0, sizeof set[k]);
        cal_rx_image_measure(radio, rf->freq_hz, same, rf->type, &set[k]);
    }
    int amp_min = set[0].amplitude, amp_max = amp_min, phi_min = set[0].phase, phi_max = phi_min;
    int rej_min = set[0].rejection_after, third_min = set[0].third;
    for (int k = 1; k < CAL_SET; k++) {
        amp_min = set[k].amplitude < amp_min ? set[k].amplitude : amp_min;
        amp_max = set[k].amplitude > amp_max ? set[k].amplitude : amp_max;
        phi_min = set[k].phase < phi_min ? set[k].phase : phi_min;
        phi_max = set[k].phase > phi_max ? set[k].phase : phi_max;
        rej_min = set[k].rejection_after < rej_min ? set[k].rejection_after : rej_min;
        third_min = set[k].third < third_min ? set[k].third : third_min;
    }
    // The spread test guards against a lucky single result: amplitudes 3, 5 and 7 differ by 4 and
    // pass, 3, 5 and 8 do not. Rejection is judged by the weakest of the three, for both the final
    // and the third answer.
    return amp_max - amp_min <= CAL_RX_SPREAD_MAX && phi_max - phi_min <= CAL_RX_SPREAD_MAX &&
           rej_min >= CAL_RX_REJECTION_MIN && third_min >= CAL_RX_REJECTION_MIN;
}

static void cal_rx_image(uint8_t radio)
{
    // A disabled radio is not measured and gets neutral corrections, which also replace those of
    // an earlier start.
    if (!hal_rf[radio].enable) {
        hal_cal_amplitude[radio] = 0;
        hal_cal_phase[radio] = 0;
        return;
    }
    // Radios of the same type first try with the other radio as the transmitter, then with the
    // radio's own loopback. Different types go straight to the loopback. Four attempts can thus
    // take up to eight sets, or 24 measurements.
    const bool same_type = hal_rf[0].type == hal_rf[1].type;
    cal_rx_image_result set[CAL_SET];
    bool ok = false;
    for (int attempt = 0; attempt < CAL_ATTEMPTS && !ok; attempt++) {
        if (same_type)
            ok = cal_rx_image_set(radio, false, set);
        if (!ok)
            ok = cal_rx_image_set(radio, true, set);
        if (!ok)
            LOG(LOG_WARNING, "Rx image calibration of radio %d failed, retry.\n", radio);
    }
    // Picks the measurement with the strongest final rejection from the last set taken, whether it
    // passed or not. The outcome is not returned, so after four failed attempts the start goes on
    // with this best value.
    int best = 0;
    for (int k = 1; k < CAL_SET; k++)
        if (set[k].rejection_after > set[best].rejection_after)
            best = k;
    hal_cal_amplitude[radio] = set[best].amplitude;
    hal_cal_phase[radio] = set[best].phase;
    LOG(LOG_DEBUG, "Rx image calibration of radio %d succeeded. Improved image rejection from %2d to %2d dB (Amp:%3d Phi:%3d)\n",
        radio, set[best].rejection_before, set[best].rejection_after, set[best].amplitude, set[best].phase);
    if (!ok) {
        LOG(LOG_ERR, "Rx image calibration of radio %d failed after %u retries.\n", radio, CAL_ATTEMPTS);
        LOG(LOG_DEBUG, " --- Error information: Improved image rejection from %2d to %2d dB (Amp:%3d Phi:%3d)\n",
            set[best].rejection_before, set[best].rejection_after, set[best].amplitude, set[best].phase);
    }
}

// One distinct combination of DAC and mixer gain with the offsets measured for it. Table entries
// that differ only in digital, PA or RF power share one such record.
typedef struct dc_pair {
    uint8_t dac;
    uint8_t mix;
    int8_t offset_i;
    int8_t offset_q;
} dc_pair;

// Repeats sets of three until one is consistent or the attempts run out, then stores the offsets
// with the best rejection of the last set. A failure is logged but does not stop the start.
static void cal_tx_dc_pair(uint8_t radio, dc_pair *pair)
{
    const rxrf_config *rf = &hal_rf[radio];
    cal_tx_dc_result set[CAL_SET];
    bool ok = false;
    int best = 0;
    for (int attempt = 0; attempt < CAL_ATTEMPTS && !ok; attempt++) {
        for (int k = 0; k < CAL_SET; k++) {
            // Cleared for the same reason as in the Rx image sets: a measurement that gave up
            // early then shows rejection 0, which is under the minimum of 10 and fails the set.
            memset(&set[k], 0, sizeof set[k]);
            cal_tx_dc_measure(radio, rf->freq_hz, pair->dac, pair->mix, rf->type, &set[k]);
        }
        int i_min = set[0].offset_i, i_max = i_min, q_min = set[0].offset_q, q_max = q_min;
        int rej_min = set[0].rejection, rej_max = rej_min;
        best = 0;
        for (int k = 1; k < CAL_SET; k++) {
            i_min = set[k].offset_i < i_min ? set[k].offset_i : i_min;
            i_max = set[k].offset_i > i_max ? set[k].offset_i : i_max;
            q_min = set[k].offset_q < q_min ? set[k].offset_q : q_min;
            q_max = set[k].offset_q > q_max ? set[k].offset_q : q_max;
            rej_min = set[k].rejection < rej_min ? set[k].rejection : rej_min;
            rej_max = set[k].rejection > rej_max ? set[k].rejection : rej_max;
            if (set[k].rejection > set[best].rejection)
                best = k;
        }
        ok = i_max - i_min <= CAL_TX_SPREAD_MAX && q_max - q_min <= CAL_TX_SPREAD_MAX && rej_min >= CAL_TX_REJECTION_MIN;
        if (!ok)
            LOG(LOG_WARNING, "Tx DC offset calibration of radio %d for DAC gain %d and mixer gain %2d (rej %d-%d dB)\n",
                radio, pair->dac, pair->mix, rej_min, rej_max);
    }
    const cal_tx_dc_result *b = &set[best];
    pair->offset_i = b->offset_i;
    pair->offset_q = b->offset_q;
    if (ok) {
        LOG(LOG_DEBUG,
            "Tx DC offset calibration of radio %d for DAC gain %d and mixer gain %2d succeeded. Improved DC rejection by "
            "%2d dB (I:%4d Q:%4d)\n",
            radio, pair->dac, pair->mix, b->rejection, b->offset_i, b->offset_q);
    } else {
        LOG(LOG_WARNING, "Tx DC offset calibration of radio %d for DAC gain %d and mixer gain %2d failed after %u retries.\n",
            radio, pair->dac, pair->mix, CAL_ATTEMPTS);
        LOG(LOG_DEBUG, "--- Error information: improved DC rejection by %2d dB (I:%4d Q:%4d)\n", b->rejection,
            b->offset_i, b->offset_q);
        LOG(LOG_WARNING, "Continue anyway\n");
    }
}

// Measures each DAC and mixer pair once and copies the offsets to every table entry that uses it.
// Entries with mixer gains 10, 14 and 10 at the same DAC gain need two pairs instead of three,
// which counts because each pair takes at least three measurements of 150 ms and more.
static void cal_tx_dc(void)
{
    dc_pair pairs[TX_GAIN_LUT_SIZE_MAX];
    unsigned n = 0;
    for (unsigned i = 0; i < hal_tx_gains.size; i++) {
        const tx_gain_entry *e = &hal_tx_gains.lut[i];
        bool seen = false;
        for (unsigned k = 0; k < n; k++)
            seen = seen || (pairs[k].dac == e->dac_gain && pairs[k].mix == e->mix_gain);
        if (!seen)
            pairs[n++] = dc_pair{e->dac_gain, e->mix_gain, 0, 0};
    }
    // The pairs have room for one radio's offsets only; a second transmitting radio would
    // overwrite the first one's. calibrate_radios rules that out before calling. With no
    // transmitting radio the offsets become 0.
    for (uint8_t radio = 0; radio < LGW_RF_CHAIN_NB; radio++) {
        if (!hal_rf[radio].tx_enable)
            continue;
        for (unsigned k = 0; k < n; k++)
            cal_tx_dc_pair(radio, &pairs[k]);
    }
    for (unsigned i = 0; i < hal_tx_gains.size; i++) {
        tx_gain_entry *e = &hal_tx_gains.lut[i];
        for (unsigned k = 0; k < n; k++) {
            if (pairs[k].dac == e->dac_gain && pairs[k].mix == e->mix_gain) {
                e->offset_i = pairs[k].offset_i;
                e->offset_q = pairs[k].offset_q;
            }
        }
    }
}

// Passes one value to the AGC firmware: the strobe first, then the value, 1 ms apart, then the
// status is compared with the expected answer. The strobe comes before each value, so two equal
// values in a row still count as two. radio_select only adds a log line.
static int agc_handshake(int32_t value, int32_t expected, bool radio_select)
{
    int32_t status = 0;
    reg_write(SX1301_REG_RADIO_SELECT, AGC_STROBE);
    wait_ms(1);
    reg_write(SX1301_REG_RADIO_SELECT, value);
    wait_ms(1);
    if (radio_select)
        LOG(LOG_DEBUG, "putting back original RADIO_SELECT value");
    reg_read(SX1301_REG_AGC_STATUS, &status);
    if (status != expected) {
        LOG(LOG_ERR, "AGC FIRMWARE INITIALIZATION FAILURE, STATUS 0x%02X", (unsigned)status);
        return -1;
    }
    return 0;
}

// Serves both microcontrollers through their own address and data registers. It must follow the
// release of their reset, since it is the running program that answers; the version starts at 0,
// which matches none of the expected ones.
static int check_firmware_version(uint16_t command_reg, uint16_t answer_reg, int32_t expected, const char *what)
{
    int32_t version = 0;
    reg_write(command_reg, MCU_CMD_VERSION);
    reg_read(answer_reg, &version);
    if (version != expected) {
        LOG(LOG_ERR, "Version of %s firmware not expected, actual:%d expected:%d", what, version, expected);
        return -1;
    }
    return 0;
}

// Converts an offset to the chip's steps of 15625 / 32 = 488.28125 Hz, dropping the remainder
// toward zero: -400000 Hz gives -819. The offsets that concentrator_check_if_chain admits stay far
// below the point where the product would overflow.
static int32_t if_freq_word(int32_t hz)
{
    return hz * 32 / 15625;
}

// Clearing the pointers makes a second call harmless and turns later blinks into no-ops, since
// each user tests for NULL first.
static void hal_close_leds(void)
{
    if (hal_led_tx != NULL) {
        hal_led_tx->close(hal_led_tx);
        hal_led_tx = NULL;
    }
    if (hal_led_rx != NULL) {
        hal_led_rx->close(hal_led_rx);
        hal_led_rx = NULL;
    }
}

/* The steps of concentrator_start, in the order it runs them. Each logs its own failure; the
 * register writes between the checks do not decide, the checks after them do. */

static int start_connect(void)
{
    // Only one notch frequency goes to the board: that of radio 1 if it transmits, otherwise that
    // of radio 0, even when radio 0 does not transmit either.
    const uint32_t notch = hal_rf[1].tx_enable ? hal_rf[1].tx_notch_freq : hal_rf[0].tx_notch_freq;
    if (concentrator_connect(false, notch) != 0) {
        LOG(LOG_ERR, "FAIL TO CONNECT BOARD");
        return -1;
    }
    return 0;
}

/* Soft reset, both radios powered, then their reset pulse. */
static void start_power_radios(void)
{
    concentrator_soft_reset();
    reg_write(SX1301_REG_GLOBAL_ENABLE, 0);
    reg_write(SX1301_REG_CLK32M_ENABLE, 0);
    reg_write(SX1301_REG_RADIO_A_ENABLE, 1);
    reg_write(SX1301_REG_RADIO_B_ENABLE, 1);
    wait_ms(RADIO_POWER_UP_MS);
    reg_write(SX1301_REG_RADIO_RESET, 1);
    wait_ms(RADIO_RESET_PULSE_MS);
    reg_write(SX1301_REG_RADIO_RESET, 0);
}

/* The sniffer is set up on the 32 MHz clock, which the calibration then starts again. */
static int start_lbt(void)
{
    if (!lbt_is_enabled())
        return 0;
    reg_write(SX1301_REG_CLK32M_ENABLE, 1);
    if (lbt_setup() != 0) {
        LOG(LOG_ERR, "lbt_setup() did not return SUCCESS");
        return -1;
    }
    reg_write(SX1301_REG_CLK32M_ENABLE, 0);
    if (lbt_start() != 0) {
        LOG(LOG_ERR, "lbt_start() did not return SUCCESS");
        return -1;
    }
    return 0;
}

/* The calibration firmware on the AGC microcontroller, running and answering its version. */
static int start_calibration_firmware(void)
{
    reg_write(SX1301_REG_GLOBAL_ENABLE, 1);
    reg_write(SX1301_REG_CLK32M_ENABLE, 1);
    /* A program that did not arrive whole must not run: its answers would be garbage. */
    if (concentrator_load_firmware(MCU_TARGET_AGC, fw_mcu_calibration, MCU_PROGRAM_SIZE) != 0)
        return -1;
    // concentrator_load_firmware left the microcontroller in reset; this write sets the
    // calibration program running, and only then can it answer the version query.
    reg_write(SX1301_REG_AGC_RESET, 0);
    return check_firmware_version(SX1301_REG_AGC_ADDRESS, SX1301_REG_AGC_DATA, FW_VERSION_CAL, "calibration");
}

/* Rx image of both radios, then the TX DC offsets of each gain pair on the one TX radio. */
static int calibrate_radios(void)
{
    reg_write(SX1301_REG_GPIO_SELECT, GPIO_SELECT_CALIBRATION);
    reg_write(SX1301_REG_GPIO_OUTPUTS, GPIO_OUTPUTS_CALIBRATION);
    reg_write(SX1301_REG_GPIO_LEVELS, GPIO_LEVELS_CALIBRATION);
    cal_rx_image(0);
    cal_rx_image(1);
    reg_write(SX1301_REG_CAL_AMP_A, hal_cal_amplitude[0]);
    reg_write(SX1301_REG_CAL_PHI_A, hal_cal_phase[0]);
    reg_write(SX1301_REG_CAL_AMP_B, hal_cal_amplitude[1]);
    reg_write(SX1301_REG_CAL_PHI_B, hal_cal_phase[1]);
    // Checked again here because concentrator_set_rf_chain sees one radio at a time and cannot
    // notice that both transmit. It must come before cal_tx_dc, whose offsets fit a single
    // transmitting radio.
    if (hal_rf[0].tx_enable && hal_rf[1].tx_enable) {
        LOG(LOG_ERR, "ERROR: Only one RF path can be enabled for Tx\n");
        return -1;
    }
    cal_tx_dc();
    return 0;
}

/* The radios out of reset again, each set up as configured. */
static int setup_radios(void)
{
    // The calibration leaves the radios in loopback with test gains and frequencies. The reset
    // wipes all that before sx125x_setup runs for both radios, the disabled one included.
    radio_reset_pulse();
    for (uint8_t r = 0; r < LGW_RF_CHAIN_NB; r++) {
        if (sx125x_setup(r, hal_clksrc, hal_rf[r].enable, hal_rf[r].type, hal_rf[r].freq_hz) != 0) {
            LOG(LOG_ERR, "Failed to setup sx125x radio for RF chain %u\n", r);
            return -1;
        }
    }
    return 0;
}

/* The drift ratios follow radio 0's frequency, enabled or not. */
static int program_drift_ratios(void)
{
    const uint32_t f0 = hal_rf[0].freq_hz;
    /* The ratios below divide by f0 / 8: the setter keeps radio 0 in its band, and this stays as
     * the last guard against a division by zero. */
    if (f0 < 8) {
        LOG(LOG_ERR, "wrong configuration, rf_rx_freq[0] is not set");
        return -1;
    }
    // At 868500000 Hz the ratios are 4096000000 / 434250000 = 9 and 4096000000 / 108562500 = 37.
    // At 434000000 Hz the second comes to 75 and is cut to 63. The scale still fits in 32 unsigned
    // bits, so both divisions stay in that range.
    const uint32_t ratio2 = DRIFT_RATIO_SCALE / (f0 / 2);
    const uint32_t ratio8 = DRIFT_RATIO_SCALE / (f0 / 8);
    reg_write(SX1301_REG_MULTI_DRIFT_RATIO, (int32_t)(ratio2 < DRIFT_RATIO_MAX ? ratio2 : DRIFT_RATIO_MAX));
    reg_write(SX1301_REG_STD_DRIFT_RATIO, (int32_t)(ratio8 < DRIFT_RATIO_MAX ? ratio8 : DRIFT_RATIO_MAX));
    return 0;
}

static void program_multi_sf(void)
{
    for (unsigned i = 0; i < LGW_MULTI_NB; i++) {
        reg_write((uint16_t)(SX1301_REG_IF_FREQ_0 + i), if_freq_word(hal_if[i].freq_hz));
        // The multi-SF demodulator is enabled as a whole below, so a single chain is switched off
        // by giving it an empty mask: without any spreading factor it looks for nothing.
        reg_write((uint16_t)(SX1301_REG_DATARATE_MASK_0 + i), hal_if[i].enable ? hal_multi_mask[i] : 0);
    }
    /* A symbol of SF11 or SF12 at 125 kHz outlasts 16 ms. */
    reg_write(SX1301_REG_MULTI_LOW_DATARATE_MASK, DR_LORA_SF11 | DR_LORA_SF12);
    reg_write(SX1301_REG_LORA_MULTI_ENABLE, 1);
}

// Programs chain 8. Radio, bandwidth and spreading factor are written before the enable, so the
// demodulator never starts on half a configuration; a disabled chain returns early with the enable
// cleared.
static int program_lora_std(void)
{
    reg_write(SX1301_REG_IF_FREQ_LORA_STD, if_freq_word(hal_if[8].freq_hz));
    if (!hal_if[8].enable) {
        reg_write(SX1301_REG_LORA_STD_ENABLE, 0);
        return 0;
    }
    reg_write(SX1301_REG_STD_RADIO, hal_if[8].rf_chain);
    if (hal_std_invert_polarity) {
        LOG(LOG_INFO, "Select inverted polarity for monoSF");
        reg_write(SX1301_REG_LORA_STD_INVERT_IQ, 1);
    }
    // The register counts upward with the bandwidth, 0 for 125 kHz, 1 for 250 kHz and 2 for 500
    // kHz, which is the opposite direction to the BW_ codes, so the stored code cannot be written
    // as it is.
    switch (hal_std_bandwidth) {
    case BW_250KHZ: reg_write(SX1301_REG_STD_BANDWIDTH, 1); break;
    case BW_125KHZ: reg_write(SX1301_REG_STD_BANDWIDTH, 0); break;
    case BW_500KHZ: reg_write(SX1301_REG_STD_BANDWIDTH, 2); break;
    default:
        LOG(LOG_ERR, "UNEXPECTED VALUE %d IN SWITCH STATEMENT", hal_std_bandwidth);
        return -1;
    }
    const int sf = sf_code_to_number(hal_std_datarate);
    if (sf < 0) {
        LOG(LOG_ERR, "UNEXPECTED VALUE %d IN SWITCH STATEMENT", hal_std_datarate);
        return -1;
    }
    reg_write(SX1301_REG_STD_SF, sf);
    reg_write(SX1301_REG_STD_LOW_DATARATE, hal_std_low_datarate ? 1 : 0);
    reg_write(SX1301_REG_LORA_STD_ENABLE, 1);
    return 0;
}

static void program_fsk(void)
{
    reg_write(SX1301_REG_IF_FREQ_FSK, if_freq_word(hal_if[9].freq_hz));
    // The size registers hold the number of bytes less one, so the default of 3 is written as 2.
    // These writes come before the enable test, so the transmit side has its size even when FSK
    // reception is off.
    reg_write(SX1301_REG_FSK_SYNC_SIZE, hal_fsk_sync_word_size - 1);
    reg_write(SX1301_REG_TX_FSK_SYNC_SIZE, hal_fsk_sync_word_size - 1);
    // Moves the word to the top of 64 bits. For C194C1 with 3 bytes the shift is 40: register B,
    // the upper half, receives C194C100 and register A receives 0. The size must lie between 1 and
    // 8 for the shift to be valid.
    const uint64_t sync = hal_fsk_sync_word << (8 * (8 - hal_fsk_sync_word_size));
    reg_write(SX1301_REG_FSK_SYNC_WORD_A, (int32_t)(uint32_t)sync);
    reg_write(SX1301_REG_FSK_SYNC_WORD_B, (int32_t)(uint32_t)(sync >> 32));
    if (!hal_if[9].enable) {
        reg_write(SX1301_REG_FSK_ENABLE, 0);
        return;
    }
    reg_write(SX1301_REG_FSK_RADIO, hal_if[9].rf_chain);
    // The divider counts 32 MHz clocks per bit: 64000 bit/s gives 500 and 50000 gives 640. An
    // enabled chain has passed the check against DR_FSK_MIN, so the division is reached only with
    // a configured rate.
    reg_write(SX1301_REG_FSK_BIT_DIVIDER, (int32_t)(32000000u / hal_fsk_datarate));
    reg_write(SX1301_REG_FSK_BANDWIDTH, hal_fsk_bandwidth);
    reg_write(SX1301_REG_FSK_ENABLE, 1);
}

/* Every demodulator as configured, after the chip's fixed settings. */
static int program_demodulators(void)
{
    reg_write(SX1301_REG_GPIO_OUTPUTS, GPIO_OUTPUTS_RUNNING);
    reg_write(SX1301_REG_GPIO_SELECT, GPIO_SELECT_RUNNING);
    concentrator_set_constants();
    if (program_drift_ratios() != 0)
        return -1;
    program_multi_sf();
    if (program_lora_std() != 0)
        return -1;
    program_fsk();
    return 0;
}

/* The arbiter and AGC firmware loaded and released with the radios and the front end handed to
 * them, each answering its version. */
static int start_firmware(void)
{
    // The AGC program takes the place of the calibration firmware in the same microcontroller, so
    // all measurements must be done by now. Both loads come before either reset is released.
    if (concentrator_load_firmware(MCU_TARGET_ARB, fw_mcu_arbiter, MCU_PROGRAM_SIZE) != 0 ||
        concentrator_load_firmware(MCU_TARGET_AGC, fw_mcu_agc, MCU_PROGRAM_SIZE) != 0)
        return -1;
    reg_write(SX1301_REG_HOST_RADIO_CONTROL, 0);
    reg_write(SX1301_REG_HOST_FRONTEND_CONTROL, 0);
    reg_write(SX1301_REG_HOST_FILTER_GAIN, 0);
    reg_write(SX1301_REG_RADIO_SELECT, 0);
    reg_write(SX1301_REG_ARB_RESET, 0);
    reg_write(SX1301_REG_AGC_RESET, 0);
    if (check_firmware_version(SX1301_REG_AGC_ADDRESS, SX1301_REG_AGC_DATA, FW_VERSION_AGC, "AGC") != 0 ||
        check_firmware_version(SX1301_REG_ARB_ADDRESS, SX1301_REG_ARB_DATA, FW_VERSION_ARB, "arbiter") != 0)
        return -1;
    return 0;
}

/* RADIO_SELECT: bit i set when multi-SF chain i listens to radio 1. */
static uint8_t radio_select_mask(void)
{
    uint8_t mask = 0;
    for (unsigned i = 0; i < LGW_MULTI_NB; i++)
        if (hal_if[i].rf_chain == 1)
            mask |= (uint8_t)(1u << i);
    return mask;
}

/* The AGC firmware's start-up handshake: the TX gain table, then the radio of each multi-SF
 * chain. */
static int start_agc(void)
{
    LOG(LOG_DEBUG, "Initialising AGC firmware...");
    wait_ms(1);
    int32_t status = 0;
    reg_read(SX1301_REG_AGC_STATUS, &status);
    if (status != AGC_STATUS_READY) {
        LOG(LOG_ERR, "AGC FIRMWARE INITIALIZATION FAILURE, STATUS 0x%02X", (unsigned)status);
        return -1;
    }
    for (unsigned i = 0; i < hal_tx_gains.size; i++) {
        const tx_gain_entry *e = &hal_tx_gains.lut[i];
        // Packs the gains as mixer in bits 0 to 3, DAC in bits 4 and 5, PA in bits 6 and 7: mixer
        // 10, DAC 3, PA 2 gives 10 + 16 * (3 + 8) = 186. With mixer gains from 8 and DAC gain 3,
        // the smallest word is 56, so none can pass for the strobe 16 or the end mark 17.
        if (agc_handshake(e->mix_gain + 16 * (e->dac_gain + 4 * e->pa_gain), AGC_GAIN_ACK + (int32_t)i, false) != 0)
            return -1;
    }
    // The end mark is only for a table shorter than the maximum; a full one ends by its count. It
    // is acknowledged with plain 48, without an index.
    if (hal_tx_gains.size < TX_GAIN_LUT_SIZE_MAX && agc_handshake(AGC_END_OF_TABLE, AGC_GAIN_ACK, false) != 0)
        return -1;
    // The last three steps expect 51, 48 and 64 in turn. The radio mask must come last, because
    // the final status, AGC_RUNNING, shows that the firmware has left its start-up dialogue.
    if (agc_handshake(3, AGC_GAIN_ACK + 3, false) != 0 || agc_handshake(0, AGC_GAIN_ACK, false) != 0 ||
        agc_handshake(radio_select_mask(), AGC_RUNNING, true) != 0)
        return -1;
    return 0;
}

static int open_leds(void)
{
    /* A restart opens the LEDs again: release those of the previous start first. */
    hal_close_leds();
    // Forgetting the previous shot lets the first packet after a restart flash at once. Either LED
    // failing to open fails the whole start.
    hal_led_rx_shot = false;
    hal_led_rx = led_open(LED_RX);
    if (hal_led_rx == NULL) {
        LOG(LOG_ERR, "Failed to open rx led");
        return -1;
    }
    hal_led_tx = led_open(LED_TX);
    if (hal_led_tx == NULL) {
        LOG(LOG_ERR, "Failed to open tx led");
        return -1;
    }
    return 0;
}

// Brings the board from any state to receiving. Later steps build on earlier ones: the calibration
// needs powered radios, the radio setup removes what the calibration left behind, and the AGC
// dialogue needs the table with its measured offsets. The first failure ends it with -1, before
// hal_started is set.
int concentrator_start(void)
{
    if (hal_started)
        LOG(LOG_DEBUG, "LoRa concentrator already started, restarting it now");
    if (start_connect() != 0)
        return -1;
    start_power_radios();
    if (start_lbt() != 0 || start_calibration_firmware() != 0 || calibrate_radios() != 0 || setup_radios() != 0 ||
        program_demodulators() != 0 || start_firmware() != 0 || start_agc() != 0)
        return -1;
    // With listen-before-talk on, the start blocks here for another 8.4 seconds.
    if (lbt_is_enabled()) {
        LOG(LOG_INFO, "Configuring LBT, this may take few seconds, please wait...");
        wait_ms(LBT_SETTLE_MS);
    }
    if (open_leds() != 0)
        return -1;
    hal_started = true;
    return 0;
}

void concentrator_tx_led_blink(void)
{
    if (hal_led_tx != NULL)
        hal_led_tx->blink(hal_led_tx);
}

// May be called at any time, also twice or without a start: the board is only touched while a
// register link exists, and the result is 0 in each case.
int concentrator_stop(void)
{
    if (reg_link() != NULL) {
        concentrator_soft_reset();
        concentrator_disconnect();
    }
    hal_close_leds();
    hal_started = false;
    return 0;
}

// Returns the number of packets stored, 0 when none wait. The value -1 is kept for misuse: not
// started, max outside 1 to 16, or no buffer. A failed register read only ends the loop, so
// packets already decoded are still delivered.
int concentrator_receive(uint8_t max, rx_packet *packets)
{
    if (!hal_started) {
        LOG(LOG_ERR, "CONCENTRATOR IS NOT RUNNING, START IT BEFORE RECEIVING");
        return -1;
    }
    if (max < 1 || max > RX_PACKETS_MAX) {
        LOG(LOG_ERR, "%d = INVALID MAX NUMBER OF PACKETS TO FETCH", max);
        return -1;
    }
    if (packets == NULL)
        return -1;
    /* The chip hands payload and metadata in one burst: read it apart from the caller's record,
     * whose payload has no room for the metadata behind a full-size packet. */
    uint8_t scratch[LGW_PKT_PAYLOAD_SIZE + RX_METADATA_SIZE];
    int n = 0;
    /* The chip shows only the oldest entry of its FIFO (header, then payload and metadata through
     * the data port) and moves on once it is released, so each packet costs three accesses; the
     * header's count of waiting packets spares the look at a FIFO it already said was empty.
     * Skipped entries count too: the FIFO holds at most RX_PACKETS_MAX, so a chip that keeps
     * handing out entries cannot hold the caller here. */
    bool more = true;
    for (int fetched = 0; more && n < max && fetched < RX_PACKETS_MAX; fetched++) {
        uint8_t header[RX_FIFO_HEADER_SIZE];
        if (reg_read_burst(SX1301_REG_RX_FIFO_HEADER, header, sizeof header) != 0)
            break;
        if (header[0] == 0)
            break;
        if (header[0] > RX_PACKETS_MAX) {
            LOG(LOG_WARNING, "%u = INVALID NUMBER OF PACKETS TO FETCH, ABORTING", header[0]);
            break;
        }
        /* Packets that arrive meanwhile wait for the next poll, which comes at once. */
        more = header[0] > 1;
        // The size is one byte of the header, so at most 255. The metadata follows the payload
        // directly, hence a single burst over both.
        const uint16_t size = header[4];
        if (reg_read_burst(SX1301_REG_RX_DATA, scratch, (uint16_t)(size + RX_METADATA_SIZE)) != 0)
            break;
        const int r = concentrator_rx_decode(header, scratch, &packets[n]);
        if (r < 0)
            break;
        // Writing the header register releases the entry. It comes before the test for a skipped
        // packet, because otherwise the same entry would be read again on the next turn. A skipped
        // packet leaves n alone, and its slot is reused.
        reg_write(SX1301_REG_RX_FIFO_HEADER, 0);
        if (r > 0)
            continue;
        n++;
    }
    /* One flash for all the packets of a poll, and none within the flash of the poll before: a
     * flash outlasts many polls, so the LED shows as much as with one per packet. */
    if (n > 0 && hal_led_rx != NULL) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The monotonic clock keeps the spacing right when the system time is set.
        const uint64_t now_ms = (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
        if (!hal_led_rx_shot || now_ms - hal_led_rx_shot_ms >= LED_RX_SHOT_SPACING_MS) {
            hal_led_rx->blink(hal_led_rx);
            hal_led_rx_shot = true;
            hal_led_rx_shot_ms = now_ms;
        }
    }
    return n;
}

// Turns one FIFO entry into a packet record without touching the chip. data holds the payload
// followed by the metadata. It returns 0 for a good packet, 1 for one to skip and -1 when the
// chain number is impossible; payload and size are already written in the last two cases, so the
// record must not be used then.
int concentrator_rx_decode(const uint8_t header[RX_FIFO_HEADER_SIZE], const uint8_t *data, rx_packet *p)
{
    const uint16_t size = header[4];
    p->size = size;
    memcpy(p->payload, data, size);
    const uint8_t *meta = data + size;
    const uint8_t ifc = meta[0];
    if (ifc >= LGW_IF_CHAIN_NB) {
        LOG(LOG_WARNING, "%u NOT A VALID IF_CHAIN NUMBER, ABORTING", ifc);
        return -1;
    }
    if (!hal_if[ifc].enable) {
        /* A glitched read or a chain the chip should not run: nothing in the HAL describes
         * this chain (its data rate may be 0), so the packet is dropped, not converted. */
        LOG(LOG_WARNING, "%u IS A DISABLED IF_CHAIN, PACKET SKIPPED", ifc);
        return 1;
    }
    p->if_chain = ifc;
    p->rf_chain = hal_if[ifc].rf_chain;
    // Adds the signed offset by unsigned wrap-around, as in concentrator_set_if_chain, but with
    // the settings in force for this run.
    p->freq_hz = hal_rf[p->rf_chain].freq_hz + (uint32_t)hal_if[ifc].freq_hz;
    const float raw_rssi = (float)meta[5] + hal_rf[p->rf_chain].rssi_offset;
    // Only the low three bits tell the CRC state: 5 is good, 7 is bad, 1 means the packet carried
    // none. The first two also set crc_present, which adds two bytes to the length in the
    // timestamp correction below.
    const uint8_t st = header[3] & 0x07;
    bool crc_present = false;
    switch (st) {
    case 5: p->status = STAT_CRC_OK; crc_present = true; break;
    case 7: p->status = STAT_CRC_BAD; crc_present = true; break;
    case 1: p->status = STAT_NO_CRC; break;
    default: p->status = STAT_UNDEFINED; break;
    }
    const uint32_t timestamp = (uint32_t)meta[6] | (uint32_t)meta[7] << 8 | (uint32_t)meta[8] << 16 |
                               (uint32_t)meta[9] << 24;
    uint32_t correction = 0;
    const uint8_t type = if_chain_type[ifc];
    if (type == IF_LORA_MULTI || type == IF_LORA_STD) {
        p->modulation = MOD_LORA;
        // The SNR bytes are signed quarter decibels: 0xF0 is -16 and gives -4 dB.
        p->snr_min = (float)(int8_t)meta[3] * 0.25f;
        p->snr_max = (float)(int8_t)meta[4] * 0.25f;
        // Averages the two ends as linear power ratios, not as decibels: 0 dB and 10 dB are 1 and
        // 10, their mean 5.5, which is 7.4 dB instead of 5.
        p->snr = (float)(10.0 * log10((pow(10.0, p->snr_min / 10.0) + pow(10.0, p->snr_max / 10.0)) * 0.5));
        p->bandwidth = type == IF_LORA_MULTI ? BW_125KHZ : hal_std_bandwidth;
        const unsigned sf = (meta[1] >> 4) & 0x0F;
        // Converts the number to the DR_ bit, 7 to 0x02 and 12 to 0x40. A value outside 7 to 12
        // gives 0, as does an unknown coding rate below.
        p->datarate = sf >= 7 && sf <= 12 ? 1u << (sf - 6) : 0;
        const unsigned cr = (meta[1] >> 1) & 0x07;
        p->coderate = cr >= 1 && cr <= 4 ? (uint8_t)cr : 0;
        // Must follow the same rule as hal_std_low_datarate, since the correction below depends on
        // whether the demodulator ran in that mode.
        const uint32_t ldr = ((p->bandwidth == BW_125KHZ && (sf == 11 || sf == 12)) ||
                              (p->bandwidth == BW_250KHZ && sf == 12)) ? 1 : 0;
        uint32_t delay = 0, divisor = 1;
        bool known = true;
        if (type == IF_LORA_MULTI) {
            // The multi-SF chains run at 125 kHz only, so one delay and divisor 1 suffice. For the
            // single-SF chain the divisor is the bandwidth relative to 125 kHz, as its symbols are
            // shorter by that factor.
            delay = 114;
            divisor = 1;
        } else {
            switch (p->bandwidth) {
            case BW_500KHZ: delay = 16; divisor = 4; break;
            case BW_250KHZ: delay = 32; divisor = 2; break;
            case BW_125KHZ: delay = 64; divisor = 1; break;
            default:
                LOG(LOG_ERR, "UNEXPECTED VALUE %d IN SWITCH STATEMENT", p->bandwidth);
                known = false;
                break;
            }
        }
        if (!known || sf < 6 || sf > 12) {
            LOG(LOG_WARNING, "invalid packet, no timestamp correction");
        } else {
            // l is the number of bytes on air, CRC included. The special case is met only by tiny
            // packets: l = 0 at SF7, 1 at SF9 and 2 at SF11.
            const uint32_t l = size + (crc_present ? 2u : 0u);
            if (2 * l + 7 == sf) {
                correction = delay + ((3u << (sf - 4)) + ((sf + 1) << (sf - 1))) / divisor + (64 * l + 160) / divisor;
            } else {
                // Worked through for 20 bytes with CRC at SF7, coding rate 1, on a multi-SF chain:
                // l = 22, the middle term is 32 + 512 = 544, the last is 4 * 5 * (43 % 7 + 1) =
                // 40, and with the delay of 114 the correction is 698.
                correction = delay + (((4 - ldr) << (sf - 4)) + ((sf + 1) << (sf - 1))) / divisor +
                             (4 * (cr + 4) * (((2 * l - sf + 6) % (sf - 2 * ldr)) + 1)) / divisor;
            }
        }
        p->rssi = raw_rssi + (type == IF_LORA_MULTI ? 35.0f : 0.0f) + hal_rf[p->rf_chain].rssi_calib_offset;
    } else if (type == IF_FSK_STD) {
        p->modulation = MOD_FSK;
        p->bandwidth = hal_fsk_bandwidth;
        p->datarate = hal_fsk_datarate;
        p->coderate = 0;
        p->snr = p->snr_min = p->snr_max = -128.0f;
        const double x = raw_rssi;
        // FSK uses a curve in place of a fixed offset, and rssi_calib_offset does not enter: a raw
        // value of -100 gives 60 - 153.51 + 30 = -63.51.
        p->rssi = (float)(60.0 + 1.5351 * x + 0.003 * x * x);
        // For fast rates the result wraps below zero, which is harmless: 64000 bit/s gives 10 - 20
        // = -10, and subtracting it modulo 2^32 moves the timestamp 10 later. The rate test avoids
        // dividing by zero.
        correction = hal_fsk_datarate ? 680000 / hal_fsk_datarate - 20 : 0;
    } else {
        LOG(LOG_ERR, "UNEXPECTED PACKET ORIGIN");
        p->modulation = MOD_UNDEFINED;
        p->status = STAT_UNDEFINED;
        p->bandwidth = 0;
        p->datarate = 0;
        p->coderate = 0;
        p->rssi = p->snr = p->snr_min = p->snr_max = -128.0f;
    }
    // Unsigned arithmetic keeps this right when the counter has just wrapped and the timestamp is
    // smaller than the correction.
    p->count_us = timestamp - correction;
    p->crc = (uint16_t)(meta[10] | meta[11] << 8);
    return 0;
}

// Answers for the transmitter from one register read. A stopped concentrator reports TX_OFF
// without any access to the chip, and the receive side has no state to read, so it is reported as
// unknown.
int concentrator_status(uint8_t select, uint8_t *status)
{
    if (status == NULL)
        return -1;
    if (select == TX_STATUS) {
        if (!hal_started) {
            *status = TX_OFF;
            return 0;
        }
        int32_t v = 0;
        if (reg_read(SX1301_REG_TX_STATUS, &v) != 0)
            return -1;
        // Bit 0x10 says that the transmitter is occupied, and the bits in 0x60 that it is sending:
        // 0x10 alone is scheduled, 0x30 is emitting, and without 0x10 the others do not count.
        if (!(v & 0x10))
            *status = TX_FREE;
        else if (v & 0x60)
            *status = TX_EMITTING;
        else
            *status = TX_SCHEDULED;
        return 0;
    }
    if (select == RX_STATUS) {
        *status = RX_STATUS_UNKNOWN;
        return 0;
    }
    LOG(LOG_ERR, "SELECTION INVALID, NO STATUS TO RETURN");
    return -1;
}

// The register value is reinterpreted as unsigned, so it counts through the full 32 bits and then
// wraps; compare two readings by their unsigned difference.
int concentrator_get_counter(uint32_t *count_us)
{
    int32_t v = 0;
    if (count_us == NULL || reg_read(SX1301_REG_COUNTER, &v) != 0)
        return -1;
    *count_us = (uint32_t)v;
    return 0;
}

int concentrator_abort_tx(void)
{
    return reg_write(SX1301_REG_TX_TRIGGER, 0) == 0 ? 0 : -1;
}

const char *concentrator_version_text(void)
{
    return "Version: ;";
}

// The filter delays the signal, so the start is set earlier by that much. The result is cut to
// whole units, not rounded: at 125 kHz without the notch 1495.5 becomes 1495.
uint16_t concentrator_tx_start_delay(bool notch_in_use, uint8_t bandwidth)
{
    const float base = bandwidth == BW_125KHZ ? 1495.5f : 1497.0f;
    return (uint16_t)(base - (notch_in_use ? fpga_notch_delay() : 0.0f));
}

// Gives milliseconds, with 0 for a packet it cannot judge, so callers must not take 0 for a real
// duration. FSK packets use the sync word size stored by concentrator_set_if_chain.
uint32_t concentrator_time_on_air(const tx_packet *p)
{
    if (p == NULL) {
        LOG(LOG_ERR, "Failed to compute time on air, wrong parameter");
        return 0;
    }
    if (p->modulation == MOD_FSK) {
        // Counts bytes on air: preamble, sync word, one length byte, payload and two CRC bytes
        // unless disabled. Preamble 5, sync 3 and payload 20 make 31 bytes or 248 bits, which is
        // 4.96 ms at 50000 bit/s and comes out as 4 + 1 = 5.
        const double bits = (p->preamble + hal_fsk_sync_word_size + 1 + p->size + (p->no_crc ? 0 : 2)) * 8.0;
        return (uint32_t)(bits / p->datarate * 1000.0) + 1;
    }
    if (p->modulation == MOD_LORA) {
        const int bw = bandwidth_code_to_hz(p->bandwidth);
        if (bw < 0) {
            LOG(LOG_ERR, "Cannot compute time on air for this packet, unsupported bandwidth (0x%02X)", p->bandwidth);
            return 0;
        }
        const int sf = sf_code_to_number(p->datarate);
        if (sf < 0) {
            LOG(LOG_ERR, "Cannot compute time on air for this packet, unsupported datarate (0x%02X)", p->datarate);
            return 0;
        }
        // Kilohertz in the divisor give the symbol time in milliseconds, 128 / 125 = 1.024 for SF7
        // at 125 kHz. With 20 bytes, a header and coding rate 1, payload is 176 and per is 28, so
        // n = 8 + 5 * 7 = 43 symbols. A preamble of 8 adds 12.25, and 55.25 * 1.024 = 56.6 is
        // returned as 56.
        const double t_sym = (double)(1u << sf) / (double)((unsigned)bw / 1000u);
        const double payload = 4.0 * (2.0 * p->size - sf + 11 - 5 * (p->no_header ? 1 : 0));
        const double per = 4.0 * (sf - 2 * (sf >= 11 ? 1 : 0));
        const double n = trunc(8 + (p->coderate + 4) * ceil(payload / per));
        return (uint32_t)trunc((p->preamble + 4.25) * t_sym + n * t_sym);
    }
    LOG(LOG_ERR, "Cannot compute time on air for this packet, unsupported modulation (0x%02X)", p->modulation);
    return 0;
}
