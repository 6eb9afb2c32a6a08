// A board's SPI link in memory, for the register layer's tests: byte memories per target (the
// SX1301 targets paged by their address 0), the AD9361 bridge of the FPGA answering from a byte
// memory of its own, and a record of every transaction.
#pragma once

#include "board_regs.h"

#include <stdint.h>
#include <string.h>

#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace multiboard_testing {

struct Access {
    uint8_t target;
    uint16_t address;
    uint16_t size;
    bool write;
    int page; // the chip page in force, -1 for the FPGA
};

class FakeLink {
public:
    static FakeLink &get()
    {
        static FakeLink link;
        return link;
    }
    void reset()
    {
        std::lock_guard<std::mutex> l(m);
        fpga.assign(32768, 0);
        for (auto &c : chips)
            c.assign(4 * 128, 0);
        ad9361.assign(1024, 0);
        log.clear();
        busy_stuck = false;
        fail_reads = fail_writes = false;
        on_read = nullptr;
        ports.clear();
    }
    // Every access of a test goes through here; a byte is read back as written.
    int transfer(uint8_t target, uint16_t address, uint8_t *data, uint16_t size, bool write)
    {
        std::lock_guard<std::mutex> l(m);
        if ((write && fail_writes) || (!write && fail_reads))
            return -1;
        if (target == 2 || target == 14) {
            log.push_back({target, address, size, write, -1});
            if (!write && on_read)
                on_read(address);
            auto port = ports.find(address);
            if (!write && port != ports.end()) {
                for (uint16_t i = 0; i < size; ++i)
                    data[i] = i < port->second.size() ? port->second[i] : 0;
                return 0;
            }
            for (uint16_t i = 0; i < size; ++i) {
                if (write)
                    fpga[address + i] = data[i];
                else
                    data[i] = fpga[address + i];
            }
            if (write && address == busy_address() && (data[0] & 1))
                bridge();
            if (!write && address == busy_address() && busy_stuck)
                data[0] |= 1;
            return 0;
        }
        std::vector<uint8_t> &chip = chips[target % 8];
        const int page = chip[0] & 3;
        log.push_back({target, address, size, write, page});
        for (uint16_t i = 0; i < size; ++i) {
            const size_t a = common(static_cast<uint16_t>(address + i))
                                 ? address + i
                                 : static_cast<size_t>(page) * 128 + address + i;
            if (write)
                chip[a] = data[i];
            else
                data[i] = chip[a];
        }
        return 0;
    }
    uint8_t &chip_byte(int chip, int page, uint16_t address) { return chips[chip][page * 128 + address]; }

    std::mutex m;
    std::vector<uint8_t> fpga;
    std::vector<uint8_t> chips[8];
    std::vector<uint8_t> ad9361;
    std::vector<Access> log;
    bool busy_stuck = false;
    bool fail_reads = false;
    bool fail_writes = false;
    // FPGA addresses that deliver a stream (FIFO data registers) rather than memory.
    std::map<uint16_t, std::vector<uint8_t>> ports;
    // Called before an FPGA read (under the link's lock), for registers that answer what was written.
    std::function<void(uint16_t address)> on_read;

    static uint16_t address_of(int index)
    {
        reg_record slots[BOARD_REG_SLOTS];
        board_reg_table(BOARD_TYPE_MASTER, slots);
        return index >= 0 && index < BOARD_REG_SLOTS && slots[index].address != BOARD_REG_EMPTY ? slots[index].address
                                                                                              : 0;
    }

private:
    // Registers outside the paged area answer on every page.
    static bool common(uint16_t address)
    {
        for (size_t i = 0; i < SX1301_REG_COUNT; ++i)
            if (sx1301_reg_table()[i].page < 0 && sx1301_reg_table()[i].address == address)
                return true;
        return false;
    }
    static uint16_t busy_address() { return address_of(BREG_AD9361_BUSY); }
    // The bridge clocks the TX buffer out to the transceiver and its answer into the RX buffer.
    void bridge()
    {
        const uint16_t tx = address_of(BREG_AD9361_TX), rx = address_of(BREG_AD9361_RX);
        const uint16_t command = static_cast<uint16_t>(fpga[tx] << 8 | fpga[tx + 1]);
        const uint16_t a = command & 0x3FF;
        if (command & 0x8000)
            ad9361[a] = fpga[tx + 2];
        for (int i = 0; i < 16; ++i)
            fpga[rx + i] = i < 2 ? fpga[tx + i] : ad9361[(a + i - 2) & 0x3FF];
        fpga[busy_address()] = 0;
    }
    FakeLink() { reset(); }
};

inline int fake_read(uint8_t t, uint16_t a, uint8_t *d, uint16_t n, uint8_t *)
{
    return FakeLink::get().transfer(t, a, d, n, false);
}
inline int fake_write(uint8_t t, uint16_t a, uint8_t *d, uint16_t n, uint8_t *)
{
    return FakeLink::get().transfer(t, a, d, n, true);
}

} // namespace multiboard_testing
