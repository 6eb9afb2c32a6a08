// The uplink filter: CRC policy, LoRaWAN header policies and their counters.
#include "filter.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// Takes ints so that values above 0x7F, such as 0xC0, can be listed without a narrowing error. The
// cast in the loop then keeps the low eight bits of each one.
std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

// A data frame: MHDR, DevAddr (little-endian), FCtrl 0, FCnt, MIC.
std::string data_frame(uint8_t mhdr, uint32_t devaddr)
{
    // The address goes in low byte first, as LoRaWAN sends it: 0x26011234 becomes 34 12 01 26. The
    // 1, 0 after FCtrl is a frame counter of 1, also low byte first.
    std::string s = bytes({mhdr, int(devaddr & 0xFF), int((devaddr >> 8) & 0xFF),
                           int((devaddr >> 16) & 0xFF), int(devaddr >> 24), 0, 1, 0});
    // The MIC is a fixed pattern, not computed from the frame, so the cases that pass rely on the
    // filter not verifying it. With it the frame is 8 + 4 = 12 bytes long.
    return s + bytes({0xAA, 0xBB, 0xCC, 0xDD});
}

// EUIs travel low byte first as well: 0x70B3D57ED0001234 becomes 34 12 00 D0 7E D5 B3 70, while
// the drop records print it high byte first.
std::string le64(uint64_t v)
{
    std::string s;
    for (int i = 0; i < 8; i++)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

// The default size is the full frame: MHDR 1, two EUIs 16, DevNonce 2 and MIC 4 make 23 bytes.
std::string join_request(uint64_t join_eui, uint64_t dev_eui, std::size_t size = 23)
{
    std::string s = bytes({0x00}) + le64(join_eui) + le64(dev_eui) + bytes({1, 2, 9, 9, 9, 9});
    // A smaller size cuts bytes off the end and a larger one pads with zeros. At 22 only the last
    // MIC byte goes: both EUIs are still intact, yet the table expects the frame to be judged on
    // zeros.
    s.resize(size, 0);
    return s;
}

// The type decides the layout. Type 1 carries a JoinEUI and is 24 bytes long; the other types
// carry a three-byte NetID instead, are 19 bytes long and ignore join_eui.
std::string rejoin(uint8_t type, uint64_t join_eui, uint64_t dev_eui)
{
    if (type == 1)
        return bytes({0xC0, 1}) + le64(join_eui) + le64(dev_eui) + bytes({0, 0, 9, 9, 9, 9});
    return bytes({0xC0, type, 1, 2, 3}) + le64(dev_eui) + bytes({0, 0, 9, 9, 9, 9});
}

// The crc values follow the drop records expected in the table: 0 is a valid CRC, 1 a wrong one, 2
// none. The table also uses 7 as a status the filter does not know.
message::uplink::Variant lora(const std::string& payload, uint32_t crc = 0)
{
    message::lora::Uplink u;
    u.has_data = true;
    u.data.payload = payload;
    u.data.crc = crc;
    return u;
}

// Same payload and CRC handling as lora(), but in the other message type, so that the table can
// check both take the same path.
message::uplink::Variant gfsk(const std::string& payload, uint32_t crc = 0)
{
    message::gfsk::Uplink u;
    u.has_data = true;
    u.data.payload = payload;
    u.data.crc = crc;
    return u;
}

// An empty string gives the default configuration without touching the disk. Other text goes
// through a temporary file, because parse() reads from a path; the process id in its name keeps
// test processes running side by side apart.
Configuration configured(const std::string& toml)
{
    Configuration c;
    Statistics s;
    if (!toml.empty()) {
        std::string path = "/tmp/skyrelay-filter-" + std::to_string(getpid()) + ".toml";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before parse() opens it.
        std::ofstream(path) << toml;
        // An EXPECT, since an ASSERT cannot be used in a function that returns a value. It also
        // lets the unlink below run when parsing fails.
        EXPECT_TRUE(c.parse(path, s));
        unlink(path.c_str());
    }
    return c;
}

// The field order matters: the table fills it by position. {1, 0, 0, 0} is a data uplink that was
// counted as received and then refused, {0, 0, 1, 1} a join request that was received and passed
// on.
struct Counts {
    uint32_t uplink_recv, uplink_sent, join_recv, join_sent;
    bool operator==(const Counts& o) const
    {
        return uplink_recv == o.uplink_recv && uplink_sent == o.uplink_sent &&
               join_recv == o.join_recv && join_sent == o.join_sent;
    }
};

// Lets a failed EXPECT_EQ print the four counters instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Counts& c)
{
    return os << "{" << c.uplink_recv << ", " << c.uplink_sent << ", " << c.join_recv << ", "
              << c.join_sent << "}";
}

struct Case {
    const char* name;
    // Only a pointer is kept, so a string built at run time must outlive the table, as netid_entry
    // does.
    const char* toml;
    message::uplink::Variant message;
    bool dropped;
    const char* record;  // the drop record, or "" for none
    Counts counts;
};

}  // namespace

TEST(Filter, Table)
{
    const uint64_t eui = 0x70B3D57ED0001234;
    // Taken as a 20-bit prefix of the 32-bit DevAddr, this covers 0x00001000 to 0x00001FFF:
    // 0x00001234 is inside, 0x00A1B2C3 outside.
    const std::string netid_entry = "filter.lorawan.netid = \"0x1000/20\"\n";
    // The top three bits of the first payload byte are the message type and the low two the major
    // version, so 0x41 is 0x40 with version 1. Many cases set a second policy that would give
    // another result, which pins the order of the checks: a kept wrong CRC passes despite an empty
    // netid, while a kept missing CRC is still refused by it.
    const Case cases[] = {
        {"data uplink with defaults", "", lora(data_frame(0x40, 0x26011234)), false, "", {1, 1, 0, 0}},
        {"confirmed data uplink", "", lora(data_frame(0x80, 1)), false, "", {1, 1, 0, 0}},
        {"wrong CRC dropped by default", "", lora(data_frame(0x40, 1), 1), true,
         "Dropping message with invalid CRC", {0, 0, 0, 0}},
        {"wrong CRC kept passes before the DevAddr check",
         "filter.crc.invalid = true\nfilter.lorawan.netid = []", lora(data_frame(0x40, 1), 1),
         false, "", {0, 0, 0, 0}},
        {"no CRC dropped by default", "", lora(data_frame(0x40, 1), 2), true,
         "Dropping message without CRC", {0, 0, 0, 0}},
        {"no CRC kept goes on to the LoRaWAN checks", "filter.crc.none = true\nfilter.lorawan.netid = []",
         lora(data_frame(0x40, 1), 2), true, "Dropping LoRaWAN uplink message with DevAddr 00000001",
         {1, 0, 0, 0}},
        {"valid CRC refused", "filter.crc.valid = false", lora(data_frame(0x40, 1)), true,
         "Dropping message with valid CRC", {0, 0, 0, 0}},
        {"unknown CRC status goes on", "", lora(data_frame(0x40, 1), 7), false, "", {1, 1, 0, 0}},
        {"short payload passes", "filter.lorawan.netid = []", lora(bytes({0x40, 1, 2})), false, "",
         {0, 0, 0, 0}},
        {"no data part passes", "filter.crc.valid = false", message::lora::Uplink{}, false, "",
         {0, 0, 0, 0}},
        {"join accept dropped by default", "", lora(data_frame(0x20, 0)), true,
         "Dropping LoRaWAN downlink message", {0, 0, 0, 0}},
        {"join accept kept", "filter.lorawan.downlink = true", lora(data_frame(0x20, 0)), false, "",
         {0, 0, 0, 0}},
        {"data down dropped", "", lora(data_frame(0x60, 1)), true, "Dropping LoRaWAN downlink message",
         {0, 0, 0, 0}},
        {"confirmed data down kept", "filter.lorawan.downlink = true", lora(data_frame(0xA0, 1)),
         false, "", {0, 0, 0, 0}},
        {"DevAddr inside netid", netid_entry.c_str(), lora(data_frame(0x40, 0x00001234)), false, "",
         {1, 1, 0, 0}},
        {"DevAddr outside netid", netid_entry.c_str(), lora(data_frame(0x40, 0x00A1B2C3)), true,
         "Dropping LoRaWAN uplink message with DevAddr 00A1B2C3", {1, 0, 0, 0}},
        {"empty netid drops every data uplink", "filter.lorawan.netid = []",
         lora(data_frame(0x40, 5)), true, "Dropping LoRaWAN uplink message with DevAddr 00000005",
         {1, 0, 0, 0}},
        {"empty netid leaves join requests alone", "filter.lorawan.netid = []",
         lora(join_request(eui, eui)), false, "", {0, 0, 1, 1}},
        {"major version 1 judged with DevAddr 0", "filter.lorawan.netid = \"1\"",
         lora(data_frame(0x41, 1)), true, "Dropping LoRaWAN uplink message with DevAddr 00000000",
         {1, 0, 0, 0}},
        {"join request passes", "", lora(join_request(eui, eui)), false, "", {0, 0, 1, 1}},
        {"join request failing JoinEUI skips DevEUI", "filter.lorawan.joineui = \"1\"\nfilter.lorawan.deveui = []",
         lora(join_request(eui, eui)), true,
         "Dropping LoRaWAN uplink message with JoinEUI 70B3D57ED0001234", {0, 0, 1, 0}},
        {"join request failing DevEUI", "filter.lorawan.deveui = \"!0x70B3D57ED0001234\"",
         lora(join_request(1, eui)), true,
         "Dropping LoRaWAN uplink message with DevEUI 70B3D57ED0001234", {0, 0, 1, 0}},
        {"join request of wrong length judged on zeros", "filter.lorawan.deveui = \"!0\"",
         lora(join_request(eui, eui, 22)), true,
         "Dropping LoRaWAN uplink message with DevEUI 0000000000000000", {0, 0, 1, 0}},
        {"rejoin type 0 by DevEUI alone", "filter.lorawan.joineui = []",
         lora(rejoin(0, 0, eui)), false, "", {0, 0, 1, 1}},
        {"rejoin type 2 failing DevEUI", "filter.lorawan.deveui = \"1\"", lora(rejoin(2, 0, eui)),
         true, "Dropping LoRaWAN uplink message with DevEUI 70B3D57ED0001234", {0, 0, 1, 0}},
        {"rejoin type 1 by JoinEUI first", "filter.lorawan.joineui = \"!5\"",
         lora(rejoin(1, 5, eui)), true,
         "Dropping LoRaWAN uplink message with JoinEUI 0000000000000005", {0, 0, 1, 0}},
        {"rejoin type 1 passes", "", lora(rejoin(1, 5, eui)), false, "", {0, 0, 1, 1}},
        {"invalid rejoin type judged with DevEUI 0", "filter.lorawan.deveui = \"!0\"",
         lora(bytes({0xC0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})), true,
         "Dropping LoRaWAN uplink message with DevEUI 0000000000000000", {0, 0, 1, 0}},
        {"proprietary kept by default", "filter.lorawan.netid = []", lora(data_frame(0xE0, 1)),
         false, "", {0, 0, 0, 0}},
        {"proprietary refused", "filter.lorawan.proprietary = false", lora(data_frame(0xE0, 1)),
         true, "Dropping LoRaWAN proprietary message", {0, 0, 0, 0}},
        {"FSK judged like LoRa", netid_entry.c_str(), gfsk(data_frame(0x40, 0x00A1B2C3)), true,
         "Dropping LoRaWAN uplink message with DevAddr 00A1B2C3", {1, 0, 0, 0}},
        {"FSK wrong CRC", "", gfsk(data_frame(0x40, 1), 1), true, "Dropping message with invalid CRC",
         {0, 0, 0, 0}},
        {"system event never dropped", "filter.crc.valid = false",
         message::event::Event(message::event::System{3}), false, "", {0, 0, 0, 0}},
        {"transmission event never dropped", "",
         message::event::Event(message::event::Transmission{}), false, "", {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Configuration configuration = configured(c.toml);
        // New for each case, so the counters start afresh and the expected counts are those of one
        // check() call.
        Statistics statistics;
        // Created after the configuration is parsed and before the filter runs, so the lines
        // examined below belong to the check.
        LogCapture log(6);
        Filter filter(configuration, statistics);
        EXPECT_EQ(filter.check(c.message), c.dropped);
        Counts counts{value(statistics.lorawan_uplink_msg_recv), value(statistics.lorawan_uplink_msg_sent),
                      value(statistics.join_req_recv), value(statistics.join_req_sent)};
        EXPECT_EQ(counts, c.counts);
        std::vector<std::string> drops;
        // rfind with position 0 matches only at the start of the line. Lines with another prefix
        // are ignored, and substr(4) removes the four characters of the prefix so that the table
        // can hold the bare text.
        for (const auto& line : log.lines())
            if (line.rfind("<6> ", 0) == 0)
                drops.push_back(line.substr(4));
        // The first character tells whether a record is expected, as "" begins with its
        // terminator. Comparing whole vectors also fails on a second record, not just on a missing
        // or different one.
        if (*c.record)
            EXPECT_EQ(drops, std::vector<std::string>{c.record});
        else
            EXPECT_TRUE(drops.empty()) << log.text();
    }
}
