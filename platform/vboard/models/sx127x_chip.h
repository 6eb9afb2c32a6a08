/*
 * SX1272 / SX1276 sniffer behind the FPGA's SPI multiplexer (target 3). The two chips differ in
 * their version register and in the polarity of their reset line: the SX1272 is held in reset
 * while the line is high, the SX1276 while it is low. A chip held in reset answers zeros.
 */
#ifndef VBOARD_SX127X_CHIP_H
#define VBOARD_SX127X_CHIP_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

namespace vboard {

class Sx127xChip {
public:
    enum class Type { SX1272 = 3, SX1276 = 4 };

    static constexpr uint8_t kOpMode = 0x01;   /* bits 0-2 mode, 5 = receive continuous */
    static constexpr uint8_t kFrf = 0x06;      /* 3 bytes, most significant first */
    static constexpr uint8_t kRssiValue = 0x11;
    static constexpr uint8_t kRxBw = 0x12;
    static constexpr uint8_t kIrqFlags1 = 0x3E; /* bit7 mode ready, bit6 RX ready */
    static constexpr uint8_t kVersion = 0x42;

    explicit Sx127xChip(Type type = Type::SX1272) { set_type(type); }

    void set_type(Type type);
    Type type() const { return type_; }

    /* Knob: the chip never reports RX ready. */
    bool never_ready = false;

    /* The FPGA's reset line; a release after a hold resets the registers. */
    void set_reset_line(bool level);

    /* What the RSSI register (0x11) reads at a carrier frequency: -2 x dBm; unset reads 0. */
    std::function<uint8_t(uint32_t)> rssi_value;
    bool in_reset() const;

    /* A chip-select frame: address byte (bit 7 = write), then data with auto-increment. */
    void select() { have_address_ = false; }
    void exchange(const uint8_t *tx, uint8_t *rx, size_t len);

    uint8_t reg(uint8_t address) const { return regs_[address & 0x7F]; }
    uint8_t mode() const { return regs_[kOpMode] & 0x07; }
    uint32_t frf_hz() const;

private:
    uint8_t read(uint8_t address) const;
    void reset_registers();

    Type type_ = Type::SX1272;
    bool line_ = false;
    bool have_address_ = false;
    bool write_ = false;
    uint8_t address_ = 0;
    uint8_t regs_[128] = {};
};

}  // namespace vboard

#endif
