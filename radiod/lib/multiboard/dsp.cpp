/*
 * Drives the DSPs of a board through its registers: boot handshake, stop, FIFO reads and the
 * logging of what the DSP reports. A FIFO read fills a static buffer and passes it to
 * fifo_scan_messages, whose messages point into that buffer, so they must be handled before the
 * next read of the same kind. Parsing of the payloads is left to dsp_config_parse and
 * dsp_status_parse. Failures come back as -1 with the code in hal_errno.
 */
#include "dsp.h"

#include "board_regs.h"
#include "hal_board.h"
#include "hal_conf.h"
#include "hal_error.h"
#include "hal_time.h"
#include "log.h"

#include <string.h>

// The values follow the field order of dsp_registers. For DSP 1, handshake is 147, status 146, its
// own FIFO 127 (status) and 121 (data), and the FPGA's 266 and 265.
const dsp_registers dsp_regs[3] = {
    {145, 134, 132, 141, 144, 125, 119, 264, 263},
    {147, 137, 135, 142, 146, 127, 121, 266, 265},
    {149, 140, 138, 143, 148, 129, 123, 268, 267},
};

namespace {

/* One read buffer per FIFO kind; the messages of a read point into it. Process-wide: only the
 * uplink thread reads the FIFOs (concentrator_receive), one board after another. */
uint8_t dsp_buffer[FIFO_BUFFER_SIZE];
// Separate from dsp_buffer so that a DSP's own messages stay valid while its timestamps are read.
// A read for another DSP overwrites the buffer of that kind.
uint8_t fpga_buffer[FIFO_BUFFER_SIZE];

// Replaces whatever code hal_errno held. Where a register access failed and its own code should
// survive, the callers return -1 directly instead.
int fail(int code)
{
    hal_errno = code;
    return -1;
}

// One full boot sequence. The first failing step ends it and leaves the registers as they are; the
// next attempt begins by clearing run and enable again, so no cleanup is needed here.
int boot_attempt(size_t board, size_t d)
{
    if (board >= HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    if (d >= HAL_DSPS)
        return fail(HAL_ERR_DSP_NUMBER);
    const dsp_registers &r = dsp_regs[d];
    LOG(LOG_DEBUG, "[BRD%u] Booting DSP%d ", static_cast<unsigned>(board), static_cast<int>(d));
    // Handshake goes high while the DSP is still disabled, so the first answer to expect after
    // enabling is 0. Writing 0 to the PLL-off register turns the PLL on, the reverse of what
    // dsp_stop does.
    if (breg_write(board, r.handshake, 1) != 0 || breg_write(board, r.run, 0) != 0 ||
        breg_write(board, r.enable, 0) != 0 || breg_write(board, r.boot_mode, 1) != 0 ||
        breg_write(board, BREG_DSP_PLL_OFF, 0) != 0)
        return -1;
    // The lock is read once, not polled, so this pause is all the time the PLL gets in one
    // attempt.
    wait_ms(1);
    int32_t locked = 0;
    if (breg_read(board, BREG_DSP_PLL_LOCKED, &locked) != 0)
        return -1;
    if (locked != 1)
        return fail(HAL_ERR_DSP_PLL);
    // The host's line goes 1, 0, 1 and the expected answers are 0, 1, 0. Each answer must arrive
    // before the line changes again, otherwise a stale value could pass for the next one.
    if (breg_write(board, r.enable, 1) != 0 || dsp_wait_boot(board, d, r.status, 0) != 0 ||
        breg_write(board, r.handshake, 0) != 0 || dsp_wait_boot(board, d, r.status, 1) != 0 ||
        breg_write(board, r.handshake, 1) != 0 || dsp_wait_boot(board, d, r.status, 0) != 0)
        return -1;
    // Run is set while the DSP is still in boot mode; boot mode is left last.
    if (breg_write(board, r.run, 1) != 0 || breg_write(board, r.handshake, 0) != 0 ||
        breg_write(board, r.boot_mode, 0) != 0)
        return -1;
    LOG(LOG_DEBUG, "[BRD%u] DSP%d boot done", static_cast<unsigned>(board), static_cast<int>(d));
    return 0;
}

// Common body of both readers; fpga selects the register pair, the buffer and the log wording.
int read_fifo(bool fpga, size_t board, size_t d, fifo_message *out, size_t max, uint8_t *count)
{
    if (board >= HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    if (d >= HAL_DSPS)
        return fail(HAL_ERR_DSP_NUMBER);
    if (out == nullptr || count == nullptr)
        return fail(HAL_ERR_NULL_POINTER);
    const dsp_registers &r = dsp_regs[d];
    const unsigned b = static_cast<unsigned>(board), dn = static_cast<unsigned>(d);
    uint8_t status[2];
    if (breg_read_burst(board, fpga ? r.fpga_fifo_status : r.fifo_status, status, 2) != 0) {
        if (fpga)
            LOG(LOG_ERR, "[BRD%u] failed to read FPGA FIFO status", b);
        else
            LOG(LOG_ERR, "[BRD%u][*DSP%u*] failed to read status (%s)", b, dn, hal_error_text(hal_errno));
        return fail(HAL_ERR_UNSPECIFIED);
    }
    // The length is capped at FIFO_BUFFER_SIZE, which keeps the burst read below inside the static
    // buffer.
    const uint16_t n = fifo_read_length(status, b, dn);
    // An empty FIFO is a success that does not touch *count, so the caller has to zero it
    // beforehand.
    if (n == 0)
        return 0;
    uint8_t *buffer = fpga ? fpga_buffer : dsp_buffer;
    if (breg_read_burst(board, fpga ? r.fpga_fifo_data : r.fifo_data, buffer, n) != 0) {
        if (fpga)
            LOG(LOG_ERR, "[BRD%u][*DSP%u*] failed to read FPGA FIFO data (%s)", b, dn, hal_error_text(hal_errno));
        else
            LOG(LOG_ERR, "[BRD%u][*DSP%u*] failed to read data", b, dn);
        return fail(HAL_ERR_UNSPECIFIED);
    }
    return fifo_scan_messages(fpga ? FIFO_FPGA : FIFO_DSP, b, dn, buffer, n, out, max, count);
}

void log_config(int b, int d, const fifo_message &m)
{
    dsp_config cfg;
    if (dsp_config_parse(&m, &cfg) != 0) {
        LOG(LOG_ERR, "failed to parse DSP configuration message");
        return;
    }
    // There is one version per board, not per DSP: the last CONFIG handled sets it. The index is
    // not checked here but in dsp_handle_messages.
    hal_boards[b].dsp_version = cfg.version;
    LOG(LOG_DEBUG, "[BRD%d][*DSP%d*] CONFIG (length=%d) received:", b, d, m.length);
    LOG(LOG_DEBUG, "[BRD%d][*DSP%d*] -- DSP version=%u", b, d, cfg.version);
    LOG(LOG_DEBUG, "[BRD%d][*DSP%d*] -- LoRaWAN Public=%d", b, d, cfg.lorawan_public);
    LOG(LOG_DEBUG, "[BRD%d][*DSP%d*] -- Diversity=%d", b, d, cfg.diversity);
    LOG(LOG_DEBUG, "[BRD%d][*DSP%d*] -- PLL0=%uMHz", b, d, cfg.pll0_mhz);
    LOG(LOG_DEBUG, "[BRD%d][*DSP%d*] -- PLL1=%uMHz", b, d, cfg.pll1_mhz);
    LOG(LOG_DEBUG, "[BRD%d][*DSP%d*] -- number of channels=%u", b, d, cfg.nb_channels);
    for (int i = 0; i < DSP_CONFIG_CHANNELS; ++i)
        LOG(LOG_DEBUG, "[BRD%d][*DSP%d*] -- CH%d freq=%.3fMHz", b, d, i, static_cast<double>(cfg.channel_mhz[i]));
    // The report period travels in units of ten seconds: a value of 6 is logged as 60s.
    LOG(LOG_DEBUG, "[BRD%d][*DSP%d*] -- Report period=%us", b, d, cfg.report_period * 10u);
}

void log_status(int b, int d, const fifo_message &m)
{
    dsp_status st;
    if (dsp_status_parse(&m, &st) != 0) {
        LOG(LOG_ERR, "failed to parse DSP status message");
        return;
    }
    LOG(LOG_DEBUG, "[BRD%d][*DSP%d*] STATUS (length=%d) received:", b, d, m.length);
    // This is the order of the log lines, not of the payload; dsp_status_parse holds the latter.
    const struct {
        const char *name;
        uint32_t value;
    } lines[] = {
        {"log counter", st.log_counter},         {"nb jobs added", st.nb_jobs_added},
        {"nb jobs executed", st.nb_jobs_executed}, {"nb jobs in queue", st.nb_jobs_in_queue},
        {"nb jobs in queue max", st.nb_jobs_in_queue_max}, {"nb jobs dropped", st.nb_jobs_dropped},
        {"nb jobs dropped acc", st.nb_jobs_dropped_acc}, {"nb valid ts", st.nb_valid_ts},
        {"nb sync lost", st.nb_sync_lost},       {"nb sync lost acc", st.nb_sync_lost_acc},
        {"sx1301 0 max fifo", st.sx1301_0_max_fifo}, {"sx1301 1 max fifo", st.sx1301_1_max_fifo},
        {"dsp max fifo", st.dsp_max_fifo},       {"dsp max enc fifo", st.dsp_max_enc_fifo},
    };
    for (const auto &l : lines)
        LOG(LOG_DEBUG, "[BRD%d][*DSP%d*] -- %s=%u", b, d, l.name, l.value);
    if (st.nb_sync_lost != 0)
        LOG(LOG_WARNING, "[%llu] [BRD%d][*DSP%d*] UPP sync lost=%u (accumulated:%u)",
            static_cast<unsigned long long>(get_time_us()), b, d, st.nb_sync_lost, st.nb_sync_lost_acc);
}

} // namespace

// Sleeps before every read, so even an immediate answer costs 100 ms and a time-out takes about 10
// s. A boot with its three waits therefore lasts at least 300 ms. A failed register read ends the
// wait at once.
int dsp_wait_boot(size_t board, size_t dsp, int reg, int32_t expected)
{
    int32_t v = 0;
    for (int i = 0; i < DSP_BOOT_POLLS; ++i) {
        wait_ms(DSP_BOOT_POLL_MS);
        if (breg_read(board, static_cast<size_t>(reg), &v) != 0)
            return -1;
        if (v == expected)
            return 0;
    }
    // The logged value is the last content read, not the register's number.
    LOG(LOG_ERR, "Failed to boot DSP%d - TIMEOUT (reg = 0x%X)", static_cast<int>(dsp), static_cast<unsigned>(v));
    return fail(HAL_ERR_DSP_BOOT);
}

int dsp_boot(size_t board, size_t dsp, unsigned retries)
{
    for (unsigned attempt = 0;;) {
        if (boot_attempt(board, dsp) == 0)
            return 0;
        // With retries = 5 the counter reaches 6 after the sixth failure and the loop ends; with 0
        // there is a single attempt. hal_errno then holds the code of the last attempt.
        if (++attempt > retries)
            return -1;
        LOG(LOG_DEBUG, "[BRD%u] DSP%u boot retry %u", static_cast<unsigned>(board), static_cast<unsigned>(dsp),
            attempt);
    }
}

int dsp_stop(size_t board, size_t dsp, size_t nb_dsp)
{
    if (board >= HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    if (dsp >= HAL_DSPS || nb_dsp > HAL_DSPS)
        return fail(HAL_ERR_DSP_NUMBER);
    const dsp_registers &r = dsp_regs[dsp];
    if (breg_write(board, r.boot_mode, 0) != 0 || breg_write(board, r.handshake, 0) != 0 ||
        breg_write(board, r.run, 0) != 0 || breg_write(board, r.enable, 0) != 0)
        return -1;
    LOG(LOG_DEBUG, "[BRD%u] DSP%d STOPPED", static_cast<unsigned>(board), static_cast<int>(dsp));
    // Counts the stopped DSPs among 0..nb_dsp-1 by their enable registers, since the PLL is shared
    // and must keep running for the others.
    size_t stopped = 0;
    for (size_t k = 0; k < nb_dsp; ++k) {
        int32_t v = 0;
        if (breg_read(board, dsp_regs[k].enable, &v) != 0) {
            if (hal_errno != HAL_ERR_BOARD_REGISTER)
                return -1;
            // A DSP whose register cannot be read this way is not counted as stopped, so the PLL
            // stays on.
            continue;
        }
        stopped += v == 0;
    }
    // With nb_dsp = 2 and DSP 1 still enabled, stopped is 1 and the PLL is left alone, which is
    // still a success.
    if (stopped < nb_dsp)
        return 0;
    if (breg_write(board, BREG_DSP_PLL_OFF, 1) != 0)
        return -1;
    LOG(LOG_DEBUG, "[BRD%u] DSP PLL STOPPED", static_cast<unsigned>(board));
    return 0;
}

int dsp_read_messages(size_t board, size_t dsp, fifo_message *out, size_t max, uint8_t *count)
{
    return read_fifo(false, board, dsp, out, max, count);
}

int fpga_read_messages(size_t board, size_t dsp, fifo_message *out, size_t max, uint8_t *count)
{
    return read_fifo(true, board, dsp, out, max, count);
}

int dsp_handle_messages(size_t board, size_t dsp, const fifo_message *msgs, size_t count)
{
    if (board >= HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    if (msgs == nullptr && count != 0)
        return fail(HAL_ERR_NULL_POINTER);
    // dsp serves just as a label in the log lines, while board also indexes hal_boards.
    const int b = static_cast<int>(board), d = static_cast<int>(dsp);
    for (size_t i = 0; i < count; ++i) {
        const fifo_message &m = msgs[i];
        switch (m.type) {
        case FIFO_MSG_LOG_DEBUG:
        case FIFO_MSG_LOG_LOC: {
            /* The text is not terminated on the wire. */
            static char text[FIFO_BUFFER_SIZE + 1];
            // The clamp leaves room for the terminator, as text is one byte longer than
            // FIFO_BUFFER_SIZE.
            const size_t n = m.length < FIFO_BUFFER_SIZE ? m.length : FIFO_BUFFER_SIZE;
            memcpy(text, m.payload, n);
            text[n] = '\0';
            if (m.type == FIFO_MSG_LOG_DEBUG)
                LOG(LOG_DEBUG, "[BRD%d][*DSP%d*] LOG_DEBUG (length=%d):\t%s", b, d, m.length, text);
            else
                LOG(LOG_DEBUG, "[BRD%d][*DSP%d*] LOG_LOC   (length=%d):\t%s", b, d, m.length, text);
            break;
        }
        // Fine timestamps belong to the FPGA's FIFO. One found here ends the loop: earlier
        // messages have been handled, later ones are skipped.
        case FIFO_MSG_FINE_TIMESTAMP:
            hal_errno = HAL_ERR_FTS_NOT_ALLOWED;
            LOG(LOG_ERR, "Failed to fetch DSP for timestamps, log messages etc... (error=%d)", -1);
            return fail(HAL_ERR_UNSPECIFIED);
        case FIFO_MSG_CONFIG:
            // A payload that does not parse is logged inside and does not stop the remaining
            // messages.
            log_config(b, d, m);
            break;
        case FIFO_MSG_STATUS:
            log_status(b, d, m);
            break;
        default:
            LOG(LOG_ERR, "Unknown DSP message");
            break;
        }
    }
    return 0;
}
