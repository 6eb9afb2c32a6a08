/*
 * Emulates a radio transceiver behind SPI, closely enough for a host's bring-up sequence to run
 * against it. A transaction is split into single-byte reads and writes; writes store the byte and
 * turn start bits and strobes into flags, start times and table contents, while reads compute
 * status bytes from those flags, the fault knobs and the clock. No timer runs: a tune or
 * calibration completes when its control register is read after its time is over. The host reaches
 * FDD by pulsing the baseband PLL, requesting ALERT, calibrating both charge pumps with a receive
 * frequency in range, and having the enable pin high.
 */
#include "ad9361.h"

#include <cstdlib>

namespace vboard {

namespace {

// The transceiver's map as this model knows it: the addresses and bits it acts on. Every other
// address is a plain byte that resets to 0.
namespace reg {
constexpr uint16_t kSpiConfig = 0x000;   // bit 7 soft reset, bit 0 its mirror
// Either bit alone triggers the reset, because write() tests for any overlap with this mask.
constexpr uint8_t kSoftReset = 0x81;
constexpr uint16_t kEnsmForce = 0x014;   // bit 5 to ALERT
constexpr uint8_t kForceAlert = 0x20;
constexpr uint16_t kCalControl = 0x016;  // self-clearing starts of the tunes and calibrations
constexpr uint8_t kRxBbTune = 0x80, kTxBbTune = 0x40, kRfDcCal = 0x02, kBbDcCal = 0x01;
constexpr uint16_t kEnsmState = 0x017;   // bits 0-3, read-only
constexpr uint8_t kStateSleep = 0, kStateAlert = 5, kStateFdd = 10;
constexpr uint16_t kProductId = 0x037;   // read-only
constexpr uint16_t kBbpllStart = 0x03F;  // bit 0: a pulse starts the baseband PLL
constexpr uint16_t kBbpllLock = 0x05E;   // bit 7, read-only
// A FIR: tap address, write data low/high, read data low/high (read-only), configuration
// (bits 5-7 taps, bits 3-4 filter select, bit 2 write strobe, bit 1 clock).
struct Fir {
    // The offsets below are added to this base, so the transmit configuration is at 0x065 and the
    // receive one at 0x0F5.
    uint16_t base;
};
constexpr Fir kTxFir{0x060}, kRxFir{0x0F0};
constexpr uint16_t kFirAddress = 0, kFirWriteLow = 1, kFirWriteHigh = 2, kFirReadLow = 3, kFirReadHigh = 4,
                   kFirConfig = 5;
constexpr uint8_t kFirWrite = 0x04, kFirClock = 0x02;
// Gain table: row, three write bytes, three read bytes (read-only), configuration (bit 0 clock,
// bit 1 write strobe, bits 2-3 table select).
constexpr uint16_t kGainRow = 0x130, kGainWrite = 0x131, kGainRead = 0x134, kGainConfig = 0x137;
constexpr uint8_t kGainClock = 0x01, kGainWriteStrobe = 0x02;
constexpr uint16_t kRxBbResult = 0x1E0;  // c, a, b: read-only results of the receive filter tune
// Synthesizers: receive at 0x230.., transmit at 0x270.. (the same layout 0x40 higher).
constexpr uint16_t kRxIntegerLow = 0x231, kRxIntegerHigh = 0x232, kRxFraction = 0x233;  // 3 bytes
constexpr uint16_t kRxCpCal = 0x23D, kTxCpCal = 0x27D;      // bit 2 starts it
constexpr uint8_t kCpCalStart = 0x04;
constexpr uint16_t kRxCpDone = 0x244, kTxCpDone = 0x284;    // bit 7, read-only
constexpr uint8_t kCpDone = 0x80;
constexpr uint16_t kRxLock = 0x247, kTxLock = 0x287;        // bit 1, read-only
constexpr uint8_t kLocked = 0x02;

// Keep this list in step with the addresses read() computes: a byte missing here would accept a
// write that the next read does not show.
bool read_only(uint16_t a)
{
    return a == kEnsmState || a == kProductId || a == kBbpllLock || a == kTxFir.base + kFirReadLow ||
           a == kTxFir.base + kFirReadHigh || a == kRxFir.base + kFirReadLow || a == kRxFir.base + kFirReadHigh ||
           (a >= kGainRead && a < kGainRead + 3) || (a >= kRxBbResult && a < kRxBbResult + 3) ||
           a == kRxCpDone || a == kTxCpDone || a == kRxLock || a == kTxLock;
}
}  // namespace reg

constexpr auto kTuneTime = std::chrono::microseconds(200);
constexpr auto kDcCalTime = std::chrono::milliseconds(20);
constexpr double kLoMinHz = 70e6, kLoMaxHz = 6e9;
constexpr unsigned kCorruptTap = 5;  // the tap (and gain row) a corrupt knob changes

}  // namespace

// Construction shares the reset path, then zeroes the counter so that only resets asked for by the
// host are counted.
Ad9361::Ad9361()
{
    reset();
    resets_ = 0;
}

// Knobs, the enable pin level and the activity counters survive, so an injected fault stays in
// force across a soft reset. The start times are left stale, which does no harm because they are
// looked at only while the matching running flag is set.
void Ad9361::reset()
{
    regs_.fill(0);
    regs_[reg::kProductId] = knobs_.product_id;
    bbpll_started_ = alert_requested_ = false;
    rx_cp_done_ = tx_cp_done_ = rx_bb_tuned_ = tx_bb_tuned_ = bb_dc_done_ = rf_dc_done_ = false;
    rx_bb_tuning_ = tx_bb_tuning_ = bb_dc_running_ = rf_dc_running_ = false;
    for (auto &t : gain_rows_)
        for (auto &r : t)
            r.fill(0);
    for (auto &t : rx_taps_)
        t.fill(0);
    for (auto &t : tx_taps_)
        t.fill(0);
    resets_++;
}

bool Ad9361::done(Clock::time_point started, std::chrono::microseconds duration) const
{
    return Clock::now() - started >= duration;
}

// Frequency is the integer word plus a fraction in 1/8388593 steps, times 8 MHz. An integer of
// 0x6C (108) with a zero fraction gives 864 MHz, and one fraction step adds about 0.95 Hz.
double Ad9361::rx_lo_hz() const
{
    const unsigned n = regs_[reg::kRxIntegerLow] | regs_[reg::kRxIntegerHigh] << 8;
    const unsigned f = regs_[reg::kRxFraction] | regs_[reg::kRxFraction + 1] << 8 | regs_[reg::kRxFraction + 2] << 16;
    return (n + f / 8388593.0) * 8e6;
}

// Evaluated afresh on every call, so rewriting the frequency bytes can drop or regain lock without
// a new charge pump calibration. After a reset the frequency is 0 Hz, which is below the minimum.
bool Ad9361::rx_locked() const
{
    const double lo = rx_lo_hz();
    return rx_cp_done_ && !knobs_.rx_pll_never_locks && lo >= kLoMinHz && lo <= kLoMaxHz;
}

// Depends on the transmit charge pump calibration alone; the transmit frequency bytes are not
// examined.
bool Ad9361::tx_locked() const
{
    return tx_cp_done_ && !knobs_.tx_pll_never_locks;
}

// The state is derived, never stored: losing a lock or the enable pin in FDD shows as ALERT at
// once. An ALERT request made before the baseband PLL starts is remembered and takes effect when
// it does.
uint8_t Ad9361::ensm_state() const
{
    if (!alert_requested_ || !bbpll_started_ || knobs_.bbpll_never_locks || knobs_.alert_never)
        return reg::kStateSleep;
    if (pin_enable_ && rx_locked() && tx_locked() && !knobs_.fdd_never)
        return reg::kStateFdd;
    return reg::kStateAlert;
}

// lo_hz is written only when the result is true; otherwise the caller's value is left alone.
bool Ad9361::receiving(uint32_t &lo_hz) const
{
    if (ensm_state() != reg::kStateFdd)
        return false;
    lo_hz = static_cast<uint32_t>(rx_lo_hz() + 0.5);
    return true;
}

void Ad9361::set_pin_enable(bool enable)
{
    pin_enable_ = enable;
}

// Not const, because reading the calibration control register is what completes finished work.
uint8_t Ad9361::read(uint16_t a)
{
    using namespace reg;
    switch (a) {
    case kEnsmState: return ensm_state();
    case kProductId: return knobs_.product_id;
    case kBbpllLock: return bbpll_started_ && !knobs_.bbpll_never_locks ? 0x80 : 0;
    case kRxCpDone: return rx_cp_done_ ? kCpDone : 0;
    case kTxCpDone: return tx_cp_done_ ? kCpDone : 0;
    case kRxLock: return rx_locked() ? kLocked : 0;
    case kTxLock: return tx_locked() ? kLocked : 0;
    case kCalControl: {
        // Each start bit clears itself when its tune or calibration is over.
        uint8_t &v = regs_[kCalControl];
        // The knob is checked on each poll, so clearing it lets an overdue tune finish at the next
        // read. The time still counts from the original start.
        if (rx_bb_tuning_ && done(rx_bb_tune_at_, kTuneTime) && !knobs_.rx_bb_tune_stuck) {
            rx_bb_tuning_ = false;
            rx_bb_tuned_ = true;
            v &= static_cast<uint8_t>(~kRxBbTune);
        }
        if (tx_bb_tuning_ && done(tx_bb_tune_at_, kTuneTime) && !knobs_.tx_bb_tune_stuck) {
            tx_bb_tuning_ = false;
            tx_bb_tuned_ = true;
            v &= static_cast<uint8_t>(~kTxBbTune);
        }
        // The calibration counter moves here, when the host's poll sees the end, and not when the
        // time runs out.
        if (bb_dc_running_ && done(bb_dc_at_, kDcCalTime) && !knobs_.bb_dc_cal_stuck) {
            bb_dc_running_ = false;
            bb_dc_done_ = true;
            calibrations_++;
            v &= static_cast<uint8_t>(~kBbDcCal);
        }
        if (rf_dc_running_ && done(rf_dc_at_, kDcCalTime) && !knobs_.rf_dc_cal_stuck) {
            rf_dc_running_ = false;
            rf_dc_done_ = true;
            calibrations_++;
            v &= static_cast<uint8_t>(~kRfDcCal);
        }
        return v;
    }
    default: break;
    }
    if (a >= kRxBbResult && a < kRxBbResult + 3) {
        // The results stay zero until a poll of the control register has seen the tune finish.
        if (!rx_bb_tuned_)
            return 0;
        const uint8_t results[3] = {knobs_.rx_bb_result_c, knobs_.rx_bb_result_a, knobs_.rx_bb_result_b};
        return results[a - kRxBbResult];
    }
    if (a >= kGainRead && a < kGainRead + 3) {
        // Reading picks one table even when both are selected: configuration 0x08 gives select 2
        // and table 1, while 0x04 and 0x0C both read table 0.
        const unsigned select = (regs_[kGainConfig] >> 2) & 3, table = select == 2 ? 1 : 0;
        const unsigned row = regs_[kGainRow] & 0x7F;
        uint8_t v = gain_rows_[table][row][a - kGainRead];
        if ((knobs_.gain_table_corrupt >> table) & 1 && a == kGainRead)
            v ^= 0x01;
        return v;
    }
    for (const Fir *fir : {&kTxFir, &kRxFir}) {
        if (a != fir->base + kFirReadLow && a != fir->base + kFirReadHigh)
            continue;
        const unsigned select = (regs_[fir->base + kFirConfig] >> 3) & 3, filter = select == 2 ? 1 : 0;
        const unsigned tap = regs_[fir->base + kFirAddress] & 0x7F;
        const bool rx = fir == &kRxFir;
        uint16_t v = (rx ? rx_taps_ : tx_taps_)[filter][tap];
        // The knob is a mask with one bit per filter, so a value of 2 spoils only filter 1. The
        // flip is applied to the value read back and leaves the stored tap intact; it touches bit
        // 0, so only the low byte differs.
        if (tap == kCorruptTap && (((rx ? knobs_.rx_fir_corrupt : knobs_.tx_fir_corrupt) >> filter) & 1))
            v ^= 0x0001;
        return static_cast<uint8_t>(a == fir->base + kFirReadLow ? v : v >> 8);
    }
    return regs_[a];
}

// Stores the byte, then acts on it. Most actions depend on a bit changing, so the order of the
// host's writes matters: row, address and data bytes must be in place before the strobe.
void Ad9361::write(uint16_t a, uint8_t v)
{
    using namespace reg;
    // The read-only bytes ignore writes: the host's copy of the receive synthesizer into the
    // transmit one passes over its status bytes on purpose.
    if (read_only(a))
        return;
    // Taken before the store, since the edge tests below compare the old byte with the new one.
    const uint8_t old = regs_[a];
    if (a == kSpiConfig && (v & kSoftReset)) {
        reset();
        // reset() has just cleared the map, so the byte is stored again for the host to read back
        // what it wrote.
        regs_[a] = v;
        return;
    }
    regs_[a] = v;
    switch (a) {
    case kEnsmForce:
        // Latched: clearing the bit later does not withdraw the request, only a reset does.
        if (v & kForceAlert)
            alert_requested_ = true;
        return;
    case kBbpllStart:
        // The PLL starts on the falling edge, so the host must write 1 and then 0. Writing 0 to a
        // bit that is already 0 does nothing.
        if ((old & 0x01) && !(v & 0x01))
            bbpll_started_ = true;
        return;
    case kRxCpCal:
        // Completes immediately and needs no edge. With the failure knob set, the flag keeps its
        // earlier value, so a calibration that already succeeded still counts.
        if ((v & kCpCalStart) && !knobs_.cp_cal_fails)
            rx_cp_done_ = true;
        return;
    case kTxCpCal:
        if ((v & kCpCalStart) && !knobs_.cp_cal_fails)
            tx_cp_done_ = true;
        return;
    case kCalControl: {
        const auto now = Clock::now();
        // Only bits going from 0 to 1 start something: with 0x80 stored, writing 0x81 starts just
        // the baseband DC calibration. A start bit stays stored until a read clears it, so a
        // repeat start is ignored before that poll.
        const uint8_t rising = static_cast<uint8_t>(v & ~old);
        if (rising & kRxBbTune) {
            rx_bb_tuning_ = true;
            rx_bb_tune_at_ = now;
        }
        if (rising & kTxBbTune) {
            tx_bb_tuning_ = true;
            tx_bb_tune_at_ = now;
        }
        if (rising & kBbDcCal) {
            // A wrong order is reported, but the calibration starts anyway and finishes like any
            // other.
            if (!bbpll_started_)
                violation("baseband DC calibration started without the baseband PLL");
            bb_dc_running_ = true;
            bb_dc_at_ = now;
        }
        if (rising & kRfDcCal) {
            if (!rx_locked())
                violation("RF DC calibration started without the receive synthesizer locked");
            rf_dc_running_ = true;
            rf_dc_at_ = now;
        }
        return;
    }
    case kGainConfig:
        if ((v & kGainWriteStrobe) && !(old & kGainWriteStrobe)) {
            const unsigned select = (v >> 2) & 3, row = regs_[kGainRow] & 0x7F;
            // The configuration byte is already stored with its strobe set, so after a lost write
            // the host must clear the strobe before trying again.
            if (!(v & kGainClock) || select == 0) {
                violation("gain table write without its clock or a table selected: lost");
                return;
            }
            // Each select bit enables one table: 0x0B writes table 1 only, and 0x0F writes the
            // same row to both.
            for (unsigned t = 0; t < 2; t++)
                if ((select >> t) & 1)
                    gain_rows_[t][row] = {regs_[kGainWrite], regs_[kGainWrite + 1], regs_[kGainWrite + 2]};
            // Counts strobes, so a row written to both tables adds one.
            gain_writes_++;
        }
        return;
    default:
        break;
    }
    for (const Fir *fir : {&kTxFir, &kRxFir}) {
        // Acts on the rising write strobe only, so holding it high while changing other bits does
        // not write the tap again.
        if (a != fir->base + kFirConfig || !(v & kFirWrite) || (old & kFirWrite))
            continue;
        const unsigned select = (v >> 3) & 3, tap = regs_[fir->base + kFirAddress] & 0x7F;
        const bool rx = fir == &kRxFir;
        if (!(v & kFirClock) || select == 0) {
            violation(std::string(rx ? "receive" : "transmit") + " FIR tap write without its clock or a filter selected: lost");
            return;
        }
        // Low byte 0x34 and high byte 0x12 make the tap 0x1234.
        const uint16_t value = regs_[fir->base + kFirWriteLow] | regs_[fir->base + kFirWriteHigh] << 8;
        for (unsigned f = 0; f < 2; f++)
            if ((select >> f) & 1)
                (rx ? rx_taps_ : tx_taps_)[f][tap] = value;
        (rx ? rx_tap_writes_ : tx_tap_writes_)++;
    }
}

// The first two bytes are the command: bit 15 means write, bits 12-14 hold the byte count less
// one, and the low ten bits give the address. Command 0xA233 writes three bytes, to 0x233, 0x232
// and 0x231 in that order. For a read, the data lands in rx from index 2 on.
void Ad9361::transaction(const uint8_t *tx, uint8_t *rx, size_t len)
{
    transactions_++;
    if (len < 3) {
        violation("bridge transaction of " + std::to_string(len) + " bytes: a command word and data are needed");
        return;
    }
    const uint16_t command = static_cast<uint16_t>(tx[0] << 8 | tx[1]);
    const bool is_write = command & 0x8000;
    const size_t count = ((command >> 12) & 7) + 1;
    // Surplus bytes are reported and still transferred; fewer bytes than announced pass without a
    // report.
    if (len - 2 > count)
        violation("bridge transaction of " + std::to_string(len - 2) + " data bytes under a command for " +
                  std::to_string(count));
    // Multi-byte transfers walk the addresses downwards, most significant byte first.
    for (size_t i = 2; i < len; i++) {
        // The mask makes the walk wrap from address 0 to 0x3FF.
        const uint16_t address = static_cast<uint16_t>((command - (i - 2)) & 0x3FF);
        if (is_write)
            write(address, tx[i]);
        else
            rx[i] = read(address);
    }
}

// Changes apply from the next access without a reset, since the knobs are consulted each time.
// False means an unknown knob or a byte value outside 0 to 255.
bool Ad9361::fault(const std::string &knob, const std::string &value)
{
    const bool on = value != "off" && value != "0";
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. Text that is not a number
    // gives 0, so "off" also clears a corruption mask.
    const long n = strtol(value.c_str(), nullptr, 0);
    // Pairs a knob's name with the member it sets, so a new on/off knob needs only a row in the
    // table.
    struct Flag {
        const char *name;
        bool Knobs::*member;
    };
    static const Flag flags[] = {
        {"bbpll_never_locks", &Knobs::bbpll_never_locks}, {"alert_never", &Knobs::alert_never},
        {"fdd_never", &Knobs::fdd_never},                 {"cp_cal_fails", &Knobs::cp_cal_fails},
        {"rx_pll_never_locks", &Knobs::rx_pll_never_locks}, {"tx_pll_never_locks", &Knobs::tx_pll_never_locks},
        {"rx_bb_tune_stuck", &Knobs::rx_bb_tune_stuck},   {"tx_bb_tune_stuck", &Knobs::tx_bb_tune_stuck},
        {"bb_dc_cal_stuck", &Knobs::bb_dc_cal_stuck},     {"rf_dc_cal_stuck", &Knobs::rf_dc_cal_stuck},
    };
    for (const Flag &f : flags)
        if (knob == f.name) {
            knobs_.*f.member = on;
            return true;
        }
    struct Byte {
        const char *name;
        uint8_t Knobs::*member;
    };
    static const Byte bytes[] = {
        {"product_id", &Knobs::product_id},         {"gain_table_corrupt", &Knobs::gain_table_corrupt},
        {"rx_fir_corrupt", &Knobs::rx_fir_corrupt}, {"tx_fir_corrupt", &Knobs::tx_fir_corrupt},
    };
    for (const Byte &b : bytes)
        if (knob == b.name) {
            if (n < 0 || n > 255)
                return false;
            knobs_.*b.member = static_cast<uint8_t>(n);
            return true;
        }
    return false;
}

// Changes nothing, so "done" can appear before the host has polled the control register. A running
// job takes precedence over an earlier finished one, so a restart shows "running" again.
std::string Ad9361::progress(bool running, bool ever, Clock::time_point started,
                             std::chrono::microseconds duration, bool held) const
{
    if (running && done(started, duration))
        return held ? "stuck" : "done";
    if (running)
        return "running";
    return ever ? "done" : "idle";
}

nlohmann::json Ad9361::state() const
{
    // Being const, a state query never completes a tune: rx_bb_tuned turns true only after the
    // host's own poll, possibly later than rx_bb_tune says "done".
    return {{"ensm_state", ensm_state()},
            {"bbpll_locked", bbpll_started_ && !knobs_.bbpll_never_locks},
            {"rx_lo_hz", static_cast<uint64_t>(rx_lo_hz() + 0.5)},
            {"rx_locked", rx_locked()},
            {"tx_locked", tx_locked()},
            {"rx_bb_tuned", rx_bb_tuned_},
            {"pin_enable", pin_enable_},
            {"gain_rows_written", gain_writes_},
            {"rx_fir_taps_written", rx_tap_writes_},
            {"tx_fir_taps_written", tx_tap_writes_},
            {"dc_calibrations", calibrations_},
            // A start bit still set when its time is over is held by its knob: a test can wait for
            // "stuck" instead of guessing how long to wait.
            {"rx_bb_tune", progress(rx_bb_tuning_, rx_bb_tuned_, rx_bb_tune_at_, kTuneTime, knobs_.rx_bb_tune_stuck)},
            {"tx_bb_tune", progress(tx_bb_tuning_, tx_bb_tuned_, tx_bb_tune_at_, kTuneTime, knobs_.tx_bb_tune_stuck)},
            {"bb_dc_cal", progress(bb_dc_running_, bb_dc_done_, bb_dc_at_, kDcCalTime, knobs_.bb_dc_cal_stuck)},
            {"rf_dc_cal", progress(rf_dc_running_, rf_dc_done_, rf_dc_at_, kDcCalTime, knobs_.rf_dc_cal_stuck)},
            {"resets", resets_},
            {"transactions", transactions_}};
}

}  // namespace vboard
