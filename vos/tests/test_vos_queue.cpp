// Positional queues: order, unique flag, searches with marks, deletion and release.
#include "vos_queue.h"

#include "vos_mem.h"
#include "vos_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Exercises a queue of untyped pointers through a fixture that holds one queue per test. Each test
// gets its queue from make(), which keeps the handle in q_, so TearDown can destroy it and compare
// the count of pool blocks with the one SetUp took. Tests that queue literals or local arrays use
// kNoRelease, whose callback does nothing, because such texts must not be freed. The two tests
// that pass null ops queue counted blocks and rely on the queue's own release.
const vos_queue_ops_t kNoRelease{nullptr, [](void**) {}};

class VosQueue : public testing::Test {
 protected:
  void SetUp() override { pool_ = vos_os_nb_pool(); }
  void TearDown() override {
    // The queue goes first, since its own blocks and those it still holds are part of the count
    // compared below.
    vos_queueDestroy(&q_);
    EXPECT_EQ(q_, nullptr);
    EXPECT_EQ(vos_os_nb_pool(), pool_) << "counted blocks left behind";
  }
  // Call it once per test: a second call would overwrite q_ and the first queue would never be
  // destroyed.
  vos_queue_t make(uint16_t flags, const vos_queue_ops_t* ops = &kNoRelease) {
    q_ = vos_queueCreate(flags, ops);
    return q_;
  }
  // The cast only satisfies the void* parameter; literals may be neither written nor freed.
  static void* w(const char* s) { return const_cast<char*>(s); }
  vos_queue_t q_ = nullptr;
  uint32_t pool_ = 0;
};

TEST_F(VosQueue, TakesInAddingOrder) {
  auto q = make(0);
  EXPECT_EQ(vos_queueAddElem(q, w("A")), 0);
  EXPECT_EQ(vos_queueAddElem(q, w("B")), 1);
  EXPECT_EQ(vos_queueAddElem(q, w("C")), 2);
  EXPECT_EQ(vos_queueGetNbElem(q), 3);
  for (const char* want : {"A", "B", "C"})
    EXPECT_STREQ(static_cast<char*>(vos_queueGetAndDelElem(q, 0)), want);
  EXPECT_EQ(vos_queueGetAndDelElem(q, 0), nullptr);
}

TEST_F(VosQueue, UniqueFlagComparesTexts) {
  auto q = make(VOS_QUEUE_UNIQUE);
  // Two arrays give equal texts at different addresses, which tells comparison by text from
  // comparison by pointer.
  char x1[] = "x", x2[] = "x";
  EXPECT_EQ(vos_queueAddElem(q, x1), 0);
  // The duplicate is not stored; the call returns position 0, that of the equal element.
  EXPECT_EQ(vos_queueAddElem(q, x2), 0);
  EXPECT_EQ(vos_queueGetNbElem(q), 1);
  EXPECT_EQ(vos_queueFindPtr(q, x1), 0);
  EXPECT_EQ(vos_queueFindPtr(q, x2), -1);
}

TEST_F(VosQueue, InsertsBeforeAPositionOrAppends) {
  auto q = make(0);
  vos_queueAddElem(q, w("a"));
  vos_queueAddElem(q, w("c"));
  EXPECT_EQ(vos_queueInsertElem(q, w("b"), 1), 1);
  EXPECT_EQ(vos_queueInsertElem(q, w("d"), 3), 3);     // at the end
  // -1 does not mean that nothing was stored: "e" is in the queue, as the order read below shows.
  EXPECT_EQ(vos_queueInsertElem(q, w("e"), 9), -1);    // past the end: appended, -1
  std::string order;
  for (int16_t i = 0; i < vos_queueGetNbElem(q); ++i)
    order += static_cast<char*>(vos_queueGetElem(q, i));
  EXPECT_EQ(order, "abcde");
  // A negative position yields the first element, while 5, equal to the count, yields null.
  EXPECT_STREQ(static_cast<char*>(vos_queueGetElem(q, -4)), "a");
  EXPECT_EQ(vos_queueGetElem(q, 5), nullptr);
}

TEST_F(VosQueue, FindAllNextAndResetWalkTheEqualElements) {
  auto q = make(0);
  for (const char* s : {"a", "b", "a"}) vos_queueAddElem(q, w(s));
  // The caller owns the returned array of positions, which ends with VOS_QUEUE_END and goes back
  // through vos_os_free.
  uint16_t* all = vos_queueFindAllElem(q, "a");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all[0], 0);
  EXPECT_EQ(all[1], 2);
  EXPECT_EQ(all[2], VOS_QUEUE_END);
  vos_os_free(&all);
  // Each call resumes after the previous hit, giving 0, 2, then -1, until vos_queueResetElem
  // clears the marks for that text.
  EXPECT_EQ(vos_queueFindNextElem(q, "a"), 0);
  EXPECT_EQ(vos_queueFindNextElem(q, "a"), 2);
  EXPECT_EQ(vos_queueFindNextElem(q, "a"), -1);
  vos_queueResetElem(q, "a");
  EXPECT_EQ(vos_queueFindNextElem(q, "a"), 0);
  EXPECT_EQ(vos_queueFindElem(q, "b"), 1);
  EXPECT_STREQ(static_cast<char*>(vos_queueFindAndGetElem(q, "b")), "b");
  EXPECT_EQ(vos_queueFindElem(q, "z"), -1);
  EXPECT_EQ(vos_queueFindAndGetElem(q, "z"), nullptr);
}

TEST_F(VosQueue, FindAllGrowsPastItsFirstRoom) {
  auto q = make(0);
  for (int i = 0; i < 8; ++i) vos_queueAddElem(q, w("k"));
  uint16_t* all = vos_queueFindAllElem(q, "k");
  ASSERT_NE(all, nullptr);
  for (uint16_t i = 0; i < 8; ++i) EXPECT_EQ(all[i], i);
  EXPECT_EQ(all[8], VOS_QUEUE_END);
  vos_os_free(&all);
}

TEST_F(VosQueue, DeletionReleasesCountedWordsAndRefusesSmallOnes) {
  auto q = make(0, nullptr);
  char* block = nullptr;
  ASSERT_NE(vos_os_malloc(&block, 8), nullptr);
  strcpy(block, "blk");
  vos_queueAddElem(q, block);
  // The value 2 is no address of a block. Deleting it prints BAD POINTER instead of freeing it,
  // yet the call still succeeds.
  vos_queueAddElem(q, reinterpret_cast<void*>(2));
  EXPECT_EQ(vos_queueDelElem(q, 5), -1);
  EXPECT_EQ(vos_queueGetNbElem(q), 2);
  testing::internal::CaptureStdout();
  // The last position is deleted first, so the counted block keeps position 0.
  EXPECT_EQ(vos_queueDelElem(q, 1), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("BAD POINTER"), std::string::npos);
  EXPECT_EQ(vos_queueDelElem(q, 0), 0);   // the counted block is released
}

TEST_F(VosQueue, DestroyReleasesWhatIsLeft) {
  auto q = make(0, nullptr);
  for (int i = 0; i < 3; ++i) {
    void* b = nullptr;
    vos_os_malloc(&b, 16);
    vos_queueAddElem(q, b);
  }
  // TearDown destroys the queue and checks that every block went back.
}

}  // namespace

// The initializer runs before main, so the environment is registered before any test starts;
// googletest owns the object and deletes it.
static testing::Environment* const counters_env =
    testing::AddGlobalTestEnvironment(new vostest::CountersBackToZero());
