/*
 * Models the register file of an SX1255 or SX1257 radio, with the lock status computed instead of
 * stored. Writes only change registers; a read of kLock works out both PLL states afresh from
 * power, mode bits and the decoded frequency word. Changing the type clears everything programmed,
 * so select it before writing registers.
 */
#include "sx125x_chip.h"

namespace vboard {

/* Version register values of the two chips as this board reports them. */
static constexpr uint8_t kVersionSx1255 = 0x11;
static constexpr uint8_t kVersionSx1257 = 0x21;

void Sx125xChip::set_type(Type type)
{
    type_ = type;
    reset();
}

void Sx125xChip::reset()
{
    for (auto &r : regs_)
        r = 0;
    regs_[kVersion] = type_ == Type::SX1255 ? kVersionSx1255 : kVersionSx1257;
}

void Sx125xChip::write(uint8_t address, uint8_t value)
{
    if (address >= sizeof regs_ || address == kVersion || address == kLock)
        return;
    regs_[address] = value;
}

uint8_t Sx125xChip::read(uint8_t address) const
{
    if (address >= sizeof regs_)
        return 0;
    if (address == kLock)
        return static_cast<uint8_t>((rx_locked() ? 0x02 : 0) | (tx_locked() ? 0x01 : 0));
    return regs_[address];
}

// The same word means different carriers on the two chips: bytes D9 00 00 give 217 x 4 MHz = 868
// MHz on the SX1257 but 217 x 2 MHz = 434 MHz on the SX1255.
uint32_t Sx125xChip::word_to_hz(uint8_t first) const
{
    /* Integer part in units of the reference step, 16-bit fraction of that step. */
    const uint64_t step = type_ == Type::SX1255 ? 2000000u : 4000000u;
    const uint64_t frac = (uint64_t)regs_[first + 1] << 8 | regs_[first + 2];
    return static_cast<uint32_t>(regs_[first] * step + frac * step / 65536);
}

bool Sx125xChip::in_band(uint32_t hz) const
{
    if (type_ == Type::SX1255)
        return hz >= 400000000u && hz <= 510000000u;
    return hz >= 862000000u && hz <= 1020000000u;
}

bool Sx125xChip::rx_locked() const
{
    const uint8_t mode = regs_[kMode];
    return powered_ && !pll_never_locks && (mode & 0x03) == 0x03 && in_band(rx_freq_hz());
}

bool Sx125xChip::tx_locked() const
{
    const uint8_t mode = regs_[kMode];
    return powered_ && !pll_never_locks && (mode & 0x05) == 0x05 && in_band(tx_freq_hz());
}

}  // namespace vboard
