// skyrelay end to end with the GWMP test network server and a fake radiod on loopback:
// heartbeat, acknowledgement tokens, uplinks against a golden table, downlinks and TX_ACK,
// the "stat" report and datagrams from a foreign port.
#include "e2e_harness.h"
#include "fake_radiod.h"
#include "gwmp.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

using namespace e2e;

namespace {


// A LoRaWAN unconfirmed data uplink whose frame payload carries the message id.
std::string lorawan_payload(uint32_t id)
{
    // The list is spelled out as single chars because a plain string literal with a zero byte in
    // it would end there. These nine fixed bytes are followed by four of id and four fixed ones,
    // so each payload is 17 bytes long.
    std::string p = {'\x40', '\x01', '\x02', '\x03', '\x04', '\x00', '\x05', '\x00', '\x01'};
    // The id goes in low byte first: id 1000 is 0x3E8 and becomes E8 03 00 00. Two ids therefore
    // never share a payload.
    for (int i = 0; i < 4; i++)
        p += (char)(id >> (8 * i) & 0xFF);
    p += std::string("\x11\x22\x33\x44", 4);
    return p;
}

// One row of the golden table: the container published for `id` and the rxpk expected for it.
struct Golden {
    proto::uplink::Container container;
    json rxpk;
};

// Depends on nothing but the id, so a test can publish golden(id).container and later rebuild the
// expected row from the tmst that came back, without keeping a table. id % 5 chooses the shape,
// and every shape expects tmst to equal the id. Values not set in a LoRa case, such as 868.1 MHz
// or SF7, come from lora_uplink().
Golden golden(uint32_t id)
{
    Golden g;
    const std::string payload = lorawan_payload(id);
    switch (id % 5) {
    case 0: {  // CRC ok, UNIX time as "time"
        g.container = lora_uplink(id, payload);
        auto* d = g.container.mutable_lora()->mutable_radios(0)->mutable_demodulator();
        // The expected rssic drops the fraction instead of rounding: -57.75 gives -57, where
        // rounding would give -58. The -90.5 and -60.5 of the later cases follow the same rule.
        d->set_rssi(-57.75f);
        d->mutable_snr()->set_snr(7.25f);
        d->mutable_time()->set_format(proto::time::Time::UNIX_TIME);
        d->mutable_time()->set_time(1589709851);
        // 250000 microseconds must appear as ".25" in "time", without trailing zeros.
        d->mutable_time()->set_microseconds(250000);
        g.rxpk = {{"aesk", 0}, {"brd", 0}, {"codr", "4/5"}, {"data", base64_encode(payload)},
                  {"datr", "SF7BW125"}, {"freq", 868.1}, {"jver", 2}, {"modu", "LORA"},
                  {"rsig", json::array({{{"ant", 0}, {"chan", 0}, {"lsnr", 7.2}, {"rssic", -57}}})},
                  {"size", payload.size()}, {"stat", 1}, {"time", "2020-05-17T10:04:11.25Z"}, {"tmst", id}};
        break;
    }
    case 1: {  // CRC error, SF12BW500, TAI time as tmms
        g.container = lora_uplink(id, payload);
        auto* data = g.container.mutable_lora()->mutable_data();
        // The container still carries the payload, but the row expects it to be withheld: "data"
        // is empty, "size" is 0 and "stat" is -1.
        data->set_crc(proto::uplink::CRC_ERROR);
        data->set_spreading_factor(proto::lora::SF_12);
        data->set_bandwidth(proto::lora::BW_500K);
        data->set_coding_rate(proto::lora::CR_4_8);
        data->set_frequency(869525000);
        auto* d = g.container.mutable_lora()->mutable_radios(0)->mutable_demodulator();
        d->mutable_snr()->set_snr(-12.75f);
        d->mutable_time()->set_format(proto::time::Time::TAI_TIME);
        // tmms counts milliseconds since the GPS epoch, which lies 315964819 s into the TAI count:
        // 1315964819 - 315964819 = 1000000000 s, and with the 250 ms below that makes
        // 1000000000250.
        d->mutable_time()->set_time(1315964819);
        d->mutable_time()->set_microseconds(250000);
        g.rxpk = {{"aesk", 0}, {"brd", 0}, {"codr", "4/8"}, {"data", ""}, {"datr", "SF12BW500"},
                  {"freq", 869.525}, {"jver", 2}, {"modu", "LORA"},
                  {"rsig", json::array({{{"ant", 0}, {"chan", 0}, {"lsnr", -12.8}, {"rssic", -80}}})},
                  {"size", 0}, {"stat", -1}, {"tmms", 1000000000250ULL}, {"tmst", id}};
        break;
    }
    case 2: {  // no CRC, two radios: the stronger one is the best radio, GPS time as tmms
        g.container = lora_uplink(id, payload);
        auto* lora = g.container.mutable_lora();
        lora->mutable_data()->set_crc(proto::uplink::CRC_NONE);
        lora->mutable_data()->set_spreading_factor(proto::lora::SF_9);
        lora->mutable_data()->set_bandwidth(proto::lora::BW_250K);
        lora->mutable_data()->set_coding_rate(proto::lora::CR_4_6);
        lora->mutable_radios(0)->set_radio_id(1);
        // The weaker radio gets a counter other than the id. If its counter were taken for tmst,
        // the row would come back as message 7 and not as its own id.
        lora->mutable_radios(0)->mutable_demodulator()->set_counter(7);
        auto* second = lora->add_radios();
        // Different numbers are packed so that swapped fields show: the row expects chan 3, brd 2
        // and ant 1 for this radio.
        second->set_radio_id(message::radio_id_pack(3, 0, 0, 2, 1, 0));
        auto* d = second->mutable_demodulator();
        d->set_counter(id);
        // -70 beats the -80 of the first radio, so brd and tmst must come from this second entry
        // although it is listed last.
        d->set_rssi(-70.0f);
        d->mutable_snr()->set_snr(9.04f);
        d->mutable_time()->set_format(proto::time::Time::GPS_TIME);
        // GPS time needs no epoch shift, only the change to milliseconds: 1000000000 s becomes
        // 1000000000000.
        d->mutable_time()->set_time(1000000000);
        g.rxpk = {{"aesk", 2}, {"brd", 2}, {"codr", "4/6"}, {"data", base64_encode(payload)},
                  {"datr", "SF9BW250"}, {"freq", 868.1}, {"jver", 2}, {"modu", "LORA"},
                  {"rsig", json::array({{{"ant", 0}, {"chan", 1}, {"lsnr", 9.5}, {"rssic", -80}},
                                        {{"ant", 1}, {"chan", 3}, {"lsnr", 9.04}, {"rssic", -70}}})},
                  {"size", payload.size()}, {"stat", 0}, {"tmms", 1000000000000ULL}, {"tmst", id}};
        break;
    }
    case 3: {  // FSK
        // Built by hand, since lora_uplink() fills the LoRa branch. The expected row has no codr
        // and no lsnr, and datr is the bit rate as a number instead of a string such as
        // "SF7BW125".
        auto* fsk = g.container.mutable_gfsk();
        fsk->set_message_id(id);
        fsk->mutable_data()->set_payload(payload);
        fsk->mutable_data()->set_frequency(868800000);
        fsk->mutable_data()->set_bitrate(50000);
        auto* radio = fsk->add_radios();
        radio->set_radio_id(message::radio_id_pack(1, 0, 0, 0, 0, 0));
        radio->mutable_demodulator()->set_counter(id);
        radio->mutable_demodulator()->set_rssi(-90.5f);
        g.rxpk = {{"aesk", 0}, {"brd", 0}, {"data", base64_encode(payload)}, {"datr", 50000},
                  {"freq", 868.8}, {"jver", 2}, {"modu", "FSK"},
                  {"rsig", json::array({{{"ant", 0}, {"chan", 1}, {"rssic", -90}}})},
                  {"size", payload.size()}, {"stat", 1}, {"tmst", id}};
        break;
    }
    default: {  // fine time stamp
        g.container = lora_uplink(id, payload);
        // The localization block adds foff, ftime, ftver and rssis to the antenna's entry. Its
        // signal strength is reported beside the demodulator's, so rssic stays at -80 while rssis
        // is -60.
        auto* l = g.container.mutable_lora()->mutable_radios(0)->mutable_localization();
        l->set_decrypted(123456789);
        l->set_rssi(-60.5f);
        l->set_frequency_offset(-12);
        l->set_version(1);
        g.rxpk = {{"aesk", 0}, {"brd", 0}, {"codr", "4/5"}, {"data", base64_encode(payload)},
                  {"datr", "SF7BW125"}, {"freq", 868.1}, {"jver", 2}, {"modu", "LORA"},
                  {"rsig", json::array({{{"ant", 0}, {"chan", 0}, {"foff", -12}, {"ftime", 123456789},
                                         {"ftver", 1}, {"lsnr", 9.5}, {"rssic", -80}, {"rssis", -60}}})},
                  {"size", payload.size()}, {"stat", 1}, {"tmst", id}};
        break;
    }
    }
    return g;
}

// The tokens of "<name> (XXXX) acknowledged" lines of skyrelay's log.
std::set<unsigned> acknowledged_tokens(const std::string& log, const std::string& name)
{
    // A set, so a token logged twice counts once; the callers compare which tokens were
    // acknowledged, not how often.
    std::set<unsigned> tokens;
    // The name goes into the pattern unescaped and must hold no regex metacharacters. Only four
    // upper-case hex digits match, and they are read in base 16: "(00FF)" yields 255.
    std::regex line(name + " \\(([0-9A-F]{4})\\) acknowledged");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        tokens.insert(std::stoul((*it)[1].str(), nullptr, 16));
    return tokens;
}

// Fixture for one skyrelay between a network server and a fake radiod. SetUp() only makes the
// directory; each test calls start() itself because the configurations differ. Members are
// destroyed in reverse order of declaration, so skyrelay goes before the two peers it talks to.
class GwmpEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { directory = make_directory(); }
    void TearDown() override
    {
        // skyrelay is still null when a test ends before start() got that far.
        if (HasFailure() && skyrelay) {
            std::string log = skyrelay->log();
            // Prints at most the last 20000 bytes. The comparison comes first because the sizes
            // are unsigned: 500 - 20000 would wrap to a huge offset and substr would throw.
            std::cerr << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
        }
        // Every test that started the server also fails on protocol faults it recorded, even if
        // its own checks passed.
        if (netserver) {
            auto faults = netserver->faults();
            // faults.front() is evaluated only when the expectation fails, that is when the list
            // is not empty.
            EXPECT_TRUE(faults.empty()) << faults.front();
        }
    }
    // Creates both peers before skyrelay is started, so that its first datagram and its
    // subscription find them there. The function returns void because ASSERT_TRUE leaves it with a
    // plain return.
    void start(const std::string& toml, bool control = true)
    {
        netserver = std::make_unique<NetServer>(directory);
        radiod = std::make_unique<FakeRadiod>(control);
        skyrelay = std::make_unique<Skyrelay>(directory, toml);
        started = skyrelay->start();
        // Messages published before anyone has subscribed could be lost, so tests may publish only
        // after this wait.
        ASSERT_TRUE(radiod->wait_subscriber(10s));
    }

    std::string directory;
    std::unique_ptr<NetServer> netserver;
    std::unique_ptr<FakeRadiod> radiod;
    std::unique_ptr<Skyrelay> skyrelay;
    // What skyrelay->start() returned, in seconds on the same clock as the "t" of received
    // datagrams, so the two can be subtracted.
    double started = 0;
};

}  // namespace

TEST_F(GwmpEndToEnd, HeartbeatAndAcknowledgementTokens)
{
    // Statistics are set an hour apart because stat reports also travel as PUSH_DATA and would add
    // tokens that no "Uplink message" line accounts for.
    start(configuration("period.heartbeat = 1\nperiod.statistics = 3600\n"));
    ASSERT_TRUE(eventually(10s, [&] { return netserver->received("PULL_DATA").size() >= 5; }));
    for (uint32_t id = 1; id <= 5; id++) {
        radiod->publish(lora_uplink(id, lorawan_payload(id)));
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(eventually(10s, [&] { return netserver->rxpks().size() >= 5; }));
    // Leaves time for the last uplink's acknowledgement to arrive and be logged. The uplink tokens
    // are compared below without the allowance made for the last heartbeat.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(skyrelay->stop(), 0);

    auto pulls = netserver->received("PULL_DATA");
    // From the moment skyrelay has taken its PID file and starts its services.
    EXPECT_LT(pulls[0]["t"].get<double>() - started, 0.5) << "first PULL_DATA too late";
    for (std::size_t i = 1; i < pulls.size(); i++) {
        double gap = pulls[i]["t"].get<double>() - pulls[i - 1]["t"].get<double>();
        EXPECT_NEAR(gap, 1.0, 0.25) << "heartbeat " << i;
        // Tokens are 16 bits wide and start anywhere, so the successor is taken modulo 65536:
        // 0xFFFF is followed by 0.
        EXPECT_EQ(pulls[i]["token"].get<unsigned>(), (pulls[i - 1]["token"].get<unsigned>() + 1) & 0xFFFF);
        EXPECT_EQ(pulls[i]["src_port"], pulls[0]["src_port"]);
    }
    // Every acknowledged token is matched by skyrelay, and nothing else.
    std::string log = skyrelay->log();
    std::set<unsigned> pull_tokens, push_tokens;
    for (auto& e : pulls)
        pull_tokens.insert(e["token"].get<unsigned>());
    for (auto& e : netserver->received("PUSH_DATA"))
        push_tokens.insert(e["token"].get<unsigned>());
    // The last PULL_ACK may still have been on its way when skyrelay stopped.
    std::set<unsigned> pulls_acknowledged = acknowledged_tokens(log, "Heartbeat");
    // Inserting has no effect if the acknowledgement did make it into the log, so both outcomes
    // compare equal.
    pulls_acknowledged.insert(pulls.back()["token"].get<unsigned>());
    EXPECT_EQ(pulls_acknowledged, pull_tokens);
    EXPECT_EQ(acknowledged_tokens(log, "Uplink message"), push_tokens);
    EXPECT_EQ(log.find("timed out"), std::string::npos);
}

TEST_F(GwmpEndToEnd, ThousandUplinksExactlyOnceAsTheGoldenTable)
{
    // The backlog holds all of them: none is dropped for the message limit.
    start(configuration("period.heartbeat = 5\nperiod.statistics = 3600\n",
                        "[database]\nenable = true\nlimit.messages = 5000\n"));
    // Gives each of the five shapes of golden() 200 messages and stays well below the limit of
    // 5000.
    const uint32_t count = 1000;
    std::map<uint32_t, double> published;
    for (uint32_t id = 1; id <= count; id++) {
        // Taken before publishing, so the time measured from here is never shorter than the real
        // wait in skyrelay, and a rightly set "delayed" cannot fail the lower bound.
        published[id] = realtime();
        ASSERT_TRUE(radiod->publish(golden(id).container));
        if (id % 50 == 0)
            std::this_thread::sleep_for(20ms);
    }
    // Uses >= so that duplicates do not stall the wait; they are counted and reported further
    // down.
    ASSERT_TRUE(eventually(60s, [&] { return netserver->rxpks().size() >= count; }))
        << netserver->rxpks().size() << " delivered";
    // Delivery alone is not the end: the backlog must also have let go of every message, or one
    // could still be sent again.
    ASSERT_TRUE(eventually(10s, [&] { return skyrelay->stored() == 0; })) << skyrelay->stored() << " stored";
    // Gives a late duplicate the chance to arrive before skyrelay is stopped.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(skyrelay->stop(), 0);

    std::map<uint32_t, int> seen;
    for (auto rxpk : netserver->rxpks()) {
        ASSERT_TRUE(rxpk.contains("tmst")) << rxpk.dump();
        uint32_t id = rxpk["tmst"].get<uint32_t>();
        // How long an uplink waits in the backlog depends on the machine's speed, so "delayed" is
        // not part of the table: where it is set, the uplink must have been received (after it
        // was published) more than 2 s before its datagram went out.
        double sent = rxpk["_t"].get<double>();
        // "_t" holds the sending time used below and is not in the golden rows, so it must go
        // before the comparison. The loop works on copies, which makes erasing harmless to the
        // recorded data.
        rxpk.erase("_t");
        if (rxpk.contains("delayed")) {
            EXPECT_EQ(rxpk["delayed"], true) << "message " << id;
            EXPECT_GE(sent - published[id], 2.0 - 0.01) << "message " << id << " marked delayed";
            rxpk.erase("delayed");
        }
        // Only the first copy is compared with the table; further copies just raise the count that
        // is checked at the end.
        if (seen[id]++ == 0) {
            EXPECT_EQ(rxpk, golden(id).rxpk) << "message " << id;
        }
    }
    // Catches rows under a wrong tmst. If the two-radio messages all came back as 7, only 800
    // different ids would be seen.
    EXPECT_EQ(seen.size(), count);
    for (auto& [id, n] : seen)
        EXPECT_EQ(n, 1) << "message " << id << " delivered " << n << " times";
}

TEST_F(GwmpEndToEnd, PullRespToRadiodAndTxAckForEveryStatus)
{
    start(configuration("period.heartbeat = 1\nperiod.statistics = 3600\n"));
    // The server learns from a PULL_DATA where to send its PULL_RESP, so no downlink can be
    // requested before the first heartbeat.
    ASSERT_TRUE(eventually(5s, [&] { return !netserver->received("PULL_DATA").empty(); }));
    const std::string txpk = directory + "/txpk.json";
    write_file(txpk, R"({"txpk":{"imme":true,"freq":869.525,"rfch":0,"powe":14,"modu":"LORA",)"
                     R"("datr":"SF9BW125","codr":"4/5","ipol":true,"size":3,"data":"AQID"}})");
    // Indexed by radiod's status, so it needs exactly one entry for each value from 0 to 12 of the
    // loops below.
    const char* errors[] = {"NONE", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "TX_POWER", "TX_FREQ",
                            "TOO_LATE", "GPS_UNLOCKED", "COLLISION_PACKET", "SEND_LBT", "UNKNOWN", "UNKNOWN"};
    for (uint32_t status = 0; status <= 12; status++) {
        // A separate token per status ties each TX_ACK to its round: status 5 uses 0x1205.
        unsigned token = 0x1200 + status;
        ASSERT_EQ(netserver->ctl("pull_resp " + txpk + " " + std::to_string(token)), "ok " + std::to_string(token));
        auto downlink = radiod->receive_downlink(5s);
        ASSERT_TRUE(downlink) << "status " << status;
        ASSERT_TRUE(downlink->has_lora());
        const auto& lora = downlink->lora();
        EXPECT_EQ(lora.message_id(), token);
        EXPECT_EQ(lora.payload(), std::string("\x01\x02\x03", 3));
        EXPECT_TRUE(lora.polarity_inverted());
        ASSERT_EQ(lora.configurations_size(), 1);
        // The txpk gives MHz and radiod expects whole Hz: 869.525 becomes 869525000.
        EXPECT_EQ(lora.configurations(0).frequency(), 869525000u);
        EXPECT_EQ(lora.configurations(0).spreading_factor(), proto::lora::SF_9);
        EXPECT_EQ(lora.configurations(0).power(), 14.0f);
        // radiod reports on the downlink under its id; only the low 16 bits are the token.
        radiod->publish(transmission_event(0x10000 * status + token, status));
        // For status 3 the event carries id 0x31203 and the acknowledgement must carry 0x1203. The
        // next round starts only after this one is answered.
        ASSERT_TRUE(eventually(5s, [&] {
            for (auto& e : netserver->received("TX_ACK"))
                if (e["token"] == token)
                    return true;
            return false;
        })) << "status " << status;
    }
    std::map<unsigned, json> acks;
    for (auto& e : netserver->received("TX_ACK"))
        acks[e["token"].get<unsigned>()] = e["body"];
    for (uint32_t status = 0; status <= 12; status++)
        EXPECT_EQ(acks[0x1200 + status], json({{"txpk_ack", {{"error", errors[status]}}}})) << status;
    // The map keeps one body per token, so 13 entries mean that no token outside the table was
    // acknowledged.
    EXPECT_EQ(acks.size(), 13u);
}

TEST_F(GwmpEndToEnd, DownlinkValuesOutOfRangeAreRefusedWithTxAckNeverWrapped)
{
    start(configuration("period.heartbeat = 1\nperiod.statistics = 3600\n"));
    ASSERT_TRUE(eventually(5s, [&] { return !netserver->received("PULL_DATA").empty(); }));
    const json lora = json::parse(R"({"imme":true,"freq":868.1,"modu":"LORA","datr":"SF7BW125",
        "codr":"4/5","size":1,"data":"AQ=="})");
    const json fsk = json::parse(R"({"imme":true,"freq":868.8,"modu":"FSK","datr":50000,"fdev":25000,
        "size":1,"data":"AQ=="})");
    // Each case is one PULL_RESP. A refused one is answered with a TX_ACK of `error` and one
    // "Invalid ..." line, and never reaches radiod; an accepted one reaches radiod with exactly
    // the value asked for. The table ends with an accepted case, so every refused one is checked
    // against a later downlink.
    struct Case {
        const char* name;
        json base;
        // Merged over base: existing keys such as "imme" are replaced and new ones such as "prea"
        // are added.
        json patch;
        const char* error;  // nullptr: accepted
        // Text to find in skyrelay's log; nullptr where the downlink is accepted.
        const char* log;
        // Called only for accepted cases, so it may be empty in the refused ones.
        std::function<void(const proto::downlink::Container&)> check;
    };
    // Several refused values would look valid if cut to the field's width. 5163.067296 MHz is
    // 5163067296 Hz, and less 2^32 that is 868100000, an ordinary 868.1 MHz. The GPS time
    // 5694967296000 ms would likewise wrap to 1400000000 s. Limits are tested from both sides,
    // such as preamble 65535 and 65536.
    const Case cases[] = {
        {"preamble -1", lora, {{"prea", -1}}, "UNKNOWN", "Invalid preamble: -1", nullptr},
        {"preamble 70000", lora, {{"prea", 70000}}, "UNKNOWN", "Invalid preamble: 70000", nullptr},
        {"preamble 65536", lora, {{"prea", 65536}}, "UNKNOWN", "Invalid preamble: 65536", nullptr},
        {"preamble 65536.5", lora, {{"prea", 65536.5}}, "UNKNOWN", "Invalid preamble: 65536.5", nullptr},
        {"FSK preamble -3", fsk, {{"prea", -3}}, "UNKNOWN", "Invalid preamble: -3", nullptr},
        {"frequency above 32 bits of Hz", lora, {{"freq", 5163.067296}}, "TX_FREQ", "Invalid frequency: 5163.067296",
         nullptr},
        {"frequency 2^32 Hz", lora, {{"freq", 4294.967296}}, "TX_FREQ", "Invalid frequency: 4294.967296", nullptr},
        {"negative frequency", lora, {{"freq", -868.1}}, "TX_FREQ", "Invalid frequency: -868.1", nullptr},
        {"power beyond a byte", lora, {{"powe", 1e10}}, "TX_POWER", "Invalid power: 10000000000.0", nullptr},
        {"counter above 32 bits", lora, {{"imme", false}, {"tmst", 4294967296ULL}}, "UNKNOWN",
         "Invalid counter time: 4294967296", nullptr},
        {"negative counter", lora, {{"imme", false}, {"tmst", -1}}, "UNKNOWN", "Invalid counter time: -1", nullptr},
        {"GPS time past the seconds field", lora, {{"imme", false}, {"tmms", 4294967296000ULL + 1400000000000ULL}},
         "TOO_EARLY", "Invalid GPS time: 5694967296000", nullptr},
        {"GPS time before the epoch", lora, {{"imme", false}, {"tmms", -1000}}, "TOO_LATE",
         "Invalid GPS time: -1000", nullptr},
        {"FSK bit rate above 32 bits", fsk, {{"datr", 4294967296ULL}}, "UNKNOWN", "Invalid bit rate: 4294967296",
         nullptr},
        {"FSK negative deviation", fsk, {{"fdev", -25000}}, "UNKNOWN", "Invalid frequency deviation: -25000", nullptr},
        {"preamble 65535", lora, {{"prea", 65535}}, nullptr, nullptr,
         [](const proto::downlink::Container& c) { EXPECT_EQ(c.lora().preamble(), 65535u); }},
        {"frequency 4294.967295", lora, {{"freq", 4294.967295}}, nullptr, nullptr,
         [](const proto::downlink::Container& c) {
             // 2^32 - 1 Hz, compared to the last Hz. A single-precision float on the way would
             // already turn it into 4294967296.
             EXPECT_EQ(c.lora().configurations(0).frequency(), 4294967295u);
         }},
        {"counter 2^32-1", lora, {{"imme", false}, {"tmst", 4294967295ULL}}, nullptr, nullptr,
         [](const proto::downlink::Container& c) {
             EXPECT_EQ(c.lora().configurations(0).timings(0).counter(), 4294967295u);
         }},
        {"last GPS time", lora, {{"imme", false}, {"tmms", 2147483647999ULL}}, nullptr, nullptr,
         [](const proto::downlink::Container& c) {
             const auto& time = c.lora().configurations(0).timings(0).time();
             // 2147483647999 ms splits into 2147483647 s, the largest signed 32-bit value, and 999
             // ms, which is 999000 microseconds.
             EXPECT_EQ(time.time(), 2147483647);
             EXPECT_EQ(time.microseconds(), 999000u);
         }},
        {"FSK preamble 65535", fsk, {{"prea", 65535}}, nullptr, nullptr,
         [](const proto::downlink::Container& c) { EXPECT_EQ(c.gfsk().preamble(), 65535u); }},
    };
    const std::string file = directory + "/txpk.json";
    unsigned token = 0x2000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Incremented before use, so the first case has 0x2001. A token is never reused, which
        // lets the search below run over all TX_ACKs received so far.
        token++;
        json txpk = c.base;
        txpk.update(c.patch);
        write_file(file, json({{"txpk", txpk}}).dump());
        ASSERT_EQ(netserver->ctl("pull_resp " + file + " " + std::to_string(token)), "ok " + std::to_string(token));
        if (c.error) {
            json ack;
            ASSERT_TRUE(eventually(5s, [&] {
                for (auto& e : netserver->received("TX_ACK"))
                    if (e["token"] == token) {
                        ack = e["body"];
                        return true;
                    }
                return false;
            }));
            EXPECT_EQ(ack, json({{"txpk_ack", {{"error", c.error}}}}));
            // Searches the whole log so far, so the order of the cases matters: "Invalid preamble:
            // 65536" is also part of the line for 65536.5 and must therefore be checked first.
            // There is no wait here, so the line has to be in the log by the time the TX_ACK
            // arrives.
            EXPECT_NE(skyrelay->log().find(c.log), std::string::npos);
        } else {
            // The downlink radiod gets next is this one: no refused case went through before it.
            auto downlink = radiod->receive_downlink(5s);
            ASSERT_TRUE(downlink);
            // LoRa and FSK downlinks keep the id in different branches of the container. A refused
            // case that had slipped through would show its own, lower token here.
            EXPECT_EQ(downlink->has_lora() ? downlink->lora().message_id() : downlink->gfsk().message_id(), token);
            c.check(*downlink);
        }
    }
    // Counted over the whole run, to catch a second TX_ACK that arrived after its case had moved
    // on.
    std::map<unsigned, int> acks;
    for (auto& e : netserver->received("TX_ACK"))
        acks[e["token"].get<unsigned>()]++;
    for (auto& [t, n] : acks)
        EXPECT_EQ(n, 1) << "token " << t;
}

TEST_F(GwmpEndToEnd, ForeignSourcePortIsIgnored)
{
    start(configuration("period.heartbeat = 1\nperiod.statistics = 3600\n"));
    ASSERT_TRUE(eventually(5s, [&] { return !netserver->received("PULL_DATA").empty(); }));
    const std::string txpk = directory + "/txpk.json";
    write_file(txpk, R"({"txpk":{"imme":true,"freq":868.1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","size":1,"data":"AQ=="}})");
    ASSERT_EQ(netserver->ctl("pull_resp " + txpk + " 7 foreign"), "ok 7");
    // Passes only after the full 1.5 s of silence, so this wait is a fixed cost of the test.
    EXPECT_FALSE(radiod->receive_downlink(1500ms)) << "a PULL_RESP from a foreign port was taken";
    // The same file sent from the usual port is accepted, which shows that the port and not the
    // content made the difference. The id 8 checked below rules out that the first one was merely
    // late.
    ASSERT_EQ(netserver->ctl("pull_resp " + txpk + " 8"), "ok 8");
    auto downlink = radiod->receive_downlink(5s);
    ASSERT_TRUE(downlink);
    EXPECT_EQ(downlink->lora().message_id(), 8u);
}

TEST_F(GwmpEndToEnd, StatReportWithRadiodFigures)
{
    start(configuration("period.heartbeat = 1\nperiod.statistics = 2\n"));
    proto::statistic::Reply reply;
    // Appends an entry and returns it so that the caller can pick the value's type, as the figures
    // mix unsigned, signed, float and string.
    auto add = [&](const char* name) {
        auto* s = reply.add_statistics();
        s->set_name(name);
        return s;
    };
    add("uplink_received")->set_unsigned_int(100);
    add("uplink_valid")->set_unsigned_int(90);
    add("downlink_transmitted")->set_unsigned_int(4);
    add("gps_latitude")->set_float_(48.8566f);
    add("gps_longitude")->set_float_(2.35f);
    add("gps_altitude")->set_signed_int(35);
    add("gps_lost_pulse")->set_unsigned_int(1);
    add("radio_temperature")->set_float_(41.9f);
    add("version_fpga")->set_unsigned_int(33);
    // Zero is a real value: "dsp" must still be present in the report.
    add("version_dsp")->set_unsigned_int(0);
    add("version_hal")->set_string("5.1.0");
    // Has to be in place before the first report goes out, since that one is expected to show rxnb
    // 100.
    radiod->set_statistics(reply);
    // Returns whole events instead of bodies, because the arrival time "t" is needed to check the
    // period.
    auto stats = [&] {
        std::vector<json> out;
        for (auto& e : netserver->received("PUSH_DATA"))
            if (e["body"].contains("stat"))
                out.push_back(e);
        return out;
    };
    ASSERT_TRUE(eventually(10s, [&] { return stats().size() >= 2; }));
    auto all = stats();
    EXPECT_NEAR(all[1]["t"].get<double>() - all[0]["t"].get<double>(), 2.0, 0.5);
    json first = all[0]["body"]["stat"];
    for (const char* key : {"time", "boot", "rxfw", "ackr", "dwnb", "ping", "rxnb", "rxok", "txnb", "lati",
                            "long", "alti", "lpps", "temp", "fpga", "dsp", "hal"})
        EXPECT_TRUE(first.contains(key)) << key;
    EXPECT_EQ(first["rxnb"], 100);
    EXPECT_EQ(first["rxok"], 90);
    EXPECT_EQ(first["txnb"], 4);
    // The float 48.8566f widened to double, hence the extra digits. Temperature, by contrast, is
    // cut to an integer: 41.9 gives 41.
    EXPECT_EQ(first["lati"], 48.85660171508789);
    EXPECT_EQ(first["alti"], 35);
    EXPECT_EQ(first["temp"], 41);
    EXPECT_EQ(first["hal"], "5.1.0");
    // No earlier report exists whose acknowledgement could be counted, so the ratio is null and
    // not 0.
    EXPECT_TRUE(first["ackr"].is_null());
    EXPECT_TRUE(std::regex_match(first["time"].get<std::string>(),
                                 std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d GMT")));
    // Increases since the previous report: radiod's counters did not move.
    json second = all[1]["body"]["stat"];
    EXPECT_EQ(second["rxnb"], 0);
    EXPECT_EQ(second["boot"], first["boot"]);
    // The first report was acknowledged: the second one reports it.
    EXPECT_EQ(second["ackr"], 100.0);

    // radiod restarted: its counters begin again below the previous report's.
    auto restarted = reply;
    // Only the received counter falls, from 100 to 7; the other figures keep their values.
    for (auto& st : *restarted.mutable_statistics())
        if (st.name() == "uplink_received")
            st.set_unsigned_int(7);
    radiod->set_statistics(restarted);
    std::size_t seen = stats().size();
    // Two more reports are needed: one to take the 7 and one to show that the next difference is 7
    // - 7 = 0.
    ASSERT_TRUE(eventually(10s, [&] { return stats().size() >= seen + 2; }));
    auto later = stats();
    std::vector<uint64_t> counted;
    for (std::size_t i = seen; i < later.size(); i++)
        counted.push_back(later[i]["body"]["stat"]["rxnb"].get<uint64_t>());
    // One report takes the 7 new uplinks, none reports a wrapped difference.
    EXPECT_EQ(std::count(counted.begin(), counted.end(), 7u), 1);
    // Subtracting blindly would give 7 - 100, which wraps to 18446744073709551523 in 64 unsigned
    // bits.
    for (uint64_t n : counted)
        EXPECT_TRUE(n == 0 || n == 7) << n;
}

TEST_F(GwmpEndToEnd, StatReportWithoutRadiod)
{
    // false switches off the control side of the fake radiod, while start() still waits for the
    // subscription to its messages.
    start(configuration("period.heartbeat = 1\nperiod.statistics = 3\n"), false);
    ASSERT_TRUE(eventually(15s, [&] {
        for (auto& e : netserver->received("PUSH_DATA"))
            if (e["body"].contains("stat"))
                return true;
        return false;
    }));
    for (auto& e : netserver->received("PUSH_DATA")) {
        if (!e["body"].contains("stat"))
            continue;
        json stat = e["body"]["stat"];
        std::set<std::string> keys;
        for (auto& [k, v] : stat.items())
            keys.insert(k);
        // An exact comparison: figures that come from radiod, such as rxnb or temp, must be left
        // out altogether and not sent as null or zero.
        EXPECT_EQ(keys, (std::set<std::string>{"ackr", "boot", "dwnb", "ping", "rxfw", "time"}));
    }
    EXPECT_TRUE(skyrelay->alive());
}

TEST_F(GwmpEndToEnd, StatReportThatCannotBeSerialisedIsSkipped)
{
    start(configuration("period.heartbeat = 1\nperiod.statistics = 1\n"));
    proto::statistic::Reply reply;
    // Points into reply, so the later set_string() through it changes the same entry before reply
    // is handed over again.
    auto* hal = reply.add_statistics();
    hal->set_name("version_hal");
    hal->set_string(std::string("5.1\xFF", 4));  // not UTF-8: the report cannot be written as JSON
    radiod->set_statistics(reply);
    ASSERT_TRUE(eventually(10s, [&] { return skyrelay->log().find("Failed to serialize message: [json.exception") != std::string::npos; }));
    // Counted after the failure was logged, so only a report sent later can satisfy the wait
    // below.
    std::size_t before = netserver->received("PUSH_DATA").size();
    hal->set_string("5.1.0");
    radiod->set_statistics(reply);
    // The statistics worker goes on: the next periods report again.
    ASSERT_TRUE(eventually(10s, [&] {
        auto pushes = netserver->received("PUSH_DATA");
        // The size is tested first because before may be 0, and back() on an empty vector is
        // undefined.
        return pushes.size() > before && pushes.back()["body"]["stat"]["hal"] == "5.1.0";
    }));
}
