/*
 * Works out what a packet needs before it is sent: the gain entry, clipped gain values, the
 * temperature correction, the start delay, the time on air and the byte header that goes in front
 * of the payload. The functions keep no state of their own; tx_time_on_air reads the board table,
 * and failures are reported through hal_errno or the log. tx_header_build ties several of them
 * together: it converts the carrier, subtracts the start delay from a timestamp, and then fills a
 * LoRa or an FSK layout. Gain selection, clipping and temperature correction are separate steps
 * for the caller.
 */
#include "tx_packet.h"

#include <math.h>
#include <string.h>

#include "hal_board.h"
#include "hal_convert.h"
#include "hal_error.h"
#include "log.h"
#include "rx_packet.h"

// Microseconds by which the trigger is set earlier than the requested count.
#define TX_START_DELAY_LORA_125K_US 1491u
#define TX_START_DELAY_FSK_125K_US 1493u
#define TX_START_DELAY_US 1494u
#define TX_SYNTH_HZ 64000000.0
#define TX_FSK_CLOCK_HZ 32000000u
#define TX_LORA_PREAMBLE_DEFAULT 8
#define TX_LORA_PREAMBLE_MIN 6
#define TX_FSK_PREAMBLE_DEFAULT 5
#define TX_FSK_PREAMBLE_MIN 3
// The deviation travels in a single header byte.
#define TX_FDEV_KHZ_MAX 255u

tx_packet tx_packet_default(void)
{
    tx_packet p;
    memset(&p, 0, sizeof(p));
    return p;
}

// An unknown modulation gives 0, so no payload length above zero fits it.
size_t tx_payload_max(uint32_t modulation)
{
    switch (modulation) {
    case MOD_LORA:
        return TX_PAYLOAD_MAX;
    case MOD_FSK:
        return TX_FSK_PAYLOAD_MAX;
    default:
        return 0;
    }
}

// Rounds to the nearest kHz through the remainder; adding 500 to hz first would wrap for values
// near the top of 32 bits.
int tx_fdev_hz_to_khz(uint32_t hz)
{
    uint32_t khz = hz / 1000u + (hz % 1000u >= 500u ? 1u : 0u);
    return khz <= TX_FDEV_KHZ_MAX ? (int)khz : -1;
}

uint32_t tx_start_delay(const tx_packet *p)
{
    if (p->bandwidth == BW_125KHZ && p->modulation == MOD_LORA)
        return TX_START_DELAY_LORA_125K_US;
    if (p->bandwidth == BW_125KHZ && p->modulation == MOD_FSK)
        return TX_START_DELAY_FSK_125K_US;
    return TX_START_DELAY_US;
}

// Searches from the strongest entry down, so the table must be sorted by ascending power. Index 0
// is returned without being compared: a request below the whole table gets the lowest entry, which
// is stronger than asked.
int tx_gain_select(const rf_chain_conf *chain, int16_t power)
{
    if (chain->tx_lut_size == 0) {
        hal_errno = HAL_ERR_CONFIGURATION;
        LOG(LOG_ERR, "No TX LUT calibration available");
        return -1;
    }
    for (int i = chain->tx_lut_size - 1; i > 0; i--)
        if (chain->tx_lut[i].rf_power <= power)
            return i;
    return 0;
}

int8_t tx_temperature_compensation(uint8_t t, uint8_t t0, int16_t a, int16_t b)
{
    /* In double: a × (T² − T0²) alone nearly fills 32 bits. */
    double dt = (double)t - (double)t0;
    double dt2 = (double)t * t - (double)t0 * t0;
    // The sum is cut to a whole number before scaling. The scale below, 2^-16 times 4, is 2^-14,
    // so 16384 gives one step and 8192 rounds up to one as well.
    double steps = trunc((double)b * dt + (double)a * dt2);
    return (int8_t)(long)roundf((float)(steps * ldexp(1.0, -16) * 4.0));
}

static uint16_t tx_clip(const char *name, int value, int max)
{
    int used = value < 0 ? 0 : value > max ? max : value;
    if (used != value)
        LOG(LOG_WARNING, "TX gain '%s' is out of range (%d), clipping to %d", name, value, used);
    return (uint16_t)used;
}

uint16_t tx_atten_clip(int value)
{
    return tx_clip("atten", value, TX_ATTEN_MAX);
}

uint16_t tx_auxdac_clip(int value)
{
    return tx_clip("auxdac", value, TX_AUXDAC_MAX);
}

void tx_freq_words(uint32_t freq_hz, uint8_t *n, uint32_t *f)
{
    // Whole units of 8 MHz. The fraction left over, scaled by TX_FREQ_FRAC_SCALE and rounded down,
    // becomes f.
    double step = floor((double)freq_hz * 8.0 / TX_SYNTH_HZ);
    *n = (uint8_t)((uint32_t)step & 0xff);
    *f = (uint32_t)floor((double)freq_hz * (8.0 * TX_FREQ_FRAC_SCALE) / TX_SYNTH_HZ - step * TX_FREQ_FRAC_SCALE);
}

// Returns milliseconds, or -1 with an error for a null packet, a bad board, an unknown modulation
// or a zero FSK bitrate.
double tx_time_on_air(size_t board, const tx_packet *p)
{
    if (!p) {
        hal_errno = HAL_ERR_NULL_POINTER;
        return -1.0;
    }
    /* The FSK time reads the board's sync-word size from its table. */
    if (board >= HAL_BOARDS) {
        hal_errno = HAL_ERR_BOARD_NUMBER;
        return -1.0;
    }
    if (p->modulation == MOD_LORA)
        return lora_time_on_air(p->bandwidth, p->datarate, p->size, p->coderate, p->no_header, p->preamble, NULL,
                                NULL, NULL);
    if (p->modulation == MOD_FSK) {
        if (p->datarate == 0) { /* the time would be infinite */
            hal_errno = HAL_ERR_BITRATE;
            LOG(LOG_ERR, "Cannot compute time on air for this packet, bit rate 0");
            return -1.0;
        }
        // Preamble, sync word, the size byte, payload and two CRC bytes when enabled: 5 + 3 + 1 +
        // 20 + 2 = 31 bytes take 4.96 ms at 50 kbit/s.
        double bytes = p->preamble + hal_boards[board].conf.fsk_sync_size + 1 + p->size + (p->no_crc ? 0 : 2);
        return 1.0 + bytes * 8.0 / p->datarate * 1000.0;
    }
    LOG(LOG_ERR, "modulation not supported for TX time on air calculation (0x%02X)", p->modulation);
    return -1.0;
}

// Writes the low bytes of value with the highest first: 998509 in four bytes is 00 0F 3C 6D.
// Higher bits that do not fit are dropped.
static void tx_put_be(uint8_t *at, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        at[i] = (uint8_t)(value >> (8 * (bytes - 1 - i)));
}

// Returns -1 in every case, so the header builder can log and leave in one statement.
static int tx_refuse(const char *why)
{
    hal_errno = HAL_ERR_UNSPECIFIED;
    LOG(LOG_ERR, "Cannot build TX header: %s", why);
    return -1;
}

// Expects a bandwidth already limited to 125, 250 or 500 kHz, since whatever is not one of the
// first two is treated as 500.
static uint8_t tx_lora_flags(const tx_packet *p, int sf)
{
    uint8_t flags = 0;
    if (p->bandwidth == BW_125KHZ)
        flags = sf >= 11 ? 8 : 0;
    else if (p->bandwidth == BW_250KHZ)
        flags = sf == 12 ? 9 : 1;
    else
        flags = 2;
    if (p->no_header)
        flags |= 4;
    if (p->invert_pol)
        flags |= 16;
    return flags;
}

// Returns the number of bytes written, header plus payload, or -1. buf must have room for both,
// and after a refusal it may be partly filled and must not be sent.
int tx_header_build(const tx_packet *p, uint8_t counter, uint8_t *buf)
{
    // Clears the longer of the two headers so that fields not set below go out as zero, such as
    // the trigger count outside timestamped mode.
    memset(buf, 0, TX_HEADER_FSK_SIZE);
    uint8_t n;
    uint32_t f;
    tx_freq_words(p->freq_hz, &n, &f);
    tx_put_be(&buf[0], f, 3);
    // The subtraction is unsigned and wraps with the counter: count 1000 less 1491 gives
    // 0xFFFFFE15, the right moment just before the wrap.
    if (p->tx_mode == TX_MODE_TIMESTAMPED)
        tx_put_be(&buf[3], p->count_us - tx_start_delay(p), 4);
    // The counter is cut to four bits so that it cannot run into bit 4, which marks FSK, or the
    // chain number from bit 5.
    buf[7] = (uint8_t)((counter & 15) | (p->rf_chain * 32));
    if (p->modulation == MOD_LORA) {
        int sf = sf_code_to_number(p->datarate);
        if (p->coderate < CR_LORA_4_5 || p->coderate > CR_LORA_4_8)
            return tx_refuse("invalid coding rate");
        if (sf < 0)
            return tx_refuse("invalid datarate");
        // One range check is enough because the bandwidth codes run from 500 kHz, the lowest, to
        // 125 kHz, the highest. It has to come before tx_lora_flags.
        if (p->bandwidth < BW_500KHZ || p->bandwidth > BW_125KHZ)
            return tx_refuse("invalid bandwidth");
        // SF12 at coding rate 1 with CRC gives 12 + 0x10 + 0x80 = 0x9C. A negative sf has been
        // refused above, so it cannot spill over the other bits.
        buf[9] = (uint8_t)(sf | (p->coderate << 4) | (p->no_crc ? 0 : 0x80));
        buf[10] = p->size;
        buf[11] = tx_lora_flags(p, sf);
        uint16_t preamble = p->preamble == 0                    ? TX_LORA_PREAMBLE_DEFAULT
                            : p->preamble < TX_LORA_PREAMBLE_MIN ? TX_LORA_PREAMBLE_MIN
                                                                 : p->preamble;
        tx_put_be(&buf[12], preamble, 2);
        memcpy(&buf[TX_HEADER_LORA_SIZE], p->payload, p->size);
        return TX_HEADER_LORA_SIZE + p->size;
    }
    if (p->modulation == MOD_FSK) {
        if (p->datarate == 0)
            return tx_refuse("invalid bitrate");
        /* The divider field is 16 bits wide: slower rates would wrap it. */
        if (TX_FSK_CLOCK_HZ / p->datarate > UINT16_MAX)
            return tx_refuse("bitrate too low");
        /* The chip counts the size byte itself: 255 would wrap to 0. */
        if (p->size > TX_FSK_PAYLOAD_MAX)
            return tx_refuse("payload too long");
        buf[7] |= 16;
        buf[9] = p->f_dev;
        buf[10] = (uint8_t)(p->size + 1);
        // The two values differ by 2, the bit that turns the CRC on.
        buf[11] = p->no_crc ? 9 : 11;
        uint16_t preamble = p->preamble == 0                   ? TX_FSK_PREAMBLE_DEFAULT
                            : p->preamble < TX_FSK_PREAMBLE_MIN ? TX_FSK_PREAMBLE_MIN
                                                                : p->preamble;
        tx_put_be(&buf[12], preamble, 2);
        // Fits in two bytes because slower bitrates were refused above.
        tx_put_be(&buf[14], TX_FSK_CLOCK_HZ / p->datarate, 2);
        buf[16] = p->size;
        memcpy(&buf[TX_HEADER_FSK_SIZE], p->payload, p->size);
        return TX_HEADER_FSK_SIZE + p->size;
    }
    return tx_refuse("invalid modulation");
}
