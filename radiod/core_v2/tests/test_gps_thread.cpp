/* The GPS thread: a GGA sentence becomes the position of the statistics, and a receiver that
 * falls silent does not keep the thread from ending. */
#include "gps_thread.h"

#include "multiboard_testing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// Runs core_gps_thread on the read end of a pipe and checks that a GGA sentence reaches the
// statistics and that clearing running ends the thread. with_checksum frames the sentence the NMEA
// way, adding the XOR of its characters as two hex digits, and wait_until polls for the effects
// with a limit of 20 seconds.
std::string with_checksum(const std::string &body)
{
    unsigned x = 0;
    for (char ch : body)
        x ^= static_cast<unsigned char>(ch);
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X", x);
    return "$" + body + tail + "\r\n";
}

template <typename F> bool wait_until(F done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(GpsThread, PositionFromGgaAndAStopWhileSilent)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    statistic stats{};
    core c{};
    c.statistic = &stats;
    c.gps_enabled = true;
    c.gps_fd = fds[0];
    c.running = true;
    ASSERT_TRUE(core_gps_wanted(&c));

    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, core_gps_thread, &c), 0);
    const std::string gga = with_checksum("GPGGA,123519,4807.038,N,01131.000,W,1,08,0.9,545.4,M,46.9,M,,");
    ASSERT_EQ(write(fds[1], gga.data(), gga.size()), static_cast<ssize_t>(gga.size()));
    EXPECT_TRUE(wait_until([&] { return stats.has_gps_position; }));
    // 4807.038 means 48 degrees and 7.038 minutes: 48 + 7.038 / 60 = 48.1173. For the longitude,
    // 11 + 31 / 60 = 11.5167, negative for west.
    EXPECT_NEAR(stats.gps_latitude, 48.1173f, 1e-4);
    EXPECT_NEAR(stats.gps_longitude, -11.5167f, 1e-4);
    EXPECT_EQ(stats.gps_altitude, 545);

    /* Nothing more comes; the stop is seen within one bounded wait. */
    c.running = false;
    std::atomic<bool> joined{false};
    // pthread_join has no time limit, so a helper thread does the waiting and the test polls
    // joined instead.
    std::thread joiner([&] {
        pthread_join(thread, nullptr);
        joined = true;
    });
    EXPECT_TRUE(wait_until([&] { return joined.load(); }));
    joiner.join();
    // The descriptors are closed only after the join, as the thread reads from the pipe until
    // then.
    close(fds[0]);
    close(fds[1]);
}

TEST(GpsThread, NotWithoutADevice)
{
    core c{};
    c.gps_enabled = true;
    c.gps_fd = -1;
    EXPECT_FALSE(core_gps_wanted(&c));
}

} // namespace
