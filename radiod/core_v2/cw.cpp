/*
 * Produces a test carrier by overriding a few chip and board registers and then sending an
 * ordinary LoRa packet through the concentrator. Starting saves the registers, overrides them,
 * sends, and confirms that the board is emitting; stopping aborts the transmission and writes the
 * saved values back. The chosen board and its saved registers are shared between the two, so one
 * carrier can run at a time.
 */
#include "cw.h"

#include <atomic>

#include "board_regs.h"
#include "concentrator.h"
#include "core_config.h"
#include "hal_convert.h"
#include "hal_error.h"
#include "hal_time.h"
#include "log.h"
#include "tx_send.h"

namespace {

/* What the carrier overrides, in the order it is saved, overridden and restored. */
struct cw_register {
    bool chip; /* chip 0 of the board, else the board's own */
    int index;
    int32_t value; /* while the carrier runs */
};
constexpr cw_register OVERRIDES[] = {{true, SX1301_REG_TX_MODULATION_OFF, 1}, {true, 241, 2}, {false, 80, 0},
                                     {false, 84, 1}};
constexpr size_t OVERRIDE_COUNT = sizeof OVERRIDES / sizeof OVERRIDES[0];
constexpr uint64_t CW_SETTLE_MS = 100;
constexpr uint64_t CW_CHECK_MS = 5;
constexpr uint16_t CW_PREAMBLE = 65535;

std::atomic<core *> attached{nullptr};
std::atomic<bool> running{false};
// Written by a start and used by the matching stop, which must address the same board even if the
// configuration has changed since.
size_t cw_board;
int32_t saved[OVERRIDE_COUNT];

int reg_read(size_t board, const cw_register &r, int32_t *v)
{
    return r.chip ? chip_reg_read(board, 0, r.index, v) : breg_read(board, r.index, v);
}

int reg_write(size_t board, const cw_register &r, int32_t v)
{
    return r.chip ? chip_reg_write(board, 0, r.index, v) : breg_write(board, r.index, v);
}

/* The results are not used: a register that did not take its value shows in the emission. */
void override_registers(size_t board)
{
    for (size_t i = 0; i < OVERRIDE_COUNT; ++i) {
        // Cleared first, so a read that stores nothing cannot leave a value from an earlier run to
        // be restored.
        saved[i] = 0;
        (void)reg_read(board, OVERRIDES[i], &saved[i]);
        (void)reg_write(board, OVERRIDES[i], OVERRIDES[i].value);
    }
}

void restore_registers(size_t board)
{
    for (size_t i = 0; i < OVERRIDE_COUNT; ++i)
        (void)reg_write(board, OVERRIDES[i], saved[i]);
}

/* A start that fails must leave the board able to send packets again. */
int abandon(size_t board)
{
    (void)concentrator_abort_tx(board);
    restore_registers(board);
    return -1;
}

// Only RF chain 0 is considered, because the carrier packet is sent on that chain. Returns -1 when
// no enabled board may transmit there.
int first_tx_board(const core_config *conf)
{
    for (uint32_t b = 0; b < conf->nb_boards_enabled && b < BREVAN_BOARDS; ++b)
        if (conf->boards[b].board.rf_chain[0].tx_enable)
            return static_cast<int>(b);
    return -1;
}

} // namespace

void cw_attach(core *c) { attached = c; }

int core_cw_start(uint32_t frequency, uint32_t power)
{
    if (running) {
        LOG(LOG_DEBUG, "CW is already running");
        return -1;
    }
    core *c = attached;
    const int board = c != nullptr ? first_tx_board(c->config->core) : -1;
    if (board < 0) {
        LOG(LOG_ERR, "No available board");
        return -1;
    }
    cw_board = static_cast<size_t>(board);
    // The overrides must be in place before the packet is sent, since they turn its emission into
    // a carrier.
    override_registers(cw_board);
    tx_packet p = tx_packet_default();
    p.tx_mode = TX_MODE_IMMEDIATE;
    p.freq_hz = frequency;
    // The power arrives unsigned but may stand for a negative dBm value: 0xFFFFFFFD becomes -3.
    p.rf_power = static_cast<int16_t>(static_cast<int32_t>(power));
    p.rf_chain = 0;
    p.modulation = MOD_LORA;
    p.datarate = DR_LORA_SF7;
    p.bandwidth = BW_125KHZ;
    p.coderate = CR_LORA_4_5;
    p.f_dev = 0;
    // The largest 16-bit preamble in front of a single payload byte: the packet is sent for its
    // time on air, not its content.
    p.preamble = CW_PREAMBLE;
    p.invert_pol = false;
    p.no_crc = true;
    p.no_header = true;
    p.size = 1;
    wait_ms(CW_SETTLE_MS);
    if (concentrator_send(cw_board, &p) != 0) {
        LOG(LOG_ERR, "Failed to send CW message: %s", hal_error_text(hal_errno));
        return abandon(cw_board);
    }
    // An accepted send does not prove an emission, so the board gets a moment before its status is
    // read.
    wait_ms(CW_CHECK_MS);
    uint8_t status = 0;
    if (concentrator_tx_status(cw_board, &status) != 0) {
        LOG(LOG_ERR, "Failed to get concentrator status: %s", hal_error_text(hal_errno));
        return abandon(cw_board);
    }
    if (status != TX_STATUS_EMITTING) {
        LOG(LOG_ERR, "Failed to emit CW");
        return abandon(cw_board);
    }
    // Set last, so core_cw_status reports a carrier only after the emission was confirmed.
    running = true;
    LOG(LOG_DEBUG, "CW started on board %d with configuration %dHz and %ddBm", board, static_cast<int>(frequency),
        static_cast<int>(power));
    return 0;
}

int core_cw_stop(void)
{
    // Stopping when nothing runs counts as success, whereas starting twice is an error.
    if (!running) {
        LOG(LOG_DEBUG, "CW is not running");
        return 0;
    }
    // If the abort fails, running stays true and the registers stay overridden, so the stop can be
    // tried again.
    if (concentrator_abort_tx(cw_board) != 0) {
        LOG(LOG_ERR, "Failed to abort TX: %s", hal_error_text(hal_errno));
        return -1;
    }
    // Only after the abort, so that the packet does not go on as a modulated signal with the
    // normal registers.
    restore_registers(cw_board);
    running = false;
    LOG(LOG_DEBUG, "CW stopped on board %d", static_cast<int>(cw_board));
    return 0;
}

int core_cw_status(void) { return running ? 1 : 0; }
