/*
 * Byte-level model of the SX127x register interface. A frame starts with select(), its first byte
 * sets direction and address, and the following bytes read or write successive registers; this
 * state survives between exchange() calls, so one frame may arrive in pieces. The interrupt flags
 * and the RSSI are computed on reading.
 */
#include "sx127x_chip.h"

namespace vboard {

void Sx127xChip::set_type(Type type)
{
    type_ = type;
    reset_registers();
}

void Sx127xChip::reset_registers()
{
    for (auto &r : regs_)
        r = 0;
    regs_[kOpMode] = 0x01; /* standby */
    regs_[kVersion] = type_ == Type::SX1272 ? 0x22 : 0x12;
}

bool Sx127xChip::in_reset() const
{
    return type_ == Type::SX1272 ? line_ : !line_;
}

void Sx127xChip::set_reset_line(bool level)
{
    const bool was_held = in_reset();
    line_ = level;
    if (was_held && !in_reset())
        reset_registers();
}

// One step is 32 MHz / 2^19, about 61 Hz: bytes D9 00 00 give 868000000. The product needs 64
// bits, as a 24-bit word times 32000000 overflows 32.
uint32_t Sx127xChip::frf_hz() const
{
    const uint64_t frf = (uint64_t)regs_[kFrf] << 16 | (uint64_t)regs_[kFrf + 1] << 8 | regs_[kFrf + 2];
    return static_cast<uint32_t>(frf * 32000000u >> 19);
}

uint8_t Sx127xChip::read(uint8_t address) const
{
    if (address == kIrqFlags1) {
        uint8_t flags = 0x80; /* mode ready */
        if (mode() == 5 && !never_ready)
            flags |= 0x40;
        return flags;
    }
    if (address == kRssiValue && rssi_value)
        return rssi_value(frf_hz());
    return regs_[address];
}

void Sx127xChip::exchange(const uint8_t *tx, uint8_t *rx, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        const uint8_t in = tx ? tx[i] : 0;
        uint8_t out = 0;
        if (!have_address_) {
            have_address_ = true;
            write_ = in & 0x80;
            address_ = in & 0x7F;
        } else {
            if (in_reset()) {
                /* A chip held in reset drives nothing and takes nothing. */
            } else if (write_) {
                if (address_ != kVersion && address_ != kIrqFlags1)
                    regs_[address_] = in;
            } else {
                out = read(address_);
            }
            // Advances even in reset or past an ignored write, so later bytes keep their places;
            // 0x7F wraps to 0.
            address_ = (address_ + 1) & 0x7F;
        }
        if (rx)
            rx[i] = out;
    }
}

}  // namespace vboard
