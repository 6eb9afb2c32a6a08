/*
 * Concentrator HAL of the small-cell board: configuration records, packet
 * records and constants shared with the daemon core and the back-end.
 */
#ifndef LORAGW_HAL_H
#define LORAGW_HAL_H

#include <stdbool.h>
#include <stdint.h>

/* Chains of the concentrator */
#define LGW_RF_CHAIN_NB 2  /* radios */
#define LGW_IF_CHAIN_NB 10 /* 0..7 LoRa multi-SF, 8 LoRa standard, 9 FSK */
#define LGW_MULTI_NB 8     /* LoRa multi-SF demodulators */
#define LGW_PKT_PAYLOAD_SIZE 256
#define TX_GAIN_LUT_SIZE_MAX 16
#define LBT_CHANNEL_NB_MAX 8

/* Types of the IF chains, fixed by the chip */
#define IF_LORA_STD 0x10
#define IF_LORA_MULTI 0x11
#define IF_FSK_STD 0x20

/* Radio types */
#define LGW_RADIO_TYPE_NONE 0
#define LGW_RADIO_TYPE_SX1255 1
#define LGW_RADIO_TYPE_SX1257 2

/* Modulations */
#define MOD_UNDEFINED 0
#define MOD_LORA 0x10
#define MOD_FSK 0x20

/* Bandwidth codes */
#define BW_UNDEFINED 0
#define BW_500KHZ 0x01
#define BW_250KHZ 0x02
#define BW_125KHZ 0x03
#define BW_62K5HZ 0x04
#define BW_31K2HZ 0x05
#define BW_15K6HZ 0x06
#define BW_7K8HZ 0x07

/* LoRa datarates: one bit per spreading factor */
#define DR_UNDEFINED 0
#define DR_LORA_SF7 0x02
#define DR_LORA_SF8 0x04
#define DR_LORA_SF9 0x08
#define DR_LORA_SF10 0x10
#define DR_LORA_SF11 0x20
#define DR_LORA_SF12 0x40
#define DR_LORA_MULTI 0x7E

/* FSK bit rates */
#define DR_FSK_MIN 500
#define DR_FSK_MAX 250000

/* LoRa coding rates */
#define CR_UNDEFINED 0
#define CR_LORA_4_5 0x01
#define CR_LORA_4_6 0x02
#define CR_LORA_4_7 0x03
#define CR_LORA_4_8 0x04

/* Status of a received packet */
#define STAT_UNDEFINED 0x00
#define STAT_NO_CRC 0x01
#define STAT_CRC_BAD 0x11
#define STAT_CRC_OK 0x10

/* Transmission modes */
#define IMMEDIATE 0
#define TIMESTAMPED 1
#define ON_GPS 2

/* Selections and results of concentrator_status */
#define TX_STATUS 1
#define RX_STATUS 2
#define TX_STATUS_UNKNOWN 0
#define TX_OFF 1
#define TX_FREE 2
#define TX_SCHEDULED 3
#define TX_EMITTING 4
#define RX_STATUS_UNKNOWN 0

/* FSK frequency deviation accepted by the transmitter, kHz */
#define TX_FREQ_DEVIATION_MIN 1
#define TX_FREQ_DEVIATION_MAX 200

typedef struct board_config {
    bool lorawan_public;
    uint8_t clksrc;
} board_config;

typedef struct lbt_channel_config {
    uint32_t freq_hz;
    uint16_t scan_time_us;
} lbt_channel_config;

typedef struct lbt_config {
    bool enable;
    int8_t rssi_target;
    uint8_t nb_channel;
    lbt_channel_config channels[LBT_CHANNEL_NB_MAX];
    int8_t rssi_offset;
} lbt_config;

typedef struct tx_gain_entry {
    uint8_t dig_gain;
    uint8_t pa_gain;
    uint8_t dac_gain;
    uint8_t mix_gain;
    int8_t rf_power;
    int8_t offset_i;
    int8_t offset_q;
} tx_gain_entry;

typedef struct tx_gain_table {
    tx_gain_entry lut[TX_GAIN_LUT_SIZE_MAX];
    uint8_t size;
} tx_gain_table;

/* The gains a TX gain entry may hold: the SX1301's digital gain, the SX1257's DAC and mixer gains
 * and the external PA's gain. */
#define TX_GAIN_DIG_MAX 3
#define TX_GAIN_DAC 3
#define TX_GAIN_MIX_MIN 8
#define TX_GAIN_MIX_MAX 15
#define TX_GAIN_PA_MAX 3

/* Whether the concentrator takes the entry (concentrator_check_tx_gains says why not). */
static inline bool tx_gain_entry_usable(const tx_gain_entry *e)
{
    return e->dig_gain <= TX_GAIN_DIG_MAX && e->dac_gain == TX_GAIN_DAC && e->mix_gain >= TX_GAIN_MIX_MIN &&
           e->mix_gain <= TX_GAIN_MIX_MAX && e->pa_gain <= TX_GAIN_PA_MAX;
}

typedef struct rxrf_config {
    bool enable;
    uint32_t freq_hz;
    float rssi_offset;
    float rssi_calib_offset;
    uint32_t type;
    bool tx_enable;
    uint32_t tx_notch_freq;
} rxrf_config;

typedef struct rxif_config {
    bool enable;
    uint8_t rf_chain;
    int32_t freq_hz;
    uint8_t bandwidth;
    uint32_t datarate;
    uint8_t sync_word_size;
    uint64_t sync_word;
    bool invert_polarity;
} rxif_config;

typedef struct rx_packet {
    uint32_t freq_hz;
    uint8_t if_chain;
    uint8_t status;
    uint32_t count_us;
    uint8_t rf_chain;
    uint8_t modulation;
    uint8_t bandwidth;
    uint32_t datarate;
    uint8_t coderate;
    float rssi;
    float snr;
    float snr_min;
    float snr_max;
    uint16_t crc;
    uint16_t size;
    uint8_t payload[LGW_PKT_PAYLOAD_SIZE];
} rx_packet;

typedef struct tx_packet {
    uint32_t freq_hz;
    uint8_t tx_mode;
    uint32_t count_us;
    uint8_t rf_chain;
    int8_t rf_power;
    int8_t rf_power_used;
    uint8_t modulation;
    uint8_t bandwidth;
    uint32_t datarate;
    uint8_t coderate;
    bool invert_polarity;
    uint8_t freq_deviation;
    uint16_t preamble;
    bool no_crc;
    bool no_header;
    uint16_t size;
    uint8_t payload[LGW_PKT_PAYLOAD_SIZE];
    /* Added by the daemon so that a transmission event names its request */
    uint32_t message_id;
    uint32_t transmission_id;
} tx_packet;

/* Operations of the concentrator HAL: 0 (or a count) on success, -1 after one log line. */

int bandwidth_code_to_hz(uint8_t code);
int sf_code_to_number(uint32_t datarate);

/* Band of a radio type (SX1255 400 to 510 MHz, SX1257 862 to 1020 MHz): a frequency outside it
 * cannot be written into the radio's frequency word without wrapping, and its PLL does not lock. */
bool concentrator_radio_in_band(uint32_t type, uint32_t freq_hz);

/* The checks that the setters and the start make, on a whole configuration and without touching
 * the hardware: 0 when the concentrator would start with it, -1 after logging why not. */
int concentrator_check_rf_chain(uint8_t chain, const rxrf_config *conf);
int concentrator_check_if_chain(uint8_t chain, const rxif_config *conf);
int concentrator_check_tx_gains(const tx_gain_table *table);
int concentrator_check_lbt(const lbt_config *conf);
int concentrator_check_configuration(const lbt_config *lbt, const tx_gain_table *gains,
                                     const rxrf_config rf[LGW_RF_CHAIN_NB], const rxif_config ifs[LGW_IF_CHAIN_NB]);

int concentrator_set_board(board_config conf);
int concentrator_set_lbt(const lbt_config *conf);
int concentrator_set_rf_chain(uint8_t chain, const rxrf_config *conf);
int concentrator_set_if_chain(uint8_t chain, const rxif_config *conf);
int concentrator_set_tx_gains(const tx_gain_table *table);
int concentrator_start(void);
int concentrator_stop(void);
/* Flashes the TX LED that concentrator_start opened; the LEDs have that one owner, opened once
 * per start. Nothing while the concentrator is stopped. */
void concentrator_tx_led_blink(void);
int concentrator_receive(uint8_t max, rx_packet *packets);

/* An entry of the RX FIFO as the chip hands it: a header, then the payload (header[4] bytes) and
 * its metadata. */
#define RX_FIFO_HEADER_SIZE 5
#define RX_METADATA_SIZE 16
/* Decodes one entry into *p with the IF and RF chains as the HAL was given them; touches no chip.
 * data holds header[4] + RX_METADATA_SIZE bytes. 0: a packet; 1: an entry of a disabled IF chain,
 * skipped; -1: an IF chain number that no chip has, which ends the read (each logged). */
int concentrator_rx_decode(const uint8_t header[RX_FIFO_HEADER_SIZE], const uint8_t *data, rx_packet *p);
int concentrator_status(uint8_t select, uint8_t *status);
int concentrator_get_counter(uint32_t *count_us);
uint32_t concentrator_time_on_air(const tx_packet *packet);
int concentrator_abort_tx(void);
const char *concentrator_version_text(void);
uint16_t concentrator_tx_start_delay(bool notch_in_use, uint8_t bandwidth);
int concentrator_load_firmware(uint8_t target, const uint8_t *image, uint16_t size);
int concentrator_set_constants(void);

/* Calibration measurements of the start sequence */
typedef struct cal_rx_image_result {
    int8_t amplitude;
    int8_t phase;
    int8_t rejection_after;
    int8_t rejection_before;
    int8_t third;
} cal_rx_image_result;

typedef struct cal_tx_dc_result {
    uint8_t spare0;
    uint8_t spare1;
    int8_t offset_i;
    int8_t offset_q;
    uint8_t rejection;
    uint8_t second;
} cal_tx_dc_result;

int cal_rx_image_measure(uint8_t radio, uint32_t freq_hz, bool loopback_same_radio, uint32_t radio_type,
                         cal_rx_image_result *out);
int cal_tx_dc_measure(uint8_t radio, uint32_t freq_hz, uint8_t dac_gain, uint8_t mix_gain, uint32_t radio_type,
                      cal_tx_dc_result *out);

/* The TX gain table as the HAL holds it (DC offsets filled by the start calibration). */
const tx_gain_table *concentrator_tx_gains(void);

#endif
