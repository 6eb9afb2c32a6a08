// Message texts: times, field texts, uplinks, events and downlinks.
#include "log_capture.h"
#include "message_text.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace message;

namespace {

// Checks the readable text of uplinks, events and downlinks, from single field helpers up to whole
// messages. Most tests fill a model struct, pass it through a variant to the print function and
// compare the complete output, so omitted fields matter as much as printed ones. Uplink and
// downlink texts put a newline before every line, which the log stream test relies on to get one
// record per line. The final test covers copying of the model instead of its text.
std::string uplink_text(const uplink::Variant& m)
{
    std::ostringstream os;
    print_uplink(os, m);
    return os.str();
}

std::string downlink_text(const downlink::Variant& m)
{
    std::ostringstream os;
    print_downlink(os, m);
    return os.str();
}

}  // namespace

TEST(MessageText, Times)
{
    // The second argument picks the layout, 0 for the T and Z form and 1 for the GMT form; the
    // last one turns the fraction on. Trailing zeros are dropped but one digit stays: 120
    // microseconds gives .00012 and 0 gives .0.
    EXPECT_EQ(format_time(0, 1, 0, false), "1970-01-01 00:00:00 GMT");
    EXPECT_EQ(format_time(0, 1, 500000, true), "1970-01-01 00:00:00.5 GMT");
    EXPECT_EQ(format_time(0, 0, 120, true), "1970-01-01T00:00:00.00012Z");
    EXPECT_EQ(format_time(0, 0, 0, true), "1970-01-01T00:00:00.0Z");
    EXPECT_EQ(format_time(1589709851, 0, 250000, true), "2020-05-17T10:04:11.25Z");
    EXPECT_EQ(format_time(1589709851, 1, 0, false), "2020-05-17 10:04:11 GMT");
    // Type 2 counts from the GPS epoch in 1980, types 0 and 1 from 1970. Absent microseconds leave
    // the fraction out.
    EXPECT_EQ(format_message_time(Time{2, 0, std::nullopt}, 0), "1980-01-06T00:00:00Z");
    EXPECT_EQ(format_message_time(Time{1, 0, std::nullopt}, 0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_message_time(Time{0, 0, 5}, 0), "1970-01-01T00:00:00.000005Z");
    // The type codes differ from those of Time: here 1 already means GPS. The fraction is printed
    // even when it is zero.
    EXPECT_EQ(format_accurate_time(downlink::ContinuousTime{1, 0, 0}, 0), "1980-01-06T00:00:00.0Z");
    EXPECT_EQ(format_accurate_time(downlink::ContinuousTime{0, 0, 0}, 0), "1970-01-01T00:00:00.0Z");
}

TEST(MessageText, FieldTexts)
{
    EXPECT_STREQ(crc_text(0), "ok");
    EXPECT_STREQ(crc_text(2), "none");
    EXPECT_STREQ(crc_text(3), "unknown");
    EXPECT_STREQ(bandwidth_text(2), "500 kHz");
    EXPECT_STREQ(bandwidth_text(3), "unknown");
    // Spreading factor codes start at 7, so code 5 is 12 and code 6 falls off the table.
    EXPECT_STREQ(spreading_factor_text(5), "12");
    EXPECT_STREQ(spreading_factor_text(6), "unknown");
    EXPECT_STREQ(coding_rate_text(1), "4/6");
    EXPECT_STREQ(coding_rate_text(4), "unknown");
}

TEST(MessageText, RadioIdFields)
{
    uint32_t id = radio_id_pack(0, 0, 0, 2, 1, 0);
    // The two non-zero inputs give the two set bits, 0x10000 and 0x2000, without overlapping.
    EXPECT_EQ(id, 0x12000u);
    EXPECT_EQ(radio_board(id), 2u);
    EXPECT_EQ(radio_antenna(id), 1u);
    EXPECT_EQ(radio_channel(id), 0u);
    // A channel above four bits comes back as its low four bits, 0x1F as 15.
    EXPECT_EQ(radio_channel(radio_id_pack(0x1F, 0, 0, 0, 0, 0)), 15u);
}

TEST(MessageText, LoraUplink)
{
    LogCapture log;
    lora::Uplink m;
    m.message_id = 0x1234;
    m.has_data = true;
    // The explicit length is needed because the payload contains zero bytes; without it the string
    // would end at the first one.
    m.data.payload = std::string("\x40\x04\x03\x02\x01\x00\x07\x00\x0A\x0B\x0C\x0D", 12);
    m.data.frequency = 868100000;
    m.data.bandwidth = 0;
    m.data.spreading_factor = 5;
    m.data.coding_rate = 0;
    lora::Radio r;
    r.radio_id = 0x12000;
    r.has_demodulator = true;
    r.demodulator.counter = 99;
    r.demodulator.time = Time{2, 0, 250000};
    r.demodulator.rssi = -57.5f;
    // The order is value, maximum, minimum, while the text sorts them as 8 < 9.25 < 10.
    r.demodulator.snr = lora::SNR{9.25f, 10.0f, 8.0f};
    lora::Localization l;
    // A string holds encrypted nanoseconds and prints as hex; the other alternative is a plain
    // number.
    l.nanoseconds = lora::Nanoseconds(std::string("\x01\xAB", 2));
    l.rssi = -60;
    // This zero and the zero status leave no text, whereas version 0 is printed.
    l.standard_deviation = 0;
    l.frequency_offset = -12;
    l.status = 0;
    l.version = 0;
    l.delta_alternate = 3;
    r.localization = l;
    m.radios.push_back(r);
    lora::Radio bare;
    bare.radio_id = 1;
    // Present but empty, so the text says unknown instead of dropping the line.
    bare.localization.emplace();
    m.radios.push_back(bare);
    EXPECT_EQ(uplink_text(m),
              "\n| lora uplink (00001234), payload 12 B, channel 868.1 MHz, crc ok, bw 125 kHz, sf 12, cr 4/5"
              "\n| Unconfirmed Data Up, DevAddr 01020304, FCnt 7"
              "\n|  - radio (00012000)"
              "\n|   - demodulator counter 99, GPS time 1980-01-06T00:00:00.25Z, rssi -57.5 dB, snr 8 < 9.25 < 10 dB"
              "\n|   - localization encrypted 01AB, rssi -60 dB, frequency offset -12 Hz, version 0, delta alternate 3 ns"
              "\n|  - radio (00000001)"
              "\n|   - localization unknown");
    // With a CRC error the frame header line disappears although the payload is unchanged.
    m.data.crc = 1;
    m.radios.clear();
    EXPECT_EQ(uplink_text(m),
              "\n| lora uplink (00001234), payload 12 B, channel 868.1 MHz, crc error, bw 125 kHz, sf 12, cr 4/5");
    // The data fields are still filled in, but this flag alone hides them all.
    m.has_data = false;
    EXPECT_EQ(uplink_text(m), "\n| lora uplink (00001234)");
}

TEST(MessageText, GfskUplink)
{
    LogCapture log;
    gfsk::Uplink m;
    m.message_id = 1;
    m.has_data = true;
    m.data.payload = "abc";
    // A frame without CRC still gets its header line, unlike one with a CRC error. Three bytes are
    // too few for a header, so the line reads Unknown.
    m.data.crc = 2;
    // GFSK has its own bandwidth codes: 3 is valid here but unknown for LoRa.
    m.data.bandwidth = 3;
    m.data.bitrate = 50000;
    gfsk::Radio r;
    r.radio_id = 2;
    r.has_demodulator = true;
    r.demodulator.counter = 5;
    r.demodulator.time = Time{0, 0, std::nullopt};
    m.radios.push_back(r);
    EXPECT_EQ(uplink_text(m),
              "\n| gfsk uplink (00000001), payload 3 B, crc none, bw 7.8125 kHz, br 50 kbps"
              "\n| Unknown"
              "\n|  - radio (00000002)"
              "\n|   - demodulator counter 5, UTC time 1970-01-01T00:00:00Z");
}

TEST(MessageText, Events)
{
    EXPECT_EQ(uplink_text(event::Event(event::System{3})), "system event \"Started\"");
    EXPECT_EQ(uplink_text(event::Event(event::System{7})), "system event \"Unknown\"");
    event::Transmission t;
    t.message_id = 0xAB;
    t.transmission_id = 1;
    t.status = 4;
    // With both delays set, this event prints only the pre delay. Clearing it below brings out +7.
    t.pre_delay = 5;
    t.post_delay = 7;
    EXPECT_EQ(uplink_text(event::Event(t)),
              "transmission event (000000AB / 00000001), status \"Bas transmission format\", delay -5 usec");
    t.pre_delay = 0;
    t.status = 13;
    t.radio_id = 0x12000;
    // Microseconds are present with value 0, so the time ends in .0Z.
    t.time = Time{0, 0, 0};
    t.power = 14;
    EXPECT_EQ(uplink_text(event::Event(t)),
              "transmission event (000000AB / 00000001), status \"Unknown\", radio (00012000), delay +7 usec, "
              "time 1970-01-01T00:00:00.0Z, power 14 dB");
}

TEST(MessageText, Downlinks)
{
    LogCapture log;
    lora::Downlink d;
    d.message_id = 0xBEEF;
    d.payload = std::string("\x60\x04\x03\x02\x01\x00\x07\x00\x0A\x0B\x0C\x0D", 12);
    d.required_transmissions = 1;
    d.preamble = 8;
    d.crc_enabled = false;
    d.polarity_inverted = true;
    lora::Configuration c;
    c.radio_id = 0;
    c.frequency = 869525000;
    c.bandwidth = 0;
    c.spreading_factor = 2;
    c.coding_rate = 0;
    c.power = 14;
    // The last two values are post delay and pre delay, printed in reverse as -5 and +7. The cast
    // selects the counter alternative of the start time.
    downlink::Timing counter{1, 2, uint32_t(1000), 7, 5};
    downlink::Timing accurate{2, 0, downlink::ContinuousTime{1, 0, 0}, 0, 0};
    // The boundaries decide the wording: none means as soon as possible, both give a window, and a
    // lone begin gives an open start.
    downlink::Timing asap{3, 0, downlink::TimeBoundaries{}, 0, 0};
    downlink::Timing window{4, 0, downlink::TimeBoundaries{10, 20}, 0, 0};
    downlink::Timing from{5, 0, downlink::TimeBoundaries{10, std::nullopt}, 7, 0};
    c.timings = {counter, accurate, asap, window, from};
    d.configurations.push_back(c);
    EXPECT_EQ(downlink_text(d),
              "\n| lora downlink (0000BEEF), payload 12 B, required 1, preamble 8 B, header enabled, crc disabled, polarity inverted"
              "\n| Unconfirmed Data Down, DevAddr 01020304, FCnt 7"
              "\n|  - radio (00000000), channel 869.525 MHz, bw 125 kHz, sf 9, cr 4/5, power 14 dB"
              "\n|   - transmission (00000001), priority 2, on counter 1000, delay -5 usec +7 usec"
              "\n|   - transmission (00000002), priority 0, on GPS time 1980-01-06T00:00:00.0Z"
              "\n|   - transmission (00000003), priority 0, as soon as possible"
              "\n|   - transmission (00000004), priority 0, from counter 10 to counter 20"
              "\n|   - transmission (00000005), priority 0, from counter 10, delay +7 usec");
    gfsk::Downlink g;
    g.message_id = 2;
    g.payload = "xy";
    g.length_fixed = true;
    // Downlink CRC codes are separate from the uplink ones, where 1 means error.
    g.crc = 1;
    g.encoding = 3;
    gfsk::Configuration gc;
    gc.frequency = 868800000;
    gc.bitrate = 50000;
    gc.frequency_deviation = 25000;
    g.configurations.push_back(gc);
    EXPECT_EQ(downlink_text(g),
              "\n| gfsk downlink (00000002), payload 2 B, required 0, preamble 0 B, length fixed, crc IBM, encoding unknown"
              "\n| Unknown"
              "\n|  - radio (00000000), channel 868.8 MHz, br 50 kbps, fdev 25 kHz");
}

TEST(MessageText, EachLineIsOneRecordOnALogStream)
{
    LogCapture log(6);
    gfsk::Uplink m;
    m.message_id = 1;
    gfsk::Radio r;
    m.radios.push_back(r);
    // Left without a flush on purpose: the newline that opens the uplink text ends this record.
    // The last line has no newline after it, so it needs the flush below.
    logr::info << "Received uplink message: ";
    print_uplink(logr::info, m) << std::flush;
    EXPECT_EQ(log.text(), "<6> Received uplink message: \n<6> | gfsk uplink (00000001)\n<6> |  - radio (00000000)\n");
}

TEST(MessageText, ModelCopiesOwnTheirData)
{
    lora::Uplink m;
    m.message_id = 9;
    lora::Radio a, b;
    a.radio_id = 1;
    b.radio_id = 2;
    lora::Localization l;
    l.nanoseconds = lora::Nanoseconds(std::string("\x00\x01", 2));
    b.localization = l;
    m.radios = {a, b};
    uplink::Variant v = m;
    uplink::Variant copy = v;
    // Switches the original from string to number. If the copy shared this data, reading its
    // string below would throw.
    std::get<lora::Uplink>(v).radios[1].localization->nanoseconds = lora::Nanoseconds(uint32_t(5));
    const auto& c = std::get<lora::Uplink>(copy);
    EXPECT_EQ(c.message_id, 9u);
    ASSERT_EQ(c.radios.size(), 2u);
    EXPECT_EQ(c.radios[0].radio_id, 1u);
    EXPECT_EQ(std::get<std::string>(*c.radios[1].localization->nanoseconds), std::string("\x00\x01", 2));
}
