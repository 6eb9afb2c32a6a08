#include "sqlite.h"

#include <sqlite3.h>

namespace sqlite {

Connection::~Connection() {
    // Statements are members of the owner and finalized before this destructor runs; if one
    // were left, close_v2 still releases the handle once it is finalized.
    if (handle_ != nullptr)
        sqlite3_close_v2(handle_);
}

int Connection::open(const std::string& path) {
    failed_open_message_.clear();
    if (handle_ != nullptr) {
        // A handle whose close failed earlier: released once its last statement is finalized.
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
    }
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite hands out a handle even when the open fails; keep its text, release it.
        failed_open_message_ = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        sqlite3_close(handle);
        return rc;
    }
    handle_ = handle;
    sqlite3_extended_result_codes(handle_, 1);
    return SQLITE_OK;
}

int Connection::close() {
    if (handle_ == nullptr)
        return SQLITE_OK;
    int rc = sqlite3_close(handle_);
    if (rc == SQLITE_OK)
        handle_ = nullptr;
    return rc;
}

int Connection::enable_foreign_keys() {
    int enabled = 0;
    int rc = sqlite3_db_config(handle_, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled);
    if (rc == SQLITE_OK && enabled != 1)
        rc = SQLITE_ERROR;
    return rc;
}

int Connection::busy_timeout(int milliseconds) { return sqlite3_busy_timeout(handle_, milliseconds); }

int Connection::set_chunk_size(int bytes) {
    return sqlite3_file_control(handle_, "main", SQLITE_FCNTL_CHUNK_SIZE, &bytes);
}

int Connection::persist_wal() {
    int persist = 1;
    return sqlite3_file_control(handle_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
}

int Connection::reserve(int64_t bytes) {
    sqlite3_int64 size = bytes;
    int rc = sqlite3_file_control(handle_, "main", SQLITE_FCNTL_SIZE_HINT, &size);
    // The file-system layer reports a failed allocation as a failed write; a layer that knows
    // no size hint reserves nothing (and the file then grows as pages are written).
    if (rc == SQLITE_NOTFOUND)
        return SQLITE_OK;
    return sqlite::primary(rc) == SQLITE_IOERR ? SQLITE_FULL : rc;
}

int Connection::checkpoint(int* log_frames, int* copied_frames) {
    return sqlite3_wal_checkpoint_v2(handle_, nullptr, SQLITE_CHECKPOINT_PASSIVE, log_frames, copied_frames);
}

int64_t Connection::changes() const { return sqlite3_changes64(handle_); }

int Connection::execute(const char* sql) { return sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr); }

std::string Connection::message() const {
    if (handle_ == nullptr)
        return failed_open_message_.empty() ? "not connected" : failed_open_message_;
    return sqlite3_errmsg(handle_);
}

int Connection::extended_code() const { return handle_ != nullptr ? sqlite3_extended_errcode(handle_) : SQLITE_MISUSE; }

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle_); }

bool Connection::in_transaction() const { return handle_ != nullptr && sqlite3_get_autocommit(handle_) == 0; }

Statement::~Statement() { finalize(); }

int Statement::prepare(Connection& connection, const char* sql) {
    finalize();
    // Persistent: the statement lives as long as the connection and is stepped many times.
    return sqlite3_prepare_v3(connection.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &handle_, nullptr);
}

void Statement::finalize() {
    sqlite3_finalize(handle_);
    handle_ = nullptr;
}

void Statement::bind(int index, int32_t value) { sqlite3_bind_int(handle_, index, value); }

void Statement::bind(int index, int64_t value) { sqlite3_bind_int64(handle_, index, value); }

void Statement::bind(int index, double value) { sqlite3_bind_double(handle_, index, value); }

void Statement::bind_blob(int index, const std::string& bytes) {
    // A zero-length blob must stay a blob, not NULL: give SQLite a valid pointer.
    sqlite3_bind_blob64(handle_, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

void Statement::bind_text(int index, const std::string& text) {
    sqlite3_bind_text64(handle_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int Statement::step() { return sqlite3_step(handle_); }

void Statement::reset() {
    if (handle_ == nullptr)
        return;
    sqlite3_reset(handle_);
    sqlite3_clear_bindings(handle_);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(handle_, column) == SQLITE_NULL; }

int32_t Statement::column_int(int column) const { return sqlite3_column_int(handle_, column); }

int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(handle_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(handle_, column); }

std::string Statement::column_blob(int column) const {
    const void* bytes = sqlite3_column_blob(handle_, column);
    int size = sqlite3_column_bytes(handle_, column);
    if (bytes == nullptr || size <= 0)
        return std::string();
    return std::string(static_cast<const char*>(bytes), static_cast<size_t>(size));
}

std::string Statement::column_text(int column) const {
    const unsigned char* text = sqlite3_column_text(handle_, column);
    int size = sqlite3_column_bytes(handle_, column);
    if (text == nullptr || size <= 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

} // namespace sqlite
