#include "loragw_tx.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "log.h"
#include "loragw_fpga.h"
#include "loragw_lbt.h"
#include "loragw_reg.h"

/* FPGA registers of the LBT state machine */
#define FPGA_LBT_TIMESTAMP 16
#define FPGA_LBT_SELECT 17

#define TX_HEADER_MAX 17
#define LBT_CHANNEL_MATCH_HZ 10000
#define LBT_PAIR_SPACING_HZ 200000
#define LBT_WINDOW_SHORT 200000u
#define LBT_WINDOW_NORMAL 400000u
#define LBT_WINDOW_LONG 4000000u
#define LBT_TIMESTAMP_MASK 0x7FF000u
#define LBT_SENSING_US 2048u
#define LBT_PAUSE_EXPIRY_S 60
#define TX_TRIGGER_MARGIN_US 2000u /* the trigger write must land before the start or the pulse */
#define TX_START_SLACK_US 1000u    /* past its start, a packet still scheduled waits for the next pulse */

static uint32_t tx_abs_diff(uint32_t a, uint32_t b)
{
    return a > b ? a - b : b - a;
}

int lbt_is_channel_free(struct core *c, const tx_packet *p, uint16_t start_delay, bool *free)
{
    if (!p || !free)
        return -1;
    const lbt_config *lbt = lbt_current();
    if (!lbt || !lbt->enable) {
        *free = true;
        return 0;
    }
    *free = false;
    if (p->modulation != MOD_LORA) {
        LOG(LOG_DEBUG, "TX is not allowed for this modulation (%x)", p->modulation);
        return 0;
    }
    int first = -1, count = 0;
    uint32_t window = 0;
    if (p->bandwidth == BW_125KHZ) {
        for (int i = 0; i < lbt->nb_channel; i++) {
            if (tx_abs_diff(p->freq_hz, lbt->channels[i].freq_hz) <= LBT_CHANNEL_MATCH_HZ) {
                first = i;
                count = 1;
                window = lbt->channels[i].scan_time_us == 5000 ? LBT_WINDOW_LONG : LBT_WINDOW_NORMAL;
                break;
            }
        }
    } else if (p->bandwidth == BW_250KHZ && lbt->nb_channel >= 2) {
        for (int k = 0; k + 1 < lbt->nb_channel; k++) {
            uint32_t f0 = lbt->channels[k].freq_hz, f1 = lbt->channels[k + 1].freq_hz;
            if (tx_abs_diff(p->freq_hz, (uint32_t)(((uint64_t)f0 + f1) / 2)) <= LBT_CHANNEL_MATCH_HZ &&
                f1 - f0 == LBT_PAIR_SPACING_HZ) {
                first = k;
                count = 2;
                window = lbt->channels[k].scan_time_us == 5000 ? LBT_WINDOW_LONG : LBT_WINDOW_SHORT;
                break;
            }
        }
    }
    if (first < 0) {
        LOG(LOG_ERR, "LBT: TX frequency is not configured");
        return 0;
    }
    uint32_t second = 0, now = 0;
    if (concentrator_tx_counter(c, &now) < 0)
        return -1;
    /* The counter of the present second is known only while PPS ties it to TAI; a gateway without
     * GPS still sends packets timed by the counter, which do not need it. */
    const bool have_second = concentrator_tx_second_counter(c, &second) == 0;
    uint32_t t;
    if (p->tx_mode == TIMESTAMPED) {
        t = p->count_us;
    } else if (p->tx_mode == ON_GPS) {
        if (!have_second)
            return -1;
        t = start_delay + second + 1000000u;
    } else {
        if (p->tx_mode == IMMEDIATE)
            LOG(LOG_ERR, "tx_mode IMMEDIATE is not supported when LBT is enabled");
        return -1;
    }
    uint32_t d = concentrator_time_on_air(p) * 1000u;
    uint32_t e = t + d;
    uint32_t pause_end = 0;
    if (window == LBT_WINDOW_SHORT)
        pause_end = d > 3000 ? e + 2000 : 0;
    else if (window == LBT_WINDOW_NORMAL)
        pause_end = d > 200000 ? e + 10 * d : d > 6000 ? e + 2000 : 0;
    else
        pause_end = e + 50000;
    int32_t wall = (int32_t)time(NULL);
    int32_t expiry = pause_end ? wall + LBT_PAUSE_EXPIRY_S : 0;

    lbt_pause *pause = lbt_pauses();
    bool paused = false;
    for (int i = first; i < first + count; i++) {
        /* The counter wraps every 71.6 minutes: the end has passed when it lies behind now. */
        if ((pause[i].expiry_s > 0 && pause[i].expiry_s < wall) ||
            (pause[i].end_us != 0 && (int32_t)(pause[i].end_us - now) < 0)) {
            pause[i].end_us = 0;
            pause[i].expiry_s = 0;
        }
        if (pause[i].expiry_s > 0)
            paused = true;
    }
    if (paused) {
        LOG(LOG_ERR, "TX request rejected (LBT pause)");
        return 0;
    }
    uint32_t z = UINT32_MAX;
    for (int i = first; i < first + count; i++) {
        int32_t value = 0;
        if (fpga_reg_write(FPGA_LBT_SELECT, i) != 0 || fpga_reg_read(FPGA_LBT_TIMESTAMP, &value) != 0)
            return -1;
        uint32_t zi = (uint32_t)value * 256u;
        if (zi < z)
            z = zi;
    }
    uint32_t ts = t & LBT_TIMESTAMP_MASK, te = e & LBT_TIMESTAMP_MASK;
    uint32_t delta = z < te ? te - z : te + LBT_TIMESTAMP_MASK - z;
    LOG(LOG_DEBUG, "lbt: T0=%u Tsensing=%u Dwindow=%u Tstart=%u Dpacket=%u Delta=%i", second & LBT_TIMESTAMP_MASK,
        z - LBT_SENSING_US, window, ts, d, (int)delta);
    if (z != 0 && window - LBT_SENSING_US > delta) {
        *free = true;
        for (int i = first; i < first + count; i++) {
            pause[i].end_us = pause_end;
            pause[i].expiry_s = expiry;
        }
        return 0;
    }
    LOG(LOG_ERR, "TX request rejected (LBT)");
    return 0;
}

/* The index of the gain entry for a requested power: the highest that does not exceed it. */
static int tx_gain_index(const tx_gain_table *t, int8_t power)
{
    int i = t->size > 0 ? t->size - 1 : 0;
    while (i > 0 && t->lut[i].rf_power > power)
        i--;
    return i;
}

/* The counter now: the program's, which its clock pairing gives without a transfer, else the
 * chip's own register (a program whose clock is not paired yet still times its packets). */
static int tx_counter_now(struct core *c, uint32_t *now)
{
    if (concentrator_tx_counter(c, now) == 0)
        return 0;
    return concentrator_get_counter(now);
}

/* The trigger of a packet for a known pulse may reach the chip after that pulse when the link or
 * the scheduler is slow, although the check before it passed: the chip would then wait for the next
 * pulse and send it a second late, with a wrong time in it. Once the pulse has passed, a packet
 * still waiting beyond its start missed it, and is aborted. */
static int tx_check_pulse_met(struct core *c, const tx_packet *p, uint16_t delay)
{
    uint32_t now;
    if (tx_counter_now(c, &now) != 0) {
        concentrator_abort_tx();
        LOG(LOG_ERR, "No counter to tell whether the pulse of its emission was met, aborted (packet=%u)", p->count_us);
        return CONCENTRATOR_TX_TOO_LATE;
    }
    if ((int32_t)(now - p->count_us) < 0)
        return 0;
    const uint32_t start = p->count_us + delay;
    for (;;) {
        uint8_t status = TX_STATUS_UNKNOWN;
        if (concentrator_status(TX_STATUS, &status) != 0)
            return -1;
        if (status != TX_SCHEDULED)
            return 0;
        if (tx_counter_now(c, &now) != 0 || (int32_t)(now - start) > (int32_t)TX_START_SLACK_US)
            break;
    }
    concentrator_abort_tx();
    LOG(LOG_ERR, "Missed the pulse of its emission, aborted (current=%u, packet=%u)", now, p->count_us);
    return CONCENTRATOR_TX_TOO_LATE;
}

/* The chip starts a timestamped packet when its counter meets the packet's time less the start
 * delay, and a packet for a pulse on that pulse: the point the trigger must reach the chip before.
 * 0 for an immediate packet, which has none. */
static bool tx_deadline(const tx_packet *p, uint16_t delay, uint32_t *deadline)
{
    if (p->tx_mode == TIMESTAMPED)
        *deadline = p->count_us - delay;
    else if (p->tx_mode == ON_GPS && p->count_us != 0)
        *deadline = p->count_us;
    else
        return false;
    return true;
}

/* Before the trigger: the deadline must lie further ahead than the trigger write may take. */
static int tx_check_ahead(struct core *c, const tx_packet *p, uint16_t delay)
{
    uint32_t deadline, now;
    if (!tx_deadline(p, delay, &deadline))
        return 0;
    if (tx_counter_now(c, &now) != 0) {
        LOG(LOG_ERR, "No counter to time the packet against, not sent (packet=%u)", p->count_us);
        return CONCENTRATOR_TX_TOO_LATE;
    }
    if ((int32_t)(deadline - now) < (int32_t)TX_TRIGGER_MARGIN_US) {
        LOG(LOG_ERR, "Too late to trigger the packet (current=%u, packet=%u, start=%u)", now, p->count_us, deadline);
        return CONCENTRATOR_TX_TOO_LATE;
    }
    return 0;
}

/* After the trigger of a timestamped packet. A counter read before the start proves that the
 * trigger reached the chip in time. One read after it proves nothing: the counter is read once the
 * write has returned, and a thread held between the two (a loaded machine) reads a time long past
 * a write that landed in time. The chip then tells: a trigger that met its start has the packet on
 * air (or done), one that came after it leaves the packet scheduled, waiting for the counter to
 * come round again. Only the packet still scheduled past its start is aborted: aborting on the
 * doubt alone cut packets off the air that had started on time. */
static int tx_check_start_met(struct core *c, const tx_packet *p, uint16_t delay)
{
    uint32_t now = 0;
    const uint32_t start = p->count_us - delay;
    if (tx_counter_now(c, &now) == 0 && (int32_t)(start - now) > 0)
        return 0;
    for (;;) {
        uint8_t status = TX_STATUS_UNKNOWN;
        if (concentrator_status(TX_STATUS, &status) != 0)
            break;
        if (status != TX_SCHEDULED)
            return 0;
        /* Scheduled is the rule until the packet's own start, a little after the trigger's. */
        if (tx_counter_now(c, &now) != 0 || (int32_t)(now - p->count_us) > (int32_t)TX_START_SLACK_US)
            break;
    }
    concentrator_abort_tx();
    LOG(LOG_ERR, "The trigger reached the chip after the start, aborted (current=%u, packet=%u, start=%u)", now,
        p->count_us, start);
    return CONCENTRATOR_TX_TOO_LATE;
}

static int tx_check(struct core *c, const tx_packet *p)
{
    /* The link exists exactly while the concentrator runs; asking the chip would cost a
     * transfer on every transmission. */
    if (!reg_link()) {
        LOG(LOG_ERR, "CONCENTRATOR IS NOT RUNNING, START IT BEFORE SENDING");
        return -1;
    }
    if (p->rf_chain >= LGW_RF_CHAIN_NB) {
        LOG(LOG_ERR, "INVALID RF_CHAIN TO SEND PACKETS");
        return -1;
    }
    const rxrf_config *rf = concentrator_tx_rf_chain(c, p->rf_chain);
    if (!rf->tx_enable) {
        LOG(LOG_ERR, "SELECTED RF_CHAIN IS DISABLED FOR TX ON SELECTED BOARD");
        return -1;
    }
    if (!rf->enable) {
        LOG(LOG_ERR, "SELECTED RF_CHAIN IS DISABLED");
        return -1;
    }
    /* Outside the radio's band the frequency word wraps, and the packet would leave elsewhere. */
    if (!concentrator_radio_in_band(rf->type, p->freq_hz)) {
        LOG(LOG_ERR, "TX FREQUENCY %u HZ IS OUTSIDE THE BAND OF THE RADIO", p->freq_hz);
        return -1;
    }
    if (p->tx_mode > ON_GPS) {
        LOG(LOG_ERR, "TX_MODE NOT SUPPORTED");
        return -1;
    }
    if (p->modulation == MOD_LORA) {
        if (p->bandwidth < BW_500KHZ || p->bandwidth > BW_125KHZ) {
            LOG(LOG_ERR, "BANDWIDTH NOT SUPPORTED BY LORA TX");
            return -1;
        }
        if (sf_code_to_number(p->datarate) < 0) {
            LOG(LOG_ERR, "DATARATE NOT SUPPORTED BY LORA TX");
            return -1;
        }
        if (p->coderate < CR_LORA_4_5 || p->coderate > CR_LORA_4_8) {
            LOG(LOG_ERR, "CODERATE NOT SUPPORTED BY LORA TX");
            return -1;
        }
        if (p->size > 255) {
            LOG(LOG_ERR, "PAYLOAD LENGTH TOO BIG FOR LORA TX");
            return -1;
        }
    } else if (p->modulation == MOD_FSK) {
        if (p->freq_deviation < TX_FREQ_DEVIATION_MIN || p->freq_deviation > TX_FREQ_DEVIATION_MAX) {
            LOG(LOG_ERR, "TX FREQUENCY DEVIATION OUT OF ACCEPTABLE RANGE");
            return -1;
        }
        if (p->datarate < DR_FSK_MIN || p->datarate > DR_FSK_MAX) {
            LOG(LOG_ERR, "DATARATE NOT SUPPORTED BY FSK IF CHAIN");
            return -1;
        }
        if (p->size > 255) {
            LOG(LOG_ERR, "PAYLOAD LENGTH TOO BIG FOR FSK TX");
            return -1;
        }
    } else {
        LOG(LOG_ERR, "INVALID TX MODULATION");
        return -1;
    }
    return 0;
}

int concentrator_send(struct core *c, tx_packet *p)
{
    if (!c || !p || tx_check(c, p) != 0)
        return -1;
    uint16_t delay;
    if (p->modulation == MOD_LORA)
        delay = p->bandwidth == BW_125KHZ ? concentrator_tx_start_delay(true, BW_125KHZ) : 1497;
    else
        delay = p->bandwidth == BW_125KHZ ? 1495 : 1497;

    const tx_gain_table *gains = concentrator_tx_gains();
    int g = tx_gain_index(gains, p->rf_power);
    LOG(LOG_DEBUG, "Using power: %i dB", gains->lut[g].rf_power);
    p->rf_power_used = gains->lut[g].rf_power;
    if (reg_write(SX1301_REG_TX_OFFSET_I, 0) != 0 || reg_write(SX1301_REG_TX_OFFSET_Q, 0) != 0 ||
        reg_write(SX1301_REG_TX_DIG_GAIN, gains->lut[g].dig_gain) != 0)
        return -1;

    uint8_t buf[TX_HEADER_MAX + LGW_PKT_PAYLOAD_SIZE] = {};
    uint32_t type = concentrator_tx_rf_chain(c, 0)->type;
    uint32_t f = p->freq_hz, step = type == LGW_RADIO_TYPE_SX1255 ? 2000000u : 4000000u;
    uint32_t integer = 0, fraction = 0;
    if (type == LGW_RADIO_TYPE_SX1255 || type == LGW_RADIO_TYPE_SX1257) {
        integer = f / step;
        fraction = (uint32_t)((uint64_t)(f % step) * 65536u / step);
    } else {
        LOG(LOG_ERR, "UNEXPECTED VALUE %d FOR RADIO TYPE", (int)type);
    }
    buf[0] = (uint8_t)integer;
    buf[1] = (uint8_t)(fraction >> 8);
    buf[2] = (uint8_t)fraction;
    if (p->tx_mode == TIMESTAMPED) {
        uint32_t at = p->count_us - delay;
        buf[3] = (uint8_t)(at >> 24);
        buf[4] = (uint8_t)(at >> 16);
        buf[5] = (uint8_t)(at >> 8);
        buf[6] = (uint8_t)at;
    }
    buf[7] = (uint8_t)(((p->rf_chain & 1) << 5) | (g & 0x0F));
    size_t header;
    if (p->modulation == MOD_LORA) {
        int sf = sf_code_to_number(p->datarate);
        buf[9] = (uint8_t)(sf | (p->coderate << 4) | (p->no_crc ? 0 : 0x80));
        buf[10] = (uint8_t)p->size;
        uint8_t b11 = p->bandwidth == BW_500KHZ ? 2 : p->bandwidth == BW_250KHZ ? 1 : 0;
        if (p->no_header)
            b11 |= 4;
        if ((p->bandwidth == BW_250KHZ && sf == 12) || (p->bandwidth == BW_125KHZ && sf >= 11))
            b11 |= 8;
        if (p->invert_polarity)
            b11 |= 0x10;
        buf[11] = b11;
        if (p->preamble == 0) {
            p->preamble = 8;
        } else if (p->preamble < 6) {
            p->preamble = 6;
            LOG(LOG_DEBUG, "preamble length adjusted to respect minimum LoRa preamble size");
        }
        buf[12] = (uint8_t)(p->preamble >> 8);
        buf[13] = (uint8_t)p->preamble;
        buf[0] &= 0x3F;
        if (p->bandwidth == BW_500KHZ)
            buf[0] |= 0x80;
        if (p->bandwidth == BW_125KHZ)
            buf[0] |= 0x40;
        header = 16;
    } else {
        buf[7] |= 0x10;
        buf[9] = p->freq_deviation;
        buf[10] = (uint8_t)p->size;
        buf[11] = p->no_crc ? 9 : 11;
        if (p->preamble == 0) {
            p->preamble = 5;
        } else if (p->preamble < 3) {
            p->preamble = 3;
            LOG(LOG_DEBUG, "preamble length adjusted to respect minimum FSK preamble size");
        }
        buf[12] = (uint8_t)(p->preamble >> 8);
        buf[13] = (uint8_t)p->preamble;
        uint32_t div = 32000000u / p->datarate;
        buf[14] = (uint8_t)(div >> 8);
        buf[15] = (uint8_t)div;
        buf[16] = (uint8_t)p->size;
        buf[0] &= 0x7F;
        header = 17;
    }
    memcpy(buf + header, p->payload, p->size);
    if (reg_write(SX1301_REG_TX_START_DELAY, delay) != 0 || reg_write(SX1301_REG_TX_TRIGGER, 0) != 0 ||
        reg_write(SX1301_REG_BUF_ADDRESS, 0) != 0 ||
        reg_write_burst(SX1301_REG_BUF_DATA, buf, (uint16_t)(header + p->size)) != 0)
        return -1;
    /* Loaded after its start, a timestamped packet leaves late (or, on the chip, once the counter
     * has wrapped); loaded after its pulse, a packet for a known second (a beacon) leaves on the
     * next one, a second late with a wrong time in it. Either is refused instead, before the
     * channel check, which records a channel it finds free as taken by this packet. */
    int late = tx_check_ahead(c, p, delay);
    if (late != 0)
        return late;
    bool free = false;
    if (lbt_is_channel_free(c, p, delay, &free) != 0) {
        LOG(LOG_ERR, "Failed to check channel availability for TX");
        return -1;
    }
    if (!free) {
        LOG(LOG_ERR, "Cannot send packet, channel is busy (LBT)");
        return CONCENTRATOR_TX_LBT;
    }
    int trigger = p->tx_mode == IMMEDIATE ? SX1301_REG_TX_TRIG_IMMEDIATE
                  : p->tx_mode == TIMESTAMPED ? SX1301_REG_TX_TRIG_DELAYED
                                              : SX1301_REG_TX_TRIG_GPS;
    if (reg_write((uint16_t)trigger, 1) != 0)
        return -1;
    if (p->tx_mode == TIMESTAMPED)
        late = tx_check_start_met(c, p, delay);
    else if (p->tx_mode == ON_GPS && p->count_us != 0)
        late = tx_check_pulse_met(c, p, delay);
    if (late != 0)
        return late;
    /* The LED after the trigger: its sysfs write must not eat into the lead of the packet. */
    concentrator_tx_led_blink();
    return 0;
}
