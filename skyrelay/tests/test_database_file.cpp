// The backlog file: creation with the reviewed schema and version record, migration from schema
// version 1 (also after a crash at any point of it), files that are newer, damaged or no
// database at all.
#include "configuration.h"
#include "crash_vfs.h"
#include "database.h"
#include "database_testing.h"
#include "logr.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

using namespace database_testing;

namespace {

// Checks what Database does with the file it is given: create it, migrate it from version 1,
// refuse it untouched, or move it aside and start afresh. Each test gets a path in its own
// temporary directory, prepares the file there with SQL, a fixture or raw bytes, and starts a
// Database on it. The result is then inspected from outside the class, through rows, shell and
// read_file, and through log text captured from stderr. Expected versions and schema are written
// out in the tests and fixtures, so a schema change has to update them too.
class DatabaseFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() { open_log("test_database_file", 7, LOG_PERROR, LOG_USER); }

    Configuration configuration;
    TempDir dir;
    // Built from dir, so it has to stay declared after it: members are initialised in declaration
    // order.
    std::string path = dir.file("database.sqlite");

    DatabaseFile() {
        configuration.database_enable = true;
    }

    // Returns void because ASSERT_TRUE expands to a plain return. A failure ends only this helper,
    // not the test that called it.
    void make_v1() {
        std::string error;
        ASSERT_TRUE(execute(path, fixture("database_v1.sql"), &error)) << error;
    }

    // Starts a Database on the file and returns its stored messages (all of them).
    std::vector<message::uplink::Variant> start_and_fetch(bool* started = nullptr) {
        Database database(configuration, path);
        bool ok = database.start();
        // An empty result can mean a failed start or an empty backlog; callers that need to tell
        // them apart pass started.
        if (started != nullptr)
            *started = ok;
        std::vector<message::uplink::Variant> out;
        // wait_fetch waits for work: ask only when something is stored.
        if (ok && database.running() && rows(path, "SELECT count(*) FROM messages")[0] != "0") {
            EXPECT_TRUE(database.wait_fetch(out, -1));
        }
        database.stop();
        return out;
    }

    std::vector<std::string> columns(const std::string& table) {
        return rows(path, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table +
                              "') ORDER BY name");
    }
};

const char* const tables[] = {"versions", "messages", "datas", "radios", "demodulators", "localizations"};

TEST_F(DatabaseFile, NewFileHasTheReviewedSchemaAndOneVersionRow) {
    {
        // The inner scope closes the database before the file is examined with other connections.
        Database database(configuration, path);
        ASSERT_TRUE(database.start());
        EXPECT_TRUE(database.running());
    }
    // The schema is compared as text, so even a change of layout or column order in the CREATE
    // statements needs a new fixture.
    EXPECT_EQ(shell(path, ".schema"), fixture("database_schema.sql"));
    // Columns of a row are joined with a bar: schema version 2, written by skyrelay 1.4.0.
    EXPECT_EQ(rows(path, "SELECT database, binary FROM versions"), std::vector<std::string>{"2|1.4.0"});
    EXPECT_EQ(rows(path, "PRAGMA foreign_keys"), std::vector<std::string>{"0"})
        << "the file itself carries no setting; the connection enforces foreign keys";

    // Opening again records nothing new.
    {
        Database database(configuration, path);
        ASSERT_TRUE(database.start());
    }
    EXPECT_EQ(rows(path, "SELECT database, binary FROM versions"), std::vector<std::string>{"2|1.4.0"});
    EXPECT_EQ(shell(path, ".schema"), fixture("database_schema.sql"));
}

TEST_F(DatabaseFile, VersionOneFileMigratesKeepingItsRows) {
    make_v1();
    // Capturing starts after the fixture is loaded, so the log holds only what opening and
    // fetching wrote.
    testing::internal::CaptureStderr();
    auto messages = start_and_fetch();
    std::string log = testing::internal::GetCapturedStderr();
    // The fixture records 1.2.0 and 1.3.1, both with schema version 1; the newest record is the
    // one reported.
    EXPECT_NE(log.find("Database version: 1 (1.3.1)"), std::string::npos) << log;
    EXPECT_NE(log.find("Updating database version from 1 to 2"), std::string::npos) << log;

    // Migration appends its own record and keeps the older ones; rowid order shows them as they
    // were inserted.
    EXPECT_EQ(rows(path, "SELECT database, binary FROM versions ORDER BY rowid"),
              (std::vector<std::string>{"1|1.2.0", "1|1.3.1", "2|1.4.0"}));
    // Same columns as a file created by this version (the added column comes last in the text).
    TempDir fresh_dir;
    std::string fresh = fresh_dir.file("fresh.sqlite");
    {
        Database database(configuration, fresh);
        ASSERT_TRUE(database.start());
    }
    for (const char* table : tables) {
        // Sorting by name makes the comparison independent of column position, which differs
        // between a migrated table and a new one.
        std::string sql = std::string("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('") +
                          table + "') ORDER BY name";
        EXPECT_EQ(rows(path, sql), rows(fresh, sql)) << table;
    }
    EXPECT_EQ(rows(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_TRUE(rows(path, "PRAGMA foreign_key_check").empty());

    ASSERT_EQ(messages.size(), 3u);
    // The third id is 648 above 2^31, so it would come back negative if it passed through a signed
    // 32-bit value. That message is checked by its id only.
    EXPECT_EQ(ids(messages), (std::vector<uint32_t>{1001, 1002, 2147484296u}));
    // Expected values are set field by field on a default message, so whatever is not set here is
    // expected to be at its default after migration.
    message::lora::Uplink first;
    first.message_id = 1001;
    first.has_data = true;
    first.data.payload = std::string("\x40\x11\x22\x33\x44\x80\x00\x01\x02\x03", 10);
    first.data.frequency = 868100000;
    first.data.spreading_factor = 5;
    message::lora::Radio heard;
    heard.radio_id = 17;
    heard.has_demodulator = true;
    // Above INT32_MAX (2147483647), so the counter has to stay unsigned all the way through the
    // database.
    heard.demodulator.counter = 3000000000u;
    heard.demodulator.time = message::Time{2, 1300000000, 250000u};
    heard.demodulator.rssi = -97.5f;
    heard.demodulator.snr = message::lora::SNR{7.25f, 9.0f, -1.5f};
    heard.localization = message::lora::Localization{};
    // The largest nanosecond count that fits within one second.
    heard.localization->nanoseconds = message::lora::Nanoseconds(999999999u);
    heard.localization->rssi = -98.0f;
    heard.localization->standard_deviation = 12u;
    heard.localization->frequency_offset = -350;
    heard.localization->status = 1u;
    heard.localization->version = 2u;
    heard.localization->delta_alternate = -7;
    // A radio with neither demodulator nor localization must come back without them, not with
    // zero-filled ones.
    message::lora::Radio bare;
    bare.radio_id = 4370;
    first.radios = {heard, bare};
    EXPECT_EQ(describe(messages[0]), describe(first));

    message::gfsk::Uplink second;
    second.message_id = 1002;
    second.has_data = true;
    second.data.payload = "\xca\xfe";
    second.data.frequency = 868800000;
    second.data.crc = 1;
    second.data.bandwidth = 3;
    second.data.bitrate = 50000;
    message::gfsk::Radio fsk_radio;
    fsk_radio.radio_id = 1;
    fsk_radio.has_demodulator = true;
    fsk_radio.demodulator.counter = 123456;
    fsk_radio.demodulator.rssi = -110.0f;
    second.radios = {fsk_radio};
    EXPECT_EQ(describe(messages[1]), describe(second));
}

// A crash at every single disk change of the migration leaves a file that opens and migrates
// the next time, with every row kept: the old file or the finished one, never a mix.
TEST_F(DatabaseFile, MigrationInterruptedAtAnyPointMigratesNextTime) {
    make_v1();
    // Each round starts from these same bytes, so a given kill_at counts changes from the same
    // starting point.
    const std::string original = read_file(path);
    unsigned crashes = 0;
    // Moves the crash one disk change further each round, until a run finishes without being
    // killed. The bound of 200 only stops a loop that would never get there.
    for (unsigned kill_at = 1; kill_at < 200; ++kill_at) {
        // Restoring the file is not enough: a journal left by the previous crash could be rolled
        // back into it, so that is removed too.
        write_file(path, original);
        ::unlink((path + "-journal").c_str());
        pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            // Installed in the child only, so the parent's own SQLite connections are not
            // affected.
            crash_vfs::install(kill_at);
            Database database(configuration, path);
            // _exit skips destructors and exit handlers, so the child does not clean up the
            // fixture it shares with the parent. Exit code 1 stands for a start that failed
            // without a crash.
            _exit(database.start() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A normal exit means kill_at lies beyond the last change of the migration, so every crash
        // point has been visited.
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0) << "migration failed without a crash at change " << kill_at;
            break;
        }
        // Only SIGKILL counts as the planned crash; an abort or a segmentation fault in the child
        // fails the test.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        ++crashes;

        // Whatever the crash left: the old schema with its old version, or the new one.
        bool has_column = !rows(path, "SELECT name FROM pragma_table_info('datas') WHERE name = 'recv_time'").empty();
        auto newest = rows(path, "SELECT database FROM versions ORDER BY rowid DESC LIMIT 1");
        ASSERT_EQ(newest.size(), 1u);
        // Column and version record must change in one transaction: with recv_time present the
        // newest version is 2, without it 1. Any other pair is a half-done migration.
        EXPECT_EQ(newest[0], has_column ? "2" : "1") << "half-migrated file after a crash at change " << kill_at;

        bool started = false;
        auto messages = start_and_fetch(&started);
        ASSERT_TRUE(started) << "file does not open after a crash at change " << kill_at;
        EXPECT_EQ(ids(messages), (std::vector<uint32_t>{1001, 1002, 2147484296u})) << "crash at change " << kill_at;
        EXPECT_EQ(rows(path, "SELECT database, binary FROM versions ORDER BY rowid DESC LIMIT 1"),
                  std::vector<std::string>{"2|1.4.0"});
        EXPECT_EQ(rows(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    }
    // If the crash hook had no effect, the first child would exit normally and the loop would end
    // having tested nothing.
    EXPECT_GE(crashes, 3u) << "the crash points did not cover the migration";
}

TEST_F(DatabaseFile, NewerSchemaVersionIsRefusedAndLeftAsItIs) {
    // Version 2 is supported and present, but the newer record 3 decides, so the file is refused.
    ASSERT_TRUE(execute(path, "CREATE TABLE versions ( database INTEGER NOT NULL, binary TEXT NOT NULL UNIQUE);"
                              "INSERT INTO versions VALUES (2, '1.4.0'), (3, '2.0.0');"));
    const std::string before = read_file(path);
    testing::internal::CaptureStderr();
    Database database(configuration, path);
    EXPECT_FALSE(database.start());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Database version not supported: 3 (2.0.0); the file " + path +
                       " is left as it is: run the skyrelay version that wrote it, or move the file away to "
                       "start with an empty backlog"),
              std::string::npos)
        << log;
    // Compares raw bytes, so even a write that leaves the rows unchanged would fail. EXPECT_TRUE
    // keeps the binary content out of the failure message.
    EXPECT_TRUE(read_file(path) == before) << "the file was changed";
}

// A database of another program (or another layout) is refused, left as it is, and the log
// says where it is and what to do; it is not filled with the backlog's tables.
TEST_F(DatabaseFile, ForeignSchemaIsRefusedAndLeftAsItIs) {
    const struct {
        const char* what;
        const char* sql;
        // Start of the log message that gives the reason. The third case passes the version check
        // and is refused only later, when the datas table turns out to be missing.
        const char* told;
    } cases[] = {
        {"tables of another program", "CREATE TABLE readings ( at INTEGER, value REAL); INSERT INTO readings VALUES (1, 2.5);",
         "Database schema not recognised (tables: readings); "},
        {"a versions table of another layout", "CREATE TABLE versions ( name TEXT); INSERT INTO versions VALUES ('x');",
         "Failed to check version: no such column: database; "},
        {"a version record without the backlog's tables",
         "CREATE TABLE versions ( database INTEGER NOT NULL, binary TEXT NOT NULL UNIQUE);"
         "INSERT INTO versions VALUES (2, '1.4.0'); CREATE TABLE messages ( id INTEGER PRIMARY KEY);",
         "Failed to reset recv_time: datas: no such table: datas; "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the file of the previous case; the first time there is none, and the result is
        // ignored.
        unlink(path.c_str());
        ASSERT_TRUE(execute(path, c.sql));
        // A dump compares schema and rows, not the file's bytes.
        const std::string before = shell(path, ".dump");
        testing::internal::CaptureStderr();
        {
            Database database(configuration, path);
            EXPECT_FALSE(database.start());
        }
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.told), std::string::npos) << log;
        EXPECT_NE(log.find("the file " + path + " is left as it is: move it away to start with an empty backlog"),
                  std::string::npos)
            << log;
        EXPECT_EQ(shell(path, ".dump"), before) << "the file was changed";
    }
}

TEST_F(DatabaseFile, MissingDirectoryFailsTheStart) {
    testing::internal::CaptureStderr();
    Database database(configuration, dir.file("missing/database.sqlite"));
    EXPECT_FALSE(database.start());
    EXPECT_FALSE(database.running());
    // Calls on a database that never opened must return false and log that it is not open.
    EXPECT_FALSE(database.push(lora(1)));
    EXPECT_FALSE(database.erase({1}));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to connect database: unable to open database file"), std::string::npos) << log;
    EXPECT_NE(log.find("Database is not open"), std::string::npos) << log;
}

// A file that cannot serve as a backlog is kept beside with a suffix and a fresh backlog takes
// its place, also with the backlog disabled. A stray journal beside it does not get in the way.
TEST_F(DatabaseFile, DamagedFileIsMovedAsideAndReplaced) {
    std::string valid_with_rows;
    {
        TempDir other;
        std::string file = other.file("valid.sqlite");
        // Well above the 40 messages stored, so the limit does not come into play.
        configuration.database_limit_messages = 1000;
        Database database(configuration, file);
        ASSERT_TRUE(database.start());
        for (uint32_t id = 1; id <= 40; ++id)
            ASSERT_TRUE(database.push(lora(id, std::string(1000, char(id)))));
        // Stopped before the file is read, as its bytes are the source of the damaged copies
        // below.
        database.stop();
        valid_with_rows = read_file(file);
    }
    // More than two pages of 4096 bytes, so there are pages after the first to damage. The 40
    // payloads of 1000 bytes alone make 40000.
    ASSERT_GT(valid_with_rows.size(), 8192u);
    // The first page stays intact, so the file still has a valid SQLite header and the damage sits
    // further in.
    std::string damaged_pages = valid_with_rows;
    // Page headers (type, free block, cell count) of every page after the first.
    for (size_t i = 4096; i < damaged_pages.size(); i += 4096)
        damaged_pages.replace(i, 8, 8, '\xff');
    std::string damaged_header = valid_with_rows;
    // Overwrites the 16-byte magic string at the start of an SQLite file with text of the same
    // length, so the rest keeps its offsets.
    damaged_header.replace(0, 16, "not a database!!");

    struct Case {
        const char* name;
        std::string content;
        // With false, the damaged file is still moved and replaced and start returns true, but the
        // database does not run.
        bool enabled;
    };
    const Case cases[] = {
        {"text file", "this is not a database\n", true},
        {"text file, backlog disabled", "this is not a database\n", false},
        {"damaged header", damaged_header, true},
        {"damaged pages", damaged_pages, true},
        {"zeros", std::string(8192, '\0'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir case_dir;
        std::string file = case_dir.file("database.sqlite");
        write_file(file, c.content);
        write_file(file + "-journal", "left-over journal");
        configuration.database_enable = c.enabled;
        // Two rounds on one path: the first moves the file to .corrupt, the second finds that name
        // taken and uses .corrupt.1.
        for (const char* suffix : {".corrupt", ".corrupt.1"}) {
            testing::internal::CaptureStderr();
            {
                Database database(configuration, file);
                EXPECT_TRUE(database.start());
                EXPECT_EQ(database.running(), c.enabled);
            }
            std::string log = testing::internal::GetCapturedStderr();
            EXPECT_NE(log.find("<3> Database file is corrupt ("), std::string::npos) << log;
            EXPECT_NE(log.find("moved it to " + file + suffix), std::string::npos) << log;
            EXPECT_TRUE(read_file(file + suffix) == c.content) << "the damaged file is not kept as it was";
            // The replacement is a complete new backlog with its version record, also when the
            // backlog is disabled.
            EXPECT_EQ(rows(file, "SELECT database, binary FROM versions"), std::vector<std::string>{"2|1.4.0"});
            EXPECT_EQ(rows(file, "SELECT count(*) FROM messages"), std::vector<std::string>{"0"});
            // Damage the new file the same way for the second round.
            write_file(file, c.content);
        }
    }
}

TEST_F(DatabaseFile, EmptyFileIsANewDatabase) {
    // SQLite takes a zero-length file as an empty database, unlike the 8192 zero bytes above,
    // which count as damage.
    write_file(path, "");
    testing::internal::CaptureStderr();
    bool started = false;
    EXPECT_TRUE(start_and_fetch(&started).empty());
    EXPECT_TRUE(started);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("corrupt"), std::string::npos) << log;
    // No file was moved aside; the empty one was filled in place.
    EXPECT_EQ(access((path + ".corrupt").c_str(), F_OK), -1);
    EXPECT_EQ(shell(path, ".schema"), fixture("database_schema.sql"));
}

} // namespace
