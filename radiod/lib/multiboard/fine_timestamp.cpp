/*
 * Turns a fine timestamp payload into a record and judges from its status byte whether the time in
 * it can be used. Parsing stores the status without acting on it; fine_timestamp_check interprets
 * it in a separate call. The nanoseconds come out of an AES block that the record also keeps
 * encrypted. The shared cipher context is keyed again before each decryption, so boards with
 * different keys can follow one another in any order.
 */
#include "fine_timestamp.h"

#include "aes.h"
#include "hal_board.h"
#include "hal_conf.h"
#include "hal_convert.h"
#include "hal_error.h"
#include "log.h"

#include <string.h>

namespace {

constexpr uint32_t NS_PER_S = 1000000000;
constexpr unsigned CHANNELS_PER_DSP = 32;

/* Process-wide, keyed for each timestamp with its board's key: the uplink thread only. */
aes_context cipher;

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

} // namespace

int fine_timestamp_parse(size_t board, uint32_t board_type, size_t dsp, const fifo_message *msg, fine_timestamp *out)
{
    if (msg == nullptr || out == nullptr || (msg->payload == nullptr && msg->length > 0)) {
        hal_errno = HAL_ERR_NULL_POINTER;
        return -1;
    }
    if (msg->length < FINE_TIMESTAMP_SIZE) {
        LOG(LOG_ERR, "fine timestamp of %u bytes, expected %u", msg->length, FINE_TIMESTAMP_SIZE);
        hal_errno = HAL_ERR_UNSPECIFIED;
        return -1;
    }
    const uint8_t *p = msg->payload;
    out->board = static_cast<uint32_t>(board);
    // An unsupported spreading factor is logged but does not fail the parse: the record goes on
    // with datarate 0.
    out->datarate = sf_number_to_code(p[0]);
    if (out->datarate == 0)
        LOG(LOG_ERR, "unsupported modrate - %d", p[0]);
    // Channel 5 of DSP 1 becomes 5 + 32 = 37 on a master board and 69 on a slave.
    out->channel = static_cast<uint8_t>(p[1] + CHANNELS_PER_DSP * dsp + (board_type == BOARD_TYPE_SLAVE ? CHANNELS_PER_DSP : 0));
    out->counter = (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 8) | p[4];
    memcpy(out->encrypted, p + 5, sizeof out->encrypted);

    board_conf conf;
    // The fields above are already written, so a failure here leaves out partly filled.
    if (board_getconf(board, &conf) != 0) {
        LOG(LOG_ERR, "Unable to retrieve board configuration (board #%u)", static_cast<unsigned>(board));
        hal_errno = HAL_ERR_BOARD_NUMBER;
        return -1;
    }
    out->ns = 0;
    if (conf.fts_decrypt_enable) {
        uint8_t plain[AES_BLOCK_SIZE];
        aes_key_schedule(&cipher, hal_boards[board].conf.fts_aes_key, 128);
        aes_decrypt_block(&cipher, out->encrypted, plain);
        // The time sits in the last eight plaintext bytes, most significant first, above five low
        // bits that are shifted out: a value of 0x20 is 1 ns. A result of a full second or more
        // becomes 0, the same value as without decryption.
        uint64_t v = 0;
        for (int i = 8; i < 16; ++i)
            v = (v << 8) | plain[i];
        const uint32_t ns = static_cast<uint32_t>(v >> 5);
        out->ns = ns < NS_PER_S ? ns : 0;
    }
    out->rssi_channel = static_cast<int8_t>(p[21]);
    out->snr = static_cast<int8_t>(p[22]);
    out->freq_offset = fifo_le_float(p + 23);
    out->rssi_signal = static_cast<int8_t>(p[27]);
    out->std_dev = p[28];
    out->status = p[29];
    out->delta_alternate = static_cast<int16_t>(be16(p + 30));
    out->value_a = be16(p + 32);
    out->value_b = be16(p + 34);
    return 0;
}

int fine_timestamp_check(uint8_t status, int *valid)
{
    if (valid == nullptr) {
        hal_errno = HAL_ERR_NULL_POINTER;
        return -1;
    }
    switch (status >> 6) {
    case 1:
        LOG(LOG_DEBUG, "fine timestamp is not valid (positive)");
        *valid = 0;
        return 0;
    case 2:
        LOG(LOG_DEBUG, "fine timestamp is not valid (negative)");
        *valid = 0;
        return 0;
    case 3:
        LOG(LOG_DEBUG, "fine timestamp validity unknown (%u)", 3u);
        *valid = 0;
        return 0;
    default:
        break;
    }
    *valid = 1;
    // Bit 5 is the sign and bits 4..0 the magnitude, so 0x23 reads as -3. The adjustment is only
    // logged.
    const int magnitude = status & 0x1F;
    const int adjustment = (status & 0x20) ? -magnitude : magnitude;
    if (adjustment != 0)
        LOG(LOG_DEBUG, "fine timestamp adjustment: %d", adjustment);
    return 0;
}
