/*
 * Builds a mailbox into each thread: create() allocates the record with its queue and lock, and
 * thread_entry runs the caller's function and then frees it all. post() queues a word and signals
 * the condition; take() removes the oldest word for the waiting calls. The record's mutex is both
 * the queue lock and the start gate that holds a new thread until create() has finished with the
 * record.
 */
#include "vos_thread.h"

#include "vos_mem.h"
#include "vos_trace.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/select.h>

#define VOS_TRACE_MODULE "src/vos_os"

namespace {

// Raised and lowered by thread_entry on the new thread itself, so a failed create() leaves it
// unchanged.
std::atomic<uint32_t> g_nb_thread{1};

// Both callers pass less than one second of nanoseconds, so a single carry is enough: 0.7 s on the
// clock plus 500000000 ns gives 1200000000, which becomes one more second and 200000000 ns.
timespec deadline_after(uint32_t seconds, long nanoseconds) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += seconds;
  t.tv_nsec += nanoseconds;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

void* thread_entry(void* arg) {
  auto* th = static_cast<vos_thread_t*>(arg);
  g_nb_thread.fetch_add(1);
  // Holds the thread until its creator has finished with the record.
  pthread_mutex_lock(&th->mutex);
  // Released before the entry runs, because the entry's own waits and every post() need this
  // mutex.
  pthread_mutex_unlock(&th->mutex);
  th->entry(th, th->argument);
  VOS_INFO("End of thread=%p", static_cast<void*>(th));
  // Messages posted while the entry was returning are released with the queue.
  pthread_mutex_lock(&th->mutex);
  // Done under the mutex so that a post() in progress finishes before its queue goes.
  vos_queueDestroy(&th->queue);
  pthread_mutex_unlock(&th->mutex);
  pthread_mutex_destroy(&th->mutex);
  pthread_cond_destroy(&th->condition);
  vos_os_free(&th);
  g_nb_thread.fetch_sub(1);
  return nullptr;
}

vos_thread_t* create(vos_thread_entry_t entry, const char* name, void* argument,
                     size_t stack_size, bool set_stack) {
  vos_thread_t* th = nullptr;
  if (!entry || !vos_os_calloc(&th, sizeof *th)) return nullptr;
  th->queue = vos_queueCreate(0, nullptr);
  if (!th->queue) {
    vos_os_free(&th);
    return nullptr;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Detached because nobody joins: the thread frees its own record when the entry returns.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (set_stack) {
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    // A refused size is logged and the thread is still created, with the default stack.
    if (rc != 0)
      VOS_ERROR("Can't set stack size=%d errno=%d errstr:%s", static_cast<int>(stack_size), rc,
                strerror(rc));
  }
  size_t effective = 0;
  pthread_attr_getstacksize(&attr, &effective);
  pthread_condattr_t cattr;
  pthread_condattr_init(&cattr);
  // Must be the clock that deadline_after reads; the default real-time clock would find those
  // deadlines long past and end timed waits at once.
  pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
  pthread_mutex_init(&th->mutex, nullptr);
  pthread_cond_init(&th->condition, &cattr);
  pthread_condattr_destroy(&cattr);
  th->entry = entry;
  th->argument = argument;
  th->quota = 0;

  // Held across pthread_create: otherwise a short entry could return and free th while this
  // function still uses it.
  pthread_mutex_lock(&th->mutex);
  int rc = pthread_create(&th->thread_id, &attr, thread_entry, th);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    printf("Can't create thread %d, %s\n", rc, strerror(rc));
    // No thread was started, so the record is taken apart here, with the mutex unlocked before it
    // is destroyed.
    pthread_mutex_unlock(&th->mutex);
    pthread_cond_destroy(&th->condition);
    pthread_mutex_destroy(&th->mutex);
    vos_queueDestroy(&th->queue);
    vos_os_free(&th);
    return nullptr;
  }
  VOS_INFO("Thread \"%s\" created, id=%p, stack_size=%ld min_stack_size=%d", name ? name : "",
           static_cast<void*>(th), static_cast<long>(effective),
           static_cast<int>(VOS_MIN_STACK_SIZE));
  // Opens the gate. From here the entry may run and even end, so th is returned without being read
  // again.
  pthread_mutex_unlock(&th->mutex);
  return th;
}

int post(vos_thread_t* th, void* message, bool quota) {
  if (!th) return 0;
  pthread_mutex_lock(&th->mutex);
  // Compared under the lock, so two senders cannot both take the last place. With a quota of 5 the
  // sixth message is refused; a quota of 0 refuses them all.
  if (quota && static_cast<uint32_t>(vos_queueGetNbElem(th->queue)) >= th->quota) {
    pthread_mutex_unlock(&th->mutex);
    return 0;
  }
  if (vos_queueAddElem(th->queue, message) < 0) {
    pthread_mutex_unlock(&th->mutex);
    VOS_ERROR("Message queue of thread %p refused a message", static_cast<void*>(th));
    return 0;
  }
  // Signalled before the unlock: afterwards the receiver could take the word, end and destroy the
  // condition first.
  pthread_cond_signal(&th->condition);
  pthread_mutex_unlock(&th->mutex);
  return 1;
}

// With the mutex held: takes the oldest word when there is one.
bool take(vos_thread_t* th, void** message) {
  // A null message pointer discards the word that was taken.
  if (vos_queueGetNbElem(th->queue) == 0) return false;
  void* word = vos_queueGetAndDelElem(th->queue, 0);
  if (message) *message = word;
  return true;
}

int timed_wait(vos_thread_t* th, void** message, uint32_t seconds, long nanoseconds,
               bool unlimited) {
  pthread_mutex_lock(&th->mutex);
  if (take(th, message)) {
    pthread_mutex_unlock(&th->mutex);
    return 1;
  }
  // Computed once, before the loop, so wake-ups without a word do not lengthen the wait.
  timespec deadline = deadline_after(seconds, nanoseconds);
  for (;;) {
    int rc = unlimited ? pthread_cond_wait(&th->condition, &th->mutex)
                       : pthread_cond_timedwait(&th->condition, &th->mutex, &deadline);
    // The queue is checked before the time-out, so a word that arrives right at the deadline is
    // still delivered.
    if (take(th, message)) {
      pthread_mutex_unlock(&th->mutex);
      return 1;
    }
    if (rc == ETIMEDOUT) {
      pthread_mutex_unlock(&th->mutex);
      return 0;
    }
    VOS_ERROR("cond_timedwait:%d", rc);
  }
}

}  // namespace

vos_thread_t* vos_os_create_thread_stack(vos_thread_entry_t entry, unsigned, const char* name,
                                         void* argument, size_t stack_size) {
  return create(entry, name, argument, stack_size, true);
}

vos_thread_t* vos_os_create_thread(vos_thread_entry_t entry, unsigned, const char* name,
                                   void* argument) {
  return create(entry, name, argument, 0, false);
}

int vos_os_send_msg_to_thread(vos_thread_t* thread, void* message) {
  return post(thread, message, false);
}

int vos_os_send_msg_to_thread_with_quota(vos_thread_t* thread, void* message) {
  return post(thread, message, true);
}

void vos_os_set_thread_quota(vos_thread_t* thread, uint32_t quota) {
  if (!thread) return;
  pthread_mutex_lock(&thread->mutex);
  thread->quota = quota;
  pthread_mutex_unlock(&thread->mutex);
}

int vos_os_wait_msg_to_thread(vos_thread_t* self, void** message) {
  pthread_mutex_lock(&self->mutex);
  while (!take(self, message)) {
    pthread_cond_wait(&self->condition, &self->mutex);
    if (vos_queueGetNbElem(self->queue) == 0) VOS_ERROR("pthread_cond_wait");
  }
  pthread_mutex_unlock(&self->mutex);
  return 1;
}

int vos_os_wait_msg_to_thread_timeout(vos_thread_t* self, void** message, uint32_t ticks) {
  // 75 ticks become 1 s and 25 x 20 ms = 500000000 ns.
  return timed_wait(self, message, ticks / VOS_TICKS_PER_SECOND,
                    static_cast<long>(ticks % VOS_TICKS_PER_SECOND) * VOS_TICK_MS * 1000000L,
                    ticks == 0);
}

int vos_os_wait_msg_to_thread_timeout_ms(vos_thread_t* self, void** message, uint32_t ms) {
  return timed_wait(self, message, ms / 1000, static_cast<long>(ms % 1000) * 1000000L, ms == 0);
}

uint8_t vos_os_test_msg_to_thread(vos_thread_t* thread) {
  if (!thread) return 0;
  pthread_mutex_lock(&thread->mutex);
  auto n = static_cast<uint8_t>(vos_queueGetNbElem(thread->queue));
  pthread_mutex_unlock(&thread->mutex);
  return n;
}

uint32_t vos_os_nb_thread() { return g_nb_thread.load(); }

int vos_os_terminate_thread() { return 1; }

int vos_os_wait_delay(uint32_t ticks) {
  timeval tv{};
  tv.tv_sec = ticks / VOS_TICKS_PER_SECOND;
  tv.tv_usec = static_cast<long>(ticks % VOS_TICKS_PER_SECOND) * VOS_TICK_MS * 1000L;
  return select(0, nullptr, nullptr, nullptr, &tv) < 0 ? -1 : 0;
}
