// Thin RAII layer over the SQLite 3 C API for the uplink backlog.
//
// A Connection owns one sqlite3 handle, a Statement one prepared statement. Statements are
// prepared once and reused: a Reset guard puts a statement back to its start and clears its
// bindings when the scope of one use ends, so that no finished or abandoned statement keeps
// a read transaction open. Nothing here logs: every call returns the SQLite result code and
// the caller reads the connection's error text when it reports the failure.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) the file at path. On failure the
    // error text stays readable through message() until the next open or close.
    int open(const std::string& path);
    // Closes the handle; it is released only when the close succeeds (every statement of the
    // connection must have been finalized before).
    int close();
    bool is_open() const { return handle_ != nullptr; }

    int enable_foreign_keys();
    int busy_timeout(int milliseconds);
    // The main file grows in steps of this many bytes, and a reservation rounds up to them.
    int set_chunk_size(int bytes);
    // Keeps the write-ahead log file (and its room in the file system) when the connection
    // closes, instead of deleting it.
    int persist_wal();
    // Makes the main file at least `bytes` long with its room allocated in the file system, so
    // that pages committed to the log can always be copied into it; SQLITE_FULL when there is no
    // room. Needs a chunk size.
    int reserve(int64_t bytes);
    // Copies the write-ahead log into the main file as far as readers allow, so that the next
    // write starts the log again from its beginning, within the room it has.
    int checkpoint(int* log_frames = nullptr, int* copied_frames = nullptr);
    // Rows changed by the last statement (not counting those of foreign-key actions).
    int64_t changes() const;
    // Runs statement text once (no result rows expected).
    int execute(const char* sql);

    std::string message() const;
    int extended_code() const;
    int64_t last_insert_rowid() const;
    bool in_transaction() const;

    sqlite3* handle() const { return handle_; }

private:
    sqlite3* handle_ = nullptr;
    std::string failed_open_message_;
};

class Statement {
public:
    Statement() = default;
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int prepare(Connection& connection, const char* sql);
    void finalize();
    bool is_prepared() const { return handle_ != nullptr; }

    // Parameters are numbered from 1, as in SQLite.
    void bind(int index, int32_t value);
    void bind(int index, int64_t value);
    void bind(int index, double value);
    // The bytes are copied by SQLite, so the source may change before the step.
    void bind_blob(int index, const std::string& bytes);
    void bind_text(int index, const std::string& text);

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    void reset();

    // Columns are numbered from 0, as in SQLite.
    bool is_null(int column) const;
    int32_t column_int(int column) const;
    int64_t column_int64(int column) const;
    double column_double(int column) const;
    std::string column_blob(int column) const;
    std::string column_text(int column) const;

private:
    sqlite3_stmt* handle_ = nullptr;
};

// Resets the statement (and clears its bindings) when the scope of one use ends.
class Reset {
public:
    explicit Reset(Statement& statement) : statement_(statement) {}
    ~Reset() { statement_.reset(); }
    Reset(const Reset&) = delete;
    Reset& operator=(const Reset&) = delete;

private:
    Statement& statement_;
};

// Primary result code of an extended code (SQLITE_BUSY_SNAPSHOT -> SQLITE_BUSY, ...).
inline int primary(int code) { return code & 0xff; }

} // namespace sqlite
