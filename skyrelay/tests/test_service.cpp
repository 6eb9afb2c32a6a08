// The service framework: workers, stop, the interruptible sleep and the destructor.
#include "log_capture.h"
#include "service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A service whose workers run the functions given to it.
class TestService : public service::Service {
public:
    // Stops and joins the workers while this part of the object still exists, so a test may leave
    // its scope with a worker asleep.
    ~TestService() override { shutdown(); }
    // Starts nothing: each test adds its own workers through add_worker.
    bool start() override { return true; }
    using Service::shutdown;
};

void wait_until(const std::function<bool()>& condition)
{
    // Gives up after 5 seconds without reporting it, so the checks that follow a call have to
    // notice a condition that never came true.
    auto deadline = Clock::now() + 5s;
    while (!condition() && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
}

}  // namespace

TEST(Service, WorkerReturningFalseEndsAfterOneCallButServiceStillRuns)
{
    TestService s;
    std::atomic<int> calls{0};
    EXPECT_FALSE(s.running());
    ASSERT_TRUE(s.add_worker([&] { calls++; return false; }));
    // The join comes before the count is read; without it the worker might not have run yet.
    s.workers[0]->thread.join();
    EXPECT_EQ(calls, 1);
    // A service counts as running until stop() is called, even when its last worker has ended.
    EXPECT_TRUE(s.running());
    s.stop();
    EXPECT_FALSE(s.running());
}

TEST(Service, StopInterruptsLongSleepAtOnce)
{
    TestService s;
    std::atomic<bool> sleeping{false};
    // -1 stands for a sleep that has not returned, so it can't be mistaken for 0 (interrupted) or
    // 1 (slept to the end).
    std::atomic<int> result{-1};
    ASSERT_TRUE(s.add_worker([&] {
        sleeping = true;
        result = s.sleep(60s) ? 1 : 0;
        // True asks for another call, so it is the stop that ends this worker and lets the join
        // below return.
        return true;
    }));
    wait_until([&] { return sleeping.load(); });
    // The flag is set just before the sleep begins. The pause gives the worker time to be really
    // waiting, so that the stop has to wake it.
    std::this_thread::sleep_for(20ms);
    auto before = Clock::now();
    s.stop();
    s.workers[0]->thread.join();
    EXPECT_LT(Clock::now() - before, 1s);
    EXPECT_EQ(result, 0);
}

// A stop that comes just before the worker enters its sleep must not let the sleep run its
// whole period.
TEST(Service, SleepAfterStopReturnsAtOnce)
{
    TestService s;
    std::atomic<bool> entered{false};
    std::atomic<bool> go{false};
    std::atomic<int> result{-1};
    ASSERT_TRUE(s.add_worker([&] {
        entered = true;
        // Holds the worker outside sleep() until stop() has returned, which fixes the order that
        // the test is about.
        while (!go)
            std::this_thread::sleep_for(1ms);
        result = s.sleep(60s) ? 1 : 0;
        return false;
    }));
    wait_until([&] { return entered.load(); });
    s.stop();
    auto before = Clock::now();
    go = true;
    s.workers[0]->thread.join();
    EXPECT_LT(Clock::now() - before, 1s);
    EXPECT_EQ(result, 0);
}

TEST(Service, SleepRunsWholeDurationAndReturnsTrue)
{
    TestService s;
    std::atomic<int> result{-1};
    // Needs no atomic: the worker writes it before it ends, and the test reads it only after the
    // join.
    Clock::duration slept{};
    ASSERT_TRUE(s.add_worker([&] {
        auto before = Clock::now();
        result = s.sleep(50ms) ? 1 : 0;
        slept = Clock::now() - before;
        return false;
    }));
    s.workers[0]->thread.join();
    EXPECT_EQ(result, 1);
    EXPECT_GE(slept, 50ms);
}

TEST(Service, SleepFromForeignThreadIsPlainSleepWithoutLogRecord)
{
    LogCapture log;
    TestService s;
    auto before = Clock::now();
    // The calling thread is no worker of s, so no stop is involved and the sleep counts as
    // completed. A negative duration counts as completed too.
    EXPECT_TRUE(s.sleep(30ms));
    EXPECT_GE(Clock::now() - before, 30ms);
    EXPECT_TRUE(s.sleep(-5ms));
    EXPECT_EQ(log.text(), "");
}

TEST(Service, TwoWorkersEachWithOwnRecordAndStopWakesBoth)
{
    TestService s;
    std::atomic<int> asleep{0};
    std::atomic<int> interrupted{0};
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(s.add_worker([&] {
            asleep++;
            if (!s.sleep(60s))
                interrupted++;
            return true;
        }));
    }
    ASSERT_EQ(s.workers.size(), 2u);
    // Each worker has a record of its own in the service.
    EXPECT_NE(s.workers[0].get(), s.workers[1].get());
    wait_until([&] { return asleep.load() == 2; });
    // Both workers count themselves just before they sleep, so this again lets them get into the
    // wait.
    std::this_thread::sleep_for(20ms);
    s.stop();
    for (auto& w : s.workers)
        w->thread.join();
    EXPECT_EQ(interrupted, 2);
}

TEST(Service, MemberFunctionWorker)
{
    // The counter is destroyed before ~TestService calls shutdown(), so the worker that uses it
    // has to be joined inside the test.
    struct Counter : TestService {
        std::atomic<int> calls{0};
        bool once() { calls++; return false; }
    } s;
    ASSERT_TRUE(s.add_worker(&Counter::once, &s));
    s.workers[0]->thread.join();
    EXPECT_EQ(s.calls, 1);
}

TEST(Service, DestroyingJoinedServiceWritesNothing)
{
    LogCapture log;
    {
        TestService s;
        ASSERT_TRUE(s.add_worker([] { return false; }));
        // Leaves the destructor a thread that is no longer joinable, which it must accept without
        // a log record.
        s.workers[0]->thread.join();
    }
    EXPECT_EQ(log.text(), "");
}

TEST(Service, DestructorStopsAndJoinsSleepingWorker)
{
    auto before = Clock::now();
    {
        TestService s;
        ASSERT_TRUE(s.add_worker([&] { return s.sleep(60s); }));
        std::this_thread::sleep_for(20ms);
    }
    // The time is taken after the scope has closed, so it includes the stop and join done by the
    // destructor; an uninterrupted sleep would take 60 seconds.
    EXPECT_LT(Clock::now() - before, 1s);
}

namespace {
std::atomic<int> failure_calls{0};
void count_failure()
{
    failure_calls++;
}
}  // namespace

// An exception out of a worker function must not end the process through std::terminate: it
// is logged at critical, the failure handler stops the program, and the status turns to 1.
TEST(Service, WorkerExceptionIsLoggedAndStopsTheProgram)
{
    LogCapture log;
    service::Service::set_failure_handler(count_failure);
    TestService s;
    TestService other;
    // This handler only counts and stops nothing, so the second service sleeps on until the test
    // stops it below.
    ASSERT_TRUE(other.add_worker([&] { return other.sleep(60s); }));
    ASSERT_TRUE(s.add_worker([]() -> bool { throw std::runtime_error("boom"); }));
    s.workers[0]->thread.join();
    EXPECT_TRUE(service::Service::failed());
    EXPECT_EQ(failure_calls, 1);
    EXPECT_TRUE(log.contains("<2> Worker failed: boom\n"));
    other.stop();
    // The handler is static and shared by all services, so it is taken out again to keep later
    // tests from calling it.
    service::Service::set_failure_handler(nullptr);
}
