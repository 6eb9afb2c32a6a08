#include "database.h"

#include "configuration.h"
#include "logr.h"

#include <sqlite3.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <ostream>
#include <sstream>
#include <type_traits>
#include <unistd.h>

namespace {

const char* const program_version = SKYRELAY_VERSION;

// The schema, exactly as every file of schema version 2 holds it.
const char* const create_versions =
    "CREATE TABLE IF NOT EXISTS versions ( database INTEGER NOT NULL, binary TEXT NOT NULL UNIQUE)";
const char* const create_messages =
    "CREATE TABLE IF NOT EXISTS messages ( id INTEGER PRIMARY KEY AUTOINCREMENT, message_id INTEGER NOT NULL UNIQUE)";
const char* const create_datas =
    "CREATE TABLE IF NOT EXISTS datas ( message INTEGER NOT NULL UNIQUE, recv_time INTEGER NOT NULL DEFAULT 0, "
    "modulation INTEGER NOT NULL, payload BLOB NOT NULL, frequency INTEGER, crc INTEGER, bandwidth INTEGER, "
    "spreading_factor INTEGER, coding_rate INTEGER, bitrate INTEGER, "
    "FOREIGN KEY(message)  REFERENCES messages(id)  ON DELETE CASCADE)";
const char* const create_radios =
    "CREATE TABLE IF NOT EXISTS radios ( id INTEGER PRIMARY KEY AUTOINCREMENT, message INTEGER NOT NULL, "
    "radio_id INTEGER NOT NULL, UNIQUE (message, radio_id) ON CONFLICT ABORT, "
    "FOREIGN KEY(message)  REFERENCES messages(id)  ON DELETE CASCADE)";
const char* const create_demodulators =
    "CREATE TABLE IF NOT EXISTS demodulators ( radio INTEGER NOT NULL UNIQUE, recv_time INTEGER NOT NULL DEFAULT 0, "
    "counter INTEGER NOT NULL, time_format INTEGER, time INTEGER, microseconds INTEGER, rssi REAL, snr REAL, "
    "snr_max REAL, snr_min REAL, FOREIGN KEY(radio)  REFERENCES radios(id)  ON DELETE CASCADE)";
const char* const create_localizations =
    "CREATE TABLE IF NOT EXISTS localizations ( radio INTEGER NOT NULL UNIQUE, recv_time INTEGER NOT NULL DEFAULT 0, "
    "nanoseconds_encrypted BLOB, nanoseconds_decrypted INTEGER, rssi REAL, standard_deviation INTEGER, "
    "frequency_offset INTEGER, status INTEGER, version INTEGER, delta_alternate INTEGER, "
    "FOREIGN KEY(radio)  REFERENCES radios(id)  ON DELETE CASCADE)";

struct Table {
    const char* name;
    const char* create;
};
const Table data_tables[] = {
    {"messages", create_messages},   {"datas", create_datas},
    {"radios", create_radios},       {"demodulators", create_demodulators},
    {"localizations", create_localizations},
};
// Tables that gained the reception time in schema version 2.
const char* const timed_tables[] = {"datas", "demodulators", "localizations"};

// Where a corrupt file is kept: "<path>.corrupt", else "<path>.corrupt.1" ... ".corrupt.<max>".
constexpr int max_corrupt_copies = 99;

// Every 32-bit field is stored as the signed 32-bit integer with the same bits.
int32_t as_column(uint32_t value) { return static_cast<int32_t>(value); }
uint32_t from_column(int32_t value) { return static_cast<uint32_t>(value); }

bool is_busy(int code) { return sqlite::primary(code) == SQLITE_BUSY || sqlite::primary(code) == SQLITE_LOCKED; }
bool is_full(int code) { return sqlite::primary(code) == SQLITE_FULL; }
bool is_corrupt(int code) { return sqlite::primary(code) == SQLITE_CORRUPT || sqlite::primary(code) == SQLITE_NOTADB; }

bool done(int rc) { return rc == SQLITE_DONE || rc == SQLITE_OK; }

} // namespace

// Every statement the service runs after the opening, prepared once per connection.
struct Database::Statements {
    sqlite::Statement begin, commit, rollback;
    sqlite::Statement savepoint, release_savepoint, rollback_savepoint;
    sqlite::Statement count, clear, drop_oldest, erase, oldest, page_count;
    sqlite::Statement find_message, insert_message, insert_data;
    sqlite::Statement find_radio, insert_radio, insert_demodulator;
    sqlite::Statement insert_localization;
    sqlite::Statement fetch_messages, fetch_lora_radios, fetch_fsk_radios;
};

Database::Database(const Configuration& configuration, const std::string& path, Statistics* statistics)
    : configuration(configuration), path(path), statistics(statistics) {}

Database::~Database() {
    close();
    shutdown();
}

void Database::close() {
    statements.reset();
    // A log with a size limit would be cut to nothing at the close: it keeps its room instead.
    if (connection.is_open())
        connection.execute("PRAGMA journal_size_limit=-1");
    if (connection.is_open() && connection.close() != SQLITE_OK)
        logr::error << "Failed to close database: " << connection.message() << std::endl;
}

bool Database::start() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!open())
        return false;
    if (configuration.database_enable) {
        counted = count();
        active = true;
        lock.unlock();
        if (counted != 0)
            condition.notify_one();
        return true;
    }
    return clear();
}

bool Database::running() { return active.load(); }

// Only after a start that opened the file; anything else is a caller's mistake, reported once
// per call.
bool Database::is_open() {
    if (statements != nullptr)
        return true;
    logr::error << "Database is not open" << std::endl;
    return false;
}

void Database::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        active = false;
        Service::stop();
    }
    condition.notify_all();
}

bool Database::push(const message::uplink::Variant& message) { return push_all(&message, 1, nullptr); }

bool Database::push(const std::vector<message::uplink::Variant>& messages, std::size_t* taken) {
    return push_all(messages.data(), messages.size(), taken);
}

bool Database::push_all(const message::uplink::Variant* messages, std::size_t n, std::size_t* taken) {
    if (taken != nullptr)
        *taken = 0;
    if (!configuration.database_enable)
        return false;
    std::unique_lock<std::mutex> lock(mutex);
    if (!is_open())
        return false;
    bool complete = true;
    std::size_t handled = 0;
    Outcome outcome = store(messages, n, handled, complete, lock);
    if (taken != nullptr)
        *taken = handled;
    if (outcome != Outcome::stored) {
        // A file that refuses (read-only, failing, or full beyond any room that deletions make)
        // is reported when it starts and when it ends.
        if (outcome == Outcome::failed || outcome == Outcome::full)
            insert_refused = true;
        return false;
    }

    if (insert_refused) {
        insert_refused = false;
        logr::notice << "Database stores messages again" << std::endl;
    }
    lock.unlock();
    // All: a push that waits out a foreign lock sleeps on the same condition.
    condition.notify_all();
    return complete;
}

bool Database::wait_fetch(std::vector<message::uplink::Variant>& out, int32_t limit) {
    return wait_fetch(out, limit, {});
}

bool Database::wait_fetch(std::vector<message::uplink::Variant>& out, int32_t limit,
                          const std::unordered_set<uint32_t>& skip) {
    if (!configuration.database_enable)
        return false;
    std::unique_lock<std::mutex> lock(mutex);
    while (counted == 0 && active)
        condition.wait(lock);
    if (!active || !is_open())
        return false;
    return fetch(out, limit, skip);
}

// Stores a batch, making room in a full file system: the delivered rows go first, then the
// oldest undelivered ones, until the batch fits. A batch larger than all the room that can be
// made is stored in halves, the older half first, so that what the file cannot hold is always
// the oldest. `taken` counts the uplinks from the first on that were dealt with.
Database::Outcome Database::store(const message::uplink::Variant* messages, std::size_t n, std::size_t& taken,
                                  bool& complete, std::unique_lock<std::mutex>& lock) {
    taken = 0;
    bool copied = false;  // the log was copied into the main file since the last failure
    for (;;) {
        Outcome outcome = insert_waiting(messages, n, complete, lock);
        if (outcome == Outcome::stored) {
            taken = n;
            return outcome;
        }
        if (outcome != Outcome::full)
            return outcome;
        if (!copied) {
            // The log may only have reached the end of its room: it starts again from its
            // beginning once copied, and nothing needs to go.
            connection.checkpoint();
            copied = true;
            continue;
        }
        if (!full_reported) {
            full_reported = true;
            logr::warning << "Database file system is full: deleting delivered messages, then dropping the oldest, "
                             "to store new ones" << std::endl;
            size_log(true);
        }
        if (make_room())
            continue;
        if (n == 1)
            return outcome;
        const std::size_t half = n / 2;
        std::size_t first_taken = 0, second_taken = 0;
        bool first_complete = true, second_complete = true;
        outcome = store(messages, half, first_taken, first_complete, lock);
        taken = first_taken;
        complete = first_complete;
        if (outcome != Outcome::stored)
            return outcome;
        outcome = store(messages + half, n - half, second_taken, second_complete, lock);
        taken += second_taken;
        complete = complete && second_complete;
        return outcome;
    }
}

// One batch in one transaction. A lock held by another program on the file is waited out as
// long as the service runs; the failure is logged once, the retries only at debug. A full file
// system is the caller's to handle (logged at debug).
Database::Outcome Database::insert_waiting(const message::uplink::Variant* messages, std::size_t n, bool& complete,
                                           std::unique_lock<std::mutex>& lock) {
    for (unsigned attempt = 0;; ++attempt) {
        std::ostringstream failures;
        Outcome outcome = insert(messages, n, failures, complete);
        if (outcome == Outcome::stored)
            return outcome;
        const bool report = attempt == 0 && !insert_refused && outcome != Outcome::full;
        std::istringstream lines(failures.str());
        for (std::string line; std::getline(lines, line);)
            (report ? logr::error : logr::debug) << line << std::endl;
        if (outcome != Outcome::busy || !active)
            return outcome;
        if (attempt == 0)
            logr::warning << "Database is locked, retrying to store the message" << std::endl;
        condition.wait_for(lock, retry_pause, [this] { return !active; });
        if (!active) {
            logr::error << "Failed to store message: service stopped while the database was locked" << std::endl;
            return outcome;
        }
    }
}

bool Database::erase(const std::vector<uint32_t>& ids) {
    if (!configuration.database_enable)
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    if (!is_open())
        return false;
    delivered.insert(ids.begin(), ids.end());
    return erase_delivered();
}

std::size_t Database::unerased() {
    std::lock_guard<std::mutex> lock(mutex);
    return delivered.size();
}

// Deletes the delivered rows: all in one transaction, as one acknowledgement costs one commit.
// In a full file system that transaction may need more room in the log than is left, so the
// rows go in smaller and smaller transactions, each of which fits in the room that the log
// regains once it is copied into the main file.
bool Database::erase_delivered() {
    if (delivered.empty())
        return true;
    const std::vector<uint32_t> ids(delivered.begin(), delivered.end());
    std::size_t chunk = ids.size();
    std::size_t done_ids = 0;
    std::ostringstream failures;
    bool copied = false;  // the log was copied into the main file since the last failure
    while (done_ids < ids.size()) {
        const std::size_t n = std::min(chunk, ids.size() - done_ids);
        const std::vector<uint32_t> part(ids.begin() + static_cast<std::ptrdiff_t>(done_ids),
                                         ids.begin() + static_cast<std::ptrdiff_t>(done_ids + n));
        uint32_t deleted = 0;
        failures.str("");
        const int rc = delete_messages(part, deleted, failures);
        if (rc == SQLITE_OK) {
            for (uint32_t id : part)
                delivered.erase(id);
            counted = counted > deleted ? counted - deleted : 0;
            done_ids += n;
            copied = false;
            continue;
        }
        if (!is_full(rc))
            break;
        if (!copied) {
            // The log may only have reached the end of its room: it starts again from its
            // beginning once copied.
            connection.checkpoint();
            copied = true;
            continue;
        }
        if (n == 1)
            break;
        chunk = n / 2;
    }
    if (delivered.empty()) {
        if (erase_refused) {
            erase_refused = false;
            logr::notice << "Database erases messages again" << std::endl;
        }
        if (counted == 0 && full_reported) {
            full_reported = false;
            size_log(false);
        }
        return true;
    }
    // Reported when the file starts refusing; the retries of a full file only at debug.
    std::string text = failures.str();
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    (erase_refused ? logr::debug : logr::error) << text << std::endl;
    erase_refused = true;
    return false;
}

void Database::size_log(bool full) {
    const std::string pages = "PRAGMA wal_autocheckpoint=" + std::to_string(full ? full_log_pages : log_pages);
    // A log frame is a page and a 24-byte header; the log has a 32-byte header.
    const int64_t room = 32 + full_log_room * (24 + page_size);
    const std::string bytes = "PRAGMA journal_size_limit=" + std::to_string(full ? room : -1);
    if (connection.execute(pages.c_str()) != SQLITE_OK || connection.execute(bytes.c_str()) != SQLITE_OK)
        logr::warning << "Failed to size the journal: " << connection.message() << std::endl;
}

// Room for a store that found the file system full: delivered rows first, then the oldest
// undelivered ones. False when nothing could be deleted.
bool Database::make_room() {
    // Copied into the main file (whose pages have their room), the log starts again from its
    // beginning at the next write, within the room that it has.
    connection.checkpoint();
    if (!delivered.empty()) {
        const uint32_t before = counted;
        const std::size_t unerased_before = delivered.size();
        erase_delivered();
        if (counted < before || delivered.size() < unerased_before)
            return true;
    }
    return drop_oldest_rows();
}

// Drops the oldest stored messages, up to `room_chunk` of them, each logged and counted. False
// when none is stored or none could be deleted.
bool Database::drop_oldest_rows() {
    Statements& s = *statements;
    for (std::size_t chunk = room_chunk; chunk >= 1; chunk /= 2) {
        std::vector<uint32_t> ids;
        {
            sqlite::Reset reset(s.oldest);
            s.oldest.bind(1, static_cast<int32_t>(chunk));
            int rc;
            while ((rc = s.oldest.step()) == SQLITE_ROW)
                ids.push_back(from_column(s.oldest.column_int(0)));
            if (rc != SQLITE_DONE) {
                logr::error << "Failed to find the last message: " << connection.message() << std::endl;
                return false;
            }
        }
        if (ids.empty())
            return false;
        uint32_t deleted = 0;
        std::ostringstream failures;
        const int rc = delete_messages(ids, deleted, failures);
        if (rc == SQLITE_OK) {
            for (uint32_t id : ids) {
                logr::info << "Dropping the last message" << std::endl;
                delivered.erase(id);
            }
            counted = counted > deleted ? counted - deleted : 0;
            count_dropped(deleted);
            return true;
        }
        logr::debug << failures.str() << std::flush;
        if (!is_full(rc))
            return false;
        connection.checkpoint();
    }
    return false;
}

void Database::count_dropped(uint32_t n) {
    if (n == 0)
        return;
    dropped_count.fetch_add(n, std::memory_order_relaxed);
    if (statistics != nullptr)
        statistics->uplink_dropped.fetch_add(n, std::memory_order_relaxed);
}

// The room of every page of the file, taken before the pages are committed: the log can then
// always be copied into the main file, so that a full file system never keeps the log from
// starting again, and deletions always find room in it. False when the file system has no room.
bool Database::reserve_room() {
    Statements& s = *statements;
    int64_t pages = 0;
    {
        sqlite::Reset reset(s.page_count);
        if (s.page_count.step() != SQLITE_ROW)
            return false;
        pages = s.page_count.column_int64(0);
    }
    if (pages <= reserved_pages)
        return true;
    if (connection.reserve(pages * page_size) != SQLITE_OK)
        return false;
    reserved_pages = pages;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The file

bool Database::open() {
    close();
    if (!open_file())
        return false;
    std::string corruption;
    if (prepare_schema(corruption))
        return use_write_ahead_log() && prepare_statements();
    if (corruption.empty())
        return false;
    // The file cannot serve as a backlog (not a database, or damaged): keep it for the operator
    // and start again with an empty one rather than refusing to start at every boot.
    if (!move_aside(corruption) || !open_file())
        return false;
    if (prepare_schema(corruption))
        return use_write_ahead_log() && prepare_statements();
    if (!corruption.empty())
        logr::error << "Failed to create database: " << corruption << std::endl;
    return false;
}

bool Database::open_file() {
    if (connection.open(path) != SQLITE_OK) {
        // The operator is told which file, and why where it can be told (a missing folder).
        logr::error << "Failed to connect database: " << connection.message() << ": " << path;
        const std::string::size_type slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        struct stat st;
        if (::stat(folder.c_str(), &st) != 0)
            logr::error << " (folder " << folder << ": " << std::strerror(errno) << ")";
        else if (!S_ISDIR(st.st_mode))
            logr::error << " (" << folder << " is not a folder)";
        logr::error << std::endl;
        return false;
    }
    if (connection.enable_foreign_keys() != SQLITE_OK) {
        logr::error << "Failed to enable foreign keys: " << connection.message() << std::endl;
        return false;
    }
    if (connection.busy_timeout(busy_timeout_ms) != SQLITE_OK) {
        logr::error << "Failed to set busy timeout: " << connection.message() << std::endl;
        return false;
    }
    // The main file grows in chunks, whose room a commit reserves first (reserve_room).
    connection.set_chunk_size(chunk_bytes);
    reserved_pages = 0;
    return true;
}

// Commits go to a write-ahead log: one durable write and one sync per commit, where a rollback
// journal costs a new file, several syncs and its deletion. The log keeps its file and its room
// between commits and across restarts, so that deletions in a full file system find room in it.
// Where the file system cannot share the log's index, the rollback journal stays (with its cost,
// and without that room).
bool Database::use_write_ahead_log() {
    {
        sqlite::Statement mode;
        std::string result;
        if (mode.prepare(connection, "PRAGMA journal_mode=WAL") == SQLITE_OK && mode.step() == SQLITE_ROW)
            result = mode.column_text(0);
        if (result != "wal")
            logr::warning << "Database keeps a rollback journal (" << (result.empty() ? connection.message() : result)
                          << "): stores cost more, and a full file system may keep rows from being deleted"
                          << std::endl;
    }
    connection.persist_wal();
    if (connection.execute("PRAGMA synchronous=FULL") != SQLITE_OK) {
        logr::error << "Failed to set up the journal: " << connection.message() << std::endl;
        return false;
    }
    size_log(false);
    sqlite::Statement size;
    if (size.prepare(connection, "PRAGMA page_size") != SQLITE_OK || size.step() != SQLITE_ROW) {
        logr::error << "Failed to read the page size: " << connection.message() << std::endl;
        return false;
    }
    page_size = size.column_int64(0);
    size.finalize();
    // A read opens the log (and creates its file), whose room is then taken.
    if (connection.execute("SELECT count(*) FROM versions") != SQLITE_OK) {
        logr::error << "Failed to open the journal: " << connection.message() << std::endl;
        return false;
    }
    reserve_log();
    return true;
}

// The room of the log's first frames, taken once the log is open: however full the file system
// gets, a few small transactions (deletions) always fit in the log once it starts again from its
// beginning. The log's size, and so its meaning, is left as it is.
void Database::reserve_log() {
    const std::string log = path + "-wal";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;  // a rollback journal
    const off_t room = static_cast<off_t>(32 + full_log_room * (24 + page_size));
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, room) != 0 && errno != EOPNOTSUPP)
        logr::warning << "Failed to reserve room for the journal " << log << append_errno;
    ::close(fd);
}

// Checks the file and brings it to the current schema, all of it in one transaction, so that a
// crash at any point leaves either the old file or the finished one. A damaged file, or one that
// is no database at all, is not logged here: `corruption` then tells the caller what is wrong.
bool Database::prepare_schema(std::string& corruption) {
    corruption.clear();
    // `what` is null when the failing step has logged already.
    auto failed = [&](const char* what) {
        if (is_corrupt(connection.extended_code()))
            corruption = connection.message();
        else if (what != nullptr)
            logr::error << what << ": " << connection.message() << std::endl;
        if (connection.in_transaction())
            connection.execute("ROLLBACK");
        return false;
    };

    {
        sqlite::Statement check;
        if (check.prepare(connection, "PRAGMA quick_check") != SQLITE_OK)
            return failed("Failed to check database");
        int rc = check.step();
        if (rc != SQLITE_ROW)
            return failed("Failed to check database");
        std::string verdict = check.column_text(0);
        if (verdict != "ok") {
            corruption = verdict;
            return false;
        }
    }

    if (connection.execute("BEGIN IMMEDIATE") != SQLITE_OK)
        return failed("Failed to begin transaction");
    if (connection.execute(create_versions) != SQLITE_OK)
        return failed("Failed to create table: versions");

    bool found = false;
    int32_t version = 0;
    std::string binary;
    {
        sqlite::Statement query;
        if (query.prepare(connection, "SELECT database, binary FROM versions ORDER BY rowid DESC LIMIT 1") != SQLITE_OK) {
            if (is_corrupt(connection.extended_code()))
                return failed(nullptr);
            // A table of that name that is not ours.
            logr::error << "Failed to check version: " << connection.message() << "; " << not_ours() << std::endl;
            connection.execute("ROLLBACK");
            return false;
        }
        int rc = query.step();
        if (rc == SQLITE_ROW) {
            found = true;
            version = query.column_int(0);
            binary = query.column_text(1);
        } else if (rc != SQLITE_DONE) {
            return failed("Failed to check version");
        }
    }

    if (!found) {
        // Without a version record the file is new, unless it holds tables of another program.
        std::string foreign;
        if (!foreign_tables(foreign))
            return failed("Failed to check version");
        if (!foreign.empty()) {
            logr::error << "Database schema not recognised (tables: " << foreign << "); " << not_ours() << std::endl;
            connection.execute("ROLLBACK");
            return false;
        }
        if (!create_tables())
            return failed(nullptr);
    } else {
        logr::info << "Database version: " << version << " (" << binary << ")" << std::endl;
        if (version > schema_version) {
            // Possibly the backlog of a newer skyrelay that was downgraded: never touched.
            logr::error << "Database version not supported: " << version << " (" << binary << "); the file " << path
                        << " is left as it is: run the skyrelay version that wrote it, or move the file away to "
                           "start with an empty backlog" << std::endl;
            connection.execute("ROLLBACK");
            return false;
        }
        if (version < schema_version && !migrate(version))
            return failed(nullptr);
    }

    {
        sqlite::Statement record;
        if (record.prepare(connection, "INSERT OR IGNORE INTO versions( database, binary) VALUES (?, ?)") != SQLITE_OK)
            return failed("Failed to insert database version");
        record.bind(1, schema_version);
        record.bind_text(2, program_version);
        if (!done(record.step()))
            return failed("Failed to insert database version");
    }

    // Reception times are steady-clock values of the run that stored them; every message kept
    // from an earlier run is older than anything received from now on.
    for (const char* table : timed_tables) {
        std::string sql = std::string("UPDATE ") + table + " SET recv_time = 0";
        if (connection.execute(sql.c_str()) != SQLITE_OK) {
            if (is_corrupt(connection.extended_code()))
                return failed(nullptr);
            // A table missing or of another layout: the file is not (or no longer) a backlog.
            logr::error << "Failed to reset recv_time: " << table << ": " << connection.message() << "; "
                        << not_ours() << std::endl;
            connection.execute("ROLLBACK");
            return false;
        }
    }

    if (connection.execute("COMMIT") != SQLITE_OK)
        return failed("Failed to commit transaction");
    return true;
}

std::string Database::not_ours() const {
    return "the file " + path + " is left as it is: move it away to start with an empty backlog";
}

bool Database::foreign_tables(std::string& names) {
    names.clear();
    sqlite::Statement query;
    if (query.prepare(connection, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                  "ORDER BY name") != SQLITE_OK)
        return false;
    int rc;
    while ((rc = query.step()) == SQLITE_ROW) {
        std::string name = query.column_text(0);
        bool ours = name == "versions";
        for (const Table& table : data_tables)
            ours = ours || name == table.name;
        if (!ours)
            names += (names.empty() ? "" : ", ") + name;
    }
    return rc == SQLITE_DONE;
}

bool Database::create_tables() {
    for (const Table& table : data_tables) {
        if (connection.execute(table.create) != SQLITE_OK) {
            if (!is_corrupt(connection.extended_code()))
                logr::error << "Failed to create table: " << table.name << ": " << connection.message() << std::endl;
            return false;
        }
    }
    return true;
}

bool Database::migrate(int32_t from) {
    logr::notice << "Updating database version from " << from << " to " << schema_version << std::endl;
    if (from != 1)
        return true;
    for (const char* table : timed_tables) {
        std::string sql = std::string("ALTER TABLE ") + table + " ADD COLUMN  recv_time INTEGER NOT NULL DEFAULT 0";
        if (connection.execute(sql.c_str()) != SQLITE_OK) {
            if (!is_corrupt(connection.extended_code()))
                logr::error << "Failed to update table: " << table << ": " << connection.message() << std::endl;
            return false;
        }
    }
    return true;
}

bool Database::move_aside(const std::string& reason) {
    // Release every handle on the file before it is renamed.
    statements.reset();
    if (connection.close() != SQLITE_OK) {
        logr::error << "Failed to close database: " << connection.message() << std::endl;
        return false;
    }
    std::string target;
    for (int copy = 0; copy <= max_corrupt_copies; ++copy) {
        std::string candidate = path + ".corrupt" + (copy == 0 ? std::string() : "." + std::to_string(copy));
        if (access(candidate.c_str(), F_OK) != 0 && errno == ENOENT) {
            target = candidate;
            break;
        }
    }
    if (target.empty()) {
        logr::error << "Database file is corrupt (" << reason << "), and " << max_corrupt_copies
                    << " copies are kept already: " << path << ".corrupt.*" << std::endl;
        return false;
    }
    if (std::rename(path.c_str(), target.c_str()) != 0) {
        logr::error << "Database file is corrupt (" << reason << "), failed to move it to " << target
                    << append_errno;
        return false;
    }
    // A journal left beside the file belongs to it, never to the fresh file.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        std::string from = path + suffix;
        if (std::rename(from.c_str(), (target + suffix).c_str()) != 0 && errno != ENOENT) {
            logr::error << "Failed to move " << from << " aside" << append_errno;
            return false;
        }
    }
    logr::error << "Database file is corrupt (" << reason << "), moved it to " << target
                << " and creating a new one" << std::endl;
    return true;
}

bool Database::prepare_statements() {
    struct StatementText {
        sqlite::Statement Statements::*statement;
        const char* sql;
    };
    statements = std::make_unique<Statements>();
    const StatementText texts[] = {
        {&Statements::begin, "BEGIN IMMEDIATE"},
        {&Statements::commit, "COMMIT"},
        {&Statements::rollback, "ROLLBACK"},
        {&Statements::savepoint, "SAVEPOINT uplink"},
        {&Statements::release_savepoint, "RELEASE uplink"},
        {&Statements::rollback_savepoint, "ROLLBACK TO uplink"},
        {&Statements::count, "SELECT count(*) FROM messages"},
        {&Statements::clear, "DELETE FROM messages"},
        {&Statements::drop_oldest,
         "DELETE FROM messages WHERE rowid IN ( SELECT rowid FROM messages ORDER BY id ASC LIMIT 1)"},
        {&Statements::erase, "DELETE FROM messages WHERE message_id = ?"},
        {&Statements::oldest, "SELECT message_id FROM messages ORDER BY id ASC LIMIT ?"},
        {&Statements::page_count, "PRAGMA page_count"},
        {&Statements::find_message,
         "SELECT id, modulation, payload FROM messages LEFT JOIN datas  ON datas.message = messages.id "
         "WHERE message_id = ?"},
        {&Statements::insert_message, "INSERT INTO messages ( message_id) VALUES (?)"},
        {&Statements::insert_data,
         "INSERT INTO datas ( message, modulation, payload, frequency, crc, bandwidth, spreading_factor, "
         "coding_rate, bitrate, recv_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
        {&Statements::find_radio, "SELECT id FROM radios WHERE message = ? AND radio_id = ?"},
        {&Statements::insert_radio, "INSERT INTO radios ( message, radio_id) VALUES (?, ?)"},
        {&Statements::insert_demodulator,
         "INSERT INTO demodulators ( radio, counter, time_format, time, microseconds, rssi, snr, snr_max, "
         "snr_min, recv_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
        {&Statements::insert_localization,
         "INSERT INTO localizations ( radio, nanoseconds_encrypted, nanoseconds_decrypted, rssi, "
         "standard_deviation, frequency_offset, status, version, delta_alternate, recv_time) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
        {&Statements::fetch_messages,
         "SELECT id, message_id, modulation, payload, frequency, crc, bandwidth, spreading_factor, coding_rate, "
         "bitrate, recv_time FROM messages LEFT JOIN datas  ON datas.message = messages.id "
         "ORDER BY id ASC LIMIT ?"},
        {&Statements::fetch_lora_radios,
         "SELECT radio_id, demodulators.recv_time AS demodulator_recv_time, counter, time_format, time, "
         "microseconds, demodulators.rssi AS demodulator_rssi, snr, snr_max, snr_min, "
         "localizations.recv_time AS localization_recv_time, nanoseconds_encrypted, nanoseconds_decrypted, "
         "localizations.rssi AS localization_rssi, standard_deviation, frequency_offset, status, version, "
         "delta_alternate FROM radios LEFT JOIN demodulators  ON demodulators.radio = radios.id "
         "LEFT JOIN localizations  ON localizations.radio = radios.id WHERE radios.message = ? "
         "ORDER BY radios.id ASC"},
        {&Statements::fetch_fsk_radios,
         "SELECT radio_id, recv_time, counter, time_format, time, microseconds, rssi FROM radios "
         "LEFT JOIN demodulators  ON demodulators.radio = radios.id WHERE radios.message = ? "
         "ORDER BY radios.id ASC"},
    };
    for (const StatementText& text : texts) {
        if ((statements.get()->*text.statement).prepare(connection, text.sql) != SQLITE_OK) {
            logr::error << "Failed to prepare statement: " << connection.message() << "; " << not_ours() << std::endl;
            statements.reset();
            return false;
        }
    }
    return true;
}

uint32_t Database::count() {
    sqlite::Statement& count = statements->count;
    sqlite::Reset reset(count);
    if (count.step() != SQLITE_ROW) {
        logr::error << "Failed to get message count: " << connection.message() << std::endl;
        return 0;
    }
    return static_cast<uint32_t>(count.column_int64(0));
}

bool Database::clear() {
    sqlite::Statement& clear = statements->clear;
    sqlite::Reset reset(clear);
    if (!done(clear.step())) {
        logr::error << "Failed to delete all messages: " << connection.message() << std::endl;
        return false;
    }
    return true;
}

bool Database::drop_oldest() {
    sqlite::Statement& drop = statements->drop_oldest;
    sqlite::Reset reset(drop);
    if (!done(drop.step())) {
        logr::error << "Failed to delete the last message: " << connection.message() << std::endl;
        return false;
    }
    return true;
}

// One transaction for the whole list, so that an acknowledged datagram costs one commit. The
// failure goes to `failures`; SQLITE_OK or the code of the failure.
int Database::delete_messages(const std::vector<uint32_t>& ids, uint32_t& deleted, std::ostream& failures) {
    deleted = 0;
    if (ids.empty())
        return SQLITE_OK;
    Statements& s = *statements;
    auto failed = [&] {
        const int code = connection.extended_code();
        failures << "Failed to erase messages: " << connection.message() << std::endl;
        if (connection.in_transaction()) {
            sqlite::Reset reset(s.rollback);
            s.rollback.step();
        }
        deleted = 0;
        return code == SQLITE_OK ? SQLITE_ERROR : code;
    };
    {
        sqlite::Reset reset(s.begin);
        if (!done(s.begin.step()))
            return failed();
    }
    for (uint32_t id : ids) {
        sqlite::Reset reset(s.erase);
        s.erase.bind(1, as_column(id));
        if (!done(s.erase.step()))
            return failed();
        deleted += static_cast<uint32_t>(connection.changes());
    }
    sqlite::Reset reset(s.commit);
    if (!done(s.commit.step()))
        return failed();
    return SQLITE_OK;
}

// ---------------------------------------------------------------------------------------------
// Rows

namespace {

template <class T>
void bind_optional(sqlite::Statement& statement, int index, const std::optional<T>& value) {
    if (!value)
        return;  // left unbound: NULL
    if constexpr (std::is_same_v<T, float>)
        statement.bind(index, static_cast<double>(*value));
    else if constexpr (std::is_same_v<T, uint32_t>)
        statement.bind(index, as_column(*value));
    else
        statement.bind(index, static_cast<int32_t>(*value));
}

void bind_time(sqlite::Statement& statement, int index, const std::optional<message::Time>& time) {
    if (!time)
        return;
    statement.bind(index, as_column(time->format));
    statement.bind(index + 1, time->time);
    bind_optional(statement, index + 2, time->microseconds);
}

std::optional<uint32_t> read_unsigned(const sqlite::Statement& row, int column) {
    if (row.is_null(column))
        return std::nullopt;
    return from_column(row.column_int(column));
}

std::optional<int32_t> read_signed(const sqlite::Statement& row, int column) {
    if (row.is_null(column))
        return std::nullopt;
    return row.column_int(column);
}

std::optional<float> read_float(const sqlite::Statement& row, int column) {
    if (row.is_null(column))
        return std::nullopt;
    return static_cast<float>(row.column_double(column));
}

// Columns `first` (format), `first + 1` (seconds), `first + 2` (microseconds).
std::optional<message::Time> read_time(const sqlite::Statement& row, int first) {
    if (row.is_null(first))
        return std::nullopt;
    message::Time time;
    time.format = from_column(row.column_int(first));
    time.time = row.column_int(first + 1);
    time.microseconds = read_unsigned(row, first + 2);
    return time;
}

// Columns of a fetch_messages row that only one modulation has.
void read_modulation(const sqlite::Statement& row, message::lora::Data& data) {
    data.spreading_factor = from_column(row.column_int(7));
    data.coding_rate = from_column(row.column_int(8));
}

void read_modulation(const sqlite::Statement& row, message::gfsk::Data& data) {
    data.bitrate = from_column(row.column_int(9));
}

// Columns 7 to 9 of a fetch_lora_radios row.
std::optional<message::lora::SNR> read_snr(const sqlite::Statement& row) {
    if (row.is_null(7))
        return std::nullopt;
    message::lora::SNR snr;
    snr.snr = static_cast<float>(row.column_double(7));
    snr.max = read_float(row, 8);
    snr.min = read_float(row, 9);
    return snr;
}

// Columns 10 to 18 of a fetch_lora_radios row.
std::optional<message::lora::Localization> read_localization(const sqlite::Statement& row) {
    if (row.is_null(10))
        return std::nullopt;
    message::lora::Localization localization;
    localization.recv_time = row.column_int64(10);
    if (!row.is_null(11))
        localization.nanoseconds.emplace(std::in_place_type<std::string>, row.column_blob(11));
    else if (!row.is_null(12))
        localization.nanoseconds.emplace(std::in_place_type<uint32_t>, from_column(row.column_int(12)));
    localization.rssi = read_float(row, 13);
    localization.standard_deviation = read_unsigned(row, 14);
    localization.frequency_offset = read_signed(row, 15);
    localization.status = read_unsigned(row, 16);
    localization.version = read_unsigned(row, 17);
    localization.delta_alternate = read_signed(row, 18);
    return localization;
}

// The modulation code of a data row: 0 LoRa, 1 (G)FSK.
template <class Uplink>
constexpr int32_t modulation_of() {
    return std::is_same_v<Uplink, message::lora::Uplink> ? 0 : 1;
}

// Columns of a datas row that only one modulation has; the others stay NULL.
void bind_modulation(sqlite::Statement& st, const message::lora::Data& data) {
    st.bind(7, as_column(data.spreading_factor));
    st.bind(8, as_column(data.coding_rate));
}

void bind_modulation(sqlite::Statement& st, const message::gfsk::Data& data) {
    st.bind(9, as_column(data.bitrate));
}

// The SNR columns of a demodulators row: LoRa only.
void bind_snr(sqlite::Statement& st, const message::lora::RadioDemodulator& demodulator) {
    if (!demodulator.snr)
        return;
    st.bind(7, static_cast<double>(demodulator.snr->snr));
    bind_optional(st, 8, demodulator.snr->max);
    bind_optional(st, 9, demodulator.snr->min);
}

void bind_snr(sqlite::Statement&, const message::gfsk::RadioDemodulator&) {}

void bind_localization(sqlite::Statement& st, const message::lora::Localization& localization) {
    if (localization.nanoseconds) {
        if (const std::string* encrypted = std::get_if<std::string>(&*localization.nanoseconds))
            st.bind_blob(2, *encrypted);
        else
            st.bind(3, as_column(std::get<uint32_t>(*localization.nanoseconds)));
    }
    bind_optional(st, 4, localization.rssi);
    bind_optional(st, 5, localization.standard_deviation);
    bind_optional(st, 6, localization.frequency_offset);
    bind_optional(st, 7, localization.status);
    bind_optional(st, 8, localization.version);
    bind_optional(st, 9, localization.delta_alternate);
    st.bind(10, localization.recv_time);
}

} // namespace

// The failure of one statement of an insert, logged on `failures`; a lock held by another
// connection is worth another try.
Database::Outcome Database::failure(const char* what, std::ostream& failures) {
    int code = connection.extended_code();
    failures << what << ": " << connection.message() << std::endl;
    return is_busy(code) ? Outcome::busy : is_full(code) ? Outcome::full : Outcome::failed;
}

// LoRa and (G)FSK uplinks fill the same tables; the columns that only one of them has are left
// NULL for the other.
template <class Uplink>
Database::Outcome Database::insert_uplink(const Uplink& uplink, std::ostream& failures, bool& merge) {
    Statements& s = *statements;
    int64_t key = 0;
    Outcome outcome = insert_message(uplink, modulation_of<Uplink>(), uplink.data.payload, key, merge, failures);
    if (outcome != Outcome::stored)
        return outcome;
    if (!merge && uplink.has_data) {
        sqlite::Statement& st = s.insert_data;
        sqlite::Reset reset(st);
        st.bind(1, key);
        st.bind(2, modulation_of<Uplink>());
        st.bind_blob(3, uplink.data.payload);
        bind_optional(st, 4, uplink.data.frequency);
        st.bind(5, as_column(uplink.data.crc));
        st.bind(6, as_column(uplink.data.bandwidth));
        bind_modulation(st, uplink.data);
        st.bind(10, uplink.data.recv_time);
        if (!done(st.step()))
            return failure("Failed to insert data", failures);
    }
    for (const auto& radio : uplink.radios) {
        int64_t radio_key = 0;
        bool exists = false;
        outcome = insert_radio(key, radio.radio_id, radio_key, exists, failures);
        if (outcome != Outcome::stored)
            return outcome;
        if (exists)
            continue;
        if (radio.has_demodulator) {
            sqlite::Statement& st = s.insert_demodulator;
            sqlite::Reset reset(st);
            st.bind(1, radio_key);
            st.bind(2, as_column(radio.demodulator.counter));
            bind_time(st, 3, radio.demodulator.time);
            bind_optional(st, 6, radio.demodulator.rssi);
            bind_snr(st, radio.demodulator);
            st.bind(10, radio.demodulator.recv_time);
            if (!done(st.step()))
                return failure("Failed to insert demodulator", failures);
        }
        if constexpr (std::is_same_v<Uplink, message::lora::Uplink>) {
            if (radio.localization) {
                sqlite::Statement& st = s.insert_localization;
                sqlite::Reset reset(st);
                st.bind(1, radio_key);
                bind_localization(st, *radio.localization);
                if (!done(st.step()))
                    return failure("Failed to insert localization", failures);
            }
        }
    }
    return Outcome::stored;
}

// Drops the oldest messages while more than the limit are stored; `stored` is the number stored
// before and after, `trimmed` the number dropped. False when a drop failed (logged).
bool Database::trim(uint32_t& stored, uint32_t& trimmed) {
    const uint32_t limit = configuration.database_limit_messages;
    trimmed = 0;
    if (stored <= limit)
        return true;
    logr::warning << "Database message limit reached" << std::endl;
    while (stored > limit) {
        logr::info << "Dropping the last message" << std::endl;
        if (!drop_oldest())
            return false;
        --stored;
        ++trimmed;
    }
    return true;
}

// One uplink inside the open transaction, in a savepoint of its own: the message, its data and
// all its radio records are stored together or not at all.
Database::Outcome Database::insert_one(const message::uplink::Variant& message, std::ostream& failures,
                                       bool& merged) {
    Statements& s = *statements;
    {
        sqlite::Reset reset(s.savepoint);
        if (!done(s.savepoint.step()))
            return failure("Failed to begin transaction", failures);
    }
    Outcome outcome = std::holds_alternative<message::lora::Uplink>(message)
                          ? insert_uplink(std::get<message::lora::Uplink>(message), failures, merged)
                          : insert_uplink(std::get<message::gfsk::Uplink>(message), failures, merged);
    // SQLite may have ended the whole transaction itself (disk full, I/O error).
    if (!connection.in_transaction())
        return outcome == Outcome::stored ? Outcome::failed : outcome;
    if (outcome != Outcome::stored && outcome != Outcome::busy) {
        sqlite::Reset reset(s.rollback_savepoint);
        if (!done(s.rollback_savepoint.step()))
            return failure("Failed to roll back transaction", failures);
    }
    sqlite::Reset reset(s.release_savepoint);
    if (!done(s.release_savepoint.step()))
        return failure("Failed to commit transaction", failures);
    return outcome;
}

// Every uplink of the batch and the trim to the limit in one transaction with one durable
// commit, the only costly step of a store; the backlog keeps up with bursts because a batch
// costs about what one uplink did. `complete` tells whether every uplink was stored. A busy or
// failed transaction leaves the file as it was.
Database::Outcome Database::insert(const message::uplink::Variant* messages, std::size_t n, std::ostream& failures,
                                   bool& complete) {
    Statements& s = *statements;
    complete = true;
    {
        sqlite::Reset reset(s.begin);
        if (!done(s.begin.step()))
            return failure("Failed to begin transaction", failures);
    }
    Outcome outcome = Outcome::stored;
    uint32_t added = 0;  // message rows, not counting uplinks merged into a stored one
    uint32_t collisions = 0;
    for (std::size_t i = 0; i < n && outcome == Outcome::stored; ++i) {
        if (std::holds_alternative<message::event::Event>(messages[i])) {
            logr::error << "Unsupported message" << std::endl;
            complete = false;
            continue;
        }
        bool merged = false;
        Outcome one = insert_one(messages[i], failures, merged);
        if (one == Outcome::stored) {
            added += merged ? 0 : 1;
            continue;
        }
        complete = false;
        // An uplink that collides with a stored one is left out; a lock or a failing file
        // (full, read-only) ends the whole batch.
        if (one != Outcome::collision)
            outcome = one;
        else
            ++collisions;
    }
    uint32_t stored = 0;
    if (outcome == Outcome::stored) {
        // Counting scans the whole table, which holds many thousands of rows while the network
        // server lags behind a burst: below the limit the count follows from the rows added.
        stored = counted + added;
        if (stored < counted || stored > configuration.database_limit_messages)
            stored = count();
        uint32_t trimmed = 0;
        if (!trim(stored, trimmed))
            complete = false;
        if (!reserve_room()) {
            failures << "Failed to commit transaction: no room for the file to grow" << std::endl;
            outcome = Outcome::full;
        } else {
            sqlite::Reset reset(s.commit);
            if (done(s.commit.step())) {
                counted = stored;
                count_dropped(trimmed + collisions);
                return Outcome::stored;
            }
            outcome = failure("Failed to commit transaction", failures);
        }
    }
    // Nothing of the batch stays behind. SQLite may have ended the transaction itself.
    if (connection.in_transaction()) {
        sqlite::Reset reset(s.rollback);
        if (!done(s.rollback.step()))
            logr::error << "Failed to roll back transaction: " << connection.message() << std::endl;
    }
    return outcome;
}

// Finds or stores the message row. A stored message with the same id is the same packet heard
// again (by more radios) only when its data matches; anything else is a different packet (radiod
// restarted and its random counter met an id still in the backlog) and is refused rather than
// grafted onto the stored one. `merge` tells that the message was stored already; then its data
// row is not written again.
Database::Outcome Database::insert_message(const message::uplink::AbstractMessage& uplink, int32_t modulation,
                                           const std::string& payload, int64_t& key, bool& merge,
                                           std::ostream& failures) {
    Statements& s = *statements;
    const uint32_t id = uplink.message_id;
    merge = false;
    {
        sqlite::Statement& find = s.find_message;
        sqlite::Reset reset(find);
        find.bind(1, as_column(id));
        int rc = find.step();
        if (rc == SQLITE_ROW) {
            bool stored_data = !find.is_null(2);
            bool same = stored_data == uplink.has_data &&
                        (!stored_data || (find.column_int(1) == modulation && find.column_blob(2) == payload));
            if (!same) {
                collided.fetch_add(1, std::memory_order_relaxed);
                logr::error << "Message id collision: another message " << id
                            << " is stored already, dropping this one" << std::endl;
                return Outcome::collision;
            }
            key = find.column_int64(0);
            merge = true;
            return Outcome::stored;
        }
        if (rc != SQLITE_DONE)
            return failure("Failed to query: message uid", failures);
    }
    sqlite::Reset reset(s.insert_message);
    s.insert_message.bind(1, as_column(id));
    if (!done(s.insert_message.step()))
        return failure("Failed to insert message", failures);
    key = connection.last_insert_rowid();
    return Outcome::stored;
}

// Finds or stores one radio row of the message. `exists` tells that this radio's reception is
// stored already; it keeps its stored records.
Database::Outcome Database::insert_radio(int64_t key, uint32_t radio_id, int64_t& radio_key, bool& exists,
                                         std::ostream& failures) {
    Statements& s = *statements;
    exists = false;
    {
        sqlite::Reset reset(s.find_radio);
        s.find_radio.bind(1, key);
        s.find_radio.bind(2, as_column(radio_id));
        int rc = s.find_radio.step();
        if (rc == SQLITE_ROW) {
            exists = true;
            return Outcome::stored;
        }
        if (rc != SQLITE_DONE)
            return failure("Failed to query: radio uid", failures);
    }
    sqlite::Reset reset(s.insert_radio);
    s.insert_radio.bind(1, key);
    s.insert_radio.bind(2, as_column(radio_id));
    if (!done(s.insert_radio.step()))
        return failure("Failed to insert radio", failures);
    radio_key = connection.last_insert_rowid();
    return Outcome::stored;
}

// The radios of one message. Both radio queries begin with the same seven columns; the LoRa one
// goes on with the SNR and the localization.
template <class Radio>
bool Database::fetch_radios(int64_t key, std::vector<Radio>& radios) {
    constexpr bool lora = std::is_same_v<Radio, message::lora::Radio>;
    sqlite::Statement& row = lora ? statements->fetch_lora_radios : statements->fetch_fsk_radios;
    sqlite::Reset reset(row);
    row.bind(1, key);
    int rc;
    while ((rc = row.step()) == SQLITE_ROW) {
        Radio radio;
        radio.radio_id = from_column(row.column_int(0));
        // recv_time is NOT NULL in every stored row: NULL means no joined row.
        if (!row.is_null(1)) {
            radio.has_demodulator = true;
            radio.demodulator.recv_time = row.column_int64(1);
            radio.demodulator.counter = from_column(row.column_int(2));
            radio.demodulator.rssi = read_float(row, 6);
            radio.demodulator.time = read_time(row, 3);
            if constexpr (lora)
                radio.demodulator.snr = read_snr(row);
        }
        if constexpr (lora)
            radio.localization = read_localization(row);
        radios.push_back(std::move(radio));
    }
    if (rc != SQLITE_DONE) {
        logr::error << "Failed to fetch messages: " << connection.message() << std::endl;
        return false;
    }
    return true;
}

// One row of fetch_messages and its radios, appended to `out`.
template <class Uplink>
bool Database::fetch_uplink(const sqlite::Statement& row, std::vector<message::uplink::Variant>& out) {
    Uplink uplink;
    uplink.message_id = from_column(row.column_int(1));
    if (!row.is_null(3)) {
        uplink.has_data = true;
        uplink.data.payload = row.column_blob(3);
        uplink.data.frequency = read_unsigned(row, 4);
        uplink.data.crc = from_column(row.column_int(5));
        uplink.data.bandwidth = from_column(row.column_int(6));
        read_modulation(row, uplink.data);
        uplink.data.recv_time = row.column_int64(10);
    }
    if (!fetch_radios(row.column_int64(0), uplink.radios))
        return false;
    out.emplace_back(std::move(uplink));
    return true;
}

// Reads the oldest stored messages, up to `limit` (a negative limit reads all), oldest first,
// passing over those in `skip`. Nothing is deleted: a batch that is never acknowledged is handed
// out again.
bool Database::fetch(std::vector<message::uplink::Variant>& out, int32_t limit,
                     const std::unordered_set<uint32_t>& skip) {
    out.clear();
    Statements& s = *statements;
    std::vector<uint32_t> invalid;
    bool ok = true;
    {
        sqlite::Statement& row = s.fetch_messages;
        sqlite::Reset reset(row);
        // With rows to pass over (the caller's, and delivered ones whose erase failed) the query
        // runs unbounded, and stops once `limit` are read.
        const bool passing = !skip.empty() || !delivered.empty();
        row.bind(1, passing ? -1 : limit);
        const std::size_t wanted = limit < 0 ? SIZE_MAX : static_cast<std::size_t>(limit);
        int rc = SQLITE_DONE;
        while (out.size() < wanted && (rc = row.step()) == SQLITE_ROW) {
            const uint32_t id = from_column(row.column_int(1));
            if (passing && (skip.count(id) || delivered.count(id)))
                continue;
            const int32_t modulation = row.column_int(2);  // NULL (no data row) reads as LoRa
            if (modulation == modulation_of<message::lora::Uplink>()) {
                ok = fetch_uplink<message::lora::Uplink>(row, out);
            } else if (modulation == modulation_of<message::gfsk::Uplink>()) {
                ok = fetch_uplink<message::gfsk::Uplink>(row, out);
            } else {
                logr::error << "Invalid modulation" << std::endl;
                invalid.push_back(from_column(row.column_int(1)));
            }
            if (!ok)
                break;
        }
        if (ok && rc != SQLITE_DONE && rc != SQLITE_ROW) {
            logr::error << "Failed to fetch messages: " << connection.message() << std::endl;
            ok = false;
        }
    }
    // A row that no forwarder can send would come back in every batch; it goes once the read is
    // over (failures are logged there).
    if (!invalid.empty()) {
        uint32_t deleted = 0;
        delete_messages(invalid, deleted, logr::error);
    }
    return ok;
}
