/*
 * Decodes the raw bytes an SX1301 delivers for one packet into an rx_packet with a single antenna
 * record. The decoder picks the RF and IF chain settings, builds the RSSI from fixed offsets plus
 * a temperature term, and subtracts a computed delay from the latched counter. For a slave board
 * the temperature coefficients and the chip numbering depend on board 0, so that board's
 * configuration must be stored first.
 */
#include "rx_metadata.h"

#include "hal_board.h"
#include "hal_conf.h"
#include "hal_convert.h"
#include "hal_error.h"
#include "log.h"

#include <math.h>
#include <string.h>

namespace {

constexpr unsigned IF_SINGLE_SF = 8;
constexpr unsigned IF_FSK = 9;
constexpr unsigned CHANNELS_PER_CHIP = 16;
constexpr int SF_FORMULA_MIN = 6;
constexpr int SF_FORMULA_MAX = 12;
constexpr uint32_t MULTI_SF_BASE_US = 114;
constexpr float MULTI_SF_RSSI_OFFSET = 19.5f;
constexpr float FSK_SNR = -128.0f;

// The base is in microseconds; the divisor scales the symbol terms, which are computed for 125
// kHz. At 500 kHz symbols are four times shorter, hence the divisor 4.
struct correction_base {
    uint32_t base;
    uint32_t divisor;
};

/* Single-SF channel, by bandwidth code 1..3. */
constexpr correction_base single_sf_base[] = {{0, 1}, {16, 4}, {32, 2}, {64, 1}};

uint32_t chip_status(uint8_t byte)
{
    switch (byte & 7) {
    case 5:
        return STAT_CRC_OK;
    case 7:
        return STAT_CRC_BAD;
    case 1:
        return STAT_NO_CRC;
    default:
        return STAT_UNDEFINED;
    }
}

} // namespace

unsigned rx_chip_offset(size_t board)
{
    // With two chips on board 0, chip 1 of a slave gets number 3, and its channel ids start at 48.
    return hal_boards[board].conf.type == BOARD_TYPE_SLAVE ? hal_boards[0].conf.nb_chip : 0u;
}

size_t rx_reference_board(size_t board) { return hal_boards[board].conf.type == BOARD_TYPE_SLAVE ? 0 : board; }

float rssi_temperature_correction(size_t board, size_t chain, uint8_t t)
{
    const board_conf &conf = hal_boards[board].conf;
    const int32_t d = static_cast<int32_t>(t) - static_cast<int32_t>(conf.ad9361_temp_ref);
    const rf_chain_conf &rf = conf.rf_chain[chain];
    // The coefficients are scaled by 65536 and d is signed, so the linear term changes sign below
    // the reference temperature. With d = 10, a = 100 and b = 6000, v is 70000 and the result
    // about 1.07 dB.
    const double v = static_cast<double>(d) * rf.rssi_offset_coeff_b + static_cast<double>(rf.rssi_offset_coeff_a) * d * d;
    return static_cast<float>(trunc(v) / 65536.0);
}

uint32_t rx_metadata_count_correction(unsigned if_chain, uint32_t bandwidth, int sf, int cr, uint8_t size, int crc)
{
    correction_base cb;
    if (if_chain < IF_SINGLE_SF)
        cb = {MULTI_SF_BASE_US, 1};
    else if (if_chain == IF_SINGLE_SF && bandwidth >= BW_500KHZ && bandwidth <= BW_125KHZ)
        cb = single_sf_base[bandwidth];
    else
        return 0;
    // Outside this range the shift by sf - 4 could go negative, so just the base is returned.
    if (sf < SF_FORMULA_MIN || sf > SF_FORMULA_MAX)
        return cb.base;
    // The slowest settings carry two bits fewer per symbol, which shortens the modulus below from
    // sf to sf - 2.
    const int ppm = (bandwidth == BW_125KHZ && sf >= 11) || (bandwidth == BW_250KHZ && sf == 12) ? 1 : 0;
    const int bytes = size + 2 * crc;
    const int k = 2 * bytes - sf;
    const int preamble = (sf + 1) << (sf - 1);
    int32_t d;
    // This case arises when bytes is (sf - 7) / 2, such as SF7 with no payload and no CRC; the
    // other branch's last term would be zero there. An example for that branch: multi-SF, SF7, cr
    // 1, 10 bytes with CRC gives bytes = 12, k = 17 and 114 + 544 + 60 = 718.
    if (k + 7 == 0)
        d = static_cast<int32_t>(cb.base) + (preamble + (3 << (sf - 4))) / static_cast<int>(cb.divisor) +
            (bytes * 64 + 160) / static_cast<int>(cb.divisor);
    else
        d = static_cast<int32_t>(cb.base) + (preamble + ((4 - ppm) << (sf - 4))) / static_cast<int>(cb.divisor) +
            4 * (cr + 4) * (((k + 6) % (sf - 2 * ppm)) + 1) / static_cast<int>(cb.divisor);
    return static_cast<uint32_t>(d);
}

int rx_metadata_decode(size_t board, size_t chip, const uint8_t *status, const uint8_t *data, uint8_t t, rx_packet *out)
{
    const hal_board &hb = hal_boards[board];
    const uint8_t size = status[4];
    // The metadata follows the payload directly, so its position depends on the size in the status
    // bytes.
    const uint8_t *m = data + size;
    const unsigned if_chain = m[0] & 15u;
    if (if_chain > IF_FSK) {
        LOG(LOG_ERR, "[BRD%u] sx1301_%u: packet on IF chain %u skipped", static_cast<unsigned>(board),
            static_cast<unsigned>(chip), if_chain);
        hal_errno = HAL_ERR_CHANNEL_INVALID;
        return -1;
    }
    const size_t ref = rx_reference_board(board);
    const unsigned chip_number = static_cast<unsigned>(chip) + rx_chip_offset(board);
    const uint8_t rf_chain = hb.chips[chip].rf_chain;
    // A chain number out of range borrows chain 0's offsets, and further down gets no temperature
    // term and is filed under antenna 0.
    const rf_chain_conf &rf = hb.conf.rf_chain[rf_chain < HAL_RF_CHAINS ? rf_chain : 0];
    const hal_channel &ch = hb.channels[chip][if_chain];

    // The duplicate search reads the received flags to find which antenna heard a packet, so stale
    // records from an earlier use of *out must go.
    memset(out->antenna, 0, sizeof out->antenna);
    out->status = chip_status(status[3]);
    // Codes 5 and 7 both mean that a CRC was sent, good or bad; its two bytes count in the timing.
    const int crc = (status[3] & 7) == 5 || (status[3] & 7) == 7 ? 1 : 0;
    out->freq_hz = ch.freq_hz;
    out->size = size;
    memcpy(out->payload, data, size);

    // The FSK curve takes the value with the offset already added: a raw 60 with offset -160 gives
    // -100, which becomes about -69.
    float x = static_cast<float>(m[5]) + rf.rssi_offset;
    if (if_chain < IF_SINGLE_SF)
        x += MULTI_SF_RSSI_OFFSET;
    else if (if_chain == IF_FSK)
        x = 54.5494f + 1.5351f * x + 0.003f * x * x;
    const float tc = rf_chain < HAL_RF_CHAINS ? rssi_temperature_correction(ref, rf_chain, t) : 0.0f;
    float rssi = roundf(x + tc);

    int sf = 0;
    int cr = 0;
    float snr;
    if (if_chain == IF_FSK) {
        out->modulation = MOD_FSK;
        out->bandwidth = ch.bandwidth;
        out->datarate = ch.bitrate;
        out->coderate = 0;
        snr = FSK_SNR;
    } else {
        rssi += static_cast<float>(rf.lora_vs_gfsk_rssi_offset);
        out->modulation = MOD_LORA;
        out->bandwidth = if_chain == IF_SINGLE_SF ? ch.bandwidth : static_cast<uint32_t>(BW_125KHZ);
        // The spreading factor is the high nibble and the coding rate bits 1 to 3: 0x72 is SF7
        // with cr 1.
        sf = m[1] >> 4;
        cr = (m[1] >> 1) & 7;
        out->datarate = sf_number_to_code(sf);
        out->coderate = cr >= CR_LORA_4_5 && cr <= CR_LORA_4_8 ? static_cast<uint32_t>(cr) : 0;
        // The byte is signed, in quarter dB: 0xEC is -20, thus -5 dB.
        snr = static_cast<float>(static_cast<int8_t>(m[2])) * 0.25f;
    }
    const uint32_t latched = static_cast<uint32_t>(m[6]) | (static_cast<uint32_t>(m[7]) << 8) |
                             (static_cast<uint32_t>(m[8]) << 16) | (static_cast<uint32_t>(m[9]) << 24);
    // Unsigned subtraction wraps with the counter: 100 minus 718 gives 4294966678. The correction
    // gets the raw cr, even where out->coderate was set to 0.
    out->count_us = latched - (if_chain == IF_FSK ? 0 : rx_metadata_count_correction(if_chain, out->bandwidth, sf, cr, size, crc));

    antenna_info &a = out->antenna[rf_chain < RX_ANTENNAS ? rf_chain : 0];
    a.received = 1;
    a.channel = static_cast<uint8_t>(chip_number * CHANNELS_PER_CHIP + if_chain);
    a.rssi = rssi;
    a.snr = snr;
    return 0;
}
