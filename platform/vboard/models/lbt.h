/*
 * The listen-before-talk engine of the FPGA's LBT designs (lbt-863, lbt-915), which senses each
 * configured channel with the SX127x and time-stamps the last moment it found the channel free.
 *
 * Registers (FPGA target 1): address 3 bit 0 starts the engine; 17 selects the channel whose
 * timestamp 14..15 reads (16 bits, least significant byte first, latched when 14 is read); 18..25
 * hold each channel's offset from the design's start frequency (915 or 863 MHz) in 100 kHz;
 * 28 bit i makes channel i scan 5000 us instead of 128 us; 30 is the RSSI target (-2 x dBm).
 *
 * Once started, each channel is sensed continuously: it is found free when the air on its
 * frequency (the RSSI the SX127x reads there, see models/air.cpp) has stayed below the RSSI target
 * for its whole scan time; at or above the target it is busy. The timestamp holds the counter of
 * the SX1301 at the last moment the channel was found free, as bits 12..22 of the counter in
 * 256 us units (counter & 0x7FF000) >> 8; 0 until the channel is first found free. A busy
 * channel's timestamp goes stale.
 *
 * The engine drives the SX127x itself: it needs the chip out of reset and receiving
 * continuously when started, and the host must leave the chip alone while it runs.
 */
#ifndef VBOARD_MODELS_LBT_H
#define VBOARD_MODELS_LBT_H

#include <cstdint>

#include "model.h"

namespace vboard {

class Fpga;

class Lbt : public Model {
public:
    static constexpr unsigned kChannels = 8;
    static constexpr uint32_t kStepHz = 100000;
    static constexpr uint32_t kTimestampMask = 0x7FF000;

    Lbt(Board &board, Fpga &fpga) : Model(board), fpga_(fpga) {}

    std::string name() const override { return "lbt"; }
    nlohmann::json state() const override;
    void power_on() override;

    // Brings every channel's observation up to now; the air calls it around each change so that
    // a channel's timestamp follows the moment the change happened.
    void sense() const;

    // The FPGA's hooks.
    bool read_register(uint8_t address, uint8_t &value);
    void register_written(uint8_t address, uint8_t value);
    void frame_opened(unsigned target);

private:
    struct Channel {
        bool free = false;        // below the target at the last observation
        uint32_t free_since = 0;  // counter when it went below the target
        bool found = false;       // found free at least once since the start
        uint32_t last_free = 0;   // counter when last found free
    };

    bool running() const;
    uint32_t start_hz() const;
    uint32_t channel_hz(unsigned i) const;
    unsigned scan_us(unsigned i) const;
    uint8_t target() const;
    uint8_t air(unsigned i) const;  // -2 x dBm, as the SX127x reads it
    bool receiving() const;
    uint32_t counter() const;
    uint16_t timestamp(unsigned i) const;
    void start();

    Fpga &fpga_;
    uint64_t design_ = 0;  // the design the engine was started in (0: never started)
    bool started_ = false;
    mutable Channel channels_[kChannels];
    mutable bool deaf_reported_ = false;
    uint16_t latch_ = 0;
    uint64_t starts_ = 0, timestamp_reads_ = 0;
};

}  // namespace vboard

#endif
