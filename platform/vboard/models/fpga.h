/*
 * The board's FPGA (an iCE40): blank after power-up, configured over its SPI
 * slave port, then an SPI multiplexer in front of its own registers (target 1),
 * the 93LC46B EEPROM (target 2) and the SX127x (target 3).
 *
 * Configuration as the chip does it: CRESET low clears the design and CDONE;
 * CRESET rising while the chip select is low selects the SPI slave port (high
 * makes it look for a configuration flash, which this board has not: it stays
 * blank); the
 * bitstream must start at least 800 us later, in SPI mode 3, with its sync word;
 * CDONE rises only after one whole image this board knows (its descriptor and
 * CRC check out) plus at least 49 more clocks. Anything else leaves CDONE low.
 *
 * Once configured, every chip-select frame starts with the multiplexer header
 * (the target number, SPI mode 0); the rest of the frame goes to that target.
 * Targets 2 and 3 are the models named "eeprom" and "sx127x", found when a
 * frame selects them, so they can live in their own sources.
 */
#ifndef VBOARD_MODELS_FPGA_H
#define VBOARD_MODELS_FPGA_H

#include "fw_descriptor.h"
#include "model.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vboard {

class Fpga : public Model, public SpiSlave {
public:
    static constexpr uint64_t kClearTimeUs = 800;
    // A program's line write reaches the board before its write(2) returns, so the
    // gap measured here is never shorter than the wait the program made.
    static constexpr unsigned kStartupClocks = 49;

    Fpga(Board &board, int cs_gpio);

    std::string name() const override { return "fpga"; }
    void gpio_changed(int pin, int level) override;
    nlohmann::json state() const override;
    bool command(const std::vector<std::string> &words, std::string &reply) override;
    bool fault(const std::string &knob, const std::string &value) override;
    void power_on() override;

    void select() override;
    void deselect() override;
    void exchange(const uint8_t *tx, uint8_t *rx, size_t len, const SpiWire &wire) override;

    bool configured() const { return stage_ == Stage::Done; }
    uint8_t reg(uint8_t address) const { return regs_[address & 0x7F]; }
    void set_reg(uint8_t address, uint8_t value) { regs_[address & 0x7F] = value; }
    // Later parts (the LBT engine, the SX127x reset line) watch register writes.
    void on_register_write(std::function<void(uint8_t address, uint8_t value)> listener);
    // A part of the design that computes a read-only register answers its reads (true: `value`
    // is what the host reads).
    void on_register_read(std::function<bool(uint8_t address, uint8_t &value)> source);
    // A multiplexer frame opens to a target (1 registers, 2 EEPROM, 3 SX127x).
    void on_frame(std::function<void(unsigned target)> listener);
    // The loaded design: counts every clear and every configuration, so that a part can tell
    // whether what it set up still runs.
    uint64_t design() const { return design_; }
    uint8_t features() const { return configured() ? image_desc_.features : 0; }
    uint8_t lbt_code() const { return image_desc_.lbt_code; }
    const char *image_name() const;

private:
    enum class Stage { Blank, Reset, WaitSync, Loading, Startup, Done, Failed };
    static const char *stage_name(Stage s);

    void reset_design();
    void fail(const std::string &why);
    void config_bytes(const uint8_t *tx, size_t len, const SpiWire &wire);
    void finish_image();
    void configure_from(const fw_descriptor &d);
    void register_bytes(const uint8_t *tx, uint8_t *rx, size_t len, const SpiWire &wire);
    uint8_t register_read(uint8_t address);
    void register_write(uint8_t address, uint8_t value);
    SpiSlave *target_slave(unsigned target);

    int cs_gpio_;
    Stage stage_ = Stage::Blank;
    uint64_t creset_rise_us_ = 0;
    std::vector<uint8_t> image_;
    uint32_t sync_window_ = 0;
    uint64_t startup_clocks_ = 0;
    bool stream_bad_ = false;
    std::string stream_error_;
    fw_descriptor image_desc_ = {};
    uint8_t regs_[128] = {};

    // multiplexer frame
    bool in_frame_ = false;
    int frame_target_ = -1;  // -1: header not received yet, 0: frame ignored
    SpiSlave *frame_slave_ = nullptr;
    bool reg_have_command_ = false;
    bool reg_write_ = false;
    uint8_t reg_address_ = 0;

    bool fault_corrupt_ = false;
    bool fault_cdone_stuck_low_ = false;
    uint64_t configurations_ = 0, failed_configurations_ = 0, frames_ = 0, register_reads_ = 0,
             register_writes_ = 0;
    std::string last_failure_;
    std::vector<std::function<void(uint8_t, uint8_t)>> listeners_;
    std::vector<std::function<bool(uint8_t, uint8_t &)>> read_sources_;
    std::vector<std::function<void(unsigned)>> frame_listeners_;
    uint64_t design_ = 0;
};

}  // namespace vboard

#endif
