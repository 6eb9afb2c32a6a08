/*
 * Drives the two SX125x radios through register writes to the SX1301, and the sniffer chip
 * directly over SPI. Register access is the base; field access adds bit masks to it, and setup and
 * the loopback measurements are sequences of both. State lives in the chips and in the link, which
 * must be connected first. A measurement restarts the front end, tunes and enables the radios,
 * checks their lock bits, runs a capture and then reads the results.
 */
#include "radio.h"

#include "fpga.h"
#include "link.h"
#include "sx1301.h"

namespace fabricboot {

namespace {

// SX1301 bridge registers: chip select, address, data out, data in.
struct bridge {
    // These are indexes into the SX1301 register table, as reg_write and reg_read take them, not
    // bus addresses.
    int select, address, data_out, data_in;
};
const bridge bridges[2] = {{256, 255, 253, 254}, {252, 251, 249, 250}};

// SX125x fields {register, first bit, length}; length 0: not described here.
struct radio_field {
    uint8_t reg, offset, length;
};
constexpr int kRadioFieldCount = 48;
// The position is the field number: fields 5 to 7 are registers 1 to 3 (receive frequency), 8 to
// 10 are registers 4 to 6 (transmit frequency). Inserting an entry would shift the numbers the
// measurements use.
const radio_field radio_fields[kRadioFieldCount] = {
    {0, 0, 8},  {},         {},         {},         {},          {1, 0, 8},   {2, 0, 8},
    {3, 0, 8},  {4, 0, 8},  {5, 0, 8},  {6, 0, 8},  {7, 0, 8},   {8, 0, 8},   {8, 4, 3},
    {8, 0, 4},  {},         {10, 5, 2}, {},         {11, 0, 8},  {},          {},
    {},         {},         {},         {},         {13, 2, 3},  {13, 0, 2},  {},
    {14, 1, 2}, {},         {},         {},         {},          {},          {},
    {},         {},         {16, 2, 1}, {},         {16, 0, 1},  {},          {},
    {17, 1, 1}, {17, 0, 1}, {},         {},         {},          {},
};

// The bandwidth is 32 MHz / ((16 + 4 * mantissa) * 2^(exponent + 2)): mantissa 0 and exponent 2
// give 32 MHz / 256 = 125000 Hz. Callers choose a row by index, so the order matters.
struct bandwidth_row {
    uint32_t hz;
    uint8_t mantissa, exponent;
};
const bandwidth_row sniffer_bandwidths[kSnifferBandwidthCount] = {
    {2600, 2, 7},    {3100, 1, 7},    {3900, 0, 7},   {5200, 2, 6},   {6300, 1, 6},
    {7800, 0, 6},    {10400, 2, 5},   {12500, 1, 5},  {15600, 0, 5},  {20800, 2, 4},
    {25000, 1, 4},   {31300, 0, 4},   {41700, 2, 3},  {50000, 1, 3},  {62500, 0, 3},
    {83333, 2, 2},   {100000, 1, 2},  {125000, 0, 2}, {166700, 2, 1}, {200000, 1, 1},
    {250000, 0, 1},
};

// Registers stop at 126, so the address fits seven bits and bit 7 stays free for the write flag.
bool radio_ok(int radio, uint8_t reg)
{
    return radio >= 0 && radio < 2 && reg < 127;
}

// Integer part and 16-bit fraction of a loopback frequency.
bool loopback_freq(int type, uint32_t freq_hz, uint8_t *integer, uint16_t *fraction)
{
    uint32_t step = type == kRadioSx1255 ? 2000000u : type == kRadioSx1257 ? 4000000u : 0u;
    if (step == 0)
        return false;
    // Scale / 1000000 equals 65536 / step, so the result matches sx125x_freq_word; the remainder
    // is below one step, which keeps the fraction within 16 bits.
    uint64_t scale = type == kRadioSx1255 ? (1u << 15) : (1u << 14);
    *integer = uint8_t(freq_hz / step);
    *fraction = uint16_t(uint64_t(freq_hz % step) * scale / 1000000u);
    return true;
}

// first_field starts three consecutive whole-byte fields, most significant first: 5 tunes the
// receiver, 8 the transmitter.
int set_loopback_freq(int radio, int first_field, int type, uint32_t freq_hz)
{
    uint8_t integer;
    uint16_t fraction;
    if (!loopback_freq(type, freq_hz, &integer, &fraction))
        return -1;
    if (sx125x_field_write(first_field, integer, radio) != 0 ||
        sx125x_field_write(first_field + 1, uint8_t(fraction >> 8), radio) != 0 ||
        sx125x_field_write(first_field + 2, uint8_t(fraction), radio) != 0)
        return -1;
    return 0;
}

// Restarts the radios' digital front end before a measurement.
int loopback_restart()
{
    // Registers 18 and 19 are 0 during the pulse on 259. radio_setup takes both at 1 as a sign of
    // running radios, so a failure in between can make its next call do a full start.
    if (reg_write(18, 0) != 0 || reg_write(19, 0) != 0 || reg_write(259, 1) != 0)
        return -1;
    wait_ms(1);
    if (reg_write(259, 0) != 0)
        return -1;
    wait_ms(5);
    return (reg_write(18, 1) == 0 && reg_write(19, 1) == 0) ? 0 : -1;
}

// Register 83 is held at 0 for the wait in milliseconds and then set back to 1; callers read the
// results after that.
int loopback_capture(int select, unsigned long wait)
{
    if (reg_write(161, 1) != 0 || reg_write(161, 0) != 0 || reg_write(5, 0) != 0 ||
        reg_write(6, select) != 0 || reg_write(6, 16) != 0 || reg_page_set(3) != 0 ||
        reg_write(83, 0) != 0)
        return -1;
    wait_ms(wait);
    return reg_write(83, 1);
}

int answer(int selector, int8_t *out)
{
    int32_t v = 0;
    if (reg_write(302, selector) != 0 || reg_read(286, &v) != 0)
        return -1;
    *out = int8_t(v);
    return 0;
}

// Sign-extends a six-bit value: 31 stays 31, 32 becomes -32 and 63 becomes -1.
int8_t six_bits(int32_t v)
{
    v &= 0x3F;
    return int8_t(v > 31 ? v - 64 : v);
}

} // namespace

// A radio or register out of range is skipped without touching the bridge: the write answers with
// the radio it was given (non-zero, so still a failure, for any radio but A), the read with 0 and
// the value left alone.
int sx125x_write(int radio, uint8_t reg, uint8_t value)
{
    if (!radio_ok(radio, reg))
        return radio;
    const bridge &b = bridges[radio];
    // Bit 7 of the address marks a write. Address and data must be in place before select is
    // pulsed to 1 and back.
    if (reg_write(b.select, 0) != 0 || reg_write(b.address, reg | 0x80) != 0 ||
        reg_write(b.data_out, value) != 0 || reg_write(b.select, 1) != 0 ||
        reg_write(b.select, 0) != 0)
        return -1;
    return 0;
}

int sx125x_read(int radio, uint8_t reg, uint8_t *value)
{
    if (value == nullptr)
        return -1;
    if (!radio_ok(radio, reg))
        return 0;
    const bridge &b = bridges[radio];
    int32_t v = 0;
    if (reg_write(b.select, 0) != 0 || reg_write(b.address, reg) != 0 ||
        reg_write(b.data_out, 0) != 0 || reg_write(b.select, 1) != 0 ||
        reg_write(b.select, 0) != 0 || reg_read(b.data_in, &v) != 0)
        return -1;
    *value = uint8_t(v);
    return 0;
}

int sx125x_field_write(int field, uint8_t value, int radio)
{
    if (field < 0 || field >= kRadioFieldCount || radio_fields[field].length == 0)
        return -1;
    const radio_field &f = radio_fields[field];
    if (f.offset == 0 && f.length == 8)
        return sx125x_write(radio, f.reg, value);
    uint8_t byte = 0;
    if (sx125x_read(radio, f.reg, &byte) != 0)
        return -1;
    // The other bits of the register are kept: field 25 (offset 2, length 3) has mask 0x1C, and
    // writing 6 over 0xE1 gives 0xE1 | 0x18 = 0xF9. Excess bits of value are cut off.
    uint8_t mask = uint8_t(((1u << f.length) - 1u) << f.offset);
    return sx125x_write(radio, f.reg, uint8_t((byte & ~mask) | ((value << f.offset) & mask)));
}

int sx125x_field_read(int field, uint8_t *value, int radio)
{
    if (field < 0 || field >= kRadioFieldCount || radio_fields[field].length == 0 || !value)
        return -1;
    const radio_field &f = radio_fields[field];
    uint8_t byte = 0;
    if (sx125x_read(radio, f.reg, &byte) != 0)
        return -1;
    *value = uint8_t((byte >> f.offset) & ((1u << f.length) - 1u));
    return 0;
}

bool sx125x_freq_word(int type, uint32_t freq_hz, uint8_t word[3])
{
    uint32_t step = type == kRadioSx1255 ? 2000000u : type == kRadioSx1257 ? 4000000u : 0u;
    if (step == 0)
        return false;
    // The product needs 64 bits. 868100000 Hz on an SX1257 is 217 steps of 4 MHz and a remainder
    // of 100000, so the fraction is 1638 and the word 0xD9, 0x06, 0x66.
    uint32_t fraction = uint32_t(uint64_t(freq_hz % step) * 65536u / step);
    // The step count has one byte, so the frequency must be below 256 steps.
    word[0] = uint8_t(freq_hz / step);
    word[1] = uint8_t(fraction >> 8);
    word[2] = uint8_t(fraction);
    return true;
}

int sx125x_setup(int radio, int clock_radio, bool enable, int type, uint32_t freq_hz)
{
    uint8_t word[3];
    if (!sx125x_freq_word(type, freq_hz, word))
        return -1;
    if (sx125x_write(radio, 0x10, radio == clock_radio ? 3 : 1) != 0)
        return -1;
    if (sx125x_write(radio, type == kRadioSx1255 ? 0x28 : 0x26, 0x2D) != 0)
        return -1;
    if (!enable)
        return 0;
    const uint8_t settings[][2] = {{0x08, 0x2E}, {0x0A, 0x20}, {0x0B, 0x05}, {0x0C, 0x39},
                                   {0x0D, 0xF8}, {0x0E, 0x00}, {0x01, word[0]}, {0x02, word[1]},
                                   {0x03, word[2]}};
    for (const auto &s : settings)
        if (sx125x_write(radio, s[0], s[1]) != 0)
            return -1;
    // Bit 1 of register 0x11 is the receive lock, the same bit as field 42. A failed status read
    // counts as no lock and leads to another attempt, while a failed write ends the setup.
    for (int attempt = 0; attempt < 5; attempt++) {
        uint8_t status = 0;
        if (sx125x_write(radio, 0x00, 1) != 0 || sx125x_write(radio, 0x00, 3) != 0)
            return -1;
        wait_ms(1);
        if (sx125x_read(radio, 0x11, &status) == 0 && (status & 0x02))
            return 0;
    }
    return -1;
}

int sx127x_write(uint8_t reg, uint8_t value)
{
    // The multiplexer flag is fixed at 1 for the sniffer; the SX1301 calls pass link_multiplexed()
    // instead.
    return spi_write(link_handle(), 1, kTargetSniffer, reg, value);
}

int sx127x_read(uint8_t reg, uint8_t *value)
{
    return spi_read(link_handle(), 1, kTargetSniffer, reg, value);
}

// The two chips take opposite levels: 1 resets the SX1272 and 0 releases it, the SX1276 the other
// way round.
int sx127x_reset(int type)
{
    if (type == kSnifferSx1272)
        return (fpga_reg_write(kFpgaRegSnifferReset, 1) == 0 &&
                fpga_reg_write(kFpgaRegSnifferReset, 0) == 0) ? 0 : -1;
    if (type == kSnifferSx1276)
        return (fpga_reg_write(kFpgaRegSnifferReset, 0) == 0 &&
                fpga_reg_write(kFpgaRegSnifferReset, 1) == 0) ? 0 : -1;
    return -1;
}

int sx127x_setup(uint32_t freq_hz, uint8_t modulation, int bandwidth_index, int8_t rssi_offset)
{
    if (bandwidth_index < 0 || bandwidth_index >= kSnifferBandwidthCount || modulation != kSnifferFsk)
        return -1;
    const struct {
        int type;
        uint8_t version;
    } chips[] = {{kSnifferSx1272, 0x22}, {kSnifferSx1276, 0x12}};
    // The chip is found by trial: reset it as one type, then compare version register 0x42. A
    // mismatch moves on to the next type, and no match gives -1.
    for (const auto &chip : chips) {
        if (sx127x_reset(chip.type) != 0)
            return -1;
        uint8_t version = 0;
        if (sx127x_read(0x42, &version) != 0)
            return -1;
        if (version != chip.version)
            continue;

        const bool is1272 = chip.type == kSnifferSx1272;
        // One step is 32 MHz / 2^19, about 61 Hz: 868100000 Hz gives 14222950, or 0xD90666.
        uint64_t frf = (uint64_t(freq_hz) << 19) / 32000000u;
        const bandwidth_row &bw = sniffer_bandwidths[bandwidth_index];
        // Failures are gathered in r and judged once after the table, so a failed write does not
        // cut the sequence short.
        int r = 0;
        r |= sx127x_write(0x01, 0x00);
        wait_ms(100);
        r |= sx127x_write(0x01, 0x00);
        wait_ms(100);
        r |= sx127x_write(0x01, 0x01);
        wait_ms(100);
        // Register 0x0E takes the negated offset in its upper five bits and 5 in the lower three:
        // offset 3 gives 5 - 24 = -19 = 0xED. Offsets from -15 to 16 fit.
        const uint8_t seq[][3] = {
            // register on the SX1272, on the SX1276, value
            {0x4B, 0x44, 0x80},
            {0x06, 0x06, uint8_t(frf >> 16)},
            {0x07, 0x07, uint8_t(frf >> 8)},
            {0x08, 0x08, uint8_t(frf)},
            {0x0C, 0x0C, 0x23},
            {0x68, 0x57, 0x07},
            {0x69, 0x58, 0x60},
            {0x02, 0x02, 0x7D},
            {0x03, 0x03, 0x00},
            {0x04, 0x04, 0x02},
            {0x05, 0x05, 0xE1},
            {0x0D, 0x0D, 0x00},
            {0x0E, 0x0E, uint8_t(5 - 8 * int(rssi_offset))},
            {0x12, 0x12, uint8_t(bw.exponent | bw.mantissa << 3)},
            {0x23, 0x23, 0x02},
            {0x5C, 0x70, 0x10},
            {0x47, 0x43, 0x01},
        };
        for (const auto &s : seq)
            r |= sx127x_write(is1272 ? s[0] : s[1], s[2]);
        if (r != 0)
            return -1;
        if (sx127x_write(0x01, 0x05) != 0)
            return -1;
        wait_ms(is1272 ? 500 : 300);
        uint8_t flags = 0;
        // Both top bits, mode ready and receiver ready, must be set by now or the setup fails.
        if (sx127x_read(0x3E, &flags) != 0 || (flags & 0xC0) != 0xC0)
            return -1;
        if (is1272)
            wait_ms(500);
        return 0;
    }
    return -1;
}

int radio_rx_loopback_measure(int radio, uint32_t freq_hz, bool same_radio, int type, int8_t out[5])
{
    if (radio < 0 || radio > 1 || out == nullptr || loopback_restart() != 0)
        return -1;
    int tx = same_radio ? radio : 1 - radio;
    if (set_loopback_freq(radio, 5, type, freq_hz) != 0 ||
        set_loopback_freq(tx, 8, type, freq_hz + 250000) != 0)
        return -1;
    // Field 0 comes last because it switches the radio's parts on: 3 for the receiver and 13 for
    // the transmitter, or 15 (3 | 13) when one radio does both.
    const struct {
        int field, value, radio;
    } steps[] = {
        {26, 0, radio}, {25, 6, radio}, {28, 0, radio}, {16, 0, tx}, {18, 5, tx}, {13, 3, tx},
        {14, same_radio ? 10 : 15, tx},
        {same_radio ? 37 : 0, same_radio ? 1 : 3, radio},
        {0, same_radio ? 15 : 13, tx},
    };
    for (const auto &s : steps)
        if (sx125x_field_write(s.field, uint8_t(s.value), s.radio) != 0)
            return -1;
    wait_ms(1);
    uint8_t rx_lock = 0, tx_lock = 0;
    if (sx125x_field_read(42, &rx_lock, radio) != 0 || sx125x_field_read(43, &tx_lock, tx) != 0 ||
        rx_lock == 0 || tx_lock == 0)
        return -1;
    if (loopback_capture(radio, 125) != 0)
        return -1;
    int32_t amp = 0, phi = 0;
    if (reg_read(radio == 1 ? 177 : 175, &amp) != 0 || reg_read(radio == 1 ? 179 : 176, &phi) != 0)
        return -1;
    out[0] = six_bits(amp);
    out[1] = six_bits(phi);
    // out[0] and out[1] are already filled here, so out is complete only when 0 is returned.
    if (answer(36, &out[4]) != 0 || answer(39, &out[3]) != 0 || answer(42, &out[2]) != 0)
        return -1;
    return 0;
}

int radio_tx_loopback_measure(int radio, uint32_t freq_hz, uint8_t dac_gain, uint8_t mix_gain,
                              int type, int8_t out[6])
{
    if (radio < 0 || radio > 1 || out == nullptr || loopback_restart() != 0)
        return -1;
    if (set_loopback_freq(radio, 8, type, freq_hz) != 0 ||
        set_loopback_freq(radio, 5, type, freq_hz - 250000) != 0)
        return -1;
    // dac_gain goes into a three-bit field and mix_gain into a four-bit one, so values above 7 and
    // 15 lose their upper bits.
    const int steps[][2] = {{26, 0}, {25, 6},        {28, 0},        {16, 0}, {18, 5},
                            {39, 1}, {13, dac_gain}, {14, mix_gain}, {37, 1}, {0, 15}};
    for (const auto &s : steps)
        if (sx125x_field_write(s[0], uint8_t(s[1]), radio) != 0)
            return -1;
    wait_ms(1);
    uint8_t rx_lock = 0, tx_lock = 0;
    if (sx125x_field_read(42, &rx_lock, radio) != 0 || sx125x_field_read(43, &tx_lock, radio) != 0 ||
        rx_lock == 0 || tx_lock == 0)
        return -1;
    if (loopback_capture(radio | 2, 150) != 0)
        return -1;
    int32_t dc_i = 0, dc_q = 0;
    if (reg_read(187, &dc_i) != 0 || reg_read(188, &dc_q) != 0)
        return -1;
    out[0] = out[1] = 0;
    out[2] = int8_t(dc_i);
    out[3] = int8_t(dc_q);
    if (answer(50, &out[5]) != 0 || answer(55, &out[4]) != 0)
        return -1;
    return 0;
}

} // namespace fabricboot
