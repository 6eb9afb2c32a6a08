/*
 * The SX1301 concentrator as a part of the virtual board: the chip on /dev/spidev0.0 with its
 * microcontrollers and its two SX125x radios, powered through the board's radio enable line.
 *
 * Its state shows the TX engine ("tx": free, scheduled or emitting) and counts the TX status
 * register reads by what they answered ("tx_status_reads"), so that a test can tell the host
 * asked while a packet was on air.
 *
 * Fault knobs ("vboardctl fault sx1301.<knob> <value>"):
 *   counter_start N, counter_ppm X           the microsecond counter
 *   calibration_version N, agc_version N, arbiter_version N   version a firmware reports (-1: its own)
 *   corrupt_load_arbiter on|off, corrupt_load_agc on|off      program loads arrive corrupted
 *   radioR_type sx1255|sx1257, radioR_pll_never_locks on|off  (R = 0 or 1)
 *   radioR_rx_image_rejection N, radioR_rx_image_amplitude N, radioR_rx_image_phase N
 *   radioR_tx_dc_rejection N, radioR_tx_dc_i N, radioR_tx_dc_q N
 */
#ifndef VBOARD_MODELS_SX1301_H
#define VBOARD_MODELS_SX1301_H

#include <memory>

#include "model.h"
#include "sx1301_chip.h"

namespace vboard {

class Sx1301 : public Model, public SpiSlave {
public:
    explicit Sx1301(Board &board);

    std::string name() const override { return "sx1301"; }
    void gpio_changed(int pin, int level) override;
    nlohmann::json state() const override;
    bool fault(const std::string &knob, const std::string &value) override;
    /* "sx1301 peek PAGE ADDRESS": the byte the chip holds (PAGE -1: a common address).
     * "sx1301 rx-raw STATUS PAYLOAD_HEX METADATA_HEX": one packet into the RX FIFO as the
     * demodulators would leave it (16 bytes of metadata; "-" for an empty payload). */
    bool command(const std::vector<std::string> &words, std::string &reply) override;
    void power_on() override;

    void select() override { chip_->select(); }
    void deselect() override { chip_->deselect(); }
    void exchange(const uint8_t *tx, uint8_t *rx, size_t len, const SpiWire &wire) override;

    Sx1301Chip &chip() { return *chip_; }

private:
    void build();

    std::unique_ptr<Sx1301Chip> chip_;
    Sx125xChip::Type radio_type_[2] = {Sx125xChip::Type::SX1257, Sx125xChip::Type::SX1257};
    bool pll_never_locks_[2] = {false, false};
};

}  // namespace vboard

#endif
