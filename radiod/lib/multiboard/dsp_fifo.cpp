/*
 * Decodes the bytes of a FIFO without touching the hardware. A frame is two sync bytes, a type, a
 * big-endian 16-bit length, the payload and two check bytes. The scanner finds the frames and
 * returns messages that point into the caller's bytes, which must therefore outlive them. The two
 * parsers then copy CONFIG and STATUS payloads into plain structs that no longer depend on the
 * buffer.
 */
#include "dsp_fifo.h"

#include "hal_error.h"
#include "log.h"

#include <string.h>

namespace {

// The pair may also occur inside a payload, so a match is just a candidate until type, length and
// check bytes agree.
constexpr uint8_t SYNC0 = 0xBF;
constexpr uint8_t SYNC1 = 0xA1;

// The casts come before the shifts because a byte of 0x80 or more, promoted to int, would run into
// the sign bit at << 24.
uint32_t be32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// A range test: a new message type numbered outside it would be dropped by the scanner.
bool valid_type(uint8_t type) { return type >= FIFO_MSG_LOG_DEBUG && type <= FIFO_MSG_STATUS; }

/* The device's payload layout is fixed; a shorter payload is a damaged frame that passed the
 * check bytes, and reading it as if whole would run past the message. */
bool usable(const fifo_message *msg, uint32_t type, size_t need)
{
    // A payload longer than needed is accepted and its extra bytes are ignored.
    if (msg->type != type || msg->payload == nullptr || msg->length < need) {
        hal_errno = HAL_ERR_CONFIGURATION;
        return false;
    }
    return true;
}

} // namespace

// Floats are little-endian, unlike the integers in the same payload. Bytes 00 00 80 3F give
// 0x3F800000, which is 1.0. Building the value by shifts makes the result independent of the
// host's byte order.
float fifo_le_float(const uint8_t *p)
{
    const uint32_t bits = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                          (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// Two sums modulo 256, the second adding up the first, so that swapped bytes show. Bytes 1, 2, 3
// give 6 and 10; 2, 1, 3 give 6 and 11. No bytes give 0 and 0, and either output may be null.
void msg_checksum(const uint8_t *bytes, size_t length, uint8_t *s1, uint8_t *s2)
{
    uint8_t a = 0, b = 0;
    for (size_t i = 0; bytes != nullptr && i < length; ++i) {
        a = static_cast<uint8_t>(a + bytes[i]);
        b = static_cast<uint8_t>(b + a);
    }
    if (s1 != nullptr)
        *s1 = a;
    if (s2 != nullptr)
        *s2 = b;
}

uint16_t fifo_read_length(const uint8_t status[2], unsigned board, unsigned dsp)
{
    // Low byte first: status 0x10, 0x02 means 528 bytes.
    const unsigned n = static_cast<unsigned>(status[0]) | (static_cast<unsigned>(status[1]) << 8);
    if (n <= FIFO_BUFFER_SIZE)
        return static_cast<uint16_t>(n);
    LOG(LOG_WARNING, "[BRD%u][*DSP%u*] FIFO holds %u bytes, reading %u", board, dsp, n, FIFO_BUFFER_SIZE);
    return FIFO_BUFFER_SIZE;
}

int fifo_scan_messages(enum fifo_kind kind, unsigned board, unsigned dsp, const uint8_t *bytes, size_t n,
                       fifo_message *out, size_t max, uint8_t *count)
{
    if (out == nullptr || count == nullptr || (bytes == nullptr && n > 0)) {
        hal_errno = HAL_ERR_NULL_POINTER;
        return -1;
    }
    const bool fpga = kind == FIFO_FPGA;
    /* The count output is 8 bits wide. */
    if (max > UINT8_MAX)
        max = UINT8_MAX;
    size_t stored = 0;
    size_t p = 0;
    while (p < n && stored < max) {
        if (p + 1 >= n || bytes[p] != SYNC0 || bytes[p + 1] != SYNC1) {
            ++p;
            continue;
        }
        if (p + 2 < n && !valid_type(bytes[p + 2])) {
            if (fpga)
                LOG(LOG_ERR, "[BRD%u] [*FPGA*] wrong message type, continue...", board);
            else
                LOG(LOG_ERR, "[BRD%u][*DSP%u*] wrong message type, continue...", board, dsp);
            ++p;
            continue;
        }
        // When the length bytes are not there yet, 0 is a placeholder; the next test rejects that
        // case.
        const size_t length = p + 4 < n ? (static_cast<size_t>(bytes[p + 3]) << 8) | bytes[p + 4] : 0;
        // p + 6 + length is the index of the last check byte. With p = 0 and length 3 that is 9,
        // so at least 10 bytes are needed. A truncated frame ends the scan but keeps the messages
        // already stored.
        if (p + 4 >= n || p + 6 + length >= n) {
            if (fpga)
                LOG(LOG_WARNING, "[BRD%u][*FPGA*] aborting truncated message (size=%zu), got %zu messages", board, n,
                    stored);
            else
                LOG(LOG_WARNING, "[BRD%u][*DSP%u*] aborting truncated message (size=%zu), got %zu messages", board,
                    dsp, n, stored);
            break;
        }
        const uint8_t *payload = bytes + p + FIFO_HEADER_SIZE;
        uint8_t s1, s2;
        msg_checksum(payload, length, &s1, &s2);
        if (s1 != payload[length] || s2 != payload[length + 1]) {
            if (fpga)
                LOG(LOG_ERR, "[BRD%u][*FPGA*] wrong CRC, continue...", board);
            else
                LOG(LOG_ERR, "[BRD%u][*DSP%u*] wrong CRC, continue...", board, dsp);
            // Advances one byte instead of a whole frame, because the length itself may be damaged
            // and a good frame may start within it.
            ++p;
            continue;
        }
        out[stored++] = fifo_message{bytes[p + 2], static_cast<uint16_t>(length), payload, s1, s2};
        p += FIFO_HEADER_SIZE + length + FIFO_TRAILER_SIZE;
    }
    // Without a message *count keeps the caller's value, and the result is still 0.
    if (stored > 0)
        *count = static_cast<uint8_t>(stored);
    return 0;
}

int dsp_config_parse(const fifo_message *msg, dsp_config *out)
{
    if (msg == nullptr || out == nullptr) {
        hal_errno = HAL_ERR_NULL_POINTER;
        return -1;
    }
    if (!usable(msg, FIFO_MSG_CONFIG, DSP_CONFIG_SIZE))
        return -1;
    const uint8_t *p = msg->payload;
    out->version = p[0];
    out->lorawan_public = p[1] != 0;
    out->diversity = p[2] != 0;
    out->reserved[0] = p[3];
    out->reserved[1] = p[4];
    out->pll0_mhz = be32(p + 5);
    out->pll1_mhz = be32(p + 9);
    out->nb_channels = p[13];
    // Sixteen 4-byte floats fill offsets 14 to 77, right up to the report period at 78.
    for (int i = 0; i < DSP_CONFIG_CHANNELS; ++i)
        out->channel_mhz[i] = fifo_le_float(p + 14 + 4 * i);
    out->report_period = be32(p + 78);
    return 0;
}

int dsp_status_parse(const fifo_message *msg, dsp_status *out)
{
    if (msg == nullptr || out == nullptr) {
        hal_errno = HAL_ERR_NULL_POINTER;
        return -1;
    }
    if (!usable(msg, FIFO_MSG_STATUS, DSP_STATUS_SIZE))
        return -1;
    // The order here is the order on the wire: entry i is read at offset 4 * i, so nb_valid_ts,
    // the fourth, comes from offset 12. Reordering the entries would mix up the counters.
    uint32_t *const fields[DSP_STATUS_COUNTERS] = {
        &out->log_counter,       &out->nb_jobs_added,     &out->nb_jobs_executed, &out->nb_valid_ts,
        &out->nb_jobs_in_queue,  &out->nb_jobs_in_queue_max, &out->nb_sync_lost,  &out->nb_sync_lost_acc,
        &out->nb_jobs_dropped,   &out->nb_jobs_dropped_acc, &out->sx1301_0_max_fifo, &out->sx1301_1_max_fifo,
        &out->dsp_max_fifo,      &out->dsp_max_enc_fifo,
    };
    for (int i = 0; i < DSP_STATUS_COUNTERS; ++i)
        *fields[i] = be32(msg->payload + 4 * i);
    return 0;
}
