/*
 * Models the concentrator at register level: bytes clocked in over SPI become register, FIFO,
 * program memory and mailbox accesses, with their effects on two microcontrollers, two radios and
 * a transmitter. A frame starts with select(); exchange() takes its first byte as direction and
 * address and passes the rest to read_byte() or write_byte(), which handle the special addresses
 * before falling back to plain storage. Registers sit in one common bank and in banks picked by
 * page_. No timer runs here: the counter is worked out from a steady clock, and the TX state from
 * that counter, whenever either is asked for.
 */
#include "sx1301_chip.h"

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "fw_descriptor.h"
#include "sx1301_regs.h"

namespace vboard {

using namespace sx1301;

/* The AGC firmware's answers during its start-up handshake. */
static constexpr uint8_t kAgcStrobe = 16;
static constexpr uint8_t kAgcReady = 16;
// Gain number n, counted from 0, is acknowledged with this base plus n, so the third gain is
// answered with 50. The later handshake steps reuse the base: 51 after the command 3, 48 after the
// command 0.
static constexpr uint8_t kAgcGainBase = 48;
static constexpr uint8_t kAgcEndOfTable = 17;
static constexpr uint8_t kAgcRunning = 64;
static constexpr uint8_t kAgcError = 0xEE;
static constexpr unsigned kAgcGainsMax = 16;

/* Mailbox commands every firmware answers, and those of the calibration firmware. */
static constexpr uint8_t kCmdVersion = 32;
static constexpr uint8_t kCmdTemperature = 33; /* AGC: the temperature code it measures */
static constexpr uint8_t kCmdRxThird = 36, kCmdRxBefore = 39, kCmdRxAfter = 42;
static constexpr uint8_t kCmdTxSecond = 50, kCmdTxRejection = 55;

// Registers only the chip side changes; write_byte() refuses host writes to them. A negative
// chip_id means no identity is configured, and its address is then an ordinary register that keeps
// what is written.
static bool is_read_only(int page, uint8_t address, int chip_id)
{
    if (address == kAddrVersion || address == kAddrAgcStatus || (chip_id >= 0 && address == kAddrChipId))
        return true;
    if (page == 1 && address == kP1TxStatus)
        return true;
    if (page == 2 && (address == kP2Radio0Rdata || address == kP2Radio1Rdata || address == kP2ArbAnswer ||
                      address == kP2AgcAnswer || (address >= kP2Counter && address < kP2Counter + 4)))
        return true;
    return false;
}

/* What a microcontroller finds in its program memory when released. */
static McuFirmware identify_image(const uint8_t *prom, uint8_t *version, uint8_t *features)
{
    // An unreadable descriptor leaves version and features untouched, so the caller has to preset
    // them.
    struct fw_descriptor d;
    if (fw_descriptor_read(prom, kMcuImageSize, FW_MCU_DESC_OFFSET, &d) != 0)
        return McuFirmware::Invalid;
    *version = d.version;
    *features = d.features;
    switch (d.kind) {
    case FW_KIND_MCU_CALIBRATION: return McuFirmware::Calibration;
    case FW_KIND_MCU_ARBITER: return McuFirmware::Arbiter;
    case FW_KIND_MCU_AGC: return McuFirmware::Agc;
    default: return McuFirmware::Invalid;
    }
}

// Addresses 0 to 32 and 127 reach the same cell whatever page is selected, while 33 to 126 belong
// to the selected bank. The page register has to be common, or the host could not leave a page.
static bool is_common(uint8_t address)
{
    return address <= 32 || address == 127;
}

Sx1301Chip::Sx1301Chip() : t0_(std::chrono::steady_clock::now())
{
    soft_reset();
    // The power-up state comes from the same routine as a host reset, which counts itself; without
    // this line a new chip would already report one reset.
    report_.soft_resets = 0;
}

uint8_t &Sx1301Chip::cell(uint8_t address)
{
    return is_common(address) ? common_[address] : paged_[page_][address];
}

// Ignores page_, so that soft_reset() and peek() reach any bank without disturbing the host's page
// selection.
uint8_t &Sx1301Chip::cell_on(int page, uint8_t address)
{
    return is_common(address) ? common_[address] : paged_[page][address];
}

// Puts registers, FIFO and microcontrollers back to their start. Program memories, the TX buffer,
// the knobs and the counter's origin are not touched, so the count runs on across a reset.
void Sx1301Chip::soft_reset()
{
    // A packet that is scheduled or on air ends with the reset, and the abort callback hears of
    // it.
    tx_abort();
    for (auto &b : common_)
        b = 0;
    for (auto &p : paged_)
        for (auto &b : p)
            b = 0;
    for (const auto &d : kDefaults)
        cell_on(d.page < 0 ? 0 : d.page, d.address) = d.value;
    page_ = 0;
    for (auto &m : mcu_) {
        m.in_reset = true;
        m.firmware = McuFirmware::None;
    }
    report_.agc_phase = AgcPhase::Stopped;
    report_.radio_select = -1;
    rx_fifo_.clear();
    rx_offset_ = 0;
    buffer_pointer_ = 0;
    bridge_cs_[0] = bridge_cs_[1] = 0;
    // The defaults were stored without going through write_byte(), so the radios have to be told
    // their control bits here.
    radio_control(cell_on(2, kP2RadioCtrl));
    report_.soft_resets++;
}

// Scales the microseconds since t0_ by the counter's rate and adds the base. The step through 64
// bits makes the count wrap modulo 2^32, after about 71.6 minutes, where a direct conversion of a
// larger double to 32 bits would be undefined.
uint32_t Sx1301Chip::counter_at(std::chrono::steady_clock::time_point t) const
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - t0_).count();
    const double scaled = (double)us * counter_rate();
    return counter_base_ + static_cast<uint32_t>(static_cast<uint64_t>(scaled));
}

uint32_t Sx1301Chip::counter_now() const
{
    return counter_at(std::chrono::steady_clock::now());
}

uint32_t Sx1301Chip::counter_at_real_time(struct timespec *real) const
{
    /* Real time read between two readings of the counter's clock; taken again when vboard lost
     * the processor in between, so the pair is as good as one reading. */
    constexpr auto kTight = std::chrono::microseconds(5);
    constexpr int kAttempts = 20;
    auto before = std::chrono::steady_clock::now(), after = before;
    for (int i = 0; i < kAttempts; i++) {
        before = std::chrono::steady_clock::now();
        clock_gettime(CLOCK_REALTIME, real);
        after = std::chrono::steady_clock::now();
        if (after - before <= kTight)
            break;
    }
    // Taking the midpoint halves the error: with clock readings 4 us apart, the real time was read
    // at most 2 us away from the instant counted. If no attempt was tight enough, the last pair is
    // used as it is.
    return counter_at(before + (after - before) / 2);
}

// A knob of 0 or more replaces the version in the image, so 0 can be forced too. A microcontroller
// without a valid firmware reports 0 whatever the knobs say.
int Sx1301Chip::firmware_version(const Mcu &m) const
{
    int override = -1;
    switch (m.firmware) {
    case McuFirmware::Calibration: override = knobs_.calibration_version; break;
    case McuFirmware::Arbiter: override = knobs_.arbiter_version; break;
    case McuFirmware::Agc: override = knobs_.agc_version; break;
    default: return 0;
    }
    return override >= 0 ? override : m.version;
}

void Sx1301Chip::select()
{
    in_frame_ = true;
    have_command_ = false;
    report_.frames++;
}

// The command byte is remembered between calls, so one frame may arrive in several pieces. A null
// tx clocks in zeros and a null rx drops the answers; outside a frame the call does nothing and
// leaves rx as it was.
void Sx1301Chip::exchange(const uint8_t *tx, uint8_t *rx, size_t len)
{
    if (!in_frame_)
        return;
    for (size_t i = 0; i < len; i++) {
        const uint8_t in = tx ? tx[i] : 0;
        uint8_t out = 0;
        if (!have_command_) {
            have_command_ = true;
            // Bit 7 is the direction and the rest the address: 0xA1 starts a write at 33, 0x21 a
            // read from there. The answer during this byte is 0.
            frame_write_ = in & 0x80;
            frame_address_ = in & 0x7F;
        } else {
            if (frame_write_)
                write_byte(frame_address_, in);
            else
                out = read_byte(frame_address_);
            /* The data ports stay in place; every other burst walks the addresses. */
            if (frame_address_ != kAddrRxData && frame_address_ != kAddrBufData && frame_address_ != kAddrPromData)
                frame_address_ = (frame_address_ + 1) & 0x7F;
        }
        if (rx)
            rx[i] = out;
    }
}

// Several reads change state: the packet position, the program memory address, the counter latch
// and the TX status counts all move on. peek() is the way to look without that.
uint8_t Sx1301Chip::read_byte(uint8_t address)
{
    if (address == kAddrRxData) {
        if (rx_fifo_.empty())
            return 0;
        const auto &p = rx_fifo_.front();
        // Reading past the last byte gives 0 and does not move on to the next packet; only a write
        // to the first header register drops this one.
        return rx_offset_ < p.data.size() ? p.data[rx_offset_++] : 0;
    }
    // After the host sets address 0, the first read still gives the byte fetched earlier and the
    // second gives prom[0], so reading back N bytes takes N + 1 reads.
    if (address == kAddrPromData) {
        /* The port answers the byte fetched by the previous read, then fetches the next. */
        const uint8_t v = prom_prefetch_;
        /* With both memories on the host bus the arbiter's answers. */
        const uint8_t ctrl = paged_[0][kP0McuCtrl];
        // A clear select bit puts a memory on the host bus, 0x04 for the arbiter and 0x08 for the
        // AGC. With both bits set the port fetches zeros, though the address still advances.
        const Mcu *src = !(ctrl & 0x04) ? &mcu_[0] : !(ctrl & 0x08) ? &mcu_[1] : nullptr;
        prom_prefetch_ = src ? src->prom[prom_address_] : 0;
        prom_address_ = (prom_address_ + 1) % kMcuImageSize;
        return v;
    }
    if (address >= kAddrRxHeader && address < kAddrRxHeader + 5) {
        if (rx_fifo_.empty())
            return 0;
        const auto &p = rx_fifo_.front();
        switch (address - kAddrRxHeader) {
        // The count has a single byte, so 300 waiting packets read as 255.
        case 0: return static_cast<uint8_t>(rx_fifo_.size() > 255 ? 255 : rx_fifo_.size());
        case 3: return p.status;
        case 4: return p.size;
        default: return 0;
        }
    }
    if (page_ == 1 && address == kP1TxStatus)
        return tx_status(true);
    // A negative knob leaves the stored register value to be read below.
    if (address == kAddrVersion && knobs_.version >= 0)
        return static_cast<uint8_t>(knobs_.version);
    if (address == kAddrChipId && knobs_.chip_id >= 0)
        return static_cast<uint8_t>(knobs_.chip_id);
    if (page_ == 2 && address >= kP2Counter && address < kP2Counter + 4) {
        /* The first byte latches the whole value so that a burst reads one consistent count. */
        if (address == kP2Counter) {
            struct timespec rt;
            const uint32_t now = counter_at_real_time(&rt);
            if (paged_[2][kP2PpsLatch] & 0x01) {
                /* The GPS pulses on every whole second of real time (UTC and TAI alike): the
                 * latch holds the counter of the last pulse. */
                const double since = (double)(rt.tv_nsec / 1000) * counter_rate();
                // At 250000 us past the second and a rate of 1, the latch is the present count
                // less 250000. Unsigned subtraction keeps this right when the counter wrapped
                // since the pulse.
                counter_latch_ = now - static_cast<uint32_t>(since);
            } else {
                counter_latch_ = now;
            }
        }
        // The lowest byte comes first: a count of 0x12345678 reads as 0x78, 0x56, 0x34, 0x12. A
        // read that starts at a later byte gets the value of the previous latch.
        return static_cast<uint8_t>(counter_latch_ >> (8 * (address - kP2Counter)));
    }
    return cell(address);
}

// Ports and registers with their own behaviour return early. The rest are stored first and then
// trigger their side effects.
void Sx1301Chip::write_byte(uint8_t address, uint8_t value)
{
    if (address == kAddrPage) {
        report_.page_writes++;
        // A reset also returns to page 0, so page bits sent in the same byte have no effect.
        if (value & 0x80) {
            soft_reset();
            return;
        }
        page_ = value & 0x03;
        common_[kAddrPage] = static_cast<uint8_t>(page_);
        report_.page = page_;
        return;
    }
    if (is_read_only(page_, address, knobs_.chip_id) || address == kAddrRxData) {
        violation("write of " + std::to_string(value) + " to read-only address " + std::to_string(address) +
                  " on page " + std::to_string(page_) + ": ignored");
        return;
    }
    if (address == kAddrBufAddr) {
        buffer_pointer_ = value;
        common_[kAddrBufAddr] = value;
        return;
    }
    if (address == kAddrBufData) {
        /* The pointer runs on past 255: a header and a 255-byte payload take 271 bytes. */
        buffer_[buffer_pointer_] = value;
        // The address register holds one byte and can set the pointer only to 0 to 255; the upper
        // part of the buffer is reached by writing on from there. The register shows the low eight
        // bits of the pointer.
        buffer_pointer_ = (buffer_pointer_ + 1) % sizeof buffer_;
        common_[kAddrBufAddr] = static_cast<uint8_t>(buffer_pointer_);
        return;
    }
    if (address == kAddrPromAddr) {
        prom_address_ = value;
        common_[kAddrPromAddr] = value;
        return;
    }
    if (address == kAddrPromData) {
        const uint8_t ctrl = paged_[0][kP0McuCtrl];
        /* Program memories on the host bus: held in reset with their select bit clear. Both
         * may be there at once, and then both take the byte. */
        bool on_bus[2], corrupt = false;
        for (int m = 0; m < 2; m++) {
            on_bus[m] = !(ctrl & (0x04 << m));
            if (on_bus[m] && !mcu_[m].in_reset)
                violation(std::string("program write while the ") + (m == 0 ? "arbiter" : "AGC") +
                          " microcontroller runs: ignored");
            corrupt = corrupt || (on_bus[m] && knobs_.corrupt_load[m]);
        }
        // One inverted byte is enough to make the image differ from what the host sent. When both
        // memories are on the bus, either knob corrupts the byte for both.
        const uint8_t v = corrupt && prom_address_ == 100 ? (uint8_t)(value ^ 0xFF) : value;
        for (int m = 0; m < 2; m++)
            if (on_bus[m] && mcu_[m].in_reset)
                mcu_[m].prom[prom_address_] = v;
        // The address advances even when no memory took the byte, so a burst keeps its alignment.
        prom_address_ = (prom_address_ + 1) % kMcuImageSize;
        return;
    }
    // Any value written here releases the oldest packet and rewinds the read position for the next
    // one. On an empty FIFO only the rewind happens.
    if (address == kAddrRxHeader) {
        if (!rx_fifo_.empty())
            rx_fifo_.pop_front();
        rx_offset_ = 0;
        return;
    }
    const uint8_t old = cell(address);
    cell(address) = value;
    if (address == kAddrCalTrigger) {
        // Calibration runs on the falling edge of bit 0, which is why the old value was kept:
        // writing 1 and then 0 runs it once, and a second 0 does nothing.
        if ((old & 0x01) && !(value & 0x01))
            calibration_trigger(value);
        return;
    }
    // The side effects below depend on the page as well as on the address; the same address on
    // another page is plain storage.
    switch (page_) {
    case 0:
        // The radio select register does two jobs: its stored bits tell if_chains() which radio
        // feeds each multi-SF chain, and each write is also offered to the AGC firmware as a step
        // of its start-up handshake.
        if (address == kP0McuCtrl)
            mcu_control(value);
        else if (address == kP0RadioSelect)
            agc_command(value);
        break;
    case 1:
        if (address == kP1TxTrigger) {
            /* Whatever is loaded or on air stops: a write of 0 is the abort, a new trigger replaces it. */
            if (value == 0 && knobs_.abort_ignored)
                break;
            // Stopping first means the abort callback for the old packet comes before the trigger
            // callback for the new one. tx_trigger() then overwrites the one set of TX state there
            // is.
            tx_abort();
            if (value & 0x07)
                tx_trigger(value & 0x07);
        }
        break;
    case 2:
        // Mailbox answers are in place when the command's write returns, so the host can read them
        // without waiting.
        if (address == kP2RadioCtrl)
            radio_control(value);
        else if (address == kP2Radio0Cs)
            radio_bridge(0, value);
        else if (address == kP2Radio1Cs)
            radio_bridge(1, value);
        else if (address == kP2ArbCommand)
            paged_[2][kP2ArbAnswer] = mailbox(0, value);
        else if (address == kP2AgcCommand)
            paged_[2][kP2AgcAnswer] = mailbox(1, value);
        break;
    default:
        break;
    }
}

// Bits 0 and 1 hold the arbiter and the AGC microcontroller in reset; bits 2 and 3 hand each its
// program memory. So 0x03 holds both with the memories on the host bus, ready for loading, and
// 0x0C starts both. Only changes of the reset bits act: writing the same value again restarts
// nothing.
void Sx1301Chip::mcu_control(uint8_t value)
{
    for (int m = 0; m < 2; m++) {
        Mcu &mcu = mcu_[m];
        const bool hold = value & (0x01 << m);
        const bool to_mcu = value & (0x04 << m);
        if (hold && !mcu.in_reset) {
            mcu.in_reset = true;
            mcu.firmware = McuFirmware::None;
            if (m == 1)
                report_.agc_phase = AgcPhase::Stopped;
        } else if (!hold && mcu.in_reset) {
            mcu.in_reset = false;
            mcu.firmware = McuFirmware::None;
            // The image is looked at only at the moment of release. A microcontroller released
            // while its memory is on the host bus has no firmware, and setting the select bit
            // later does not help until it has been through reset again.
            if (to_mcu) {
                uint8_t version = 0, features = 0;
                McuFirmware fw = identify_image(mcu.prom, &version, &features);
                const bool fits = fw == McuFirmware::Invalid ||
                                  (m == 0 ? fw == McuFirmware::Arbiter : fw != McuFirmware::Arbiter);
                // An arbiter image counts only on microcontroller 0, and AGC and calibration
                // images only on 1. An image loaded into the wrong one is treated like a broken
                // one.
                mcu.firmware = fits ? fw : McuFirmware::Invalid;
                mcu.version = version;
                mcu.self_start = (features & FW_FEATURE_AGC_SELF_START) != 0;
            }
            if (m == 1 && mcu.firmware == McuFirmware::Agc && mcu.self_start) {
                /* The multi-slot boards' AGC firmware needs no start-up handshake. */
                common_[kAddrAgcStatus] = kAgcRunning;
                report_.agc_phase = AgcPhase::Running;
            } else if (m == 1 && mcu.firmware == McuFirmware::Agc) {
                // Each release starts the handshake afresh: the gains are forgotten and the next
                // value has to be a strobe.
                common_[kAddrAgcStatus] = kAgcReady;
                report_.agc_phase = AgcPhase::Gains;
                report_.agc_gains.clear();
                report_.radio_select = -1;
                agc_expect_strobe_ = true;
                agc_gain_index_ = 0;
            } else if (m == 1) {
                common_[kAddrAgcStatus] = 0;
            }
        }
    }
}

// Takes the AGC firmware through gains, command 3, command 0 and radio select, where each value
// follows a strobe of 16. The writes 16, 10, 16, 17, 16, 3, 16, 0, 16, 5 store one gain and select
// radio value 5, with the status going 48, 48, 51, 48, 64. Outside the handshake the value is
// ignored here.
void Sx1301Chip::agc_command(uint8_t value)
{
    AgcPhase &phase = report_.agc_phase;
    if (mcu_[1].in_reset || mcu_[1].firmware != McuFirmware::Agc || phase == AgcPhase::Stopped ||
        phase == AgcPhase::Running || phase == AgcPhase::Failed)
        return;
    uint8_t &status = common_[kAddrAgcStatus];
    /* Each value is announced by a strobe; anything out of this order fails the firmware. */
    if (agc_expect_strobe_) {
        if (value != kAgcStrobe) {
            phase = AgcPhase::Failed;
            status = kAgcError;
            violation("AGC command " + std::to_string(value) + " without its strobe: firmware stopped");
            return;
        }
        // The strobe leaves the status as it was; only the value after it is acknowledged.
        agc_expect_strobe_ = false;
        return;
    }
    agc_expect_strobe_ = true;
    const AgcPhase before = phase;
    switch (phase) {
    case AgcPhase::Gains:
        // The end mark has to be tested before the gain check: the low four bits of 17 are 1,
        // which would be refused as a gain.
        if (value == kAgcEndOfTable) {
            status = kAgcGainBase;
            phase = AgcPhase::Command3;
        } else if ((value & 0x0F) < 8) {
            phase = AgcPhase::Failed;
            status = kAgcError;
        } else {
            report_.agc_gains.push_back(value);
            status = static_cast<uint8_t>(kAgcGainBase + agc_gain_index_);
            // The sixteenth gain closes the table by itself, and the next value must then be 3,
            // not the end mark.
            if (++agc_gain_index_ == kAgcGainsMax)
                phase = AgcPhase::Command3;
        }
        break;
    case AgcPhase::Command3:
        if (value == 3) {
            status = kAgcGainBase + 3;
            phase = AgcPhase::Command0;
        } else {
            phase = AgcPhase::Failed;
            status = kAgcError;
        }
        break;
    case AgcPhase::Command0:
        if (value == 0) {
            status = kAgcGainBase;
            phase = AgcPhase::RadioSelect;
        } else {
            phase = AgcPhase::Failed;
            status = kAgcError;
        }
        break;
    case AgcPhase::RadioSelect:
        report_.radio_select = value;
        status = kAgcRunning;
        phase = AgcPhase::Running;
        break;
    default:
        break;
    }
    if (phase == AgcPhase::Failed && before != AgcPhase::Failed)
        violation("AGC command " + std::to_string(value) + " out of the start-up order: firmware stopped");
}

// Computes the answer byte for a command. It is 0 for a microcontroller that runs no valid
// firmware and for commands its firmware does not know. The AGC firmware answers version and
// temperature even before its handshake is finished.
uint8_t Sx1301Chip::mailbox(int m, uint8_t command)
{
    const Mcu &mcu = mcu_[m];
    if (mcu.in_reset || mcu.firmware == McuFirmware::None || mcu.firmware == McuFirmware::Invalid)
        return 0;
    if (command == kCmdVersion)
        return static_cast<uint8_t>(firmware_version(mcu));
    if (mcu.firmware == McuFirmware::Agc && command == kCmdTemperature)
        return knobs_.temperature_code;
    if (mcu.firmware != McuFirmware::Calibration)
        return 0;
    // These read the bytes calibration_trigger() left in the buffer, so each answer belongs to the
    // latest measurement of its kind.
    switch (command) {
    case kCmdRxThird: return static_cast<uint8_t>(buffer_[256 + 0]);
    case kCmdRxBefore: return static_cast<uint8_t>(buffer_[256 + 1]);
    case kCmdRxAfter: return static_cast<uint8_t>(buffer_[256 + 2]);
    case kCmdTxSecond: return static_cast<uint8_t>(buffer_[256 + 3]);
    case kCmdTxRejection: return static_cast<uint8_t>(buffer_[256 + 4]);
    default: return 0;
    }
}

// Cuts a two's complement value to a six-bit field: -3 becomes 0x3D. Values from -32 to 31 keep
// their meaning.
static uint8_t six_bits(int8_t v)
{
    return static_cast<uint8_t>(v) & 0x3F;
}

// Carries out one measurement at once. Bit 0 of the first buffer byte picks the radio and bit 1
// the kind, clear for RX image and set for TX DC offset. The figures come from the knobs, but only
// if the radios are set up so that the measurement could work.
void Sx1301Chip::calibration_trigger(uint8_t)
{
    if (mcu_[1].in_reset || mcu_[1].firmware != McuFirmware::Calibration || buffer_[1] != 16)
        return;
    /* The firmware keeps its result figures in the upper half of the buffer. */
    uint8_t *figures = buffer_ + 256;
    const int a = buffer_[0] & 0x01;
    if (!(buffer_[0] & 0x02)) {
        report_.rx_image_measurements[a]++;
        const Sx125xChip &rx = radio_[a];
        bool looped = false;
        for (const Sx125xChip &tx : radio_) {
            // The receiver needs a test signal from either radio's transmitter, more than 150 kHz
            // and less than 350 kHz above it: with RX at 867.5 MHz, a locked TX at 867.75 MHz
            // counts. Otherwise all figures are zero.
            const int64_t d = (int64_t)tx.tx_freq_hz() - (int64_t)rx.rx_freq_hz();
            if (tx.tx_locked() && d > 150000 && d < 350000)
                looped = true;
        }
        RxImageFigures f = knobs_.rx_image[a];
        if (!rx.rx_locked() || !looped)
            f = RxImageFigures{0, 0, 0, 0, 0};
        paged_[0][a == 0 ? kP0CalAmp0 : kP0CalAmp1] = six_bits(f.amplitude);
        paged_[0][a == 0 ? kP0CalPhi0 : kP0CalPhi1] = six_bits(f.phase);
        figures[0] = static_cast<uint8_t>(f.third);
        figures[1] = static_cast<uint8_t>(f.rejection_before);
        figures[2] = static_cast<uint8_t>(f.rejection_after);
    } else {
        report_.tx_dc_measurements[a]++;
        const Sx125xChip &r = radio_[a];
        TxDcFigures f = knobs_.tx_dc[a];
        if (!r.tx_locked() || !r.rx_locked())
            f = TxDcFigures{0, 0, 0, 0};
        paged_[1][kP1TxDcI] = static_cast<uint8_t>(f.offset_i);
        paged_[1][kP1TxDcQ] = static_cast<uint8_t>(f.offset_q);
        // Separate slots, so a TX measurement leaves the three RX figures readable.
        figures[3] = f.second;
        figures[4] = f.rejection;
    }
}

// Bit 2 resets both radios and bits 0 and 1 enable one each. A radio without supply is also reset,
// so it loses its settings and starts from defaults when power returns.
void Sx1301Chip::radio_control(uint8_t value)
{
    const bool reset = value & 0x04;
    for (int r = 0; r < 2; r++) {
        if (reset || !radio_power_)
            radio_[r].reset();
        radio_[r].set_powered(radio_power_ && !reset && (value & (0x01 << r)));
    }
}

void Sx1301Chip::set_radio_power(bool on)
{
    radio_power_ = on;
    // Applies the stored control bits again, so that an enable written while the supply was off
    // takes effect when it comes on.
    radio_control(paged_[2][kP2RadioCtrl]);
}

// Does one radio register access per rising edge of bit 0, so address and data must be loaded
// before it, and the bit must drop before the next access. Address 0x90 writes radio register
// 0x10; 0x10 reads it into the read data register. If the radio is not accessible, a write is lost
// and a read gives 0.
void Sx1301Chip::radio_bridge(int r, uint8_t cs)
{
    const bool rising = !(bridge_cs_[r] & 0x01) && (cs & 0x01);
    bridge_cs_[r] = cs;
    if (!rising)
        return;
    uint8_t *page2 = paged_[2];
    const uint8_t addr = page2[r == 0 ? kP2Radio0Addr : kP2Radio1Addr];
    Sx125xChip &radio = radio_[r];
    if (addr & 0x80) {
        if (radio.accessible())
            radio.write(addr & 0x7F, page2[r == 0 ? kP2Radio0Wdata : kP2Radio1Wdata]);
    } else {
        page2[r == 0 ? kP2Radio0Rdata : kP2Radio1Rdata] = radio.accessible() ? radio.read(addr) : 0;
    }
}

void Sx1301Chip::set_counter_origin(std::chrono::steady_clock::time_point t0, uint32_t count)
{
    t0_ = t0;
    counter_base_ = count;
    // Keeps the knob in step, so that a later set_knobs() with an otherwise edited copy of knobs()
    // does not see a new start value and restart the counter.
    knobs_.counter_start = count;
}

Sx1301Chip::Knobs Sx1301Chip::knobs()
{
    return knobs_;
}

void Sx1301Chip::set_knobs(const Knobs &k)
{
    /* The counter keeps running: a new start value applies from now on, and a new rate carries on
     * from the present count instead of jumping back to the start value. */
    if (k.counter_start != knobs_.counter_start) {
        counter_base_ = k.counter_start;
        t0_ = std::chrono::steady_clock::now();
    } else if (k.counter_ppm != knobs_.counter_ppm) {
        // The present count has to be taken before t0_ moves and before knobs_ is replaced, while
        // the old origin and rate still apply.
        counter_base_ = counter_now();
        t0_ = std::chrono::steady_clock::now();
    }
    knobs_ = k;
}

void Sx1301Chip::set_radio_type(int radio, Sx125xChip::Type type)
{
    radio_[radio & 1].set_type(type);
}

void Sx1301Chip::set_radio_pll_never_locks(int radio, bool never)
{
    radio_[radio & 1].pll_never_locks = never;
}

Sx1301Chip::Report Sx1301Chip::report()
{
    Report r = report_;
    r.arbiter = mcu_[0].firmware;
    r.agc = mcu_[1].firmware;
    r.arbiter_running = !mcu_[0].in_reset && mcu_[0].firmware == McuFirmware::Arbiter;
    r.agc_running = !mcu_[1].in_reset && mcu_[1].firmware == McuFirmware::Agc &&
                    report_.agc_phase == AgcPhase::Running;
    for (int i = 0; i < 2; i++) {
        r.radio_locked_rx[i] = radio_[i].rx_locked();
        r.radio_rx_freq[i] = radio_[i].rx_freq_hz();
        r.radio_clock_output[i] = radio_[i].clock_output();
    }
    r.page = page_;
    return r;
}

// Shows stored cells without the effects of a bus read: TX status reads are not counted, and the
// data ports and counter latch do not move. The counter's addresses therefore give the stored cell
// and not the running count.
uint8_t Sx1301Chip::peek(int page, uint8_t address)
{
    if (page == 1 && (address & 0x7F) == kP1TxStatus)
        return tx_status(false);
    return cell_on(page < 0 ? 0 : page & 3, address & 0x7F);
}

uint32_t Sx1301Chip::counter()
{
    return counter_now();
}

void Sx1301Chip::push_rx(const std::vector<uint8_t> &payload, const uint8_t metadata[16], uint8_t status)
{
    RxPacket p;
    p.data = payload;
    p.data.insert(p.data.end(), metadata, metadata + 16);
    // The size covers the payload alone, so a host has size + 16 bytes to read. It is one byte, so
    // payloads should not exceed 255.
    p.size = static_cast<uint8_t>(payload.size());
    p.status = status;
    rx_fifo_.push_back(std::move(p));
}

/* ---- TX engine ---- */

static constexpr uint8_t kTxImmediate = 0x01, kTxTimestamped = 0x02, kTxOnPps = 0x04;
/* Offsets in the TX command header the host loads in front of the payload. */
static constexpr size_t kTxHdrCount = 3, kTxHdrFlags = 7, kTxHdrModem = 9, kTxHdrSize = 10, kTxHdrBw = 11,
                        kTxHdrPreamble = 12, kTxHdrFskDivider = 14;
static constexpr uint8_t kTxFlagFsk = 0x10;

/* LoRa time on air from the modem's symbol counts: preamble plus 4.25 sync symbols, 8 header
 * symbols, then the payload in blocks of 4 + coding rate symbols of (SF - 2 low-datarate) nibbles. */
static uint32_t lora_airtime_us(int sf, uint32_t bw_hz, int cr, unsigned preamble, unsigned size, bool crc,
                                bool implicit, bool low_datarate)
{
    if (sf < 6 || sf > 12 || bw_hz == 0)
        return 0;
    // For SF7, 125 kHz, coding rate 1, preamble 8 and 20 bytes with CRC and explicit header, a
    // symbol lasts 1024 us. The 176 bits need 7 blocks of 5 symbols, which makes 55.25 symbols or
    // 56576 us. The lower limit of 0 matters for tiny payloads at high spreading factors, where
    // the bit count goes negative.
    const double symbol_us = std::ldexp(1.0, sf) * 1e6 / bw_hz;
    const double bits = 8.0 * size - 4.0 * sf + 28 + (crc ? 16 : 0) - (implicit ? 20 : 0);
    const double blocks = std::fmax(0.0, std::ceil(bits / (4.0 * (sf - (low_datarate ? 2 : 0)))));
    return static_cast<uint32_t>(std::ceil((preamble + 4.25 + 8 + blocks * (cr + 4)) * symbol_us));
}

// Works from the header in the TX buffer, so the host must have loaded it before the trigger.
uint32_t Sx1301Chip::tx_airtime_us() const
{
    const uint8_t *h = buffer_;
    const unsigned preamble = (unsigned)h[kTxHdrPreamble] << 8 | h[kTxHdrPreamble + 1];
    const unsigned size = h[kTxHdrSize];
    if (h[kTxHdrFlags] & kTxFlagFsk) {
        const unsigned divider = (unsigned)h[kTxHdrFskDivider] << 8 | h[kTxHdrFskDivider + 1];
        const unsigned sync = (paged_[1][kP1FskSyncSize] & 0x07) + 1;
        const bool crc = h[kTxHdrBw] & 0x02;
        // Without a bit rate the airtime is 0, and tx_state() reports the transmitter free as soon
        // as the start is reached.
        if (!divider)
            return 0;
        /* preamble, sync word, length byte, payload, CRC; 8 bits each at 32 MHz / divider */
        const double bytes = preamble + sync + 1 + size + (crc ? 2 : 0);
        // With divider 640, or 50 kbit/s, a preamble of 5, sync word of 3, length byte, 20 bytes
        // of payload and CRC make 31 bytes and 4960 us.
        return static_cast<uint32_t>(std::ceil(bytes * 8 * divider / 32.0));
    }
    static const uint32_t bandwidths[] = {125000, 250000, 500000, 0};
    return lora_airtime_us(h[kTxHdrModem] & 0x0F, bandwidths[h[kTxHdrBw] & 0x03], (h[kTxHdrModem] >> 4) & 0x07,
                           preamble, size, h[kTxHdrModem] & 0x80, h[kTxHdrBw] & 0x04, h[kTxHdrBw] & 0x08);
}

// Fixes the start and the airtime in counter units; from then on tx_state() derives everything
// from them. If several trigger bits are set, the timestamp wins over the pulse, and the pulse
// over an immediate start.
void Sx1301Chip::tx_trigger(uint8_t bits)
{
    report_.tx_triggers++;
    Transmission t;
    t.trigger_bits = bits;
    struct timespec now;
    t.trigger = counter_at_real_time(&now);
    t.trigger_unix_us = (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
    t.delay_us = static_cast<uint16_t>(paged_[1][kP1TxDelay] | paged_[1][kP1TxDelay + 1] << 8);
    if (bits & kTxTimestamped) {
        const uint8_t *c = buffer_ + kTxHdrCount;
        const uint32_t count = (uint32_t)c[0] << 24 | (uint32_t)c[1] << 16 | (uint32_t)c[2] << 8 | c[3];
        // The signed difference holds across a wrap: count 100 with the trigger at 4294967246
        // gives a lead of 150. It also means that a time more than half the counter's range ahead,
        // about 35.8 minutes, is taken as late.
        t.lead_us = static_cast<int32_t>(count - t.trigger);
        t.late = t.lead_us < 0;
        /* The chip starts when its counter meets the time: a trigger after it waits for the counter
         * to come round again, 71.6 minutes later. */
        t.requested = t.start = count + t.delay_us;
    } else if (bits & kTxOnPps) {
        /* The GPS pulses on every whole second of real time, as the PPS latch has it. */
        const double to_pulse = (1000000.0 - (double)(now.tv_nsec / 1000)) * counter_rate();
        // At 400000 us into the second and a rate of 1, the pulse lies 600000 counts ahead.
        const uint32_t pulse = t.trigger + static_cast<uint32_t>(to_pulse);
        t.lead_us = static_cast<int32_t>(pulse - t.trigger);
        t.requested = t.start = pulse + t.delay_us;
    } else {
        t.requested = t.start = t.trigger + t.delay_us;
    }
    t.airtime_us = tx_airtime_us();
    tx_active_ = true;
    tx_trigger_ = t.trigger;
    tx_start_ = t.start;
    tx_airtime_ = t.airtime_us;
    if (on_tx_trigger)
        on_tx_trigger(t);
    // The wait comes after the trigger time is recorded, so it lengthens the host's SPI access but
    // does not shift the start.
    if (knobs_.trigger_answer_delay_us)
        std::this_thread::sleep_for(std::chrono::microseconds(knobs_.trigger_answer_delay_us));
}

// Takes the packet's settings and payload from the TX buffer and not from t, so it has to be
// called before the host loads the next packet.
nlohmann::json Sx1301Chip::describe(const Transmission &t) const
{
    const uint8_t *h = buffer_;
    const bool fsk = h[kTxHdrFlags] & kTxFlagFsk;
    static const char *const modes[] = {"immediate", "timestamped", "pps"};
    nlohmann::json e;
    e["trigger"] = t.trigger;
    e["delay_us"] = t.delay_us;
    e["mode"] = modes[(t.trigger_bits & kTxTimestamped) ? 1 : (t.trigger_bits & kTxOnPps) ? 2 : 0];
    e["requested"] = t.requested;
    e["late"] = t.late;
    e["start"] = t.start;
    e["lead_us"] = t.lead_us;
    e["airtime_us"] = t.airtime_us;
    e["end"] = static_cast<uint32_t>(t.start + t.airtime_us);
    /* Real time of the start, for transmissions timed in TAI or GPS time. */
    e["start_unix_us"] = t.trigger_unix_us + std::llround(static_cast<uint32_t>(t.start - t.trigger) / counter_rate());
    e["rf_chain"] = (h[kTxHdrFlags] >> 5) & 1;
    const size_t offset = fsk ? 17 : 16, size = h[kTxHdrSize];
    e["modulation"] = fsk ? "fsk" : "lora";
    if (!fsk) {
        static const int bws[] = {125, 250, 500, 0};
        e["sf"] = h[kTxHdrModem] & 0x0F;
        e["cr"] = (h[kTxHdrModem] >> 4) & 0x07;
        e["crc"] = (h[kTxHdrModem] & 0x80) != 0;
        e["bw_khz"] = bws[h[kTxHdrBw] & 0x03];
        e["invert_polarity"] = (h[kTxHdrBw] & 0x10) != 0;
    } else {
        const unsigned div = (unsigned)h[kTxHdrFskDivider] << 8 | h[kTxHdrFskDivider + 1];
        e["datarate"] = div ? 32000000u / div : 0u;
        // FSK keeps its frequency deviation in the byte where LoRa has spreading factor, coding
        // rate and CRC flag.
        e["freq_deviation_khz"] = h[kTxHdrModem];
    }
    e["preamble"] = h[kTxHdrPreamble] << 8 | h[kTxHdrPreamble + 1];
    static const char hex[] = "0123456789abcdef";
    std::string p;
    for (size_t i = 0; i < size && offset + i < sizeof buffer_; i++) {
        p += hex[h[offset + i] >> 4];
        p += hex[h[offset + i] & 0x0F];
    }
    e["size"] = size;
    e["payload"] = p;
    return e;
}

// Completes an entry made by describe(), whose start it needs. An abort before the start gives a
// negative difference, which is recorded as no time on air.
void Sx1301Chip::describe_abort(nlohmann::json &e, uint32_t counter)
{
    const int32_t on_air = static_cast<int32_t>(counter - e["start"].get<uint32_t>());
    e["aborted_at"] = counter;
    e["on_air_us"] = on_air > 0 ? on_air : 0;
}

// With a trigger at 1000, start at 5000 and airtime 56576, the packet is scheduled until 3999
// counts after the trigger, emitting from 4000 and finished at 60576.
Sx1301Chip::TxState Sx1301Chip::tx_state()
{
    if (!tx_active_)
        return TxState::Free;
    /* Forward from the trigger, so that a start that lies a counter wrap ahead waits for it. */
    const uint32_t elapsed = counter_now() - tx_trigger_, to_start = tx_start_ - tx_trigger_;
    if (elapsed < to_start || knobs_.tx_never_starts)
        return TxState::Scheduled;
    if (elapsed - to_start < tx_airtime_)
        return TxState::Emitting;
    // Retires the finished packet, so that a later wrap of the counter cannot make it look
    // scheduled again.
    tx_active_ = false;
    return TxState::Free;
}

void Sx1301Chip::tx_abort()
{
    // Asking for the state first retires a packet that has already ended, so it is not reported as
    // aborted.
    if (tx_state() == TxState::Free)
        return;
    tx_active_ = false;
    if (on_tx_abort)
        on_tx_abort(counter_now());
}

// Only the loaded and on-air bits are computed; the others come from the stored register. peek()
// passes false to keep its own look out of the counts of host reads.
uint8_t Sx1301Chip::tx_status(bool count)
{
    uint8_t v = paged_[1][kP1TxStatus] & ~(kTxStatusLoaded | kTxStatusOnAir);
    switch (tx_state()) {
    case TxState::Free:
        report_.tx_status_free += count;
        break;
    case TxState::Scheduled:
        report_.tx_status_scheduled += count;
        v |= kTxStatusLoaded;
        break;
    case TxState::Emitting:
        report_.tx_status_emitting += count;
        v |= kTxStatusLoaded | kTxStatusOnAir;
        break;
    }
    return v;
}

/* ---- demodulators ---- */

static int32_t if_offset_hz(const uint8_t *page0, int chain)
{
    const uint8_t *r = page0 + kP0IfFreq0 + 2 * chain;
    // The offset is a 13-bit two's complement number, low byte first: 0x1FFF stands for -1 and
    // 0x1000 for -4096 steps.
    int32_t v = (r[0] | r[1] << 8) & 0x1FFF;
    if (v & 0x1000)
        v -= 0x2000;
    return static_cast<int32_t>(std::lround(v * kIfFreqStepHz));
}

// Lists the chains able to receive at this moment, worked out anew from registers and radios on
// each call. A chain whose radio has no RX lock is left out.
std::vector<Sx1301Chip::IfChain> Sx1301Chip::if_chains()
{
    std::vector<IfChain> out;
    const uint8_t enables = common_[kAddrEnables];
    if (!(enables & kEnableGlobal) || !(common_[kAddrClk32m] & 0x01))
        return out;
    const uint8_t *p0 = paged_[0], *p1 = paged_[1];
    auto add = [&](IfChain c) {
        uint32_t centre = 0;
        // When a front_end is set, it supplies the centre frequency for all chains in place of the
        // radios; if it returns false, the chain is dropped.
        if (front_end) {
            if (!front_end(centre))
                return;
        } else {
            const Sx125xChip &radio = radio_[c.rf_chain];
            if (!radio.rx_locked())
                return;
            centre = radio.rx_freq_hz();
        }
        c.freq_hz = static_cast<uint32_t>((int64_t)centre + if_offset_hz(p0, c.chain));
        out.push_back(c);
    };
    for (int i = 0; i < 8 && (enables & kEnableMultiSf); i++) {
        const uint8_t mask = p0[kP0DrMask0 + i] & 0x7E;
        if (!mask)
            continue;
        IfChain c;
        c.chain = i;
        c.rf_chain = (p0[kP0RadioSelect] >> i) & 1;
        c.bw_hz = 125000;
        // The mask 0x7E becomes 0x1F80, bits 7 to 12, so that demodulating_chain() can test a
        // spreading factor with 1 << sf.
        c.sf_mask = (unsigned)mask << 6; /* bit 1 is SF7 */
        add(c);
    }
    if (enables & kEnableLoraStd) {
        static const uint32_t bandwidths[] = {125000, 250000, 500000, 0};
        IfChain c;
        c.chain = 8;
        c.rf_chain = (p1[kP1StdChain] >> 2) & 1;
        c.bw_hz = bandwidths[p1[kP1StdChain] & 0x03];
        c.sf_mask = 1u << (p1[kP1StdSf] & 0x0F);
        if (c.bw_hz)
            add(c);
    }
    if (enables & kEnableFsk) {
        static const uint32_t bandwidths[] = {0, 500000, 250000, 125000, 62500, 31200, 15600, 7800};
        const unsigned divider = p1[kP1FskDivider] | p1[kP1FskDivider + 1] << 8;
        IfChain c;
        c.chain = 9;
        c.rf_chain = (p1[kP1FskRadio] >> 7) & 1;
        c.bw_hz = bandwidths[p1[kP1FskBandwidth] & 0x07];
        c.datarate = divider ? 32000000u / divider : 0;
        // Leaving out a zero data rate also protects demodulating_chain(), which divides by it.
        if (c.bw_hz && c.datarate)
            add(c);
    }
    return out;
}

// Picks the matching chain whose centre is nearest to the packet; on a tie the one listed first
// stays. Without a match out is left unchanged.
bool Sx1301Chip::demodulating_chain(const AirPacket &p, IfChain &out)
{
    bool found = false;
    int64_t best = 0;
    for (const IfChain &c : if_chains()) {
        // Chain 9 is the FSK one. Bit rates are compared as whole dividers, which allows small
        // deviations: for a chain at 50000 with divider 640, a packet at 49950 also gives 640 and
        // matches.
        if (p.fsk != (c.chain == 9))
            continue;
        /* FSK: the bit rate the chain's divider gives; LoRa: its bandwidth and spreading factors. */
        if (p.fsk ? !p.datarate || 32000000u / p.datarate != 32000000u / c.datarate
                  : p.bw_hz != c.bw_hz || p.sf < 0 || p.sf > 31 || !(c.sf_mask & (1u << p.sf)))
            continue;
        const int64_t off = std::llabs((int64_t)p.freq_hz - (int64_t)c.freq_hz);
        // The packet's centre may lie up to half the bandwidth away, 62500 Hz for a 125 kHz chain.
        if (2 * off > (int64_t)c.bw_hz || (found && off >= best))
            continue;
        out = c;
        best = off;
        found = true;
    }
    return found;
}

}  // namespace vboard
