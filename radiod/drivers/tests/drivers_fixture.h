// Shared by the driver tests: the board's probe frames and small helpers.
#ifndef DRIVERS_FIXTURE_H
#define DRIVERS_FIXTURE_H

#include "vboard_client.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drivers_test {

namespace vb = vboard_client;

// What the board saw during one chip-select frame.
struct Frame {
    size_t len;
    std::string head;                         // first bytes in hexadecimal
    std::vector<std::pair<size_t, int>> pieces; // length and SPI mode of each transfer
};

inline std::vector<Frame> frames(const std::string &node)
{
    std::string reply = vb::command("probe frames " + node);
    // Parsing without exceptions turns a reply that is not JSON into a discarded value. The array
    // test below then yields an empty list, which a test sees as a wrong frame count.
    nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
    std::vector<Frame> out;
    if (!j.is_array())
        return out;
    for (auto &f : j) {
        Frame fr{f["len"].get<size_t>(), f["head"].get<std::string>(), {}};
        for (auto &p : f["pieces"])
            fr.pieces.emplace_back(p[0].get<size_t>(), p[1].get<int>());
        out.push_back(fr);
    }
    return out;
}

inline std::string hex(const std::vector<uint8_t> &bytes)
{
    std::string s;
    // Two digits and the terminator fit; {0x02, 0x01} becomes "0201".
    char b[4];
    for (uint8_t c : bytes) {
        snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

// Base of the driver tests: each starts from a reset board with no recorded violations or frames.
class OnBoard : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ("ok", vb::command("reset"));
        ASSERT_EQ("ok", vb::command("violations clear"));
        ASSERT_EQ("ok", vb::command("probe clear"));
    }
    void TearDown() override
    {
        // Runs after a failed test too, so a fault switched on by one test does not reach the
        // next.
        for (const char *f : {"fpga.corrupt", "eeprom.busy", "spidev0.0.fail", "spidev1.0.fail", "spidev1.0.short",
                              "led3:red:lora.no-oneshot"})
            vb::command(std::string("fault ") + f + " off");
    }
};

}  // namespace drivers_test

#endif
