/* The HAL's waits last at least what was asked, signals or not; its clock is the wall clock. */
#include "hal_time.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <thread>

namespace {

// Times the waits with the monotonic clock, which setting the wall clock does not move, and
// brackets the HAL's own clock between two wall-clock readings. Only lower bounds are checked for
// the waits, because a scheduler may always wake a thread late.
uint64_t monotonic_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

TEST(HalTime, WaitsAtLeastTheRequest)
{
    for (uint64_t us : {2u, 500u, 3000u}) {
        const uint64_t start = monotonic_us();
        wait_us(us);
        EXPECT_GE(monotonic_us() - start, us) << us;
    }
    const uint64_t start = monotonic_us();
    wait_ms(5);
    EXPECT_GE(monotonic_us() - start, 5000u);
}

TEST(HalTime, OneMicrosecondOrLessReturns)
{
    wait_us(0);
    wait_us(1);
    wait_ms(0);
    SUCCEED();
}

void on_signal(int) {}

TEST(HalTime, SignalsDoNotShortenTheWait)
{
    struct sigaction sa = {};
    // Without a handler, SIGUSR1 would end the whole process.
    sa.sa_handler = on_signal;
    sigaction(SIGUSR1, &sa, nullptr);
    // Taken before the thread starts, so that the signals hit the waiting thread and not the poker
    // itself.
    const pthread_t self = pthread_self();
    std::atomic<bool> done{false};
    std::thread poker([&] {
        while (!done.load()) {
            pthread_kill(self, SIGUSR1);
            std::this_thread::yield();
        }
    });
    const uint64_t start = monotonic_us();
    wait_us(20000);
    // Read before the join, whose own time must not count as waiting.
    const uint64_t elapsed = monotonic_us() - start;
    done = true;
    poker.join();
    // Only after the join, as a late signal under the default action would be fatal.
    signal(SIGUSR1, SIG_DFL);
    EXPECT_GE(elapsed, 20000u);
}

TEST(HalTime, WallClock)
{
    timeval before, after;
    gettimeofday(&before, nullptr);
    const uint64_t now = get_time_us();
    gettimeofday(&after, nullptr);
    EXPECT_GE(now, static_cast<uint64_t>(before.tv_sec) * 1000000u + static_cast<uint64_t>(before.tv_usec));
    EXPECT_LE(now, static_cast<uint64_t>(after.tv_sec) * 1000000u + static_cast<uint64_t>(after.tv_usec));
}

} // namespace
