/*
 * The SX127x sniffer as a part of the virtual board: target 3 of the FPGA's multiplexer, its
 * reset line driven by FPGA register 3 bit 1.
 */
#ifndef VBOARD_MODELS_SX127X_H
#define VBOARD_MODELS_SX127X_H

#include "model.h"
#include "sx127x_chip.h"

namespace vboard {

class Sx127x : public Model, public SpiSlave {
public:
    explicit Sx127x(Board &board) : Model(board) {}

    std::string name() const override { return "sx127x"; }
    nlohmann::json state() const override;
    bool fault(const std::string &knob, const std::string &value) override;
    void power_on() override;

    void select() override { chip_.select(); }
    void exchange(const uint8_t *tx, uint8_t *rx, size_t len, const SpiWire &wire) override;

    void set_reset_line(bool level) { chip_.set_reset_line(level); }
    Sx127xChip &chip() { return chip_; }

private:
    Sx127xChip chip_;
};

}  // namespace vboard

#endif
