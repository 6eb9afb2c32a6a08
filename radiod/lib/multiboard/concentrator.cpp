/*
 * Brings the boards up and down, polls their transmitter, counters and temperature, and collects
 * received packets. State lives in the shared hal_boards array: a start programs every requested
 * board first, then enables their chips and checks the microcontroller firmware, and a board's
 * running flag is set last. Receiving and stopping refuse a board without that flag. A receive
 * reads the temperature, empties the chip FIFOs, removes duplicates, then fetches DSP messages and
 * attaches queued fine timestamps to the packets. Failures return -1, with the reason in
 * hal_errno.
 */
#include "concentrator.h"

#include "ad9361.h"
#include "board_regs.h"
#include "dsp.h"
#include "fine_timestamp.h"
#include "gwloc.h"
#include "hal_board.h"
#include "hal_conf.h"
#include "hal_convert.h"
#include "hal_error.h"
#include "hal_time.h"
#include "hexdump.h"
#include "lbt.h"
#include "log.h"
#include "rx_dedup.h"
#include "rx_metadata.h"

#include <fw_images.h>
#include <math.h>

#include <algorithm>
#include <string.h>

namespace {

constexpr int COUNTER_TRIES = 3;
// A budget for one whole concentrator_stop call, shared by its boards: the tenth unsuccessful poll
// gives up, so the 100 us pauses between polls add up to 0.9 ms at most. A board still busy once
// the budget is spent fails at its first poll.
constexpr int STOP_POLLS = 10;
constexpr unsigned DIVERSITY_DUMP_WIDTH = 32;
/* The LoRa sync word, one nibble a register: 0x34 for LoRaWAN public networks. */
constexpr int32_t LORA_SYNC_PUBLIC_HIGH = 3;
constexpr int32_t LORA_SYNC_PUBLIC_LOW = 4;
/* The demodulators' drift ratios: this over the band, at most the field's 63. */
constexpr uint32_t DRIFT_RATIO_SCALE = 4096000000u;
constexpr uint32_t DRIFT_RATIO_MAX = 63u;
constexpr uint32_t FSK_DIVIDER_HZ = 32000000u;
constexpr int32_t TX_START_DELAY_US = 1494;
constexpr uint32_t HZ_PER_MHZ = 1000000u;
constexpr int64_t DSP_CHANNEL_STEP_HZ = 10000;
/* The GPIO pins of a chip while it is programmed (all five outputs, low), and once its firmware
 * is in. */
constexpr int32_t GPIO_SELECT_PROGRAMMING = 8;
constexpr int32_t GPIO_SELECT_RUNNING = 3;
constexpr int32_t GPIO_OUTPUTS_ALL = 31;
constexpr int32_t GPIO_LEVELS_LOW = 0;

// The index means an FPGA register when the list goes through bset and an SX1301 register when it
// goes through cset; the type does not tell them apart, so a list must go to the right one.
struct reg_value {
    int index;
    int32_t value;
};

// Lets a caller set the error code and return in one statement. Paths that return a bare -1 leave
// hal_errno as the failed callee left it.
int fail(int code)
{
    hal_errno = code;
    return -1;
}

/* The writes of the start do not decide it, the checks after them do. */
void bset(size_t b, int index, int32_t value) { (void)breg_write(b, index, value); }
void cset(size_t b, size_t c, int index, int32_t value) { (void)chip_reg_write(b, c, index, value); }
// Writes strictly in list order, and a write that fails does not stop those after it.
void bset_all(size_t b, const reg_value *list, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        bset(b, list[i].index, list[i].value);
}
// Takes true arrays only: on a pointer the sizeof division would yield a wrong count.
#define BSET_ALL(b, list) bset_all((b), (list), sizeof(list) / sizeof((list)[0]))

/* The fixed values of the start, (index, value) in the order they are written: the board's and
 * the chips' reference settings. The registers the start computes or checks are named
 * (reg_tables.h, loragw_reg_table.h). */
const reg_value DSP_COMMON[] = {{131, 128}, {130, 255}, {200, 0}, {201, 0}, {199, 0}, {198, 11}, {43, 15}, {113, 128}};
const reg_value DSP_TIMING[] = {{28, 17000}, {29, 6000}, {32, 12}, {31, 6}, {30, 8}, {41, 1}, {42, 255}, {47, 0},
                                {49, 0},     {45, 15},   {53, 2},  {54, 3}, {55, 0}, {56, 1}};
const reg_value DSP_MASTER[] = {{96, 15}, {97, 0}, {107, 13}, {103, 0}};
const reg_value CHIP_DEFAULTS[] = {{87, 0},   {SX1301_REG_RADIO_SELECT, 0}, {88, 1},   {172, 6}, {173, 7},
                                   {174, 7},  {169, 23},  {171, 85}, {170, 66}, {155, 7},  {156, 4}, {150, 3},
                                   {128, 1},  {129, 4094}, {127, 7}, {227, 4},  {229, 1},  {231, 1}, {232, 2},
                                   {234, 10}, {239, 255}, {248, 128}};

/* Locks the FPGA's sample clock PLL. */
int pll_lock(size_t b)
{
    // The PLL gets 1 ms after its reset is released, then a single read decides. A read that fails
    // counts as not locked and gives the same HAL_ERR_FPGA_PLL.
    int32_t locked = 0;
    if (breg_write(b, BREG_PLL_RESET, 0) != 0)
        return -1;
    wait_ms(1);
    if (breg_read(b, BREG_PLL_LOCKED, &locked) != 0 || locked != 1)
        return fail(HAL_ERR_FPGA_PLL);
    return 0;
}

// Holds the reset for 1 ms and waits another 1 ms after its release, so the next access does not
// follow the edge directly.
void pulse_clock_reset(size_t b)
{
    bset(b, BREG_CLOCK_RESET, 1);
    wait_ms(1);
    bset(b, BREG_CLOCK_RESET, 0);
    wait_ms(1);
}

// The lock is checked twice because the soft reset and the second clock reset come after the first
// check, whose result says nothing about the state they leave.
int start_slave(size_t b)
{
    pulse_clock_reset(b);
    if (pll_lock(b) != 0)
        return -1;
    bset(b, BREG_SOFT_RESET, 1);
    bset(b, BREG_SOFT_RESET, 0);
    pulse_clock_reset(b);
    return pll_lock(b);
}

/* A master's transceiver out of reset and set up, its clocks locked. */
int start_master_radio(size_t b, const board_conf &conf)
{
    // Checked, unlike the list below: if this write fails, the transceiver is not touched.
    if (breg_write(b, BREG_AD9361_BUSY, 0) != 0)
        return -1;
    // Order matters at the end of this list: the transceiver and clock resets are asserted last,
    // after the settings, held for 1 ms, then released with the transceiver first.
    const reg_value list[] = {{7, 0}, {8, 1}, {6, 0}, {11, 5}, {BREG_PLL_RESET, 1}, {19, 1}, {BREG_AD9361_FDD, 0},
                              {17, 0}, {61, 1}, {BREG_RX_CHAIN_0_ENABLE, conf.rf_chain[0].rx_enable},
                              {BREG_RX_CHAIN_1_ENABLE, conf.rf_chain[1].rx_enable}, {BREG_AD9361_RESET_N, 0},
                              {BREG_CLOCK_RESET, 1}};
    BSET_ALL(b, list);
    wait_ms(1);
    bset(b, BREG_AD9361_RESET_N, 1);
    bset(b, BREG_CLOCK_RESET, 0);
    wait_ms(1);
    LOG(LOG_INFO, "Configuring radio...");
    // Bit 0 stands for RF chain 0 and bit 1 for RF chain 1: with enables of 0 or 1, both chains on
    // give 3 and chain 1 alone gives 2.
    const uint8_t rx_mask = static_cast<uint8_t>(conf.rf_chain[0].rx_enable | (conf.rf_chain[1].rx_enable << 1));
    const uint8_t tx_mask = static_cast<uint8_t>(conf.rf_chain[0].tx_enable | (conf.rf_chain[1].tx_enable << 1));
    if (ad9361_setup(b, conf.rx_freq_hz, conf.rx_bw_hz, rx_mask, tx_mask, conf.full_duplex) != 0)
        return -1;
    // Reached only after ad9361_setup has succeeded, so the FPGA is never told of a ready
    // transceiver when the setup failed.
    bset(b, BREG_AD9361_READY, 1);
    return 0;
}

// The upper 32 bits go to word A and the lower 32 to word B. A half above 0x7FFFFFFF becomes
// negative in the cast, but its bit pattern is kept.
void write_sync_word(size_t b, size_t c, uint64_t left)
{
    cset(b, c, SX1301_REG_FSK_SYNC_WORD_A, static_cast<int32_t>(left >> 32));
    cset(b, c, SX1301_REG_FSK_SYNC_WORD_B, static_cast<int32_t>(left & 0xFFFFFFFFu));
}

// Decides for enabling, programming, the chip mask and reception alike, so these agree on the set
// of chips. A master's chips 0 and 1 count even when disabled in the configuration, since chip 0
// transmits and the two supply the PPS and running counters; nb_chip still limits them.
bool chip_started(const hal_board &hb, size_t c)
{
    return c < hb.conf.nb_chip && (hb.chips[c].enable || (hb.conf.type == BOARD_TYPE_MASTER && c < 2));
}

// At 868 MHz a divisor of 2 gives 4096000000 / 434000000 = 9, and a divisor of 8 gives 4096000000
// / 108500000 = 37. At 470 MHz a divisor of 8 would give 69, which is capped at 63. A frequency
// below the divisor makes f zero and takes the cap instead of dividing by it.
uint32_t drift_ratio(uint32_t rx_freq_hz, uint32_t divisor)
{
    const uint32_t f = rx_freq_hz / divisor;
    return f ? std::min(DRIFT_RATIO_SCALE / f, DRIFT_RATIO_MAX) : DRIFT_RATIO_MAX;
}

/* The chip's AGC firmware, which the master's chip 0 got with the transmitter. */
int load_chip_agc(size_t b, size_t c)
{
    const board_conf &conf = hal_boards[b].conf;
    if (conf.fsk_sync_size != 0)
        write_sync_word(b, c, hal_boards[b].fsk_sync_left);
    cset(b, c, SX1301_REG_HOST_RADIO_CONTROL, 0);
    if (mcu_load_firmware(b, c, MCU_AGC, fw_mcu_brevan_agc) != 0)
        return -1;
    // mcu_load_firmware leaves the microcontroller in reset; it is let go here, once the image has
    // been read back and found equal.
    cset(b, c, SX1301_REG_AGC_RESET, 0);
    return 0;
}

/* The chip's IF from the board's centre, its fixed settings and the sync words and band ratios of
 * its demodulators. Returns the chip's centre as the FPGA quantised it. */
int64_t program_chip_settings(size_t b, size_t c)
{
    hal_board &hb = hal_boards[b];
    const board_conf &conf = hb.conf;
    int32_t remainder = 0;
    // The difference is taken in 64 bits because both frequencies may be unsigned and the result
    // may be negative. A board centre of 868.0 MHz and a chip at 867.5 MHz give +500000; a chip at
    // 868.5 MHz gives -500000.
    const int32_t chip_offset = static_cast<int32_t>(static_cast<int64_t>(conf.rx_freq_hz) - hb.chips[c].freq_hz);
    const int16_t chip_if = if_hz_to_fpga_reg(chip_offset, &remainder);
    // What the register's step could not express is kept for each chip, as it is for each channel
    // in program_channels.
    hb.chip_if_remainder[c] = remainder;
    bset(b, static_cast<int>(BREG_CHIP_IF + c), chip_if);
    int32_t if_enable = 0;
    // One register holds a bit for each chip, so the old value is read and extended: chip 2 adds 4
    // and the chips programmed before it stay enabled. If the read fails, nothing is written,
    // since a guessed value could switch those off.
    if (breg_read(b, BREG_CHIP_IF_ENABLE, &if_enable) == 0)
        bset(b, BREG_CHIP_IF_ENABLE, if_enable | (1 << c));

    for (const reg_value &r : CHIP_DEFAULTS)
        cset(b, c, r.index, r.value);
    // Without loramac_public these sync registers are left as they are; no private value is
    // written.
    if (conf.loramac_public) {
        cset(b, c, SX1301_REG_MULTI_SYNC_HIGH, LORA_SYNC_PUBLIC_HIGH);
        cset(b, c, SX1301_REG_MULTI_SYNC_LOW, LORA_SYNC_PUBLIC_LOW);
        cset(b, c, SX1301_REG_STD_SYNC_HIGH, LORA_SYNC_PUBLIC_HIGH);
        cset(b, c, SX1301_REG_STD_SYNC_LOW, LORA_SYNC_PUBLIC_LOW);
    }
    // This setting and the next belong to the board, not the chip: each programmed chip writes the
    // same values again.
    bset(b, BREG_DSP_LORAMAC_PUBLIC, conf.loramac_public ? 1 : 0);
    bset(b, BREG_DSP_STAT_INTERVAL, conf.dsp_stat_interval);
    // The register takes the size less one, so 3 bytes are written as 2. A size of 0 means no FSK
    // sync word and must skip the write, or it would store -1.
    if (conf.fsk_sync_size != 0)
        cset(b, c, SX1301_REG_FSK_SYNC_SIZE, conf.fsk_sync_size - 1);
    cset(b, c, SX1301_REG_MULTI_DRIFT_RATIO, static_cast<int32_t>(drift_ratio(conf.rx_freq_hz, 2)));
    cset(b, c, SX1301_REG_STD_DRIFT_RATIO, static_cast<int32_t>(drift_ratio(conf.rx_freq_hz, 8)));
    // Channel IFs are computed from this value and not from the requested chip frequency, so that
    // the rounding of the chip's IF is made up for in the channels instead of adding to their
    // error.
    return static_cast<int64_t>(conf.rx_freq_hz) + fpga_reg_to_if_hz(chip_if);
}

/* Each enabled channel's IF from the quantised centre, into the chip and, for the multi-SF ones,
 * into what the DSPs know of them; then the multi-SF demodulators. */
void program_channels(size_t b, size_t c, int64_t centre)
{
    hal_board &hb = hal_boards[b];
    // Whole megahertz, rounded down: a chip at 867.5 MHz gives 867. The channel offsets below are
    // counted from this value, so both must come from the same division.
    const uint32_t mhz = hb.chips[c].freq_hz / HZ_PER_MHZ;
    bset(b, static_cast<int>(BREG_DSP_CHIP_MHZ + BREG_DSP_CHIP_STRIDE * c), static_cast<int32_t>(mhz));
    for (size_t k = 0; k < HAL_IF_CHAINS; ++k) {
        const hal_channel &ch = hb.channels[c][k];
        // A disabled channel's IF registers are not written; a multi-SF one is silenced by the
        // empty spreading factor mask further down.
        if (!ch.enable)
            continue;
        int32_t remainder = 0;
        const int16_t v = if_hz_to_chip_reg(static_cast<int32_t>(centre - ch.freq_hz), &remainder);
        hb.channel_if_remainder[c][k] = remainder;
        cset(b, c, static_cast<int>(SX1301_REG_IF_FREQ_0 + k), v);
        if (k < HAL_MULTI_SF_CHAINS) {
            bset(b, static_cast<int>(BREG_DSP_CHANNEL_IF + BREG_DSP_CHANNEL_IF_STRIDE * c + k), v);
            // The offset in 10 kHz steps from the whole megahertz: with 867 for the chip, a
            // channel at 868.1 MHz gives 110. The signed 64-bit arithmetic matters when a channel
            // lies below it: 867.9 MHz against 868 gives -10.
            bset(b, static_cast<int>(BREG_DSP_CHANNEL_OFFSET + BREG_DSP_CHIP_STRIDE * c + k),
                 static_cast<int32_t>((static_cast<int64_t>(ch.freq_hz) - static_cast<int64_t>(mhz) * HZ_PER_MHZ) /
                                      DSP_CHANNEL_STEP_HZ));
        }
    }
    for (size_t k = 0; k < HAL_MULTI_SF_CHAINS; ++k)
        cset(b, c, static_cast<int>(SX1301_REG_DATARATE_MASK_0 + k),
             hb.channels[c][k].enable ? static_cast<int32_t>(hb.channels[c][k].sf_mask) : 0);
    /* A symbol of SF11 or SF12 at 125 kHz outlasts 16 ms. */
    cset(b, c, SX1301_REG_MULTI_LOW_DATARATE_MASK, DR_LORA_SF11 | DR_LORA_SF12);
    // Switched on last, when the channels' frequencies and spreading factor masks are in place.
    cset(b, c, SX1301_REG_LORA_MULTI_ENABLE, 1);
}

// A disabled channel returns before any write. Otherwise the enable comes after bandwidth,
// spreading factor and low data rate, so the demodulator starts with complete settings.
void program_lora_std(size_t b, size_t c)
{
    const hal_channel &ch = hal_boards[b].channels[c][HAL_CHAIN_LORA_STD];
    if (!ch.enable)
        return;
    /* 0 for 125 kHz, 1 for 250 kHz, 2 for 500 kHz. */
    cset(b, c, SX1301_REG_STD_BANDWIDTH, BW_125KHZ - static_cast<int32_t>(ch.bandwidth));
    cset(b, c, SX1301_REG_STD_SF, ch.sf);
    // A LoRa symbol lasts 2^SF / bandwidth: SF11 at 125 kHz and SF12 at 250 kHz both take 16.384
    // ms and need the optimisation. SF12 at 500 kHz takes 8.192 ms, so that bandwidth never sets
    // it.
    const bool ldro = (ch.bandwidth == BW_125KHZ && ch.sf >= 11) || (ch.bandwidth == BW_250KHZ && ch.sf == 12);
    cset(b, c, SX1301_REG_STD_LOW_DATARATE, ldro ? 1 : 0);
    cset(b, c, SX1301_REG_LORA_STD_ENABLE, 1);
}

void program_fsk(size_t b, size_t c)
{
    const hal_channel &ch = hal_boards[b].channels[c][HAL_CHAIN_FSK];
    if (!ch.enable)
        return;
    cset(b, c, SX1301_REG_FSK_BANDWIDTH, static_cast<int32_t>(ch.bandwidth));
    // 50000 bit/s gives 640; the division rounds down, so 4800 bit/s gives 6666. An enabled FSK
    // channel must have a bitrate other than zero.
    cset(b, c, SX1301_REG_FSK_BIT_DIVIDER, static_cast<int32_t>(FSK_DIVIDER_HZ / ch.bitrate));
    cset(b, c, SX1301_REG_FSK_ENABLE, 1);
}

int program_chip(size_t b, size_t c)
{
    // start_transmitter has already loaded and released chip 0's AGC on a master; loading it again
    // would put it back into reset.
    if ((hal_boards[b].conf.type != BOARD_TYPE_MASTER || c != 0) && load_chip_agc(b, c) != 0)
        return -1;
    // The inner call runs first, as its result is the argument. It also writes the chip's
    // defaults, which must precede the channel settings so as not to overwrite them.
    program_channels(b, c, program_chip_settings(b, c));
    program_lora_std(b, c);
    program_fsk(b, c);
    // The arbiter is loaded after the demodulators are set up and leaves reset only once its image
    // is verified. A failure returns with the GPIO pins still in their programming selection.
    if (mcu_load_firmware(b, c, MCU_ARBITER, fw_mcu_brevan_arbiter) != 0)
        return -1;
    cset(b, c, SX1301_REG_ARB_RESET, 0);
    cset(b, c, SX1301_REG_GPIO_OUTPUTS, GPIO_OUTPUTS_ALL);
    cset(b, c, SX1301_REG_GPIO_SELECT, GPIO_SELECT_RUNNING);
    return 0;
}

// Channel k is received twice when a master's chips 0 and 1 sit on different RF chains and have
// the same frequency for k. The per-channel table and diversity_in_use record a partial match,
// whereas the FPGA flag is set only if every channel matches. Frequencies alone are compared, not
// the enable flags.
void set_diversity(size_t b)
{
    hal_board &hb = hal_boards[b];
    // Cleared first so that a restart with another configuration keeps no entry of the previous
    // one.
    memset(hb.diversity, 0, sizeof hb.diversity);
    hb.diversity_in_use = false;
    bool all = false;
    if (hb.conf.type == BOARD_TYPE_MASTER && hb.chips[0].rf_chain != hb.chips[1].rf_chain) {
        all = true;
        for (size_t k = 0; k < HAL_IF_CHAINS; ++k) {
            hb.diversity[k] = hb.channels[0][k].freq_hz == hb.channels[1][k].freq_hz ? 1 : 0;
            hb.diversity_in_use = hb.diversity_in_use || hb.diversity[k];
            all = all && hb.diversity[k];
        }
    }
    bset(b, BREG_DIVERSITY, all ? 1 : 0);
}

/* The DSPs' settings; a master also tells them whether it transmits. */
void configure_dsps(size_t b)
{
    const board_conf &conf = hal_boards[b].conf;
    const bool master = conf.type == BOARD_TYPE_MASTER;
    LOG(LOG_INFO, "Configuring DSP...");
    BSET_ALL(b, DSP_COMMON);
    if (master) {
        // The flag is 1 when chain 0 transmits, otherwise chain 1's own setting, so either chain
        // is enough.
        const reg_value tx[] = {{BREG_TX_ENABLE, conf.rf_chain[0].tx_enable ? 1 : conf.rf_chain[1].tx_enable},
                                {82, 50}};
        BSET_ALL(b, tx);
    }
    BSET_ALL(b, DSP_TIMING);
    if (master)
        BSET_ALL(b, DSP_MASTER);
    // Held at 0 while the chips and DSPs are being programmed; start_board raises it for a master
    // as its last step.
    bset(b, BREG_MASTER_RUN, 0);
}

/* Each chip the start runs on, and which RF chain feeds it. */
void enable_chips(size_t b)
{
    const hal_board &hb = hal_boards[b];
    int32_t rf_mask = 0;
    for (size_t c = 0; c < HAL_CHIPS; ++c) {
        if (!chip_started(hb, c))
            continue;
        LOG(LOG_DEBUG, "[BRD%u] enabling chip %u", static_cast<unsigned>(b), static_cast<unsigned>(c));
        cset(b, c, SX1301_REG_GLOBAL_ENABLE, 1);
        cset(b, c, SX1301_REG_GPIO_LEVELS, GPIO_LEVELS_LOW);
        cset(b, c, SX1301_REG_GPIO_OUTPUTS, GPIO_OUTPUTS_ALL);
        cset(b, c, SX1301_REG_GPIO_SELECT, GPIO_SELECT_PROGRAMMING);
        // A set bit means RF chain 1 and a clear one chain 0: chips 1 and 3 on chain 1 give 10. A
        // chip that is not started leaves its bit clear.
        if (hb.chips[c].rf_chain == 1)
            rf_mask |= 1 << c;
    }
    bset(b, BREG_CHIP_RF_CHAIN, rf_mask);
    /* Chip 0's counter reads the last PPS: chip 1's runs. */
    cset(b, 0, SX1301_REG_PPS_LATCH, 1);
}

/* A master's chip 0 transmits: its AGC firmware and its TX settings. */
int start_transmitter(size_t b)
{
    const hal_board &hb = hal_boards[b];
    const board_conf &conf = hb.conf;
    uint8_t tx_buffer[16];
    cset(b, 0, SX1301_REG_BUF_ADDRESS, 0);
    (void)chip_reg_read_burst(b, 0, SX1301_REG_BUF_DATA, tx_buffer, sizeof tx_buffer);
    if (mcu_load_firmware(b, 0, MCU_AGC, fw_mcu_brevan_agc) != 0)
        return -1;
    /* The bring-up's holds on the board, released once chip 0's AGC firmware is in. */
    const reg_value release[] = {{61, 0}, {19, 0}, {10, 0}};
    BSET_ALL(b, release);
    // The two host control registers are cleared before AGC_RESET, so the AGC firmware begins to
    // run with them already at 0.
    const reg_value chip0[] = {{SX1301_REG_HOST_FRONTEND_CONTROL, 0},
                               {SX1301_REG_HOST_RADIO_CONTROL, 0},
                               {SX1301_REG_AGC_RESET, 0},
                               {196, 1},
                               {SX1301_REG_TX_START_DELAY, TX_START_DELAY_US},
                               {241, 2}};
    for (const reg_value &r : chip0)
        cset(b, 0, r.index, r.value);
    // The transmitter has sync registers of its own; those written in program_chip_settings serve
    // the demodulators.
    if (conf.loramac_public) {
        cset(b, 0, SX1301_REG_TX_SYNC_HIGH, LORA_SYNC_PUBLIC_HIGH);
        cset(b, 0, SX1301_REG_TX_SYNC_LOW, LORA_SYNC_PUBLIC_LOW);
    }
    // Chip 0 of a master skips load_chip_agc, which writes the FSK sync word on the other chips,
    // so it has to be written here.
    if (conf.fsk_sync_size != 0) {
        cset(b, 0, SX1301_REG_TX_FSK_SYNC_SIZE, conf.fsk_sync_size - 1);
        write_sync_word(b, 0, hb.fsk_sync_left);
    }
    return 0;
}

/* The DSPs booted; without any, their PLL must lock all the same. */
int start_dsps(size_t b)
{
    const board_conf &conf = hal_boards[b].conf;
    // nb_dsp is capped at HAL_DSPS, and the first DSP that does not boot ends the start.
    for (size_t d = 0; d < conf.nb_dsp && d < HAL_DSPS; ++d)
        if (dsp_boot(b, d, DSP_BOOT_RETRIES) != 0)
            return -1;
    if (conf.nb_dsp == 0) {
        int32_t locked = 0;
        bset(b, BREG_DSP_PLL_OFF, 0);
        wait_ms(1);
        if (breg_read(b, BREG_DSP_PLL_LOCKED, &locked) != 0 || locked != 1)
            return fail(HAL_ERR_DSP_PLL);
    }
    return 0;
}

// Programs one board completely without letting its chips run, which is left to run_board. The
// order is fixed: clocks and radio first, then the chips' global enable, then firmware and
// channels, and the DSPs once the chips are set. A failure returns at once with running still
// false, leaving the earlier steps in place.
int start_board(size_t b)
{
    hal_board &hb = hal_boards[b];
    const board_conf &conf = hb.conf;
    const bool master = conf.type == BOARD_TYPE_MASTER;
    // Checked before anything else because the version check resets the FPGA, which would cut off
    // a board in use.
    if (hb.running)
        return fail(HAL_ERR_BOARD_STATE);
    uint16_t fpga = HAL_VERSION_UNKNOWN;
    if (board_check_versions(b, conf.nb_chip, &fpga) != 0)
        return -1;
    hb.fpga_version = fpga;
    if (!master) {
        if (start_slave(b) != 0)
            return -1;
    } else if (start_master_radio(b, conf) != 0) {
        return -1;
    }
    configure_dsps(b);
    enable_chips(b);
    if (master && start_transmitter(b) != 0)
        return -1;
    for (size_t c = 0; c < HAL_CHIPS; ++c)
        if (chip_started(hb, c) && program_chip(b, c) != 0)
            return -1;
    set_diversity(b);
    // Bit 0 is the debug flag and bits 1 and 2 hold the version: version 1 with debug gives 3,
    // version 3 without gives 6. The mask drops higher version bits, so version 4 would read as 0.
    bset(b, BREG_FTS_FORMAT, ((conf.fts_version * 2) & 6) | (conf.fts_debug ? 1 : 0));
    if (start_dsps(b) != 0)
        return -1;
    if (lbt_is_enabled(b) && (lbt_setup(b, conf.rx_freq_hz) != 0 || lbt_start(b) != 0))
        return -1;

    LOG(LOG_DEBUG, "[BRD%d] channel diversity table:", static_cast<int>(b));
    util_hex_dump(hb.diversity, sizeof hb.diversity, "diversity", DIVERSITY_DUMP_WIDTH);
    // Kept in memory here and written by run_board, after all boards are programmed. Chips 0, 1
    // and 3 give 0x0B.
    hb.chip_enable_mask = 0;
    for (size_t c = 0; c < HAL_CHIPS; ++c)
        if (chip_started(hb, c))
            hb.chip_enable_mask = static_cast<uint8_t>(hb.chip_enable_mask | (1u << c));
    if (master) {
        bset(b, BREG_MASTER_STARTED, 1);
        bset(b, BREG_MASTER_RUN, 1);
    }
    return 0;
}

/* Runs the board: chip-enable mask, then each chip's microcontrollers must report the
 * firmware versions that were loaded. */
int run_board(size_t b)
{
    // The versions are read from the running microcontrollers by writing an address and then
    // reading the data register. This catches firmware that loaded correctly but does not run,
    // which the readback in mcu_load_firmware cannot show.
    hal_board &hb = hal_boards[b];
    bset(b, BREG_CHIP_ENABLE, hb.chip_enable_mask);
    for (size_t c = 0; c < HAL_CHIPS; ++c) {
        if (!(hb.chip_enable_mask & (1u << c)))
            continue;
        int32_t v = 0;
        cset(b, c, SX1301_REG_AGC_ADDRESS, MCU_VERSION_ADDRESS);
        if (chip_reg_read(b, c, SX1301_REG_AGC_DATA, &v) != 0)
            return -1;
        if (v != MCU_AGC_VERSION) {
            LOG(LOG_ERR, "[BRD%u][CHIP%u] AGC firmware version: %i (expecting %d)", static_cast<unsigned>(b),
                static_cast<unsigned>(c), v, MCU_AGC_VERSION);
            return fail(HAL_ERR_AGC_FIRMWARE);
        }
        cset(b, c, SX1301_REG_ARB_ADDRESS, MCU_VERSION_ADDRESS);
        if (chip_reg_read(b, c, SX1301_REG_ARB_DATA, &v) != 0)
            return -1;
        if (v != MCU_ARB_VERSION) {
            LOG(LOG_ERR, "[BRD%u][CHIP%u] arbiter firmware version: %i (expecting %d)", static_cast<unsigned>(b),
                static_cast<unsigned>(c), v, MCU_ARB_VERSION);
            return fail(HAL_ERR_ARB_FIRMWARE);
        }
    }
    // Set only when every chip in the mask has passed both checks, since reception, stopping and
    // the transmit status rely on it.
    hb.running = true;
    LOG(LOG_DEBUG, "--> board %u started", static_cast<unsigned>(b));
    return 0;
}

bool tx_capable(const board_conf &c) { return c.rf_chain[0].tx_enable || c.rf_chain[1].tx_enable; }

// Carries on after a failed step so that the remaining parts are still shut down. The return value
// remembers any failure, while hal_errno holds the code of a later one if several occur.
int stop_board(size_t b, int *polls)
{
    hal_board &hb = hal_boards[b];
    if (!hb.running)
        return fail(HAL_ERR_BOARD_STATE);
    int result = 0;
    if (tx_capable(hb.conf)) {
        uint8_t status = 0;
        (void)concentrator_abort_tx(b);
        // A status that cannot be read counts as busy, so a dead link ends through the poll budget
        // and not in an endless loop.
        while (concentrator_tx_status(b, &status) != 0 || status != TX_STATUS_FREE) {
            if (++*polls >= STOP_POLLS) {
                result = fail(HAL_ERR_UNSPECIFIED);
                break;
            }
            wait_us(100);
        }
    }
    if (lbt_is_enabled(b) && lbt_stop(b) != 0)
        result = fail(HAL_ERR_LBT_START_STOP);
    for (size_t d = 0; d < hb.conf.nb_dsp && d < HAL_DSPS; ++d)
        if (dsp_stop(b, d, hb.conf.nb_dsp) != 0)
            result = -1;
    if (board_regs_reset(b) != 0)
        result = -1;
    // Cleared even if a step failed; otherwise start_board would refuse the board from then on.
    hb.running = false;
    return result;
}

} // namespace

int concentrator_start(size_t n)
{
    // The subtraction is unsigned, so n = 0 wraps to the largest size_t and is refused by the same
    // comparison as a number that is too high.
    if (n - 1 > HAL_BOARDS - 1)
        return fail(HAL_ERR_BOARD_NUMBER);
    // All boards are programmed before any of them runs. A failure here leaves none of this call's
    // boards running.
    for (size_t b = 0; b < n; ++b)
        if (start_board(b) != 0)
            return -1;
    // Runs from board n-1 down to 0; testing before the decrement ends the loop without the
    // unsigned index wrapping. If a board fails, those above it are already running and must be
    // stopped before another start accepts them.
    for (size_t b = n; b-- > 0;) {
        if (run_board(b) != 0)
            return -1;
    }
    /* Timestamps of an earlier run would match this run's packets by their counters. */
    gwloc_tmst_init(&gwloc_queue);
    return 0;
}

int concentrator_stop(size_t n)
{
    if (n > HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    // Every board is stopped even after one fails. The first failure's code is saved because later
    // boards may overwrite hal_errno, and it is put back at the end. With n = 0 nothing happens
    // and the call succeeds.
    int polls = 0, first = HAL_OK;
    for (size_t b = 0; b < n; ++b)
        if (stop_board(b, &polls) != 0 && first == HAL_OK)
            first = hal_errno;
    if (first == HAL_OK)
        return 0;
    return fail(first);
}

int concentrator_tx_status(size_t board, uint8_t *status)
{
    if (board >= HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    if (status == nullptr)
        return fail(HAL_ERR_UNSPECIFIED);
    const hal_board &hb = hal_boards[board];
    // A board without a transmit chain is an error even when stopped, whereas a stopped board that
    // has one reports TX_STATUS_OFF without any register access.
    if (!tx_capable(hb.conf))
        return fail(HAL_ERR_NO_TX_CHAIN);
    if (!hb.running) {
        *status = TX_STATUS_OFF;
        return 0;
    }
    int32_t v = 0;
    if (chip_reg_read(board, 0, SX1301_REG_TX_STATUS, &v) != 0)
        return -1;
    // Bit 0x10 is looked at first: without it the transmitter is free whatever the other bits say.
    // With it, 0x10 alone means scheduled, and 0x30, 0x50 or 0x70 means emitting.
    if (!(v & 0x10))
        *status = TX_STATUS_FREE;
    else
        *status = (v & 0x60) ? TX_STATUS_EMITTING : TX_STATUS_SCHEDULED;
    return 0;
}

// Clears the trigger and returns without waiting; the caller has to poll concentrator_tx_status to
// learn when the transmitter is free, as stop_board does.
int concentrator_abort_tx(size_t board)
{
    if (board >= HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    return chip_reg_write(board, 0, SX1301_REG_TX_TRIGGER, 0);
}

namespace {

int read_counter(size_t board, size_t chip, uint32_t *counter)
{
    if (board >= HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    if (counter == nullptr)
        return fail(HAL_ERR_NULL_POINTER);
    // A failed read is retried, three attempts in all, and *counter is written only on success.
    // The cast restores counts above 0x7FFFFFFF, which arrive as negative numbers: -1 becomes
    // 4294967295.
    int result = -1;
    for (int i = 0; i < COUNTER_TRIES && result != 0; ++i) {
        int32_t v = 0;
        result = chip_reg_read(board, chip, SX1301_REG_COUNTER, &v);
        if (result == 0)
            *counter = static_cast<uint32_t>(v);
    }
    return result;
}

} // namespace

// Both counters come from SX1301_REG_COUNTER; the chip number alone chooses between them.
int concentrator_get_counter(size_t board, uint32_t *counter) { return read_counter(board, 1, counter); }

int concentrator_get_pps_counter(size_t board, uint32_t *counter) { return read_counter(board, 0, counter); }

int16_t concentrator_temperature_celsius(uint8_t code, int8_t room_temp_ref, uint8_t ad9361_temp_ref)
{
    // One code step is 909/1024 of a degree, counted from the reference pair. With a room
    // reference of 25 and a code reference of 100, code 120 gives 25 + 17.75, rounded to 43.
    const auto celsius = [&](int c) {
        return static_cast<int16_t>(roundf(room_temp_ref + (c - ad9361_temp_ref) * 909 * (1.0f / 1024)));
    };
    const int16_t t = celsius(code);
    // A result of 111 or more is taken for a negative code stored in a byte. With references 25
    // and 20, code 250 first gives 229; read as -6 it gives 2.
    return t >= 111 ? celsius(static_cast<int>(code) - 256) : t;
}

int concentrator_get_temperature(size_t board, uint8_t *code, int16_t *celsius)
{
    if (board >= HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    // The address write and the data read must stay together, or another thread's address could
    // decide what is read. The mutex is recursive because the register functions take it again.
    std::lock_guard<std::recursive_mutex> lock(board_regs_lock(board));
    int32_t v = 0;
    if (chip_reg_write(board, 0, SX1301_REG_AGC_ADDRESS, MCU_TEMPERATURE_ADDRESS) != 0 ||
        chip_reg_read(board, 0, SX1301_REG_AGC_DATA, &v) != 0)
        return -1;
    const uint8_t c = static_cast<uint8_t>(v);
    // Either output may be null: concentrator_receive, for one, asks for the raw code alone.
    if (code != nullptr)
        *code = c;
    if (celsius != nullptr) {
        const board_conf &conf = hal_boards[board].conf;
        *celsius = concentrator_temperature_celsius(c, conf.room_temp_ref, conf.ad9361_temp_ref);
    }
    return 0;
}

// Returns the versions stored in hal_boards without accessing the board. A wrong board number
// still yields the text, but leaves both outputs unwritten.
const char *concentrator_get_versions(size_t board, uint16_t *fpga, uint16_t *dsp)
{
    if (board >= HAL_BOARDS) {
        LOG(LOG_ERR, "Invalid board number (%d)", static_cast<int>(board));
        return HAL_VERSION_TEXT;
    }
    if (fpga != nullptr)
        *fpga = hal_boards[board].fpga_version;
    if (dsp != nullptr)
        *dsp = hal_boards[board].dsp_version;
    return HAL_VERSION_TEXT;
}

int mcu_load_firmware(size_t board, size_t chip, size_t mcu, const uint8_t *image)
{
    if (board >= HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    if (chip >= HAL_CHIPS)
        return fail(HAL_ERR_CHIP_NUMBER);
    // mcu is added to the reset and select register indexes, so a value above MCU_AGC would
    // address unrelated registers.
    if (mcu > MCU_AGC || image == nullptr)
        return fail(HAL_ERR_UNSPECIFIED);
    /* The reset, the program address and the image are one sequence on the chip. */
    std::lock_guard<std::recursive_mutex> lock(board_regs_lock(board));
    const int m = static_cast<int>(mcu);
    static uint8_t readback[MCU_IMAGE_SIZE];
    int32_t dummy = 0;
    // The chain stops at the first failed access. Reset comes first so that the microcontroller
    // does not execute memory being rewritten, and select 0 gives the host the program memory. The
    // single read into dummy discards one value before the readback, whose first byte must line up
    // with image[0].
    if (chip_reg_write(board, chip, SX1301_REG_MCU_RESET + m, 1) != 0 ||
        chip_reg_write(board, chip, SX1301_REG_MCU_SELECT + m, 0) != 0 ||
        chip_reg_write(board, chip, SX1301_REG_MCU_PROG_ADDRESS, 0) != 0 ||
        chip_reg_write_burst(board, chip, SX1301_REG_MCU_PROG_DATA, image, MCU_IMAGE_SIZE) != 0 ||
        chip_reg_read(board, chip, SX1301_REG_MCU_PROG_DATA, &dummy) != 0 ||
        chip_reg_read_burst(board, chip, SX1301_REG_MCU_PROG_DATA, readback, MCU_IMAGE_SIZE) != 0)
        return -1;
    if (memcmp(image, readback, MCU_IMAGE_SIZE) != 0) {
        LOG(LOG_ERR, "Failed to load fw %d on chip %d", m, static_cast<int>(chip));
        return fail(HAL_ERR_UNSPECIFIED);
    }
    // Hands the program memory back to the microcontroller, which stays in reset until the caller
    // clears it. After a mismatch this is not reached.
    return chip_reg_write(board, chip, SX1301_REG_MCU_SELECT + m, 1);
}

namespace {

/* A chip holds at most this many packets; more waiting means some were lost. */
constexpr uint8_t CHIP_FIFO_DEPTH = 15;
// The largest count that the uint8_t message counters can carry.
constexpr size_t FIFO_MESSAGES_MAX = 255;

/* Empties the chips' FIFOs into packets; -1 only when a chip cannot be read (not logged here). */
int fetch_chip_packets(size_t board, uint8_t t, rx_packet *packets, size_t max, uint8_t *n)
{
    const hal_board &hb = hal_boards[board];
    // Chips are emptied in index order until packets is full; whatever is left stays in the FIFOs
    // for the next call.
    for (size_t c = 0; c < hb.conf.nb_chip && *n < max; ++c) {
        if (!chip_started(hb, c))
            continue;
        while (*n < max) {
            uint8_t status[RX_STATUS_SIZE];
            if (chip_reg_read_burst(board, c, SX1301_REG_RX_FIFO_HEADER, status, sizeof status) != 0)
                return -1;
            // The first header byte is the number of packets waiting; 0 ends this chip's turn.
            if (status[0] == 0)
                break;
            if (status[0] > CHIP_FIFO_DEPTH)
                LOG(LOG_WARNING, "sx1301_%u packet FIFO is FULL, packets may have been lost", static_cast<unsigned>(c));
            // status[4] is the payload length, and the metadata is read in the same burst: a
            // 20-byte payload takes 20 + RX_METADATA_SIZE bytes.
            uint8_t data[RX_PAYLOAD_MAX + RX_METADATA_SIZE];
            if (chip_reg_read_burst(board, c, SX1301_REG_RX_DATA, data,
                                    static_cast<uint16_t>(status[4] + RX_METADATA_SIZE)) != 0)
                return -1;
            /* A packet the decoder refuses is popped all the same: left in place it would come
             * back at every call and hold the packets behind it. */
            if (rx_metadata_decode(board, c, status, data, t, &packets[*n]) == 0)
                ++*n;
            // Writing the header register removes the packet from the FIFO, so it must come after
            // its data has been read.
            if (chip_reg_write(board, c, SX1301_REG_RX_FIFO_HEADER, 0) != 0)
                return -1;
        }
    }
    return 0;
}

/* The fine timestamps of the FPGA FIFOs into the queue, the DSPs' own messages to their handler.
 * -1 after logging why (the DSPs' handler logs its own refusal). */
int fetch_dsp_messages(size_t board)
{
    const hal_board &hb = hal_boards[board];
    // One buffer for each thread, kept off the stack and reused by both loops, so its messages are
    // valid only until the next read.
    static thread_local fifo_message msgs[FIFO_MESSAGES_MAX];
    for (size_t d = 0; d < hb.conf.nb_dsp; ++d) {
        uint8_t n = 0;
        // A DSP whose FIFO cannot be read is skipped, so the others are still served.
        if (fpga_read_messages(board, d, msgs, FIFO_MESSAGES_MAX, &n) != 0) {
            LOG(LOG_ERR, "failed to fetch FPGA");
            continue;
        }
        if (n == 0)
            continue;
        // Refreshed only when messages have arrived, and before they are parsed. If it fails, the
        // messages just read are given up.
        if (hs_reference_update(board) != 0) {
            LOG(LOG_ERR, "%s: Failed to update reference for time conversion", "fetch_fpga");
            return -1;
        }
        for (uint8_t i = 0; i < n; ++i) {
            if (msgs[i].type != FIFO_MSG_FINE_TIMESTAMP) {
                LOG(LOG_WARNING, "Unknown DSP message");
                continue;
            }
            fine_timestamp ts;
            if (fine_timestamp_parse(board, hb.conf.type, d, &msgs[i], &ts) != 0)
                LOG(LOG_ERR, "failed to parse fine timestamp");
            else if (gwloc_tmst_enqueue(&gwloc_queue, &ts) != 0)
                LOG(LOG_ERR, "failed to enqueue fine timestamp");
        }
    }
    for (size_t d = 0; d < hb.conf.nb_dsp; ++d) {
        uint8_t n = 0;
        if (dsp_read_messages(board, d, msgs, FIFO_MESSAGES_MAX, &n) != 0) {
            LOG(LOG_ERR, "failed to fetch dsp %d", static_cast<int>(d));
            continue;
        }
        if (dsp_handle_messages(board, d, msgs, n) != 0)
            return -1;
    }
    return 0;
}

/* The code of a call the receive refuses before touching the board, HAL_OK for one it takes. */
int receive_refusal(size_t board, const rx_packet *packets, size_t max, const uint8_t *count)
{
    // The board number is checked first because the last line uses it as an index into hal_boards.
    if (board >= HAL_BOARDS)
        return HAL_ERR_BOARD_NUMBER;
    if (packets == nullptr || count == nullptr)
        return HAL_ERR_NULL_POINTER;
    if (max > RX_PACKETS_MAX)
        return HAL_ERR_UNSPECIFIED;
    return hal_boards[board].running ? HAL_OK : HAL_ERR_BOARD_STATE;
}

} // namespace

int concentrator_receive(size_t board, rx_packet *packets, size_t max, uint8_t *count)
{
    const int refused = receive_refusal(board, packets, max, count);
    if (refused != HAL_OK) {
        LOG(LOG_ERR, "Failed to receive messages: %s", hal_error_text(refused));
        return fail(refused);
    }
    const hal_board &hb = hal_boards[board];
    uint8_t t = RX_TEMPERATURE_FALLBACK;
    // The temperature comes from the reference board, which need not be the one received from.
    // Failing to read it does not stop the reception: the fallback value is used.
    if (concentrator_get_temperature(rx_reference_board(board), &t, nullptr) != 0) {
        LOG(LOG_ERR, "[BRD%u] Failed to read current temperature", static_cast<unsigned>(board));
        t = RX_TEMPERATURE_FALLBACK;
    }
    uint8_t n = 0;
    // On failure *count is not written, so the caller must not use it or the packets after a -1.
    if (fetch_chip_packets(board, t, packets, max, &n) != 0) {
        LOG(LOG_ERR, "[BRD%u] Failed to fetch packets from SX1301s (error=%d)", static_cast<unsigned>(board), -1);
        return -1;
    }
    rx_dedup_ghosts(board, packets, &n);
    rx_dedup_diversity(board, packets, &n);
    // Also waits when no packet was found, so a caller polling in a loop does not spin.
    wait_ms(RX_PACING_MS);
    if (hb.conf.nb_dsp > 0) {
        // Fetched even when there are no packets, which drains the FIFOs and leaves the timestamps
        // queued for a later call.
        if (fetch_dsp_messages(board) != 0)
            return -1;
        if (n > 0)
            gwloc_attach(board, packets, &n, &gwloc_queue, t);
    }
    // Comes last, so that what is remembered is the final list, after duplicates were removed and
    // timestamps attached.
    if (n > 0)
        rx_dedup_remember(board, packets, n);
    *count = n;
    return 0;
}
