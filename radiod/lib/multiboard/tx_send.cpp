#include "tx_send.h"

#include <inttypes.h>

#include "board_regs.h"
#include "concentrator.h"
#include "hal_board.h"
#include "hal_conf.h"
#include "hal_convert.h"
#include "hal_error.h"
#include "hal_time.h"
#include "lbt.h"
#include "log.h"

namespace {

/* A timestamped packet further ahead than this has a wrong time. */
constexpr uint32_t TX_AHEAD_MAX_US = 1000000;
/* The trigger must land before the start (or the pulse): a register write and a counter read on
 * the board's link, with room for a delayed scheduler. */
constexpr int32_t TX_TRIGGER_MARGIN_US = 2000;
/* Past its pulse, a packet still scheduled this long after its start waits for the next pulse. */
constexpr int32_t TX_START_SLACK_US = 1000;

/* Numbers the packets in their TX header; only the jit and CW paths send. */
uint8_t tx_counter;

int fail(int code)
{
    hal_errno = code;
    return -1;
}

int trigger_register(uint32_t mode)
{
    switch (mode) {
    case TX_MODE_TIMESTAMPED: return SX1301_REG_TX_TRIG_DELAYED;
    case TX_MODE_ON_PPS: return SX1301_REG_TX_TRIG_GPS;
    case TX_MODE_IMMEDIATE: return SX1301_REG_TX_TRIG_IMMEDIATE;
    default: return -1;
    }
}

/* The counter value the trigger must reach the chip before: a timestamped packet starts when the
 * counter meets its time less the start delay, a packet for a pulse on that pulse. */
bool tx_deadline(const tx_packet *packet, uint32_t delay, uint32_t *deadline)
{
    if (packet->tx_mode == TX_MODE_TIMESTAMPED)
        *deadline = packet->count_us - delay;
    else if (packet->tx_mode == TX_MODE_ON_PPS && packet->count_us != 0)
        *deadline = packet->count_us;
    else
        return false;
    return true;
}

/* Before the trigger: 0, TX_SEND_TOO_LATE (logged) or -1. */
int tx_check_ahead(size_t board, const tx_packet *packet, uint32_t delay)
{
    uint32_t deadline = 0, now = 0;
    if (!tx_deadline(packet, delay, &deadline))
        return 0;
    if (concentrator_get_counter(board, &now) != 0)
        return -1;
    if (static_cast<int32_t>(deadline - now) < TX_TRIGGER_MARGIN_US) {
        LOG(LOG_ERR, "Board #%zu: too late to trigger the packet (current=%u, packet=%u, start=%u)", board, now,
            packet->count_us, deadline);
        return TX_SEND_TOO_LATE;
    }
    return 0;
}

/* After the trigger: a counter past the deadline leaves open whether the trigger reached the chip
 * in time. A timestamped packet started late is a lost downlink reported as sent, so the doubt
 * aborts it; a packet for a pulse still scheduled past its start missed the pulse and would leave
 * on the next one, a second late. 0, TX_SEND_TOO_LATE (logged, aborted) or -1. */
int tx_check_met(size_t board, const tx_packet *packet, uint32_t delay)
{
    uint32_t deadline = 0, now = 0;
    if (!tx_deadline(packet, delay, &deadline))
        return 0;
    if (concentrator_get_counter(board, &now) != 0)
        return -1;
    if (static_cast<int32_t>(deadline - now) > 0)
        return 0;
    if (packet->tx_mode == TX_MODE_ON_PPS) {
        for (;;) {
            uint8_t status = 0;
            if (concentrator_tx_status(board, &status) != 0)
                return -1;
            if (status != TX_STATUS_SCHEDULED)
                return 0;
            if (concentrator_get_counter(board, &now) != 0)
                return -1;
            if (static_cast<int32_t>(now - (deadline + delay)) > TX_START_SLACK_US)
                break;
        }
    }
    (void)concentrator_abort_tx(board);
    LOG(LOG_ERR, "Board #%zu: the trigger may have missed the start, aborted (current=%u, packet=%u, start=%u)",
        board, now, packet->count_us, deadline);
    return TX_SEND_TOO_LATE;
}

} // namespace

int concentrator_send(size_t board, tx_packet *packet)
{
    if (board >= HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    if (packet == nullptr)
        return fail(HAL_ERR_NULL_POINTER);
    const hal_board &hb = hal_boards[board];
    if (!hb.conf.rf_chain[0].tx_enable && !hb.conf.rf_chain[1].tx_enable)
        return fail(HAL_ERR_NO_TX_CHAIN);
    if (packet->rf_chain >= HAL_RF_CHAINS)
        return fail(HAL_ERR_RF_CHAIN_NUMBER);
    const rf_chain_conf &chain = hb.conf.rf_chain[packet->rf_chain];
    if (!chain.tx_enable)
        return fail(HAL_ERR_NO_TX_CHAIN);
    if (!hb.running)
        return fail(HAL_ERR_BOARD_STATE);

    const uint32_t delay = tx_start_delay(packet);
    const int lora_125k = packet->modulation == MOD_LORA && packet->bandwidth == BW_125KHZ ? 1 : 0;
    if (packet->tx_mode == TX_MODE_TIMESTAMPED) {
        uint32_t now = 0;
        if (concentrator_get_counter(board, &now) != 0)
            return -1;
        const int32_t lead = static_cast<int32_t>(packet->count_us - delay - now);
        if (lead < TX_TRIGGER_MARGIN_US) {
            LOG(LOG_WARNING, "[%" PRIu64 "] it is already too late to send this packet (%dµs)", get_time_us(), lead);
            return TX_SEND_TOO_LATE;
        }
        if (packet->count_us - now > TX_AHEAD_MAX_US) {
            LOG(LOG_WARNING, "[%" PRIu64 "] the time of this packet lies too far ahead (%dµs)", get_time_us(), lead);
            return fail(HAL_ERR_UNSPECIFIED);
        }
    }
    const int entry_index = tx_gain_select(&chain, packet->rf_power);
    if (entry_index < 0)
        return -1;
    const tx_gain &entry = chain.tx_lut[entry_index];
    LOG(LOG_DEBUG, "Board #%zu: Using power: %i dB", board, entry.rf_power);
    packet->rf_power_used = entry.rf_power;

    uint8_t code = 0;
    int16_t celsius = 0;
    if (concentrator_get_temperature(board, &code, &celsius) != 0)
        return -1;
    const int8_t correction = tx_temperature_compensation(code, hb.conf.ad9361_temp_ref, entry.ad9361_tcomp_coeff_a,
                                                          entry.ad9361_tcomp_coeff_b);
    const uint16_t atten = tx_atten_clip(static_cast<int>(entry.ad9361_atten) + correction);
    const uint16_t auxdac = tx_auxdac_clip(static_cast<int16_t>(entry.ad9361_auxdac_word));
    /* As the board takes them: a register that did not take its value shows in the emission. */
    (void)breg_write(board, BREG_TX_AUXDAC_HIGH, auxdac / 4);
    (void)breg_write(board, BREG_TX_AUXDAC_LOW, auxdac & 3);
    (void)breg_write(board, BREG_TX_AUXDAC_VREF, entry.ad9361_auxdac_vref);
    (void)breg_write(board, BREG_TX_ATTEN_HIGH, atten / 256);
    (void)breg_write(board, BREG_TX_ATTEN_LOW, atten & 255);
    (void)breg_write(board, BREG_TX_DIG_GAIN, entry.fpga_dig_gain);
    (void)breg_write(board, BREG_TX_LORA_125K, lora_125k);
    (void)breg_write(board, BREG_TX_RF_CHAIN, static_cast<int32_t>(packet->rf_chain));

    uint8_t n = 0;
    uint32_t f = 0;
    tx_freq_words(packet->freq_hz, &n, &f);
    (void)breg_write(board, BREG_TX_FREQ_N, n);

    const int trigger = trigger_register(packet->tx_mode);
    if (trigger < 0) {
        LOG(LOG_ERR, "Board #%zu: Unsupported TX mode %u", board, packet->tx_mode);
        return fail(HAL_ERR_UNSPECIFIED);
    }
    uint8_t buffer[TX_BUFFER_MAX];
    const int length = tx_header_build(packet, ++tx_counter, buffer);
    if (length < 0)
        return -1;
    if (chip_reg_write(board, 0, SX1301_REG_TX_START_DELAY, static_cast<int32_t>(delay)) != 0 ||
        chip_reg_write(board, 0, SX1301_REG_TX_TRIGGER, 0) != 0 ||
        chip_reg_write(board, 0, SX1301_REG_BUF_ADDRESS, 0) != 0 ||
        chip_reg_write_burst(board, 0, SX1301_REG_BUF_DATA, buffer, static_cast<uint16_t>(length)) != 0)
        return -1;
    /* The writes above take a transfer each: the lead checked at the top may be gone. Checked
     * before the channel check, which records a channel it finds free as taken by this packet. */
    const int ahead = tx_check_ahead(board, packet, delay);
    if (ahead != 0)
        return ahead;
    bool allowed = false;
    if (lbt_is_channel_free(board, packet, delay, &allowed) != 0)
        return -1;
    if (!allowed)
        return fail(HAL_ERR_LBT_TX);
    if (chip_reg_write(board, 0, trigger, 1) != 0)
        return -1;
    return tx_check_met(board, packet, delay);
}
