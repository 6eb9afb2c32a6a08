/*
 * Simulates a 64-word serial EEPROM one clock at a time and mirrors its contents in a file.
 * Between select and deselect, exchange turns each SPI byte into eight calls of clock, which moves
 * step_ from the start bit through opcode and address; decode then starts a read or notes a
 * programming command in pending_. The array changes only in deselect, which checks write_enabled_
 * and calls start_cycle to save the file and begin the busy time. Later selections show that busy
 * time on do_.
 */
#include "eeprom.h"

#include "board.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <limits>

namespace vboard {

Eeprom93lc46b::Eeprom93lc46b(Board &board, std::string file) : Model(board), file_(std::move(file))
{
    // load leaves words_ alone when no file opens, so the erased pattern has to be in place first.
    for (auto &w : words_)
        w = 0xFFFF;  // as delivered: erased
    load();
}

void Eeprom93lc46b::load()
{
    uint8_t bytes[kWords * 2];
    std::string from = file_;
    // The chip's own file wins; the initial image is tried only when that file cannot be opened.
    // Without an initial image a missing file is no error, and the chip starts erased.
    int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && !board_.options().eeprom_init.empty()) {
        from = board_.options().eeprom_init;
        fd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            fprintf(stderr, "vboard: eeprom: %s: %s\n", from.c_str(), strerror(errno));
    }
    if (fd >= 0) {
        // A short file or a failed read leaves the rest at FF, so those words count as erased.
        memset(bytes, 0xFF, sizeof bytes);
        ssize_t n = read(fd, bytes, sizeof bytes);
        close(fd);
        if (n < 0)
            fprintf(stderr, "vboard: eeprom: %s: %s\n", from.c_str(), strerror(errno));
        for (unsigned i = 0; i < kWords; i++)
            words_[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    }
    // Creates the chip's file on first use, so later starts find it and no longer need the initial
    // image.
    save();
}

void Eeprom93lc46b::save()
{
    uint8_t bytes[kWords * 2];
    for (unsigned i = 0; i < kWords; i++) {
        bytes[2 * i] = static_cast<uint8_t>(words_[i] >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(words_[i]);
    }
    // The contents go to a second file that then replaces the first by rename, so a write that
    // fails halfway leaves the previous file in place.
    std::string tmp = file_ + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes) || close(fd) != 0 ||
        rename(tmp.c_str(), file_.c_str()) != 0)
        fprintf(stderr, "vboard: eeprom: %s: %s\n", file_.c_str(), strerror(errno));
}

void Eeprom93lc46b::power_on()
{
    // A power cycle completes no programming and leaves the chip write-disabled.
    write_enabled_ = false;
    busy_until_us_ = 0;
    status_shown_ = false;
    step_ = Step::WaitStart;
    pending_ = Pending::None;
}

bool Eeprom93lc46b::busy() const
{
    return board_.now_us() < busy_until_us_;
}

int Eeprom93lc46b::status_level() const
{
    // Without a programming cycle to report, DO floats; the multiplexer reads it low.
    return status_shown_ && !busy() ? 1 : 0;
}

void Eeprom93lc46b::select()
{
    selected_ = true;
    // Shifting starts afresh, but status_shown_ is kept, so DO can report a cycle that an earlier
    // deselect started.
    step_ = Step::WaitStart;
    bits_ = 0;
    shift_ = 0;
    pending_ = Pending::None;
    last_di_ = 0;
    do_ = status_level();
    if (status_shown_)
        status_polls_++;
}

void Eeprom93lc46b::start_cycle(uint64_t duration_us)
{
    // With the busy fault on, the end time is the largest value; fault looks for that same value
    // to release the chip.
    busy_until_us_ = fault_busy_ ? std::numeric_limits<uint64_t>::max() : board_.now_us() + duration_us;
    status_shown_ = true;
    save();
}

void Eeprom93lc46b::deselect()
{
    selected_ = false;
    Pending p = pending_;
    pending_ = Pending::None;
    // Still in WriteData means fewer than 16 data bits came; pending_ is then None, so the next
    // test returns without programming.
    if (step_ == Step::WriteData)
        board_.violation("eeprom", "write command cut short after " + std::to_string(bits_) +
                                       " data bits: nothing written");
    if (p == Pending::None)
        return;
    if (!write_enabled_) {
        ignored_++;
        board_.violation("eeprom", "programming command while write-disabled (no EWEN): ignored");
        return;
    }
    switch (p) {
    case Pending::Write:
        words_[address_] = data_;
        words_written_++;
        start_cycle(kWriteTimeUs);
        break;
    case Pending::Erase:
        words_[address_] = 0xFFFF;
        erases_++;
        start_cycle(kWriteTimeUs);
        break;
    case Pending::EraseAll:
        for (auto &w : words_)
            w = 0xFFFF;
        erases_++;
        start_cycle(kEraseAllTimeUs);
        break;
    case Pending::WriteAll:
        for (auto &w : words_)
            w = data_;
        words_written_ += kWords;
        start_cycle(kEraseAllTimeUs);
        break;
    case Pending::None:
        break;
    }
}

void Eeprom93lc46b::decode()
{
    switch (opcode_) {
    case 2:  // READ: a dummy zero, then the words from the address on
        step_ = Step::ReadOut;
        read_word_ = address_;
        read_bit_ = 0;
        do_ = 0;
        break;
    case 1:  // WRITE
        step_ = Step::WriteData;
        bits_ = 0;
        shift_ = 0;
        pending_ = Pending::None;
        break;
    case 3:  // ERASE
        step_ = Step::Complete;
        pending_ = Pending::Erase;
        break;
    default:
        // With opcode 00 the top two address bits choose the command and the lower four are
        // ignored: address 110000 is 48, and 48 >> 4 is 3, which enables writing.
        switch (address_ >> 4) {
        case 3:
            write_enabled_ = true;
            step_ = Step::Complete;
            break;
        case 0:
            write_enabled_ = false;
            step_ = Step::Complete;
            break;
        case 2:
            step_ = Step::Complete;
            pending_ = Pending::EraseAll;
            break;
        case 1:
            step_ = Step::WriteData;
            bits_ = 0;
            shift_ = 0;
            // Two opcode bits cannot make 4, so clock can later tell a write of the whole array
            // from a write of one word.
            opcode_ = 4;  // WRAL
            break;
        }
    }
}

int Eeprom93lc46b::clock(int di)
{
    // Input is dropped before a start bit can be seen, so a command sent too early is lost and
    // status_shown_ stays set.
    if (busy() && step_ == Step::WaitStart)
        return do_ = 0;  // a chip busy programming shows busy and ignores its input
    switch (step_) {
    case Step::WaitStart:
        if (di) {
            step_ = Step::Opcode;
            bits_ = 0;
            shift_ = 0;
            status_shown_ = false;
            do_ = 0;
        } else {
            do_ = status_level();
        }
        break;
    case Step::Opcode:
        shift_ = shift_ << 1 | static_cast<unsigned>(di);
        if (++bits_ == 2) {
            opcode_ = shift_;
            step_ = Step::Address;
            bits_ = 0;
            shift_ = 0;
        }
        break;
    case Step::Address:
        shift_ = shift_ << 1 | static_cast<unsigned>(di);
        if (++bits_ == 6) {
            address_ = shift_;
            decode();
        }
        break;
    case Step::ReadOut:
        // Bits leave high first. After bit 0 the address moves on and wraps from 63 to 0, so one
        // selection can read on past the end.
        do_ = (words_[read_word_] >> (15 - read_bit_)) & 1;
        if (++read_bit_ == 16) {
            read_bit_ = 0;
            words_read_++;
            read_word_ = (read_word_ + 1) % kWords;
        }
        break;
    case Step::WriteData:
        shift_ = shift_ << 1 | static_cast<unsigned>(di);
        if (++bits_ == 16) {
            data_ = static_cast<uint16_t>(shift_);
            step_ = Step::Complete;
            pending_ = opcode_ == 4 ? Pending::WriteAll : Pending::Write;
        }
        break;
    case Step::Complete:
        break;
    }
    return do_;
}

void Eeprom93lc46b::exchange(const uint8_t *tx, uint8_t *rx, size_t len, const SpiWire &wire)
{
    // Modes 1 and 2 change MOSI on the edge where the chip samples it: the chip
    // sees the previous bit. Mode 1 samples MISO after the chip's update, the
    // other modes before it.
    bool late_di = wire.mode == 1 || wire.mode == 2;
    bool late_do = wire.mode == 1;
    for (size_t i = 0; i < len; i++) {
        uint8_t out = tx ? tx[i] : 0, in = 0;
        for (int b = 0; b < 8; b++) {
            int shift = wire.lsb_first ? b : 7 - b;
            int bit = (out >> shift) & 1;
            int di = late_di ? last_di_ : bit;
            last_di_ = bit;
            // DO is taken on both sides of the clock because the mode decides which one the host
            // samples. To read word 5, bytes 01 85 in mode 0 carry the start bit, opcode 10 and
            // address 000101, and leave the dummy zero on DO. Two more bytes in mode 1 then return
            // the word in place; in mode 0 they return the zero and the first 15 bits.
            int before = do_;
            int after = clock(di);
            in = static_cast<uint8_t>(in | (late_do ? after : before) << shift);
        }
        rx[i] = in;
    }
}

std::string Eeprom93lc46b::hex() const
{
    std::string s;
    char b[8];
    for (unsigned i = 0; i < kWords; i++) {
        snprintf(b, sizeof b, "%02x%02x", words_[i] >> 8, words_[i] & 0xFF);
        s += b;
    }
    return s;
}

nlohmann::json Eeprom93lc46b::state() const
{
    return {{"contents", hex()},        {"file", file_},           {"write_enabled", write_enabled_},
            {"busy", busy()},           {"words_read", words_read_}, {"words_written", words_written_},
            {"erases", erases_},        {"ignored", ignored_},     {"status_polls", status_polls_},
            {"fault_busy", fault_busy_}};
}

bool Eeprom93lc46b::command(const std::vector<std::string> &words, std::string &reply)
{
    if (words.size() == 1 && words[0] == "dump") {
        reply = hex();
        return true;
    }
    if (words.size() == 1 && words[0] == "erase") {
        // The control commands change the array directly; write_enabled_ and the busy time play no
        // part.
        for (auto &w : words_)
            w = 0xFFFF;
        save();
        reply = "ok";
        return true;
    }
    // "eeprom load HEX" / "eeprom load-file PATH": contents from byte 0, the rest erased.
    if (words.size() == 2 && (words[0] == "load" || words[0] == "load-file")) {
        std::string bytes;
        if (words[0] == "load") {
            const std::string &h = words[1];
            // The limit is 256 digits, four for each word. Checking the digits here keeps
            // std::stoi from throwing below.
            if (h.size() % 2 || h.size() > kWords * 4 ||
                h.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                reply = "error: load takes up to 128 bytes in hexadecimal";
                return true;
            }
            for (size_t i = 0; i < h.size(); i += 2)
                bytes.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
        } else {
            int fd = open(words[1].c_str(), O_RDONLY | O_CLOEXEC);
            // One byte more than the chip holds, so a file that is too long shows as 129 bytes
            // read.
            char buf[kWords * 2 + 1];
            ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf) : -1;
            if (fd >= 0)
                close(fd);
            if (n < 0 || n > static_cast<ssize_t>(kWords * 2)) {
                reply = "error: " + words[1] + ": " + (n < 0 ? strerror(errno) : "more than 128 bytes");
                return true;
            }
            bytes.assign(buf, static_cast<size_t>(n));
        }
        bytes.resize(kWords * 2, static_cast<char>(0xFF));
        // The inner casts matter where char is signed: without them a low byte of FF would become
        // -1 and fill the high byte with ones.
        for (unsigned i = 0; i < kWords; i++)
            words_[i] = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) << 8 |
                                              static_cast<uint8_t>(bytes[2 * i + 1]));
        save();
        reply = "ok";
        return true;
    }
    return false;
}

bool Eeprom93lc46b::fault(const std::string &knob, const std::string &value)
{
    if (knob != "busy")
        return false;
    // Acts from the next programming cycle on; one already running keeps its end time.
    fault_busy_ = value != "off" && value != "0";
    if (!fault_busy_ && busy_until_us_ == std::numeric_limits<uint64_t>::max())
        busy_until_us_ = 0;
    return true;
}

namespace {

void create(Board &board)
{
    board.add_model(std::make_unique<Eeprom93lc46b>(board, board.state_path("eeprom.bin")));
}

}  // namespace

VBOARD_MODEL("eeprom", create);

}  // namespace vboard
