/*
 * Simulates the board's FPGA from a blank chip to a running design, then routes SPI frames. CRESET
 * going low clears it; going high with the chip select low starts a load, in which exchange feeds
 * config_bytes until finish_image accepts the bitstream and further clocks lead to configure_from,
 * which sets CDONE. From then on the first byte of a selected frame names its target: 1 goes to
 * register_bytes, 2 and 3 to other models, to which select, exchange and deselect are passed on.
 * Other models can hook in through the listeners and read sources.
 */
#include "fpga.h"

#include "board.h"

#include <cstring>

namespace vboard {

namespace {

constexpr uint32_t kSyncWord = 0x7EAA997Eu;
constexpr uint8_t kFeatureTxFilter = FW_FEATURE_TX_FILTER;

// Register map: which addresses exist and which are read-only.
bool register_exists(uint8_t a)
{
    return a <= 5 || a == 8 || a == 9 || a == 14 || a == 15 || (a >= 17 && a <= 26) || a == 28 || a == 30 ||
           (a >= 31 && a <= 34);
}

bool register_read_only(uint8_t a)
{
    return a == 1 || a == 2 || a == 5 || a == 14 || a == 15;
}

uint8_t reverse_bits(uint8_t b)
{
    // Swaps halves, then pairs, then neighbours: hexadecimal 01 becomes 10, then 40, then 80.
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

}  // namespace

Fpga::Fpga(Board &board, int cs_gpio) : Model(board), cs_gpio_(cs_gpio)
{
}

const char *Fpga::stage_name(Stage s)
{
    switch (s) {
    case Stage::Blank: return "blank";
    case Stage::Reset: return "reset";
    case Stage::WaitSync: return "waiting-sync";
    case Stage::Loading: return "loading";
    case Stage::Startup: return "startup";
    case Stage::Done: return "configured";
    case Stage::Failed: return "failed";
    }
    return "?";
}

void Fpga::on_register_write(std::function<void(uint8_t, uint8_t)> listener)
{
    listeners_.push_back(std::move(listener));
}

void Fpga::on_register_read(std::function<bool(uint8_t, uint8_t &)> source)
{
    // Sources are asked in the order they were added and the first to return true decides the
    // value, so an earlier source hides a later one.
    read_sources_.push_back(std::move(source));
}

void Fpga::on_frame(std::function<void(unsigned)> listener)
{
    frame_listeners_.push_back(std::move(listener));
}

const char *Fpga::image_name() const
{
    return configured() ? fw_kind_name(image_desc_.kind) : "none";
}

void Fpga::reset_design()
{
    // stage_ is left to the caller; the counters, last_failure_ and the fault knobs outlive a
    // reset.
    design_++;
    image_.clear();
    sync_window_ = 0;
    startup_clocks_ = 0;
    stream_bad_ = false;
    stream_error_.clear();
    image_desc_ = {};
    memset(regs_, 0, sizeof regs_);
    frame_target_ = -1;
    frame_slave_ = nullptr;
    board_.drive(Board::kGpioFpgaCdone, 0);
}

void Fpga::power_on()
{
    reset_design();
    // Powered with CRESET released: it looks for a flash, finds none, stays blank.
    stage_ = Stage::Blank;
}

void Fpga::fail(const std::string &why)
{
    stage_ = Stage::Failed;
    failed_configurations_++;
    last_failure_ = why;
    board_.violation("fpga", why + "; CDONE stays low");
}

void Fpga::gpio_changed(int pin, int level)
{
    if (pin != Board::kGpioFpgaCreset)
        return;
    if (level == 0) {
        reset_design();
        stage_ = Stage::Reset;
        return;
    }
    // Only a rise that ends a reset counts; a repeated high level must not disturb a loaded
    // design.
    if (stage_ != Stage::Reset)
        return;
    // The chip select is sampled at this moment, so the host has to pull it low before it releases
    // CRESET.
    if (board_.gpio_level(cs_gpio_) != 0) {
        // It then looks for a configuration flash, which this board has not: it stays blank. A
        // normal outcome of releasing the line, not a fault; kept for `state`.
        stage_ = Stage::Blank;
        last_failure_ = "released from reset with its chip select high: no configuration flash on this board";
        return;
    }
    stage_ = Stage::WaitSync;
    // A rise seen late (by inotify) has no usable time: the clearing time is not checked then.
    creset_rise_us_ = board_.seen_late() ? 0 : board_.now_us();
}

void Fpga::select()
{
    in_frame_ = true;
    // -1 means the header byte is still to come, 0 that the rest of the frame is ignored.
    frame_target_ = -1;
    frame_slave_ = nullptr;
    reg_have_command_ = false;
}

void Fpga::deselect()
{
    // The target has to see the end of the frame: the EEPROM starts programming only in its
    // deselect.
    if (frame_slave_)
        frame_slave_->deselect();
    frame_slave_ = nullptr;
    in_frame_ = false;
    frame_target_ = -1;
}

void Fpga::exchange(const uint8_t *tx, uint8_t *rx, size_t len, const SpiWire &wire)
{
    switch (stage_) {
    case Stage::WaitSync:
    case Stage::Loading:
    case Stage::Startup:
        config_bytes(tx, len, wire);
        return;
    case Stage::Done:
        break;
    default:
        return;  // blank or held in reset: nothing drives MISO
    }
    if (!in_frame_ || len == 0)
        return;
    // The header is taken once per frame, so a frame may span several calls. The mode check here
    // covers the call with the header alone: an EEPROM read can send its command in mode 0 and
    // fetch the data in mode 1.
    if (frame_target_ < 0) {
        uint8_t header = tx ? tx[0] : 0;
        frames_++;
        if (wire.mode != 0) {
            board_.violation("fpga", "multiplexer header clocked in SPI mode " + std::to_string(wire.mode) +
                                         " (it takes mode 0): frame ignored");
            frame_target_ = 0;
        } else if (header < 1 || header > 3) {
            board_.violation("fpga", "multiplexer header " + std::to_string(header) +
                                         " names no target: frame ignored");
            frame_target_ = 0;
        } else {
            frame_target_ = header;
            for (auto &l : frame_listeners_)
                l(header);
            frame_slave_ = header == 1 ? nullptr : target_slave(header);
            if (frame_slave_)
                frame_slave_->select();
        }
        // Steps past the header, whose rx byte is left as it was. Writing 5 to register 9 is the
        // frame 01 89 05 in hexadecimal: target 1, the write bit with address 9, then the value.
        tx = tx ? tx + 1 : nullptr;
        rx++;
        len--;
        if (len == 0)
            return;
    }
    if (frame_target_ == 1)
        register_bytes(tx, rx, len, wire);
    else if (frame_slave_)
        frame_slave_->exchange(tx, rx, len, wire);
}

SpiSlave *Fpga::target_slave(unsigned target)
{
    // A model that is absent or is no SpiSlave gives null; exchange then drops the frame's data
    // without a violation.
    Model *m = board_.model(target == 2 ? "eeprom" : "sx127x");
    return dynamic_cast<SpiSlave *>(m);
}

// ---------------------------------------------------------------- configuration

void Fpga::config_bytes(const uint8_t *tx, size_t len, const SpiWire &wire)
{
    // A bad stream is noted but still collected to its full length, so the failure appears at the
    // end of the load, as a CDONE that does not rise. The first reason found is kept.
    if (!stream_bad_ && wire.mode != 3) {
        stream_bad_ = true;
        stream_error_ = "configuration data clocked in SPI mode " + std::to_string(wire.mode) +
                        " (the configuration port takes mode 3)";
    }
    if (!stream_bad_ && creset_rise_us_ && board_.now_us() - creset_rise_us_ < kClearTimeUs) {
        stream_bad_ = true;
        stream_error_ = "configuration data sent " + std::to_string(board_.now_us() - creset_rise_us_) +
                        " us after CRESET rose (the FPGA clears its memory for 800 us and drops what comes "
                        "before)";
    }
    for (size_t i = 0; i < len; i++) {
        uint8_t b = tx ? tx[i] : 0;
        if (wire.lsb_first)
            b = reverse_bits(b);
        if (stage_ == Stage::WaitSync) {
            sync_window_ = sync_window_ << 8 | b;
            if (sync_window_ == kSyncWord) {
                stage_ = Stage::Loading;
                // The image starts with the sync word itself, so its size and the descriptor
                // offset count from there.
                image_ = {0x7E, 0xAA, 0x99, 0x7E};
            }
        } else if (stage_ == Stage::Loading) {
            if (fault_corrupt_ && image_.size() == 1000)
                b ^= 0x10;
            image_.push_back(b);
            if (image_.size() == FW_FPGA_LOAD_SIZE) {
                finish_image();
                // After a success the loop goes on, and bytes left in this transfer already count
                // as startup clocks.
                if (stage_ == Stage::Failed)
                    return;
            }
        } else if (stage_ == Stage::Startup) {
            startup_clocks_ += 8;
            if (startup_clocks_ >= kStartupClocks) {
                configure_from(image_desc_);
                configurations_++;
                // The rest of this transfer is dropped, so trailing bytes are not taken for a
                // multiplexer header.
                return;
            }
        }
    }
}

void Fpga::finish_image()
{
    if (stream_bad_) {
        fail(stream_error_);
        return;
    }
    fw_descriptor d;
    int r = fw_descriptor_read(image_.data(), image_.size(), FW_FPGA_DESC_OFFSET, &d);
    if (r == -1) {
        fail("the bitstream is not an image of this board");
        return;
    }
    if (r != 0 || d.length != FW_FPGA_LOAD_SIZE) {
        fail("the bitstream arrived damaged (CRC mismatch)");
        return;
    }
    if (d.kind != FW_KIND_FPGA_SPECTRAL_SCAN && d.kind != FW_KIND_FPGA_LBT_915 && d.kind != FW_KIND_FPGA_LBT_863) {
        fail(std::string("the image is not an FPGA design (") + fw_kind_name(d.kind) + ")");
        return;
    }
    image_desc_ = d;
    // The design does not run yet: a host that stops at the last image byte never sees CDONE rise.
    stage_ = Stage::Startup;
    startup_clocks_ = 0;
}

void Fpga::configure_from(const fw_descriptor &d)
{
    design_++;
    // d can be image_desc_ itself, as in the call from config_bytes, so image_desc_ must not be
    // cleared before this copy.
    image_desc_ = d;
    memset(regs_, 0, sizeof regs_);
    // Low byte first: 1000 is hexadecimal 03E8, so register 8 gets E8 and register 9 gets 03.
    regs_[8] = 1000 & 0xFF;  // register 15 (16 bits at 8): 1000
    regs_[9] = 1000 >> 8;
    regs_[30] = 160;         // LBT RSSI target
    stage_ = Stage::Done;
    image_.clear();
    image_.shrink_to_fit();
    // Driven last, so code that reacts to CDONE finds the registers and stage_ ready.
    board_.drive(Board::kGpioFpgaCdone, fault_cdone_stuck_low_ ? 0 : 1);
}

// ---------------------------------------------------------------- registers

uint8_t Fpga::register_read(uint8_t a)
{
    register_reads_++;
    uint8_t computed = 0;
    for (auto &source : read_sources_)
        if (source(a, computed))
            return computed;
    switch (a) {
    // Bit 0 is the stored one, bits 1 to 4 hold the features and bits 5 to 7 the LBT code. Stored
    // bit 1, features 3 and code 2 give 1 + 6 + 64 = 71.
    case 0:
        return static_cast<uint8_t>((regs_[0] & 1) | (image_desc_.features & 0x0F) << 1 |
                                    (image_desc_.lbt_code & 0x07) << 5);
    case 1:
        return image_desc_.version;
    default:
        return register_exists(a) ? regs_[a] : 0;
    }
}

void Fpga::register_write(uint8_t a, uint8_t v)
{
    register_writes_++;
    if (!register_exists(a)) {
        board_.violation("fpga", "write of " + std::to_string(v) + " to unmapped register " + std::to_string(a) +
                                     " ignored");
        return;
    }
    if (register_read_only(a)) {
        board_.violation("fpga", "write of " + std::to_string(v) + " to read-only register " + std::to_string(a) +
                                     " ignored");
        return;
    }
    // Masking comes before the store, so listeners get what the register holds, not what the host
    // sent: hexadecimal 1F for register 17 becomes 0F.
    switch (a) {
    case 0:
        v &= 0x01;  // the other bits report the design, writes do not reach them
        break;
    case 17:
        v &= 0x0F;
        break;
    case 34:
        // The notch setting exists only in designs with the TX filter.
        v = (image_desc_.features & kFeatureTxFilter) ? (v & 0x3F) : 0;
        break;
    default:
        break;
    }
    regs_[a] = v;
    for (auto &l : listeners_)
        l(a, v);
}

void Fpga::register_bytes(const uint8_t *tx, uint8_t *rx, size_t len, const SpiWire &wire)
{
    if (wire.mode != 0) {
        board_.violation("fpga", "register access clocked in SPI mode " + std::to_string(wire.mode) +
                                     " (the registers take mode 0): ignored");
        return;
    }
    for (size_t i = 0; i < len; i++) {
        uint8_t b = tx ? tx[i] : 0;
        // The command state outlives the call, so command and data may come in separate transfers
        // of one frame.
        if (!reg_have_command_) {
            reg_have_command_ = true;
            reg_write_ = b & 0x80;
            reg_address_ = b & 0x7F;
            continue;
        }
        if (reg_write_)
            register_write(reg_address_, b);
        else
            rx[i] = register_read(reg_address_);
        // Moves on after each data byte and wraps from 127 to 0. Right after a load, command 08
        // and two more bytes read E8 and 03, unless a read source answers.
        reg_address_ = (reg_address_ + 1) & 0x7F;
    }
}

// ---------------------------------------------------------------- control

nlohmann::json Fpga::state() const
{
    nlohmann::json regs = nlohmann::json::object();
    // Uses the stored bytes, not register_read, so asking for the state calls no read source and
    // moves no counter; values computed on read do not show.
    for (unsigned a = 0; a < 128; a++)
        if (regs_[a])
            regs[std::to_string(a)] = regs_[a];
    bool done = stage_ == Stage::Done;
    return {{"cdone", done},
            {"stage", stage_name(stage_)},
            {"image", done ? fw_kind_name(image_desc_.kind) : "none"},
            {"version", done ? image_desc_.version : 0},
            {"features", done ? image_desc_.features : 0},
            {"lbt_code", done ? image_desc_.lbt_code : 0},
            {"configurations", configurations_},
            {"failed_configurations", failed_configurations_},
            {"last_failure", last_failure_},
            {"bytes_received", image_.size()},
            {"frames", frames_},
            {"register_reads", register_reads_},
            {"register_writes", register_writes_},
            {"registers", regs},
            {"fault_corrupt", fault_corrupt_},
            {"fault_cdone_stuck_low", fault_cdone_stuck_low_}};
}

bool Fpga::command(const std::vector<std::string> &words, std::string &reply)
{
    // "fpga preload KIND": the FPGA already holds an image (as after an earlier boot).
    if (words.size() == 2 && words[0] == "preload") {
        for (size_t i = 0; i < fw_placeholder_count; i++) {
            const fw_placeholder &p = fw_placeholders[i];
            if (words[1] == fw_kind_name(p.kind) && p.size == FW_FPGA_IMAGE_SIZE) {
                fw_descriptor d = {static_cast<uint8_t>(p.kind), static_cast<uint8_t>(p.version),
                                   static_cast<uint8_t>(p.features), static_cast<uint8_t>(p.lbt_code),
                                   FW_FPGA_LOAD_SIZE, 0};
                // Goes straight to the running design, with no reset or bitstream, and
                // configurations_ does not count it.
                configure_from(d);
                reply = "ok";
                return true;
            }
        }
        reply = "error: unknown image " + words[1];
        return true;
    }
    return false;
}

bool Fpga::fault(const std::string &knob, const std::string &value)
{
    bool on = value != "off" && value != "0";
    if (knob == "corrupt") {
        fault_corrupt_ = on;
        return true;
    }
    // A broken done line: the design loads and works, the host never sees CDONE rise.
    if (knob == "cdone-stuck-low") {
        fault_cdone_stuck_low_ = on;
        // Driven again at once, so a running design shows the fault, or its end, without another
        // load.
        board_.drive(Board::kGpioFpgaCdone, (configured() && !on) ? 1 : 0);
        return true;
    }
    return false;
}

namespace {

void create(Board &board)
{
    const std::string &node = board.options().fpga_bus;
    // The pin serves twice: the FPGA is attached to the bus under it, and gpio_changed samples it
    // when CRESET rises.
    int cs = node == "/dev/spidev1.1" ? Board::kGpioFpgaCsnAlt : Board::kGpioFpgaCsn;
    auto fpga = std::make_unique<Fpga>(board, cs);
    fpga->power_on();
    // The plain pointer has to be taken before the move below empties fpga; the object itself
    // stays at the same address.
    board.bus(node)->attach(fpga.get(), cs);
    board.add_model(std::move(fpga));
}

}  // namespace

VBOARD_MODEL("fpga", create);

}  // namespace vboard
