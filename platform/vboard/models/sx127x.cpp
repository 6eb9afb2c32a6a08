/*
 * Connects the SX127x register model to the board: bus bytes go down to the chip, while its reset
 * line follows a callback on FPGA register writes. Power cycling replaces the chip object but
 * keeps what was configured from outside: its type, fault knob and RSSI source.
 */
#include "sx127x.h"

#include "board.h"
#include "fpga.h"

namespace vboard {

static constexpr uint8_t kFpgaResetAddress = 3;
static constexpr uint8_t kFpgaResetBit = 0x02;

void Sx127x::exchange(const uint8_t *tx, uint8_t *rx, size_t len, const SpiWire &wire)
{
    if (wire.mode != 0) {
        board_.violation("sx127x", "access clocked in SPI mode " + std::to_string(wire.mode) + " (the chip takes mode 0)");
        return;
    }
    chip_.exchange(tx, rx, len);
}

void Sx127x::power_on()
{
    const Sx127xChip::Type type = chip_.type();
    const bool never_ready = chip_.never_ready;
    // The air it listens to outlives the power cycle.
    auto rssi_value = std::move(chip_.rssi_value);
    // The fresh chip also starts with its reset line low, which holds an SX1276 in reset until the
    // line is raised but leaves an SX1272 running.
    chip_ = Sx127xChip(type);
    chip_.never_ready = never_ready;
    chip_.rssi_value = std::move(rssi_value);
}

nlohmann::json Sx127x::state() const
{
    return {{"type", chip_.type() == Sx127xChip::Type::SX1272 ? "sx1272" : "sx1276"},
            {"in_reset", chip_.in_reset()},
            {"mode", chip_.mode()},
            {"rx_continuous", chip_.mode() == 5},
            {"frequency_hz", chip_.frf_hz()},
            {"rx_bandwidth_reg", chip_.reg(Sx127xChip::kRxBw)},
            {"rssi_offset_reg", chip_.reg(0x0E)},
            {"never_ready", chip_.never_ready}};
}

bool Sx127x::fault(const std::string &knob, const std::string &value)
{
    const bool on = value != "off" && value != "0";
    if (knob == "type") {
        if (value != "sx1272" && value != "sx1276")
            return false;
        chip_.set_type(value == "sx1272" ? Sx127xChip::Type::SX1272 : Sx127xChip::Type::SX1276);
        return true;
    }
    if (knob == "never_ready") {
        chip_.never_ready = on;
        return true;
    }
    return false;
}

namespace {

void create(Board &board)
{
    auto part = std::make_unique<Sx127x>(board);
    Sx127x *raw = part.get();
    if (auto *fpga = dynamic_cast<Fpga *>(board.model("fpga"))) {
        // The callback keeps a plain pointer, which stays valid across power_on() because only the
        // chip inside is replaced. The FPGA model must already be registered here, or no reset
        // line is connected.
        fpga->on_register_write([raw](uint8_t address, uint8_t value) {
            if (address == kFpgaResetAddress)
                raw->set_reset_line(value & kFpgaResetBit);
        });
    }
    board.add_model(std::move(part));
}

}  // namespace

VBOARD_MODEL("sx127x", create);

}  // namespace vboard
