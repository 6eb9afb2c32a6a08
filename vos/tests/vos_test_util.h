// Small helpers shared by the vos tests: a vos thread that runs a test body, and waits for
// process-wide counters with a generous deadline.
#pragma once

#include "vos_mem.h"
#include "vos_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

namespace vostest {

constexpr auto kDeadline = std::chrono::seconds(30);

// Runs body(self) on a new vos thread; finished() is ready when the body has returned.
class Runner {
 public:
  explicit Runner(std::function<void(vos_thread_t*)> body) : body_(std::move(body)) {
    done_ = finished_.get_future();
    handle_ = vos_os_create_thread(&Runner::entry, 0, "test", this);
  }
  vos_thread_t* handle() const { return handle_; }
  bool finished() { return finished_within(kDeadline); }
  template <class D>
  bool finished_within(D d) {
    return done_.wait_for(d) == std::future_status::ready;
  }

 private:
  static uint32_t entry(vos_thread_t* self, void* arg) {
    auto* r = static_cast<Runner*>(arg);
    r->body_(self);
    r->finished_.set_value();
    return 0;
  }
  std::function<void(vos_thread_t*)> body_;
  std::promise<void> finished_;
  std::future<void> done_;
  vos_thread_t* handle_ = nullptr;
};

// Waits until the live vos threads are back to count (the record is freed after the body).
inline bool threads_back_to(uint32_t count) {
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (vos_os_nb_thread() != count) {
    if (std::chrono::steady_clock::now() > end) return false;
    vos_os_wait_delay(1);
  }
  return true;
}

// At the end of a test program: every counted block released, only the main thread left.
// extra_blocks and extra_bytes allow for blocks that live as long as the process.
class CountersBackToZero : public testing::Environment {
 public:
  CountersBackToZero(uint32_t extra_blocks = 0, uint32_t extra_bytes = 0)
      : blocks_(extra_blocks), bytes_(extra_bytes) {}
  void TearDown() override {
    EXPECT_TRUE(threads_back_to(1)) << vos_os_nb_thread() << " threads left";
    EXPECT_EQ(vos_os_nb_pool(), blocks_);
    EXPECT_EQ(vos_os_curmem(), bytes_);
  }

 private:
  uint32_t blocks_, bytes_;
};

inline void* message(uint8_t code) {
  uint8_t* m = nullptr;
  vos_os_malloc(&m, 4);
  if (m) m[0] = code;
  return m;
}

inline uint8_t code_of(void* m) { return *static_cast<uint8_t*>(m); }

}  // namespace vostest
