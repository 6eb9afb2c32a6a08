// The uplink backlog: an SQLite file that keeps every uplink the network server has not yet
// acknowledged, bounded by `database.limit.messages` (the oldest is dropped first).
//
// One mutex serialises every use of the connection; the forwarder's backlog worker waits on the
// condition until messages are stored or the service stops. Every statement is prepared once,
// when the file is opened, and reused.
//
// A full file system costs the oldest messages, never the newest: the file writes ahead into a
// log that keeps its room, and reserves the room of every page it commits, so that rows can
// always be deleted. When a store finds no room, the rows already delivered are deleted first,
// then the oldest undelivered ones (each dropped one logged and counted), until the new messages
// fit.
#pragma once

#include "message.h"
#include "service.h"
#include "sqlite.h"
#include "statistics.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

class Configuration;

class Database : public service::Service {
public:
    // The schema version this program reads and writes.
    static constexpr int32_t schema_version = 2;
    // How long a statement waits for a lock that another connection holds.
    static constexpr int busy_timeout_ms = 200;
    // Pause before storing a message again after the file was locked by someone else.
    static constexpr std::chrono::milliseconds retry_pause{250};

    // Most rows deleted in one transaction while the file system is full; halved until a
    // deletion fits in the room the file has.
    static constexpr std::size_t room_chunk = 16;
    // Pages the write-ahead log takes before it is copied into the main file; with its room kept
    // across restarts, the log is also the reserve that deletions write into when the file
    // system is full.
    static constexpr int log_pages = 128;
    // While the file system is full: the log is copied this often and cut back to this many
    // pages, so that it keeps room for a couple of transactions (one uplink touches some twelve
    // pages: a row and an index entry in five tables) and leaves the rest to the stored rows.
    static constexpr int full_log_pages = 16;
    static constexpr int full_log_room = 34;
    // The main file grows in steps of this many bytes.
    static constexpr int chunk_bytes = 16384;

    // `statistics`, when given, counts the uplinks that the backlog drops (uplink_dropped).
    Database(const Configuration& configuration, const std::string& path, Statistics* statistics = nullptr);
    ~Database() override;

    // Opens (creates, migrates) the file; with the backlog disabled it then empties it.
    bool start() override;
    // True from a start with the backlog enabled until the stop.
    bool running() override;
    // Ends the service and wakes every waiter; never call it while holding the mutex.
    void stop() override;

    // Stores one LoRa or FSK uplink; true once it is committed to the file.
    bool push(const message::uplink::Variant& message);
    // Stores uplinks in one transaction, in this order, with one durable commit (the backlog's
    // pace is that of its commits). An uplink that cannot be stored (an event, an id collision)
    // is left out and the others are stored; true only when every one of them was stored.
    // `taken`, when given, receives how many uplinks from the first on the backlog took (stored
    // or left out as it logged): the ones after them are not stored, because the file refuses
    // (`refusing`) and no room could be made in it.
    bool push(const std::vector<message::uplink::Variant>& messages, std::size_t* taken = nullptr);
    // Waits until messages are stored or the service stops, then hands out at most `limit` of
    // the oldest, in storage order; false when disabled, stopped or when the read failed.
    bool wait_fetch(std::vector<message::uplink::Variant>& out, int32_t limit);
    // The same, passing over the messages whose ids are in `skip` (sent and acknowledged, but
    // their rows could not be erased): up to `limit` of the oldest of the others. Rows that stay
    // stored at the head of the backlog must not hide the ones behind them.
    bool wait_fetch(std::vector<message::uplink::Variant>& out, int32_t limit,
                    const std::unordered_set<uint32_t>& skip);
    // Deletes the stored messages with these radio API message ids (acknowledged, or never
    // sendable). Rows that cannot be deleted now (a full file system, a foreign lock) are kept
    // in mind: no batch hands them out again, they are the first to go when room is needed, and
    // every later erase tries them again (an empty list only tries again). True when none is
    // left stored.
    bool erase(const std::vector<uint32_t>& ids);
    // Delivered messages whose rows are still stored.
    std::size_t unerased();
    // True while the file refuses to store messages (full, read-only, failing): the last push
    // failed for another reason than a message id collision or the stop of the service.
    bool refusing() const { return insert_refused.load(); }

    // Uplinks refused because a different packet with the same message id is stored already
    // (radiod restarted and its random message counter met an id still in the backlog).
    uint32_t collisions() const { return collided.load(std::memory_order_relaxed); }
    // Uplinks dropped from the backlog: the oldest, beyond the message limit or for room in a
    // full file system, and those refused for an id collision.
    uint32_t dropped() const { return dropped_count.load(std::memory_order_relaxed); }

private:
    struct Statements;
    enum class Outcome { stored, failed, busy, collision, full };

    bool is_open();
    bool open();
    bool open_file();
    bool prepare_schema(std::string& corruption);
    bool move_aside(const std::string& reason);
    bool create_tables();
    // The tables of the file that no schema of this program has, comma-separated.
    bool foreign_tables(std::string& names);
    // What the operator is told about a file this program refuses to use.
    std::string not_ours() const;
    bool migrate(int32_t from);
    bool prepare_statements();
    void close();

    bool use_write_ahead_log();
    void reserve_log();
    // The log's sizes: small while the file system is full, else the usual ones.
    void size_log(bool full);

    uint32_t count();
    bool clear();
    bool drop_oldest();
    // One transaction; `deleted` receives the number of message rows deleted. SQLITE_OK or the
    // code of the failure (logged on `failures`).
    int delete_messages(const std::vector<uint32_t>& ids, uint32_t& deleted, std::ostream& failures);
    bool erase_delivered();
    bool make_room();
    bool drop_oldest_rows();
    void count_dropped(uint32_t n);
    bool reserve_room();

    bool push_all(const message::uplink::Variant* messages, std::size_t n, std::size_t* taken);
    Outcome store(const message::uplink::Variant* messages, std::size_t n, std::size_t& taken, bool& complete,
                  std::unique_lock<std::mutex>& lock);
    Outcome insert_waiting(const message::uplink::Variant* messages, std::size_t n, bool& complete,
                           std::unique_lock<std::mutex>& lock);
    Outcome insert(const message::uplink::Variant* messages, std::size_t n, std::ostream& failures,
                   bool& complete);
    Outcome insert_one(const message::uplink::Variant& message, std::ostream& failures, bool& merged);
    bool trim(uint32_t& stored, uint32_t& trimmed);
    Outcome failure(const char* what, std::ostream& failures);
    template <class Uplink>
    Outcome insert_uplink(const Uplink& uplink, std::ostream& failures, bool& merge);
    Outcome insert_message(const message::uplink::AbstractMessage& uplink, int32_t modulation,
                           const std::string& payload, int64_t& key, bool& merge, std::ostream& failures);
    Outcome insert_radio(int64_t key, uint32_t radio_id, int64_t& radio_key, bool& exists, std::ostream& failures);
    bool fetch(std::vector<message::uplink::Variant>& out, int32_t limit, const std::unordered_set<uint32_t>& skip);
    template <class Uplink>
    bool fetch_uplink(const sqlite::Statement& row, std::vector<message::uplink::Variant>& out);
    template <class Radio>
    bool fetch_radios(int64_t key, std::vector<Radio>& radios);

    const Configuration& configuration;
    const std::string path;
    Statistics* statistics;
    sqlite::Connection connection;
    std::unique_ptr<Statements> statements;

    std::mutex mutex;
    std::condition_variable condition;
    std::atomic<bool> active{false};  // written under the mutex, so no waiter misses the stop
    uint32_t counted = 0;             // guarded by mutex: stored messages as last counted
    std::atomic<bool> insert_refused{false};  // written under the mutex: the last insert failed
    bool erase_refused = false;       // guarded by mutex: the last erase failed
    bool full_reported = false;       // guarded by mutex: room is being made, and it was said
    // Guarded by mutex: delivered messages whose rows could not be deleted yet.
    std::unordered_set<uint32_t> delivered;
    int64_t page_size = 4096;         // guarded by mutex
    int64_t reserved_pages = 0;       // guarded by mutex: pages whose room the main file has
    std::atomic<uint32_t> collided{0};
    std::atomic<uint32_t> dropped_count{0};
};
