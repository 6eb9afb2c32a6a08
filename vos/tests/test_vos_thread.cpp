// vos threads: message order, tick waits, quotas, counts and release of what is left.
#include "vos_thread.h"

#include "vos_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace vostest;
using Clock = std::chrono::steady_clock;

namespace {

// Runs small bodies on vos threads and checks message order, timed waits, quotas and the counters
// of threads and memory. SetUp records the counters, and TearDown expects them back, so a thread
// or message left behind fails the test that caused it. Bodies write their results to locals
// captured by reference, which the test reads after finished() has reported the end. Promises hold
// a thread at a known point while the test looks at its queue; they must be fulfilled before the
// test waits for the end.
class VosThread : public testing::Test {
 protected:
  void SetUp() override {
    threads_ = vos_os_nb_thread();
    pool_ = vos_os_nb_pool();
    cur_ = vos_os_curmem();
  }
  void TearDown() override {
    // The thread count is awaited before memory is compared, because messages left in a queue are
    // released with their thread.
    EXPECT_TRUE(threads_back_to(threads_));
    EXPECT_EQ(vos_os_nb_pool(), pool_) << "counted blocks left behind";
    EXPECT_EQ(vos_os_curmem(), cur_);
  }
  uint32_t threads_ = 0, pool_ = 0, cur_ = 0;
};

TEST_F(VosThread, MainThreadCountsAsOne) {
  EXPECT_GE(vos_os_nb_thread(), 1u);
  // On the main thread the call returns, with 1, instead of ending the caller.
  EXPECT_EQ(vos_os_terminate_thread(), 1);
}

TEST_F(VosThread, CountGoesUpWhileAThreadRunsAndBackAfter) {
  std::promise<void> release;
  // share() gives a future that can be copied, so the body keeps its own copy.
  auto gate = release.get_future().share();
  Runner r([gate](vos_thread_t*) { gate.wait(); });
  ASSERT_NE(r.handle(), nullptr);
  // The new thread may not be counted yet when its handle is available, so the count is polled up
  // to a deadline.
  auto end = Clock::now() + kDeadline;
  while (vos_os_nb_thread() != threads_ + 1 && Clock::now() < end) vos_os_wait_delay(1);
  EXPECT_EQ(vos_os_nb_thread(), threads_ + 1);
  release.set_value();
  EXPECT_TRUE(r.finished());
}

TEST_F(VosThread, QueuedMessagesComeFirstAndInPostingOrder) {
  uint8_t first = 0, second = 0;
  // Each start value differs from the expected one, so a result that was never written fails the
  // test.
  int rc1 = 0, rc2 = 0, rc3 = 1;
  Runner r([&](vos_thread_t* self) {
    // The thread posts to itself, so both messages are queued before its first wait.
    vos_os_send_msg_to_thread(self, message(7));
    vos_os_send_msg_to_thread(self, message(8));
    void* m = nullptr;
    rc1 = vos_os_wait_msg_to_thread_timeout(self, &m, 500);
    first = code_of(m);
    vos_os_free(&m);
    rc2 = vos_os_wait_msg_to_thread(self, &m);
    second = code_of(m);
    vos_os_free(&m);
    // Cleared so that the null check after the time-out shows that the call stored nothing.
    m = nullptr;
    rc3 = vos_os_wait_msg_to_thread_timeout_ms(self, &m, 1);
    EXPECT_EQ(m, nullptr);   // nothing stored on time-out
  });
  // The end of the thread comes first; until then it may still be writing these locals.
  ASSERT_TRUE(r.finished());
  EXPECT_EQ(rc1, 1);
  EXPECT_EQ(rc2, 1);
  EXPECT_EQ(rc3, 0);
  EXPECT_EQ(first, 7);
  EXPECT_EQ(second, 8);
}

// One wait and its shortest allowed duration. A tick is 20 ms, so 51 ticks must last 1020 ms; with
// in_ms set, ticks holds milliseconds instead.
struct TickCase {
  uint32_t ticks;
  bool in_ms;
  std::chrono::milliseconds at_least;
};

TEST_F(VosThread, TimedWaitsLastAtLeastTheirTimeOut) {
  // 50 and 51 ticks, and 1001 ms, lie at or just past one second, where a wait has to carry into
  // whole seconds.
  const TickCase cases[] = {
      {1, false, std::chrono::milliseconds(20)},
      {5, false, std::chrono::milliseconds(100)},
      {50, false, std::chrono::milliseconds(1000)},
      {51, false, std::chrono::milliseconds(1020)},
      {30, true, std::chrono::milliseconds(30)},
      {1001, true, std::chrono::milliseconds(1001)},
  };
  for (const TickCase& c : cases) {
    int rc = -1;
    Clock::duration took{};
    Runner r([&](vos_thread_t* self) {
      void* m = nullptr;
      auto t0 = Clock::now();
      rc = c.in_ms ? vos_os_wait_msg_to_thread_timeout_ms(self, &m, c.ticks)
                   : vos_os_wait_msg_to_thread_timeout(self, &m, c.ticks);
      took = Clock::now() - t0;
    });
    ASSERT_TRUE(r.finished());
    EXPECT_EQ(rc, 0) << c.ticks;
    // Only the lower bound is checked, since a loaded machine may wake the thread late.
    EXPECT_GE(took, c.at_least) << c.ticks << (c.in_ms ? " ms" : " ticks");
  }
}

TEST_F(VosThread, DelayLastsAtLeastItsTicks) {
  // 0 ticks must still return 0, and 26 ticks must last at least 520 ms.
  for (uint32_t ticks : {0u, 1u, 26u}) {
    auto t0 = Clock::now();
    EXPECT_EQ(vos_os_wait_delay(ticks), 0);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(20 * ticks));
  }
}

TEST_F(VosThread, AWaitingThreadTakesAMessagePostedDuringItsWait) {
  // 0 ticks: no limit; 1500 ticks: 30 s, far beyond the 200 ms checked below.
  for (uint32_t ticks : {0u, 1500u}) {
    std::promise<void> waiting;
    int rc = 0;
    uint8_t got = 0;
    Runner r([&](vos_thread_t* self) {
      void* m = nullptr;
      // Set just before the wait, as nothing can be signalled from inside it; the 200 ms check
      // below covers the gap.
      waiting.set_value();
      rc = vos_os_wait_msg_to_thread_timeout(self, &m, ticks);
      got = code_of(m);
      vos_os_free(&m);
    });
    waiting.get_future().wait();
    EXPECT_FALSE(r.finished_within(std::chrono::milliseconds(200))) << ticks;
    // The message is posted only after the thread was seen still running, so it arrives during the
    // wait.
    EXPECT_EQ(vos_os_send_msg_to_thread(r.handle(), message(42)), 1);
    ASSERT_TRUE(r.finished());
    EXPECT_EQ(rc, 1) << ticks;
    EXPECT_EQ(got, 42) << ticks;
  }
}

TEST_F(VosThread, CountReadsModulo256AndLeftMessagesAreReleased) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  Runner r([gate](vos_thread_t*) { gate.wait(); });
  ASSERT_NE(r.handle(), nullptr);
  for (int i = 0; i < 3; ++i) vos_os_send_msg_to_thread(r.handle(), message(1));
  EXPECT_EQ(vos_os_test_msg_to_thread(r.handle()), 3);
  // 253 more messages make 256 in all, and 256 modulo 256 reads as 0. A result of 0 therefore does
  // not prove that the queue is empty.
  for (int i = 3; i < 256; ++i) vos_os_send_msg_to_thread(r.handle(), message(1));
  EXPECT_EQ(vos_os_test_msg_to_thread(r.handle()), 0);
  // The pool count shows that the messages are still held although the queue count reads 0.
  EXPECT_GE(vos_os_nb_pool(), pool_ + 256);
  release.set_value();
  ASSERT_TRUE(r.finished());
  // TearDown: the 256 queued messages went with the thread.
}

TEST_F(VosThread, QuotaRefusesWhileFullAndAcceptsAfterATake) {
  // take_one lets the thread take a message, taken reports that it has done so, and finish lets it
  // end. Without the last gate the thread could end while the test still posts to it.
  std::promise<void> take_one, taken;
  auto gate = take_one.get_future().share();
  std::promise<void> finish;
  auto end_gate = finish.get_future().share();
  Runner r([&, gate, end_gate](vos_thread_t* self) {
    gate.wait();
    void* m = nullptr;
    vos_os_wait_msg_to_thread(self, &m);
    vos_os_free(&m);
    taken.set_value();
    end_gate.wait();
  });
  vos_thread_t* th = r.handle();
  // A refused message stays with the poster, so the same pointer can be posted again once the
  // quota allows it.
  void* m = message(1);
  EXPECT_EQ(vos_os_send_msg_to_thread_with_quota(th, m), 0);   // quota 0 refuses everything
  vos_os_set_thread_quota(th, 2);
  // A null thread must be tolerated and must leave the quota of th alone.
  vos_os_set_thread_quota(nullptr, 2);
  EXPECT_EQ(vos_os_send_msg_to_thread_with_quota(th, m), 1);
  EXPECT_EQ(vos_os_send_msg_to_thread_with_quota(th, message(2)), 1);
  void* third = message(3);
  EXPECT_EQ(vos_os_send_msg_to_thread_with_quota(th, third), 0);
  take_one.set_value();
  // Posting before this point could still find both places taken.
  taken.get_future().wait();
  EXPECT_EQ(vos_os_send_msg_to_thread_with_quota(th, third), 1);
  EXPECT_EQ(vos_os_test_msg_to_thread(th), 2);
  // Two messages are still queued here; TearDown checks that they were released with the thread.
  finish.set_value();
  ASSERT_TRUE(r.finished());
}

TEST_F(VosThread, ManyPostersKeepEachOnesOrder) {
  constexpr int kPosters = 4, kEach = 2000;
  int taken = 0;
  bool in_order = true;
  Runner r([&](vos_thread_t* self) {
    // The index expected next from each poster; posters may interleave, but each one's own indexes
    // must rise by one.
    int next[kPosters] = {};
    while (taken < kPosters * kEach) {
      void* m = nullptr;
      // The limit of 1500 ticks, 30 s, turns a lost message into a low count instead of an endless
      // wait.
      if (vos_os_wait_msg_to_thread_timeout(self, &m, 1500) != 1) break;
      auto* v = static_cast<uint16_t*>(m);
      if (v[1] != next[v[0]]++) in_order = false;
      vos_os_free(&m);
      ++taken;
    }
  });
  std::vector<std::thread> posters;
  // The loop variable is copied into each thread, because it changes as soon as the next poster is
  // created.
  for (uint16_t p = 0; p < kPosters; ++p)
    posters.emplace_back([&r, p] {
      for (uint16_t i = 0; i < kEach; ++i) {
        uint16_t* m = nullptr;
        // Two 16-bit values, poster then index; the receiver frees the block after reading it.
        vos_os_malloc(&m, 2 * sizeof *m);
        m[0] = p;
        m[1] = i;
        vos_os_send_msg_to_thread(r.handle(), m);
      }
    });
  for (auto& t : posters) t.join();
  ASSERT_TRUE(r.finished());
  EXPECT_EQ(taken, kPosters * kEach);
  EXPECT_TRUE(in_order);
}

TEST_F(VosThread, StackSizeIsAppliedOrReported) {
  std::promise<void> ran;
  // The entry lambda captures nothing, so it reaches the local promise through this static
  // pointer.
  static std::promise<void>* p = nullptr;
  p = &ran;
  auto entry = [](vos_thread_t*, void*) -> uint32_t {
    p->set_value();
    return 0;
  };
  testing::internal::CaptureStdout();
  vos_thread_t* th = vos_os_create_thread_stack(entry, 6, "stacky", nullptr, 0x40000);
  ASSERT_NE(th, nullptr);
  ASSERT_EQ(ran.get_future().wait_for(kDeadline), std::future_status::ready);
  // The closing log line is printed as the thread ends, so the capture has to stay open until the
  // count is back.
  ASSERT_TRUE(threads_back_to(threads_));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Thread \"stacky\" created"), std::string::npos) << out;
  // 0x40000 is 262144, the size requested above.
  EXPECT_NE(out.find("stack_size=262144 min_stack_size=16384"), std::string::npos) << out;
  EXPECT_NE(out.find("End of thread="), std::string::npos) << out;
}

}  // namespace

// Registered during static initialization, before any test runs; googletest takes ownership of the
// object.
static testing::Environment* const counters_env =
    testing::AddGlobalTestEnvironment(new CountersBackToZero());
