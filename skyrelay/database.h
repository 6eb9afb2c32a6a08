// The uplink backlog: an SQLite file that keeps every uplink the network server has not yet
// acknowledged, bounded by `database.limit.messages` (the oldest is dropped first).
//
// One mutex serialises every use of the connection; the forwarder's backlog worker waits on the
// condition until messages are stored or the service stops. Every statement is prepared once,
// when the file is opened, and reused.
#pragma once

#include "message.h"
#include "service.h"
#include "sqlite.h"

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

    Database(const Configuration& configuration, const std::string& path);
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
    bool push(const std::vector<message::uplink::Variant>& messages);
    // Waits until messages are stored or the service stops, then hands out at most `limit` of
    // the oldest, in storage order; false when disabled, stopped or when the read failed.
    bool wait_fetch(std::vector<message::uplink::Variant>& out, int32_t limit);
    // The same, passing over the messages whose ids are in `skip` (sent and acknowledged, but
    // their rows could not be erased): up to `limit` of the oldest of the others. Rows that stay
    // stored at the head of the backlog must not hide the ones behind them.
    bool wait_fetch(std::vector<message::uplink::Variant>& out, int32_t limit,
                    const std::unordered_set<uint32_t>& skip);
    // Deletes the stored messages with these radio API message ids.
    bool erase(const std::vector<uint32_t>& ids);
    // True while the file refuses to store messages (full, read-only, failing): the last push
    // failed for another reason than a message id collision or the stop of the service.
    bool refusing() const { return insert_refused.load(); }

    // Uplinks refused because a different packet with the same message id is stored already
    // (radiod restarted and its random message counter met an id still in the backlog).
    uint32_t collisions() const { return collided.load(std::memory_order_relaxed); }

private:
    struct Statements;
    enum class Outcome { stored, failed, busy, collision };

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

    uint32_t count();
    bool clear();
    bool drop_oldest();
    bool delete_messages(const std::vector<uint32_t>& ids);

    bool push_all(const message::uplink::Variant* messages, std::size_t n);
    Outcome insert(const message::uplink::Variant* messages, std::size_t n, std::ostream& failures,
                   bool& complete);
    Outcome insert_one(const message::uplink::Variant& message, std::ostream& failures, bool& merged);
    bool trim(uint32_t& stored);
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
    sqlite::Connection connection;
    std::unique_ptr<Statements> statements;

    std::mutex mutex;
    std::condition_variable condition;
    std::atomic<bool> active{false};  // written under the mutex, so no waiter misses the stop
    uint32_t counted = 0;             // guarded by mutex: stored messages as last counted
    std::atomic<bool> insert_refused{false};  // written under the mutex: the last insert failed
    bool erase_refused = false;       // guarded by mutex: the last erase failed
    std::atomic<uint32_t> collided{0};
};
