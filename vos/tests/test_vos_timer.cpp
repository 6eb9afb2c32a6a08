// Timers on their own thread, condition objects and condition masks.
#include "vos_cond.h"
#include "vos_timer.h"

#include "vos_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace vostest;
using Clock = std::chrono::steady_clock;

namespace {

// Checks timers that call back on their own thread, then condition objects and bit masks that one
// thread waits on and another signals. The shared fixture compares thread and block counts around
// each test, so timers must be stopped and objects killed before it ends. Fires counts callbacks,
// and tests poll it against a deadline instead of sleeping for a fixed time. Where a signal needs
// a waiting thread, the test polls the object's waiting flag under its mutex first.
class Counted : public testing::Test {
 protected:
  void SetUp() override {
    threads_ = vos_os_nb_thread();
    pool_ = vos_os_nb_pool();
  }
  void TearDown() override {
    EXPECT_TRUE(threads_back_to(threads_));
    EXPECT_EQ(vos_os_nb_pool(), pool_) << "counted blocks left behind";
  }
  uint32_t threads_ = 0, pool_ = 0;
};

// Handed to a timer as its argument, so it must outlive that timer. The members are atomic because
// the callback writes them on the timer's thread while the test reads them.
struct Fires {
  std::atomic<int> count{0};
  std::atomic<int64_t> last_ns{0};
  static void callback(void* arg) {
    auto* f = static_cast<Fires*>(arg);
    f->last_ns = Clock::now().time_since_epoch().count();
    ++f->count;
  }
  // Returns true once at least n callbacks have been counted, sleeping a tick between looks, and
  // false after the deadline.
  bool reach(int n) {
    auto end = Clock::now() + kDeadline;
    while (count.load() < n)
      if (Clock::now() > end || vos_os_wait_delay(1) < -1) return false;
    return true;
  }
};

using VosTimer = Counted;
using VosCond = Counted;

TEST_F(VosTimer, OneShotFiresOnceThenWaitsForARestart) {
  Fires f;
  vos_thread_t* slot = nullptr;
  // Taken before the start, so the measured time cannot come out shorter than the real wait. 50
  // ticks of 20 ms make the one second expected below.
  auto t0 = Clock::now();
  ASSERT_EQ(vos_util_start_timer(&slot, 0, 50, Fires::callback, &f), 1);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(vos_util_start_timer(&slot, 0, 50, Fires::callback, &f), 0);   // slot busy
  EXPECT_EQ(vos_util_start_timer(nullptr, 0, 50, Fires::callback, &f), 0);
  ASSERT_TRUE(f.reach(1));
  EXPECT_GE(Clock::now() - t0, std::chrono::seconds(1));
  // Suspended: a restart makes it fire once more, at least one period later.
  auto t1 = Clock::now();
  ASSERT_EQ(vos_util_restart_timer(&slot), 1);
  ASSERT_TRUE(f.reach(2));
  EXPECT_GE(Clock::now() - t1, std::chrono::seconds(1));
  // Stopping also clears the slot, and the calls below refuse an empty slot with 0.
  EXPECT_EQ(vos_util_stop_timer(&slot), 1);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(vos_util_stop_timer(&slot), 0);
  EXPECT_EQ(vos_util_restart_timer(&slot), 0);
  EXPECT_EQ(vos_util_suspend_timer(&slot), 0);
  EXPECT_EQ(vos_util_start_timer_re_prog(&slot, 1, 1, nullptr, nullptr), 0);
  // Two callbacks in all: the first shot and the restart. The refused starts added none.
  EXPECT_EQ(f.count.load(), 2);
}

TEST_F(VosTimer, PeriodicFiresUntilSuspendedAndReprogrammingChangesIt) {
  Fires a, b;
  vos_thread_t* slot = nullptr;
  // The second argument makes the timer periodic; with 0 above it fired once and then stayed
  // suspended.
  ASSERT_EQ(vos_util_start_timer(&slot, 1, 1, Fires::callback, &a), 1);
  ASSERT_TRUE(a.reach(5));
  ASSERT_EQ(vos_util_suspend_timer(&slot), 1);
  ASSERT_EQ(vos_util_start_timer_re_prog(&slot, 1, 1, Fires::callback, &b), 1);
  ASSERT_TRUE(b.reach(3));
  // Read only after the new callback has run three times, when no call of the old one should still
  // be on its way.
  int a_after = a.count.load();
  ASSERT_TRUE(b.reach(b.count.load() + 2));
  EXPECT_EQ(a.count.load(), a_after) << "the old callback is no longer called";
  ASSERT_EQ(vos_util_stop_timer(&slot), 1);
  // A new timer may use the slot at once.
  ASSERT_EQ(vos_util_start_timer(&slot, 0, 1, Fires::callback, &a), 1);
  // The count of a goes on from its earlier value, so one more than a_after proves that the new
  // timer fired.
  ASSERT_TRUE(a.reach(a_after + 1));
  ASSERT_EQ(vos_util_stop_timer(&slot), 1);
}

TEST_F(VosCond, LockReturnsWhenSignalledOrAtItsTimeOut) {
  EXPECT_EQ(vos_os_cond_create(nullptr), nullptr);
  EXPECT_EQ(vos_os_cond_lock(nullptr, 5), 1);
  vos_cond_t* c = vos_os_cond_create("c");
  ASSERT_NE(c, nullptr);
  // A signal is not remembered, so the next lock runs its full 5 ticks, 100 ms, and returns 0.
  vos_os_cond_unlock(c);   // nobody waits: lost
  auto t0 = Clock::now();
  EXPECT_EQ(vos_os_cond_lock(c, 5), 0);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(100));
  // The lock below has no time limit and an early signal would be lost, so this thread signals
  // once it sees the waiter. It also signals after the deadline, so that a waiter arriving late is
  // not simply given up.
  std::thread signaller([c] {
    auto end = Clock::now() + kDeadline;
    while (Clock::now() < end) {
      pthread_mutex_lock(&c->mutex);
      bool waiting = c->waiting;
      pthread_mutex_unlock(&c->mutex);
      if (waiting) break;
      vos_os_wait_delay(1);
    }
    vos_os_cond_unlock(c);
  });
  EXPECT_EQ(vos_os_cond_lock(c, 0), 1);
  // The signaller uses c, so it must have ended before the object is killed.
  signaller.join();
  vos_os_cond_kill(&c);
  EXPECT_EQ(c, nullptr);
}

TEST_F(VosCond, MaskWaitsForEveryWantedBit) {
  EXPECT_EQ(vos_os_condmask_create(nullptr), nullptr);
  EXPECT_EQ(vos_os_condmask_wait(nullptr, 1, 1, nullptr), 1);
  vos_condmask_t* m = vos_os_condmask_create("m");
  ASSERT_NE(m, nullptr);
  std::atomic<int> result{-1};
  uint32_t seen = 0;
  // Time-out 0 sets no limit, and 0x3 asks for both low bits.
  std::thread waiter([&] { result = vos_os_condmask_wait(m, 0, 0x3, &seen); });
  // No handshake is needed here: unlike a plain condition, the mask keeps its bits until a wait
  // takes them.
  vos_os_condmask_signal(m, 0x1);
  auto end = Clock::now() + std::chrono::milliseconds(200);
  while (Clock::now() < end) EXPECT_EQ(result.load(), -1) << "one bit of two is not enough";
  vos_os_condmask_signal(m, 0x2);
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(seen, 0x3u);
  // A completed wait takes its bits out of the mask, so a later wait needs fresh signals.
  EXPECT_EQ(m->mask, 0u);
  EXPECT_EQ(vos_os_condmask_wait(m, 2, 0x4, &seen), 0);
  // Despite its name, the call leaves bit 0x4 present: the wait that timed out with 0 before it
  // succeeds with 1 after it.
  vos_os_condmask_reset(m, 0x4);
  EXPECT_EQ(vos_os_condmask_wait(m, 2, 0x4, &seen), 1);
  vos_os_condmask_kill(&m);
  EXPECT_EQ(m, nullptr);
}

TEST_F(VosCond, KillingAMaskWakesItsWaiterWhichReleasesIt) {
  vos_condmask_t* m = vos_os_condmask_create("m");
  // The kill sets m to null, so the waiter works from its own copy of the pointer.
  vos_condmask_t* handle = m;
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = vos_os_condmask_wait(handle, 0, 0x1, nullptr); });
  auto end = Clock::now() + kDeadline;
  // The kill should find the waiter already inside its wait, since waking it is what this test is
  // about.
  for (;;) {
    pthread_mutex_lock(&m->mutex);
    bool waiting = m->waiting;
    pthread_mutex_unlock(&m->mutex);
    if (waiting || Clock::now() > end) break;
    vos_os_wait_delay(1);
  }
  // From here on the object must not be touched by this thread, since the woken waiter releases
  // it.
  vos_os_condmask_kill(&m);
  EXPECT_EQ(m, nullptr);
  waiter.join();
  // 2 marks a killed mask, distinct from 1 for bits received and 0 for a time-out.
  EXPECT_EQ(result.load(), 2);
}

}  // namespace

// Registered before main, so the environment surrounds the whole run; googletest deletes it.
static testing::Environment* const counters_env =
    testing::AddGlobalTestEnvironment(new CountersBackToZero());
