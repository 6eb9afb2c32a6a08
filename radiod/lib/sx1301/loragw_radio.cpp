/*
 * Drives the two kinds of radio chip on the board over different paths. SX125x registers are
 * reached indirectly, by writing SX1301 registers that make the concentrator run the transfer, so
 * reg_write and reg_read must be usable first. SX127x registers are reached directly over the SPI
 * link that reg_link returns, with the FPGA driving the chip's reset. sx125x_setup programs one
 * front end and waits for its receive PLL to lock; sx127x_setup finds out which sniffer chip is
 * fitted and hands over to the shared FSK sequence with that chip's register addresses.
 */
#include "loragw_radio.h"

#include "log.h"
#include "loragw_aux.h"
#include "loragw_fpga.h"
#include "loragw_hal.h"
#include "loragw_reg.h"
#include "loragw_spi.h"

#define SX125X_PLL_ATTEMPTS 5
#define SX127X_VERSION_REG 0x42

/* Fields of the SX125x registers (address, first bit, width); the unnamed ones are the rest
 * of the chip's map as the start sequence leaves it. */
const sx125x_field sx125x_field_table[SX125X_FIELD_NB] = {
    {0, 0, 8},  /* 0 mode */
    {0, 3, 1},  /* 1 PA driver enable */
    {0, 2, 1},  /* 2 TX enable */
    {0, 1, 1},  /* 3 RX enable */
    {0, 0, 1},  /* 4 standby enable */
    {1, 0, 8},  /* 5 RX frequency, integer */
    {2, 0, 8},  /* 6 RX frequency, fraction high */
    {3, 0, 8},  /* 7 RX frequency, fraction low */
    {4, 0, 8},  /* 8 TX frequency, integer */
    {5, 0, 8},  /* 9 TX frequency, fraction high */
    {6, 0, 8},  /* 10 TX frequency, fraction low */
    {7, 0, 8},  /* 11 version */
    {8, 0, 8},  /* 12 TX gain */
    {8, 4, 3},  /* 13 TX DAC gain */
    {8, 0, 4},  /* 14 TX mixer gain */
    {10, 0, 8}, /* 15 TX bandwidth */
    {10, 5, 2}, /* 16 TX DAC clock select / PLL bandwidth */
    {10, 0, 5}, /* 17 TX analog filter bandwidth */
    {11, 0, 8}, /* 18 TX DAC bandwidth */
    {12, 0, 8}, /* 19 RX analog filter */
    {12, 5, 3}, /* 20 */
    {12, 1, 4}, /* 21 */
    {12, 0, 1}, /* 22 */
    {13, 0, 8}, /* 23 RX gain */
    {13, 5, 3}, /* 24 */
    {13, 2, 3}, /* 25 RX LNA gain */
    {13, 0, 2}, /* 26 RX baseband gain */
    {14, 0, 8}, /* 27 RX ADC */
    {14, 1, 2}, /* 28 RX ADC trim */
    {14, 3, 3}, /* 29 */
    {15, 0, 8}, /* 30 */
    {15, 0, 4}, /* 31 */
    {15, 4, 4}, /* 32 */
    {16, 0, 8}, /* 33 clock / loopback control */
    {16, 1, 1}, /* 34 clock output enable */
    {16, 4, 1}, /* 35 */
    {16, 3, 1}, /* 36 */
    {16, 2, 1}, /* 37 RX loopback */
    {16, 5, 1}, /* 38 */
    {16, 0, 1}, /* 39 TX loopback */
    {17, 0, 8}, /* 40 mode status */
    {17, 2, 1}, /* 41 */
    {17, 1, 1}, /* 42 RX PLL locked */
    {17, 0, 1}, /* 43 TX PLL locked */
};

// Callers select a row by index, so the order is part of the interface; the LBT set-up passes 16,
// the 100000 Hz row. The second and third columns are the codes packed into register 0x12, not
// plain numbers to multiply.
const sx127x_bandwidth sx127x_bandwidth_table[SX127X_BANDWIDTH_NB] = {
    {2600, 2, 7},   {3100, 1, 7},   {3900, 0, 7},   {5200, 2, 6},   {6300, 1, 6},   {7800, 0, 6},
    {10400, 2, 5},  {12500, 1, 5},  {15600, 0, 5},  {20800, 2, 4},  {25000, 1, 4},  {31300, 0, 4},
    {41700, 2, 3},  {50000, 1, 3},  {62500, 0, 3},  {83333, 2, 2},  {100000, 1, 2}, {125000, 0, 2},
    {166700, 2, 1}, {200000, 1, 1}, {250000, 0, 1},
};

// Indexes of the SX1301 registers that form the bridge to one radio; sx125x_bridges holds radio A
// at 0 and radio B at 1.
typedef struct sx125x_bridge {
    uint16_t cs;
    uint16_t addr;
    uint16_t wdata;
    uint16_t rdata;
} sx125x_bridge;

static const sx125x_bridge sx125x_bridges[2] = {
    {SX1301_REG_RADIO_A_CS, SX1301_REG_RADIO_A_ADDR, SX1301_REG_RADIO_A_WDATA, SX1301_REG_RADIO_A_RDATA},
    {SX1301_REG_RADIO_B_CS, SX1301_REG_RADIO_B_ADDR, SX1301_REG_RADIO_B_WDATA, SX1301_REG_RADIO_B_RDATA},
};

static bool sx125x_args_valid(uint8_t radio, uint8_t address)
{
    if (radio > 1) {
        LOG(LOG_ERR, "INVALID RF_CHAIN");
        return false;
    }
    if (address > SX125X_ADDR_MAX) {
        LOG(LOG_ERR, "ADDRESS OUT OF RANGE");
        return false;
    }
    return true;
}

// Address and data are loaded while chip select is low; raising it to 1 starts the transfer, and
// the return to 0 readies the bridge for the next one. The top bit of the address marks a write,
// so 0x10 goes out as 0x90.
int sx125x_write(uint8_t radio, uint8_t address, uint8_t value)
{
    if (!sx125x_args_valid(radio, address))
        return 0;
    const sx125x_bridge *b = &sx125x_bridges[radio];
    int rc = reg_write(b->cs, 0);
    rc = reg_write(b->addr, address | 0x80);
    rc = reg_write(b->wdata, value);
    rc = reg_write(b->cs, 1);
    rc = reg_write(b->cs, 0);
    return rc;
}

// Same sequence as a write but with the top address bit clear and a dummy data byte; the answer is
// fetched from rdata once the transfer is over. A rejected radio or address gives 0.
uint8_t sx125x_read(uint8_t radio, uint8_t address)
{
    if (!sx125x_args_valid(radio, address))
        return 0;
    const sx125x_bridge *b = &sx125x_bridges[radio];
    int32_t v = 0;
    reg_write(b->cs, 0);
    reg_write(b->addr, address);
    reg_write(b->wdata, 0);
    reg_write(b->cs, 1);
    reg_write(b->cs, 0);
    reg_read(b->rdata, &v);
    return (uint8_t)v;
}

// The radio comes last here, whereas sx125x_write takes it first; all three are uint8_t, so the
// compiler will not catch a swap.
int sx125x_field_write(uint8_t field, uint8_t value, uint8_t radio)
{
    if (field >= SX125X_FIELD_NB)
        return -1;
    const sx125x_field *f = &sx125x_field_table[field];
    if (f->width == 8 && f->offset == 0)
        return sx125x_write(radio, f->address, value);
    // A partial field is read, changed and written back to keep its neighbours. Field 13 has width
    // 3 and offset 4, so the mask is 0x70 and value 5 becomes 0x50. The mask also cuts off a value
    // too large for the field.
    const uint8_t mask = (uint8_t)(((1u << f->width) - 1) << f->offset);
    uint8_t byte = sx125x_read(radio, f->address);
    byte = (uint8_t)((byte & ~mask) | ((value << f->offset) & mask));
    return sx125x_write(radio, f->address, byte);
}

int sx125x_field_read(uint8_t field, uint8_t *value, uint8_t radio)
{
    if (field >= SX125X_FIELD_NB || value == NULL)
        return -1;
    const sx125x_field *f = &sx125x_field_table[field];
    *value = (uint8_t)((sx125x_read(radio, f->address) >> f->offset) & ((1u << f->width) - 1));
    return 0;
}

// The frequency is counted in steps of 2 MHz or 4 MHz, with the remainder as a 16-bit fraction of
// a step. For 868500000 Hz on an SX1257, the integer is 217, the remainder 500000 and the fraction
// 8192 (0x2000). The integer has to fit 8 bits, so the frequency must stay below 512 MHz on the
// SX1255 and 1024 MHz on the SX1257.
int sx125x_freq_word(uint32_t type, uint32_t freq_hz, uint8_t *integer, uint16_t *fraction)
{
    uint32_t step;
    if (type == LGW_RADIO_TYPE_SX1255) {
        step = 2000000u;
    } else if (type == LGW_RADIO_TYPE_SX1257) {
        step = 4000000u;
    } else {
        *integer = 0;
        *fraction = 0;
        return -1;
    }
    *integer = (uint8_t)(freq_hz / step);
    *fraction = (uint16_t)((uint64_t)(freq_hz % step) * 65536u / step);
    return 0;
}

int sx125x_setup(uint8_t radio, uint8_t clksrc, bool enable, uint32_t type, uint32_t freq_hz)
{
    if (radio > 1) {
        LOG(LOG_ERR, "INVALID RF_CHAIN");
        return -1;
    }
    LOG(LOG_DEBUG, "SX125x #%d version register returned 0x%02x", radio, sx125x_read(radio, 0x07));
    // The clock output is set before the enable test, so a radio kept in standby can still supply
    // the clock. 0x03 and 0x01 differ in bit 1, which is field 34 of the table.
    if (radio == clksrc) {
        sx125x_write(radio, 0x10, 0x03);
        LOG(LOG_DEBUG, "SX125x #%d clock output enabled", radio);
    } else {
        sx125x_write(radio, 0x10, 0x01);
        LOG(LOG_DEBUG, "SX125x #%d clock output disabled", radio);
    }
    if (type == LGW_RADIO_TYPE_SX1255)
        sx125x_write(radio, 0x28, 0x2D);
    else if (type == LGW_RADIO_TYPE_SX1257)
        sx125x_write(radio, 0x26, 0x2D);
    else
        LOG(LOG_ERR, "UNEXPECTED VALUE %d FOR RADIO TYPE", (int)type);
    if (!enable) {
        LOG(LOG_DEBUG, "SX125x #%d kept in standby mode", radio);
        return 0;
    }
    // Whole bytes are written, so each sets all the fields at its address. By the table, 0x2E is
    // DAC gain 2 with mixer gain 14, and 0xF8 at 0x0D is LNA gain 6 with baseband gain 0.
    sx125x_write(radio, 0x08, 0x2E);
    sx125x_write(radio, 0x0A, 0x20);
    sx125x_write(radio, 0x0B, 0x05);
    sx125x_write(radio, 0x0C, 0x39);
    sx125x_write(radio, 0x0D, 0xF8);
    sx125x_write(radio, 0x0E, 0x00);
    uint8_t integer;
    uint16_t fraction;
    if (sx125x_freq_word(type, freq_hz, &integer, &fraction) != 0)
        LOG(LOG_ERR, "UNEXPECTED VALUE %d FOR RADIO TYPE", (int)type);
    // Only the receive frequency is programmed here; the transmit frequency registers 4 to 6 are
    // left alone.
    sx125x_write(radio, 0x01, integer);
    sx125x_write(radio, 0x02, (uint8_t)(fraction >> 8));
    sx125x_write(radio, 0x03, (uint8_t)fraction);
    // Every attempt drops back to standby (1) before enabling the receiver again (3), which
    // restarts the PLL. It gets 1 ms to settle before bit 1 of register 0x11, the RX lock flag, is
    // read. After five attempts without lock the set-up fails.
    for (int attempt = 1; attempt <= SX125X_PLL_ATTEMPTS; attempt++) {
        sx125x_write(radio, 0x00, 1);
        sx125x_write(radio, 0x00, 3);
        LOG(LOG_DEBUG, "SX125x #%d PLL start (attempt %d)", radio, attempt);
        wait_ms(1);
        if (sx125x_read(radio, 0x11) & 0x02)
            return 0;
    }
    LOG(LOG_ERR, "FAIL TO LOCK PLL");
    return -1;
}

// Goes out on the link owned by the register layer, so concentrator_connect has to have opened it.
int sx127x_reg_write(uint8_t address, uint8_t value)
{
    return spi_write_byte(reg_link(), LGW_SPI_SX127X, address, value);
}

int sx127x_reg_read(uint8_t address, uint8_t *value)
{
    return spi_read_byte(reg_link(), LGW_SPI_SX127X, address, value);
}

// The two chips reset with opposite polarity: the line is pulsed to 1 and released to 0 for the
// SX1272, pulsed to 0 and released to 1 for the SX1276. The second value is therefore the level at
// which the chip runs.
int sx127x_reset(int type)
{
    int first, second;
    if (type == SX127X_TYPE_SX1272) {
        first = 1;
        second = 0;
    } else if (type == SX127X_TYPE_SX1276) {
        first = 0;
        second = 1;
    } else {
        LOG(LOG_ERR, "Failed to reset sx127x, not supported (%d)", type);
        return -1;
    }
    if (fpga_reg_write(FPGA_SX127X_RESET, first) != 0 || fpga_reg_write(FPGA_SX127X_RESET, second) != 0) {
        LOG(LOG_ERR, "Failed to reset sx127x");
        return -1;
    }
    return 0;
}

/* The two chips differ only in a few register addresses and in their names. */
typedef struct sx127x_variant {
    const char *name;
    uint8_t pa_dac_or_tcxo; /* 0x4B on the SX1272, 0x44 on the SX1276 */
    uint8_t rssi_thresh_a;  /* 0x68 / 0x57 */
    uint8_t rssi_thresh_b;  /* 0x69 / 0x58 */
    uint8_t agc_ref;        /* 0x5C / 0x70 */
    uint8_t dio_map;        /* 0x47 / 0x43 */
} sx127x_variant;

static const sx127x_variant sx1272_variant = {"SX1272", 0x4B, 0x68, 0x69, 0x5C, 0x47};
static const sx127x_variant sx1276_variant = {"SX1276", 0x44, 0x57, 0x58, 0x70, 0x43};

// Blocks for about 1.3 s on success, three waits of 100 ms and two of 500 ms. The caller must pass
// a bandwidth_index below SX127X_BANDWIDTH_NB, since it indexes the table directly; sx127x_setup
// checks this.
static int sx127x_setup_fsk(const sx127x_variant *v, uint32_t freq_hz, uint8_t bandwidth_index, int8_t rssi_offset)
{
    int err = 0;
    // Mode 0 is sleep and mode 1 standby. The chip accepts a change of modem type only in sleep,
    // so the sequence passes through sleep before going to standby with FSK selected.
    err |= sx127x_reg_write(0x01, 0x00);
    wait_ms(100);
    err |= sx127x_reg_write(0x01, 0x00);
    wait_ms(100);
    err |= sx127x_reg_write(0x01, 0x01);
    wait_ms(100);
    err |= sx127x_reg_write(v->pa_dac_or_tcxo, 0x80);
    // The chip counts in steps of 32 MHz / 2^19, about 61 Hz. For 863000000 Hz the result is
    // 14139392 (0xD7C000), sent as 0xD7, 0xC0, 0x00. The shift by 19 would overflow 32 bits.
    const uint64_t frf = ((uint64_t)freq_hz << 19) / 32000000u;
    err |= sx127x_reg_write(0x06, (uint8_t)(frf >> 16));
    err |= sx127x_reg_write(0x07, (uint8_t)(frf >> 8));
    err |= sx127x_reg_write(0x08, (uint8_t)frf);
    err |= sx127x_reg_write(0x0C, 0x23);
    err |= sx127x_reg_write(v->rssi_thresh_a, 0x07);
    err |= sx127x_reg_write(v->rssi_thresh_b, 0x60);
    err |= sx127x_reg_write(0x02, 0x7D);
    err |= sx127x_reg_write(0x03, 0x00);
    err |= sx127x_reg_write(0x04, 0x02);
    err |= sx127x_reg_write(0x05, 0xE1);
    err |= sx127x_reg_write(0x0D, 0x00);
    // The offset goes negated into the upper five bits, and the low three bits stay 5. An offset
    // of 4 gives -27, which is 0xE5; an offset of -4 gives 37, which is 0x25. Offsets 32 apart
    // produce the same byte.
    err |= sx127x_reg_write(0x0E, (uint8_t)((5 - 8 * rssi_offset) & 0xFF));
    const sx127x_bandwidth *bw = &sx127x_bandwidth_table[bandwidth_index];
    // Row 16 has mantissa code 1 and exponent 2, which gives 2 | 1 << 3 = 0x0A.
    err |= sx127x_reg_write(0x12, (uint8_t)(bw->exponent | bw->mantissa << 3));
    err |= sx127x_reg_write(0x23, 0x02);
    err |= sx127x_reg_write(v->agc_ref, 0x10);
    err |= sx127x_reg_write(v->dio_map, 0x01);
    // Write results are collected with OR and tested once, so a failure does not cut the sequence
    // short but still prevents the switch to receive.
    if (err != 0) {
        LOG(LOG_ERR, "Failed to configure %s", v->name);
        return err;
    }
    uint8_t flags = 0;
    const int rc_mode = sx127x_reg_write(0x01, 0x05);
    wait_ms(500);
    const int rc_read = sx127x_reg_read(0x3E, &flags);
    // Both top flags, mode ready and receiver ready, must be set; one alone means that the
    // receiver is not running yet.
    if (rc_mode != 0 || rc_read != 0 || (flags & 0xC0) != 0xC0) {
        LOG(LOG_ERR, "%s failed to enter RX continuous mode", v->name);
        return -1;
    }
    wait_ms(500);
    LOG(LOG_DEBUG, "Successfully configured %s for FSK modulation (rxbw=%d)", v->name, bandwidth_index);
    return 0;
}

int sx1272_setup_fsk(uint32_t freq_hz, uint8_t bandwidth_index, int8_t rssi_offset)
{
    return sx127x_setup_fsk(&sx1272_variant, freq_hz, bandwidth_index, rssi_offset);
}

int sx1276_setup_fsk(uint32_t freq_hz, uint8_t bandwidth_index, int8_t rssi_offset)
{
    return sx127x_setup_fsk(&sx1276_variant, freq_hz, bandwidth_index, rssi_offset);
}

int sx127x_setup(uint32_t freq_hz, uint8_t modulation, uint8_t bandwidth_index, int8_t rssi_offset)
{
    if (modulation != MOD_FSK) {
        LOG(LOG_ERR, "modulation not supported for SX127x (%u)", modulation);
        return -1;
    }
    if (bandwidth_index >= SX127X_BANDWIDTH_NB) {
        LOG(LOG_ERR, "RX bandwidth not supported for SX127x (%u)", bandwidth_index);
        return -1;
    }
    // The chip type is not known beforehand, so each candidate is reset with its own polarity and
    // then asked for its version. An SX1276 is left in reset by the SX1272 attempt and released by
    // its own.
    static const struct {
        int type;
        uint8_t version;
    } candidates[] = {{SX127X_TYPE_SX1272, 0x22}, {SX127X_TYPE_SX1276, 0x12}};
    for (const auto &c : candidates) {
        int rc = sx127x_reset(c.type);
        if (rc != 0) {
            LOG(LOG_ERR, "Failed to reset sx127x");
            return rc;
        }
        uint8_t version = 0;
        rc = sx127x_reg_read(SX127X_VERSION_REG, &version);
        if (rc != 0) {
            LOG(LOG_ERR, "Failed to read sx127x version register");
            return rc;
        }
        // Only a version mismatch moves on to the next candidate. A failed reset, read or set-up
        // ends the search with its error code.
        if (version != c.version) {
            LOG(LOG_DEBUG, "sx127x version register - read:0x%02x, expected:0x%02x", version, c.version);
            continue;
        }
        LOG(LOG_DEBUG, "sx127x radio has been found (type:%d, version:0x%02x)", c.type, version);
        rc = c.type == SX127X_TYPE_SX1272 ? sx1272_setup_fsk(freq_hz, bandwidth_index, rssi_offset)
                                          : sx1276_setup_fsk(freq_hz, bandwidth_index, rssi_offset);
        if (rc != 0) {
            LOG(LOG_ERR, "failed to setup SX127x");
            return rc;
        }
        return 0;
    }
    LOG(LOG_ERR, "sx127x radio has not been found");
    return -1;
}
