/*
 * Works out, from the FPGA's registers and the RSSI of the SX127x, when each channel was last
 * free, without a timer of its own. sense() does the work: register writes, timestamp reads, state
 * queries and outside callers run it, and it moves each channel on from what the previous run saw.
 * create() ties the engine to the FPGA through three hooks: writes start and stop it, reads fetch
 * the latched timestamp, and frame openings are watched for the host touching the SX127x.
 */
#include "lbt.h"

#include "board.h"
#include "fpga.h"
#include "sx127x.h"
#include "sx1301.h"

namespace vboard {

namespace {

constexpr uint8_t kAddrControl = 3;  // bit 0: start the engine
constexpr uint8_t kStartBit = 0x01;
constexpr uint8_t kAddrTimestamp = 14;  // and 15
constexpr uint8_t kAddrSelect = 17;
constexpr uint8_t kAddrOffset0 = 18;
constexpr uint8_t kAddrScan5000 = 28;
constexpr uint8_t kAddrTarget = 30;
constexpr uint8_t kFeatureLbt = 0x04;
constexpr uint8_t kSx127xTarget = 3;
constexpr uint8_t kSx127xRxContinuous = 5;

}  // namespace

// A cleared or reloaded FPGA changes design(), which stops the engine without a call here: started
// in design 4, it no longer runs once the count is 5.
bool Lbt::running() const
{
    return started_ && design_ == fpga_.design();
}

uint32_t Lbt::start_hz() const
{
    return fpga_.lbt_code() == 0 ? 915000000u : 863000000u;
}

uint32_t Lbt::channel_hz(unsigned i) const
{
    // Offset 20 in the 915 MHz design gives 915000000 + 20 x 100000 = 917000000 Hz.
    return start_hz() + fpga_.reg(static_cast<uint8_t>(kAddrOffset0 + i)) * kStepHz;
}

unsigned Lbt::scan_us(unsigned i) const
{
    return (fpga_.reg(kAddrScan5000) >> i) & 1 ? 5000 : 128;
}

uint8_t Lbt::target() const
{
    return fpga_.reg(kAddrTarget);
}

uint8_t Lbt::air(unsigned i) const
{
    auto *s = dynamic_cast<Sx127x *>(board_.model("sx127x"));
    // Without a chip or an RSSI source the reading is 0, the strongest there is, so the channel
    // counts as busy whatever the target.
    if (!s || !s->chip().rssi_value)
        return 0;
    return s->chip().rssi_value(channel_hz(i));
}

bool Lbt::receiving() const
{
    auto *s = dynamic_cast<Sx127x *>(board_.model("sx127x"));
    return s && !s->chip().in_reset() && s->chip().mode() == kSx127xRxContinuous && !s->chip().never_ready;
}

uint32_t Lbt::counter() const
{
    auto *c = dynamic_cast<Sx1301 *>(board_.model("sx1301"));
    return c ? c->chip().counter() : 0;
}

uint16_t Lbt::timestamp(unsigned i) const
{
    const Channel &c = channels_[i];
    // Counter 0x123456 keeps 0x123000 and reads 0x1230; the largest value, 0x7FF0, fits the 16
    // bits.
    return c.found ? static_cast<uint16_t>((c.last_free & kTimestampMask) >> 8) : 0;
}

void Lbt::sense() const
{
    if (!running())
        return;
    const uint32_t now = counter();
    const bool hearing = receiving();
    if (!hearing && !deaf_reported_) {
        deaf_reported_ = true;
        board_.violation("lbt", "the SX127x left continuous receive while the LBT engine runs: no channel is "
                                "found free any more");
    }
    for (unsigned i = 0; i < kChannels; i++) {
        Channel &c = channels_[i];
        // At or above the target (-2 x dBm: a smaller reading is a stronger signal) is busy.
        if (!hearing || air(i) <= target()) {
            // found and last_free stay as they are, which is what lets a busy channel's timestamp
            // go stale. With target 160 (-80 dBm), a reading of 160 is busy and 161 is free.
            c.free = false;
            continue;
        }
        if (!c.free) {
            c.free = true;
            c.free_since = now;
        }
        // Unsigned subtraction survives the counter's wrap: from 0xFFFFFFF0 to 0x80 is 144 us,
        // enough for a 128 us scan.
        if (now - c.free_since >= scan_us(i)) {
            c.found = true;
            c.last_free = now;
        }
    }
}

void Lbt::start()
{
    for (auto &c : channels_)
        c = Channel();
    deaf_reported_ = false;
    if (!(fpga_.features() & kFeatureLbt)) {
        board_.violation("lbt", std::string("LBT start written to the ") + fpga_.image_name() +
                                    " design, which has no LBT engine: nothing is sensed");
        started_ = false;
        return;
    }
    started_ = true;
    design_ = fpga_.design();
    starts_++;
    if (!receiving()) {
        // Set before sense() below, which would otherwise report the same deafness a second time.
        deaf_reported_ = true;
        board_.violation("lbt", "LBT started while the SX127x is not receiving continuously (in reset, not set "
                                "up or never ready): no channel is ever found free");
    }
    sense();
}

void Lbt::register_written(uint8_t address, uint8_t value)
{
    // Runs for every address, since offsets, scan times and the target all change what is
    // measured.
    sense();
    if (address != kAddrControl)
        return;
    const bool on = value & kStartBit;
    // Writing the start bit again while running changes nothing, so the timestamps gathered so far
    // are kept.
    if (on && !running())
        start();
    else if (!on && running())
        started_ = false;
}

bool Lbt::read_register(uint8_t address, uint8_t &value)
{
    if (address == kAddrTimestamp) {
        timestamp_reads_++;
        const uint8_t selected = fpga_.reg(kAddrSelect);
        // Cleared first, so that a bad channel select or a stopped engine reads 0 in both bytes;
        // address 15 then serves the latch of the last read of 14.
        latch_ = 0;
        if (selected >= kChannels) {
            board_.violation("lbt", "LBT timestamp read with channel select " + std::to_string(selected) +
                                        ", which names no channel: reads 0");
        } else if (running()) {
            sense();
            latch_ = timestamp(selected);
        }
        value = static_cast<uint8_t>(latch_);
        return true;
    }
    if (address == kAddrTimestamp + 1) {
        value = static_cast<uint8_t>(latch_ >> 8);
        return true;
    }
    return false;
}

void Lbt::frame_opened(unsigned target)
{
    if (target == kSx127xTarget && running())
        board_.violation("lbt", "a frame to the SX127x while the LBT engine drives it: the engine's sensing is "
                                "disturbed");
}

void Lbt::power_on()
{
    started_ = false;
    design_ = 0;
    latch_ = 0;
    for (auto &c : channels_)
        c = Channel();
}

nlohmann::json Lbt::state() const
{
    sense();
    const bool run = running();
    nlohmann::json channels = nlohmann::json::array();
    if (fpga_.features() & kFeatureLbt) {
        for (unsigned i = 0; i < kChannels; i++) {
            const Channel &c = channels_[i];
            channels.push_back({{"freq_hz", channel_hz(i)},
                                {"scan_us", scan_us(i)},
                                {"air_dbm", -air(i) / 2.0},
                                {"busy", run && !c.free},
                                {"found_free", c.found},
                                {"last_free", c.found ? nlohmann::json(c.last_free) : nlohmann::json(nullptr)},
                                {"timestamp", run ? timestamp(i) : 0}});
        }
    }
    return {{"running", run},
            {"design", fpga_.image_name()},
            {"start_hz", (fpga_.features() & kFeatureLbt) ? start_hz() : 0},
            {"rssi_target_dbm", -target() / 2.0},
            {"sensing", run && receiving()},
            {"selected", fpga_.reg(kAddrSelect)},
            {"starts", starts_},
            {"timestamp_reads", timestamp_reads_},
            {"counter_us", counter()},
            {"channels", channels}};
}

namespace {

void create(Board &board)
{
    auto *fpga = dynamic_cast<Fpga *>(board.model("fpga"));
    if (!fpga)
        return;
    auto lbt = std::make_unique<Lbt>(board, *fpga);
    Lbt *raw = lbt.get();
    // raw stays valid after the move below, as moving the unique_ptr leaves the engine where it
    // is.
    fpga->on_register_write([raw](uint8_t a, uint8_t v) { raw->register_written(a, v); });
    fpga->on_register_read([raw](uint8_t a, uint8_t &v) { return raw->read_register(a, v); });
    fpga->on_frame([raw](unsigned target) { raw->frame_opened(target); });
    board.add_model(std::move(lbt));
}

}  // namespace

// After "fpga", whose registers it follows.
VBOARD_MODEL("lbt", create);

}  // namespace vboard
