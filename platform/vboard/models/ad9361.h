/*
 * The AD9361 transceiver of a multi-slot radio board (type 1), as the board's FPGA bridge reaches
 * it: a 1024-byte register file addressed by the 10 low bits of a 16-bit command word (bit 15 set
 * for a write), with the behaviours the board's bring-up checks: identity, soft reset, the
 * baseband PLL, the state machine (sleep, ALERT, FDD under the FPGA's pin control), the charge-pump
 * calibrations and the two synthesizers' locks, the baseband filter tunes, the AGC gain table and
 * the two FIR filters with their read-back, and the two DC-offset calibrations.
 *
 * The addresses and bits it acts on are its own map (ad9361_regs in the .cpp, listed in
 * platform/vboard/README.md); every other address is a plain byte. Each check has a knob that
 * makes it fail (see Knobs).
 */
#ifndef VBOARD_MODELS_AD9361_H
#define VBOARD_MODELS_AD9361_H

#include <stdint.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vboard {

class Ad9361 {
public:
    struct Knobs {
        uint8_t product_id = 10;
        bool bbpll_never_locks = false;
        bool alert_never = false;      // the state machine stays out of ALERT
        bool fdd_never = false;        // ... and out of FDD
        bool cp_cal_fails = false;     // charge-pump calibrations never report done
        bool rx_pll_never_locks = false;
        bool tx_pll_never_locks = false;
        bool rx_bb_tune_stuck = false; // the tune start bit never clears
        bool tx_bb_tune_stuck = false;
        uint8_t gain_table_corrupt = 0; // receive tables (bit 0 table 1, bit 1 table 2) reading back one bit off
        uint8_t rx_fir_corrupt = 0;     // receive FIRs (bit 0 FIR 1, bit 1 FIR 2) reading back one tap off
        uint8_t tx_fir_corrupt = 0;
        bool bb_dc_cal_stuck = false;
        bool rf_dc_cal_stuck = false;
        // What the receive baseband filter tune measures (read-only results once tuned).
        uint8_t rx_bb_result_a = 2, rx_bb_result_b = 16, rx_bb_result_c = 5;
    };

    Ad9361();
    // Power-on and soft reset: everything but the knobs starts afresh.
    void reset();

    // Told about every access the transceiver would not accept.
    std::function<void(const std::string &)> on_violation;

    // One SPI transaction from the FPGA bridge: `len` bytes out, as many in.
    void transaction(const uint8_t *tx, uint8_t *rx, size_t len);
    // The FPGA's ENABLE/TXNRX pins: in pin control the state machine moves between ALERT and FDD.
    void set_pin_enable(bool enable);

    Knobs &knobs() { return knobs_; }
    bool fault(const std::string &knob, const std::string &value);
    nlohmann::json state() const;
    uint8_t peek(uint16_t address) const { return regs_[address & 0x3FF]; }
    // The receive LO while the receiver runs (synthesizer locked, FDD), else false.
    bool receiving(uint32_t &lo_hz) const;

private:
    using Clock = std::chrono::steady_clock;

    uint8_t read(uint16_t address);
    void write(uint16_t address, uint8_t value);
    uint8_t ensm_state() const;
    bool rx_locked() const;
    bool tx_locked() const;
    double rx_lo_hz() const;
    bool done(Clock::time_point started, std::chrono::microseconds duration) const;
    // "idle", "running", "done" or, when a knob holds it and its time is over, "stuck".
    std::string progress(bool running, bool ever, Clock::time_point started, std::chrono::microseconds duration,
                         bool held) const;
    void violation(const std::string &text)
    {
        if (on_violation)
            on_violation(text);
    }

    Knobs knobs_;
    std::array<uint8_t, 1024> regs_{};
    bool bbpll_started_ = false;      // a start pulse since reset
    bool alert_requested_ = false;
    bool pin_enable_ = false;
    bool rx_cp_done_ = false, tx_cp_done_ = false;
    bool rx_bb_tuned_ = false;
    Clock::time_point rx_bb_tune_at_, tx_bb_tune_at_, bb_dc_at_, rf_dc_at_;
    bool rx_bb_tuning_ = false, tx_bb_tuning_ = false, bb_dc_running_ = false, rf_dc_running_ = false;
    bool tx_bb_tuned_ = false, bb_dc_done_ = false, rf_dc_done_ = false;
    // Gain table rows (3 bytes each) of receive tables 1 and 2; FIR taps of receive FIRs 1, 2 and
    // transmit FIRs 1, 2.
    std::array<std::array<std::array<uint8_t, 3>, 128>, 2> gain_rows_{};
    std::array<std::array<uint16_t, 128>, 2> rx_taps_{}, tx_taps_{};
    unsigned gain_writes_ = 0, rx_tap_writes_ = 0, tx_tap_writes_ = 0, resets_ = 0, transactions_ = 0;
    unsigned calibrations_ = 0;
};

}  // namespace vboard

#endif
