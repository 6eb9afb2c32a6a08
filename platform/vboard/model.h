/*
 * What a part of the virtual board implements.
 *
 * A Model is a part of the board (FPGA, EEPROM, SX1301, radios ...): it sees the
 * GPIO lines change, reports its state for `vboardctl state`, takes control
 * commands and fault knobs. A part on an SPI bus is also an SpiSlave: it sees
 * its chip select and the bytes clocked while it is selected, with the clock
 * mode of the bus at that moment. Models are called under the board's lock, one
 * event at a time, in the order the programs under test did it; they need no
 * locks of their own.
 */
#ifndef VBOARD_MODEL_H
#define VBOARD_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vboard {

class Board;

// The wire settings of one exchange, as the slave sees them.
struct SpiWire {
    uint8_t mode = 0;  // SPI clock mode 0..3 (CPOL << 1 | CPHA)
    bool lsb_first = false;
    uint8_t bits = 8;  // bits per word
    uint32_t speed_hz = 0;
};

class SpiSlave {
public:
    virtual ~SpiSlave() = default;
    // Chip select asserted / released.
    virtual void select() {}
    virtual void deselect() {}
    // `len` bytes clocked while selected. `tx` is null when the master sends
    // zeros; `rx` receives what the slave drives on MISO (preset to 0).
    virtual void exchange(const uint8_t *tx, uint8_t *rx, size_t len, const SpiWire &wire) = 0;
};

class Model {
public:
    explicit Model(Board &board) : board_(board) {}
    virtual ~Model() = default;
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;

    virtual std::string name() const = 0;
    // A line changed level (the level the hardware sees, after pulls).
    virtual void gpio_changed(int /*pin*/, int /*level*/) {}
    virtual nlohmann::json state() const { return nlohmann::json::object(); }
    // "vboardctl <name> WORDS...": true when handled, with the reply line
    // (prefix "error: " for a refused command).
    virtual bool command(const std::vector<std::string> & /*words*/, std::string & /*reply*/) { return false; }
    // "vboardctl fault <name>.<knob> <value>": true when the knob exists.
    virtual bool fault(const std::string & /*knob*/, const std::string & /*value*/) { return false; }
    // Power cycle of the board ("vboardctl reset").
    virtual void power_on() {}

protected:
    Board &board_;
};

// Words of control commands and fault knobs, for every model: a whole number (decimal, or 0x
// hexadecimal) and a string of hexadecimal byte pairs; false when the text is not one.
bool parse_long(const std::string &text, long &out);
bool parse_hex(const std::string &text, std::vector<uint8_t> &out);

// Models register a factory from their own source file for one kind of board; vboard calls
// every factory of the kind it emulates once, in name order, after the board's buses and lines
// exist.
using ModelFactory = void (*)(Board &);
struct ModelFactoryEntry {
    std::string name;
    std::string kind;
    ModelFactory factory;
};
struct ModelRegistration {
    ModelRegistration(const char *name, ModelFactory factory, const char *kind);
};
std::vector<ModelFactoryEntry> &model_factories();

// The kinds of board vboard emulates (`--board`).
constexpr const char *kSmallCell = "small-cell";
constexpr const char *kMultislot = "multislot";

#define VBOARD_REGISTRATION_NAME(line) vboard_model_registration_##line
#define VBOARD_REGISTRATION(line, name, factory, kind) \
    static ::vboard::ModelRegistration VBOARD_REGISTRATION_NAME(line)(name, factory, kind)
#define VBOARD_MODEL(name, factory) VBOARD_REGISTRATION(__LINE__, name, factory, ::vboard::kSmallCell)
#define VBOARD_KIND_MODEL(kind, name, factory) VBOARD_REGISTRATION(__LINE__, name, factory, kind)

}  // namespace vboard

#endif
