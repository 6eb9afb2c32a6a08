/*
 * Drives an SX1272 radio as a receiver that reports raw signal strength, through the sx127x
 * register calls. sx1272_open allocates a device, fills in its function pointers, and takes the
 * chip from standby through configuration to receive mode; the caller then tunes, reads and
 * finally closes through those pointers. The device holds no radio state that the functions here
 * use: they go to the registers each time, so two devices would act on the same chip.
 */
#include "sx1272.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "loragw_radio.h"
#include "sleep.h"

#define REG_OPMODE 0x01
#define REG_BITRATE_MSB 0x02
#define REG_BITRATE_LSB 0x03
#define REG_FDEV_MSB 0x04
#define REG_FDEV_LSB 0x05
#define REG_FRF_MSB 0x06
#define REG_FRF_MID 0x07
#define REG_FRF_LSB 0x08
#define REG_LNA 0x0C
#define REG_RXCONFIG 0x0D
#define REG_RSSICONFIG 0x0E
#define REG_RSSIVALUE 0x11
#define REG_RXBW 0x12
#define REG_IRQFLAGS1 0x3E
#define REG_VERSION 0x42

// Rows must stay in rising order, because the search stops at the first one wide enough.
static const struct {
    unsigned long single_side;
    uint8_t mantissa;
    uint8_t exponent;
} sx1272_rx_bandwidths[] = {
    {2600, 2, 7},   {3100, 1, 7},   {3900, 0, 7},   {5200, 2, 6},   {6300, 1, 6},   {7800, 0, 6},
    {10400, 2, 5},  {12500, 1, 5},  {15600, 0, 5},  {20800, 2, 4},  {25000, 1, 4},  {31300, 0, 4},
    {41700, 2, 3},  {50000, 1, 3},  {62500, 0, 3},  {83333, 2, 2},  {100000, 1, 2}, {125000, 0, 2},
    {166700, 2, 1}, {200000, 1, 1}, {250000, 0, 1},
};

int sx1272_bandwidth_code(unsigned long hz, uint8_t *code, unsigned long *single_side)
{
    for (const auto &row : sx1272_rx_bandwidths) {
        // The table holds single-side widths while hz is the full width. A request for 100000
        // stops at the 50000 row and gives code 1 << 3 | 3 = 0x0B; 100001 moves on to 62500. Above
        // 500000 no row fits, and the outputs stay unwritten.
        if (row.single_side * 2 >= hz) {
            *code = (uint8_t)(row.mantissa << 3 | row.exponent);
            *single_side = row.single_side;
            return 0;
        }
    }
    return -1;
}

uint32_t sx1272_frequency_word(unsigned long hz)
{
    // The shift needs 64 bits, since a carrier in the hundreds of MHz times 2^19 overflows 32.
    // With a 32 MHz crystal, 868000000 gives 0xD90000 and one step is about 61 Hz; the remainder
    // is cut off.
    return (uint32_t)(((uint64_t)hz << 19) / SX1272_XTAL_HZ);
}

// Changes only the bits in mask and keeps the others: old 0x20 with value and mask 0x03 becomes
// 0x23. If nothing would change, the write is skipped.
int sx1272_update_register(uint8_t address, uint8_t value, uint8_t mask)
{
    uint8_t old;
    if (sx127x_reg_read(address, &old) != 0) {
        LOG(LOG_ERR, "Failed to get register");
        return -1;
    }
    uint8_t v = (uint8_t)((value & mask) | (old & ~mask));
    if (v == old)
        return 0;
    if (sx127x_reg_write(address, v) != 0) {
        LOG(LOG_ERR, "Failed to set register");
        return -1;
    }
    return 0;
}

// Polls until the masked bits equal value, which must therefore have no bits outside mask or it
// can never match. A failed read ends the wait at once; otherwise it gives up after
// SX1272_WAIT_TRIES reads with a sleep after each.
int sx1272_wait_register(uint8_t address, uint8_t value, uint8_t mask)
{
    uint8_t read = 0;
    for (int i = 0; i < SX1272_WAIT_TRIES; i++) {
        if (sx127x_reg_read(address, &read) != 0) {
            LOG(LOG_ERR, "Failed to get register 0x%x", address);
            return -1;
        }
        if ((read & mask) == value)
            return 0;
        util_sleep_us(SX1272_WAIT_US);
    }
    LOG(LOG_ERR, "Check failed for register 0x%x: 0x%x != 0x%x", address, read, value);
    return -1;
}

static void sx1272_close(sx1272_device *dev)
{
    /* The concentrator is not the sniffer's to stop: the daemon keeps receiving. */
    free(dev);
}

static int sx1272_set_mode(sx1272_device *dev, uint8_t mode)
{
    (void)dev;
    if (sx1272_update_register(REG_OPMODE, mode, 0x07) != 0) {
        LOG(LOG_ERR, "Failed to set opmode register");
        return -1;
    }
    if (sx1272_wait_register(REG_OPMODE, mode, 0x07) != 0) {
        uint8_t v = 0;
        sx127x_reg_read(REG_OPMODE, &v);
        LOG(LOG_ERR, "Mode in OPMODE reg is 0x%02x instead of 0x%02x", v, mode);
        return -1;
    }
    // Reading the mode back shows only that it was stored. Bit 0x80 here tells that the chip has
    // reached it, so callers may rely on the mode once this returns 0.
    if (sx1272_wait_register(REG_IRQFLAGS1, 0x80, 0x80) != 0) {
        LOG(LOG_ERR, "Programmed mode not correctly set");
        return -1;
    }
    return 0;
}

static int sx1272_set_frequency(sx1272_device *dev, unsigned long hz)
{
    (void)dev;
    uint32_t frf = sx1272_frequency_word(hz);
    sx127x_reg_write(REG_FRF_MSB, (uint8_t)(frf >> 16));
    sx127x_reg_write(REG_FRF_MID, (uint8_t)(frf >> 8));
    // The chip takes up a new carrier when the low byte is written, so this write must stay last.
    if (sx127x_reg_write(REG_FRF_LSB, (uint8_t)frf) != 0) {
        LOG(LOG_ERR, "Failed to set frequency");
        return -1;
    }
    return 0;
}

static int sx1272_set_bitrate(sx1272_device *dev, unsigned long bps)
{
    (void)dev;
    // The register holds a divisor of the crystal clock: at 32 MHz, 50000 bps gives 640, written
    // as 0x02 and 0x80. The test for 0 prevents a division by zero. Only 16 bits are written, so
    // the divisor must not exceed 65535.
    unsigned long v = bps ? SX1272_XTAL_HZ / bps : 0;
    if (sx127x_reg_write(REG_BITRATE_MSB, (uint8_t)(v >> 8)) != 0) {
        LOG(LOG_ERR, "Failed to set BITRATE MSB");
        return -1;
    }
    if (sx127x_reg_write(REG_BITRATE_LSB, (uint8_t)v) != 0) {
        LOG(LOG_ERR, "Failed to set BITRATE LSB");
        return -1;
    }
    return 0;
}

static int sx1272_set_bandwidth(sx1272_device *dev, unsigned long hz)
{
    (void)dev;
    uint8_t code;
    unsigned long single;
    if (sx1272_bandwidth_code(hz, &code, &single) != 0) {
        LOG(LOG_ERR, "bandwidth (%lu) not supported", hz);
        return -1;
    }
    if (sx127x_reg_write(REG_RXBW, code) != 0) {
        LOG(LOG_ERR, "Failed to set bandwidth");
        return -1;
    }
    LOG(LOG_INFO, "Selected single side bandwidth: %lu", single);
    return 0;
}

// Sets one RXCONFIG bit, 0x20 or 0x40 depending on with_pll, waits for the receiver to report
// ready and only then reads the level. *raw is the register byte as it stands, not a value in dBm.
static int sx1272_get_rssi(sx1272_device *dev, int with_pll, uint8_t *raw)
{
    (void)dev;
    uint8_t v = with_pll ? 0x20 : 0x40;
    if (sx1272_update_register(REG_RXCONFIG, v, v) != 0) {
        if (with_pll)
            LOG(LOG_ERR, "Failed to set RXCONFIG register (with pll)");
        else
            LOG(LOG_ERR, "Failed to set RXCONFIG register (without pll)");
        return -1;
    }
    if (sx1272_wait_register(REG_IRQFLAGS1, 0x40, 0x40) != 0) {
        LOG(LOG_ERR, "SX1272 not RX ready");
        return -1;
    }
    if (sx127x_reg_read(REG_RSSIVALUE, raw) != 0) {
        LOG(LOG_ERR, "Failed to read RSSI VALUE register");
        return -1;
    }
    return 0;
}

static void sx1272_dump_registers(sx1272_device *dev)
{
    (void)dev;
    LOG(LOG_INFO, "Dumping SX1272 registers");
    for (unsigned a = 0; a < SX1272_REG_COUNT; a++) {
        uint8_t v;
        // A failed read is logged and the dump goes on, as it is used when the chip is already
        // misbehaving.
        if (sx127x_reg_read((uint8_t)a, &v) != 0)
            LOG(LOG_INFO, "%02x: error", a);
        else
            LOG(LOG_INFO, "%02x: %02x", a, v);
    }
}

// Returns a device to be released through its close pointer, or NULL after freeing it. The call
// blocks for more than a second because of the pause before receive mode.
sx1272_device *sx1272_open(unsigned long bandwidth, unsigned long bitrate)
{
    sx1272_device *dev = (sx1272_device *)calloc(1, sizeof(*dev));
    if (!dev) {
        LOG(LOG_ERR, "Failed to allocate memory: %s", strerror(errno));
        return NULL;
    }
    dev->close = sx1272_close;
    dev->set_mode = sx1272_set_mode;
    dev->set_bandwidth = sx1272_set_bandwidth;
    dev->set_bitrate = sx1272_set_bitrate;
    dev->set_frequency = sx1272_set_frequency;
    dev->get_rssi = sx1272_get_rssi;
    dev->dump_registers = sx1272_dump_registers;

    uint8_t version = 0, mode = 0;
    // These first reads show whether the chip answers at all; the version is logged but not
    // compared with anything.
    if (sx127x_reg_read(REG_VERSION, &version) != 0) {
        LOG(LOG_ERR, "Failed to read sx127x version register");
        goto abort;
    }
    if (sx127x_reg_read(REG_OPMODE, &mode) != 0) {
        LOG(LOG_ERR, "Failed to read sx127x mode register");
        goto abort;
    }
    LOG(LOG_INFO, "sx1272 version: 0x%x, initial mode:0x%x", version, mode);
    if (sx1272_set_mode(dev, SX1272_MODE_STANDBY) != 0) {
        LOG(LOG_ERR, "mode standby KO");
        goto abort;
    }
    LOG(LOG_INFO, "Setting mode standby OK");
    if (sx1272_update_register(0x4B, 0x80, 0x80) != 0 || sx1272_update_register(REG_LNA, 0xE0, 0x20) != 0 ||
        sx1272_update_register(REG_LNA, 0x03, 0x03) != 0)
        goto abort;
    {
        // The braces are needed: C++ forbids a goto past an initialised variable into its scope,
        // and the abort label lies outside this one. The results are ORed together so that one
        // test covers all the plain writes.
        int failed = 0;
        failed |= sx127x_reg_write(0x68, 0x07);
        failed |= sx127x_reg_write(0x69, 0x60);
        if (sx1272_set_bitrate(dev, bitrate) != 0)
            goto abort;
        failed |= sx127x_reg_write(REG_FDEV_MSB, 0x02);
        failed |= sx127x_reg_write(REG_FDEV_LSB, 0xE1);
        failed |= sx127x_reg_write(REG_RSSICONFIG, 0x05);
        if (sx1272_set_bandwidth(dev, bandwidth) != 0)
            goto abort;
        failed |= sx127x_reg_write(0x23, 0x02);
        failed |= sx127x_reg_write(0x5C, 0x10);
        failed |= sx127x_reg_write(0x47, 0x01);
        if (failed) {
            LOG(LOG_ERR, "Something failed in SX1272 configuration");
            goto abort;
        }
    }
    util_sleep_ms(1000);
    if (sx1272_set_mode(dev, SX1272_MODE_RX) != 0) {
        LOG(LOG_ERR, "Failed to set mode RX");
        // The dump has to come before the abort path, while the registers still show the failed
        // state.
        sx1272_dump_registers(dev);
        goto abort;
    }
    LOG(LOG_INFO, "Setting mode RX OK");
    return dev;
abort:
    /* A sniffer that cannot be set up costs the scans only; the concentrator keeps running. */
    free(dev);
    return NULL;
}
