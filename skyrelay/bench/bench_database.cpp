// Throughput of the uplink backlog against a raw SQLite loop running the same statements on the
// same kind of file (default journal and synchronous modes, foreign keys on): stores per second
// and erases of acknowledged batches per second, in each directory given on the command line.
//
//   bench_database DIR... [--seconds S] [--batch N]
#include "configuration.h"
#include "database.h"
#include "logr.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Budget of one rate() call, not of the whole run: bench() makes six such calls in each of three
// rounds. With 0, rate() still runs its minimum of 20 operations.
double seconds_budget = 2.0;
// Must be positive, since bench() divides by it; main() refuses anything else before the first
// measure.
int batch_size = 16;

// Builds a message that differs from the others only in its id and the counters derived from it.
// Every optional field that Raw::push() dereferences has to be set here, because that method does
// not test them.
message::lora::Uplink uplink(uint32_t id) {
    message::lora::Uplink m;
    m.message_id = id;
    m.has_data = true;
    m.data.recv_time = 123456;
    // The explicit length of 20 is needed because the payload contains zero bytes, at which a
    // plain C string would end.
    m.data.payload = std::string("\x40\x11\x22\x33\x44\x80\x01\x00\x02\x6b\x1a\x5c\x9e\x33\x01\x02\x03\x04\x05\x06", 20);
    m.data.frequency = 868100000;
    m.data.spreading_factor = 5;
    for (uint32_t r = 0; r < 2; ++r) {
        message::lora::Radio radio;
        // Gives the two radios different ids, 0x11 and 0x1011, so that each message costs two
        // radio rows and two demodulator rows.
        radio.radio_id = 0x11 + (r << 12);
        radio.has_demodulator = true;
        radio.demodulator.recv_time = 123456;
        radio.demodulator.counter = 1000000 + id;
        radio.demodulator.rssi = -100.0f;
        radio.demodulator.time = message::Time{0, 1700000000, 1234u};
        radio.demodulator.snr = message::lora::SNR{7.0f, 8.0f, 6.0f};
        m.radios.push_back(radio);
    }
    return m;
}

// Runs `step` (one operation, argument: its index) until the time budget is spent; operations/s.
double rate(const std::function<bool(uint32_t)>& step, uint32_t limit = UINT32_MAX) {
    auto start = Clock::now();
    uint32_t n = 0;
    double elapsed = 0;
    // At least 20 operations run even when the budget is already spent, so that a slow disk still
    // gives a usable average. `limit` overrides that minimum: with a limit of 4 the loop ends
    // after 4.
    while (n < limit && (n < 20 || elapsed < seconds_budget)) {
        // A failed operation ends the whole benchmark, so a reported rate never includes failures.
        if (!step(n)) {
            std::fprintf(stderr, "operation %u failed\n", n);
            std::exit(1);
        }
        ++n;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    return n / elapsed;
}

// The backlog's statements, run directly: one transaction per stored uplink, then the count.
struct Raw {
    sqlite3* db = nullptr;
    sqlite3_stmt *begin, *commit, *count, *find_message, *insert_message, *insert_data, *find_radio, *insert_radio,
        *insert_demodulator, *erase, *drop;

    // The tables must exist already, since preparing a statement against a missing table fails and
    // prepare() then exits the process.
    explicit Raw(const std::string& path) {
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        // SQLite keeps foreign key enforcement per connection, not in the file, so it has to be
        // switched on here as well.
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr);
        sqlite3_busy_timeout(db, 200);
        // The same schema as the backlog's (it created the file first).
        prepare(begin, "BEGIN IMMEDIATE");
        prepare(commit, "COMMIT");
        prepare(count, "SELECT count(*) FROM messages");
        prepare(find_message, "SELECT id, modulation, payload FROM messages LEFT JOIN datas  ON datas.message = "
                              "messages.id WHERE message_id = ?");
        prepare(insert_message, "INSERT INTO messages ( message_id) VALUES (?)");
        prepare(insert_data, "INSERT INTO datas ( message, modulation, payload, frequency, crc, bandwidth, "
                             "spreading_factor, coding_rate, recv_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        prepare(find_radio, "SELECT id FROM radios WHERE message = ? AND radio_id = ?");
        prepare(insert_radio, "INSERT INTO radios ( message, radio_id) VALUES (?, ?)");
        prepare(insert_demodulator, "INSERT INTO demodulators ( radio, counter, time_format, time, microseconds, "
                                    "rssi, snr, snr_max, snr_min, recv_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        prepare(erase, "DELETE FROM messages WHERE message_id = ?");
        prepare(drop, "DELETE FROM messages WHERE rowid IN ( SELECT rowid FROM messages ORDER BY id ASC LIMIT 1)");
    }
    // Statements are finalized before the close, because sqlite3_close() refuses to close a
    // connection that still has prepared statements.
    ~Raw() {
        for (sqlite3_stmt* s : {begin, commit, count, find_message, insert_message, insert_data, find_radio,
                                insert_radio, insert_demodulator, erase, drop})
            sqlite3_finalize(s);
        sqlite3_close(db);
    }
    // The persistent flag tells SQLite that the statement will be kept and reused many times, as
    // all of these are.
    void prepare(sqlite3_stmt*& s, const char* sql) {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
            std::exit(1);
        }
    }
    // Steps a statement once and makes it ready for reuse. A result row counts as success but is
    // discarded, so the lookups and the count cost their time without influencing what follows.
    static bool run(sqlite3_stmt* s) {
        int rc = sqlite3_step(s);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW)
            std::fprintf(stderr, "%s: %s\n", sqlite3_sql(s), sqlite3_errmsg(sqlite3_db_handle(s)));
        // The reset ends the statement, so that a SELECT does not stay open across later ones. It
        // keeps the bound values, hence the separate clearing.
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }

    // Stores one message with its data and radios in a single transaction. Nothing is rolled back
    // when a step fails: the callers end the process on false.
    bool push(const message::lora::Uplink& m) {
        if (!run(begin))
            return false;
        // The cast keeps the 32 bits, so an id from 2^31 on is stored as a negative number,
        // 0xffffffff as -1. erase_batch() casts the same way and therefore finds the same row.
        sqlite3_bind_int(find_message, 1, static_cast<int32_t>(m.message_id));
        if (!run(find_message))
            return false;
        sqlite3_bind_int(insert_message, 1, static_cast<int32_t>(m.message_id));
        if (!run(insert_message))
            return false;
        // Read before the next insert, which would replace it with the row id of its own table;
        // the data and radio rows all refer to this key.
        sqlite3_int64 key = sqlite3_last_insert_rowid(db);
        sqlite3_bind_int64(insert_data, 1, key);
        sqlite3_bind_int(insert_data, 2, 0);
        sqlite3_bind_blob(insert_data, 3, m.data.payload.data(), static_cast<int>(m.data.payload.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int(insert_data, 4, static_cast<int32_t>(*m.data.frequency));
        sqlite3_bind_int(insert_data, 5, 0);
        sqlite3_bind_int(insert_data, 6, 0);
        sqlite3_bind_int(insert_data, 7, 5);
        sqlite3_bind_int(insert_data, 8, 0);
        sqlite3_bind_int64(insert_data, 9, m.data.recv_time);
        if (!run(insert_data))
            return false;
        for (const auto& radio : m.radios) {
            sqlite3_bind_int64(find_radio, 1, key);
            sqlite3_bind_int(find_radio, 2, static_cast<int32_t>(radio.radio_id));
            if (!run(find_radio))
                return false;
            sqlite3_bind_int64(insert_radio, 1, key);
            sqlite3_bind_int(insert_radio, 2, static_cast<int32_t>(radio.radio_id));
            if (!run(insert_radio))
                return false;
            const auto& d = radio.demodulator;
            // Here the last row id is that of the radio just inserted, which the demodulator row
            // belongs to.
            sqlite3_bind_int64(insert_demodulator, 1, sqlite3_last_insert_rowid(db));
            sqlite3_bind_int(insert_demodulator, 2, static_cast<int32_t>(d.counter));
            sqlite3_bind_int(insert_demodulator, 3, static_cast<int32_t>(d.time->format));
            sqlite3_bind_int(insert_demodulator, 4, d.time->time);
            sqlite3_bind_int(insert_demodulator, 5, static_cast<int32_t>(*d.time->microseconds));
            sqlite3_bind_double(insert_demodulator, 6, *d.rssi);
            sqlite3_bind_double(insert_demodulator, 7, d.snr->snr);
            sqlite3_bind_double(insert_demodulator, 8, *d.snr->max);
            sqlite3_bind_double(insert_demodulator, 9, *d.snr->min);
            sqlite3_bind_int64(insert_demodulator, 10, d.recv_time);
            if (!run(insert_demodulator))
                return false;
        }
        // The count runs after the commit, in a transaction of its own, and is skipped when the
        // commit fails.
        return run(commit) && run(count);
    }

    // The backlog's trim: one autocommitted delete of the oldest message while above the limit.
    bool drop_down_to(uint32_t limit) {
        // Stepped directly instead of through run(), which would reset the statement before the
        // value could be read.
        if (sqlite3_step(count) != SQLITE_ROW)
            return false;
        int64_t n = sqlite3_column_int64(count, 0);
        sqlite3_reset(count);
        // Counts once and then tracks the number itself: with 201 messages and a limit of 200 it
        // deletes one, and at or below the limit none.
        for (; n > limit; --n) {
            if (!run(drop))
                return false;
        }
        return true;
    }

    // Erases the whole batch in one transaction, so the commit is paid once per batch. An id that
    // is not stored deletes no row and is still a success.
    bool erase_batch(const std::vector<uint32_t>& ids) {
        if (!run(begin))
            return false;
        for (uint32_t id : ids) {
            sqlite3_bind_int(erase, 1, static_cast<int32_t>(id));
            if (!run(erase))
                return false;
        }
        return run(commit) && run(count);
    }
};

// Reads the setting over a connection of its own and gives "?" when there is no answer.
// `synchronous` belongs to the connection, so the value shown is the default of a fresh one.
std::string pragma(const std::string& path, const char* name) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    std::string out = "?";
    if (sqlite3_prepare_v2(db, (std::string("PRAGMA ") + name).c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

// Messages stored for the erase measure have ids from here on.
constexpr uint32_t erase_base = 1u << 30;

// Batch n covers the ids right after those of batch n - 1: with a size of 16, batch 2 is
// erase_base + 32 to erase_base + 47. No id occurs in two batches.
std::vector<uint32_t> batch(uint32_t n) {
    std::vector<uint32_t> ids;
    for (int i = 0; i < batch_size; ++i)
        ids.push_back(erase_base + n * batch_size + i);
    return ids;
}

// Takes a copy because it sorts, and needs at least one value; of the three rounds it returns the
// middle one.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A ratio above 1 means that the backlog is faster than the raw loop: 900/s against 1000/s prints
// 0.90.
void report(const char* what, const std::vector<double>& ours, const std::vector<double>& raw) {
    double a = median(ours), b = median(raw);
    std::printf("  %-34s %9.0f /s   raw loop %9.0f /s   ratio %.2f\n", what, a, b, a / b);
}

void bench(const std::string& dir) {
    struct statfs fs {};
    statfs(dir.c_str(), &fs);
    // Only labels the printed result. If statfs() fails, the zeroed structure gives "disk".
    const bool tmpfs = fs.f_type == 0x01021994;
    const std::string ours_path = dir + "/backlog.sqlite";
    const std::string raw_path = dir + "/raw.sqlite";
    // Files left by an earlier run would add rows to the counts and lookups, so both sides start
    // empty.
    for (const std::string& p : {ours_path, raw_path})
        unlink(p.c_str());

    Configuration configuration;
    configuration.database_enable = true;
    {
        Database raw_schema(configuration, raw_path);  // the raw loop's file gets the same schema
        raw_schema.start();
    }
    Database database(configuration, ours_path);
    if (!database.start()) {
        std::fprintf(stderr, "cannot open %s\n", ours_path.c_str());
        std::exit(1);
    }
    Raw raw(raw_path);

    // Rounds alternate between the backlog and the raw loop; the median of each is reported.
    const uint32_t limit = configuration.database_limit_messages;  // the default, 200
    // Shared by both sides and all rounds, so that no id is pushed twice and every store inserts a
    // new message.
    uint32_t next = 0;
    std::vector<double> below_ours, below_raw, full_ours, full_raw, erase_ours, erase_raw;
    for (int round = 0; round < 3; ++round) {
        // Below the limit: one transaction and one count per store.
        configuration.database_limit_messages = 0xffffffffu;
        below_ours.push_back(rate([&](uint32_t) { return database.push(uplink(next++)); }));
        below_raw.push_back(rate([&](uint32_t) { return raw.push(uplink(next++)); }));

        // A full backlog also drops its oldest message with every store.
        configuration.database_limit_messages = limit;
        // The unlimited measure may have left thousands of messages. Removing them here keeps that
        // bulk delete out of the first timed store, so each timed one drops a single message.
        if (!database.push(uplink(next++)) || !raw.drop_down_to(limit)) {  // trimmed outside the measure
            std::fprintf(stderr, "cannot trim the backlog\n");
            std::exit(1);
        }
        full_ours.push_back(rate([&](uint32_t) { return database.push(uplink(next++)); }));
        full_raw.push_back(rate([&](uint32_t) { return raw.push(uplink(next++)) && raw.drop_down_to(limit); }));

        // Acknowledged batches: store enough for the measure in both files, then erase them.
        configuration.database_limit_messages = 0xffffffffu;
        // Estimates how many messages could be stored within the budget, assuming that erasing is
        // not much faster. At 8000 stores/s, 2 s and batches of 16 this gives 1000 + 4 batches;
        // the 4 keeps the number above zero.
        uint32_t batches = static_cast<uint32_t>(std::max(below_ours.back(), below_raw.back()) * seconds_budget /
                                                 batch_size) + 4;
        for (uint32_t n = 0; n < batches * batch_size; ++n) {
            if (!database.push(uplink(erase_base + n)) || !raw.push(uplink(erase_base + n))) {
                std::fprintf(stderr, "cannot store the messages to erase\n");
                std::exit(1);
            }
        }
        // Passing `batches` as the limit keeps the index within the stored ids, so a fast erase
        // ends early instead of timing deletes that find nothing. Batches not reached stay in the
        // file, and the next round's trim takes the oldest rows first.
        erase_ours.push_back(rate([&](uint32_t n) { return database.erase(batch(n)); }, batches));
        erase_raw.push_back(rate([&](uint32_t n) { return raw.erase_batch(batch(n)); }, batches));
    }
    database.stop();

    std::printf("%s (%s; journal_mode %s, synchronous %s)\n", dir.c_str(), tmpfs ? "tmpfs" : "disk",
                pragma(ours_path, "journal_mode").c_str(), pragma(ours_path, "synchronous").c_str());
    report("push (2 radios), below the limit", below_ours, below_raw);
    report("push (2 radios), full: drop oldest", full_ours, full_raw);
    // The temporary string lives until the end of this statement, so its pointer stays valid
    // during the call.
    report(("erase batch of " + std::to_string(batch_size)).c_str(), erase_ours, erase_raw);
    for (const std::string& p : {ours_path, raw_path})
        unlink(p.c_str());
}

} // namespace

int main(int argc, char** argv) {
    open_log("bench_database", 3, 0, LOG_USER);
    std::vector<std::string> dirs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds_budget = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--batch") == 0 && i + 1 < argc)
            batch_size = std::atoi(argv[++i]);
        else
            dirs.emplace_back(argv[i]);
    }
    // atoi() gives 0 for text that is no number, so a malformed batch size ends here too.
    if (dirs.empty() || batch_size <= 0) {
        std::fprintf(stderr, "usage: bench_database DIR... [--seconds S] [--batch N]\n");
        return 2;
    }
    for (const std::string& dir : dirs)
        bench(dir);
    return 0;
}
