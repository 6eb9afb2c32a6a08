/*
 * The multi-board HAL's configuration records and the
 * operations that check and store a configuration before a board starts. The order is
 * board_setconf, chip_setconf per chip, channel_setconf per channel, then the start; none of
 * them may run while the board runs. No locks: the back-end configures a board only while it is
 * stopped, from one thread.
 */
#ifndef MULTIBOARD_HAL_CONF_H
#define MULTIBOARD_HAL_CONF_H

#include <stddef.h>
#include <stdint.h>

#define HAL_BOARDS 4
#define HAL_CHIPS 6
#define HAL_IF_CHAINS 10
/* IF chains 0..7 are multi-SF LoRa channels, 8 the single-SF one, 9 the FSK one. */
#define HAL_MULTI_SF_CHAINS 8
#define HAL_CHAIN_LORA_STD 8
#define HAL_CHAIN_FSK 9
#define HAL_RF_CHAINS 2
#define HAL_DSPS 3
#define TX_GAIN_LUT_SIZE_MAX 360
#define FTS_AES_KEY_SIZE 16
#define DIVERSITY_TABLE_SIZE 10
#define HAL_VERSION_UNKNOWN 0xFFFF
/* The lowest centre frequency of a board, chip or channel. */
#define HAL_FREQ_MIN_HZ 10000000u
/* The highest carrier the transmit synthesiser's 8-bit integer word holds (256 steps of 8 MHz):
 * above it the word would wrap onto another frequency. */
#define HAL_TX_FREQ_MAX_HZ 2047999999u
/* The bit rates an FSK channel demodulates. */
#define HAL_FSK_BITRATE_MIN 300u
#define HAL_FSK_BITRATE_MAX 250000u
/* The largest digital gain of a TX gain entry. */
#define TX_DIG_GAIN_MAX 13

enum { BOARD_TYPE_MASTER = 1, BOARD_TYPE_SLAVE = 2 };

/* Reads or writes size bytes at address of an SPI target of the board: 0 or non-zero. */
typedef int (*board_spi_fn)(uint8_t target, uint16_t address, uint8_t *data, uint16_t size, uint8_t *status);

struct tx_gain {
    int16_t rf_power; /* dBm */
    uint8_t fpga_dig_gain; /* 0..13 */
    uint16_t ad9361_atten;
    uint8_t ad9361_auxdac_vref;
    uint16_t ad9361_auxdac_word; /* 0..1023 */
    int16_t ad9361_tcomp_coeff_a;
    int16_t ad9361_tcomp_coeff_b;
};

struct rf_chain_conf {
    bool rx_enable;
    bool tx_enable;
    double antenna_gain;
    double insertion_loss;
    double lora_vs_gfsk_rssi_offset;
    float rssi_offset;
    int16_t rssi_offset_coeff_a;
    int16_t rssi_offset_coeff_b;
    tx_gain tx_lut[TX_GAIN_LUT_SIZE_MAX]; /* by rising rf_power */
    uint16_t tx_lut_size;
};

struct board_conf {
    board_spi_fn spi_read;
    board_spi_fn spi_write;
    uint32_t type;
    uint32_t rx_freq_hz;
    uint32_t rx_bw_hz;
    bool full_duplex;
    rf_chain_conf rf_chain[HAL_RF_CHAINS];
    uint64_t fsk_sync; /* right-aligned */
    uint8_t fsk_sync_size;
    bool loramac_public;
    uint8_t dsp_stat_interval;
    bool fts_decrypt_enable;
    uint8_t fts_aes_key[FTS_AES_KEY_SIZE]; /* a secret: never logged */
    int8_t room_temp_ref;
    uint8_t ad9361_temp_ref;
    uint8_t nb_chip;
    uint8_t nb_dsp;
    bool fts_match_crc_err;
    uint8_t fts_version;
    bool fts_debug;
};

struct chip_conf {
    bool enable;
    uint32_t freq_hz;
    uint8_t rf_chain;
};

/* A channel id is chip * 16 + IF chain: 0..7 multi-SF LoRa, 8 single-SF LoRa, 9 FSK. */
struct channel_conf {
    bool enable;
    uint32_t freq_hz;
    uint32_t modrate;
    uint32_t bandwidth;
};

struct hal_chip {
    bool enable;
    uint8_t rf_chain;
    uint32_t freq_hz;
};

struct hal_channel {
    bool enable;
    uint32_t freq_hz;
    uint32_t sf_mask;   /* multi-SF */
    int sf;             /* single-SF */
    uint32_t bandwidth; /* code */
    uint32_t bitrate;   /* FSK */
};

board_conf board_conf_default(void);
chip_conf chip_conf_default(void);
channel_conf channel_conf_default(void);

/* Each returns 0, or -1 with hal_errno set and one log line at the failed check. */
int board_setconf(size_t board, const board_conf *conf);
/* The checks of board_setconf, chip_setconf and channel_setconf alone, on records that are not
 * stored, so that a configuration can be judged while the boards run: the same results, without
 * the codes of a running board (17) and the board number (4). A channel is checked against its
 * board's and its chip's records as they would be stored. */
int board_checkconf(const board_conf *conf);
int chip_checkconf(const chip_conf *conf);
int channel_checkconf(const board_conf *board, const chip_conf *chip, size_t id, const channel_conf *conf);
int chip_setconf(size_t board, size_t chip, const chip_conf *conf);
int channel_setconf(size_t board, size_t id, const channel_conf *conf);
/* Entries stored before a refused entry stay stored. */
int txgain_setconf(size_t board, size_t chain, const tx_gain *lut, size_t size);
/* Fills only the fields that describe the board's shape; the others of out stay as they were. */
int board_getconf(size_t board, board_conf *out);

#endif
