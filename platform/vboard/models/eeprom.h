/*
 * The 93LC46B Microwire EEPROM (64 words of 16 bits) behind target 2 of the
 * FPGA multiplexer, modelled clock by clock so that the SPI mode matters as on
 * the wire: the chip samples DI on rising edges and changes DO after them, so
 * commands need mode 0 (or 3), and the data of a read come out one clock after
 * the dummy zero, which only a mode-1 read samples in place.
 *
 * Commands after the start bit: READ (10 + address, sequential), WRITE (01 +
 * address + 16 bits), ERASE (11 + address), EWEN/EWDS/ERAL/WRAL (00 + 11/00/
 * 10/01). Writes and erases need EWEN first, start when the chip select falls
 * and keep the chip busy for its programming time; a selection while busy or
 * after a write shows the ready level on DO until the next start bit.
 * The contents live in a file of 128 bytes (word n at bytes 2n, 2n+1, high
 * byte first) and survive vboard's restarts.
 */
#ifndef VBOARD_MODELS_EEPROM_H
#define VBOARD_MODELS_EEPROM_H

#include "model.h"

#include <cstdint>
#include <string>

namespace vboard {

class Eeprom93lc46b : public Model, public SpiSlave {
public:
    static constexpr unsigned kWords = 64;
    static constexpr uint64_t kWriteTimeUs = 2000;
    static constexpr uint64_t kEraseAllTimeUs = 6000;

    Eeprom93lc46b(Board &board, std::string file);

    std::string name() const override { return "eeprom"; }
    nlohmann::json state() const override;
    bool command(const std::vector<std::string> &words, std::string &reply) override;
    bool fault(const std::string &knob, const std::string &value) override;
    void power_on() override;

    void select() override;
    void deselect() override;
    void exchange(const uint8_t *tx, uint8_t *rx, size_t len, const SpiWire &wire) override;

private:
    enum class Step { WaitStart, Opcode, Address, ReadOut, WriteData, Complete };
    enum class Pending { None, Write, Erase, EraseAll, WriteAll };

    bool busy() const;
    int status_level() const;
    int clock(int di);  // one rising edge; returns DO after it
    void decode();
    void start_cycle(uint64_t duration_us);
    void load();
    void save();
    std::string hex() const;

    std::string file_;
    uint16_t words_[kWords];
    bool write_enabled_ = false;
    uint64_t busy_until_us_ = 0;
    bool status_shown_ = false;  // DO shows ready/busy after a programming cycle

    Step step_ = Step::WaitStart;
    unsigned bits_ = 0;
    uint32_t shift_ = 0;
    unsigned opcode_ = 0, address_ = 0;
    Pending pending_ = Pending::None;
    uint16_t data_ = 0;
    unsigned read_word_ = 0, read_bit_ = 0;
    int do_ = 0;
    int last_di_ = 0;
    bool selected_ = false;

    bool fault_busy_ = false;
    uint64_t words_read_ = 0, words_written_ = 0, erases_ = 0, ignored_ = 0, status_polls_ = 0;
};

}  // namespace vboard

#endif
