// LoRaWAN frame header decoding and its text.
#include "log_capture.h"
#include "lorawan.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Checks LoRaWAN header decoding with a table of raw frames. The two helpers build payloads byte
// by byte, and each Case row pairs a payload with the decoded fields, the printed text and the
// warning expected from it. The loop decodes a row, compares the fields, prints the header and
// then compares the log, so a malformed frame must still give a usable partial header and exactly
// one warning.
std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

// Pads with zero bytes up to size, for frames where only the leading bytes and the length matter.
// A head longer than size would be cut.
std::string filled(std::string head, std::size_t size)
{
    head.resize(size, '\x00');
    return head;
}

struct Case {
    const char* name;
    std::string payload;
    // The top three bits of the first byte: 0x40 gives 2 and 0xE0 gives 7. The value 8 lies
    // outside that range and marks a frame too short to decode.
    uint32_t mtype;
    // 0 is up, 1 is down, and 2 is used where neither applies, as for proprietary and undersized
    // frames.
    uint32_t direction;
    uint32_t devaddr;
    uint64_t join_eui;
    uint64_t dev_eui;
    // Kept even when the size check fails afterwards, so a bad type 1 frame still reports 1.
    uint32_t rejoin_type;
    const char* text;
    const char* warning;  // "" for none
};

}  // namespace

TEST(Lorawan, Frames)
{
    // Multi-byte fields travel lowest byte first, so these bytes decode to 0x0102030405060708.
    const std::string eui_a = bytes({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01});
    const std::string eui_b = bytes({0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11});
    const std::string mic = bytes({0xA, 0xB, 0xC, 0xD});
    // Lengths sit on the limits: 12 bytes is the shortest accepted frame, a join request takes
    // 1+8+8+2+4 = 23, rejoin types 0 and 2 take 19 and type 1 takes 24. The wrong-size rejoin rows
    // swap the last two. In FCtrl 0xF2 the high four bits are flags and the low four say that two
    // option bytes precede FPort. Bit 0x10 reads as ClassB going up and FPending going down.
    const Case cases[] = {
        {"11 bytes", filled(bytes({0x40}), 11), 8, 2, 0, 0, 0, 0, "Unknown", "Invalid PHY payload size"},
        {"unconfirmed up, no FPort", bytes({0x40, 4, 3, 2, 1, 0, 7, 0}) + mic, 2, 0, 0x01020304, 0, 0, 0,
         "Unconfirmed Data Up, DevAddr 01020304, FCnt 7", ""},
        {"unconfirmed up with FPort", bytes({0x40, 4, 3, 2, 1, 0, 7, 0, 9}) + mic, 2, 0, 0x01020304, 0, 0, 0,
         "Unconfirmed Data Up, DevAddr 01020304, FCnt 7, FPort 9", ""},
        {"confirmed up, flags and FOpts", bytes({0x80, 4, 3, 2, 1, 0xF2, 0x01, 0x01, 0xAA, 0xBB, 3}) + mic,
         4, 0, 0x01020304, 0, 0, 0,
         "Confirmed Data Up, DevAddr 01020304, FCtrl [ADR] [ADRACKReq] [ACK] [ClassB], FCnt 257, FPort 3", ""},
        {"FOpts longer than the frame", bytes({0x40, 4, 3, 2, 1, 0x0F, 7, 0}) + mic, 2, 0, 0x01020304, 0, 0, 0,
         "Unconfirmed Data Up, DevAddr 01020304, FCtrl, FCnt 7", "Invalid frame options length"},
        {"unconfirmed down with FPending", bytes({0x60, 4, 3, 2, 1, 0x10, 7, 0}) + mic, 3, 1, 0x01020304, 0, 0, 0,
         "Unconfirmed Data Down, DevAddr 01020304, FCtrl [FPending], FCnt 7", ""},
        {"confirmed down, all flags", bytes({0xA0, 4, 3, 2, 1, 0xF0, 7, 0}) + mic, 5, 1, 0x01020304, 0, 0, 0,
         "Confirmed Data Down, DevAddr 01020304, FCtrl [ADR] [ACK] [FPending], FCnt 7", ""},
        {"proprietary, all flags", bytes({0xE0, 4, 3, 2, 1, 0xF0, 7, 0}) + mic, 7, 2, 0x01020304, 0, 0, 0,
         "Proprietary, DevAddr 01020304, FCtrl [ADR] [ACK], FCnt 7", ""},
        {"join request", bytes({0x00}) + eui_a + eui_b + bytes({0x34, 0x12}) + mic, 0, 0, 0,
         0x0102030405060708, 0x1112131415161718, 0,
         "Join Request, JoinEUI 0102030405060708, DevEUI 1112131415161718, DevNonce 4660", ""},
        {"join request of 22 bytes", filled(bytes({0x00}), 22), 0, 0, 0, 0, 0, 0, "Join Request",
         "Invalid join request size"},
        {"join accept", filled(bytes({0x20}), 17), 1, 1, 0, 0, 0, 0, "Join Accept", ""},
        {"rejoin type 0", bytes({0xC0, 0, 0x03, 0x02, 0x01}) + eui_b + bytes({5, 0}) + mic, 6, 0, 0, 0,
         0x1112131415161718, 0, "Rejoin Request, RejoinType 0, NetID 010203, DevEUI 1112131415161718, RJcount0 5",
         ""},
        {"rejoin type 2", bytes({0xC0, 2, 0x03, 0x02, 0x01}) + eui_b + bytes({6, 0}) + mic, 6, 0, 0, 0,
         0x1112131415161718, 2, "Rejoin Request, RejoinType 2, NetID 010203, DevEUI 1112131415161718, RJcount0 6",
         ""},
        {"rejoin type 1", bytes({0xC0, 1}) + eui_a + eui_b + bytes({1, 1}) + mic, 6, 0, 0,
         0x0102030405060708, 0x1112131415161718, 1,
         "Rejoin Request, RejoinType 1, JoinEUI 0102030405060708, DevEUI 1112131415161718, RJcount1 257", ""},
        {"rejoin type 1 of wrong size", filled(bytes({0xC0, 1}), 19), 6, 0, 0, 0, 0, 1, "Rejoin Request",
         "Invalid rejoin request size"},
        {"rejoin type 0 of wrong size", filled(bytes({0xC0, 0}), 24), 6, 0, 0, 0, 0, 0, "Rejoin Request",
         "Invalid rejoin request size"},
        {"rejoin type 3", filled(bytes({0xC0, 3}), 19), 6, 0, 0, 0, 0, 3, "Rejoin Request", "Invalid rejoin type"},
        {"major version 1", bytes({0x41, 4, 3, 2, 1, 0, 7, 0}) + mic, 2, 0, 0, 0, 0, 0,
         "Unconfirmed Data Up, Major 1", "Invalid major version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per row, made before decoding because that is when the warning is
        // logged; nothing carries over from the previous row.
        LogCapture log;
        LorawanHeader h = decode_lorawan_header(c.payload);
        EXPECT_EQ(h.mtype, c.mtype);
        EXPECT_EQ(h.direction, c.direction);
        EXPECT_EQ(h.devaddr, c.devaddr);
        EXPECT_EQ(h.join_eui, c.join_eui);
        EXPECT_EQ(h.dev_eui, c.dev_eui);
        EXPECT_EQ(h.rejoin_type, c.rejoin_type);
        std::ostringstream text;
        print_lorawan_header(text, h);
        EXPECT_EQ(text.str(), c.text);
        // An empty expected warning still asserts something: neither decoding nor printing may
        // log.
        if (*c.warning)
            EXPECT_EQ(log.text(), std::string("<4> ") + c.warning + "\n");
        else
            EXPECT_EQ(log.text(), "");
    }
}
