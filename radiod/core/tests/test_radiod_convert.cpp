/* Conversion of received packets into uplink containers and of downlink requests into packets. */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>

#include "clock.h"
#include "convert.h"
#include "downlink_testing.h"
#include "test_core.h"

#include "protos/downlink-container.pb-c.h"

namespace {

// Drives the conversion code in both directions and checks the resulting fields, statuses and
// counters. Received packets are either built into a container in memory or sent through the core
// and read back from a capture of what it publishes. Downlink requests are edited, unpacked and
// converted: success fills a radio packet, while a refusal returns -1 and publishes a transmission
// event that the test must read and free. The fixture gives each test its own core, but the cases
// of one table share that core, its clock state and the capture's queue, so a message left unread
// would be taken for the next case's answer.
rx_packet lora_packet(uint8_t status, uint8_t coderate)
{
    rx_packet p{};
    p.freq_hz = 868100000;
    p.if_chain = 5;
    p.rf_chain = 1;
    p.status = status;
    // Only 296 below 2^32, so a counter that passed through a signed or narrower type on its way
    // to the container would show.
    p.count_us = 4294967000u;
    p.modulation = MOD_LORA;
    p.bandwidth = BW_125KHZ;
    p.datarate = DR_LORA_SF10;
    p.coderate = coderate;
    p.rssi = -97.5f;
    p.snr = 7.25f;
    p.snr_min = 5.0f;
    p.snr_max = 9.0f;
    p.size = 12;
    for (int i = 0; i < 12; i++)
        p.payload[i] = (uint8_t)(0x40 + i);
    return p;
}

class Convert : public ::testing::Test {
protected:
    core *c = nullptr;
    // Stays null when the core cannot be created: googletest still runs TearDown after a failed
    // SetUp, and deleting a null pointer does nothing.
    test_capture *capture = nullptr;
    void SetUp() override
    {
        c = test_core_new(FIXTURE_DIR "/radiod.json");
        ASSERT_NE(c, nullptr);
        capture = new test_capture(c);
        usleep(50000); /* let the subscription reach the publisher */
    }
    void TearDown() override
    {
        // The capture was built on the core, so it goes first.
        delete capture;
        core_free(c);
    }
    // Returns the transmission event inside the next captured message, or null if nothing arrives
    // or the message is of another kind. The result points into the container stored in owner, so
    // the caller reads it first and then frees owner, never the event itself.
    Proto__Event__Transmission *next_transmission(Proto__Uplink__Container **owner)
    {
        *owner = capture->next();
        // The outer case is tested before the inner one because event is a member of a union and
        // holds a valid pointer only when messages_case says so.
        if (!*owner || (*owner)->messages_case != PROTO__UPLINK__CONTAINER__MESSAGES_EVENT ||
            (*owner)->event->events_case != PROTO__EVENT__UPLINK__EVENTS_TRANSMISSION)
            return nullptr;
        return (*owner)->event->transmission;
    }
};

/* Puts a number in an enum field as a peer may: any int32, also one the enum does not hold. */
template <typename E> void set_wire_enum(E &field, int32_t number)
{
    static_assert(sizeof(E) == sizeof(number), "protobuf-c enums are int-sized");
    // Copying the bytes avoids a conversion to the enum type, which is not defined for numbers
    // outside its range.
    memcpy(&field, &number, sizeof(number));
}

} // namespace

// The coding rate is reported only when the packet has one: 0 leaves the field absent. In the
// STAT_UNDEFINED row has_crc is false, so the crc value there is a filler that is not compared.
TEST_F(Convert, LoraUplinkFields)
{
    struct {
        uint8_t status, coderate;
        bool has_crc;
        Proto__Uplink__CRCStatus crc;
        bool has_coding_rate;
    } cases[] = {
        {STAT_CRC_OK, CR_LORA_4_5, true, PROTO__UPLINK__CRCSTATUS__CRC_OK, true},
        {STAT_CRC_BAD, CR_LORA_4_8, true, PROTO__UPLINK__CRCSTATUS__CRC_ERROR, true},
        {STAT_NO_CRC, 0, true, PROTO__UPLINK__CRCSTATUS__CRC_NONE, false},
        {STAT_UNDEFINED, 0, false, PROTO__UPLINK__CRCSTATUS__CRC_OK, false},
    };
    for (const auto &tc : cases) {
        rx_packet p = lora_packet(tc.status, tc.coderate);
        api_uplink_message m;
        ASSERT_EQ(api_build_uplink(c, &p, &m), 0);
        const Proto__Lora__Uplink *u = m.container.lora;
        EXPECT_EQ(m.container.messages_case, PROTO__UPLINK__CONTAINER__MESSAGES_LORA);
        EXPECT_EQ(u->data->payload.len, 12u);
        EXPECT_EQ(u->data->frequency, 868100000u);
        EXPECT_EQ((bool)u->data->has_crc, tc.has_crc);
        if (tc.has_crc) {
            EXPECT_EQ(u->data->crc, tc.crc);
        }
        EXPECT_EQ((bool)u->data->has_coding_rate, tc.has_coding_rate);
        EXPECT_EQ(u->data->spreading_factor, PROTO__LORA__SPREADING_FACTOR__SF_10);
        EXPECT_EQ(u->data->bandwidth, PROTO__LORA__BANDWIDTH__BW_125K);
        // Fatal, because the lines below index the first radio.
        ASSERT_EQ(u->n_radios, 1u);
        // The RF chain sits above the low byte: 1 * 256 + 5 = 261 = 0x105. The FSK test below
        // leaves the RF chain at 0 and gets plain 9.
        EXPECT_EQ(u->radios[0]->radio_id, 0x105u); /* IF chain 5, RF chain 1 */
        EXPECT_EQ(u->radios[0]->demodulator->counter, 4294967000u);
        EXPECT_FLOAT_EQ(u->radios[0]->demodulator->rssi, -97.5f);
        EXPECT_FLOAT_EQ(u->radios[0]->demodulator->snr->max, 9.0f);
        /* without a synchronised counter the time is the system clock, whole seconds */
        EXPECT_EQ(u->radios[0]->demodulator->time->format, PROTO__TIME__TIME__TIME_FORMAT__UNIX_TIME);
        EXPECT_FALSE(u->radios[0]->demodulator->time->has_microseconds);
    }
}

TEST_F(Convert, FskUplinkFields)
{
    rx_packet p{};
    p.modulation = MOD_FSK;
    p.status = STAT_CRC_OK;
    p.bandwidth = BW_7K8HZ;
    // For FSK the data rate is the bit rate itself and not one of the spreading factor constants.
    p.datarate = 50000;
    p.freq_hz = 868800000;
    p.if_chain = 9;
    p.size = 3;
    api_uplink_message m;
    ASSERT_EQ(api_build_uplink(c, &p, &m), 0);
    // Fatal, since gfsk shares a union with the other message kinds and may be read only after
    // this check.
    ASSERT_EQ(m.container.messages_case, PROTO__UPLINK__CONTAINER__MESSAGES_GFSK);
    EXPECT_EQ(m.container.gfsk->data->bandwidth, PROTO__GFSK__BANDWIDTH__BW_7K8);
    EXPECT_EQ(m.container.gfsk->data->bitrate, 50000u);
    EXPECT_EQ(m.container.gfsk->radios[0]->radio_id, 9u);
}

TEST_F(Convert, OneBadPacketInAPollSkipsOnlyItself)
{
    rx_packet packets[3] = {lora_packet(STAT_CRC_OK, 1), lora_packet(STAT_CRC_BAD, 1), lora_packet(STAT_CRC_OK, 1)};
    packets[1].modulation = 0; /* unknown origin */
    // The -1 reports that some packet failed; it does not mean that nothing was sent. The packets
    // before and after the bad one still go out.
    EXPECT_EQ(api_send_uplinks(c, packets, 3), -1);
    Proto__Uplink__Container *first = capture->next();
    Proto__Uplink__Container *second = capture->next();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Message ids stay consecutive across the gap, so the skipped packet uses none up.
    EXPECT_EQ(second->lora->message_id, first->lora->message_id + 1);
    EXPECT_EQ(capture->next(), nullptr);
    EXPECT_EQ(c->statistic->uplink_received, 3u);
    EXPECT_EQ(c->statistic->uplink_valid, 2u);
    EXPECT_EQ(c->statistic->uplink_invalid, 1u);
    // Bytes are counted for the skipped packet too: 3 packets of 12 bytes are 36.
    EXPECT_EQ(c->statistic->uplink_bytes_received, 36u);
    proto__uplink__container__free_unpacked(first, NULL);
    proto__uplink__container__free_unpacked(second, NULL);
}

TEST_F(Convert, DownlinkAccepted)
{
    downlink_request r;
    tx_packet p;
    jit_packet_type type;
    ASSERT_EQ(api_convert_downlink(c, r.unpacked(), &p, &type), 0);
    EXPECT_EQ(type, JIT_PKT_TYPE_DOWNLINK_CLASS_A);
    EXPECT_EQ(p.tx_mode, TIMESTAMPED);
    EXPECT_EQ(p.count_us, 123456u);
    EXPECT_EQ(p.rf_power, 14); /* truncated toward zero */
    EXPECT_EQ(p.datarate, (uint32_t)DR_LORA_SF9);
    EXPECT_EQ(p.coderate, CR_LORA_4_5);
    EXPECT_EQ(p.size, 20);
    EXPECT_FALSE(p.no_crc);
    EXPECT_EQ(p.message_id, 42u);
    EXPECT_EQ(p.transmission_id, 77u);

    // With fsk set the request takes its modulation settings from the gfsk members. The deviation
    // is divided by 1000 on the way: 25000 becomes 25.
    downlink_request f;
    f.fsk = true;
    f.gfsk_config.has_frequency_deviation = 1;
    f.gfsk_config.frequency_deviation = 25000; /* Hz on the wire, kHz for the radio */
    ASSERT_EQ(api_convert_downlink(c, f.unpacked(), &p, &type), 0);
    EXPECT_EQ(p.freq_deviation, 25);
    EXPECT_EQ(p.modulation, MOD_FSK);
    EXPECT_EQ(p.datarate, 50000u);
    downlink_request d;
    d.fsk = true; /* the default deviation of 50 kHz */
    ASSERT_EQ(api_convert_downlink(c, d.unpacked(), &p, &type), 0);
    EXPECT_EQ(p.freq_deviation, 50);
}

TEST_F(Convert, DownlinkRefusals)
{
    // Status 3 goes with transmission id 0 and the other refusals carry the request's id 77, so a
    // sender can match only the latter to a transmission. The NaN row matters because comparisons
    // with NaN are false: a test for "below the minimum or above the maximum" alone would let it
    // pass.
    struct {
        const char *name;
        void (*edit)(downlink_request &);
        int status;
        uint32_t transmission_id;
    } cases[] = {
        {"payload over 256 bytes", [](downlink_request &r) { r.payload.assign(300, 'y'); }, 3, 0},
        {"two timings", [](downlink_request &r) { r.lora_config.n_timings = 2; }, 3, 0},
        {"no configuration", [](downlink_request &r) { r.lora.n_configurations = 0; }, 3, 0},
        {"two transmissions", [](downlink_request &r) { r.lora.required_transmissions = 2; }, 3, 0},
        {"power NaN", [](downlink_request &r) { r.lora_config.power = NAN; }, 5, 77},
        {"power too high", [](downlink_request &r) { r.lora_config.power = 300.0f; }, 5, 77},
        {"power too low", [](downlink_request &r) { r.lora_config.power = -1000.0f; }, 5, 77},
        {"priority 0", [](downlink_request &r) { r.timing[0].priority = 0; }, 4, 77},
        {"spreading factor number -1", [](downlink_request &r) { set_wire_enum(r.lora_config.spreading_factor, -1); },
         4, 77},
        {"bandwidth number 1000", [](downlink_request &r) { set_wire_enum(r.lora_config.bandwidth, 1000); }, 4, 77},
        {"coding rate number -5",
         [](downlink_request &r) {
             // protobuf-c packs an optional field only when its has_ flag is set; without it the
             // bad number would never reach the conversion.
             r.lora_config.has_coding_rate = 1;
             set_wire_enum(r.lora_config.coding_rate, -5);
         },
         4, 77},
        {"FSK encoding number -1",
         [](downlink_request &r) {
             r.fsk = true;
             r.gfsk.has_encoding = 1;
             set_wire_enum(r.gfsk.encoding, -1);
         },
         3, 0},
        {"FSK deviation too wide",
         [](downlink_request &r) {
             r.fsk = true;
             r.gfsk_config.has_frequency_deviation = 1;
             r.gfsk_config.frequency_deviation = 300000;
         },
         4, 77},
        {"FSK deviation zero",
         [](downlink_request &r) {
             r.fsk = true;
             // With the flag set, a zero deviation is a value given by the sender and is refused.
             // Only an absent field gets the default of 50 kHz.
             r.gfsk_config.has_frequency_deviation = 1;
             r.gfsk_config.frequency_deviation = 0;
         },
         4, 77},
        {"time while PPS is off",
         [](downlink_request &r) {
             // Static because the request keeps a pointer to it and is packed only after this
             // function has returned.
             static Proto__Time__AccurateContinuousTime t = PROTO__TIME__ACCURATE_CONTINUOUS_TIME__INIT;
             t.time = 1000;
             r.timing[0].timing_case = PROTO__DOWNLINK__TIMING__TIMING_TIME;
             r.timing[0].time = &t;
         },
         8, 77},
    };
    for (const auto &tc : cases) {
        downlink_request r;
        tc.edit(r);
        tx_packet p;
        jit_packet_type type;
        EXPECT_EQ(api_convert_downlink(c, r.unpacked(), &p, &type), -1) << tc.name;
        // Exactly one event is read for each refused request, which keeps the queue in step with
        // the table.
        Proto__Uplink__Container *owner = nullptr;
        Proto__Event__Transmission *t = next_transmission(&owner);
        ASSERT_NE(t, nullptr) << tc.name;
        EXPECT_EQ((int)t->status, tc.status) << tc.name;
        EXPECT_EQ(t->transmission_id, tc.transmission_id) << tc.name;
        EXPECT_FALSE(t->has_power) << tc.name;
        proto__uplink__container__free_unpacked(owner, NULL);
    }
}

TEST_F(Convert, PreamblesAreCheckedInTheirWireWidth)
{
    /* The chip's preamble field is 16 bits: -1 (4294967295 on the wire) narrowed to 65535 symbols
     * keyed the transmitter for 67 s at SF7; 70000 wrapped to 4464. */
    struct {
        bool fsk;
        // 65536 is the first value that does not fit in 16 bits and would narrow to 0; 65535 is
        // the last one accepted. The limit is the same for LoRa and FSK.
        uint32_t preamble;
        int status; /* -1: accepted */
    } cases[] = {
        {false, 4294967295u, 4}, {false, 70000, 4}, {false, 65536, 4}, {true, 65536, 4}, {true, 4294967295u, 4},
        {false, 65535, -1},     {false, 12, -1},   {true, 65535, -1},
    };
    for (const auto &tc : cases) {
        downlink_request r;
        r.fsk = tc.fsk;
        // Both kinds get the preamble, and the fsk flag decides which of them is used.
        r.lora.has_preamble = r.gfsk.has_preamble = 1;
        r.lora.preamble = r.gfsk.preamble = tc.preamble;
        tx_packet p;
        jit_packet_type type;
        int result = api_convert_downlink(c, r.unpacked(), &p, &type);
        if (tc.status < 0) {
            EXPECT_EQ(result, 0) << tc.preamble;
            // Compared in full width, so a preamble that was accepted but shortened would fail
            // here.
            EXPECT_EQ(p.preamble, tc.preamble);
            // An accepted request has no refusal to read from the capture.
            continue;
        }
        EXPECT_EQ(result, -1) << tc.preamble;
        Proto__Uplink__Container *owner = nullptr;
        Proto__Event__Transmission *t = next_transmission(&owner);
        ASSERT_NE(t, nullptr) << tc.preamble;
        EXPECT_EQ((int)t->status, tc.status) << tc.preamble;
        EXPECT_EQ(t->transmission_id, 77u);
        proto__uplink__container__free_unpacked(owner, NULL);
    }
}

TEST_F(Convert, ClassBTimesBeyondTheCounterRangeAreRefused)
{
    /* Times are converted modulo 2^32 us: one a wrap (71.6 min) away became a counter a few
     * seconds ahead and went out at once as TRANSMITTED. */
    c->clock->pps_enabled = true;
    // PPS is switched on and the offset set by hand, as no receiver does it here. With PPS off a
    // request with a time is refused with status 8, before the range of the time could show.
    c->clock->tai_offset = 37;
    struct timespec now;
    ASSERT_EQ(clock_gettime(CLOCK_TAI, &now), 0);
    // Both numbers name the same instant: GPS seconds are the TAI reading less 315964819. They are
    // cut to 32 bits because the time field of the request has that width.
    const int32_t tai = (int32_t)now.tv_sec, gps = (int32_t)(now.tv_sec - 315964819);
    // 4295 s are 4295000000 us, 32704 more than 2^32. A time of now + wrap + 3 s would therefore
    // come out as a counter about 3.03 s ahead, and now - wrap + 3 s as one about 2.97 s ahead:
    // both look like ordinary near transmissions.
    const int32_t wrap = 4295; /* seconds, a little more than 2^32 us */
    // Plain names for the two formats let the table keep the format as an int, which can also hold
    // the unknown 5.
    enum { TAI = PROTO__TIME__ACCURATE_CONTINUOUS_TIME__CONTINUOUS_TIME_FORMAT__TAI_TIME,
           GPS = PROTO__TIME__ACCURATE_CONTINUOUS_TIME__CONTINUOUS_TIME_FORMAT__GPS_TIME };
    // Status 7 is a time out of range and 4 a malformed one. Ten minutes away still passes the
    // range check and twenty does not. 999999 is the largest microsecond part, as 1000000 would
    // already be another second.
    struct {
        const char *name;
        int format;
        int32_t time;
        uint32_t microseconds;
        int status;
    } cases[] = {
        {"TAI a wrap ahead", TAI, tai + wrap + 3, 0, 7},
        {"TAI a wrap ago", TAI, tai - wrap + 3, 0, 7},
        {"GPS a wrap ahead", GPS, gps + wrap + 3, 0, 7},
        {"GPS 20 minutes ahead", GPS, gps + 1200, 0, 7},
        {"GPS 20 minutes ago", GPS, gps - 1200, 0, 7},
        {"GPS at a negative second", GPS, -5, 0, 7},
        {"a second and a half of microseconds", GPS, gps + 3, 1500000, 4},
        {"exactly a second of microseconds", TAI, tai + 3, 1000000, 4},
        {"microseconds 4294967295", TAI, tai + 3, 4294967295u, 4},
        {"an unknown format", 5, tai + 3, 0, 4},
        /* near ones reach the clock core, which here has no counter to pair (radiod-null) */
        {"GPS 3 s ahead", GPS, gps + 3, 999999, 1},
        {"TAI 10 minutes ago", TAI, tai - 600, 0, 1},
    };
    for (const auto &tc : cases) {
        static Proto__Time__AccurateContinuousTime t;
        // The message is static and reused, so it is initialised again to keep nothing from the
        // previous case.
        proto__time__accurate_continuous_time__init(&t);
        int32_t format = tc.format;
        memcpy(&t.format, &format, sizeof(format));
        t.time = tc.time;
        t.microseconds = tc.microseconds;
        downlink_request r;
        r.timing[0].timing_case = PROTO__DOWNLINK__TIMING__TIMING_TIME;
        r.timing[0].time = &t;
        tx_packet p;
        jit_packet_type type;
        EXPECT_EQ(api_convert_downlink(c, r.unpacked(), &p, &type), -1) << tc.name;
        Proto__Uplink__Container *owner = nullptr;
        Proto__Event__Transmission *e = next_transmission(&owner);
        ASSERT_NE(e, nullptr) << tc.name;
        EXPECT_EQ((int)e->status, tc.status) << tc.name;
        EXPECT_EQ(e->transmission_id, 77u) << tc.name;
        proto__uplink__container__free_unpacked(owner, NULL);
    }
}

TEST_F(Convert, EnumNumbersOutsideTheirEnumAreRefusedNotRead)
{
    /* protobuf-c keeps any int32 in an enum field; a negative one read through the enum type was
     * undefined behaviour (the sanitizer build aborted in the downlink thread). */
    struct {
        const char *name;
        void (*edit)(downlink_request &);
        int status;
    } cases[] = {
        {"bandwidth -1", [](downlink_request &r) { int32_t v = -1; memcpy(&r.lora_config.bandwidth, &v, 4); }, 4},
        {"spreading factor -2",
         [](downlink_request &r) { int32_t v = -2; memcpy(&r.lora_config.spreading_factor, &v, 4); }, 4},
        {"coding rate -3",
         [](downlink_request &r) {
             int32_t v = -3;
             r.lora_config.has_coding_rate = 1;
             memcpy(&r.lora_config.coding_rate, &v, 4);
         },
         4},
        {"FSK encoding -1",
         [](downlink_request &r) {
             int32_t v = -1;
             r.fsk = true;
             r.gfsk.has_encoding = 1;
             memcpy(&r.gfsk.encoding, &v, 4);
         },
         3},
    };
    for (const auto &tc : cases) {
        downlink_request r;
        tc.edit(r);
        tx_packet p;
        jit_packet_type type;
        EXPECT_EQ(api_convert_downlink(c, r.unpacked(), &p, &type), -1) << tc.name;
        Proto__Uplink__Container *owner = nullptr;
        Proto__Event__Transmission *e = next_transmission(&owner);
        ASSERT_NE(e, nullptr) << tc.name;
        EXPECT_EQ((int)e->status, tc.status) << tc.name;
        proto__uplink__container__free_unpacked(owner, NULL);
    }
    // The CRC type is the exception to the refusals above: an unknown number is accepted and
    // treated like a CRC that is switched on. Nothing is published for it to be read.
    downlink_request r;
    r.fsk = true;
    r.gfsk.has_crc = 1;
    int32_t v = -1;
    memcpy(&r.gfsk.crc, &v, 4);
    tx_packet p;
    jit_packet_type type;
    EXPECT_EQ(api_convert_downlink(c, r.unpacked(), &p, &type), 0) << "an unknown CRC type leaves the CRC on";
    EXPECT_FALSE(p.no_crc);
}

TEST_F(Convert, TransmissionStatusMapping)
{
    // Several internal codes share one reported status: too late and too early both become 7, and
    // a collision with a packet or a beacon becomes 9. A code unknown to the mapping, here 99, is
    // reported as 1, like a general failure.
    struct {
        downlink_status code;
        int status;
    } cases[] = {
        {DOWNLINK_TOO_LATE, 7}, {DOWNLINK_TOO_EARLY, 7}, {DOWNLINK_QUEUE_FULL, 1}, {DOWNLINK_QUEUE_EMPTY, 1},
        {DOWNLINK_COLLISION_PACKET, 9}, {DOWNLINK_COLLISION_BEACON, 9}, {DOWNLINK_TX_FREQ, 6},
        {DOWNLINK_GPS_UNLOCKED, 8}, {DOWNLINK_TRANSMITTED, 0}, {DOWNLINK_TX_FAILED, 1},
        {DOWNLINK_CHANNEL_BUSY, 10}, {DOWNLINK_NOT_SYNCHRONIZED, 12}, {DOWNLINK_INVALID_PARAMETER, 1},
        {(downlink_status)99, 1},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(api_transmission_status_of(tc.code), tc.status) << tc.code;

    /* the power is reported only when the radio used another one */
    struct {
        // In the second row 20 was requested and 14 used, so the event carries 14, the power that
        // was really transmitted.
        int8_t requested, used;
        bool has_power;
    } powers[] = {{14, 14, false}, {20, 14, true}};
    for (const auto &tc : powers) {
        tx_packet p{};
        p.rf_power = tc.requested;
        p.rf_power_used = tc.used;
        api_send_transmission_status(c, &p, DOWNLINK_TRANSMITTED);
        Proto__Uplink__Container *owner = nullptr;
        Proto__Event__Transmission *t = next_transmission(&owner);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ((bool)t->has_power, tc.has_power);
        if (tc.has_power) {
            EXPECT_FLOAT_EQ(t->power, tc.used);
        }
        proto__uplink__container__free_unpacked(owner, NULL);
    }
}

TEST_F(Convert, PpsValidationEventsAndLostPulses)
{
    // Events mark a change and not each reading: a steady 100 to 103 gives a single 10. A repeated
    // second gives 11 and one lost pulse. In the last row 104 brings a new 10, and the jump over
    // two seconds adds no further loss.
    struct {
        const char *name;
        std::vector<uint32_t> seconds;
        std::vector<int> events;
        uint32_t lost;
    } cases[] = {
        {"pulse then none", {100, 101, 101}, {10, 11}, 1},
        {"steady pulse", {100, 101, 102, 103}, {10}, 0},
        {"no reading yet", {0, 0, 0}, {}, 0},
        {"gap after a missed cycle", {100, 101, 101, 104}, {10, 11, 10}, 1},
    };
    for (const auto &tc : cases) {
        // The cases share one core, so the state of the comparison is reset by hand. Otherwise the
        // first second of a case would be measured against the last one of the case before.
        clock_state *cl = c->clock;
        cl->comparing = false;
        cl->previous_second = 0;
        cl->previous_difference = 0;
        cl->pps_enabled = false;
        c->statistic->gps_lost_pulse = 0;
        for (uint32_t s : tc.seconds)
            clock_validate_second(c, s);
        std::vector<int> events;
        // Reads until the capture is empty, so the next case starts with a clean queue. Messages
        // of other kinds are freed but not recorded.
        while (Proto__Uplink__Container *u = capture->next()) {
            if (u->messages_case == PROTO__UPLINK__CONTAINER__MESSAGES_EVENT &&
                u->event->events_case == PROTO__EVENT__UPLINK__EVENTS_SYSTEM)
                events.push_back(u->event->system->event);
            proto__uplink__container__free_unpacked(u, NULL);
        }
        EXPECT_EQ(events, tc.events) << tc.name;
        EXPECT_EQ(c->statistic->gps_lost_pulse, tc.lost) << tc.name;
    }
}
