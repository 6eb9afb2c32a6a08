/*
 * SX1255 / SX1257 radio behind the SX1301's radio SPI bridge. The PLLs lock only when the radio
 * is powered, out of reset, its mode enables the path, and the programmed frequency word decodes
 * into the radio's band: a wrong frequency word therefore fails the lock as it would on a board.
 */
#ifndef VBOARD_SX125X_CHIP_H
#define VBOARD_SX125X_CHIP_H

#include <stdint.h>

namespace vboard {

class Sx125xChip {
public:
    enum class Type { SX1255 = 1, SX1257 = 2 };

    /* Register addresses the model gives a meaning to. */
    static constexpr uint8_t kMode = 0x00;     /* bit0 enable, bit1 RX, bit2 TX, bit3 PA driver */
    static constexpr uint8_t kRxFreq = 0x01;   /* 3 bytes: integer, fraction high, fraction low */
    static constexpr uint8_t kTxFreq = 0x04;   /* 3 bytes */
    static constexpr uint8_t kVersion = 0x07;
    static constexpr uint8_t kClkOut = 0x10;   /* bit1 clock output enable */
    static constexpr uint8_t kLock = 0x11;     /* bit1 RX PLL locked, bit0 TX PLL locked */

    explicit Sx125xChip(Type type = Type::SX1257) { set_type(type); }

    void set_type(Type type);
    Type type() const { return type_; }

    /* Knob: the PLLs never lock, whatever is programmed. */
    bool pll_never_locks = false;

    /* Power and reset as the SX1301 drives them. Reset clears the registers. */
    void set_powered(bool on) { powered_ = on; }
    void reset();
    bool accessible() const { return powered_; }

    void write(uint8_t address, uint8_t value);
    uint8_t read(uint8_t address) const;

    uint32_t rx_freq_hz() const { return word_to_hz(kRxFreq); }
    uint32_t tx_freq_hz() const { return word_to_hz(kTxFreq); }
    bool rx_locked() const;
    bool tx_locked() const;
    bool clock_output() const { return regs_[kClkOut] & 0x02; }

private:
    uint32_t word_to_hz(uint8_t first) const;
    bool in_band(uint32_t hz) const;

    Type type_ = Type::SX1257;
    bool powered_ = false;
    uint8_t regs_[128] = {};
};

}  // namespace vboard

#endif
