/* Remote calls answered in-process: status rules, the editors' checks before narrowing, the clone. */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <atomic>

#include <string>
#include <vector>

#include "channels.h"
#include "fscan.h"
#include "test_core.h"

#include "protos/control-beacon.pb-c.h"
#include "protos/control-channel.pb-c.h"
#include "protos/control-cw.pb-c.h"
#include "protos/control-lbt.pb-c.h"
#include "protos/control-rpc.pb-c.h"
#include "protos/control-scan.pb-c.h"
#include "protos/control-statistic.pb-c.h"
#include "protos/control-version.pb-c.h"

/* Every thread of the process is created here, so that a test can make the creation fail. */
static std::atomic<bool> thread_creation_fails{false};

// Defined in the test program, this takes the place of the library's function when symbols are
// resolved, so threads started by the core also come through here. The signature must match the
// library's exactly.
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg)
{
    using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    // RTLD_NEXT finds the next definition after this one, the real function; a plain lookup by
    // name could return this one and recurse. The static keeps the result, so the lookup is done
    // once.
    static create_fn real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    if (thread_creation_fails)
        return EAGAIN;
    return real(thread, attr, fn, arg);
}

namespace {

// Packs any generated message through its base member. The string is sized first because packing
// does not check the room, and it may hold NUL bytes, so use its length and not C string
// functions.
std::string pack(const ProtobufCMessage *m)
{
    std::string out(protobuf_c_message_get_packed_size(m), '\0');
    protobuf_c_message_pack(m, (uint8_t *)&out[0]);
    return out;
}

// A status of -1 means that the reply itself could not be unpacked. has_payload tells an absent
// payload from an empty one, which the text alone cannot.
struct answer {
    int status = -1;
    std::string payload;
    bool has_payload = false;
};

// Packs a request, hands it straight to the request handler without a socket or a thread, and
// unpacks the reply. A null payload leaves the field out of the request, which differs from
// passing an empty string.
answer call(core *c, const char *service, const std::string *payload = nullptr)
{
    Proto__Control__Request request = PROTO__CONTROL__REQUEST__INIT;
    // The generated field is not const, but packing only reads it.
    request.service = (char *)service;
    if (payload) {
        request.has_protobuf = 1;
        request.protobuf.data = (uint8_t *)payload->data();
        request.protobuf.len = payload->size();
    }
    std::string packed = pack(&request.base);
    uint8_t *reply = nullptr;
    size_t size = 0;
    api_handle_request(c, (const uint8_t *)packed.data(), packed.size(), &reply, &size);
    answer a;
    Proto__Control__Reply *r = proto__control__reply__unpack(NULL, size, reply);
    // The handler passes ownership of the reply buffer to the caller. Unpacking has already copied
    // what it needs, so the buffer can go before the result is read.
    free(reply);
    if (!r)
        return a;
    a.status = r->status;
    a.has_payload = r->has_protobuf;
    if (r->has_protobuf)
        a.payload.assign((const char *)r->protobuf.data, r->protobuf.len);
    proto__control__reply__free_unpacked(r, NULL);
    return a;
}

// A listen-before-talk request of count channels, 200 kHz apart, with the same scan time. The
// message points into the two vectors, so the object must outlive the packing and must not be
// copied.
struct lbt_request {
    Proto__Lbt__Request r = PROTO__LBT__REQUEST__INIT;
    std::vector<Proto__Lbt__ChannelConfig> channels;
    std::vector<Proto__Lbt__ChannelConfig *> pointers;
    lbt_request(bool enable, int32_t target, size_t count, uint32_t scan)
    {
        r.lbt_enable = enable;
        r.lbt_rssi_target = target;
        // Resized once before any address is taken; growing the vector later would leave the
        // pointers dangling.
        channels.resize(count);
        for (size_t i = 0; i < count; i++) {
            proto__lbt__channel_config__init(&channels[i]);
            channels[i].freq_hz = 868100000 + 200000 * (uint32_t)i;
            channels[i].scan_time_us = scan;
            pointers.push_back(&channels[i]);
        }
        r.n_channels_config = count;
        r.channels_config = pointers.data();
    }
};

// Gives each test a fresh core with an active configuration and a clone, so changes made by one
// test do not reach the next.
class Calls : public ::testing::Test {
protected:
    core *c = nullptr;
    void SetUp() override
    {
        c = test_core_new(FIXTURE_DIR "/radiod.json");
        ASSERT_NE(c, nullptr);
        // Registers the scan receiver that the scan tests expect; CallsWithoutReceivers leaves
        // this call out and sees none.
        fscan_start(c);
    }
    void TearDown() override { core_free(c); }
};

} // namespace

// Separates the ways a call can be turned down: an unknown name and a call that this back-end does
// not offer are both not implemented, while a payload or a whole request that does not parse is a
// bad request.
TEST_F(Calls, StatusRules)
{
    EXPECT_EQ(call(c, "no_such_call").status, PROTO__CONTROL__REPLY__STATUS__NOT_IMPLEMENTED);
    Proto__Cw__StartRequest cw = PROTO__CW__START_REQUEST__INIT;
    cw.frequency = 868100000;
    cw.power = 14;
    std::string cw_payload = pack(&cw.base);
    EXPECT_EQ(call(c, "cw_start", &cw_payload).status, PROTO__CONTROL__REPLY__STATUS__NOT_IMPLEMENTED);
    EXPECT_EQ(call(c, "cw_stop").status, PROTO__CONTROL__REPLY__STATUS__NOT_IMPLEMENTED);
    EXPECT_EQ(call(c, "cw_status").status, PROTO__CONTROL__REPLY__STATUS__NOT_IMPLEMENTED);
    // Each 0xff byte says that another one follows, so three of them are a number that does not
    // end and cannot be parsed.
    std::string garbage("\xff\xff\xff", 3);
    EXPECT_EQ(call(c, "set_lbt", &garbage).status, PROTO__CONTROL__REPLY__STATUS__BAD_REQUEST);
    uint8_t *reply = nullptr;
    size_t size = 0;
    // Bypasses call(), which can only send a well-formed request, to check that unparsable bytes
    // still get a proper reply.
    api_handle_request(c, (const uint8_t *)garbage.data(), garbage.size(), &reply, &size);
    Proto__Control__Reply *r = proto__control__reply__unpack(NULL, size, reply);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, PROTO__CONTROL__REPLY__STATUS__BAD_REQUEST);
    EXPECT_FALSE(r->has_protobuf);
    proto__control__reply__free_unpacked(r, NULL);
    free(reply);

    answer v = call(c, "get_version");
    ASSERT_EQ(v.status, 0);
    Proto__Version__Reply *version = proto__version__reply__unpack(NULL, v.payload.size(), (const uint8_t *)v.payload.data());
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version->version, "radiod 2.5.2");
    proto__version__reply__free_unpacked(version, NULL);
}

// The payloads are written as raw bytes because a generated message is meant to hold only named
// levels. 0x08 announces field 1 as a varint.
TEST_F(Calls, VerbosityLevelsOutsideTheEnum)
{
    /* protobuf-c keeps any int32 in the enum field; reading -1 through the enum type was undefined
     * (the sanitizer build aborted). Above debug counts as debug; below 0 is no level. */
    const struct {
        // A negative int32 is widened to 64 bits on the wire, so -1 takes ten bytes after the tag,
        // while INT32_MAX takes five.
        const char *bytes;
        int status;
    } cases[] = {
        {"\x08\x07", PROTO__CONTROL__REPLY__STATUS__OK},
        {"\x08\x09", PROTO__CONTROL__REPLY__STATUS__OK},
        {"\x08\xff\xff\xff\xff\x07", PROTO__CONTROL__REPLY__STATUS__OK}, /* INT32_MAX */
        {"\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", PROTO__CONTROL__REPLY__STATUS__BAD_REQUEST}, /* -1 */
        {"\x08\x80\x80\x80\x80\xf8\xff\xff\xff\xff\x01", PROTO__CONTROL__REPLY__STATUS__BAD_REQUEST}, /* INT32_MIN */
        {"\x08\x09\x08\x03", PROTO__CONTROL__REPLY__STATUS__OK},          /* the last one counts */
        {"\x0a\x01\x07", PROTO__CONTROL__REPLY__STATUS__BAD_REQUEST},      /* field 1 as bytes */
        {"\x10\x07", PROTO__CONTROL__REPLY__STATUS__BAD_REQUEST},          /* no level */
        {"\x08", PROTO__CONTROL__REPLY__STATUS__BAD_REQUEST},              /* cut short */
    };
    for (const auto &k : cases) {
        // This constructor stops at the first NUL, so a case that needs a zero byte would have to
        // carry its length.
        const std::string payload(k.bytes);
        EXPECT_EQ(call(c, "set_verbosity", &payload).status, k.status) << payload.size() << " bytes";
    }
    // The log level belongs to the process and not to the core, so it would otherwise carry over
    // into later tests.
    util_set_log_level(LOG_DEBUG);
}

TEST_F(Calls, ChannelRequestsAreBoundedAndTheirEnumsReadAsNumbers)
{
    /* Held open so that an accepted plan starts no commit thread. */
    c->commit_pending = true;
    // Owns the channels and one list of data rates to which each channel points, so an edit of a
    // single rate shows up in all the channels.
    struct request {
        std::vector<Proto__Channel__Channel> channels;
        std::vector<Proto__Channel__Channel *> pointers;
        std::vector<Proto__Channel__Channel__DataRate> rates;
        std::vector<Proto__Channel__Channel__DataRate *> rate_pointers;
        request(size_t count, size_t n_rates)
        {
            // Both vectors get their final size before the loops take addresses of their elements.
            channels.resize(count);
            rates.resize(n_rates);
            for (size_t k = 0; k < n_rates; k++) {
                proto__channel__channel__data_rate__init(&rates[k]);
                rates[k].configuration_case = PROTO__CHANNEL__CHANNEL__DATA_RATE__CONFIGURATION_SPREADING_FACTOR;
                // Cycles through the values 0 to 5, so that in the case of 17 rates each rate is
                // acceptable and only their number is at fault.
                rates[k].spreading_factor = (Proto__Lora__SpreadingFactor)(k % 6);
                rate_pointers.push_back(&rates[k]);
            }
            for (size_t i = 0; i < count; i++) {
                proto__channel__channel__init(&channels[i]);
                channels[i].modulation = PROTO__CHANNEL__MODULATION__LoRa;
                // Three distinct frequencies repeat however many channels there are: 256 entries
                // pass as duplicates of three, and 257 fail by their count alone.
                channels[i].central_frequency = 868100000 + 200000 * (uint32_t)(i % 3);
                channels[i].bandwidth = PROTO__LORA__BANDWIDTH__BW_125K;
                channels[i].n_data_rates = n_rates;
                channels[i].data_rates = rate_pointers.data();
                pointers.push_back(&channels[i]);
            }
        }
        std::string packed()
        {
            Proto__Channel__Request r = PROTO__CHANNEL__REQUEST__INIT;
            r.n_channels = channels.size();
            r.channels = pointers.data();
            return pack(&r.base);
        }
    };
    const int32_t minus_one = -1;
    struct {
        const char *name;
        size_t count, rates;
        // Changes the built request before it is packed. The edits copy the four bytes of -1 over
        // the enum, which avoids converting a value that the enum type cannot hold.
        void (*edit)(request &, int32_t);
        int status;
    } cases[] = {
        {"three channels", 3, 2, nullptr, PROTO__CONTROL__REPLY__STATUS__OK},
        {"256 channels (duplicates)", 256, 2, nullptr, PROTO__CONTROL__REPLY__STATUS__OK},
        {"257 channels", 257, 2, nullptr, PROTO__CONTROL__REPLY__STATUS__FAILED},
        {"17 data rates", 3, 17, nullptr, PROTO__CONTROL__REPLY__STATUS__FAILED},
        {"modulation -1", 3, 2, [](request &r, int32_t v) { memcpy(&r.channels[1].modulation, &v, 4); },
         PROTO__CONTROL__REPLY__STATUS__FAILED},
        {"bandwidth -1", 3, 2, [](request &r, int32_t v) { memcpy(&r.channels[2].bandwidth, &v, 4); },
         PROTO__CONTROL__REPLY__STATUS__FAILED},
        {"spreading factor -1", 3, 2, [](request &r, int32_t v) { memcpy(&r.rates[1].spreading_factor, &v, 4); },
         PROTO__CONTROL__REPLY__STATUS__FAILED},
    };
    for (const auto &tc : cases) {
        request r(tc.count, tc.rates);
        if (tc.edit)
            tc.edit(r, minus_one);
        const std::string payload = r.packed();
        EXPECT_EQ(call(c, "set_channels", &payload).status, tc.status) << tc.name;
    }
    // Raised by hand, with no commit thread to lower it, so the test lowers it before the core is
    // freed.
    c->commit_pending = false;
}

// The reply is a list whose order is part of what clients see, so the names are compared one by
// one and the values are read by position.
TEST_F(Calls, StatisticsInOrder)
{
    c->statistic->uplink_received = 5;
    // The pulse counter has a flag beside its value; both are set for the row at position 10.
    c->statistic->has_gps_lost_pulse = true;
    c->statistic->gps_lost_pulse = 2;
    answer a = call(c, "get_statistics");
    ASSERT_EQ(a.status, 0);
    Proto__Statistic__Reply *r = proto__statistic__reply__unpack(NULL, a.payload.size(), (const uint8_t *)a.payload.data());
    ASSERT_NE(r, nullptr);
    const char *names[] = {"uplink_received", "uplink_invalid", "uplink_valid", "uplink_bytes_received",
                           "downlink_requested", "downlink_scheduled", "downlink_transmitted",
                           "downlink_bytes_transmitted", "downlink_too_late", "beacon_dropped", "gps_lost_pulse",
                           "version_hal"};
    // Fatal on purpose: with a longer reply the loop below would read past the end of names.
    ASSERT_EQ(r->n_statistics, sizeof(names) / sizeof(names[0]));
    for (size_t i = 0; i < r->n_statistics; i++)
        EXPECT_STREQ(r->statistics[i]->name, names[i]);
    EXPECT_EQ(r->statistics[0]->unsigned_int, 5u);
    EXPECT_EQ(r->statistics[10]->unsigned_int, 2u);
    EXPECT_STREQ(r->statistics[11]->string, "5.0.1");
    ASSERT_NE(r->time, nullptr);
    proto__statistic__reply__free_unpacked(r, NULL);
}

// Several refused values would look acceptable once stored in the narrower fields: 256 channels
// become 0 in a byte, a target of -300 becomes -44, and a scan time of 65664 becomes 128. The
// checks therefore have to see the full values of the request.
TEST_F(Calls, LbtValuesAreCheckedBeforeNarrowing)
{
    struct {
        const char *name;
        bool enable;
        int32_t target;
        size_t count;
        uint32_t scan;
        int status;
    } cases[] = {
        {"256 channels would narrow to 0", true, -80, 256, 128, 1},
        {"9 channels", true, -80, 9, 128, 1},
        {"target below a signed byte", true, -300, 2, 128, 1},
        {"target 200", true, 200, 2, 128, 1},
        {"scan time 65664 would narrow to 128", true, -80, 2, 65664, 1},
        {"scan time 200", true, -80, 2, 200, 1},
        {"enabled without channels", true, -80, 0, 128, 1},
        {"valid", true, -80, 2, 5000, 0},
    };
    // The valid case stands last: the refused ones are checked against a clone that is still
    // disabled, and the checks after the loop read what the valid one stored.
    for (const auto &tc : cases) {
        lbt_request r(tc.enable, tc.target, tc.count, tc.scan);
        std::string payload = pack(&r.r.base);
        // Cleared for each case, so that a set flag can only come from this call.
        c->config_changed = false;
        EXPECT_EQ(call(c, "set_lbt", &payload).status, tc.status) << tc.name;
        if (tc.status != 0) {
            EXPECT_FALSE(c->config_changed) << tc.name;
            EXPECT_FALSE(c->cloneconfig->core->lbt.enable) << tc.name;
        }
    }
    EXPECT_TRUE(c->cloneconfig->core->lbt.enable);
    EXPECT_EQ(c->cloneconfig->core->lbt.nb_channel, 2);
    EXPECT_EQ(c->cloneconfig->core->lbt.channels[1].scan_time_us, 5000);
    EXPECT_FALSE(c->config->core->lbt.enable); /* the active configuration never changes */
    // Aborting takes the clone back to the active configuration and clears the changed flag.
    EXPECT_EQ(call(c, "abort_configuration").status, 0);
    EXPECT_FALSE(c->cloneconfig->core->lbt.enable);
    EXPECT_FALSE(c->config_changed);
}

TEST_F(Calls, BeaconRequests)
{
    /* Refused: what the rewritten file or the beacon could not carry. Accepted: what does no harm. */
    struct {
        // The limits on power and frequency count apply only when the beacon is being enabled, so
        // the same values pass with enable false.
        const char *name;
        bool enable;
        uint32_t sf, bw, period, power, coordinates, frequencies;
        double latitude;
        bool has_netid;
        uint32_t netid;
        int status;
    } cases[] = {
        {"spreading factor 7", true, 7, 125000, 128, 14, 1, 1, 10, false, 0, 1},
        {"bandwidth 250 kHz", true, 9, 250000, 128, 14, 1, 1, 10, false, 0, 1},
        {"period 3 s", true, 9, 125000, 3, 14, 1, 1, 10, false, 0, 1},
        {"four coordinates", true, 9, 125000, 128, 14, 4, 1, 10, false, 0, 1},
        {"latitude 91", true, 9, 125000, 128, 14, 1, 1, 91, false, 0, 1},
        {"power 300", true, 9, 125000, 128, 300, 1, 1, 10, false, 0, 1},
        {"power 300 while disabling", false, 9, 125000, 128, 300, 1, 1, 10, false, 0, 0},
        {"no frequency (the next start would send none)", true, 9, 125000, 128, 14, 1, 0, 10, false, 0, 1},
        {"no frequency while disabling", false, 9, 125000, 128, 14, 1, 0, 10, false, 0, 0},
        {"NetID above 24 bits", true, 9, 125000, 128, 14, 1, 1, 10, true, 0x1C00053, 0},
        /* The wire's power is unsigned: 4294967295 is that many dBm (once written as -1). */
        {"power 4294967295", true, 9, 500000, 128, 4294967295u, 2, 1, 10, false, 0, 1},
        {"power 4294967293", true, 9, 500000, 128, (uint32_t)-3, 2, 1, 10, false, 0, 1},
        {"power 128", true, 9, 500000, 128, 128, 2, 1, 10, false, 0, 1},
        {"valid, power 127", true, 9, 500000, 128, 127, 2, 1, 10, false, 0, 0},
        {"valid, power 0", true, 9, 500000, 128, 0, 2, 1, 10, false, 0, 0},
    };
    for (const auto &tc : cases) {
        Proto__Beacon__Request r = PROTO__BEACON__REQUEST__INIT;
        // Sized once at construction, so the addresses collected below stay valid until the
        // message is packed.
        std::vector<Proto__Beacon__Coordinate> co(tc.coordinates);
        std::vector<Proto__Beacon__Coordinate *> cp;
        for (auto &x : co) {
            proto__beacon__coordinate__init(&x);
            x.latitude = tc.latitude;
            x.longitude = 2.35;
            cp.push_back(&x);
        }
        r.beacon_enable = tc.enable;
        r.beacon_freq_hz = 869525000;
        r.beacon_freq_nb = tc.frequencies;
        r.beacon_sf = tc.sf;
        // Without its has_ flag the value would not be sent, and the case would test the default
        // instead.
        r.has_beacon_bw_hz = 1;
        r.beacon_bw_hz = tc.bw;
        r.has_beacon_period = 1;
        r.beacon_period = tc.period;
        r.has_beacon_power = 1;
        r.beacon_power = tc.power;
        r.n_beacon_coordinates = cp.size();
        r.beacon_coordinates = cp.data();
        r.has_beacon_netid = tc.has_netid;
        r.beacon_netid = tc.netid;
        std::string payload = pack(&r.base);
        EXPECT_EQ(call(c, "set_beacons", &payload).status, tc.status) << tc.name;
        // A refused request must leave the clone alone; the check relies on the beacon being off
        // in the fixture.
        if (tc.status != 0)
            EXPECT_FALSE(c->cloneconfig->beacon.enable) << tc.name;
        else
            EXPECT_EQ(c->cloneconfig->beacon.enable, tc.enable) << tc.name;
        if (tc.status == 0 && tc.enable) {
            // Accepted powers end at 127, so the cast to a signed byte loses nothing here.
            EXPECT_EQ(c->cloneconfig->beacon.power, (int8_t)tc.power) << tc.name;
            EXPECT_EQ(c->cloneconfig->beacon.coordinate_count, tc.coordinates) << tc.name;
            EXPECT_EQ(c->cloneconfig->beacon.frequencies, tc.frequencies) << tc.name;
            // The clone keeps a NetID above 24 bits whole, as 0x1C00053, and holds 0 when the
            // request has none.
            EXPECT_EQ(c->cloneconfig->beacon.netid, tc.has_netid ? tc.netid : 0) << tc.name;
            /* the gwid of the file is kept in the clone */
            EXPECT_EQ(c->cloneconfig->beacon.gwid, 0xABCDEFu) << tc.name;
        }
        // Restores the clone, so that the next case does not start from the values of this one.
        EXPECT_EQ(call(c, "abort_configuration").status, 0);
    }
}

// Walks through the scan calls in sequence on one core: two starts that are refused, a stop with
// nothing running, a stop for an unknown receiver, and a status that must still show the single
// receiver idle.
TEST_F(Calls, ScanRequests)
{
    Proto__Scan__StartRequest r = PROTO__SCAN__START_REQUEST__INIT;
    uint32_t frequencies[] = {868100000};
    // The core has one receiver, number 0, so 5 is refused even with a usable frequency.
    r.receiver_id = 5;
    r.n_frequencies = 1;
    r.frequencies = frequencies;
    std::string payload = pack(&r.base);
    EXPECT_EQ(call(c, "scan_start", &payload).status, PROTO__CONTROL__REPLY__STATUS__FAILED);
    // Zero frequencies are dropped when the list is cleaned, which leaves nothing to scan although
    // two were sent.
    uint32_t none[] = {0, 0};
    r.receiver_id = 0;
    r.n_frequencies = 2;
    r.frequencies = none;
    payload = pack(&r.base);
    EXPECT_EQ(call(c, "scan_start", &payload).status, PROTO__CONTROL__REPLY__STATUS__FAILED);
    Proto__Scan__StopRequest s = PROTO__SCAN__STOP_REQUEST__INIT;
    s.receiver_id = 0;
    payload = pack(&s.base);
    EXPECT_EQ(call(c, "scan_stop", &payload).status, 0); /* idle: nothing to stop */
    s.receiver_id = 3;
    payload = pack(&s.base);
    EXPECT_EQ(call(c, "scan_stop", &payload).status, PROTO__CONTROL__REPLY__STATUS__FAILED);
    answer st = call(c, "scan_status");
    ASSERT_EQ(st.status, 0);
    Proto__Scan__StatusReply *sr = proto__scan__status_reply__unpack(NULL, st.payload.size(), (const uint8_t *)st.payload.data());
    ASSERT_NE(sr, nullptr);
    // Fatal, because the next line reads the first receiver.
    ASSERT_EQ(sr->n_receivers, 1u);
    EXPECT_FALSE(sr->receivers[0]->busy);
    proto__scan__status_reply__free_unpacked(sr, NULL);
}

/* The commit thread cannot start: the plan stays in the clone, where apply_configuration commits
 * it, and the caller is told so (OK), not that it failed. */
TEST_F(Calls, APlanWhoseWindowCannotOpenIsKeptAndAccepted)
{
    Proto__Channel__Channel__DataRate rate;
    proto__channel__channel__data_rate__init(&rate);
    rate.configuration_case = PROTO__CHANNEL__CHANNEL__DATA_RATE__CONFIGURATION_SPREADING_FACTOR;
    rate.spreading_factor = PROTO__LORA__SPREADING_FACTOR__SF_7;
    // Both entries point to the same SF7 rate; packing writes it out twice.
    Proto__Channel__Channel__DataRate *rates[] = {&rate, &rate};
    Proto__Channel__Channel channels[3];
    Proto__Channel__Channel *pointers[3];
    for (int i = 0; i < 3; i++) {
        proto__channel__channel__init(&channels[i]);
        channels[i].modulation = PROTO__CHANNEL__MODULATION__LoRa;
        // Gives 867.1, 867.3 and 867.5 MHz.
        channels[i].central_frequency = 867100000 + 200000 * i;
        channels[i].bandwidth = PROTO__LORA__BANDWIDTH__BW_125K;
        channels[i].n_data_rates = 2;
        channels[i].data_rates = rates;
        pointers[i] = &channels[i];
    }
    Proto__Channel__Request r = PROTO__CHANNEL__REQUEST__INIT;
    r.n_channels = 3;
    r.channels = pointers;
    std::string payload = pack(&r.base);

    // Raised around this one call only, so that thread creation works again for whatever follows,
    // including the cleanup.
    thread_creation_fails = true;
    answer a = call(c, "set_channels", &payload);
    thread_creation_fails = false;
    EXPECT_EQ(a.status, 0);
    EXPECT_TRUE(c->config_changed) << "the plan waits in the clone";
    EXPECT_FALSE(c->commit_pending) << "no window is open";
    // A channel is stored as the centre frequency of its radio plus a signed offset, so the sum
    // must give back the 867.1 MHz that was asked for.
    EXPECT_EQ(c->cloneconfig->core->rxif[0].freq_hz + (int32_t)c->cloneconfig->core->rxrf[0].freq_hz, 867100000);
    // The active configuration still has its old centre frequency, which shows that the plan went
    // into the clone alone.
    EXPECT_NE(c->cloneconfig->core->rxrf[0].freq_hz, c->config->core->rxrf[0].freq_hz);
}

/* A scan status without receivers packs to nothing: the reply is the status alone, no empty
 * payload field. */
TEST(CallsWithoutReceivers, AnEmptyAnswerIsTheStatusAlone)
{
    // Made without the fixture, whose SetUp would register a scan receiver.
    core *c = test_core_new(FIXTURE_DIR "/radiod.json");
    ASSERT_NE(c, nullptr);
    Proto__Control__Request request = PROTO__CONTROL__REQUEST__INIT;
    request.service = (char *)"scan_status";
    std::string packed = pack(&request.base);
    uint8_t *reply = nullptr;
    size_t size = 0;
    // Called directly because call() returns only the decoded fields, and this test compares the
    // exact bytes.
    api_handle_request(c, (const uint8_t *)packed.data(), packed.size(), &reply, &size);
    // The length is given because the second byte is NUL: the tag of field 1, then status 0, and
    // nothing after them.
    EXPECT_EQ(std::string((const char *)reply, size), std::string("\x08\x00", 2));
    free(reply);
    answer a = call(c, "scan_status");
    EXPECT_EQ(a.status, 0);
    EXPECT_FALSE(a.has_payload);
    core_free(c);
}

// Zeros and repeats are dropped and the rest is sorted upwards, so four entries become two. The
// output has room for the whole input, as needed when nothing is dropped.
TEST(ScanFrequencies, CleanedAndSorted)
{
    uint32_t in[] = {868300000, 0, 868100000, 868300000};
    uint32_t out[4];
    ASSERT_EQ(fscan_clean_frequencies(4, in, out), 2u);
    EXPECT_EQ(out[0], 868100000u);
    EXPECT_EQ(out[1], 868300000u);
}
