/* A downlink container into a multi-board transmit packet: fields, limits and refusals. */
#include "downlink_packet.h"

#include "downlink_testing.h"
#include "hal_convert.h"
#include "multiboard_testing.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using multiboard_testing::Capture;

// Converts protobuf downlink containers with downlink_packet_from and checks the transmit packet,
// or the refusal and its log line. Each test edits a downlink_request and passes it to convert(),
// which unpacks it, converts it and returns the outputs by value in a Converted. The time pointer
// is the exception: it points into the container, which is freed before convert() returns, so
// tests must not read it. Where a log line matters, a Capture has to exist before convert() is
// called.
struct Converted {
    int result;
    tx_packet packet;
    jit_packet_type type;
    const Proto__Time__AccurateContinuousTime *time;
    downlink_refusal refusal;
};

// The outputs start zeroed, so fields that a refusal does not fill read as 0. The container is
// freed on success and refusal alike, and the request stays usable for another conversion.
Converted convert(downlink_request &request)
{
    Converted c{};
    Proto__Downlink__Container *container = request.unpacked();
    c.result = downlink_packet_from(container, &c.packet, &c.type, &c.time, &c.refusal);
    if (c.result == 0 && c.time)
        c.time = nullptr; // it lives in the container, freed here
    proto__downlink__container__free_unpacked(container, NULL);
    return c;
}

TEST(DownlinkPacket, LoraFields)
{
    downlink_request r;
    r.lora_config.radio_id = 0x0200000;
    r.lora_config.spreading_factor = PROTO__LORA__SPREADING_FACTOR__SF_12;
    r.lora_config.bandwidth = PROTO__LORA__BANDWIDTH__BW_500K;
    // Optional protobuf fields carry a separate presence flag; without it the value set on the
    // next line would count as not given.
    r.lora_config.has_coding_rate = 1;
    r.lora_config.coding_rate = PROTO__LORA__CODING_RATE__CR_4_7;
    r.lora.has_preamble = 1;
    r.lora.preamble = 12;
    r.lora.has_polarity_inverted = 1;
    r.lora.polarity_inverted = 1;
    Converted c = convert(r);
    ASSERT_EQ(c.result, 0);
    EXPECT_EQ(c.packet.modulation, (uint32_t)MOD_LORA);
    EXPECT_EQ(c.packet.radio_id, 0x0200000u);
    EXPECT_EQ(c.packet.freq_hz, 869525000u);
    EXPECT_EQ(c.packet.datarate, (uint32_t)DR_LORA_SF12);
    EXPECT_EQ(c.packet.bandwidth, (uint32_t)BW_500KHZ);
    EXPECT_EQ(c.packet.coderate, (uint32_t)CR_LORA_4_7);
    EXPECT_EQ(c.packet.rf_power, 14) << "14.7 dBm toward zero";
    EXPECT_EQ(c.packet.preamble, 12);
    EXPECT_TRUE(c.packet.invert_pol);
    EXPECT_FALSE(c.packet.no_crc);
    EXPECT_EQ(c.packet.size, 20);
    EXPECT_EQ(c.packet.message_id, 42u);
    EXPECT_EQ(c.packet.transmission_id, 77u);
    EXPECT_EQ(c.packet.tx_mode, (uint32_t)TX_MODE_TIMESTAMPED);
    EXPECT_EQ(c.packet.count_us, 123456u);
    EXPECT_EQ(c.type, JIT_PKT_TYPE_DOWNLINK_CLASS_A);

    // The same request is converted again, so everything set above still applies and only the
    // power and the timing differ.
    r.lora_config.has_power = 0;
    // Without a timing the packet turns from a timestamped class A downlink into an immediate
    // class C one.
    r.timing[0].timing_case = PROTO__DOWNLINK__TIMING__TIMING__NOT_SET;
    c = convert(r);
    ASSERT_EQ(c.result, 0);
    EXPECT_EQ(c.packet.rf_power, 0) << "no power asks for 0 dBm";
    EXPECT_EQ(c.packet.tx_mode, (uint32_t)TX_MODE_IMMEDIATE);
    EXPECT_EQ(c.type, JIT_PKT_TYPE_DOWNLINK_CLASS_C);
}

TEST(DownlinkPacket, FskFieldsAndDeviationInKilohertz)
{
    struct Case {
        bool has_deviation;
        uint32_t hz;
        int result;
        uint8_t khz;
    };
    // A missing deviation becomes 50 kHz. Others are rounded to whole kHz: 255400 Hz gives 255,
    // while 255500 Hz would round up to 256, more than 8 bits hold, and is refused.
    const Case cases[] = {{false, 0, 0, 50}, {true, 25000, 0, 25}, {true, 255400, 0, 255}, {true, 255500, -1, 0}};
    for (const Case &k : cases) {
        downlink_request r;
        r.fsk = true;
        r.gfsk_config.has_frequency_deviation = k.has_deviation;
        r.gfsk_config.frequency_deviation = k.hz;
        Capture capture;
        Converted c = convert(r);
        // The branch below relies on this result, so a mismatch ends the test here.
        ASSERT_EQ(c.result, k.result) << k.hz;
        if (k.result == 0) {
            EXPECT_EQ(c.packet.f_dev, k.khz) << k.hz;
            EXPECT_EQ(c.packet.modulation, (uint32_t)MOD_FSK);
            EXPECT_EQ(c.packet.datarate, 50000u);
        } else {
            EXPECT_EQ(c.refusal.status, DOWNLINK_REFUSED_BAD_TRANSMISSION_FORMAT);
            EXPECT_EQ(c.refusal.transmission_id, 77u);
            EXPECT_TRUE(capture.contains("Unsupported frequency deviation: 255500 Hz")) << capture.text();
        }
    }
}

TEST(DownlinkPacket, FskBitRatesTheChipsSend)
{
    // Both ends of the range are accepted, 500 and 250000, and their neighbours 499 and 250001 are
    // not. The largest 32-bit value must also appear unsigned in the log, as 4294967295.
    const struct {
        uint32_t bitrate;
        bool sent;
    } cases[] = {{0, false},       {499, false},     {500, true},        {50000, true},
                 {250000, true},   {250001, false},  {1000000, false},   {32000000, false},
                 {32000001, false}, {4294967295u, false}};
    for (const auto &k : cases) {
        downlink_request r;
        r.fsk = true;
        r.gfsk_config.bitrate = k.bitrate;
        Capture capture;
        Converted c = convert(r);
        EXPECT_EQ(c.result, k.sent ? 0 : -1) << k.bitrate;
        if (k.sent) {
            EXPECT_EQ(c.packet.datarate, k.bitrate);
        } else {
            EXPECT_EQ(c.refusal.status, DOWNLINK_REFUSED_BAD_TRANSMISSION_FORMAT) << k.bitrate;
            EXPECT_EQ(c.refusal.transmission_id, 77u) << k.bitrate;
            EXPECT_TRUE(capture.contains("Unsupported bit rate: " + std::to_string(k.bitrate) + " b/s"))
                << capture.text();
        }
    }
}

TEST(DownlinkPacket, Refusals)
{
    struct Case {
        const char *name;
        std::function<void(downlink_request &)> edit;
        int status;
        // In these cases a refusal for the message format reports 0, and one for the transmission
        // format reports the 77 of the request.
        uint32_t transmission_id;
        const char *logged;
    };
    const Case cases[] = {
        {"LoRa payload of 256 bytes", [](downlink_request &r) { r.payload.assign(256, 'x'); },
         DOWNLINK_REFUSED_BAD_MESSAGE_FORMAT, 0, "Payload too long: 256 bytes"},
        {"FSK payload of 255 bytes",
         [](downlink_request &r) {
             r.fsk = true;
             r.payload.assign(255, 'x');
         },
         DOWNLINK_REFUSED_BAD_MESSAGE_FORMAT, 0, "Payload too long: 255 bytes"},
        {"two configurations",
         [](downlink_request &r) {
             // The array is static because the request keeps a pointer to it after the lambda has
             // returned.
             static Proto__Lora__Downlink__Configuration *two[2] = {&r.lora_config, &r.lora_config};
             // A static initialiser runs only once, so the pointers are set again on each call;
             // otherwise a second call would still refer to the request of the first.
             two[0] = two[1] = &r.lora_config;
             r.lora.configurations = two;
             r.lora.n_configurations = 2;
         },
         DOWNLINK_REFUSED_BAD_MESSAGE_FORMAT, 0, "Unsupported multiple configurations"},
        {"spreading factor enum 6",
         [](downlink_request &r) { r.lora_config.spreading_factor = (Proto__Lora__SpreadingFactor)6; },
         DOWNLINK_REFUSED_BAD_TRANSMISSION_FORMAT, 77, "Unsupported spreading factor"},
        {"priority 0", [](downlink_request &r) { r.timing[0].priority = 0; }, DOWNLINK_REFUSED_BAD_TRANSMISSION_FORMAT,
         77, "Invalid priority"},
        {"two transmissions", [](downlink_request &r) { r.lora.required_transmissions = 2; },
         DOWNLINK_REFUSED_BAD_MESSAGE_FORMAT, 0, "Unsupported multiple required transmissions"},
    };
    for (const Case &k : cases) {
        // Each case starts from a new request, so an edit cannot leak into the next case.
        downlink_request r;
        k.edit(r);
        Capture capture;
        Converted c = convert(r);
        EXPECT_EQ(c.result, -1) << k.name;
        EXPECT_EQ(c.refusal.status, k.status) << k.name;
        EXPECT_EQ(c.refusal.transmission_id, k.transmission_id) << k.name;
        // The message id depends on the modulation of the request: 43 for FSK and 42 for LoRa.
        EXPECT_EQ(c.refusal.message_id, r.fsk ? 43u : 42u) << k.name;
        EXPECT_TRUE(capture.contains(k.logged)) << k.name << ": " << capture.text();
    }

    // The largest payloads still fit.
    for (bool fsk : {false, true}) {
        downlink_request r;
        r.fsk = fsk;
        // These sizes are one byte below the refused ones above: 254 against 255 for FSK, 255
        // against 256 for LoRa.
        r.payload.assign(fsk ? 254 : 255, 'y');
        Converted c = convert(r);
        EXPECT_EQ(c.result, 0) << fsk;
        EXPECT_EQ(c.packet.size, fsk ? 254 : 255);
    }
}

} // namespace
