// The radio API client over real ZeroMQ ipc endpoints, against a radiod stand-in built with the
// plain-function binding.
#include "api.h"
#include "log_capture.h"
#include "radiod_stub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t probe_event = 4;  // MONITORED: radiod never sends it

// Borrows the string's bytes without copying, so the string must outlive the packing. The
// const_cast is needed because protobuf-c declares its data pointer as writable; packing just
// reads it.
ProtobufCBinaryData binary(const std::string& s)
{
    return ProtobufCBinaryData{s.size(), reinterpret_cast<uint8_t*>(const_cast<char*>(s.data()))};
}

// The nested structs point at each other on this stack frame, which is enough because publish
// packs them into bytes before it returns.
void publish_system(RadiodStub& radiod, Proto__Event__System__Event code)
{
    Proto__Event__System system = PROTO__EVENT__SYSTEM__INIT;
    system.event = code;
    Proto__Event__Uplink event = PROTO__EVENT__UPLINK__INIT;
    event.events_case = PROTO__EVENT__UPLINK__EVENTS_SYSTEM;
    event.system = &system;
    Proto__Uplink__Container c = PROTO__UPLINK__CONTAINER__INIT;
    c.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_EVENT;
    c.event = &event;
    radiod.publish(c);
}

// An event is a variant within the uplink variant, so two steps are needed; any other message, or
// another kind of event, is no probe.
bool is_probe(const message::uplink::Variant& v)
{
    auto* e = std::get_if<message::event::Event>(&v);
    if (e == nullptr)
        return false;
    auto* s = std::get_if<message::event::System>(e);
    return s != nullptr && s->event == probe_event;
}

// A started API whose subscription has reached the stand-in's publisher.
class ApiTest : public ::testing::Test {
protected:
    // Subscribing is asynchronous and a PUB socket drops what nobody has subscribed to yet, so a
    // message published right after the start could be lost. Probes are repeated until one comes
    // through. This works with filters such as "lora" too, because events are subscribed in any
    // case; without that the wait would not end.
    void start(const std::vector<std::string>& filters = {""})
    {
        configuration.api_filters = filters;
        api = std::make_unique<API>(configuration, statistics);
        ASSERT_TRUE(api->start());
        std::atomic<bool> synced{false};
        // The prober owns the publisher socket until it is joined. A ZeroMQ socket may move
        // between threads but not be shared, so this thread publishes nothing before the join.
        std::thread prober([&] {
            while (!synced) {
                publish_system(radiod, PROTO__EVENT__SYSTEM__EVENT__MONITORED);
                std::this_thread::sleep_for(10ms);
            }
        });
        message::uplink::Variant v;
        while (api->receive(v) && !is_probe(v)) {
        }
        synced = true;
        prober.join();
        // Let the last probes arrive, then drop them.
        std::this_thread::sleep_for(50ms);
        // STOPPED marks the end of the probes: messages from one publisher arrive in order, so
        // whatever lies before it is a leftover probe. The loop below reads the marker itself too
        // and leaves the queue empty for the test.
        publish_system(radiod, PROTO__EVENT__SYSTEM__EVENT__STOPPED);
        while (api->receive(v) && is_probe(v)) {
        }
    }

    // The next message that is no probe.
    message::uplink::Variant next()
    {
        message::uplink::Variant v;
        while (true) {
            // A failed receive is recorded but does not end the test here.
            EXPECT_TRUE(api->receive(v));
            if (!is_probe(v))
                return v;
        }
    }

    void TearDown() override
    {
        if (api)
            api->stop();
        api.reset();
    }

    // Declared first, so the endpoints are bound before a client connects and closed after it is
    // gone.
    RadiodStub radiod;
    Configuration configuration;
    Statistics statistics;
    std::unique_ptr<API> api;
};

}  // namespace

TEST_F(ApiTest, LoraUplinkArrivesAsModel)
{
    LogCapture log;
    start();
    // The length is given because the payload holds zero bytes: built from the literal alone, the
    // string would end after the first 5 of its 13 bytes.
    const std::string payload("\x40\x04\x03\x02\x01\x00\x07\x00\x00\x0A\x0B\x0C\x0D", 13);
    Proto__Lora__Uplink__Data data = PROTO__LORA__UPLINK__DATA__INIT;
    data.payload = binary(payload);
    data.has_frequency = 1;
    data.frequency = 868100000;
    data.has_crc = 1;
    data.crc = PROTO__UPLINK__CRCSTATUS__CRC_NONE;
    data.has_bandwidth = 1;
    data.bandwidth = PROTO__LORA__BANDWIDTH__BW_250K;
    data.has_spreading_factor = 1;
    data.spreading_factor = PROTO__LORA__SPREADING_FACTOR__SF_12;
    data.has_coding_rate = 1;
    data.coding_rate = PROTO__LORA__CODING_RATE__CR_4;
    Proto__Time__Time time = PROTO__TIME__TIME__INIT;
    time.format = PROTO__TIME__TIME__TIME_FORMAT__GPS_TIME;
    time.time = 1234;
    time.has_microseconds = 1;
    time.microseconds = 56;
    Proto__Lora__SNR snr = PROTO__LORA__SNR__INIT;
    snr.snr = 7.5f;
    snr.has_min = 1;
    snr.min = -1.5f;
    Proto__Lora__Uplink__Radio__Demodulator demod = PROTO__LORA__UPLINK__RADIO__DEMODULATOR__INIT;
    // Above 2^31 - 1, so a detour through a signed 32-bit value would show.
    demod.counter = 4000000000u;
    demod.time = &time;
    demod.has_rssi = 1;
    demod.rssi = -101.25f;
    demod.snr = &snr;
    const std::string encrypted("\x00\x01\x02", 3);
    Proto__Lora__Uplink__Radio__Localization loc = PROTO__LORA__UPLINK__RADIO__LOCALIZATION__INIT;
    // The case field decides which member of the oneof is packed; setting `encrypted` alone would
    // send nothing.
    loc.nanoseconds_case = PROTO__LORA__UPLINK__RADIO__LOCALIZATION__NANOSECONDS_ENCRYPTED;
    loc.encrypted = binary(encrypted);
    loc.has_frequency_offset = 1;
    loc.frequency_offset = -300;
    // Present with the value 0, which must stay distinct from absent: further down version is
    // expected to be 0, while rssi and status are expected to be empty.
    loc.has_version = 1;
    loc.version = 0;
    // A localization with no field set must still arrive as a localization, just without
    // nanoseconds.
    Proto__Lora__Uplink__Radio__Localization bare_loc = PROTO__LORA__UPLINK__RADIO__LOCALIZATION__INIT;
    Proto__Lora__Uplink__Radio r0 = PROTO__LORA__UPLINK__RADIO__INIT;
    // 0x12003 needs 17 bits, so a radio id cut to 16 would come back as 0x2003.
    r0.radio_id = 0x12003;
    r0.demodulator = &demod;
    r0.localization = &loc;
    Proto__Lora__Uplink__Radio r1 = PROTO__LORA__UPLINK__RADIO__INIT;
    r1.radio_id = 7;
    r1.localization = &bare_loc;
    Proto__Lora__Uplink__Radio* radios[] = {&r0, &r1};
    Proto__Lora__Uplink lora = PROTO__LORA__UPLINK__INIT;
    lora.message_id = 0xCAFE;
    lora.data = &data;
    lora.n_radios = 2;
    lora.radios = radios;
    Proto__Uplink__Container c = PROTO__UPLINK__CONTAINER__INIT;
    c.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_LORA;
    c.lora = &lora;
    // recv_time is checked against the steady clock in milliseconds, not the wall clock. Both are
    // cut to whole milliseconds, so a receipt within the same one passes as equal.
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    radiod.publish(c);

    auto v = next();
    // The index tells the kind of uplink: 0 LoRa, 1 GFSK, 2 event. It is asserted first because
    // std::get throws on the wrong kind.
    ASSERT_EQ(v.index(), 0u);
    const auto& m = std::get<message::lora::Uplink>(v);
    EXPECT_EQ(m.message_id, 0xCAFEu);
    EXPECT_TRUE(m.has_data);
    EXPECT_EQ(m.data.payload, payload);
    EXPECT_EQ(m.data.frequency, 868100000u);
    // The model carries enumerations as plain numbers counted from 0: spreading factor 5 is SF12
    // (0 is SF7), bandwidth 1 is 250 kHz and coding rate 3 is CR_4.
    EXPECT_EQ(m.data.crc, 2u);
    EXPECT_EQ(m.data.bandwidth, 1u);
    EXPECT_EQ(m.data.spreading_factor, 5u);
    EXPECT_EQ(m.data.coding_rate, 3u);
    EXPECT_GE(m.data.recv_time, before);
    ASSERT_EQ(m.radios.size(), 2u);
    const auto& a = m.radios[0];
    EXPECT_EQ(a.radio_id, 0x12003u);
    EXPECT_TRUE(a.has_demodulator);
    EXPECT_EQ(a.demodulator.counter, 4000000000u);
    ASSERT_TRUE(a.demodulator.time);
    // GPS time is 2 in this enumeration, but 1 in the continuous time of downlinks, so the two
    // numbers cannot be exchanged.
    EXPECT_EQ(a.demodulator.time->format, 2u);
    EXPECT_EQ(a.demodulator.time->time, 1234);
    EXPECT_EQ(a.demodulator.time->microseconds, 56u);
    EXPECT_EQ(a.demodulator.rssi, -101.25f);
    ASSERT_TRUE(a.demodulator.snr);
    EXPECT_EQ(a.demodulator.snr->snr, 7.5f);
    EXPECT_FALSE(a.demodulator.snr->max);
    EXPECT_EQ(a.demodulator.snr->min, -1.5f);
    // The parts of a message share one receive time instead of reading the clock again for each.
    EXPECT_EQ(a.demodulator.recv_time, m.data.recv_time);
    ASSERT_TRUE(a.localization);
    EXPECT_EQ(a.localization->recv_time, m.data.recv_time);
    ASSERT_TRUE(a.localization->nanoseconds);
    EXPECT_EQ(std::get<std::string>(*a.localization->nanoseconds), encrypted);
    EXPECT_EQ(a.localization->frequency_offset, -300);
    EXPECT_EQ(a.localization->version, 0u);
    EXPECT_FALSE(a.localization->rssi);
    EXPECT_FALSE(a.localization->status);
    const auto& b = m.radios[1];
    EXPECT_EQ(b.radio_id, 7u);
    EXPECT_FALSE(b.has_demodulator);
    // Without a demodulator the struct is still there with its defaults, so has_demodulator has to
    // be asked before its zeros are taken for measurements.
    EXPECT_EQ(b.demodulator.counter, 0u);
    EXPECT_FALSE(b.demodulator.time);
    EXPECT_FALSE(b.demodulator.rssi);
    ASSERT_TRUE(b.localization);
    EXPECT_FALSE(b.localization->nanoseconds);
    // The debug record dumps the raw bytes. 0A is the protobuf tag of field 1 with a length, which
    // is how a container with a LoRa uplink begins.
    EXPECT_TRUE(log.contains("<7>   api.recv:  0A ")) << log.text();
}

// Covers what radiod may leave out: a LoRa uplink without its data part, and a GFSK uplink whose
// optional fields are unset.
TEST_F(ApiTest, LoraUplinkWithoutDataAndFskUplinkWithDefaults)
{
    start();
    Proto__Lora__Uplink__Radio r = PROTO__LORA__UPLINK__RADIO__INIT;
    r.radio_id = 1;
    Proto__Lora__Uplink__Radio* radios[] = {&r};
    Proto__Lora__Uplink lora = PROTO__LORA__UPLINK__INIT;
    lora.message_id = 1;
    lora.n_radios = 1;
    lora.radios = radios;
    Proto__Uplink__Container c = PROTO__UPLINK__CONTAINER__INIT;
    c.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_LORA;
    c.lora = &lora;
    radiod.publish(c);
    auto v = next();
    ASSERT_EQ(v.index(), 0u);
    const auto& m = std::get<message::lora::Uplink>(v);
    // Missing data is no error: the uplink is delivered with has_data false, and the frequency
    // stays empty instead of turning into 0.
    EXPECT_FALSE(m.has_data);
    EXPECT_TRUE(m.data.payload.empty());
    EXPECT_FALSE(m.data.frequency);
    ASSERT_EQ(m.radios.size(), 1u);

    const std::string payload = "abc";
    Proto__Gfsk__Uplink__Data data = PROTO__GFSK__UPLINK__DATA__INIT;
    data.payload = binary(payload);
    Proto__Gfsk__Uplink__Radio__Demodulator demod = PROTO__GFSK__UPLINK__RADIO__DEMODULATOR__INIT;
    demod.counter = 9;
    Proto__Gfsk__Uplink__Radio fr = PROTO__GFSK__UPLINK__RADIO__INIT;
    fr.radio_id = 0x21;
    fr.demodulator = &demod;
    Proto__Gfsk__Uplink__Radio* fradios[] = {&fr};
    Proto__Gfsk__Uplink gfsk = PROTO__GFSK__UPLINK__INIT;
    gfsk.message_id = 2;
    gfsk.data = &data;
    gfsk.n_radios = 1;
    gfsk.radios = fradios;
    Proto__Uplink__Container fc = PROTO__UPLINK__CONTAINER__INIT;
    fc.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_GFSK;
    fc.gfsk = &gfsk;
    radiod.publish(fc);
    v = next();
    ASSERT_EQ(v.index(), 1u);
    const auto& f = std::get<message::gfsk::Uplink>(v);
    EXPECT_EQ(f.message_id, 2u);
    EXPECT_TRUE(f.has_data);
    EXPECT_EQ(f.data.payload, "abc");
    // The bitrate was not set above, so 50000 is the default coming through.
    EXPECT_EQ(f.data.bitrate, 50000u);
    EXPECT_EQ(f.data.crc, 0u);
    ASSERT_EQ(f.radios.size(), 1u);
    EXPECT_TRUE(f.radios[0].has_demodulator);
    EXPECT_EQ(f.radios[0].demodulator.counter, 9u);
}

// Receive treats messages without a usable uplink in two ways: a scan is skipped within the same
// call, while an empty or broken container makes the call return false. Neither ends the client,
// as the later receives show.
TEST_F(ApiTest, EventsScansAndEmptyContainers)
{
    LogCapture log;
    start();
    Proto__Event__Transmission t = PROTO__EVENT__TRANSMISSION__INIT;
    t.message_id = 0xABCD;
    t.transmission_id = 3;
    t.status = PROTO__EVENT__TRANSMISSION__STATUS__CHANNEL_BUSY;
    t.has_power = 1;
    t.power = 14.5f;
    Proto__Event__Uplink te = PROTO__EVENT__UPLINK__INIT;
    te.events_case = PROTO__EVENT__UPLINK__EVENTS_TRANSMISSION;
    te.transmission = &t;
    Proto__Uplink__Container tc = PROTO__UPLINK__CONTAINER__INIT;
    tc.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_EVENT;
    tc.event = &te;

    Proto__Scan__Uplink scan = PROTO__SCAN__UPLINK__INIT;
    scan.receiver_id = 1;
    Proto__Uplink__Container sc = PROTO__UPLINK__CONTAINER__INIT;
    sc.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_SCAN;
    sc.scan = &scan;

    radiod.publish(sc);  // dropped with a debug line
    radiod.publish(tc);
    // One call gets past the scan and returns the transmission event published after it. The
    // record about the scan can therefore be checked once this has returned.
    auto v = next();
    ASSERT_EQ(v.index(), 2u);
    const auto& e = std::get<message::event::Event>(v);
    ASSERT_EQ(e.index(), 1u);
    const auto& tr = std::get<message::event::Transmission>(e);
    EXPECT_EQ(tr.message_id, 0xABCDu);
    EXPECT_EQ(tr.transmission_id, 3u);
    EXPECT_EQ(tr.status, 10u);
    EXPECT_EQ(tr.power, 14.5f);
    // Optional fields that were not sent stay empty, while the two delays read as 0.
    EXPECT_FALSE(tr.radio_id);
    EXPECT_FALSE(tr.time);
    EXPECT_EQ(tr.pre_delay, 0u);
    EXPECT_EQ(tr.post_delay, 0u);
    EXPECT_TRUE(log.contains("<7> Dropping scan message\n"));

    publish_system(radiod, PROTO__EVENT__SYSTEM__EVENT__GPS_LOCKED);
    v = next();
    ASSERT_EQ(v.index(), 2u);
    EXPECT_EQ(std::get<message::event::System>(std::get<message::event::Event>(v)).event, 10u);

    message::uplink::Variant out;
    // An event with no member chosen parses without error, so it has to be caught by its case and
    // not by the parser.
    Proto__Event__Uplink empty_event = PROTO__EVENT__UPLINK__INIT;
    Proto__Uplink__Container ec = PROTO__UPLINK__CONTAINER__INIT;
    ec.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_EVENT;
    ec.event = &empty_event;
    radiod.publish(ec);
    EXPECT_FALSE(api->receive(out));
    EXPECT_TRUE(log.contains("<3> Unknown event message\n"));

    // Zero bytes are a valid protobuf message with nothing set, hence "unknown" here and not a
    // failure to de-serialize.
    radiod.publish(std::string());
    EXPECT_FALSE(api->receive(out));
    EXPECT_TRUE(log.contains("<3> Unknown uplink message\n"));

    // The tag announces 5 bytes (0x05) but a single one follows, so the parser itself refuses it.
    radiod.publish(std::string("\x0A\x05\x08", 3));
    EXPECT_FALSE(api->receive(out));
    EXPECT_TRUE(log.contains("<3> Failed to de-serialize message\n"));
}

TEST_F(ApiTest, SubscriptionsFollowFiltersPlusEvent)
{
    LogCapture log;
    // The mixed case is on purpose: "LoRa" and "fSk" must work in any case, whereas a word that
    // names no known kind is used byte for byte.
    start({"LoRa", "fSk", "Raw"});
    Proto__Scan__Uplink scan = PROTO__SCAN__UPLINK__INIT;
    Proto__Uplink__Container sc = PROTO__UPLINK__CONTAINER__INIT;
    sc.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_SCAN;
    sc.scan = &scan;
    // ZeroMQ compares a subscription with the first bytes of a message, and a container starts
    // with the tag of the message it carries. The three messages here match no subscription; as
    // order is kept, the GFSK uplink behind them must be the first to arrive.
    radiod.publish(sc);              // no word subscribes scans
    radiod.publish(std::string());   // nor empty containers
    radiod.publish(std::string("raw lower case"));  // the raw word is taken as written
    Proto__Gfsk__Uplink gfsk = PROTO__GFSK__UPLINK__INIT;
    gfsk.message_id = 5;
    Proto__Uplink__Container fc = PROTO__UPLINK__CONTAINER__INIT;
    fc.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_GFSK;
    fc.gfsk = &gfsk;
    radiod.publish(fc);
    auto v = next();
    ASSERT_EQ(v.index(), 1u);
    EXPECT_EQ(std::get<message::gfsk::Uplink>(v).message_id, 5u);

    Proto__Lora__Uplink lora = PROTO__LORA__UPLINK__INIT;
    lora.message_id = 6;
    Proto__Uplink__Container lc = PROTO__UPLINK__CONTAINER__INIT;
    lc.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_LORA;
    lc.lora = &lora;
    radiod.publish(lc);
    v = next();
    ASSERT_EQ(v.index(), 0u);
    EXPECT_EQ(std::get<message::lora::Uplink>(v).message_id, 6u);

    // The raw word arrives as written (and is no container).
    radiod.publish(std::string("Raw bytes"));
    message::uplink::Variant out;
    // Read as protobuf, 'R' (0x52) opens a field with a length and 'a' (0x61) gives that length as
    // 97, but 7 bytes follow. The failure to parse proves that the message did arrive.
    EXPECT_FALSE(api->receive(out));
    EXPECT_TRUE(log.contains("<3> Failed to de-serialize message\n"));
    // The absence of these records shows that the scan and the empty container were held back by
    // the subscription, not received and then dropped.
    EXPECT_FALSE(log.contains("Dropping scan message"));
    EXPECT_FALSE(log.contains("Unknown uplink message"));
}

TEST_F(ApiTest, OnlyEventsWithoutOtherWords)
{
    start({"event"});
    Proto__Lora__Uplink lora = PROTO__LORA__UPLINK__INIT;
    Proto__Uplink__Container lc = PROTO__UPLINK__CONTAINER__INIT;
    lc.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_LORA;
    lc.lora = &lora;
    // Sent before the event: if the LoRa uplink got through, next would return it first and the
    // index check would fail.
    radiod.publish(lc);
    publish_system(radiod, PROTO__EVENT__SYSTEM__EVENT__SYNCHRONIZED);
    auto v = next();
    ASSERT_EQ(v.index(), 2u);
    EXPECT_EQ(std::get<message::event::System>(std::get<message::event::Event>(v)).event, 9u);
}

TEST_F(ApiTest, DownlinksArriveIntact)
{
    LogCapture log;
    start();
    message::lora::Downlink d;
    d.message_id = 0x1234;
    d.payload = std::string("\x60\x00\xFF", 3);
    d.required_transmissions = 2;
    d.preamble = 8;
    // False has to be sent explicitly. The check of has_crc_enabled below makes sure that the
    // receiver is not left to its own default.
    d.crc_enabled = false;
    d.header_disabled = true;
    d.polarity_inverted = true;
    message::lora::Configuration c;
    c.radio_id = 0x10002;
    c.frequency = 869525000;
    c.bandwidth = 2;
    c.spreading_factor = 3;
    c.coding_rate = 1;
    c.power = 27;
    // The members are transmission id, priority, moment, post-delay and pre-delay, so 30 is the
    // post-delay and 40 the pre-delay. The type of the third picks the kind of timing: a plain
    // uint32_t is a counter value, the next two entries take an absolute time and a window.
    c.timings.push_back({1, 2, uint32_t(5000000), 30, 40});
    c.timings.push_back({2, 0, message::downlink::ContinuousTime{1, 1300000000, 500}, 0, 0});
    // A window open at the start: the missing bound must be left out of the message, not sent as
    // 0, which would be a real counter value.
    c.timings.push_back({3, 1, message::downlink::TimeBoundaries{std::nullopt, 77}, 0, 0});
    d.configurations.push_back(c);
    // A second configuration with little set shows that the power and timings of the first do not
    // leak into it.
    message::lora::Configuration second;
    second.frequency = 868100000;
    d.configurations.push_back(second);
    ASSERT_TRUE(api->send(d));
    std::string bytes = radiod.pull();
    ASSERT_FALSE(bytes.empty());
    // Unpacking builds a tree of its own, independent of `bytes`, which has to be released with
    // free_unpacked.
    auto* container = proto__downlink__container__unpack(nullptr, bytes.size(),
                                                         reinterpret_cast<const uint8_t*>(bytes.data()));
    ASSERT_NE(container, nullptr);
    ASSERT_EQ(container->messages_case, PROTO__DOWNLINK__CONTAINER__MESSAGES_LORA);
    const auto* l = container->lora;
    EXPECT_EQ(l->message_id, 0x1234u);
    // Compared by length, since the payload has a zero byte in the middle.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(l->payload.data), l->payload.len), d.payload);
    EXPECT_EQ(l->required_transmissions, 2u);
    EXPECT_TRUE(l->has_preamble);
    EXPECT_EQ(l->preamble, 8u);
    EXPECT_TRUE(l->has_crc_enabled);
    EXPECT_FALSE(l->crc_enabled);
    EXPECT_TRUE(l->header_disabled);
    EXPECT_TRUE(l->polarity_inverted);
    ASSERT_EQ(l->n_configurations, 2u);
    const auto* lc = l->configurations[0];
    EXPECT_EQ(lc->radio_id, 0x10002u);
    EXPECT_EQ(lc->frequency, 869525000u);
    // The numbers count from 0 here too: bandwidth 2 is 500 kHz, spreading factor 3 is SF10 and
    // coding rate 1 is CR_2.
    EXPECT_EQ(lc->bandwidth, PROTO__LORA__BANDWIDTH__BW_500K);
    EXPECT_EQ(lc->spreading_factor, PROTO__LORA__SPREADING_FACTOR__SF_10);
    EXPECT_TRUE(lc->has_coding_rate);
    EXPECT_EQ(lc->coding_rate, PROTO__LORA__CODING_RATE__CR_2);
    EXPECT_TRUE(lc->has_power);
    EXPECT_EQ(lc->power, 27.0f);
    ASSERT_EQ(lc->n_timings, 3u);
    EXPECT_EQ(lc->timings[0]->transmission_id, 1u);
    EXPECT_EQ(lc->timings[0]->priority, 2u);
    EXPECT_EQ(lc->timings[0]->timing_case, PROTO__DOWNLINK__TIMING__TIMING_COUNTER);
    EXPECT_EQ(lc->timings[0]->counter, 5000000u);
    EXPECT_EQ(lc->timings[0]->post_delay, 30u);
    EXPECT_EQ(lc->timings[0]->pre_delay, 40u);
    ASSERT_EQ(lc->timings[1]->timing_case, PROTO__DOWNLINK__TIMING__TIMING_TIME);
    EXPECT_EQ(lc->timings[1]->time->format, PROTO__TIME__ACCURATE_CONTINUOUS_TIME__CONTINUOUS_TIME_FORMAT__GPS_TIME);
    EXPECT_EQ(lc->timings[1]->time->time, 1300000000);
    EXPECT_EQ(lc->timings[1]->time->microseconds, 500u);
    ASSERT_EQ(lc->timings[2]->timing_case, PROTO__DOWNLINK__TIMING__TIMING_BOUNDARIES);
    EXPECT_FALSE(lc->timings[2]->boundaries->has_from_counter);
    EXPECT_TRUE(lc->timings[2]->boundaries->has_to_counter);
    EXPECT_EQ(lc->timings[2]->boundaries->to_counter, 77u);
    EXPECT_FALSE(l->configurations[1]->has_power);
    EXPECT_EQ(l->configurations[1]->n_timings, 0u);
    proto__downlink__container__free_unpacked(container, nullptr);
    EXPECT_TRUE(log.contains("<7>   api.send:  0A ")) << log.text();

    message::gfsk::Downlink g;
    g.message_id = 9;
    g.payload = "hello";
    g.required_transmissions = 1;
    g.preamble = 5;
    g.length_fixed = true;
    // For GFSK, 2 turns the CRC off and encoding 1 is Manchester, as the checks below show. A
    // cleared crc field would therefore not mean "no CRC".
    g.crc = 2;
    g.encoding = 1;
    message::gfsk::Configuration gc;
    gc.radio_id = 3;
    gc.frequency = 868800000;
    gc.bitrate = 50000;
    gc.frequency_deviation = 25000;
    g.configurations.push_back(gc);
    ASSERT_TRUE(api->send(g));
    bytes = radiod.pull();
    container = proto__downlink__container__unpack(nullptr, bytes.size(),
                                                   reinterpret_cast<const uint8_t*>(bytes.data()));
    ASSERT_NE(container, nullptr);
    ASSERT_EQ(container->messages_case, PROTO__DOWNLINK__CONTAINER__MESSAGES_GFSK);
    const auto* f = container->gfsk;
    EXPECT_EQ(f->message_id, 9u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f->payload.data), f->payload.len), "hello");
    EXPECT_TRUE(f->length_fixed);
    EXPECT_EQ(f->crc, PROTO__GFSK__CRCTYPE__CRC_DISABLED);
    EXPECT_EQ(f->encoding, PROTO__GFSK__ENCODING_TYPE__ENC_MANCHESTER);
    ASSERT_EQ(f->n_configurations, 1u);
    EXPECT_EQ(f->configurations[0]->bitrate, 50000u);
    EXPECT_EQ(f->configurations[0]->frequency_deviation, 25000u);
    EXPECT_FALSE(f->configurations[0]->has_power);
    proto__downlink__container__free_unpacked(container, nullptr);
}

// The model holds plain numbers, so it can carry values the schema has no name for. Send must
// refuse such a downlink as a whole rather than pass the number on to radiod.
TEST_F(ApiTest, DownlinkWithValueOutsideTheSchemaIsNotSent)
{
    LogCapture log;
    start();
    struct Case {
        const char* name;
        message::downlink::Variant downlink;
    };
    message::lora::Downlink bad_sf;
    bad_sf.configurations.resize(1);
    // One past the last valid value: 5 is SF12. Each downlink has one bad field and is otherwise
    // default, so a refusal can be traced to that field.
    bad_sf.configurations[0].spreading_factor = 6;
    message::lora::Downlink bad_bw;
    bad_bw.configurations.resize(1);
    bad_bw.configurations[0].bandwidth = 3;
    message::lora::Downlink bad_cr;
    bad_cr.configurations.resize(1);
    bad_cr.configurations[0].coding_rate = 4;
    message::lora::Downlink bad_time;
    bad_time.configurations.resize(1);
    bad_time.configurations[0].timings.push_back({1, 0, message::downlink::ContinuousTime{2, 0, 0}, 0, 0});
    message::gfsk::Downlink bad_crc;
    bad_crc.crc = 3;
    message::gfsk::Downlink bad_encoding;
    bad_encoding.encoding = 3;
    const Case cases[] = {{"spreading factor", bad_sf}, {"bandwidth", bad_bw}, {"coding rate", bad_cr},
                          {"time format", bad_time}, {"crc type", bad_crc}, {"encoding", bad_encoding}};
    for (const auto& c : cases)
        EXPECT_FALSE(api->send(c.downlink)) << c.name;
    // One wait at the end covers the six cases, as a downlink pushed by any of them would be
    // queued here.
    EXPECT_TRUE(radiod.pull(200).empty());
}

// radiod absent and its queue full: the push must give up when the service stops instead of
// holding the downlink worker (and the shutdown) for ever.
TEST(Api, DownlinkPushEndsOnStopWhenRadiodIsAbsent)
{
    LogCapture log;
    Configuration configuration;
    // Nothing binds this endpoint. The push socket still connects and queues messages until its
    // limit, after which a push waits for a peer.
    configuration.api_downlink = {"ipc:///var/run/lora/nobody"};
    Statistics statistics;
    API api(configuration, statistics);
    ASSERT_TRUE(api.start());
    message::lora::Downlink d;
    d.payload = "x";
    std::atomic<int> sent{0};
    // Starts as true, so the check at the end holds only if a send really returned false.
    std::atomic<bool> blocked_result{true};
    std::atomic<bool> done{false};
    std::thread sender([&] {
        while (api.send(d))
            sent++;
        blocked_result = false;
        done = true;
    });
    // Until the queue is full every push returns at once; then one blocks.
    auto deadline = Clock::now() + 10s;
    // Two equal samples 300 ms apart mean that the sender is stuck in a push. The count must also
    // be above 0, or a thread that has not begun yet would pass for a blocked one.
    int last = -1;
    while (Clock::now() < deadline) {
        int now = sent;
        if (now == last && now > 0)
            break;
        last = now;
        std::this_thread::sleep_for(300ms);
    }
    // Tells a blocked push from a failed one: had send returned false by itself, the thread would
    // be done and the stop below would prove nothing.
    EXPECT_FALSE(done);
    auto before = Clock::now();
    api.stop();
    sender.join();
    EXPECT_LT(Clock::now() - before, 1s);
    EXPECT_FALSE(blocked_result);
    // Giving up because of the stop is normal and must not be logged as an error.
    EXPECT_FALSE(log.contains("<3>")) << log.text();
}

TEST_F(ApiTest, StopEndsBlockedReceiveWithoutRecord)
{
    start();
    // Opened after the start, so the records of starting up do not spoil the check for an empty
    // log.
    LogCapture log;
    std::atomic<bool> result{true};
    // Not atomic, which is fine because it is read after the join.
    Clock::time_point returned;
    std::thread receiver([&] {
        message::uplink::Variant v;
        result = api->receive(v);
        returned = Clock::now();
    });
    // Gives the thread time to enter receive, so that the stop meets a waiting call.
    std::this_thread::sleep_for(100ms);
    auto before = Clock::now();
    api->stop();
    receiver.join();
    EXPECT_FALSE(result);
    // The receive notices the stop at its next 200 ms time-out; a generous deadline for a busy machine.
    EXPECT_LT(returned - before, 10s);
    EXPECT_EQ(log.text(), "");
}

namespace {

// Builds the two layers of a statistics answer: the list is packed first and then carried as bytes
// inside the remote-call reply. The five entries cover a plain match, a value of the wrong type, a
// float, a string and a name the client does not know.
std::string statistics_reply(Proto__Control__Reply__Status status, bool with_payload)
{
    Proto__Statistic__Reply__Statistic s[5];
    Proto__Statistic__Reply__Statistic* list[5];
    const char* names[5] = {"uplink_received", "gps_altitude", "gps_latitude", "version_hal", "unknown_name"};
    for (int i = 0; i < 5; i++) {
        proto__statistic__reply__statistic__init(&s[i]);
        // The names are only read while packing, so dropping the const of the literals does no
        // harm.
        s[i].name = const_cast<char*>(names[i]);
        list[i] = &s[i];
    }
    s[0].statistics_case = PROTO__STATISTIC__REPLY__STATISTIC__STATISTICS_UNSIGNED_INT;
    s[0].unsigned_int = 42;
    s[1].statistics_case = PROTO__STATISTIC__REPLY__STATISTIC__STATISTICS_UNSIGNED_INT;  // wrong member
    s[1].unsigned_int = 120;
    s[2].statistics_case = PROTO__STATISTIC__REPLY__STATISTIC__STATISTICS_FLOAT;
    s[2].float_ = 48.5f;
    s[3].statistics_case = PROTO__STATISTIC__REPLY__STATISTIC__STATISTICS_STRING;
    s[3].string = const_cast<char*>("5.1.0");
    s[4].statistics_case = PROTO__STATISTIC__REPLY__STATISTIC__STATISTICS_UNSIGNED_INT;
    Proto__Statistic__Reply reply = PROTO__STATISTIC__REPLY__INIT;
    reply.n_statistics = 5;
    reply.statistics = list;
    // Pack writes exactly the computed size and checks no bounds, so the buffer has to be sized
    // first.
    std::string payload(proto__statistic__reply__get_packed_size(&reply), '\0');
    proto__statistic__reply__pack(&reply, reinterpret_cast<uint8_t*>(&payload[0]));
    Proto__Control__Reply envelope = PROTO__CONTROL__REPLY__INIT;
    envelope.status = status;
    // Without this the field is absent from the message, which is not the same as an empty
    // payload.
    if (with_payload) {
        envelope.has_protobuf = 1;
        envelope.protobuf = binary(payload);
    }
    std::string bytes(proto__control__reply__get_packed_size(&envelope), '\0');
    proto__control__reply__pack(&envelope, reinterpret_cast<uint8_t*>(&bytes[0]));
    return bytes;
}

}  // namespace

TEST_F(ApiTest, GetStatistics)
{
    start();
    struct Case {
        const char* name;
        Proto__Control__Reply__Status status;
        bool with_payload;
        bool ok;
        const char* record;
    };
    const Case cases[] = {
        {"ok", PROTO__CONTROL__REPLY__STATUS__OK, true, true, ""},
        {"failed", PROTO__CONTROL__REPLY__STATUS__FAILED, false, false, "<3> Invalid reply status\n"},
        {"no payload", PROTO__CONTROL__REPLY__STATUS__OK, false, false, "<3> Failed to de-serialize message\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture for each case, so a record left by one cannot satisfy the check of the next.
        LogCapture log;
        RadiodStatistics out;
        out.version_dsp = 77;  // a field the reply does not name stays as it was
        std::atomic<bool> ok{false};
        // The call blocks until it is answered, so it runs in a thread while this one plays
        // radiod. `out` is not read before the join.
        std::thread caller([&] { ok = api->get_statistics(out); });
        std::string request = radiod.request();
        auto* r = proto__control__request__unpack(nullptr, request.size(),
                                                  reinterpret_cast<const uint8_t*>(request.data()));
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->service, "get_statistics");
        // The call takes no arguments, so the request is just the name of the service.
        EXPECT_FALSE(r->has_protobuf);
        proto__control__request__free_unpacked(r, nullptr);
        radiod.reply(statistics_reply(c.status, c.with_payload));
        caller.join();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(out.version_dsp, 77u);
        if (c.ok) {
            EXPECT_EQ(out.uplink_received, 42u);
            // The reply carried 120 for the altitude, but as an unsigned integer. An entry of the
            // wrong type is passed over and the field keeps its initial 0, while the entries after
            // it are still used.
            EXPECT_EQ(out.gps_altitude, 0);
            EXPECT_EQ(out.gps_latitude, 48.5f);
            EXPECT_EQ(out.version_hal, "5.1.0");
            EXPECT_FALSE(out.uplink_invalid);
        } else {
            // A failed call leaves the figures alone instead of filling in zeros.
            EXPECT_FALSE(out.uplink_received);
            EXPECT_TRUE(log.contains(c.record)) << log.text();
        }
    }
}

// radiod restarting mid-request must not stop later statistics for good: the wait is bounded,
// and the next request is answered normally.
TEST_F(ApiTest, GetStatisticsWaitIsBounded)
{
    start();
    LogCapture log;
    RadiodStatistics out;
    auto before = Clock::now();
    std::thread caller([&] { EXPECT_FALSE(api->get_statistics(out)); });
    EXPECT_FALSE(radiod.request().empty());  // taken, never answered
    caller.join();
    auto waited = Clock::now() - before;
    // The lower bound shows that the call really waited for an answer and did not fail at once.
    // The upper one is wide, so that a busy machine does not break the test.
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 30s) << "the wait is bounded";
    EXPECT_TRUE(log.contains("<3> Failed to receive radiod message\n")) << log.text();

    // The stand-in answers the abandoned request late; that answer must not be taken for the
    // answer to the next request.
    radiod.reply(statistics_reply(PROTO__CONTROL__REPLY__STATUS__FAILED, false));
    std::atomic<bool> ok{false};
    std::thread again([&] { ok = api->get_statistics(out); });
    EXPECT_FALSE(radiod.request().empty());
    radiod.reply(statistics_reply(PROTO__CONTROL__REPLY__STATUS__OK, true));
    again.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(out.uplink_received, 42u);
}

namespace {

// An uplink with nothing but its id, which is enough for counting gaps.
void publish_lora(RadiodStub& radiod, uint32_t id)
{
    Proto__Lora__Uplink uplink = PROTO__LORA__UPLINK__INIT;
    uplink.message_id = id;
    Proto__Uplink__Container c = PROTO__UPLINK__CONTAINER__INIT;
    c.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_LORA;
    c.lora = &uplink;
    radiod.publish(c);
}

}  // namespace

// radiod numbers its uplinks one by one: a gap is what the subscription never delivered. A
// restart (its STARTED event, or a jump) and the counter's wrap count nothing.
TEST_F(ApiTest, GapsInRadiodsMessageIdsAreCountedAsMissed)
{
    start();
    // The step to the next id is taken modulo 2^32: from 0xFFFFFFFE to 1 it is 3, so 2 were
    // missed. The first id has nothing to compare with, and the repeated 15 adds nothing. From 15
    // to 0x80000000 the step is 0x7FFFFFF1, and the one to 0xFFFFFFFE is similar; both are just
    // under half the range and must already count as jumps.
    const uint32_t ids[] = {10, 11, 14, 15, 15, 0x80000000u, 0x80000002u, 0xFFFFFFFEu, 1, 2};
    for (uint32_t id : ids)
        publish_lora(radiod, id);
    // One receive for each id, so the count is complete before it is read.
    for (std::size_t i = 0; i < sizeof ids / sizeof *ids; i++)
        next();
    // 12, 13; 0x80000001; 0xFFFFFFFF, 0.
    EXPECT_EQ(statistics.uplink_missed.load(), 5u);
    // Between 2 and 100 lie 97 ids that would look missed; the STARTED event in front makes 100 a
    // new beginning. The two calls of next take the event and the uplink.
    publish_system(radiod, PROTO__EVENT__SYSTEM__EVENT__STARTED);
    publish_lora(radiod, 100);
    next();
    next();
    EXPECT_EQ(statistics.uplink_missed.load(), 5u);
}

TEST_F(ApiTest, GapsAreNotCountedWhenTheSubscriptionTakesOnlySomeUplinks)
{
    start({"lora"});
    // The missing 11 may have been a GFSK uplink that the filter kept out, so with "lora" alone a
    // gap proves no loss and the count must stay at 0.
    for (uint32_t id : {10u, 12u})
        publish_lora(radiod, id);
    next();
    next();
    EXPECT_EQ(statistics.uplink_missed.load(), 0u);
}
