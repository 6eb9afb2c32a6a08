/*
 * Puts the SX1301 chip model on the board's SPI bus and translates between it and the board's test
 * interface. SPI bytes, the radio-enable GPIO and injected packets go down to the chip; violations
 * and the state report come back up. The chip object is rebuilt at power-on, so settings that must
 * outlast it are carried over: knobs are copied from the old chip, while radio types and PLL
 * faults are held in this class.
 */
#include "sx1301.h"

#include <stdlib.h>

#include "board.h"

namespace vboard {

Sx1301::Sx1301(Board &board) : Model(board)
{
    build();
}

void Sx1301::build()
{
    Sx1301Chip::Knobs knobs;
    // On the first call there is no old chip and the knobs keep their defaults. Later they must be
    // read before the assignment below destroys the old chip; whatever else it held is dropped
    // with it.
    if (chip_)
        knobs = chip_->knobs();
    chip_ = std::make_unique<Sx1301Chip>();
    chip_->set_knobs(knobs);
    for (int r = 0; r < 2; r++) {
        chip_->set_radio_type(r, radio_type_[r]);
        chip_->set_radio_pll_never_locks(r, pll_never_locks_[r]);
    }
    chip_->on_violation = [this](const std::string &text) { board_.violation("sx1301", text); };
    // A new chip has not been told the pin's state, so the present level is read here;
    // gpio_changed() then follows later changes.
    chip_->set_radio_power(board_.gpio_level(Board::kGpioRadioEnable) == 1);
}

void Sx1301::power_on()
{
    build();
}

void Sx1301::gpio_changed(int pin, int level)
{
    if (pin == Board::kGpioRadioEnable)
        chip_->set_radio_power(level == 1);
}

void Sx1301::exchange(const uint8_t *tx, uint8_t *rx, size_t len, const SpiWire &wire)
{
    if (wire.mode != 0 || wire.lsb_first || wire.bits != 8) {
        board_.violation("sx1301", "access clocked in SPI mode " + std::to_string(wire.mode) +
                                       (wire.lsb_first ? " LSB first" : "") + " with " + std::to_string(wire.bits) +
                                       "-bit words (the chip takes mode 0, MSB first, 8 bits): ignored");
        return;
    }
    chip_->exchange(tx, rx, len);
}

static const char *firmware_name(McuFirmware f)
{
    switch (f) {
    case McuFirmware::None: return "none";
    case McuFirmware::Calibration: return "calibration";
    case McuFirmware::Arbiter: return "arbiter";
    case McuFirmware::Agc: return "agc";
    default: return "invalid";
    }
}

static const char *phase_name(Sx1301Chip::AgcPhase p)
{
    switch (p) {
    case Sx1301Chip::AgcPhase::Stopped: return "stopped";
    case Sx1301Chip::AgcPhase::Gains: return "gains";
    case Sx1301Chip::AgcPhase::Command3: return "command3";
    case Sx1301Chip::AgcPhase::Command0: return "command0";
    case Sx1301Chip::AgcPhase::RadioSelect: return "radio_select";
    case Sx1301Chip::AgcPhase::Running: return "running";
    default: return "failed";
    }
}

static const char *tx_state_name(Sx1301Chip::TxState s)
{
    switch (s) {
    case Sx1301Chip::TxState::Scheduled: return "scheduled";
    case Sx1301Chip::TxState::Emitting: return "emitting";
    default: return "free";
    }
}

nlohmann::json Sx1301::state() const
{
    // The report is taken once and most values below come from it; the radio type comes from this
    // class, and the counter and TX state are asked of the chip directly.
    const Sx1301Chip::Report r = chip_->report();
    nlohmann::json radios = nlohmann::json::array();
    for (int i = 0; i < 2; i++) {
        radios.push_back({{"type", radio_type_[i] == Sx125xChip::Type::SX1255 ? "sx1255" : "sx1257"},
                          {"rx_freq_hz", r.radio_rx_freq[i]},
                          {"rx_locked", r.radio_locked_rx[i]},
                          {"clock_output", r.radio_clock_output[i]},
                          {"rx_image_measurements", r.rx_image_measurements[i]},
                          {"tx_dc_measurements", r.tx_dc_measurements[i]}});
    }
    nlohmann::json gains = nlohmann::json::array();
    // A gain byte packs three fields, 2, 2 and 4 bits wide from the top: 0xB7 gives pa_gain 2,
    // dac_gain 3 and mix_gain 7.
    for (uint8_t g : r.agc_gains)
        gains.push_back({{"pa_gain", g >> 6}, {"dac_gain", (g >> 4) & 3}, {"mix_gain", g & 15}});
    return {{"arbiter", {{"firmware", firmware_name(r.arbiter)}, {"running", r.arbiter_running}}},
            {"agc",
             {{"firmware", firmware_name(r.agc)},
              {"running", r.agc_running},
              {"phase", phase_name(r.agc_phase)},
              {"gains", gains},
              {"radio_select", r.radio_select}}},
            {"radios", radios},
            {"counter_us", chip_->counter()},
            {"page", r.page},
            {"soft_resets", r.soft_resets},
            {"page_writes", r.page_writes},
            {"frames", r.frames},
            {"tx_triggers", r.tx_triggers},
            {"tx", tx_state_name(chip_->tx_state())},
            {"tx_status_reads",
             {{"free", r.tx_status_free}, {"scheduled", r.tx_status_scheduled}, {"emitting", r.tx_status_emitting}}}};
}

bool Sx1301::fault(const std::string &knob, const std::string &value)
{
    // Works on a copy of the knobs and hands it back only at the end, so a refused knob changes
    // nothing. A known name whose value fails its condition drops through to the final else and
    // gets the same answer as an unknown name.
    Sx1301Chip::Knobs k = chip_->knobs();
    const bool on = value != "off" && value != "0";
    long n = 0;
    const bool numeric = parse_long(value, n);
    if (knob == "counter_start" && numeric) {
        k.counter_start = (uint32_t)n;
    } else if (knob == "counter_ppm") {
        k.counter_ppm = strtod(value.c_str(), nullptr);
    } else if (knob == "calibration_version" && numeric) {
        k.calibration_version = (int)n;
    } else if (knob == "agc_version" && numeric) {
        k.agc_version = (int)n;
    } else if (knob == "arbiter_version" && numeric) {
        k.arbiter_version = (int)n;
    } else if (knob == "trigger_answer_delay_us" && numeric && n >= 0 && n <= 1000000) {
        k.trigger_answer_delay_us = (uint32_t)n;
    } else if (knob == "corrupt_load_arbiter") {
        k.corrupt_load[0] = on;
    } else if (knob == "corrupt_load_agc") {
        k.corrupt_load[1] = on;
    } else if (knob.size() > 7 && knob.compare(0, 5, "radio") == 0 && (knob[5] == '0' || knob[5] == '1') &&
               knob[6] == '_') {
        // The size test above guarantees a non-empty name after the underscore: "radio1_tx_dc_i"
        // gives r = 1 and what = "tx_dc_i".
        const int r = knob[5] - '0';
        const std::string what = knob.substr(7);
        // Type and PLL fault are stored for the next build() and also applied to the live chip.
        // They are not kept in the knobs copy, so these branches return without set_knobs().
        if (what == "type") {
            if (value != "sx1255" && value != "sx1257")
                return false;
            radio_type_[r] = value == "sx1255" ? Sx125xChip::Type::SX1255 : Sx125xChip::Type::SX1257;
            chip_->set_radio_type(r, radio_type_[r]);
            return true;
        }
        if (what == "pll_never_locks") {
            pll_never_locks_[r] = on;
            chip_->set_radio_pll_never_locks(r, on);
            return true;
        }
        if (!numeric)
            return false;
        if (what == "rx_image_rejection")
            k.rx_image[r].rejection_after = (int8_t)n;
        else if (what == "rx_image_amplitude")
            k.rx_image[r].amplitude = (int8_t)n;
        else if (what == "rx_image_phase")
            k.rx_image[r].phase = (int8_t)n;
        else if (what == "tx_dc_rejection")
            k.tx_dc[r].rejection = (uint8_t)n;
        else if (what == "tx_dc_i")
            k.tx_dc[r].offset_i = (int8_t)n;
        else if (what == "tx_dc_q")
            k.tx_dc[r].offset_q = (int8_t)n;
        else
            return false;
    } else {
        return false;
    }
    chip_->set_knobs(k);
    return true;
}

// Returning false means that the words match no command here. A well-formed rx-raw with wrong
// sizes still returns true, because the error text is then its reply.
bool Sx1301::command(const std::vector<std::string> &words, std::string &reply)
{
    long page = 0, address = 0;
    if (words.size() == 3 && words[0] == "peek" && parse_long(words[1], page) && parse_long(words[2], address) &&
        page >= -1 && page <= 3 && address >= 0 && address <= 127) {
        reply = std::to_string(chip_->peek((int)page, (uint8_t)address));
        return true;
    }
    long status = 0;
    std::vector<uint8_t> payload, metadata;
    if (words.size() == 4 && words[0] == "rx-raw" && parse_long(words[1], status) &&
        (words[2] == "-" || parse_hex(words[2], payload)) && parse_hex(words[3], metadata)) {
        // push_rx() receives the metadata as a bare pointer with no length, so the exact size must
        // be established here.
        if (payload.size() > 255 || metadata.size() != 16) {
            reply = "error: a payload of at most 255 bytes and 16 bytes of metadata";
            return true;
        }
        chip_->push_rx(payload, metadata.data(), (uint8_t)status);
        reply = "ok";
        return true;
    }
    return false;
}

namespace {

void create(Board &board)
{
    auto part = std::make_unique<Sx1301>(board);
    // The bus gets the raw pointer before the move, since part.get() is null afterwards; it refers
    // to the same object that is then handed to the board.
    board.bus("/dev/spidev0.0")->attach(part.get());
    board.add_model(std::move(part));
}

}  // namespace

VBOARD_MODEL("sx1301", create);

}  // namespace vboard
