// Counted memory, nullable mutexes and growable buffers.
#include "vos_mem.h"

#include "vos_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Checks that the memory counters move by exactly the bytes and blocks requested and come back
// after the frees. A Counters object records the current values when it is constructed, and the
// tests compare against it instead of against zero, because the process may already hold counted
// memory. The mutex and growable buffer tests use the same snapshot to show that kill and close
// give everything back.
struct Counters {
  uint32_t pool = vos_os_nb_pool();
  uint32_t cur = vos_os_curmem();
};

TEST(VosMem, ZeroBytesLeaveTheSlotNullAndCountNothing) {
  Counters before;
  // The slot starts out non-null to show that a request for 0 bytes still writes it.
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(vos_os_malloc(&p, 0), nullptr);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(vos_os_nb_pool(), before.pool);
  EXPECT_EQ(vos_os_curmem(), before.cur);
}

TEST(VosMem, CountersFollowAllocationsAndFrees) {
  Counters before;
  char* a = nullptr;
  char* b = nullptr;
  ASSERT_NE(vos_os_malloc(&a, 10), nullptr);
  ASSERT_NE(vos_os_calloc(&b, 20), nullptr);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(b[i], 0);
  EXPECT_EQ(vos_os_curmem(), before.cur + 30);
  // The maximum is a peak for the whole process, so an earlier test may have pushed it higher; it
  // also stays up after the frees below.
  EXPECT_GE(vos_os_maxmem(), before.cur + 30);
  EXPECT_EQ(vos_os_nb_pool(), before.pool + 2);
  vos_os_free(&b);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(vos_os_curmem(), before.cur + 10);
  EXPECT_GE(vos_os_maxmem(), before.cur + 30);
  EXPECT_EQ(vos_os_nb_pool(), before.pool + 1);
  vos_os_free(&a);
  vos_os_free(&a);   // already null: nothing
  vos_os_free(static_cast<void**>(nullptr));
  EXPECT_EQ(vos_os_nb_pool(), before.pool);
  EXPECT_EQ(vos_os_curmem(), before.cur);
}

TEST(VosMem, EveryBlockIsAlignedForAnyType) {
  for (size_t size : {1u, 3u, 7u, 16u, 33u}) {
    void* p = nullptr;
    ASSERT_NE(vos_os_malloc(&p, size), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << size;
    auto* d = static_cast<long double*>(p);
    // Only blocks large enough for a long double are written: sizes 16 and 33 where that type
    // takes 16 bytes.
    if (size >= sizeof(long double)) *d = 1.5L;
    vos_os_free(&p);
  }
}

TEST(VosMem, NullMutexIsANoOpAndARealOneLocks) {
  vos_os_mutex_lock(nullptr);
  EXPECT_EQ(vos_os_mutex_unlock(nullptr), 0);
  Counters before;
  vos_mutex_t m = vos_os_mutex_create("t");
  ASSERT_NE(m, nullptr);
  vos_os_mutex_lock(m);
  // The lock is already held by this very thread; EBUSY shows that the lock took effect and that
  // the mutex is not recursive.
  EXPECT_EQ(pthread_mutex_trylock(m), EBUSY);
  EXPECT_EQ(vos_os_mutex_unlock(m), 0);
  vos_os_mutex_kill(&m);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(vos_os_nb_pool(), before.pool);
}

TEST(VosMem, InitReturnsTheMemMutex) {
  vos_mutex_t m = vos_os_init();
  EXPECT_NE(m, nullptr);
  // A second call returns the existing mutex, so calling init again is harmless to the counters.
  EXPECT_EQ(vos_os_init(), m);
}

TEST(VosMem, PrintMemWritesOneLine) {
  // The process id keeps test runs going on at the same time from sharing the report.
  std::string path = testing::TempDir() + "/vos_mem_report." + std::to_string(getpid());
  EXPECT_EQ(vos_os_print_mem(path.c_str()), 0);
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  EXPECT_EQ(line.rfind("Nbpools=", 0), 0u) << line;
  EXPECT_NE(line.find("(most recent first):"), std::string::npos);
  unlink(path.c_str());
  EXPECT_EQ(vos_os_print_mem("/nonexistent-dir/x"), -1);
}

TEST(VosMemBuffer, GrowsByDoublingAndHandsItsDataOver) {
  Counters before;
  vos_mem* m = nullptr;
  ASSERT_EQ(vos_mem_open(&m, 4), 1);
  EXPECT_EQ(m->capacity, 4u);
  ASSERT_EQ(vos_mem_write(m, "abcde", 5), 1);
  // Capacity doubles until the data fits: 5 bytes need 8 instead of 4, then 25 bytes need 16 and
  // finally 32, which leaves 7 free.
  EXPECT_EQ(m->capacity, 8u);
  std::string twenty(20, 'x');
  ASSERT_EQ(vos_mem_write(m, twenty.data(), 20), 1);
  EXPECT_EQ(m->capacity, 32u);
  EXPECT_EQ(m->capacity - m->free_bytes, 25u);
  uint8_t* data = nullptr;
  uint32_t len = 0;
  // The data block now belongs to the caller, who frees it with vos_os_free. The emptied record
  // still exists and needs its own close.
  ASSERT_EQ(vos_mem_extract_buf(m, &data, &len), 1);
  EXPECT_EQ(len, 25u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 5), "abcde");
  EXPECT_EQ(m->capacity, 0u);
  EXPECT_EQ(m->free_bytes, 0u);
  EXPECT_EQ(m->data, nullptr);
  // An extracted record takes no more writes (doubling a capacity of 0 would never end).
  EXPECT_EQ(vos_mem_write(m, "a", 1), -1);
  vos_os_free(&data);
  EXPECT_EQ(vos_mem_close(&m), 1);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(vos_mem_close(&m), -1);
  EXPECT_EQ(vos_os_nb_pool(), before.pool);
  EXPECT_EQ(vos_os_curmem(), before.cur);
}

TEST(VosMemBuffer, RefusesBadArguments) {
  vos_mem* m = nullptr;
  EXPECT_EQ(vos_mem_open(nullptr, 4), -1);
  EXPECT_EQ(vos_mem_open(&m, 0), -1);
  ASSERT_EQ(vos_mem_open(&m, 7), 1);
  // With no place to put the result, the call must leave the record as it was: the 7 bytes written
  // below still fit.
  vos_mem_extract_buf(m, nullptr, nullptr);
  uint8_t* data = nullptr;
  uint32_t len = 9;
  EXPECT_EQ(vos_mem_write(nullptr, "a", 1), -1);
  EXPECT_EQ(vos_mem_write(m, nullptr, 1), -1);
  EXPECT_EQ(vos_mem_write(m, "a", 0), -1);
  ASSERT_EQ(vos_mem_write(m, "1234567", 7), 1);
  // Filling the buffer exactly does not make it grow; only a write beyond the free space does.
  EXPECT_EQ(m->free_bytes, 0u);
  ASSERT_EQ(vos_mem_extract_buf(m, &data, &len), 1);
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), len), "1234567");
  vos_os_free(&data);
  vos_mem_close(&m);
}

}  // namespace

// The "mem" mutex of vos_os_init lives as long as the process.
static testing::Environment* const counters_env = testing::AddGlobalTestEnvironment(
    new vostest::CountersBackToZero(1, sizeof(pthread_mutex_t)));
