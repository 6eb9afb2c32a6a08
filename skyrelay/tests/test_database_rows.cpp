// Uplinks as rows: every field of LoRa and FSK uplinks survives the backlog, a message heard
// again merges its new radios, a different message with a stored id is refused, and a failed
// statement leaves no trace of the message.
#include "configuration.h"
#include "database.h"
#include "database_testing.h"
#include "logr.h"

#include <gtest/gtest.h>

#include <syslog.h>

using namespace database_testing;

namespace {

// Each test gets its own temporary directory, configuration and Database. The tests look at a
// result from two sides: through the Database's own calls, and with plain SQL on the file at path,
// which shows what was really written.
class DatabaseRows : public ::testing::Test {
protected:
    // Several tests search captured stderr for log lines. LOG_PERROR is the option that sends them
    // there.
    static void SetUpTestSuite() { open_log("test_database_rows", 7, LOG_PERROR, LOG_USER); }

    // The order of these members matters. path is built from dir, and database comes last so that
    // it is destroyed first, while the directory object and the configuration still exist.
    Configuration configuration;
    TempDir dir;
    std::string path = dir.file("database.sqlite");
    std::unique_ptr<Database> database;

    // The limit lies far above what any test here stores, so the drop of the oldest message never
    // disturbs a row count.
    DatabaseRows() {
        configuration.database_enable = true;
        configuration.database_limit_messages = 1000;
    }

    // A failed ASSERT leaves only this helper, not the test that called it. The helper returns
    // void because ASSERT macros need that.
    void start() {
        database = std::make_unique<Database>(configuration, path);
        ASSERT_TRUE(database->start());
    }
    // The old object is gone before start() builds the next one on the same path, so whatever the
    // new one hands out was read from the file.
    void restart() {
        database->stop();
        database.reset();
        start();
    }
    // A limit of -1 asks for every stored message. Call it only with something stored: on an empty
    // backlog wait_fetch blocks until a push or a stop.
    std::vector<message::uplink::Variant> fetch_all() {
        std::vector<message::uplink::Variant> out;
        EXPECT_TRUE(database->wait_fetch(out, -1));
        return out;
    }
    std::string count() { return rows(path, "SELECT count(*) FROM messages")[0]; }
};

// Leaves the demodulator and the localization absent. Tests that need them set them on the result.
message::lora::Radio lora_radio(uint32_t radio_id) {
    message::lora::Radio radio;
    radio.radio_id = radio_id;
    return radio;
}

// The ids differ, so no case merges into another. The test relies on some of them: the message
// with 0x80000000 must come first, and 7 and 10 must be the ones with an empty payload.
std::vector<message::uplink::Variant> round_trip_cases() {
    std::vector<message::uplink::Variant> cases;

    // LoRa, every field present, values at and above 2^31, several radios.
    message::lora::Uplink full;
    // The smallest id that does not fit a signed 32-bit number. The file keeps the same bits,
    // 2147483648 - 4294967296 = -2147483648, and the fetch has to turn them back.
    full.message_id = 0x80000000u;
    full.has_data = true;
    // Larger than 32 bits can hold, so a narrowing anywhere between push and fetch would show.
    full.data.recv_time = 0x123456789abLL;
    // The length is given because the second byte is zero. Built from the bare literal, the string
    // would end after one byte.
    full.data.payload = std::string("\x40\x00\x11\x22\x33\x00\xff\x80", 8);
    full.data.frequency = 0xfffffffeu;
    full.data.crc = 1;
    full.data.bandwidth = 2;
    full.data.spreading_factor = 5;
    full.data.coding_rate = 3;
    {
        message::lora::Radio utc = lora_radio(0x00fedcba);
        utc.has_demodulator = true;
        utc.demodulator.recv_time = 0x123456789abLL;
        utc.demodulator.counter = 0xffffffffu;
        utc.demodulator.time = message::Time{0, 1700000000, 999999u};
        // The rssi and snr values are exact binary fractions, so they come back without rounding
        // and can be compared as they are.
        utc.demodulator.rssi = -121.25f;
        utc.demodulator.snr = message::lora::SNR{-17.5f, 3.25f, -20.0f};
        utc.localization = message::lora::Localization{};
        utc.localization->recv_time = 0x123456789abLL;
        // Nanoseconds holds either a number or a byte string. This radio takes the number, above
        // 2^31, and the tai radio below takes the bytes.
        utc.localization->nanoseconds = message::lora::Nanoseconds(3000000000u);
        utc.localization->rssi = -119.0f;
        utc.localization->standard_deviation = 0x80000001u;
        // The lowest 32-bit integer, written as a subtraction because 2147483648 itself does not
        // fit an int. delta_alternate below takes the other end of the range.
        utc.localization->frequency_offset = -2147483647 - 1;
        utc.localization->status = 0xffffffffu;
        utc.localization->version = 2147483648u;
        utc.localization->delta_alternate = 2147483647;
        full.radios.push_back(utc);

        full.radios.push_back(lora_radio(0x000001));  // neither demodulator nor localization

        message::lora::Radio tai = lora_radio(0x001102);
        tai.has_demodulator = true;
        tai.demodulator.recv_time = 0x123456789abLL;
        tai.demodulator.counter = 2147483648u;
        tai.demodulator.time = message::Time{1, -5, std::nullopt};  // no microseconds
        // Just the first of the three values is present. The other two must come back absent and
        // not as 0.
        tai.demodulator.snr = message::lora::SNR{0.25f, std::nullopt, std::nullopt};
        tai.localization = message::lora::Localization{};
        tai.localization->recv_time = 0x123456789abLL;
        // Starts with a zero byte, so the length has to be given here as well.
        tai.localization->nanoseconds = message::lora::Nanoseconds(std::string("\x00\x9f\x80\x00\x01", 5));
        full.radios.push_back(tai);

        message::lora::Radio gps = lora_radio(0x010203);
        gps.has_demodulator = true;
        gps.demodulator.recv_time = 0x123456789abLL;
        gps.demodulator.counter = 0;
        // Zero microseconds are present here, while the tai radio has none. Together with the zero
        // counter this catches code that treats 0 and NULL alike.
        gps.demodulator.time = message::Time{2, 1400000000, 0u};
        gps.localization = message::lora::Localization{};  // present, without nanoseconds
        gps.localization->recv_time = 0x123456789abLL;
        gps.localization->frequency_offset = 12;
        full.radios.push_back(gps);
    }
    cases.emplace_back(full);

    // LoRa with an empty payload, without frequency.
    message::lora::Uplink empty = lora(7);
    // A payload can only be empty, while the frequency is optional and can be absent. The two must
    // stay distinguishable in the file.
    empty.data.payload.clear();
    empty.data.frequency.reset();
    cases.emplace_back(empty);

    // LoRa without data part: radios only.
    message::lora::Uplink no_data;
    // All bits set, which is -1 as a signed number. has_data keeps its default of false.
    no_data.message_id = 0xffffffffu;
    no_data.radios.push_back(lora_radio(5));
    cases.emplace_back(no_data);

    // LoRa without radios.
    message::lora::Uplink no_radio = lora(8);
    no_radio.radios.clear();
    cases.emplace_back(no_radio);

    // FSK: frequency absent, bitrate kept, two radios, times in every format.
    message::gfsk::Uplink fsk_full = fsk(9);
    fsk_full.data.frequency.reset();
    fsk_full.data.crc = 2;
    fsk_full.data.bandwidth = 6;
    // The top of the unsigned range for the bitrate, and a counter below that is also beyond 2^31,
    // so both take the signed form in the file.
    fsk_full.data.bitrate = 4294967295u;
    fsk_full.radios[0].demodulator.time = message::Time{2, 1300000000, 1u};
    fsk_full.radios[0].demodulator.counter = 4000000000u;
    {
        message::gfsk::Radio second;
        second.radio_id = 0x002000;
        second.has_demodulator = true;
        second.demodulator.recv_time = 1000;
        second.demodulator.counter = 7;
        second.demodulator.time = message::Time{1, 0, std::nullopt};  // no rssi, no microseconds
        fsk_full.radios.push_back(second);
        message::gfsk::Radio third;
        third.radio_id = 0x003000;  // no demodulator
        fsk_full.radios.push_back(third);
    }
    cases.emplace_back(fsk_full);

    message::gfsk::Uplink fsk_empty = fsk(10);
    fsk_empty.data.payload.clear();
    cases.emplace_back(fsk_empty);
    return cases;
}

// Compares whole lists, so the storage order is checked along with the fields. A fetch deletes
// nothing, which is why the same rows can be read again after the restart.
TEST_F(DatabaseRows, UplinksReadBackFieldForField) {
    start();
    const auto cases = round_trip_cases();
    for (const auto& message : cases)
        ASSERT_TRUE(database->push(message)) << describe(message);
    auto stored = fetch_all();
    EXPECT_EQ(describe(stored), describe(cases));

    // An empty payload is an empty blob, never NULL.
    EXPECT_EQ(rows(path, "SELECT typeof(payload), length(payload) FROM datas JOIN messages ON messages.id = "
                         "datas.message WHERE message_id IN (7, 10)"),
              (std::vector<std::string>{"blob|0", "blob|0"}));
    // 32-bit values from 2^31 up are the same bits as negative numbers: the file's format.
    EXPECT_EQ(rows(path, "SELECT message_id FROM messages ORDER BY id LIMIT 1"),
              std::vector<std::string>{"-2147483648"});

    // After the file is opened again, every reception time reads 0.
    restart();
    std::vector<message::uplink::Variant> expected;
    for (const auto& message : cases)
        expected.push_back(without_recv_time(message));
    EXPECT_EQ(describe(fetch_all()), describe(expected));
}

// The modulation is a column of datas. Without a data part there is no such row, nothing tells FSK
// from LoRa, and the message comes back as LoRa with its radio id.
TEST_F(DatabaseRows, FskUplinkWithoutDataReadsBackAsLora) {
    start();
    message::gfsk::Uplink uplink = fsk(11);
    uplink.has_data = false;
    uplink.data = message::gfsk::Data{};
    uplink.radios[0].has_demodulator = false;
    uplink.radios[0].demodulator = message::gfsk::RadioDemodulator{};
    ASSERT_TRUE(database->push(uplink));
    message::lora::Uplink expected;
    expected.message_id = 11;
    expected.radios.push_back(lora_radio(uplink.radios[0].radio_id));
    EXPECT_EQ(describe(fetch_all()), describe(message::uplink::Variant(expected)));
}

// The stored copy wins. The result is the first message with its own reception time and counter,
// plus one record for radio 0x001000, although the second copy lists that radio twice.
TEST_F(DatabaseRows, SamePacketHeardAgainAddsOnlyItsNewRadios) {
    start();
    message::lora::Uplink first = lora(100);
    ASSERT_TRUE(database->push(first));

    message::lora::Uplink again = lora(100);
    // Another reception time does not make it another packet.
    again.data.recv_time = 5000;
    again.radios[0].demodulator.counter = 999;  // same radio: the stored record stays
    message::lora::Radio other = lora_radio(0x001000);
    other.has_demodulator = true;
    other.demodulator.counter = 77;
    other.demodulator.recv_time = 5000;
    again.radios.push_back(other);
    again.radios.push_back(other);  // listed twice: stored once
    ASSERT_TRUE(database->push(again));

    message::lora::Uplink expected = first;
    expected.radios.push_back(other);
    EXPECT_EQ(describe(fetch_all()), describe(message::uplink::Variant(expected)));
    EXPECT_EQ(database->collisions(), 0u);
}

// The same id is not enough for a merge: payload, modulation and the presence of a data part must
// agree too.
TEST_F(DatabaseRows, DifferentPacketWithAStoredIdIsRefusedAndCounted) {
    start();
    const message::uplink::Variant stored = lora(200, "\x40\xaa\xbb");
    ASSERT_TRUE(database->push(stored));
    const message::uplink::Variant others[] = {
        lora(200, "\x40\xcc\xdd"),  // another payload
        fsk(200, "\x40\xaa\xbb"),   // another modulation
        [] {
            message::lora::Uplink no_data;  // no data part
            no_data.message_id = 200;
            // A radio the stored message does not have. If the push were merged after all, it
            // would appear in the final comparison.
            no_data.radios.push_back(lora_radio(0x002000));
            return no_data;
        }(),
    };
    uint32_t expected_collisions = 0;
    for (const auto& other : others) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(database->push(other));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("<3> Message id collision: another message 200 is stored already"), std::string::npos)
            << log;
        EXPECT_EQ(database->collisions(), ++expected_collisions);
    }
    EXPECT_EQ(describe(fetch_all()), describe(stored));
}

// Only "this message id is stored already" is a merge; every other failing constraint is a
// failure of the push, and nothing of the message stays behind. The faults are planted in the
// file as triggers, the way another program could damage it.
TEST_F(DatabaseRows, ConstraintFailuresAreFailuresAndLeaveNoTrace) {
    // The trigger is the SQL that plants the fault, and log is the text the failed push must
    // report. That text names the statement the service ran, not the one inside the trigger.
    struct Case {
        const char* name;
        const char* trigger;
        const char* log;
    };
    // The cases fail at different depths, from the first insert into messages to the one into
    // localizations. "other unique" comes closest to a real duplicate: a UNIQUE failure raised by
    // the insert into messages, but on another table, so it must not be taken for a stored id.
    const Case cases[] = {
        {"foreign key", "CREATE TRIGGER fault AFTER INSERT ON radios BEGIN "
                        "INSERT INTO demodulators (radio, counter) VALUES (-1, 0); END",
         "Failed to insert radio: FOREIGN KEY constraint failed"},
        {"not null", "CREATE TRIGGER fault AFTER INSERT ON datas BEGIN "
                     "INSERT INTO radios (message, radio_id) VALUES (new.message, NULL); END",
         "Failed to insert data: NOT NULL constraint failed: radios.radio_id"},
        {"other unique", "CREATE TRIGGER fault AFTER INSERT ON messages BEGIN "
                         "INSERT INTO versions VALUES (2, '1.4.0'); END",
         "Failed to insert message: UNIQUE constraint failed: versions.binary"},
        {"raised", "CREATE TRIGGER fault BEFORE INSERT ON localizations BEGIN SELECT RAISE(ABORT, 'refused'); END",
         "Failed to insert localization: refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        ASSERT_TRUE(execute(path, c.trigger));
        restart();  // statements prepared again, after the schema change
        message::lora::Uplink uplink = lora(300);
        // Even an empty localization makes a row, and the trigger of the last case fires only on
        // such an insert.
        uplink.radios[0].localization = message::lora::Localization{};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(database->push(uplink));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        // Rows written before the failing statement must be gone as well. With "raised", for
        // example, the message was already inserted when the localization failed.
        for (const char* table : {"messages", "datas", "radios", "demodulators", "localizations"})
            EXPECT_EQ(rows(path, std::string("SELECT count(*) FROM ") + table)[0], "0") << table;
        // Every case names its trigger fault, so the next CREATE TRIGGER would fail if this one
        // were still there.
        ASSERT_TRUE(execute(path, "DROP TRIGGER fault"));
        database->stop();
        database.reset();
    }
}

// The message variant can hold events too, but only uplinks have tables. The push must say so in
// the log and return false.
TEST_F(DatabaseRows, EventsAreNotStored) {
    start();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(database->push(message::event::Event(message::event::System{3})));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("<3> Unsupported message"), std::string::npos) << log;
    EXPECT_EQ(count(), "0");
}

TEST_F(DatabaseRows, RowWithUnknownModulationIsDroppedFromTheBatch) {
    start();
    ASSERT_TRUE(database->push(lora(1)));
    ASSERT_TRUE(database->push(lora(2)));
    ASSERT_TRUE(database->push(fsk(3)));
    // datas.message refers to the row id in messages and not to the message id, hence the inner
    // SELECT. LoRa and FSK rows carry other values than 2.
    ASSERT_TRUE(execute(path, "UPDATE datas SET modulation = 2 WHERE message = (SELECT id FROM messages WHERE "
                              "message_id = 2)"));
    testing::internal::CaptureStderr();
    // The fetch still succeeds and returns the readable messages. It also deletes the bad row from
    // the file with its radio, so that row cannot turn up again in later batches.
    auto batch = fetch_all();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("<3> Invalid modulation"), std::string::npos) << log;
    EXPECT_EQ(ids(batch), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(rows(path, "SELECT message_id FROM messages ORDER BY id"), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(rows(path, "SELECT count(*) FROM radios")[0], "2");
}

} // namespace
