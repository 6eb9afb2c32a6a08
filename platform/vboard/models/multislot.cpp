/*
 * Simulates a station's slot boards: behind one SPI link each has an FPGA, DSPs, SX1301 chips and,
 * on type 1, an AD9361. exchange() walks every frame through a small state machine, to a chip or
 * to fpga_read() and fpga_write(), which share the byte array regs_. PLL locks, FPGA loading, DSP
 * reports and free channels have no timers here: they are worked out from the clock when the host
 * asks. Received packets go the other way, from a chip through time_packet() into a FIFO that the
 * host drains. power() resets the FPGA state and builds new chips at each power-on.
 */
#include "multislot.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <openssl/evp.h>

namespace vboard {

namespace {

// Board (FPGA) registers this model acts on, by the index the HAL names them with.
namespace breg {
constexpr int kSoftReset = 0;   // address 0, bit 7
constexpr int kVersion = 1;     // address 1, read-only
constexpr int kBridgeTx = 4;    // streaming: bytes for the AD9361
constexpr int kBridgeRx = 5;    // streaming: bytes from it
constexpr int kBridgeStart = 13; // 1 starts a transfer; reads 1 while busy
constexpr int kPinEnable = 16;  // the AD9361's ENABLE/TXNRX pins
constexpr int kPll = 72;        // FPGA PLL: 1 off, 0 on
constexpr int kPllLock = 73;    // read-only
constexpr int kDspPll = 74;     // DSP PLL: 1 off, 0 on
constexpr int kDspPllLock = 75; // read-only
constexpr int kHsReference = 256; // 16 bytes, read-only: high-speed counter now and at the last PPS, 0, low-speed counter
constexpr int kHsAtPps = 257;     // 32 bits, read-only: high-speed counter at the last PPS
constexpr int kAlphaCoeff = 260;  // 32 bits: the DSPs' ns per high-speed tick, 26 fraction bits
constexpr int kAlphaValid = 262;  // the DSPs take the coefficient when this goes 0 -> 1
// RSSI histogram engine: offset from the centre (1/512 MHz, negated), rate divider, length,
// start (bit 0) and ready (bit 1, read-only), memory address (bin) and the memory's port.
constexpr int kHistoOffset = 95, kHistoRateDiv = 99, kHistoLength = 100, kHistoStart = 101, kHistoRamAddr = 105,
              kHistoRamData = 106;
// Listen-before-talk engine: on/off, number of channels - 1, mask of the 5-ms scans, channel
// select and the selected channel's free-since counter (32 bits, read-only).
constexpr int kLbtOn = 287, kLbtChannels = 308, kLbtLongScans = 312, kLbtSelect = 316, kLbtFreeSince = 317;
// Register indexes of one DSP, not addresses: each has to pass through fpga_address() before it is
// compared with an address or used on regs_.
struct DspRegs {
    int r1, r2, r3, r4, rs, dsp_status, dsp_data, fpga_status, fpga_data;
};
// Row d belongs to DSP d, the same number that indexes dsps_ and fpga_fifos_.
constexpr DspRegs kDsp[SlotBoard::kMaxDsps] = {
    {145, 134, 132, 141, 144, 125, 119, 264, 263},
    {147, 137, 135, 142, 146, 127, 121, 266, 265},
    {149, 140, 138, 143, 148, 129, 123, 268, 267},
};
}  // namespace breg

// Registers without an address of their own take two bytes each from here: index 145 is at 0x800 +
// 290 = 0x922.
constexpr uint16_t kGeneralBase = 0x800;
constexpr size_t kBridgeMax = 16;
constexpr uint8_t kVersionType1 = 61, kVersionType2 = 8;
constexpr int kChipId = 1;
constexpr size_t kMaxPowerEdgesKept = 64;
constexpr size_t kFineLogKept = 1024;  // the last fine timestamps the DSPs sent ("slotN fine-log")
// Fine timestamps: message type, payload size, the DSP's pipeline and its clock (8 us a tick).
constexpr uint8_t kFineTimestampType = 3, kStatusType = 5;
constexpr size_t kFineTimestampSize = 36;
constexpr uint32_t kChipLatchBaseUs = 114, kDspPipelineUs = 114, kDspTickUs = 8;
constexpr int kDspRssiBelowChip = 42;
constexpr double kHistogramFloorDbm = -143.0;
// The key the DSPs encrypt with until a test gives another.
constexpr uint8_t kDefaultAesKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// What the SX1301 adds to a multi-SF packet's timestamp past its start (less the time on air):
// the latch comes with the preamble and the first payload symbols.
uint32_t chip_latch_us(int sf, int cr, size_t size, bool crc)
{
    // The CRC counts as two more payload bytes, so the same payload latches at another moment with
    // and without it.
    const int bytes = static_cast<int>(size) + (crc ? 2 : 0);
    const int ppm = sf >= 11 ? 1 : 0;
    const int k = 2 * bytes - sf;
    const int preamble = (sf + 1) << (sf - 1);
    // This is the case where 2 x bytes = sf - 7, such as SF7 with 0 bytes or SF9 with 1. The
    // general formula below would take the remainder of -1 there and lose its last term
    // altogether.
    if (k + 7 == 0)
        return static_cast<uint32_t>(kChipLatchBaseUs + preamble + (3 << (sf - 4)) + bytes * 64 + 160);
    // SF7, cr 1 and 10 bytes with CRC: bytes = 12, k = 17, preamble = 8 << 6 = 512, then 4 << 3 =
    // 32 and 4 x 5 x (23 % 7 + 1) = 60, which makes 114 + 512 + 32 + 60 = 718 us.
    return static_cast<uint32_t>(kChipLatchBaseUs + preamble + ((4 - ppm) << (sf - 4)) +
                                 4 * (cr + 4) * (((k + 6) % (sf - 2 * ppm)) + 1));
}

// Header and payload time of a 125 kHz LoRa packet with explicit header, in whole us.
uint32_t header_and_payload_us(int sf, int cr, size_t size)
{
    const double symbol_ms = static_cast<double>(1 << sf) / 125.0;
    const int de = sf >= 11 ? 1 : 0;
    // SF7 with 10 bytes: (80 - 28 + 44) / 28 rounds up to 4 code blocks, so at cr 1 there are 8 +
    // 5 x 4 = 28 symbols. From SF11 on, two bits fewer per symbol carry data, hence the 2 * de.
    const double n = std::ceil((8.0 * static_cast<double>(size) - 4 * sf + 44) / (4.0 * (sf - 2 * de)));
    const double symbols = 8.0 + (cr + 4.0) * n;
    // The 4.25 symbols that close the preamble are counted here, the programmable ones before them
    // are not. In the SF7 example 32.25 symbols of 1.024 ms give about 33.024 ms.
    const double ms = 4.25 * symbol_ms + (symbols > 0 ? std::floor(symbols) : 0.0) * symbol_ms;
    return static_cast<uint32_t>(ms * 1000.0);
}

// Encrypts a single block with no chaining. `out` has room for 16 bytes only, so padding must stay
// off: with it, the final step would write a second block past the end. A false result means that
// `out` must not be used.
bool aes128_encrypt_block(const std::array<uint8_t, 16> &key, const uint8_t in[16], uint8_t out[16])
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &n, in, 16) == 1 &&
                    EVP_EncryptFinal_ex(ctx, out + n, &m) == 1 && n + m == 16;
    // Freeing a null context is allowed, so the failed allocation needs no path of its own.
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

void put_be32(std::vector<uint8_t> &v, uint32_t x)
{
    // Most significant byte first, unlike the FPGA's registers: 0x01020304 is appended as 01 02 03
    // 04.
    for (int i = 3; i >= 0; i--)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

uint64_t unix_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

// Turns a HAL register index into a byte address. Two indexes may share an address when they are
// bits of one byte, as 101 and 102 do, so a write to one has to preserve the other. The default
// formula stays below the block at 0xC00 for indexes up to 511.
uint16_t fpga_address(int index)
{
    switch (index) {
    case 0: return 0;
    case 1: return 1;
    case 80: return 449;   // 13 bits, signed
    case 84: return 452;   // bit 1
    case 95: return 0x200;  // 13 bits, signed
    case 99: return 0x204;  // 16 bits
    case 100: return 0x206; // 16 bits
    case 101:               // bit 0
    case 102: return 0x208; // bit 1
    case 105: return 0x209;
    case 106: return 0x20A; // port
    case 256: return 0xC00; // 16 bytes
    case 257: return 0xC10; // 32 bits
    case 260: return 0xC14; // 32 bits
    case 262: return 0xC18;
    case 317: return 0xC1C; // 32 bits
    default: return static_cast<uint16_t>(kGeneralBase + 2 * index);
    }
}

SlotBoard::SlotBoard(Board &board, const SlotSpec &spec)
    : Model(board),
      spec_(spec),
      power_gpio_(Board::slot_power_gpio(spec.slot)),
      regs_(kAddressSpace, 0),
      fpga_version_(spec.type == 1 ? kVersionType1 : kVersionType2),
      fpga_fifos_(kMaxDsps)
{
    // Each DSP and chip below gets callbacks that capture `this`, so a SlotBoard must stay at one
    // address for its whole life; create() keeps it on the heap for that.
    const auto step = std::chrono::microseconds(board.options().dsp_step_us);
    for (unsigned d = 0; d < kMaxDsps; d++) {
        dsps_.push_back(std::make_unique<Dsp>(d, d < spec_.dsps, step));
        dsps_.back()->on_violation = [this](const std::string &text) { violation(text); };
        // The DSP asks for the lock at the moment it needs it, through the same test that answers
        // the host's lock register, so the two cannot disagree.
        dsps_.back()->pll_locked = [this]() {
            return pll_locked(fpga_address(breg::kDspPll), dsp_pll_on_at_, dsp_pll_never_locks_);
        };
    }
    Sx1301Chip::Knobs knobs;
    knobs.chip_id = kChipId;
    knobs.counter_ppm = spec_.counter_ppm;
    // These copies outlive the chips: build_chips() hands them to the new chips after a power
    // cycle, which is how injected faults survive it.
    chip_knobs_.assign(spec_.chips, knobs);
    std::copy(std::begin(kDefaultAesKey), std::end(kDefaultAesKey), aes_key_.begin());
    if (spec_.type == 1) {
        ad9361_ = std::make_unique<Ad9361>();
        ad9361_->on_violation = [this](const std::string &text) { violation("ad9361: " + text); };
    }
    // A board powered before vboard started has long loaded its FPGA.
    powered_ = board.gpio_level(power_gpio_) == 1;
    // Dated back by the whole load time, so that fpga_ready() holds at once for a board found
    // powered.
    powered_at_ = Clock::now() - std::chrono::milliseconds(board.options().fpga_load_ms);
    // The order matters little to the chips but the version and PLL registers must hold their
    // reset values before the first frame.
    reset_fpga();
    build_chips();
}

void SlotBoard::violation(const std::string &text)
{
    board_.violation(name(), text);
}

// Readiness is computed at each call. After a power-on it turns true by itself once the load time
// has passed, with no event to wait for.
bool SlotBoard::fpga_ready() const
{
    return powered_ && Clock::now() - powered_at_ >= std::chrono::milliseconds(board_.options().fpga_load_ms);
}

// Shared by the constructor, power-up and the soft reset. It leaves alone the SX1301 chips, the
// injected faults, the logs and the statistics, so a soft reset does not restart the chips'
// counters.
void SlotBoard::reset_fpga()
{
    std::fill(regs_.begin(), regs_.end(), 0);
    regs_[fpga_address(breg::kVersion)] = fpga_version_;
    // Both PLLs come out of reset switched off (1), so the host has to turn them on and wait for
    // the lock again.
    regs_[fpga_address(breg::kPll)] = 1;
    regs_[fpga_address(breg::kDspPll)] = 1;
    for (auto &d : dsps_)
        d->reset();
    for (auto &f : fpga_fifos_)
        f.clear();
    lbt_on_ = false;
    lbt_free_since_.fill(0);
    alpha_coeff_ = 0;
    histogram_.fill(0);
    histogram_read_ = 0;
    // Restarts the one-second period, so a DSP's first report comes no sooner than a second after
    // the reset.
    status_sent_.fill(Clock::now());
    bridge_tx_.clear();
    bridge_rx_.clear();
    bridge_rx_pos_ = 0;
    if (ad9361_)
        ad9361_->set_pin_enable(false);
}

// Replaces every chip, with all it had loaded and received. Pointers given out by
// listening_chips() before this call dangle after it.
void SlotBoard::build_chips()
{
    chips_.clear();
    for (unsigned c = 0; c < spec_.chips; c++) {
        auto chip = std::make_unique<Sx1301Chip>();
        chip->set_knobs(chip_knobs_[c]);
        // c is captured by value: the loop variable is gone by the time the chip calls back.
        chip->on_violation = [this, c](const std::string &text) { violation("chip" + std::to_string(c) + ": " + text); };
        chip->front_end = [this, c](uint32_t &centre_hz) { return chip_centre(c, centre_hz); };
        chip->on_heard = [this, c](const uint8_t *m, const std::vector<uint8_t> &payload, uint8_t status, int64_t ns) {
            time_packet(c, m, payload, status, ns);
        };
        chips_.push_back(std::move(chip));
    }
    if (!chips_.empty()) {
        // Only chip 0 reports transmissions, so tx_log_ holds nothing from the others.
        chips_[0]->on_tx_trigger = [this](const Sx1301Chip::Transmission &t) { tx_triggered(t); };
        chips_[0]->on_tx_abort = [this](uint32_t counter) { tx_aborted(counter); };
    }
    // Comes last because every new chip needs the same origin; otherwise their counters would
    // differ by the time it took to build them.
    sync_counters(spec_.counter_start, Clock::now());
}

// Joins two bytes, least significant first: 0x34 followed by 0x12 gives 0x1234. It reads the
// stored bytes, without the side effects of fpga_read().
uint16_t SlotBoard::breg_value(int index) const
{
    const uint16_t at = fpga_address(index);
    return static_cast<uint16_t>(regs_[at] | regs_[(at + 1) % kAddressSpace] << 8);
}

// The board's transmit settings at the trigger: the synthesiser's integer step (register 94) and
// the header's 24-bit fraction of 8 MHz give the carrier; the gain entry's registers its power.
void SlotBoard::tx_triggered(const Sx1301Chip::Transmission &t)
{
    // The settings are copied into the log entry now, so later register writes for the next packet
    // do not change what this one reports.
    const uint8_t *h = chips_[0]->tx_buffer();
    nlohmann::json e = chips_[0]->describe(t);
    e["seq"] = tx_log_.size();
    const uint32_t fraction = static_cast<uint32_t>(h[0]) << 16 | h[1] << 8 | h[2];
    // For 868 MHz the integer step is 108 and the fraction 0x3FFFF8, or 4194296: (108 + 4194296 /
    // 8388593) x 8 MHz rounds to 868000000 Hz.
    e["freq_hz"] = std::llround((breg_value(94) + fraction / 8388593.0) * 8e6);
    e["tx_counter"] = h[7] & 0x0F;
    e["atten"] = (breg_value(91) & 0xFF) << 8 | (breg_value(93) & 0xFF);
    // A 10-bit value split over two registers, upper 8 bits first: 0x80 and 3 give 0x203.
    e["auxdac"] = (breg_value(88) & 0xFF) << 2 | (breg_value(89) & 0x03);
    e["auxdac_vref"] = breg_value(90);
    e["dig_gain"] = breg_value(87);
    e["board_rf_chain"] = breg_value(85);
    tx_log_.push_back(std::move(e));
}

void SlotBoard::tx_aborted(uint32_t counter)
{
    // The log can be empty here although a packet was sent, since "txlog clear" may come between
    // trigger and abort.
    if (tx_log_.empty())
        return;
    Sx1301Chip::describe_abort(tx_log_.back(), counter);
}

// The chips of a board count the board's one clock: they start together and drift together.
void SlotBoard::sync_counters(uint32_t count, Clock::time_point t0)
{
    for (auto &chip : chips_)
        chip->set_counter_origin(t0, count);
}

// Repeating the present level does nothing, so only a real edge resets the board. Switching off
// keeps the old contents in memory; they are wiped at the next power-on, and until then
// fpga_ready() keeps the host away from them.
void SlotBoard::power(bool on)
{
    if (on == powered_)
        return;
    powered_ = on;
    // A frame under way when the power changes is lost: its remaining bytes are ignored until
    // select() or deselect() starts afresh.
    frame_ = Frame::Ignored;
    if (!on)
        return;
    powered_at_ = Clock::now();
    power_ons_++;
    reset_fpga();
    // Runs after the reset, with chip_knobs_ as the source of the chips' settings; the counters
    // begin again at counter_start.
    build_chips();
    if (ad9361_)
        ad9361_->reset();
}

// "vboardctl reset": a board that has power goes through a power cycle; one that is off stays off.
void SlotBoard::power_on()
{
    if (!powered_)
        return;
    power(false);
    power(true);
}

void SlotBoard::gpio_changed(int pin, int level)
{
    if (pin == power_gpio_)
        power(level == 1);
}

bool SlotBoard::receive_lo(uint32_t &lo_hz) const
{
    return fpga_ready() && ad9361_ && ad9361_->receiving(lo_hz);
}

// Chip c receives around the board's LO moved by the FPGA's IF register of the chip (22 + c,
// signed, in steps of -15625/8 Hz). A type-2 board has no transceiver of its own: it takes the
// samples of the first type-1 board of the station.
bool SlotBoard::chip_centre(unsigned chip, uint32_t &centre_hz)
{
    uint32_t lo = 0;
    bool have = receive_lo(lo);
    // Boards that are off, still loading or without a receive LO are passed over: with slot 1 dark
    // and slot 3 receiving, a type-2 board gets the LO of slot 3.
    for (unsigned s = 1; s <= 5 && !have && spec_.type == 2; s++)
        if (auto *other = dynamic_cast<SlotBoard *>(board_.model("slot" + std::to_string(s))))
            have = other->spec_.type == 1 && other->receive_lo(lo);
    if (!have)
        return false;
    const uint16_t at = fpga_address(22 + static_cast<int>(chip));
    const int16_t value = static_cast<int16_t>(regs_[at] | regs_[at + 1] << 8);
    // With the LO at 868 MHz, a register of 256 gives 256 x 15625 / 8 = 500000 Hz below it, 867.5
    // MHz; 0xFF00 is -256 and gives 868.5 MHz.
    centre_hz = static_cast<uint32_t>(static_cast<int64_t>(lo) - static_cast<int64_t>(value) * 15625 / 8);
    return true;
}

// The pointers are borrowed and hold until the next power-on. The list is empty while the board is
// off or its FPGA loads.
std::vector<Sx1301Chip *> SlotBoard::listening_chips()
{
    std::vector<Sx1301Chip *> chips;
    if (fpga_ready())
        for (auto &c : chips_)
            chips.push_back(c.get());
    return chips;
}

// Chip targets start at 0 on type 1 and at 8 on type 2, so target 9 means chip 1 of a type-2 board
// that has one there. The FPGA's own target is refused even when it falls in that range;
// exchange() has dealt with it before.
int SlotBoard::chip_at(unsigned target) const
{
    const unsigned first = spec_.type == 1 ? 0 : 8;
    if (target < first || target >= first + spec_.chips || target == fpga_target())
        return -1;
    return static_cast<int>(target - first);
}

void SlotBoard::select()
{
    frame_ = Frame::Target;
}

// Tells the chip only when the frame had reached one. Frames to the FPGA need no closing step, as
// each byte took effect when it arrived.
void SlotBoard::deselect()
{
    if (frame_ == Frame::Chip && frame_chip_ >= 0 && static_cast<size_t>(frame_chip_) < chips_.size())
        chips_[frame_chip_]->deselect();
    frame_ = Frame::Target;
}

// The position in the frame lives in members, not locals, so one chip-select frame may arrive in
// several calls: the header in the first, the data in the next. A null `tx` clocks in zeros.
void SlotBoard::exchange(const uint8_t *tx, uint8_t *rx, size_t len, const SpiWire &wire)
{
    if (wire.mode != 0 || wire.lsb_first || wire.bits != 8) {
        violation("frame clocked in SPI mode " + std::to_string(wire.mode) + (wire.lsb_first ? " LSB first" : "") +
                  " with " + std::to_string(wire.bits) + "-bit words (the board takes mode 0, MSB first, 8 bits): ignored");
        // Holds for the rest of this chip-select frame, even if later transfers in it use the
        // right mode.
        frame_ = Frame::Ignored;
        return;
    }
    for (size_t i = 0; i < len; i++) {
        const uint8_t in = tx ? tx[i] : 0;
        switch (frame_) {
        case Frame::Target: {
            // Counted at the target byte, so a frame split over several transfers still counts
            // once.
            frames_++;
            if (!fpga_ready()) {
                dead_frames_++;
                violation(powered_ ? "frame while the FPGA loads: answered with zeros"
                                   : "frame while powered off: answered with zeros");
                frame_ = Frame::Ignored;
                return;
            }
            if (in == fpga_target()) {
                fpga_frames_++;
                frame_ = Frame::AddressHigh;
                break;
            }
            const int c = chip_at(in);
            if (c < 0) {
                violation("frame for target " + std::to_string(in) + ", where a type-" + std::to_string(spec_.type) +
                          " board with " + std::to_string(spec_.chips) + " chips has nothing: ignored");
                frame_ = Frame::Ignored;
                return;
            }
            chip_frames_++;
            frame_chip_ = c;
            frame_ = Frame::Chip;
            chips_[c]->select();
            // The chip gets the remaining bytes in one piece. When the target byte was the last of
            // this transfer, they come with the next call, through the Frame::Chip case.
            if (i + 1 < len)
                chips_[c]->exchange(tx ? tx + i + 1 : nullptr, rx + i + 1, len - i - 1);
            return;
        }
        case Frame::AddressHigh:
            // The top bit of the first address byte means write: 89 22 writes from address 0x0922
            // on, 09 22 reads from there.
            frame_write_ = in & 0x80;
            frame_address_ = static_cast<uint16_t>((in & 0x7F) << 8);
            frame_ = Frame::AddressLow;
            break;
        case Frame::AddressLow:
            frame_address_ = static_cast<uint16_t>(frame_address_ | in);
            frame_ = Frame::FpgaData;
            // The bridge's buffers start over with each frame that opens them.
            if (frame_write_ && frame_address_ == fpga_address(breg::kBridgeTx))
                bridge_tx_.clear();
            if (!frame_write_ && frame_address_ == fpga_address(breg::kBridgeRx))
                bridge_rx_pos_ = 0;
            break;
        case Frame::FpgaData:
            if (frame_write_)
                fpga_write(frame_address_, in);
            else
                rx[i] = fpga_read(frame_address_);
            // A port takes or gives a whole stream at one address; elsewhere the address moves on
            // with each byte, and wraps at the end of the space.
            if (!is_port(frame_address_))
                frame_address_ = static_cast<uint16_t>((frame_address_ + 1) % kAddressSpace);
            break;
        case Frame::Chip:
            chips_[frame_chip_]->exchange(tx ? tx + i : nullptr, rx + i, len - i);
            return;
        case Frame::Ignored:
            return;
        }
    }
}

// Lists the addresses where a burst must stand still. Leaving one out would spread its stream over
// the registers that follow it. The FIFOs' status registers are no ports, since their two bytes
// sit at two addresses.
bool SlotBoard::is_port(uint16_t a) const
{
    if (a == fpga_address(breg::kBridgeTx) || a == fpga_address(breg::kBridgeRx) || a == fpga_address(breg::kHistoRamData))
        return true;
    for (const auto &d : breg::kDsp)
        if (a == fpga_address(d.dsp_data) || a == fpga_address(d.fpga_data))
            return true;
    return false;
}

// No lock flag is stored. The control register must hold 0 (on), and the lock time must have
// passed since `on_since`; a stale `on_since` does no harm while the PLL is off, as the first test
// fails then.
bool SlotBoard::pll_locked(uint16_t control, Clock::time_point on_since, bool never) const
{
    return regs_[control] == 0 && !never &&
           Clock::now() - on_since >= std::chrono::microseconds(board_.options().pll_lock_us);
}

int64_t SlotBoard::on_for_us(uint16_t control, Clock::time_point on_since) const
{
    if (regs_[control] != 0)
        return -1;
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - on_since).count();
}

// Sets `dsp` and `reg` only when it returns true, so callers must not use them after false.
bool SlotBoard::dsp_control(uint16_t a, unsigned &dsp, Dsp::Control &reg) const
{
    for (unsigned d = 0; d < kMaxDsps; d++) {
        const auto &r = breg::kDsp[d];
        const std::pair<int, Dsp::Control> controls[] = {
            {r.r1, Dsp::Control::R1}, {r.r2, Dsp::Control::R2}, {r.r3, Dsp::Control::R3}, {r.r4, Dsp::Control::R4}};
        for (const auto &c : controls)
            if (a == fpga_address(c.first)) {
                dsp = d;
                reg = c.second;
                return true;
            }
    }
    return false;
}

// The FIFO whose status register (data = false: either of its two bytes) or data port is at `a`.
MessageFifo *SlotBoard::fifo_at(uint16_t a, bool data, unsigned &dsp)
{
    // `dsp` is overwritten in every round, also when nothing matches: it means something only with
    // a non-null result.
    for (unsigned d = 0; d < kMaxDsps; d++) {
        const auto &r = breg::kDsp[d];
        dsp = d;
        if (data) {
            if (a == fpga_address(r.dsp_data))
                return &dsps_[d]->fifo();
            if (a == fpga_address(r.fpga_data))
                return &fpga_fifos_[d];
        } else {
            if (a == fpga_address(r.dsp_status) || a == fpga_address(r.dsp_status) + 1)
                return &dsps_[d]->fifo();
            if (a == fpga_address(r.fpga_status) || a == fpga_address(r.fpga_status) + 1)
                return &fpga_fifos_[d];
        }
    }
    return nullptr;
}

// The FPGA's clocks run on the board's crystal, as the chips' counters do: a high-speed counter
// at 256 MHz and a low-speed one at 125 kHz (one tick per 8 us), both from the counters' origin.
void SlotBoard::latch_clocks(uint16_t a)
{
    struct timespec rt;
    const uint32_t now = chips_[0]->counter_at_real_time(&rt);
    // Takes the microseconds since the last full second, at the chips' drifting rate, off the
    // present count. With rate 1, counter 10000000 and 250 ms into the second, the PPS was at
    // 9750000.
    const uint32_t at_pps = now - static_cast<uint32_t>(static_cast<double>(rt.tv_nsec / 1000) * chips_[0]->counter_rate());
    // Each counter wraps on its own: 32 bits at 256 ticks per us last about 16.8 s, 24 bits at 8
    // us per tick about 134 s. Both come from the same `now`, so they describe one instant.
    const uint32_t words[4] = {now * 256u, at_pps * 256u, 0, (now / 8u) & 0xFFFFFFu};
    if (a == fpga_address(breg::kHsReference)) {
        // Words go out in order, each least significant byte first: bytes 0 to 3 hold the count
        // now, 4 to 7 the one at the PPS, 12 to 15 the low-speed one.
        for (int i = 0; i < 16; i++)
            regs_[a + i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
    } else {
        for (int i = 0; i < 4; i++)
            regs_[a + i] = static_cast<uint8_t>(words[1] >> (8 * i));
    }
}

uint32_t SlotBoard::lbt_scan_us(unsigned channel) const
{
    const uint16_t mask = static_cast<uint16_t>(regs_[fpga_address(breg::kLbtLongScans)] |
                                                regs_[fpga_address(breg::kLbtLongScans) + 1] << 8);
    return (mask >> channel) & 1 ? 5000 : 128;
}

// A channel found free holds the counter at which its scan saw it free first; 0 while it is busy.
void SlotBoard::lbt_sense(uint32_t since)
{
    for (unsigned k = 0; k < lbt_free_since_.size(); k++) {
        const bool busy = (lbt_busy_ >> k) & 1;
        if (busy)
            lbt_free_since_[k] = 0;
        else if (lbt_free_since_[k] == 0)
            lbt_free_since_[k] = since + lbt_scan_us(k);
    }
}

uint32_t SlotBoard::lbt_free_since()
{
    const unsigned k = regs_[fpga_address(breg::kLbtSelect)];
    const unsigned channels = regs_[fpga_address(breg::kLbtChannels)] + 1u;
    // Checked before the channel, so reading a stopped engine gives 0 without a violation.
    if (!lbt_on_)
        return 0;
    if (k >= channels || k >= lbt_free_since_.size()) {
        violation("LBT free-since read with channel " + std::to_string(k) + " selected, of " +
                  std::to_string(channels) + ": answered 0");
        return 0;
    }
    const uint32_t since = lbt_free_since_[k];
    // Not free yet while its first scan runs.
    return since != 0 && static_cast<int32_t>(chips_[0]->counter() - since) >= 0 ? since : 0;
}

// Answers one byte of a read burst. Values that must stay whole over several bytes are first
// written to regs_, and the last line returns them; the others are computed and returned on the
// spot. Many reads have side effects: they empty a FIFO, move a position or queue a report.
uint8_t SlotBoard::fpga_read(uint16_t a)
{
    using namespace breg;
    if (a == fpga_address(kLbtFreeSince)) {
        const uint32_t v = lbt_free_since();
        for (int i = 0; i < 4; i++)
            regs_[a + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    // The first byte of a clock register latches the whole of it, so that a burst reads one value.
    if (a == fpga_address(kHsReference) || a == fpga_address(kHsAtPps))
        latch_clocks(a);
    if (a == fpga_address(kPllLock))
        return pll_locked(fpga_address(kPll), pll_on_at_, pll_never_locks_) ? 1 : 0;
    if (a == fpga_address(kDspPllLock))
        return pll_locked(fpga_address(kDspPll), dsp_pll_on_at_, dsp_pll_never_locks_) ? 1 : 0;
    // Reading beyond the bytes of the last transfer gives 0 and reports nothing.
    if (a == fpga_address(kBridgeRx))
        return bridge_rx_pos_ < bridge_rx_.size() ? bridge_rx_[bridge_rx_pos_++] : 0;
    // The position moves with each byte and wraps at the end of the memory; a write of the address
    // register sets it.
    if (a == fpga_address(kHistoRamData))
        return histogram_[histogram_read_++ % histogram_.size()];
    for (unsigned d = 0; d < kMaxDsps; d++) {
        if (a == fpga_address(kDsp[d].rs))
            return dsps_[d]->status();
        if (a == fpga_address(kDsp[d].dsp_status))
            dsp_status_due(d);
    }
    unsigned dsp = 0;
    if (MessageFifo *fifo = fifo_at(a, false, dsp)) {
        const uint16_t n = fifo->count();
        const bool high = a == fpga_address(kDsp[dsp].dsp_status) + 1 || a == fpga_address(kDsp[dsp].fpga_status) + 1;
        // A count of 300 (0x012C) reads as 0x2C, then 0x01. Each byte looks at the FIFO anew.
        return static_cast<uint8_t>(high ? n >> 8 : n);
    }
    if (MessageFifo *fifo = fifo_at(a, true, dsp)) {
        uint8_t b = 0;
        if (!fifo->pop(b))
            violation("read past the end of a FIFO of DSP" + std::to_string(dsp) + ": answered 0");
        return b;
    }
    Dsp::Control reg;
    if (dsp_control(a, dsp, reg))
        return dsps_[dsp]->read(reg);
    return regs_[a];
}

// Applies one byte in a fixed order: the soft reset, then addresses that refuse writes, then ports
// and DSP controls, which keep no copy in regs_, and last the plain registers. `old` is taken
// before anything is stored, because starts and valid flags act on a change and not on a level.
void SlotBoard::fpga_write(uint16_t a, uint8_t v)
{
    using namespace breg;
    const uint8_t old = regs_[a];
    unsigned dsp = 0;
    Dsp::Control reg;
    if (a == fpga_address(kSoftReset)) {
        // The reset bit is not stored: reset_fpga() clears the whole register space, so the
        // register reads 0 afterwards.
        if (v & 0x80) {
            soft_resets_++;
            reset_fpga();
        } else {
            regs_[a] = v;
        }
        return;
    }
    const bool clocks = (a >= fpga_address(kHsReference) && a < fpga_address(kHsReference) + 16) ||
                        (a >= fpga_address(kHsAtPps) && a < fpga_address(kHsAtPps) + 4) ||
                        (a >= fpga_address(kLbtFreeSince) && a < fpga_address(kLbtFreeSince) + 4);
    // `dsp` serves only as scratch for the two fifo_at() calls here; dsp_control() sets it again
    // below.
    bool read_only = clocks || a == fpga_address(kHistoRamData) || a == fpga_address(kVersion) || a == fpga_address(kPllLock) || a == fpga_address(kDspPllLock) ||
                     a == fpga_address(kBridgeRx) || fifo_at(a, false, dsp) || fifo_at(a, true, dsp);
    for (const auto &r : kDsp)
        read_only = read_only || a == fpga_address(r.rs);
    if (read_only) {
        violation("write of " + std::to_string(v) + " to read-only FPGA address " + std::to_string(a) + ": ignored");
        return;
    }
    if (a == fpga_address(kBridgeTx)) {
        // Bytes past the sixteenth are dropped and the first sixteen stay, so a transfer started
        // after the violation sends the shortened buffer.
        if (bridge_tx_.size() >= kBridgeMax)
            violation("more than " + std::to_string(kBridgeMax) + " bytes for the AD9361 bridge: dropped");
        else
            bridge_tx_.push_back(v);
        return;
    }
    if (dsp_control(a, dsp, reg)) {
        dsps_[dsp]->write(reg, v);
        return;
    }
    // Only reported: the bytes are still stored, and the DSPs go on with the coefficient taken at
    // the last rising edge.
    if (a >= fpga_address(kAlphaCoeff) && a < fpga_address(kAlphaCoeff) + 4 && (regs_[fpga_address(kAlphaValid)] & 1))
        violation("ALPHA COEFF written while the DSPs hold it valid: they may take half of it");
    if (a == fpga_address(kHistoStart)) {
        // Stored before the engine runs, which then sets bit 1 itself; in the other order this
        // line would wipe the ready bit again.
        regs_[a] = static_cast<uint8_t>((v & 1) | (old & 2));  // bit 1 is the engine's
        histogram_start(v & 1, old & 1);
        return;
    }
    regs_[a] = v;
    if (a == fpga_address(kAlphaValid))
        alpha_valid(v & 1, old & 1);
    else if (a == fpga_address(kHistoRamAddr))
        histogram_read_ = 2u * v;
    // Only a change from 0 to 1 starts a transfer. While a stuck bridge keeps the bit at 1,
    // writing another 1 does nothing.
    if (a == fpga_address(kBridgeStart) && (v & 1) && !(old & 1)) {
        bridge_transfer();
    } else if (a == fpga_address(kPinEnable) && ad9361_) {
        ad9361_->set_pin_enable(v & 1);
    } else if (a == fpga_address(kLbtOn) && (v & 1) != (old & 1)) {
        lbt_on_ = v & 1;
        lbt_starts_ += lbt_on_ ? 1 : 0;
        // Cleared on both edges, so a restarted engine scans every channel again before it calls
        // one free.
        lbt_free_since_.fill(0);
        if (lbt_on_)
            lbt_sense(chips_[0]->counter());
    } else if (a == fpga_address(kPll) && v == 0 && old != 0) {
        // Only switching from off to on restarts the lock time; writing 0 again leaves a locked
        // PLL locked.
        pll_on_at_ = Clock::now();
    } else if (a == fpga_address(kDspPll) && v != old) {
        if (v == 0) {
            dsp_pll_on_at_ = Clock::now();
        } else {
            // Each DSP still active gets its own violation. None is stopped here; they find the
            // lock gone through their pll_locked callback.
            for (const auto &d : dsps_)
                if (d->phase() != Dsp::Phase::Stopped)
                    violation("DSP PLL switched off under a DSP that is not stopped");
        }
    }
}

// The DSPs take a new coefficient on the rising edge of its valid flag.
void SlotBoard::alpha_valid(uint8_t value, uint8_t old)
{
    if (!value || old)
        return;
    const uint16_t at = fpga_address(breg::kAlphaCoeff);
    // Least significant byte first. At 256 MHz a tick lasts 3.90625 ns, which with 26 fraction
    // bits is 262144000 or 0x0FA00000, written as 00 00 A0 0F. The top byte is cast before its
    // shift to keep it out of the sign bit.
    alpha_coeff_ = static_cast<uint32_t>(regs_[at] | regs_[at + 1] << 8 | regs_[at + 2] << 16) |
                   static_cast<uint32_t>(regs_[at + 3]) << 24;
    alpha_updates_++;
}

// A start measures at once: every sample lands in the bin of the noise level.
void SlotBoard::histogram_start(uint8_t value, uint8_t old)
{
    const uint16_t flags = fpga_address(breg::kHistoStart);
    if (!value) {
        // Writing 0 takes the ready flag back but leaves the bins, so a finished histogram can
        // still be read.
        regs_[flags] &= static_cast<uint8_t>(~2u);
        return;
    }
    if (old)
        return;
    const uint16_t at = fpga_address(breg::kHistoOffset), len = fpga_address(breg::kHistoLength);
    // Moving the 13 bits up by 3 puts their sign bit at bit 15, and the arithmetic shift back
    // spreads it: 0x1FFF becomes -1.
    histogram_offset_ = static_cast<int16_t>(static_cast<uint16_t>(regs_[at] | regs_[at + 1] << 8) << 3) >> 3;
    // Bin 0 stands for -143 dBm and each bin for 1 dB, so noise at -110 dBm falls in bin 33, bytes
    // 66 and 67.
    const long bin = std::lround(noise_dbm_ - kHistogramFloorDbm);
    const unsigned samples = (regs_[len] | regs_[len + 1] << 8) + 1u;
    histogram_.fill(0);
    // Noise outside the bins leaves the histogram all zero, yet the run counts and turns ready.
    if (bin >= 0 && bin < 256) {
        histogram_[2 * bin] = static_cast<uint8_t>(samples);
        histogram_[2 * bin + 1] = static_cast<uint8_t>(samples >> 8);
    }
    histograms_++;
    regs_[flags] |= 2;
}

// A running DSP reports its counters once a second, found when the host looks at its FIFO.
void SlotBoard::dsp_status_due(unsigned d)
{
    const Clock::time_point now = Clock::now();
    // With no timer behind it, a host that looks after ten seconds finds one new report, not ten.
    if (dsps_[d]->phase() != Dsp::Phase::Running || now - status_sent_[d] < std::chrono::seconds(1))
        return;
    // Set even if the push below fails: the report is then lost, and the next attempt comes a
    // second later.
    status_sent_[d] = now;
    const uint32_t ts = static_cast<uint32_t>(timestamps_[d]);
    // log counter, jobs added, executed, valid timestamps, queued, queued at most, sync lost and
    // its total, jobs dropped and their total, the FIFO peaks of both chips, of the DSP and of
    // its encryption.
    const uint32_t counters[14] = {static_cast<uint32_t>(statuses_[d]), ts, ts, ts, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1};
    std::vector<uint8_t> payload;
    for (uint32_t c : counters)
        put_be32(payload, c);
    if (dsps_[d]->fifo().push_frame(kStatusType, payload))
        statuses_[d]++;
}

// The DSP serving chip c stamps the packet's start on its 8-us clock and encrypts the
// nanoseconds of that instant (bytes 8..15 of the block, shifted left by 5).
void SlotBoard::time_packet(unsigned chip, const uint8_t m[16], const std::vector<uint8_t> &payload, uint8_t status,
                            int64_t ns)
{
    const size_t size = payload.size();
    // Two chips share a DSP: chips 0 and 1 go to DSP 0, chips 2 and 3 to DSP 1.
    const unsigned d = chip / 2, chain = m[0] & 15u;
    if (d >= kMaxDsps || dsps_[d]->phase() != Dsp::Phase::Running || chain >= 8)
        return;  // single-SF and FSK packets are not timed
    const int sf = m[1] >> 4, cr = (m[1] >> 1) & 7;
    const bool crc = (status & 7) == 5 || (status & 7) == 7;
    const uint32_t latched = static_cast<uint32_t>(m[6] | m[7] << 8 | m[8] << 16) | static_cast<uint32_t>(m[9]) << 24;
    // Goes back from the chip's latch to the packet's start. With the 10-byte SF7 packet from
    // above latched at 1000000: 1000000 - 718 - about 33024 + 114 is about 966372. Unsigned wrap
    // keeps this right just after the counter passes 0.
    const uint32_t start = latched - chip_latch_us(sf, cr, size, crc) - header_and_payload_us(sf, cr, size) + kDspPipelineUs;
    // A negative `ns` means that the caller has no exact time; the start is then placed within the
    // current second from the wall clock and the counter.
    if (ns < 0) {
        struct timespec rt;
        const uint32_t now = chips_[0]->counter_at_real_time(&rt);
        const int64_t back_ns = static_cast<int64_t>(static_cast<int32_t>(now - start)) * 1000;
        // The remainder of a negative number is negative in C++, so a second is added and taken
        // off again: 100 ms now and 350 ms back give -250 ms, thus 750 ms of the second before.
        ns = ((rt.tv_nsec - back_ns) % 1000000000 + 1000000000) % 1000000000;
    }
    uint8_t plain[16] = {}, block[16] = {};
    // Below one second the nanoseconds need 30 bits, so the shift loses nothing. They are stored
    // most significant byte first: 1 ns becomes 32, 0x20 in the last byte.
    const uint64_t shifted = static_cast<uint64_t>(ns) << 5;
    for (int i = 0; i < 8; i++)
        plain[8 + i] = static_cast<uint8_t>(shifted >> (56 - 8 * i));
    if (!aes128_encrypt_block(aes_key_, plain, block)) {
        violation("DSP" + std::to_string(d) + ": the cipher failed, timestamp dropped");
        return;
    }
    // In the example 966372 / 8 = 120796, kept to the 24 bits the message has room for.
    const uint32_t ls = (start / kDspTickUs) & 0xFFFFFFu;
    // The DSPs' RSSI bytes sit 42 dB below the chip's raw byte: the host adds rssi_offset + 61.5 to
    // them where it adds rssi_offset + 19.5 to the chip's, and both must give the same dBm.
    const int8_t dbm = static_cast<int8_t>(std::max(-128, std::min(127, static_cast<int>(m[5]) - kDspRssiBelowChip)));
    std::vector<uint8_t> p(kFineTimestampSize, 0);  // frequency offset 0.0f, the last values 0
    p[0] = static_cast<uint8_t>(sf);
    // The upper half tells the DSP's two chips apart: chip 3 with chain 5 gives 16 + 5 = 21.
    p[1] = static_cast<uint8_t>((chip % 2) * 16 + chain);
    p[2] = static_cast<uint8_t>(ls >> 16);
    p[3] = static_cast<uint8_t>(ls >> 8);
    p[4] = static_cast<uint8_t>(ls);
    std::memcpy(&p[5], block, sizeof block);
    p[21] = static_cast<uint8_t>(dbm);                                // channel RSSI
    // Quarter dB to whole dB, cut towards zero: -30 becomes -7. The signed cast must come before
    // the division.
    p[22] = static_cast<uint8_t>(static_cast<int8_t>(m[3]) / 4);      // SNR, whole dB
    p[27] = static_cast<uint8_t>(dbm);                                // signal RSSI
    p[28] = 1;                                                        // standard deviation
    p[29] = 0;                                                        // status: valid, no adjustment
    // A full FIFO drops the timestamp, which is then neither counted nor logged: fine_log_ holds
    // only what was queued for the host.
    if (!fpga_fifos_[d].push_frame(kFineTimestampType, p))
        return;
    timestamps_[d]++;
    // What went out, for a test to hold the host's decrypted value against.
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : payload) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    fine_log_.push_back({{"dsp", d}, {"chip", chip}, {"chain", chain}, {"sf", sf}, {"counter", ls}, {"ns", ns},
                         {"tmst", latched}, {"payload", text}});
    if (fine_log_.size() > kFineLogKept)
        fine_log_.pop_front();
}

void SlotBoard::bridge_transfer()
{
    bridge_transfers_++;
    const uint16_t start = fpga_address(breg::kBridgeStart);
    // One byte comes back for each byte sent, as on SPI, and all are zero where there is no
    // transceiver to answer.
    bridge_rx_.assign(bridge_tx_.size(), 0);
    if (!ad9361_)
        violation("AD9361 bridge started on a type-2 board, which has no transceiver");
    else
        ad9361_->transaction(bridge_tx_.data(), bridge_rx_.data(), bridge_tx_.size());
    // Done at once, unless the bridge is stuck.
    regs_[start] = bridge_stuck_ ? 1 : 0;
}

bool SlotBoard::chip_fault(Sx1301Chip &chip, const std::string &knob, const std::string &value)
{
    // Works on a copy and sets it only once the knob and its value are accepted, so a refused
    // command leaves the chip as it was. Callers store the result in chip_knobs_ to carry it over
    // a power cycle.
    Sx1301Chip::Knobs k = chip.knobs();
    long n = 0;
    const bool numeric = parse_long(value, n);
    const bool on = value != "off" && value != "0";
    if (knob == "agc_version" && numeric)
        k.agc_version = static_cast<int>(n);
    else if (knob == "arbiter_version" && numeric)
        k.arbiter_version = static_cast<int>(n);
    else if (knob == "corrupt_load_arbiter")
        k.corrupt_load[0] = on;
    else if (knob == "corrupt_load_agc")
        k.corrupt_load[1] = on;
    else if (knob == "tx_abort_ignored")
        k.abort_ignored = on;
    else if (knob == "tx_never_starts")
        k.tx_never_starts = on;
    else if (knob == "chip_id" && numeric)
        k.chip_id = static_cast<int>(n);
    else if (knob == "chip_version" && numeric)
        k.version = static_cast<int>(n);
    else if (knob == "temperature" && numeric && n >= 0 && n <= 255)
        k.temperature_code = static_cast<uint8_t>(n);
    else
        return false;
    chip.set_knobs(k);
    return true;
}

// Tries the board's own knobs first, then the "dsp" and "chip" prefixes, then every chip, and the
// AD9361 last. False means that nobody took the knob or that its value was unusable.
bool SlotBoard::fault(const std::string &knob, const std::string &value)
{
    const bool on = value != "off" && value != "0";
    long n = 0;
    const bool numeric = parse_long(value, n);
    if (knob == "fpga_version" && numeric && n >= 0 && n <= 255) {
        fpga_version_ = static_cast<uint8_t>(n);
        // Shown to the host at once; reset_fpga() writes the same member back after each reset.
        regs_[fpga_address(breg::kVersion)] = fpga_version_;
        return true;
    }
    if (knob == "fpga_pll_never_locks") {
        pll_never_locks_ = on;
        return true;
    }
    if (knob == "dsp_pll_never_locks") {
        dsp_pll_never_locks_ = on;
        return true;
    }
    if (knob == "lbt_busy" && numeric && n >= 0 && n <= 0xFFFF) {
        // Channels that turn busy lose their free-since; those that turn free are found so after a scan.
        lbt_busy_ = static_cast<uint16_t>(n);
        if (lbt_on_)
            lbt_sense(chips_[0]->counter());
        return true;
    }
    if (knob == "bridge_stuck") {
        bridge_stuck_ = on;
        return true;
    }
    if (knob == "aes_key") {
        std::vector<uint8_t> key;
        if (!parse_hex(value, key) || key.size() != aes_key_.size())
            return false;
        std::copy(key.begin(), key.end(), aes_key_.begin());
        return true;
    }
    if (knob == "noise_dbm") {
        double dbm = 0;
        char *end = nullptr;
        dbm = strtod(value.c_str(), &end);
        // Requires that the whole text was a finite number, as "inf" or "-110x" must not reach the
        // bin calculation.
        if (value.empty() || !end || *end || !std::isfinite(dbm))
            return false;
        noise_dbm_ = dbm;
        return true;
    }
    if (knob == "counter_ppm") {
        char *end = nullptr;
        const double ppm = strtod(value.c_str(), &end);
        if (!end || *end != '\0' || chips_.empty())
            return false;
        // The counter carries on from its present count at the new rate.
        const uint32_t now = chips_[0]->counter();
        const auto t0 = Clock::now();
        spec_.counter_ppm = ppm;
        for (size_t c = 0; c < chips_.size(); c++) {
            chip_knobs_[c].counter_ppm = ppm;
            Sx1301Chip::Knobs k = chips_[c]->knobs();
            k.counter_ppm = ppm;
            chips_[c]->set_knobs(k);
        }
        sync_counters(now, t0);
        return true;
    }
    // DSPs: dsp_KNOB for all of them, dspD_KNOB for one.
    auto dsp_fault = [&](Dsp &d, const std::string &what) {
        // "never_boots 3" stalls three attempts, "on" all of them, and "off" none.
        if (what == "never_boots" && numeric && n >= 0 && n <= 0xFFFF)
            d.stalled_boots = static_cast<unsigned>(n);  // the next N boot attempts
        else if (what == "never_boots")
            d.stalled_boots = on ? Dsp::kAlways : 0;
        else if (what == "version" && numeric && n >= 0 && n <= 255)
            d.version = static_cast<uint8_t>(n);
        else
            return false;
        return true;
    };
    if (knob.compare(0, 4, "dsp_") == 0) {
        for (auto &d : dsps_)
            if (!dsp_fault(*d, knob.substr(4)))
                return false;
        return true;
    }
    if (knob.size() > 5 && knob.compare(0, 3, "dsp") == 0 && knob[3] >= '0' && knob[3] < '0' + int(kMaxDsps) &&
        knob[4] == '_')
        return dsp_fault(*dsps_[static_cast<size_t>(knob[3] - '0')], knob.substr(5));
    // Chips: chipC_KNOB for one, KNOB for all.
    if (knob.size() > 6 && knob.compare(0, 4, "chip") == 0 && knob[4] >= '0' && knob[4] <= '9' &&
        knob[5] == '_') {
        const unsigned c = static_cast<unsigned>(knob[4] - '0');
        if (c >= chips_.size() || !chip_fault(*chips_[c], knob.substr(6), value))
            return false;
        // Saved from the chip itself, so that the copy holds all its knobs and not just the new
        // one.
        chip_knobs_[c] = chips_[c]->knobs();
        return true;
    }
    bool handled = !chips_.empty();
    for (size_t c = 0; c < chips_.size() && handled; c++) {
        // Acceptance depends on the knob and value alone, so a refusal comes at the first chip,
        // before any has changed, and the AD9361 gets its turn.
        handled = chip_fault(*chips_[c], knob, value);
        if (handled)
            chip_knobs_[c] = chips_[c]->knobs();
    }
    if (handled)
        return true;
    return ad9361_ && ad9361_->fault(knob, value);
}

// False means that the words form no command of this board. A command that is understood but
// cannot be carried out returns true, with a reply that starts with "error:".
bool SlotBoard::command(const std::vector<std::string> &w, std::string &reply)
{
    long a = 0, b = 0, c = 0;
    if (w.size() == 2 && w[0] == "peek" && parse_long(w[1], a) && a >= 0 && a < kAddressSpace) {
        // The stored byte, without the latching, popping or computing of fpga_read(): looking here
        // does not disturb the host's view.
        reply = std::to_string(regs_[static_cast<size_t>(a)]);
        return true;
    }
    if (w.size() == 1 && w[0] == "txlog") {
        reply = nlohmann::json(tx_log_).dump();
        return true;
    }
    if (w.size() == 2 && w[0] == "txlog" && w[1] == "clear") {
        tx_log_.clear();
        reply = "ok";
        return true;
    }
    if (w.size() == 1 && w[0] == "fine-log") {
        reply = nlohmann::json(std::vector<nlohmann::json>(fine_log_.begin(), fine_log_.end())).dump();
        return true;
    }
    if (w.size() == 2 && w[0] == "fine-log" && w[1] == "clear") {
        fine_log_.clear();
        reply = "ok";
        return true;
    }
    // "reg INDEX": the 16 bits at a board register's address, as the HAL last wrote them.
    if (w.size() == 2 && w[0] == "reg" && parse_long(w[1], a) && a >= 0 && a < 324) {
        const uint16_t at = fpga_address(static_cast<int>(a));
        reply = std::to_string(regs_[at] | regs_[(at + 1) % kAddressSpace] << 8);
        return true;
    }
    // "dsp D push TYPE HEX", "dsp D raw HEX", and the same for "fpga-fifo D".
    if ((w.size() == 4 || w.size() == 5) && (w[0] == "dsp" || w[0] == "fpga-fifo") && parse_long(w[1], a) &&
        a >= 0 && a < static_cast<long>(kMaxDsps)) {
        MessageFifo &fifo = w[0] == "dsp" ? dsps_[static_cast<size_t>(a)]->fifo() : fpga_fifos_[static_cast<size_t>(a)];
        std::vector<uint8_t> bytes;
        bool ok = false;
        // "-" stands for an empty payload, which could not be written as a word of hex digits.
        if (w.size() == 5 && w[2] == "push" && parse_long(w[3], b) && b >= 0 && b <= 255 &&
            (w[4] == "-" || parse_hex(w[4], bytes)))
            ok = fifo.push_frame(static_cast<uint8_t>(b), bytes);
        else if (w.size() == 4 && w[2] == "raw" && parse_hex(w[3], bytes))
            ok = fifo.push_raw(bytes);
        else
            return false;
        reply = ok ? "ok" : "error: the FIFO is full";
        return true;
    }
    // Parsed and range-checked in one condition, so the casts below cannot change the numbers; a
    // word out of range makes the whole command unknown.
    if (w.size() == 5 && w[0] == "chip" && w[2] == "peek" && parse_long(w[1], a) && a >= 0 &&
        a < static_cast<long>(chips_.size()) && parse_long(w[3], b) && b >= -1 && b <= 3 && parse_long(w[4], c) &&
        c >= 0 && c <= 127) {
        reply = std::to_string(chips_[static_cast<size_t>(a)]->peek(static_cast<int>(b), static_cast<uint8_t>(c)));
        return true;
    }
    std::vector<uint8_t> payload, metadata;
    if (w.size() == 6 && w[0] == "chip" && w[2] == "rx-raw" && parse_long(w[1], a) && a >= 0 &&
        a < static_cast<long>(chips_.size()) && parse_long(w[3], b) && (w[4] == "-" || parse_hex(w[4], payload)) &&
        parse_hex(w[5], metadata)) {
        // The metadata must be exactly 16 bytes, as push_rx() gets a bare pointer to it without a
        // length.
        if (payload.size() > 255 || metadata.size() != 16) {
            reply = "error: a payload of at most 255 bytes and 16 bytes of metadata";
            return true;
        }
        chips_[static_cast<size_t>(a)]->push_rx(payload, metadata.data(), static_cast<uint8_t>(b));
        reply = "ok";
        return true;
    }
    if (w.size() == 3 && w[0] == "ad9361" && w[1] == "peek" && parse_long(w[2], a) && a >= 0 && a < 1024) {
        if (!ad9361_) {
            reply = "error: a type-2 board has no AD9361";
            return true;
        }
        reply = std::to_string(ad9361_->peek(static_cast<uint16_t>(a)));
        return true;
    }
    return false;
}

// Reports through the same helpers that answer the host, such as pll_locked(), and changes
// nothing: no FIFO is read, no clock latched and no DSP report queued.
nlohmann::json SlotBoard::state() const
{
    using namespace breg;
    nlohmann::json dsps = nlohmann::json::array(), fifos = nlohmann::json::array(), chips = nlohmann::json::array();
    for (const auto &d : dsps_)
        dsps.push_back(d->state());
    for (const auto &f : fpga_fifos_)
        fifos.push_back(f.state());
    for (const auto &chip : chips_) {
        const Sx1301Chip::Report r = chip->report();
        const Sx1301Chip::Knobs k = chip->knobs();
        chips.push_back({{"counter_us", chip->counter()},
                         {"arbiter_running", r.arbiter_running},
                         {"agc_running", r.agc_running},
                         {"soft_resets", r.soft_resets},
                         {"frames", r.frames},
                         {"tx_triggers", r.tx_triggers},
                         {"rx_waiting", chip->rx_waiting()},
                         {"temperature", k.temperature_code}});
    }
    nlohmann::json s = {
        {"slot", spec_.slot},
        {"type", spec_.type},
        {"power_gpio", power_gpio_},
        {"powered", powered_},
        {"fpga_ready", fpga_ready()},
        {"power_ons", power_ons_},
        {"fpga",
         {{"version", fpga_version_},
          {"target", fpga_target()},
          {"pll_on", regs_[fpga_address(kPll)] == 0},
          {"pll_locked", pll_locked(fpga_address(kPll), pll_on_at_, pll_never_locks_)},
          // How long each PLL has been on: past the lock time, a PLL that reads unlocked never locks.
          {"pll_on_us", on_for_us(fpga_address(kPll), pll_on_at_)},
          {"dsp_pll_on_us", on_for_us(fpga_address(kDspPll), dsp_pll_on_at_)},
          {"pll_lock_us", board_.options().pll_lock_us},
          {"dsp_pll_on", regs_[fpga_address(kDspPll)] == 0},
          {"dsp_pll_locked", pll_locked(fpga_address(kDspPll), dsp_pll_on_at_, dsp_pll_never_locks_)},
          {"soft_resets", soft_resets_},
          {"bridge_transfers", bridge_transfers_},
          {"bridge_stuck", bridge_stuck_}}},
        {"frames", {{"all", frames_}, {"fpga", fpga_frames_}, {"chip", chip_frames_}, {"dead", dead_frames_}}},
        {"counter_ppm", spec_.counter_ppm},
        {"lbt",
         {{"on", lbt_on_},
          {"starts", lbt_starts_},
          {"channels", regs_[fpga_address(kLbtChannels)] + 1},
          {"busy", lbt_busy_},
          {"free_since", lbt_free_since_}}},
        {"dsps", dsps},
        {"dsp_time", {{"alpha_coeff", alpha_coeff_}, {"alpha_updates", alpha_updates_}}},
        {"fine_timestamps", timestamps_},
        {"dsp_statuses", statuses_},
        {"histogram", {{"runs", histograms_}, {"offset", histogram_offset_}, {"noise_dbm", noise_dbm_}}},
        {"fpga_fifos", fifos},
        {"chips", chips},
    };
    // Present on type-1 boards only, so readers must expect the key to be missing.
    if (ad9361_)
        s["ad9361"] = ad9361_->state();
    return s;
}

namespace {

// The slots' power lines, occupied or not: every edge with the time it came.
class PowerLines : public Model {
public:
    explicit PowerLines(Board &board) : Model(board) {}
    std::string name() const override { return "power"; }

    void gpio_changed(int pin, int level) override
    {
        for (unsigned s = 1; s <= 5; s++) {
            if (Board::slot_power_gpio(s) != pin)
                continue;
            edges_.push_back({{"slot", s}, {"gpio", pin}, {"level", level}, {"t_us", board_.now_us()},
                              {"unix_us", unix_us()}});
            // Old edges fall out once 64 are kept, while count_ goes on, so a reader can tell that
            // some are gone.
            if (edges_.size() > kMaxPowerEdgesKept)
                edges_.pop_front();
            count_++;
        }
    }

    nlohmann::json state() const override
    {
        nlohmann::json levels;
        for (unsigned s = 1; s <= 5; s++)
            levels[std::to_string(s)] = board_.gpio_level(Board::slot_power_gpio(s));
        return {{"levels", levels},
                {"edge_count", count_},
                {"edges", nlohmann::json(std::vector<nlohmann::json>(edges_.begin(), edges_.end()))}};
    }

    bool command(const std::vector<std::string> &w, std::string &reply) override
    {
        if (w.size() != 1 || w[0] != "clear")
            return false;
        // count_ is kept, so edge_count still covers the time before a clear.
        edges_.clear();
        reply = "ok";
        return true;
    }

private:
    std::deque<nlohmann::json> edges_;
    uint64_t count_ = 0;
};

void create(Board &board)
{
    // Added for every station, so edges on the power line of an empty slot are recorded too.
    board.add_model(std::make_unique<PowerLines>(board));
    for (const SlotSpec &spec : board.options().slots) {
        if (!spec.spi)
            continue;  // nothing answers a link that is not there
        auto slot = std::make_unique<SlotBoard>(board, spec);
        // The bus keeps the bare pointer. It stays good after the move below, which hands over
        // ownership without moving the object.
        board.bus("/dev/slot/" + std::to_string(spec.slot) + "/spidev0")->attach(slot.get());
        board.add_model(std::move(slot));
    }
}

}  // namespace

VBOARD_KIND_MODEL(kMultislot, "multislot", create);

}  // namespace vboard
