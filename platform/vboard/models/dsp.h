/*
 * The DSPs of a multi-slot radio board and the message FIFOs they and the FPGA fill.
 *
 * A DSP boots through a handshake on four control registers of the FPGA (R1..R4) and answers on a
 * status register (RS): with R4 (boot mode) and R3 (boot enable) set and the DSP PLL locked, RS
 * follows the inverse of R1 one step time after each change; the host steps R1 1, 0, 1, waiting
 * for each answer, then sets R2 (run), clears R1 and R4, and the DSP runs and reports its
 * configuration in its FIFO. Clearing the four registers stops it.
 *
 * A MessageFifo holds bytes as the FPGA delivers them: frames BF A1, type, 16-bit big-endian
 * length, payload, and two check bytes (the sum of the payload bytes, and the sum of those
 * running sums, both modulo 256).
 */
#ifndef VBOARD_MODELS_DSP_H
#define VBOARD_MODELS_DSP_H

#include <stdint.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vboard {

class MessageFifo {
public:
    static constexpr size_t kCapacity = 16384;

    // One framed message; false (nothing queued) when it does not fit.
    bool push_frame(uint8_t type, const std::vector<uint8_t> &payload);
    // Bytes as they are, for framing that is wrong on purpose.
    bool push_raw(const std::vector<uint8_t> &bytes);
    uint16_t count() const { return static_cast<uint16_t>(bytes_.size() > 0xFFFF ? 0xFFFF : bytes_.size()); }
    // The next byte, or 0 (and false) when the FIFO is empty.
    bool pop(uint8_t &byte);
    void clear() { bytes_.clear(); }
    nlohmann::json state() const;

    static void checksum(const std::vector<uint8_t> &payload, uint8_t &s1, uint8_t &s2);

private:
    std::deque<uint8_t> bytes_;
    uint64_t pushed_ = 0, popped_ = 0, dropped_ = 0;
};

class Dsp {
public:
    enum class Control { R1, R2, R3, R4 };
    enum class Phase { Stopped, Booting, Running };

    Dsp(unsigned index, bool present, std::chrono::microseconds step);

    std::function<void(const std::string &)> on_violation;
    // The DSP PLL's lock, as the FPGA sees it.
    std::function<bool()> pll_locked;

    void write(Control reg, uint8_t value);
    uint8_t read(Control reg) const;
    uint8_t status();
    void reset();
    Phase phase() const { return phase_; }
    MessageFifo &fifo() { return fifo_; }

    // Knob: RS never answers 1 in the next `stalled_boots` boot attempts (kAlways: in none).
    static constexpr unsigned kAlways = ~0u;
    unsigned stalled_boots = 0;
    uint8_t version = 5;       // what its CONFIG message reports

    nlohmann::json state() const;

private:
    void start_running();
    void violation(const std::string &text)
    {
        if (on_violation)
            on_violation("DSP" + std::to_string(index_) + ": " + text);
    }

    using Clock = std::chrono::steady_clock;
    unsigned index_;
    bool present_;
    std::chrono::microseconds step_;
    uint8_t regs_[4] = {0, 0, 0, 0};
    Phase phase_ = Phase::Stopped;
    uint8_t rs_ = 0;            // what RS reads now
    uint8_t rs_target_ = 0;     // what it will read once the step time is over
    Clock::time_point rs_due_;
    bool answered_ = true;      // the host saw the answer to its last step
    unsigned handshake_ = 0;    // R1 steps answered since the boot enable
    unsigned boots_ = 0;
    bool stalled_ = false;      // this boot attempt never gets its answer
    MessageFifo fifo_;
};

}  // namespace vboard

#endif
