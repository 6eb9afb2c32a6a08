/* What one read of a DSP's message FIFO or of the FPGA FIFO that carries its fine timestamps
 * delivers, and what the receive path does with it: the byte count of the FIFO's status register,
 * the scan into framed messages, then the DSP's own messages handled (log texts, CONFIG, STATUS)
 * or the fine timestamps parsed (decrypted when the board says so) and queued for matching.
 *
 * Input: one byte of settings (bit 0 the FPGA FIFO, bits 1-2 the DSP, bit 3 a slave board, bit 4
 * decryption), the two status bytes, then the FIFO's bytes; the device delivers no more than the
 * input holds. The bytes lie in a buffer of their exact size, so that a read past what the FIFO
 * delivered is caught. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "dsp.h"
#include "hal_board.h"
#include "dsp_fifo.h"
#include "fine_timestamp.h"
#include "gwloc.h"
#include "hal_conf.h"
#include "log.h"

namespace {

constexpr size_t SETTINGS = 1, STATUS = 2;
constexpr size_t MESSAGES_MAX = 255;

gwloc_tmst_queue queue;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* Debug lines format what the FIFO delivered (the DSP's texts): they are read too. */
    util_set_log_level(LOG_DEBUG);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < SETTINGS + STATUS)
        return 0;
    const uint8_t settings = data[0];
    const bool fpga = settings & 1;
    const unsigned dsp = (settings >> 1) & 3;
    hal_board &hb = hal_boards[0];
    hb = hal_board{};
    hb.conf.type = settings & 8 ? BOARD_TYPE_SLAVE : BOARD_TYPE_MASTER;
    hb.conf.fts_decrypt_enable = settings & 16;
    for (size_t i = 0; i < FTS_AES_KEY_SIZE; ++i)
        hb.conf.fts_aes_key[i] = static_cast<uint8_t>(i * 17);

    const uint16_t announced = fifo_read_length(data + SETTINGS, 0, dsp);
    const size_t available = size - SETTINGS - STATUS;
    const size_t n = announced < available ? announced : available;
    const std::vector<uint8_t> bytes(data + SETTINGS + STATUS, data + SETTINGS + STATUS + n);
    static fifo_message msgs[MESSAGES_MAX];
    uint8_t count = 0;
    if (fifo_scan_messages(fpga ? FIFO_FPGA : FIFO_DSP, 0, dsp, bytes.data(), bytes.size(), msgs, MESSAGES_MAX,
                           &count) != 0)
        abort();
    for (uint8_t i = 0; i < count; ++i) {
        const fifo_message &m = msgs[i];
        if (m.payload < bytes.data() || m.payload + m.length + FIFO_TRAILER_SIZE > bytes.data() + bytes.size())
            abort();
    }
    if (!fpga) {
        (void)dsp_handle_messages(0, dsp, msgs, count);
        return 0;
    }
    gwloc_tmst_init(&queue);
    for (uint8_t i = 0; i < count; ++i) {
        fine_timestamp ts;
        if (msgs[i].type == FIFO_MSG_FINE_TIMESTAMP && fine_timestamp_parse(0, hb.conf.type, dsp, &msgs[i], &ts) == 0)
            (void)gwloc_tmst_enqueue(&queue, &ts);
    }
    return 0;
}
