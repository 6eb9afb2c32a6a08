// The backlog service: disabled and enabled starts, the message limit with its drop of the oldest,
// batches in storage order, erase on acknowledgement, the wait for work, stores that wait out
// a lock that another program holds on the file, and a full file system.
#include "configuration.h"
#include "database.h"
#include "database_testing.h"
#include "logr.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <future>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>

using namespace database_testing;
using namespace std::chrono_literals;

namespace {

// Holds the configuration and the path but no Database. Each test builds its own, because many
// must change the configuration first or open the same file a second time.
class DatabaseService : public ::testing::Test {
protected:
    static void SetUpTestSuite() { open_log("test_database_service", 7, LOG_PERROR, LOG_USER); }

    Configuration configuration;
    TempDir dir;
    std::string path = dir.file("database.sqlite");

    // The message limit keeps its default. A test that needs another value sets it before it
    // constructs the Database.
    DatabaseService() { configuration.database_enable = true; }

    // Reads without erasing, so repeated calls may return the same ids. With an empty backlog and
    // a limit other than 0 it would block, so store something first.
    std::vector<uint32_t> fetch(Database& database, int32_t limit) {
        std::vector<message::uplink::Variant> out;
        EXPECT_TRUE(database.wait_fetch(out, limit));
        return ids(out);
    }
    // Returns the ids as the file has them: text, in storage order, and negative from 2^31 up.
    // Tests that compare the values use small ids for that reason.
    std::vector<std::string> stored() { return stored_in(path); }
    std::vector<std::string> stored_in(const std::string& file) {
        return rows(file, "SELECT message_id FROM messages ORDER BY id");
    }
};

TEST_F(DatabaseService, DisabledBacklogIsEmptiedAndRefusesWork) {
    {
        // The inner scope destroys the first Database, so the second one opens a file that nobody
        // else in the test uses.
        Database database(configuration, path);
        ASSERT_TRUE(database.start());
        ASSERT_TRUE(database.push(lora(1)));
        ASSERT_TRUE(database.push(lora(2)));
    }
    configuration.database_enable = false;
    Database database(configuration, path);
    // Disabled is not an error: start() returns true, empties the file of the earlier messages and
    // leaves the service not running.
    EXPECT_TRUE(database.start());
    EXPECT_FALSE(database.running());
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(rows(path, "SELECT count(*) FROM radios")[0], "0");
    std::vector<message::uplink::Variant> out;
    EXPECT_FALSE(database.push(lora(3)));
    // Returns false at once, although the backlog is empty and a running service would wait here.
    EXPECT_FALSE(database.wait_fetch(out, 10));
    EXPECT_FALSE(database.erase({1}));
    EXPECT_TRUE(stored().empty());
}

TEST_F(DatabaseService, LimitDropsTheOldestMessages) {
    // With room for three, 50, 40 and 30 fit, and storing 20 pushes out 50, the first stored
    // although its id is the highest. Storing 10 later pushes out 40.
    configuration.database_limit_messages = 3;
    Database database(configuration, path);
    ASSERT_TRUE(database.start());
    // Storage order, not message id order, decides which message is the oldest.
    for (uint32_t id : {50u, 40u, 30u})
        ASSERT_TRUE(database.push(lora(id)));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(database.push(lora(20)));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("<4> Database message limit reached"), std::string::npos) << log;
    EXPECT_NE(log.find("<6> Dropping the last message"), std::string::npos) << log;
    EXPECT_EQ(stored(), (std::vector<std::string>{"40", "30", "20"}));
    // The dropped message took its rows with it.
    EXPECT_EQ(rows(path, "SELECT count(*) FROM radios")[0], "3");
    EXPECT_EQ(rows(path, "SELECT count(*) FROM demodulators")[0], "3");
    EXPECT_EQ(rows(path, "SELECT count(*) FROM datas")[0], "3");
    ASSERT_TRUE(database.push(lora(10)));
    EXPECT_EQ(fetch(database, 10), (std::vector<uint32_t>{30, 20, 10}));
}

TEST_F(DatabaseService, BatchIsStoredInOrderLeavingOutWhatCannotBeStored) {
    // Traced with a limit of 4: 1 is stored, 2 and 3 join it, the event and the second 1 are
    // refused, the repeated 2 merges without a new row, 4 fills the backlog, and 5 makes the fifth
    // row, so 1 goes.
    configuration.database_limit_messages = 4;
    Database database(configuration, path);
    ASSERT_TRUE(database.start());
    ASSERT_TRUE(database.push(lora(1)));
    const std::vector<message::uplink::Variant> batch = {
        lora(2),
        message::event::Event(message::event::System{3}),  // not an uplink
        lora(1, "another packet"),                        // id collision with the stored 1
        fsk(3),
        lora(2),                                          // the same packet again: merged
        lora(4),
        lora(5),
    };
    testing::internal::CaptureStderr();
    // One message that cannot be stored is enough for false, but those after it are stored all the
    // same.
    EXPECT_FALSE(database.push(batch));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Unsupported message"), std::string::npos) << log;
    EXPECT_NE(log.find("Message id collision"), std::string::npos) << log;
    EXPECT_NE(log.find("Database message limit reached"), std::string::npos) << log;
    // 1 was the oldest of five and went for the limit; the rest kept the batch's order.
    EXPECT_EQ(stored(), (std::vector<std::string>{"2", "3", "4", "5"}));
    // One radio for each message: merging the repeated 2 added none.
    EXPECT_EQ(rows(path, "SELECT count(*) FROM radios")[0], "4");
    EXPECT_EQ(fetch(database, 10), (std::vector<uint32_t>{2, 3, 4, 5}));

    // Without refused messages the result is true, even though 2 and 3 were dropped to make room.
    EXPECT_TRUE(database.push(std::vector<message::uplink::Variant>{lora(6), fsk(7)}));
    EXPECT_EQ(fetch(database, 10), (std::vector<uint32_t>{4, 5, 6, 7}));
}

TEST_F(DatabaseService, LimitZeroStoresNothing) {
    configuration.database_limit_messages = 0;
    Database database(configuration, path);
    ASSERT_TRUE(database.start());
    // Losing a message to the limit does not count as a failed push, so the result is true while
    // the file stays empty.
    EXPECT_TRUE(database.push(lora(1)));
    EXPECT_TRUE(stored().empty());
}

TEST_F(DatabaseService, BatchesComeInStorageOrderUntilErased) {
    Database database(configuration, path);
    ASSERT_TRUE(database.start());
    // Sorted neither as unsigned numbers nor as the signed ones in the file, where 3000000000 is
    // -1294967296. Ordering by message id would therefore give another sequence.
    const uint32_t order[] = {7, 3000000000u, 1, 42, 2147483648u, 5};
    // Odd ids become LoRa and even ones FSK, so the batches mix both. Both branches name the
    // variant because the conditional operator needs a common type.
    for (uint32_t id : order)
        ASSERT_TRUE(database.push(id % 2 ? message::uplink::Variant(lora(id)) : message::uplink::Variant(fsk(id))));

    // A limit of 0 gives an empty batch and still succeeds.
    EXPECT_EQ(fetch(database, 0), std::vector<uint32_t>{});
    EXPECT_EQ(fetch(database, 2), (std::vector<uint32_t>{7, 3000000000u}));
    // Not acknowledged: the same batch again.
    EXPECT_EQ(fetch(database, 2), (std::vector<uint32_t>{7, 3000000000u}));
    // erase takes message ids in their unsigned form. 3000000000 must find the row that is stored
    // under a negative number.
    EXPECT_TRUE(database.erase({7, 3000000000u}));
    EXPECT_EQ(fetch(database, 3), (std::vector<uint32_t>{1, 42, 2147483648u}));
    // Ids that are not stored are no failure.
    EXPECT_TRUE(database.erase({42, 999, 2147483648u}));
    EXPECT_EQ(fetch(database, -1), (std::vector<uint32_t>{1, 5}));
    EXPECT_TRUE(database.erase({1, 5}));
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(rows(path, "SELECT count(*) FROM radios")[0], "0");
    EXPECT_EQ(rows(path, "SELECT count(*) FROM datas")[0], "0");
}

TEST_F(DatabaseService, BatchesPassOverRowsHeldBack) {
    // Rows that stay stored at the head of the backlog (acknowledged, but not erasable) must not
    // hide the rows behind them.
    Database database(configuration, path);
    ASSERT_TRUE(database.start());
    for (uint32_t id : {1u, 2u, 3u, 2147483648u, 5u, 6u})
        ASSERT_TRUE(database.push(lora(id)));
    // The limit counts the messages handed out and not the rows passed over: with 1 and 2 held
    // back, a limit of 2 gives 3 and 2147483648. If the limit came first, that batch would be
    // empty.
    const struct {
        std::unordered_set<uint32_t> skip;
        int32_t limit;
        std::vector<uint32_t> expected;
    } cases[] = {
        {{}, 2, {1, 2}},
        {{1, 2}, 2, {3, 2147483648u}},
        {{1, 2, 3, 2147483648u}, 3, {5, 6}},
        {{2, 5}, -1, {1, 3, 2147483648u, 6}},
        {{1}, 0, {}},
        {{1, 2, 3, 2147483648u, 5, 6}, 10, {}},
        {{999}, 1, {1}},
    };
    for (const auto& c : cases) {
        std::vector<message::uplink::Variant> out;
        // Must return even when every stored row is held back: the result is then true with an
        // empty list, and no other thread is there to end a wait.
        EXPECT_TRUE(database.wait_fetch(out, c.limit, c.skip));
        EXPECT_EQ(ids(out), c.expected) << "limit " << c.limit << ", " << c.skip.size() << " held back";
    }
    EXPECT_EQ(stored().size(), 6u) << "a fetch deleted rows";
}

TEST_F(DatabaseService, WaitEndsOnPushAndOnStop) {
    Database database(configuration, path);
    ASSERT_TRUE(database.start());

    // The launch policy matters: a deferred task would not start until get(), and wait_for would
    // report neither timeout nor ready. The future is destroyed before the database, so the thread
    // is over before the object it uses goes.
    auto waiter = std::async(std::launch::async, [&] {
        std::vector<message::uplink::Variant> out;
        bool ok = database.wait_fetch(out, 10);
        return std::make_pair(ok, ids(out));
    });
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout) << "wait_fetch returned on an empty backlog";
    ASSERT_TRUE(database.push(lora(77)));
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    auto [ok, got] = waiter.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, std::vector<uint32_t>{77});

    // Empties the backlog again, otherwise the second wait would return with 77.
    ASSERT_TRUE(database.erase({77}));
    auto stopped = std::async(std::launch::async, [&] {
        // Starts with one element so that the check below can tell an untouched list from a
        // cleared one.
        std::vector<message::uplink::Variant> out{message::uplink::Variant(lora(1))};
        bool ok = database.wait_fetch(out, 10);
        return std::make_pair(ok, out.size());
    });
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "wait_fetch returned on an empty backlog";
    // Called while the other thread is inside wait_fetch. The stop has to wake it, because no push
    // will follow.
    database.stop();
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    auto [stopped_ok, left] = stopped.get();
    EXPECT_FALSE(stopped_ok);
    EXPECT_EQ(left, 1u) << "out is left as it was";
    EXPECT_FALSE(database.running());
    std::vector<message::uplink::Variant> out;
    // After a stop there is nothing to wait for, so the call returns at once.
    EXPECT_FALSE(database.wait_fetch(out, 10));
}

TEST_F(DatabaseService, StoredMessagesOfAnEarlierRunAreHandedOutAtOnce) {
    {
        Database database(configuration, path);
        ASSERT_TRUE(database.start());
        // The reception time is not zero, so the comparison below shows that a new run reads it as
        // 0.
        ASSERT_TRUE(database.push(lora(1, "\x40\x01", 5555)));
        ASSERT_TRUE(database.push(lora(2, "\x40\x02", 5555)));
    }
    Database database(configuration, path);
    ASSERT_TRUE(database.start());
    std::vector<message::uplink::Variant> out;
    // No push happens in this run. The rows found in the file must be enough to satisfy the wait.
    ASSERT_TRUE(database.wait_fetch(out, 10));
    EXPECT_EQ(ids(out), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(describe(out[0]), describe(without_recv_time(lora(1, "\x40\x01", 5555))));
}

// Another program holding the file's write lock longer than the busy time-out: the store is
// tried again while the service runs, and nothing is lost.
class Locker {
public:
    // EXCLUSIVE takes the lock immediately. A plain BEGIN locks nothing until the first statement
    // that reads or writes.
    explicit Locker(const std::string& path) {
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    }
    // Releases first, so the end of a scope frees the file. After an explicit release() the second
    // COMMIT finds no open transaction, and its error is ignored.
    ~Locker() { release(); sqlite3_close(db); }
    void release() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }

private:
    sqlite3* db = nullptr;
};

TEST_F(DatabaseService, StoreWaitsOutAForeignLock) {
    Database database(configuration, path);
    ASSERT_TRUE(database.start());
    ASSERT_TRUE(database.push(lora(1)));
    Locker locker(path);
    testing::internal::CaptureStderr();
    // Runs on its own thread because push blocks while the file is locked, and this thread has to
    // release the lock.
    auto pusher = std::async(std::launch::async, [&] { return database.push(lora(2)); });
    EXPECT_EQ(pusher.wait_for(1s), std::future_status::timeout) << "push gave up while the file was locked";
    locker.release();
    ASSERT_EQ(pusher.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(pusher.get());
    // Read only after the pusher has finished, since its thread writes the lines. They show that
    // at least one attempt ran into the lock before the store succeeded.
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("<3> Failed to begin transaction: database is locked"), std::string::npos) << log;
    EXPECT_NE(log.find("<4> Database is locked, retrying to store the message"), std::string::npos) << log;
    EXPECT_EQ(stored(), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(fetch(database, 10), (std::vector<uint32_t>{1, 2}));
}

// The lock is held to the end of the test, so only the stop can end the push. It then returns
// false and the message is not stored.
TEST_F(DatabaseService, StopEndsTheWaitForAForeignLock) {
    Database database(configuration, path);
    ASSERT_TRUE(database.start());
    Locker locker(path);
    testing::internal::CaptureStderr();
    auto pusher = std::async(std::launch::async, [&] { return database.push(lora(2)); });
    EXPECT_EQ(pusher.wait_for(500ms), std::future_status::timeout);
    database.stop();
    ASSERT_EQ(pusher.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(pusher.get());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to store message: service stopped while the database was locked"),
              std::string::npos)
        << log;
}

TEST_F(DatabaseService, DeliveredRowsThatCannotBeErasedAreNotHandedOutAndGoWithALaterErase) {
    Database database(configuration, path);
    ASSERT_TRUE(database.start());
    for (uint32_t id = 1; id <= 4; id++)
        ASSERT_TRUE(database.push(lora(id)));
    {
        // The lock lasts for this block only. The fetches and the later erase below find the file
        // free.
        Locker locker(path);
        testing::internal::CaptureStderr();
        // Runs on this thread, which also holds the lock, so erase has to give up by itself
        // instead of waiting for the release as push does.
        EXPECT_FALSE(database.erase({1, 2}));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("<3> Failed to erase messages: database is locked"), std::string::npos) << log;
    }
    EXPECT_EQ(stored().size(), 4u);
    // Delivered already: handed out again, they would only be repeated.
    EXPECT_EQ(fetch(database, 10), (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(fetch(database, 1), (std::vector<uint32_t>{3}));
    // The next erase takes them along.
    testing::internal::CaptureStderr();
    // Asks for 3 alone, but 1 and 2 are still remembered from the failed call and go with it,
    // which leaves 4.
    EXPECT_TRUE(database.erase({3}));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("<5> Database erases messages again"), std::string::npos) << log;
    EXPECT_EQ(stored(), std::vector<std::string>{"4"});
    EXPECT_EQ(fetch(database, 10), (std::vector<uint32_t>{4}));
}

// The backlog alone on a small file system of its own (the test's mounts are private). Once it is
// full, a store drops the oldest messages, each told and counted, and never fails: what is lost
// is the oldest. Delivered rows, even those whose erase failed, go before any undelivered one.
class FullFileSystem : public DatabaseService {
protected:
    // Runs after all constructors, so a derived fixture can still change size. Mounting needs the
    // right privilege, and a fatal failure here keeps the test body from running.
    void SetUp() override {
        ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
        ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, size), 0) << strerror(errno);
        // Set only once the mount is there, because TearDown also runs after a failed SetUp.
        mounted = true;
        // Out of reach for these tests, so a dropped message can only be due to the full file
        // system.
        configuration.database_limit_messages = 1000000;
    }
    // Comes before the destruction of the temporary directory, which should no longer have a file
    // system mounted in it. MNT_DETACH lets the unmount succeed even if a file on it is still
    // open.
    void TearDown() override {
        if (mounted)
            umount2(disk.c_str(), MNT_DETACH);
    }
    const char* size = "size=256k";
    std::string disk = dir.file("disk");
    // Built from disk, which is built from the inherited dir, so these members must keep their
    // order.
    std::string file = disk + "/database.sqlite";
    bool mounted = false;
};

TEST_F(FullFileSystem, StoresDropTheOldestAndDeliveredRowsGoFirst) {
    // Declared before the database, which gets a pointer to it, so that it outlives its user.
    Statistics statistics;
    Database database(configuration, file, &statistics);
    ASSERT_TRUE(database.start());
    testing::internal::CaptureStderr();
    uint32_t id = 1;
    // Ids run from 1 without a gap, and the checks below compute with that. The loop ends at the
    // first dropped message, and its upper bound keeps a file system that never fills from running
    // the test forever.
    for (; database.dropped() == 0; id++) {
        ASSERT_LT(id, 20000u) << "the file system never filled up";
        ASSERT_TRUE(database.push(lora(id, std::string(40, char(id)), 1000))) << "message " << id;
    }
    // Full now: every further store drops the oldest, as many as it needs.
    const uint32_t last = id + 300;
    for (; id <= last; id++)
        ASSERT_TRUE(database.push(lora(id, std::string(40, char(id)), 1000))) << "message " << id;
    std::string log = testing::internal::GetCapturedStderr();
    std::vector<std::string> kept = rows(file, "SELECT message_id FROM messages ORDER BY id");
    // The second half marks the 40 oldest rows as delivered and needs undelivered ones behind
    // them.
    ASSERT_GE(kept.size(), 50u);
    // The newest, without a gap; the others dropped, each told and counted.
    for (std::size_t i = 0; i < kept.size(); i++)
        ASSERT_EQ(kept[i], std::to_string(last - kept.size() + 1 + i)) << "row " << i;
    // Every pushed message is either still stored or counted as dropped.
    EXPECT_EQ(database.dropped() + kept.size(), last);
    EXPECT_EQ(statistics.uplink_dropped.load(), database.dropped());
    std::size_t lines = 0;
    for (auto pos = log.find("<6> Dropping the last message"); pos != std::string::npos;
         pos = log.find("<6> Dropping the last message", pos + 1))
        lines++;
    EXPECT_EQ(lines, database.dropped());
    EXPECT_NE(log.find("<4> Database file system is full"), std::string::npos) << log;
    // Running out of room is reported as a warning. An error line would mean that a store failed.
    EXPECT_EQ(log.find("<3>"), std::string::npos) << log;

    // Delivered rows, also those whose erase failed, make the room before any undelivered one.
    const uint32_t oldest = static_cast<uint32_t>(std::stoul(kept.front()));
    std::vector<uint32_t> delivered;
    for (uint32_t d = oldest; d < oldest + 40; d++)
        delivered.push_back(d);
    {
        // The lock makes the erase fail, so these 40 rows stay in the file while the service knows
        // that they were delivered.
        Locker locker(file);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(database.erase(delivered));
        testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(database.unerased(), delivered.size());
    // Stored until the file needs room again: the delivered rows make it.
    const uint32_t dropped = database.dropped();
    testing::internal::CaptureStderr();
    // until is computed once, from the id at the start, and bounds the loop to 2000 further
    // messages. unerased() reaches 0 when the last delivered row is gone.
    for (const uint32_t until = id + 2000; database.unerased() != 0; id++) {
        ASSERT_LT(id, until) << "the delivered rows were never deleted";
        ASSERT_TRUE(database.push(lora(id, std::string(40, char(id)), 1000)));
    }
    testing::internal::GetCapturedStderr();
    // Deleting a delivered row is no loss and does not count as a drop, so the number must stand
    // still while the 40 make room.
    EXPECT_EQ(database.dropped(), dropped) << "undelivered rows went while delivered ones were left";
    kept = rows(file, "SELECT message_id FROM messages ORDER BY id");
    // Exactly the delivered rows are gone: the first undelivered one now leads. The loop counted
    // id past the last push, so the newest is id - 1.
    EXPECT_EQ(kept.front(), std::to_string(oldest + 40));
    EXPECT_EQ(kept.back(), std::to_string(id - 1));
    EXPECT_EQ(rows(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// Room enough for the backlog, until another file takes the rest of the file system to the last
// byte: acknowledged rows are still deleted, and new ones stored in the room they leave.
class FilledFileSystem : public FullFileSystem {
protected:
    // Takes effect because SetUp reads size only after construction. The larger file system leaves
    // space that the filler can take.
    FilledFileSystem() { size = "size=1m"; }
    // Writes a file until the file system is full.
    bool fill() {
        int fd = ::open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        const std::string block(4096, 'x');
        // A short write returns a positive count and the loop tries again, so the end is a write
        // that stores nothing more.
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        // Looked at before close, which may change errno. Any other reason for the end of the loop
        // makes fill() return false.
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }
};

TEST_F(FilledFileSystem, AcknowledgedRowsAreStillErasedAndNewOnesStored) {
    Database database(configuration, file);
    ASSERT_TRUE(database.start());
    std::vector<uint32_t> first;
    for (uint32_t id = 1; id <= 40; id++) {
        ASSERT_TRUE(database.push(lora(id, std::string(40, char(id)), 1000)));
        first.push_back(id);
    }
    // From here on no file on this file system can grow into new space, neither the database nor
    // what SQLite writes beside it for a transaction.
    ASSERT_TRUE(fill());
    testing::internal::CaptureStderr();
    // A delete is a transaction as well and normally needs some room of its own, so its success on
    // a full disk is not a matter of course.
    EXPECT_TRUE(database.erase(first));
    EXPECT_TRUE(stored_in(file).empty());
    // As many messages of the same payload size as were erased, so they fit into the space that
    // the first 40 left inside the database file.
    for (uint32_t id = 41; id <= 80; id++)
        ASSERT_TRUE(database.push(lora(id, std::string(40, char(id)), 1000))) << id;
    std::string log = testing::internal::GetCapturedStderr();
    // Nothing undelivered was given up for this: all of 41 to 80 are stored.
    EXPECT_EQ(database.dropped(), 0u);
    EXPECT_EQ(stored_in(file).size(), 40u);
    EXPECT_EQ(log.find("<3>"), std::string::npos) << log;
    EXPECT_EQ(rows(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

} // namespace

