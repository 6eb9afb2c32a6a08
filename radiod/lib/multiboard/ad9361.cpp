/*
 * Brings one transceiver up in a fixed chain of phases that ad9361_setup runs in order, stopping
 * at the first one that returns -1 with hal_errno set. Phases mostly write through put, which
 * drops write errors, wait a little, then read a status field or read data back, and that reading
 * decides. Values measured while tuning the receive filter travel in an rx_baseband to set_tia and
 * set_adc, so the tuning has to come before both. The filter and gain tables are loaded once the
 * analogue side is tuned, and the FPGA's PLL is checked last.
 */
#include "ad9361.h"

#include "board_regs.h"
#include "hal_error.h"
#include "hal_time.h"

#include <math.h>

/* Windowed-sinc low-pass sets of the board's reference design, Q14 gain 2. */
const int16_t ad9361_rx_fir_4mhz[AD9361_FIR_TAPS] = {
    0, 0, 0, 0, 0, -1, -1, -2, -1, 1, 4, 6,
    6, 3, -3, -10, -15, -14, -6, 7, 22, 31, 29, 13,
    -14, -42, -59, -54, -23, 26, 75, 103, 93, 39, -43, -126,
    -171, -153, -64, 70, 202, 275, 244, 102, -112, -321, -436, -387,
    -163, 180, 520, 712, 642, 275, -310, -923, -1314, -1244, -568, 702,
    2381, 4146, 5613, 6445, 6445, 5613, 4146, 2381, 702, -568, -1244, -1314,
    -923, -310, 275, 642, 712, 520, 180, -163, -387, -436, -321, -112,
    102, 244, 275, 202, 70, -64, -153, -171, -126, -43, 39, 93,
    103, 75, 26, -23, -54, -59, -42, -14, 13, 29, 31, 22,
    7, -6, -14, -15, -10, -3, 3, 6, 6, 4, 1, -1,
    -2, -1, -1, 0, 0, 0, 0, 0,
};

const int16_t ad9361_rx_fir_8mhz[AD9361_FIR_TAPS] = {
    0, 0, 0, 0, -1, 0, 1, 2, 0, -3, -3, 2,
    7, 5, -6, -12, -5, 13, 19, 1, -24, -25, 7, 40,
    30, -22, -59, -28, 47, 81, 17, -84, -100, 8, 131, 113,
    -53, -187, -111, 122, 248, 85, -219, -307, -23, 348, 353, -90,
    -510, -370, 273, 712, 338, -566, -971, -214, 1063, 1348, -116, -2112,
    -2146, 1281, 6883, 11175, 11175, 6883, 1281, -2146, -2112, -116, 1348, 1063,
    -214, -971, -566, 338, 712, 273, -370, -510, -90, 353, 348, -23,
    -307, -219, 85, 248, 122, -111, -187, -53, 113, 131, 8, -100,
    -84, 17, 81, 47, -28, -59, -22, 30, 40, 7, -25, -24,
    1, 19, 13, -5, -12, -6, 5, 7, 2, -3, -3, 0,
    2, 1, 0, -1, 0, 0, 0, 0,
};

const int16_t ad9361_rx_fir_13mhz[AD9361_FIR_TAPS] = {
    0, 0, 0, 0, -1, 0, 1, -1, -2, 3, 1, -6,
    2, 7, -9, -4, 15, -5, -16, 19, 8, -31, 11, 33,
    -37, -16, 59, -21, -60, 67, 29, -103, 35, 103, -114, -48,
    171, -58, -168, 184, 77, -275, 93, 267, -293, -123, 436, -148,
    -426, 470, 198, -712, 245, 719, -811, -353, 1314, -475, -1488, 1837,
    910, -4146, 2144, 16872, 16872, 2144, -4146, 910, 1837, -1488, -475, 1314,
    -353, -811, 719, 245, -712, 198, 470, -426, -148, 436, -123, -293,
    267, 93, -275, 77, 184, -168, -58, 171, -48, -114, 103, 35,
    -103, 29, 67, -60, -21, 59, -16, -37, 33, 11, -31, 8,
    19, -16, -5, 15, -4, -9, 7, 2, -6, 1, 3, -2,
    -1, 1, 0, -1, 0, 0, 0, 0,
};

// There is a single transmit set: load_firs sends it whatever the bandwidth, while the receive set
// is chosen by ad9361_rx_fir.
const int16_t ad9361_tx_fir[AD9361_FIR_TAPS] = {
    0, 0, 0, 0, 0, -1, -1, 1, 3, 0, -5, -2,
    6, 6, -7, -11, 5, 17, 1, -23, -12, 25, 26, -22,
    -43, 10, 59, 12, -69, -45, 68, 84, -49, -123, 9, 154,
    53, -165, -132, 145, 219, -85, -299, -21, 351, 169, -353, -349,
    282, 540, -120, -712, -149, 826, 537, -832, -1063, 655, 1782, -143,
    -2920, -1281, 6080, 13294, 13294, 6080, -1281, -2920, -143, 1782, 655, -1063,
    -832, 537, 826, -149, -712, -120, 540, 282, -349, -353, 169, 351,
    -21, -299, -85, 219, 145, -132, -165, 53, 154, 9, -123, -49,
    84, 68, -45, -69, 12, 59, 10, -43, -22, 26, 25, -12,
    -23, 1, 17, 5, -11, -7, 6, 6, -2, -5, 0, 3,
    1, -1, -1, 0, 0, 0, 0, 0,
};

namespace {

// Denominator of the LO fraction. It lies below 2^23 = 8388608, so a fraction, at most 8388592,
// fits the three bytes tune_rx_lo writes.
constexpr uint64_t LO_FRACTION = 8388593;
// Dividing eight times the frequency by this is the same as dividing the frequency by 8 MHz.
constexpr uint64_t LO_REFERENCE_HZ = 64000000;
// First byte of a raw transfer, the register's low byte follows: reading register 0x30 sends 02
// 30. The write form is the same byte with the top bit set, the bit ad9361_reg_write sets in its
// commands.
constexpr uint8_t RAW_READ = 0x02;
constexpr uint8_t RAW_WRITE = 0x82;
// Inclusive range of 34 registers. The shift maps 0x30 to 0x70 and 0x51 to 0x91, so source and
// copy do not overlap.
constexpr uint8_t RX_SYNTH_FIRST = 0x30, RX_SYNTH_LAST = 0x51, TX_SYNTH_SHIFT = 0x40;
constexpr int ADC_REGISTERS = 40;

/* One gain-table row: index, then the six values in the order they are written. */
struct gain_row {
    uint8_t index;
    uint8_t v[6];
};
// A value has to fit the bits its read-back has in load_gain_table: 2, 5, 1, 5, 5 and 1 bits in
// this order. A larger one could never compare equal and would end the set-up.
constexpr gain_row GAIN_TABLE[2] = {{0, {2, 4, 1, 1, 0, 1}}, {1, {3, 7, 1, 16, 0, 1}}};

struct field_value {
    uint16_t field;
    uint8_t value;
};

/* Set-up writes: their results do not decide, the checks after them do. */
void put(size_t b, unsigned field, unsigned value)
{
    (void)ad9361_reg_write(b, field, static_cast<uint8_t>(value));
}

void put_all(size_t b, const field_value *list, size_t n)
{
    // The list order is the write order, and a field may occur more than once; the last value
    // stays.
    for (size_t i = 0; i < n; ++i)
        put(b, list[i].field, list[i].value);
}

/* A check's field. A read that fails keeps its own code (a bridge that never completes is not a
 * transceiver that answered wrong). */
bool reads(size_t b, unsigned field, uint8_t *value)
{
    return ad9361_reg_read(b, field, value) == 0;
}

// Returns -1 so that a check can set its code and leave in one statement, as in return fail(code).
int fail(int code)
{
    hal_errno = code;
    return -1;
}

/* 0 when field reads expected; else -1 with code, or with the read's own code. */
int expect(size_t b, unsigned field, uint8_t expected, int code)
{
    uint8_t v = 0;
    // The code argument is left out here on purpose: ad9361_reg_read has already set hal_errno to
    // the link's own error.
    if (!reads(b, field, &v))
        return -1;
    return v == expected ? 0 : fail(code);
}

/* The ADC values are reals; a value the set-up formulas push below 0 (or to NaN) goes out as 0. */
uint8_t to_byte(double v)
{
    // Written as a negation because a comparison with NaN is false, so NaN takes this branch too.
    // Converting a negative number below -1 or NaN to uint8_t would be undefined.
    if (!(v >= 0))
        return 0;
    // Fractions are cut, not rounded: 72.775 goes out as 72. The upper limit is applied before the
    // conversion for the same reason as the lower one.
    return v >= 255 ? 255 : static_cast<uint8_t>(v);
}

// Writes a whole register by its address, without the field table and without reading the old byte
// first. Like put, it drops the result of the transfer.
void raw_write(size_t b, uint8_t reg, uint8_t value)
{
    const uint8_t tx[3] = {RAW_WRITE, reg, value};
    (void)ad9361_spi_transfer(b, tx, 3, nullptr, 0);
}

/* The fixed values of each phase, (field, value) in the order they are written: the transceiver's
 * reference configuration. The fields the set-up computes, checks or toggles are named
 * (reg_tables.h). */
const field_value CLOCKS[] = {
    {1297, 13}, {1302, 13}, {42, 1}, {41, 1}, {40, 1}, {39, 1}, {28, 3}, {150, 1}, {143, 3}, {119, 1}, {124, 1},
    {120, 2}, {125, 2}, {118, 1}, {123, 1}, {153, 1}, {727, 96},
};
// Fields 227 and 198 occur twice, going 1 then 5 and 1 then 0. Sorting the list or merging equal
// fields would lose the intermediate step.
const field_value PORTS[] = {
    {103, 0}, {52, 0}, {57, 0}, {59, 1}, {58, 1}, {62, 1}, {63, 1}, {66, 0}, {74, 0}, {81, 1}, {76, 1}, {34, 15},
    {33, 0}, {37, 15}, {36, 0}, {84, 1}, {85, 0}, {89, 1}, {90, 1}, {93, 1}, {94, 0}, {99, 1}, {182, 31},
    {1306, 1}, {1308, 1}, {1311, 3}, {1305, 1}, {1309, 1}, {205, 3}, {200, 0}, {201, 0}, {202, 0}, {203, 16},
    {225, 3}, {223, 1}, {229, 1}, {199, 1}, {226, 134}, {227, 1}, {227, 5}, {198, 1}, {198, 0},
};
const field_value ALERT[] = {{47, 2}, {46, 3}, {44, 0}, {91, 1}};
const field_value SYNTHS[] = {
    {31, 2}, {30, 2}, {1047, 1}, {1100, 3}, {1084, 1}, {1093, 2}, {1096, 1}, {1098, 3}, {1080, 0}, {1121, 0},
    {1120, 7}, {1048, 10}, {1045, 1}, {1073, 7}, {1072, 2}, {1042, 15}, {1123, 12}, {1049, 130}, {1058, 0},
    {1059, 15}, {1061, 13}, {1062, 15}, {1068, 15},
};
const field_value TX_LO[] = {{1151, 248}, {1152, 255}, {1154, 63}, {1150, 0}, {1146, 112}};
const field_value TX_BB[] = {{473, 142}, {476, 0}, {475, 1}, {478, 7}, {450, 1}, {449, 0}};
const field_value GAIN_PREP[] = {{497, 0}, {496, 0}, {501, 1}, {504, 0}, {503, 0}, {511, 1}, {639, 3}, {637, 0}, {638, 1}};
// The last entry, 486, is the enable field of RX_FIR, and 488 its channel field, set to 3 = 1 | 2.
// load_fir relies on both being in place while it writes the taps, and changes them itself for the
// read-back. TX_FIR_PREP does the same with 293 and 295.
const field_value RX_FIR_PREP[] = {{539, 0}, {547, 0}, {328, 1}, {334, 1}, {24, 1}, {21, 1}, {22, 1}, {25, 2},
                                   {490, 2}, {487, 7}, {488, 3}, {486, 1}};
const field_value TX_FIR_PREP[] = {{19, 2}, {16, 1}, {15, 1}, {18, 1}, {296, 7}, {295, 3}, {293, 1}};
const field_value BB_DC[] = {{779, 255}, {813, 255}, {804, 1}, {795, 1}};
const field_value RF_DC[] = {{779, 255}, {780, 255}, {783, 15}, {791, 1}, {790, 1}, {797, 0}};
const field_value RX_BB[] = {{982, 1}, {985, 7}};
const field_value HAND_OVER[] = {{718, 0}, {728, 1}, {371, 0}, {377, 1}};

// The list must be a real array: its length comes from sizeof, which would give a wrong count for
// a pointer.
#define PUT_ALL(b, list) put_all((b), (list), sizeof(list) / sizeof((list)[0]))

/* The FIR fields of one direction. */
struct fir_fields {
    // Field numbers for ad9361_reg_read and ad9361_reg_write, so load_fir can serve both
    // directions; code is the error a tap mismatch reports.
    unsigned tap, low, high, strobe, enable, channel, read_low, read_high;
    int code;
};
constexpr fir_fields RX_FIR = {479, 480, 481, 485, 486, 488, 482, 483, HAL_ERR_AD9361_RX_FIR};
constexpr fir_fields TX_FIR = {286, 287, 288, 294, 293, 295, 289, 290, HAL_ERR_AD9361_TX_FIR};

// Writes the 128 taps in one pass, then reads them back for channel 1 and channel 2 separately and
// compares each with the source. Needs the direction's PREP list to have been written before.
int load_fir(size_t b, const fir_fields &f, const int16_t *taps)
{
    for (unsigned k = 0; k < AD9361_FIR_TAPS; ++k) {
        // Made unsigned before it is split, so a negative tap goes out in two's complement: -171
        // is 0xFF55, sent as low 0x55 and high 0xFF.
        const uint16_t t = static_cast<uint16_t>(taps[k]);
        put(b, f.tap, k);
        put(b, f.low, t & 0xFF);
        put(b, f.high, t >> 8);
        put(b, f.strobe, 1);
        // The wait comes to at least 12.8 ms for the 128 taps of a direction.
        wait_us(100);
        put(b, f.strobe, 0); /* a pulse per tap, as for the gain table's rows */
    }
    // The enable field set by the PREP list is cleared before the taps are read back.
    put(b, f.enable, 0);
    // Both channels are compared even when the masks enable a single chain.
    for (unsigned channel = 1; channel <= 2; ++channel) {
        put(b, f.channel, channel);
        for (unsigned k = 0; k < AD9361_FIR_TAPS; ++k) {
            put(b, f.tap, k);
            uint8_t lo = 0, hi = 0;
            if (!reads(b, f.read_low, &lo) || !reads(b, f.read_high, &hi))
                return -1;
            // Compared as 16-bit patterns, so the sign needs no care: 0x55 + 256 * 0xFF = 65365,
            // which is also -171 as uint16_t.
            if (static_cast<uint16_t>(lo + 256u * hi) != static_cast<uint16_t>(taps[k]))
                return fail(f.code);
        }
    }
    return 0;
}

// Writes the two rows, then reads each back for both channels. Since put drops write errors, a
// lost write shows up here as a mismatch.
int load_gain_table(size_t b)
{
    PUT_ALL(b, GAIN_PREP);
    /* Where a row's six values are written, in the row's order. */
    static const unsigned value_fields[6] = {625, 626, 628, 629, 632, 631};
    for (const gain_row &row : GAIN_TABLE) {
        put(b, AD9361_GAIN_ROW, row.index);
        for (int i = 0; i < 6; ++i)
            put(b, value_fields[i], row.v[i]);
        /* Each row's strobe is a pulse: a strobe held from the first row would not mark the
         * second one as written where the table takes the rising edge. */
        put(b, AD9361_GAIN_WRITE_STROBE, 1);
        wait_us(100);
        put(b, AD9361_GAIN_WRITE_STROBE, 0);
    }
    // Cleared after the last row is strobed in and before the read-back, as the enable field is in
    // load_fir.
    put(b, AD9361_GAIN_CLOCK, 0);
    for (unsigned channel = 1; channel <= 2; ++channel) {
        put(b, AD9361_GAIN_TABLE_SELECT, channel);
        for (const gain_row &row : GAIN_TABLE) {
            put(b, AD9361_GAIN_ROW, row.index);
            uint8_t a = 0, c = 0, d = 0;
            if (!reads(b, AD9361_GAIN_READ_0, &a) || !reads(b, AD9361_GAIN_READ_1, &c) ||
                !reads(b, AD9361_GAIN_READ_2, &d))
                return -1;
            // Three read-back bytes hold the six values. Row 1, {3, 7, 1, 16, 0, 1}, reads as a =
            // 0x67, c = 0x30 and d = 0x20. The last two are taken low bits first, to match the
            // row's order.
            const uint8_t got[6] = {static_cast<uint8_t>((a >> 5) & 3), static_cast<uint8_t>(a & 0x1F),
                                    static_cast<uint8_t>((c >> 5) & 1), static_cast<uint8_t>(c & 0x1F),
                                    static_cast<uint8_t>(d & 0x1F), static_cast<uint8_t>((d >> 5) & 1)};
            for (int i = 0; i < 6; ++i)
                if (got[i] != row.v[i])
                    return fail(HAL_ERR_AD9361_GAIN_TABLE);
        }
    }
    return 0;
}

/* A calibration started by writing 1 into its self-clearing field. */
int calibrate(size_t b, unsigned field, unsigned wait, int code)
{
    // Starts the calibration, waits once for its whole duration and then looks a single time: a
    // calibration that is still running after wait ms counts as failed.
    put(b, field, 1);
    wait_ms(wait);
    uint8_t v = 1;
    const bool ok = reads(b, field, &v);
    // Cleared before the result is judged, so the start field is written back to 0 on the failing
    // paths as well.
    put(b, field, 0);
    if (!ok)
        return -1;
    return v == 0 ? 0 : fail(code);
}

/* Reset, then the identity before anything else is written. */
int reset_and_identify(size_t b)
{
    put(b, AD9361_SOFT_RESET, 1);
    put(b, AD9361_SOFT_RESET_MIRROR, 1);
    put(b, AD9361_SOFT_RESET, 0);
    put(b, AD9361_SOFT_RESET_MIRROR, 0);
    // On a wrong identity the four reset writes above are the only ones the part has received.
    return expect(b, AD9361_PRODUCT_ID, AD9361_PRODUCT_ID_VALUE, HAL_ERR_AD9361_VERSION);
}

/* Clocks and ports with the enabled chains, then the baseband PLL's lock. */
int start_clocks(size_t b, uint8_t rx_mask, uint8_t tx_mask)
{
    PUT_ALL(b, CLOCKS);
    // The masks go in between the two lists, before the PLL is checked. Bit 0 stands for chain 0,
    // so a mask of 3 enables both.
    put(b, AD9361_RX_CHAIN_MASK, rx_mask);
    put(b, AD9361_TX_CHAIN_MASK, tx_mask);
    PUT_ALL(b, PORTS);
    wait_ms(1);
    return expect(b, AD9361_BBPLL_LOCKED, 1, HAL_ERR_AD9361_BBPLL);
}

int enter_alert(size_t b)
{
    PUT_ALL(b, ALERT);
    wait_ms(1);
    // A check of the state machine itself: any state other than ALERT ends the set-up before the
    // synthesizers are touched.
    return expect(b, AD9361_ENSM_STATE, AD9361_STATE_ALERT, HAL_ERR_AD9361_ALERT);
}

/* Both synthesizers, the transmit one a copy of the receive one, and their charge pumps. */
int start_synthesizers(size_t b)
{
    PUT_ALL(b, SYNTHS);
    // Runs before tune_rx_lo, so the copy takes the receive registers as they stand after SYNTHS,
    // without the requested receive frequency.
    for (unsigned a = RX_SYNTH_FIRST; a <= RX_SYNTH_LAST; ++a) {
        const uint8_t rd[2] = {RAW_READ, static_cast<uint8_t>(a)};
        // Reset on each pass: a transfer that fails leaves v alone, so 0 is copied and not the
        // previous register's value.
        uint8_t v = 0;
        (void)ad9361_spi_transfer(b, rd, 2, &v, 1);
        raw_write(b, static_cast<uint8_t>(a + TX_SYNTH_SHIFT), v);
    }
    // Set for both modes here; tune_tx_lo clears it again when the board is not full duplex.
    put(b, AD9361_DUAL_SYNTH, 1);
    put(b, AD9361_RX_CP_CAL_START, 1);
    put(b, AD9361_TX_CP_CAL_START, 1);
    wait_ms(1);
    uint8_t rx_cp = 0, tx_cp = 0;
    if (!reads(b, AD9361_RX_CP_CAL_VALID, &rx_cp) || !reads(b, AD9361_TX_CP_CAL_VALID, &tx_cp))
        return -1;
    // Both pumps have to report valid. The start fields are cleared below only once they do.
    if (rx_cp == 0 || tx_cp == 0)
        return fail(HAL_ERR_AD9361_CP_CAL);
    put(b, AD9361_RX_CP_CAL_START, 0);
    put(b, AD9361_TX_CP_CAL_START, 0);
    return 0;
}

int tune_rx_lo(size_t b, uint32_t rx_freq_hz)
{
    uint32_t n = 0, f = 0;
    // For 868 MHz, 868 / 8 = 108.5, so n = 108 and f = 4194296 = 0x3FFFF8, written as F8, FF, 3F
    // from the lowest byte up.
    ad9361_lo_words(rx_freq_hz, &n, &f);
    put(b, AD9361_RX_LO_FRAC_0, f & 0xFF);
    put(b, AD9361_RX_LO_FRAC_1, (f >> 8) & 0xFF);
    put(b, AD9361_RX_LO_FRAC_2, (f >> 16) & 0xFF);
    // The integer follows the fraction, with its low byte as the last write before the lock is
    // awaited. The high byte is needed from 2048 MHz on, where n reaches 256.
    put(b, AD9361_RX_LO_INT_HIGH, (n >> 8) & 0xFF);
    put(b, AD9361_RX_LO_INT_LOW, n & 0xFF);
    wait_ms(1);
    return expect(b, AD9361_RX_LO_LOCKED, 1, HAL_ERR_AD9361_RX_PLL);
}

/* The transmit LO was loaded by the synthesizers' copy. */
int tune_tx_lo(size_t b, bool full_duplex)
{
    PUT_ALL(b, TX_LO);
    wait_ms(1);
    if (expect(b, AD9361_TX_LO_LOCKED, 1, HAL_ERR_AD9361_TX_PLL) != 0)
        return -1;
    // Done only after the transmit lock was seen with the field still set.
    if (!full_duplex)
        put(b, AD9361_DUAL_SYNTH, 0);
    return 0;
}

/* The receive baseband: bbbw in kHz (half the board's band). */
struct rx_baseband {
    uint32_t bbbw;
    double bbbw_mhz;
    double r;  /* the filter's tuned resistance */
    double cf; /* and capacitance */
};

/* Tunes the receive baseband filter for half the board's band and reads what it settled on. */
int tune_rx_baseband(size_t b, uint32_t rx_bw_hz, rx_baseband *bb)
{
    // Half of the bandwidth in kHz, cut to a whole number: 8 MHz gives 4000.
    bb->bbbw = rx_bw_hz / 2000;
    bb->bbbw_mhz = bb->bbbw / 1000.0;
    // For bbbw = 4000 the quotient is 1024000000 / 50764000 = 20, so the divider is 21. A
    // bandwidth under 2000 Hz makes bbbw 0, and the test keeps that from dividing by zero.
    const uint32_t divider = bb->bbbw != 0 ? 1024000000u / (bb->bbbw * 12691u) + 1 : 1;
    const unsigned bbbw_whole = static_cast<unsigned>(bb->bbbw_mhz);
    // Low byte and bit 8 go to two fields, nine bits in all. They hold dividers up to 511, which
    // is reached at bbbw = 158.
    put(b, AD9361_RX_BBF_DIVIDER_LOW, divider & 0xFF);
    put(b, AD9361_RX_BBF_DIVIDER_BIT8, (divider >> 8) & 1);
    put(b, AD9361_RX_BBF_MHZ, bbbw_whole);
    // The part below a whole MHz, in steps of 1/128 MHz: for bbbw = 6500 the whole part is 6 and
    // the rest is 500 / 7.8125 = 64.
    put(b, AD9361_RX_BBF_FRACTION, static_cast<unsigned>(lround((bb->bbbw - 1000.0 * bbbw_whole) / 7.8125)));
    PUT_ALL(b, RX_BB);
    // Cleared for the tuning and set again once it succeeded, before the results are read.
    put(b, AD9361_RX1_TUNE_RESAMPLE, 0);
    put(b, AD9361_RX2_TUNE_RESAMPLE, 0);
    if (calibrate(b, AD9361_RX_BB_TUNE, 1, HAL_ERR_AD9361_RX_BB_CAL) != 0)
        return -1;
    put(b, AD9361_RX1_TUNE_RESAMPLE, 1);
    put(b, AD9361_RX2_TUNE_RESAMPLE, 1);
    // These reads do not decide: one that fails leaves its 0, and the formulas below go on with
    // that.
    uint8_t ra = 0, rb = 0, rc = 0;
    (void)reads(b, AD9361_RX_BBF_RESULT_A, &ra);
    (void)reads(b, AD9361_RX_BBF_RESULT_B, &rb);
    (void)reads(b, AD9361_RX_BBF_RESULT_C, &rc);
    // With ra = 1 and rb = 20, r = 200 + 160 + 140 = 500. With rc = 1, cf = 18300.
    bb->r = 10.0 * rb + 160.0 * ra + 140.0;
    bb->cf = 18300.0 * rc;
    return 0;
}

/* The TIA from the filter's tuned resistance and capacitance. */
void set_tia(size_t b, const rx_baseband &bb)
{
    // Both limits are inclusive: 3000 still gets 7 and 10000 still gets 3.
    put(b, AD9361_RX_TIA_CONFIG, bb.bbbw <= 3000 ? 7 : bb.bbbw <= 10000 ? 3 : 1);
    // For r = 500 and cf = 18300, x = 1464, which takes the second branch: (1464 - 400) / 40 =
    // 26.6, so fine is 27 and coarse 0.
    const double x = bb.r * bb.cf * 0.56 / 3500.0;
    // At x = 2920 the fine step gives exactly 63. Above that the coarse step of 320 is used: x =
    // 4392 gives 3992 / 320, rounded to 12, with fine at 0.
    if (x > 2920) {
        const uint8_t v = to_byte(static_cast<double>(lround((x - 400) / 320)));
        put(b, AD9361_RX1_TIA_C_COARSE, v);
        put(b, AD9361_RX2_TIA_C_COARSE, v);
        put(b, AD9361_RX1_TIA_C_FINE, 0);
        put(b, AD9361_RX2_TIA_C_FINE, 0);
    } else {
        const uint8_t v = to_byte(static_cast<double>(lround((x - 400) / 40)));
        put(b, AD9361_RX1_TIA_C_COARSE, 0);
        put(b, AD9361_RX2_TIA_C_COARSE, 0);
        put(b, AD9361_RX1_TIA_C_FINE, v);
        put(b, AD9361_RX2_TIA_C_FINE, v);
    }
}

void set_adc(size_t b, const rx_baseband &bb)
{
    // With r = 500, cf = 18300 and 4 MHz, s is about 0.322 and k about 0.567. From that p = 71, q
    // = 43 and sv = 44, and register 8 becomes 138.
    double s = bb.cf * 8.796459430051412 * bb.r * 1e-15 * bb.bbbw_mhz * 1e6;
    // One percent more per MHz above 18, so 20 MHz scales by 1.02. At 18 the factor is 1 and the
    // curve has no jump.
    if (bb.bbbw_mhz >= 18)
        s *= 1 + (bb.bbbw_mhz - 18) * 0.01;
    const double k = sqrt(s), k2 = k * k;
    // When cf is 0, k is 0 too: p, q and sv become -1 and the quotients by k2 minus infinity.
    // to_byte sends those as 0.
    const double p = fmin(124, floor(126.79145539688881 * k - 0.5));
    const double q = fmin(127, floor(77 * k - 0.5));
    const double sv = fmin(127, floor(80 * k - 0.5));
    const double p2 = fmin(127, 1.025 * p), q2 = fmin(127, 0.975 * q), s2 = fmin(127, 0.975 * sv);
    // The position in this array is the register address: p goes to register 7. An entry added or
    // removed shifts every register behind it.
    const double adc[ADC_REGISTERS] = {
        0, 0, 0, 36, 36, 0, 0, p, fmin(255, floor(p / 80 * 50 / k2 + 0.5)), fmin(127, floor(0.8 * q)), q,
        fmin(255, floor(q / 77 * 50 / k2 + 0.5)), sv, fmin(255, floor(sv / 80 * 50 / k2 - 1.5)), 0, p2, floor(p2),
        p2, q2, floor(q2), q2, s2, floor(s2), s2, 46, 153, 28, 20, 153, 28, 20, 153, 28, 39, 40, 64, 64, 44, 0, 0,
    };
    for (int i = 0; i < ADC_REGISTERS; ++i)
        raw_write(b, static_cast<uint8_t>(i), to_byte(adc[i]));
}

int tune_tx_baseband(size_t b)
{
    PUT_ALL(b, TX_BB);
    if (calibrate(b, AD9361_TX_BB_TUNE, 1, HAL_ERR_AD9361_TX_BB_CAL) != 0)
        return -1;
    // Written only after the tuning has succeeded.
    put(b, AD9361_TX_BBF_TUNE_MODE, 1);
    return 0;
}

int load_firs(size_t b, uint32_t rx_bw_hz)
{
    // The PREP list has to precede its own load_fir, since it sets the enable and channel fields
    // the loading starts from.
    PUT_ALL(b, RX_FIR_PREP);
    if (load_fir(b, RX_FIR, ad9361_rx_fir(rx_bw_hz)) != 0)
        return -1;
    PUT_ALL(b, TX_FIR_PREP);
    return load_fir(b, TX_FIR, ad9361_tx_fir);
}

/* The two DC-offset calibrations, 500 ms each. */
int calibrate_dc_offsets(size_t b)
{
    PUT_ALL(b, BB_DC);
    if (calibrate(b, AD9361_BB_DC_CAL, 500, HAL_ERR_AD9361_BB_DC_CAL) != 0)
        return -1;
    // Field 779 is written again here although BB_DC has set it, so this list does not depend on
    // what the first calibration left there.
    PUT_ALL(b, RF_DC);
    return calibrate(b, AD9361_RF_DC_CAL, 500, HAL_ERR_AD9361_RF_DC_CAL);
}

/* The data path to the FPGA, whose PLL must lock on it; the transceiver then runs FDD. */
int hand_over(size_t b)
{
    PUT_ALL(b, HAND_OVER);
    // Starts at 0, so a value other than the 1 that means locked is in place until the read
    // succeeds.
    int32_t locked = 0;
    (void)breg_write(b, BREG_PLL_RESET, 0);
    wait_ms(1);
    if (breg_read(b, BREG_PLL_LOCKED, &locked) != 0)
        return -1;
    // BREG_AD9361_FDD is written only past this test, so an unlocked PLL never gets that far.
    if (locked != 1)
        return fail(HAL_ERR_FPGA_PLL);
    (void)breg_write(b, BREG_AD9361_FDD, 1);
    wait_ms(1);
    return expect(b, AD9361_ENSM_STATE, AD9361_STATE_FDD, HAL_ERR_AD9361_TDD);
}

} // namespace

const int16_t *ad9361_rx_fir(uint32_t rx_bw_hz)
{
    // The limits are inclusive, and anything above 8 MHz takes the last set, so the result is
    // never null.
    if (rx_bw_hz <= 4000000)
        return ad9361_rx_fir_4mhz;
    if (rx_bw_hz <= 8000000)
        return ad9361_rx_fir_8mhz;
    return ad9361_rx_fir_13mhz;
}

void ad9361_lo_words(uint32_t freq_hz, uint32_t *n, uint32_t *f)
{
    // 64 bits are needed: the product with LO_FRACTION below reaches about 2.9e17 for the largest
    // 32-bit frequency. Multiplying before dividing keeps the fraction exact to one unit, rounded
    // down.
    const uint64_t eight_f = 8ull * freq_hz;
    const uint64_t integer = eight_f / LO_REFERENCE_HZ;
    *n = static_cast<uint32_t>(integer);
    *f = static_cast<uint32_t>(eight_f * LO_FRACTION / LO_REFERENCE_HZ - integer * LO_FRACTION);
}

int ad9361_setup(size_t board, uint32_t rx_freq_hz, uint32_t rx_bw_hz, uint8_t rx_mask, uint8_t tx_mask,
                 bool full_duplex)
{
    const size_t b = board;
    // The || chain gives the order and stops at the first failure, leaving the hal_errno of that
    // phase. Nothing is undone: the transceiver stays as the failed phase left it.
    if (reset_and_identify(b) != 0 || start_clocks(b, rx_mask, tx_mask) != 0 || enter_alert(b) != 0 ||
        start_synthesizers(b) != 0 || tune_rx_lo(b, rx_freq_hz) != 0 || tune_tx_lo(b, full_duplex) != 0)
        return -1;
    rx_baseband bb{};
    if (tune_rx_baseband(b, rx_bw_hz, &bb) != 0)
        return -1;
    // These two have no check of their own; they depend on the values tune_rx_baseband has just
    // filled in.
    set_tia(b, bb);
    set_adc(b, bb);
    if (tune_tx_baseband(b) != 0 || load_gain_table(b) != 0 || load_firs(b, rx_bw_hz) != 0 ||
        calibrate_dc_offsets(b) != 0 || hand_over(b) != 0)
        return -1;
    return 0;
}
