// GWMP wire forms: header, base64, value rounding, "rxpk" objects, "txpk" objects into
// downlinks, and "txpk_ack" contents.
#include "configuration.h"
#include "gwmp.h"
#include "log_capture.h"
#include "lora_uplink.h"
#include "statistics.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

using nlohmann::json;

namespace {

// The one clock value of these tests. Messages are stamped with it as their receive time and
// to_rxpk gets it as the current time, so their age is 0 ms and "delayed" stays out of the golden
// texts unless a case moves recv_time back.
constexpr int64_t now_ms = 1000000;

message::lora::Uplink lora(uint32_t id)
{
    // The explicit length 13 keeps the zero bytes: built from the literal alone, the string would
    // end before the first \x00, after five bytes. The last three numbers come back in the "rxpk"
    // as "tmst" 1234, "rssic" -57 and "lsnr" 7.2.
    return lora_uplink(
        {id, std::string("\x40\x01\x02\x03\x04\x00\x05\x00\x01\xAA\xBB\xCC\xDD", 13), now_ms, 0, 0, 1234, -57.75f, 7.25f});
}

// Converts a message that must be accepted. EXPECT_TRUE is used since the ASSERT macros need a
// function returning void; after a failure the caller still gets the object and goes on comparing.
// The collected ids are dropped here; RefusedMessages looks at them.
json rxpk_of(const message::uplink::Variant& v)
{
    json rxpk = json::object();
    std::vector<uint32_t> ids;
    EXPECT_TRUE(to_rxpk(v, rxpk, ids, now_ms));
    return rxpk;
}

}  // namespace

// Pins the byte order: version 2, the token as 00 12 with its high byte first, the identifier,
// then the eight gateway bytes from the highest down. The length 12 is needed because the second
// byte is zero. Token text is four upper-case hex digits with leading zeros: 2623 is 0xA3F, hence
// "0A3F".
TEST(GwmpHeader, PullDataBytes)
{
    GWMP::Header h;
    h.token = 0x12;
    h.identifier = GWMP_PULL_DATA;
    h.gateway = 0x0102030405060708ULL;
    EXPECT_EQ(h.serialize(), std::string("\x02\x00\x12\x02\x01\x02\x03\x04\x05\x06\x07\x08", 12));
    EXPECT_EQ(token_text(2623), "0A3F");
}

TEST(GwmpBase64, RoundTripAndStops)
{
    // Covers inputs that leave one, two and no bytes over after groups of three, so both padding
    // lengths occur. The bytes 00 FF 10 show that a zero byte does not end the input and that a
    // byte above 127 is not sign-extended into its neighbours.
    struct Case { std::string bytes, text; } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {std::string("\x00\xFF\x10", 3), "AP8Q"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), c.bytes);
    }
    // Decoding stops at the first character outside the alphabet.
    EXPECT_EQ(base64_decode("Zm9v*Zm9v"), "foo");
    // A fifth character alone carries 6 bits, less than a byte, so it adds nothing to the output.
    EXPECT_EQ(base64_decode("Zm9vY"), "foo");
}

TEST(GwmpRoundValue, OneSignificantFractionDigit)
{
    // The digit kept is the first nonzero one after the point: 9.04 stays as it is because that
    // digit is the hundredth, while 66.6666666 is cut to tenths. Ties go to the even digit: 7.25
    // is 72.5 tenths and becomes 72, -12.75 is -127.5 tenths and becomes -128. 4.96 carries over
    // into 5.0.
    struct Case { double in, out; } cases[] = {
        {7.25, 7.2}, {-12.75, -12.8}, {9.04, 9.04}, {4.96, 5.0}, {0.0, 0.0}, {66.6666666, 66.7},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(round_value(c.in), c.out) << c.in;
}

TEST(GwmpSerialize, CompactSortedAndStrictUtf8)
{
    // The keys are given out of order to show the sorting, and NaN, which JSON has no number for,
    // is written as null. Invalid UTF-8 is different: it throws, so callers of gwmp_serialize must
    // expect an exception.
    json j = {{"chan", 1}, {"aesk", 2}, {"brd", 3}, {"f", 868.1}, {"n", NAN}};
    EXPECT_EQ(gwmp_serialize(j), R"({"aesk":2,"brd":3,"chan":1,"f":868.1,"n":null})");
    EXPECT_THROW(gwmp_serialize(json{{"hal", std::string("\xFF\xFE")}}), json::exception);
}

TEST(GwmpRxpk, LoraGolden)
{
    auto u = lora(7);
    // Format 0 counts Unix seconds: 1589709851 is 2020-05-17T10:04:11Z. The 250000 microseconds
    // are written as ".25", without trailing zeros.
    u.radios[0].demodulator.time = message::Time{0, 1589709851, 250000u};
    EXPECT_EQ(gwmp_serialize(rxpk_of(u)),
              R"({"aesk":0,"brd":0,"codr":"4/5","data":"QAECAwQABQABqrvM3Q==","datr":"SF7BW125",)"
              R"("freq":868.1,"jver":2,"modu":"LORA","rsig":[{"ant":0,"chan":0,"lsnr":7.2,"rssic":-57}],)"
              R"("size":13,"stat":1,"time":"2020-05-17T10:04:11.25Z","tmst":1234})");
}

// Each case changes a fresh copy of the same uplink and names just the members it is about, so a
// new member in the "rxpk" object breaks LoraGolden but not this table.
TEST(GwmpRxpk, FieldTable)
{
    struct Case {
        const char* name;
        void (*change)(message::lora::Uplink&);
        json expected;  // members that must have these values
        std::vector<std::string> absent;
    };
    // Codes are indexes: spreading factor 5 is SF12 (0 is SF7), bandwidth 2 is 500 kHz, coding
    // rate 3 is 4/8. Both time cases end in GPS milliseconds. TAI seconds lose 315964800 for the
    // GPS epoch and 19 for the offset between the scales: 1315964819 - 315964819 = 1000000000 s,
    // and with 250 ms that is 1000000000250.
    Case cases[] = {
        {"crc error", [](message::lora::Uplink& u) { u.data.crc = 1; },
         {{"data", ""}, {"size", 0}, {"stat", -1}}, {}},
        {"crc none", [](message::lora::Uplink& u) { u.data.crc = 2; },
         {{"data", "QAECAwQABQABqrvM3Q=="}, {"stat", 0}}, {}},
        {"SF12BW500 4/8", [](message::lora::Uplink& u) { u.data.spreading_factor = 5; u.data.bandwidth = 2; u.data.coding_rate = 3; },
         {{"datr", "SF12BW500"}, {"codr", "4/8"}}, {}},
        {"unknown bandwidth", [](message::lora::Uplink& u) { u.data.bandwidth = 3; u.data.coding_rate = 9; },
         {{"datr", "unknown"}, {"codr", "unknown"}}, {}},
        {"TAI time", [](message::lora::Uplink& u) { u.radios[0].demodulator.time = message::Time{1, 1315964819, 250000u}; },
         {{"tmms", 1000000000250ULL}}, {"time"}},
        {"GPS time", [](message::lora::Uplink& u) { u.radios[0].demodulator.time = message::Time{2, 1000000000, std::nullopt}; },
         {{"tmms", 1000000000000ULL}}, {"time"}},
        {"best radio is the strongest",
         [](message::lora::Uplink& u) {
             u.radios[0].demodulator.rssi = -80.0f;
             // A copy, not a reference: push_back below may move the elements of radios. It is
             // taken after the rssi is set to -80, then made stronger at -70, so "tmst", "brd" and
             // "aesk" must come from the second radio although "rsig" lists both in their stored
             // order.
             auto second = u.radios[0];
             second.radio_id = message::radio_id_pack(3, 0, 0, 2, 1, 0);
             second.demodulator.rssi = -70.0f;
             second.demodulator.counter = 99;
             u.radios.push_back(second);
         },
         {{"tmst", 99}, {"brd", 2}, {"aesk", 2},
          {"rsig", json::array({{{"ant", 0}, {"chan", 0}, {"lsnr", 7.2}, {"rssic", -80}},
                                {{"ant", 1}, {"chan", 3}, {"lsnr", 7.2}, {"rssic", -70}}})}},
         {}},
        {"no rssi: no best radio", [](message::lora::Uplink& u) { u.radios[0].demodulator.rssi.reset(); u.radios[0].demodulator.time = message::Time{0, 5, std::nullopt}; },
         {}, {"tmst", "brd", "aesk", "time", "tmms"}},
        {"received 2001 ms ago: delayed", [](message::lora::Uplink& u) { u.data.recv_time = u.radios[0].demodulator.recv_time = now_ms - 2001; },
         {{"delayed", true}}, {}},
        {"received 1999 ms ago: not delayed", [](message::lora::Uplink& u) { u.data.recv_time = u.radios[0].demodulator.recv_time = now_ms - 1999; },
         {}, {"delayed"}},
        {"stored in an earlier run: delayed", [](message::lora::Uplink& u) { u.data.recv_time = u.radios[0].demodulator.recv_time = 0; },
         {{"delayed", true}}, {}},
        {"localization",
         [](message::lora::Uplink& u) {
             message::lora::Localization l;
             l.recv_time = now_ms;
             // Raw bytes that reach "etime" as base64, 01 02 03 giving "AQID". The localization's
             // own rssi of -60.5 becomes "rssis" -60, next to the demodulator's "rssic" -57.
             l.nanoseconds = std::string("\x01\x02\x03", 3);
             l.rssi = -60.5f;
             l.standard_deviation = 3;
             l.frequency_offset = -12;
             l.status = 1;
             l.version = 0;
             l.delta_alternate = 5;
             u.radios[0].localization = l;
         },
         {{"rsig", json::array({{{"ant", 0}, {"chan", 0}, {"etime", "AQID"}, {"foff", -12}, {"ftdelta", 5},
                                 {"ftstat", 1}, {"ftver", 0}, {"lsnr", 7.2}, {"rssic", -57},
                                 {"rssis", -60}, {"rssisd", 3}}})}},
         {}},
    };
    for (const auto& c : cases) {
        auto u = lora(1);
        c.change(u);
        json rxpk = rxpk_of(u);
        // Indexing a non-const json adds a missing key as null, so an absent member shows up as a
        // mismatch instead of an error. The names checked for absence afterwards are not among the
        // expected ones, so this insertion cannot disturb them.
        for (const auto& [key, value] : c.expected.items())
            EXPECT_EQ(rxpk[key], value) << c.name << ": " << key;
        for (const auto& key : c.absent)
            EXPECT_FALSE(rxpk.contains(key)) << c.name << ": " << key;
    }
}

// RSSI values that radiod may report from a board's calibration (the EEPROM's offsets are
// outside input) become integers within the range, never by an undefined conversion.
TEST(GwmpRxpk, SignalStrengthsOutOfRangeAreHeldToIt)
{
    const float huge = 3.4e38f;
    const float infinite = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 9.3e18 lies just above the largest int64_t, about 9.22e18, and so tests the edge that the
    // far larger values would miss. NaN is near neither bound and becomes null.
    const struct {
        float rssi;
        json expected;
    } cases[] = {
        {-57.75f, -57},
        {huge, std::numeric_limits<int64_t>::max()},
        {-huge, std::numeric_limits<int64_t>::min()},
        {infinite, std::numeric_limits<int64_t>::max()},
        {-infinite, std::numeric_limits<int64_t>::min()},
        {9.3e18f, std::numeric_limits<int64_t>::max()},
        {nan, nullptr},
    };
    for (const auto& c : cases) {
        auto u = lora(1);
        u.radios[0].demodulator.rssi = c.rssi;
        message::lora::Localization l;
        l.rssi = c.rssi;
        // The same value goes through both fields, since "rssic" is taken from the demodulator and
        // "rssis" from the localization.
        u.radios[0].localization = l;
        json rxpk = rxpk_of(u);
        EXPECT_EQ(rxpk["rsig"][0]["rssic"], c.expected) << c.rssi;
        EXPECT_EQ(rxpk["rsig"][0]["rssis"], c.expected) << c.rssi;
    }
}

TEST(GwmpStat, RadioTemperatureOutOfRangeIsHeldToIt)
{
    // Values in range are cut toward zero, not rounded: 41.9 gives 41 and -3.5 gives -3.
    const struct {
        float temperature;
        json expected;
    } cases[] = {
        {41.9f, 41},
        {-3.5f, -3},
        {1e30f, std::numeric_limits<int64_t>::max()},
        {-std::numeric_limits<float>::infinity(), std::numeric_limits<int64_t>::min()},
        {std::numeric_limits<float>::quiet_NaN(), nullptr},
    };
    for (const auto& c : cases) {
        Configuration configuration;
        Statistics statistics;
        GWMP gwmp(configuration, statistics);
        // The callback holds c by reference, which is enough because gwmp is destroyed at the end
        // of the same pass. build_stat works here without the service being started.
        gwmp.set_radio_statistics([&c](RadiodStatistics& out) {
            out.radio_temperature = c.temperature;
            return true;
        });
        EXPECT_EQ(gwmp.build_stat()["temp"], c.expected) << c.temperature;
    }
}

// Unlike LoRa, FSK gives "datr" as a number in bits per second and has no "codr". No
// signal-to-noise ratio is set, so "lsnr" is left out as well. The frequency is turned from Hz
// into MHz: 869525000 becomes 869.525.
TEST(GwmpRxpk, FskGolden)
{
    message::gfsk::Uplink u;
    u.message_id = 3;
    u.has_data = true;
    u.data.recv_time = now_ms;
    u.data.payload = "ab";
    u.data.frequency = 869525000;
    u.data.bitrate = 50000;
    message::gfsk::Radio r;
    r.radio_id = message::radio_id_pack(1, 0, 0, 0, 0, 0);
    r.has_demodulator = true;
    r.demodulator.recv_time = now_ms;
    r.demodulator.counter = 5;
    r.demodulator.rssi = -90.5f;
    u.radios.push_back(r);
    EXPECT_EQ(gwmp_serialize(rxpk_of(u)),
              R"({"aesk":0,"brd":0,"data":"YWI=","datr":50000,"freq":869.525,"jver":2,"modu":"FSK",)"
              R"("rsig":[{"ant":0,"chan":1,"rssic":-90}],"size":2,"stat":1,"tmst":5})");
}

TEST(GwmpRxpk, RefusedMessages)
{
    LogCapture log(7);
    // The lambdas are called on the spot, each taking one required part away from a good uplink.
    // The log keeps growing over the cases, which is harmless as long as their texts differ.
    struct Case { const char* text; message::uplink::Variant v; } cases[] = {
        {"Invalid message without data", [] { auto u = lora(1); u.has_data = false; return u; }()},
        {"Invalid message without frequency", [] { auto u = lora(1); u.data.frequency.reset(); return u; }()},
        {"Invalid message without demodulator", [] { auto u = lora(1); u.radios[0].has_demodulator = false; return u; }()},
        {"Unsupported message", message::event::Event{message::event::System{3}}},
    };
    for (const auto& c : cases) {
        json rxpk = json::object();
        std::vector<uint32_t> ids;
        EXPECT_FALSE(to_rxpk(c.v, rxpk, ids, now_ms)) << c.text;
        // A refused message must leave no id behind, or the list would name a message that is not
        // in the object.
        EXPECT_TRUE(ids.empty());
        EXPECT_NE(log.text().find(c.text), std::string::npos) << c.text;
    }
}

TEST(GwmpTxpk, Lora)
{
    message::lora::Downlink d;
    json txpk = json::parse(R"({"imme":false,"tmst":1000,"freq":869.525,"rfch":1,"brd":1,"powe":14,
        "modu":"LORA","datr":"SF10BW500","codr":"4/6","ipol":true,"prea":4,"size":3,"data":"AQID"})");
    // The parse is asserted because the lines below index into its result. The token becomes the
    // message id, by which the downlink can be matched to its request.
    ASSERT_TRUE(parse_lora_txpk(txpk, 0xBEEF, d));
    EXPECT_EQ(d.message_id, 0xBEEFu);
    EXPECT_EQ(d.payload, std::string("\x01\x02\x03", 3));
    EXPECT_EQ(d.required_transmissions, 1u);
    // A "prea" of 4 is raised to 6; without "prea" the preamble is 8, as Variations shows.
    EXPECT_EQ(d.preamble, 6u);
    EXPECT_TRUE(d.crc_enabled);
    EXPECT_TRUE(d.polarity_inverted);
    ASSERT_EQ(d.configurations.size(), 1u);
    const auto& c = d.configurations[0];
    EXPECT_EQ(c.frequency, 869525000u);
    EXPECT_EQ(message::radio_board(c.radio_id), 1u);
    // "rfch" 1 on board 1 selects antenna 3, so the antenna number here is not the "rfch" value
    // itself.
    EXPECT_EQ(message::radio_antenna(c.radio_id), 3u);
    EXPECT_EQ(c.power, 14.0f);
    EXPECT_EQ(c.spreading_factor, 3u);
    EXPECT_EQ(c.bandwidth, 2u);
    EXPECT_EQ(c.coding_rate, 1u);
    ASSERT_EQ(c.timings.size(), 1u);
    // std::get throws if the timing holds another alternative, so this also proves that "tmst" was
    // chosen once "imme" was false.
    EXPECT_EQ(std::get<uint32_t>(c.timings[0].timing), 1000u);
    EXPECT_EQ(c.timings[0].priority, 1u);
}

TEST(GwmpTxpk, Variations)
{
    const json base = json::parse(R"({"imme":true,"freq":868.1,"modu":"LORA","datr":"SF7BW125",
        "codr":"4/5","size":2,"data":"AQI="})");
    struct Case {
        const char* name;
        json patch;
        bool ok;
        const char* log;  // expected error text, or nullptr
    } cases[] = {
        {"defaults", json::object(), true, nullptr},
        {"bad spreading factor", {{"datr", "SF13BW125"}}, false, "Invalid spreading factor"},
        {"bad bandwidth", {{"datr", "SF7BW200"}}, false, "Invalid bandwidth"},
        {"bad prefix", {{"datr", "FS7BW125"}}, false, "Invalid data rate"},
        {"bad coding rate", {{"codr", "5/4"}}, false, "Invalid coding rate"},
        {"size mismatch", {{"size", 10}}, false, "Invalid message size"},
        {"no timing", {{"imme", false}}, false, "Invalid timing"},
    };
    for (const auto& c : cases) {
        LogCapture log(7);
        json txpk = base;
        // update replaces members of the same name and keeps the rest, so each patch spoils one
        // thing in an otherwise valid request.
        txpk.update(c.patch);
        message::lora::Downlink d;
        EXPECT_EQ(parse_lora_txpk(txpk, 1, d), c.ok) << c.name;
        if (c.log) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << c.name;
        }
        if (c.ok) {
            EXPECT_EQ(d.preamble, 8u);
            EXPECT_TRUE(std::holds_alternative<message::downlink::TimeBoundaries>(d.configurations[0].timings[0].timing));
        }
    }
    // "imme" 1 is not the boolean true: a member of the wrong type is an error.
    json txpk = base;
    txpk["imme"] = 1;
    message::lora::Downlink d;
    EXPECT_THROW(parse_lora_txpk(txpk, 1, d), json::exception);
    // "tmms" as GPS milliseconds; "ant" wins over "rfch".
    txpk = base;
    // The base asks for immediate sending; "imme" is removed so that "tmms" decides the timing.
    txpk.erase("imme");
    txpk["tmms"] = 1000000000123ULL;
    // Zero must count as given: with "rfch" and "brd" both 1 the antenna would be 3 if "ant" 0
    // were taken for absent.
    txpk["ant"] = 0;
    txpk["rfch"] = 1;
    txpk["brd"] = 1;
    ASSERT_TRUE(parse_lora_txpk(txpk, 1, d));
    auto at = std::get<message::downlink::ContinuousTime>(d.configurations[0].timings[0].timing);
    // GPS time is format 1 in ContinuousTime but 2 in message::Time, so the two numberings must
    // not be mixed. The 1000000000123 ms are split into 1000000000 s and 123000 microseconds.
    EXPECT_EQ(at.format, 1u);
    EXPECT_EQ(at.time, 1000000000);
    EXPECT_EQ(at.microseconds, 123000u);
    EXPECT_EQ(message::radio_antenna(d.configurations[0].radio_id), 0u);
}

// Numbers that their field cannot hold are refused (an error or a thrown error, which the receive
// loop logs), never cast: a float cast to an integer it does not fit is undefined.
TEST(GwmpTxpk, NumbersThatDoNotFitAreRefused)
{
    const json lora = json::parse(R"({"imme":true,"freq":868.1,"modu":"LORA","datr":"SF7BW125",
        "codr":"4/5","size":2,"data":"AQI="})");
    const json fsk = json::parse(R"({"imme":true,"freq":868.8,"modu":"FSK","datr":50000,"fdev":25000,
        "size":1,"data":"AQ=="})");
    // Folds both kinds of refusal, a false result and an exception, into false. The json is const,
    // where indexing a missing key is undefined, so each base has to contain "modu".
    auto accepted = [](const json& txpk) {
        try {
            if (txpk["modu"] == "FSK") {
                message::gfsk::Downlink d;
                return parse_fsk_txpk(txpk, 1, d);
            }
            message::lora::Downlink d;
            return parse_lora_txpk(txpk, 1, d);
        } catch (const std::exception&) {
            return false;
        }
    };
    // The frequency is checked after conversion to Hz: 86808 MHz is 86808000000 Hz, above the
    // 32-bit maximum of 4294967295, as are 5e9 and 1e10. The "tmst" and "tmms" cases also turn
    // "imme" off, so that the timing has to come from the bad number.
    struct Case {
        const char* name;
        const json& base;
        json patch;
    } cases[] = {
        {"freq 86808 MHz", lora, {{"freq", 86808}}},
        {"freq -1 MHz", lora, {{"freq", -1.0}}},
        {"freq 1e300 MHz", lora, {{"freq", 1e300}}},
        {"size 1e30", lora, {{"size", 1e30}}},
        {"brd 1e30", lora, {{"brd", 1e30}}},
        {"ant -3.5", lora, {{"ant", -3.5}}},
        {"prea 1e12", lora, {{"prea", 1e12}}},
        {"tmst 5e9", lora, {{"imme", false}, {"tmst", 5e9}}},
        {"tmms -2.0", lora, {{"imme", false}, {"tmms", -2.0}}},
        {"datr 1e10", fsk, {{"datr", 1e10}}},
        {"fdev -5.0", fsk, {{"fdev", -5.0}}},
    };
    for (const auto& c : cases) {
        LogCapture log(7);
        json txpk = c.base;
        txpk.update(c.patch);
        EXPECT_FALSE(accepted(txpk)) << c.name;
    }
    // A float that fits is truncated toward zero, as before.
    json txpk = fsk;
    txpk["datr"] = 50000.9;
    message::gfsk::Downlink d;
    ASSERT_TRUE(parse_fsk_txpk(txpk, 1, d));
    EXPECT_EQ(d.configurations[0].bitrate, 50000u);
}

// Without "prea" the FSK preamble is 5, and a request for 2 is raised to 3; both differ from the
// LoRa values. "ncrc" true gives crc 2.
TEST(GwmpTxpk, Fsk)
{
    message::gfsk::Downlink d;
    json txpk = json::parse(R"({"imme":true,"freq":868.8,"modu":"FSK","datr":50000,"fdev":25000,
        "ncrc":true,"size":1,"data":"AQ=="})");
    ASSERT_TRUE(parse_fsk_txpk(txpk, 9, d));
    EXPECT_EQ(d.preamble, 5u);
    EXPECT_EQ(d.crc, 2u);
    EXPECT_EQ(d.configurations[0].bitrate, 50000u);
    EXPECT_EQ(d.configurations[0].frequency_deviation, 25000u);
    txpk["prea"] = 2;
    ASSERT_TRUE(parse_fsk_txpk(txpk, 9, d));
    EXPECT_EQ(d.preamble, 3u);
}

TEST(GwmpTxAck, StatusTable)
{
    // Indexed by status, so the loop bound of 14 must equal the number of entries. Statuses 11 to
    // 13 stand for values past the last named one.
    const char* expected[] = {"NONE", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "TX_POWER", "TX_FREQ",
                              "TOO_LATE", "GPS_UNLOCKED", "COLLISION_PACKET", "SEND_LBT", "UNKNOWN",
                              "UNKNOWN", "UNKNOWN"};
    for (uint32_t status = 0; status < 14; status++) {
        message::event::Transmission t;
        t.status = status;
        EXPECT_EQ(gwmp_serialize(tx_ack_content(t, false)), std::string(R"({"error":")") + expected[status] + "\"}");
    }
    // With the second argument true and no power set, the content is the plain "NONE"; once a
    // power is set it turns into a warning that carries the value.
    message::event::Transmission t;
    EXPECT_EQ(gwmp_serialize(tx_ack_content(t, true)), R"({"error":"NONE"})");
    t.power = 14.0f;
    EXPECT_EQ(gwmp_serialize(tx_ack_content(t, true)), R"({"value":14.0,"warn":"TX_POWER"})");
    t.power = 12.7f;
    // The float is widened to double and not rounded: 12.7f is stored as 12.699999809265137,
    // whereas 14.0 is exact.
    EXPECT_EQ(gwmp_serialize(tx_ack_content(t, true)), R"({"value":12.699999809265137,"warn":"TX_POWER"})");
}

// The version byte of a received datagram is not looked at: network servers of either version
// are served alike.
TEST(GwmpDatagram, TheVersionByteIsIgnored)
{
    Configuration configuration;
    Statistics statistics;
    GWMP gwmp(configuration, statistics);
    const std::string body =
        R"({"txpk":{"imme":true,"freq":869.525,"rfch":0,"powe":14,"modu":"LORA","datr":"SF9BW125",)"
        R"("codr":"4/5","ipol":true,"size":2,"data":"AAE="}})";
    const unsigned versions[] = {0u, 1u, 2u, 255u};
    for (unsigned version : versions) {
        message::downlink::Variant downlink;
        // The braces build the string from single characters, so version 0 stays as a real first
        // byte. The next two bytes are the token, high byte first, hence message id 0x1234.
        // Received datagrams have this 4-byte header, without the gateway bytes that PULL_DATA
        // carries.
        EXPECT_EQ(gwmp.take_downlink_datagram(std::string{(char)version, '\x12', '\x34', '\x03'} + body, downlink),
                  GWMP::Datagram::downlink) << version;
        EXPECT_EQ(std::get<message::lora::Downlink>(downlink).message_id, 0x1234u);
        // Identifier 4 acknowledges a heartbeat and 1, below, an uplink. No datagram with these
        // tokens was sent, and the same tokens return in each pass, yet each acknowledgement is
        // counted: the counters do not depend on a pending entry.
        gwmp.take_downlink_datagram(std::string{(char)version, '\x12', '\x35', '\x04'}, downlink);
        gwmp.take_uplink_datagram(std::string{(char)version, '\x12', '\x36', '\x01'});
    }
    EXPECT_EQ(value(statistics.downlink_received), std::size(versions));
    EXPECT_EQ(value(statistics.heartbeat_acknowledged), std::size(versions));
    EXPECT_EQ(value(statistics.uplink_acknowledged), std::size(versions));
}
