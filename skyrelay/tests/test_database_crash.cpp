// Crash safety: a process that stores uplinks is killed with SIGKILL at random moments, again and
// again on the same file. Every message whose push had returned stays stored, and the file stays
// whole: integrity check ok, no orphan rows.
#include "configuration.h"
#include "database.h"
#include "database_testing.h"
#include "logr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <random>
#include <set>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

using namespace database_testing;

namespace {

constexpr int rounds = 50;
constexpr uint32_t ids_per_round = 1000000;

// The child: stores uplinks until it is killed, reporting each id on `report` once its push
// has returned true.
[[noreturn]] void pusher(const std::string& path, int report, unsigned round) {
    Configuration configuration;
    configuration.database_enable = true;
    configuration.database_limit_messages = 0xffffffffu;
    Database database(configuration, path);
    if (!database.start())
        _exit(3);
    for (uint32_t i = 0;; ++i) {
        uint32_t id = round * ids_per_round + i;
        message::uplink::Variant uplink = lora(id, std::string(32 + i % 64, char(i)), i);
        std::get<message::lora::Uplink>(uplink).radios.push_back(std::get<message::lora::Uplink>(uplink).radios[0]);
        std::get<message::lora::Uplink>(uplink).radios[1].radio_id = 0x001000;
        std::get<message::lora::Uplink>(uplink).radios[1].localization = message::lora::Localization{};
        if (!database.push(uplink))
            _exit(4);
        if (write(report, &id, sizeof id) != sizeof id)
            _exit(5);
        // Acknowledge now and then, so that erases are interrupted too.
        if (i % 7 == 6 && !database.erase({id - 3}))
            _exit(6);
    }
}

TEST(DatabaseCrash, KilledPushersLoseNothingThatWasStored) {
    open_log("test_database_crash", 3, LOG_PERROR, LOG_USER);
    TempDir dir;
    const std::string path = dir.file("database.sqlite");
    std::random_device seed_source;
    const unsigned seed = seed_source();
    std::mt19937 random(seed);
    std::cout << "random seed " << seed << std::endl;
    {
        Configuration configuration;
        Database database(configuration, path);
        ASSERT_TRUE(database.start());
    }

    std::set<uint32_t> acknowledged;  // erased by a child: may be gone
    std::set<uint32_t> committed;     // push returned true
    for (int round = 1; round <= rounds; ++round) {
        int pipe_fds[2];
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            close(pipe_fds[0]);
            pusher(path, pipe_fds[1], static_cast<unsigned>(round));
        }
        close(pipe_fds[1]);
        std::vector<uint32_t> reported;
        uint32_t id;
        // Every fifth pusher dies while it opens the file (or soon after); the others while
        // storing, once the first store has returned.
        if (round % 5 != 0) {
            pollfd first{pipe_fds[0], POLLIN, 0};
            ASSERT_EQ(poll(&first, 1, 10000), 1) << "pusher stored nothing";
            ASSERT_EQ(read(pipe_fds[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
            reported.push_back(id);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "pusher ended by itself with status " << WEXITSTATUS(status);

        while (read(pipe_fds[0], &id, sizeof id) == sizeof id)
            reported.push_back(id);
        close(pipe_fds[0]);
        for (size_t i = 0; i < reported.size(); ++i) {
            committed.insert(reported[i]);
            if (i % 7 == 6 && i >= 3)
                acknowledged.insert(reported[i - 3]);  // its erase may have committed
        }

        ASSERT_EQ(rows(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << "round " << round;
        ASSERT_TRUE(rows(path, "PRAGMA foreign_key_check").empty()) << "round " << round;
        std::set<uint32_t> present;
        for (const std::string& row : rows(path, "SELECT message_id FROM messages"))
            present.insert(static_cast<uint32_t>(std::stoll(row)));
        for (uint32_t stored : committed) {
            if (acknowledged.count(stored) == 0) {
                ASSERT_EQ(present.count(stored), 1u) << "message " << stored << " lost in round " << round;
            }
        }
        // A message is stored with all its rows or not at all.
        EXPECT_EQ(rows(path, "SELECT count(*) FROM messages m WHERE NOT EXISTS (SELECT 1 FROM datas WHERE "
                             "message = m.id) OR (SELECT count(*) FROM radios WHERE message = m.id) != 2"),
                  std::vector<std::string>{"0"})
            << "round " << round;
    }
    std::cout << committed.size() << " messages stored over " << rounds << " killed pushers" << std::endl;
    EXPECT_GT(committed.size(), 0u);
}

} // namespace
