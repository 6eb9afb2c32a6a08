/*
 * Simulates a DSP's boot handshake over four control bits and one status line, plus the byte queue
 * through which it sends framed messages. The bits go in through write(), which sets the level RS
 * will take and when. No timer runs: status() applies a due change and counts the handshake step,
 * so the host has to poll it between changes. Clearing R4 after enough steps starts the DSP, which
 * then queues its configuration report in the MessageFifo.
 */
#include "dsp.h"

namespace vboard {

namespace {
constexpr uint8_t kSync0 = 0xBF, kSync1 = 0xA1;
constexpr uint8_t kTypeConfig = 4;
constexpr size_t kConfigSize = 82;
}  // namespace

// Two running sums modulo 256 over the payload alone, not the header. The second sum makes byte
// order count: {1, 2} gives 3 and 4, {2, 1} gives 3 and 5.
void MessageFifo::checksum(const std::vector<uint8_t> &payload, uint8_t &s1, uint8_t &s2)
{
    s1 = s2 = 0;
    for (uint8_t b : payload) {
        s1 = static_cast<uint8_t>(s1 + b);
        s2 = static_cast<uint8_t>(s2 + s1);
    }
}

bool MessageFifo::push_frame(uint8_t type, const std::vector<uint8_t> &payload)
{
    if (payload.size() > 0xFFFF)
        return false;
    uint8_t s1, s2;
    checksum(payload, s1, s2);
    // The length goes high byte first and counts only the payload: 82 bytes give 0x00 0x52 and a
    // frame of 89 bytes.
    std::vector<uint8_t> frame = {kSync0, kSync1, type, static_cast<uint8_t>(payload.size() >> 8),
                                  static_cast<uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(s1);
    frame.push_back(s2);
    return push_raw(frame);
}

bool MessageFifo::push_raw(const std::vector<uint8_t> &bytes)
{
    // All or nothing, so a full queue never leaves a truncated frame for the reader.
    if (bytes_.size() + bytes.size() > kCapacity) {
        dropped_ += bytes.size();
        return false;
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    pushed_ += bytes.size();
    return true;
}

bool MessageFifo::pop(uint8_t &byte)
{
    if (bytes_.empty()) {
        // Zero is also a valid data byte; only the return value tells an empty queue.
        byte = 0;
        return false;
    }
    byte = bytes_.front();
    bytes_.pop_front();
    popped_++;
    return true;
}

nlohmann::json MessageFifo::state() const
{
    return {{"waiting", bytes_.size()}, {"pushed", pushed_}, {"read", popped_}, {"dropped", dropped_}};
}

Dsp::Dsp(unsigned index, bool present, std::chrono::microseconds step) : index_(index), present_(present), step_(step)
{
}

// The boot count and the stalled_boots setting survive a reset.
void Dsp::reset()
{
    for (auto &r : regs_)
        r = 0;
    phase_ = Phase::Stopped;
    rs_ = rs_target_ = 0;
    answered_ = true;
    handshake_ = 0;
    fifo_.clear();
}

uint8_t Dsp::read(Control reg) const
{
    return regs_[static_cast<int>(reg)];
}

uint8_t Dsp::status()
{
    if (!present_)
        return 0;
    if (rs_ != rs_target_ && Clock::now() >= rs_due_)
        rs_ = rs_target_;
    // Steps count only in the order RS low, high, low. Entering boot with R1 high gives step 1 at
    // the next poll, R1 low then raises RS for step 2, and R1 high lowers it for step 3.
    if (!answered_ && rs_ == rs_target_) {
        answered_ = true;
        if (phase_ == Phase::Booting && rs_target_ == (handshake_ % 2 == 1 ? 1 : 0))
            handshake_++;
    }
    return rs_;
}

void Dsp::write(Control reg, uint8_t value)
{
    uint8_t &r = regs_[static_cast<int>(reg)];
    const uint8_t old = r;
    r = value & 1;
    // Only a change of level acts; rewriting the same value neither restarts a boot nor rearms the
    // delay.
    if (!present_ || r == old)
        return;
    const bool boot_mode = regs_[static_cast<int>(Control::R4)] && regs_[static_cast<int>(Control::R3)];
    switch (reg) {
    case Control::R3:
    case Control::R4:
        if (boot_mode && phase_ != Phase::Running) {
            if (pll_locked && !pll_locked())
                violation("boot enabled with the DSP PLL unlocked");
            phase_ = Phase::Booting;
            handshake_ = 0;
            stalled_ = stalled_boots > 0;
            if (stalled_ && stalled_boots != kAlways)
                stalled_boots--;
            rs_target_ = regs_[static_cast<int>(Control::R1)] ? 0 : 1;
            rs_due_ = Clock::now() + step_;
            answered_ = false;
        } else if (reg == Control::R4 && !r && regs_[static_cast<int>(Control::R2)] && phase_ == Phase::Booting) {
            // Out of boot mode with the run bit set: the handshake decides whether it runs.
            if (handshake_ >= 3)
                start_running();
            else
                violation("released after " + std::to_string(handshake_) + " of the 3 boot handshake steps: not running");
        }
        break;
    case Control::R1:
        if (phase_ == Phase::Booting && boot_mode) {
            if (!answered_ && Clock::now() < rs_due_)
                violation("boot step changed before the DSP could answer the last one");
            // A stalled DSP ignores R1 falling, so RS stays low and a boot entered with R1 high
            // stays at step 1.
            if (!stalled_ || r)
                rs_target_ = r ? 0 : 1;
            rs_due_ = Clock::now() + step_;
            answered_ = false;
        }
        break;
    case Control::R2:
        if (!r && phase_ == Phase::Running)
            phase_ = Phase::Stopped;
        break;
    }
    if (!regs_[0] && !regs_[1] && !regs_[2] && !regs_[3])
        phase_ = Phase::Stopped;
}

void Dsp::start_running()
{
    phase_ = Phase::Running;
    boots_++;
    // Its configuration report, as a DSP sends it once it runs: version first, the rest as set up.
    std::vector<uint8_t> config(kConfigSize, 0);
    config[0] = version;
    fifo_.push_frame(kTypeConfig, config);
}

// The rs value can lag behind the clock, as this const method does not apply a due change.
nlohmann::json Dsp::state() const
{
    static const char *const phases[] = {"stopped", "booting", "running"};
    return {{"present", present_},
            {"phase", phases[static_cast<int>(phase_)]},
            {"r1", regs_[0]},
            {"r2", regs_[1]},
            {"r3", regs_[2]},
            {"r4", regs_[3]},
            {"rs", rs_},
            {"rs_next", rs_target_},  // what RS turns to once the DSP answers
            {"handshake_steps", handshake_},
            {"boots", boots_},
            {"version", version},
            {"stalled_boots", stalled_boots == kAlways ? nlohmann::json("always") : nlohmann::json(stalled_boots)},
            {"fifo", fifo_.state()}};
}

}  // namespace vboard
