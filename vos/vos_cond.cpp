/*
 * Offers two kinds of wait on a mutex and a condition variable: one for a plain wake-up, one for a
 * set of bits that must all be present. The waiter sets a waiting flag under the mutex and the
 * other side reads it under the same mutex. Bits signalled early are kept for a later wait,
 * whereas an early plain wake-up is dropped. Waiting is a flag, not a count, so an object serves
 * one waiter at a time.
 */
#include "vos_cond.h"

#include "vos_mem.h"
#include "vos_thread.h"

#include <cerrno>
#include <ctime>

namespace {

void init_pair(pthread_mutex_t* m, pthread_cond_t* c) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must be the clock that deadline() reads, or the timed waits would end at the wrong moment.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_mutex_init(m, nullptr);
  pthread_cond_init(c, &attr);
  pthread_condattr_destroy(&attr);
}

timespec deadline(uint32_t ticks) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ticks / VOS_TICKS_PER_SECOND;
  t.tv_nsec += static_cast<long>(ticks % VOS_TICKS_PER_SECOND) * VOS_TICK_MS * 1000000L;
  // pthread_cond_timedwait rejects a nanosecond part of a full second or more, so the excess is
  // carried over.
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// Waits once; ETIMEDOUT only when a limited wait has reached its deadline.
int wait_once(pthread_cond_t* c, pthread_mutex_t* m, uint32_t ticks, const timespec& end) {
  // Zero ticks means no time limit, and end is then ignored.
  return ticks == 0 ? pthread_cond_wait(c, m) : pthread_cond_timedwait(c, m, &end);
}

void release_mask(vos_condmask_t* m) {
  pthread_mutex_destroy(&m->mutex);
  pthread_cond_destroy(&m->condition);
  vos_os_free(&m);
}

}  // namespace

vos_cond_t* vos_os_cond_create(const char* name) {
  if (!name) return nullptr;
  vos_cond_t* c = nullptr;
  if (!vos_os_calloc(&c, sizeof *c)) return nullptr;
  init_pair(&c->mutex, &c->condition);
  return c;
}

int vos_os_cond_lock(vos_cond_t* c, uint32_t ticks) {
  if (!c) return 1;
  timespec end = deadline(ticks);
  pthread_mutex_lock(&c->mutex);
  c->waiting = 1;
  c->signalled = 0;
  int rc = 0;
  while (!c->signalled && rc != ETIMEDOUT) rc = wait_once(&c->condition, &c->mutex, ticks, end);
  // The flag decides, not rc, so a signal that arrives just as the time runs out still counts.
  int result = c->signalled ? 1 : 0;
  c->waiting = 0;
  c->signalled = 0;
  pthread_mutex_unlock(&c->mutex);
  return result;
}

void vos_os_cond_unlock(vos_cond_t* c) {
  if (!c) return;
  pthread_mutex_lock(&c->mutex);
  if (c->waiting) {
    c->signalled = 1;
    pthread_cond_signal(&c->condition);
  }
  pthread_mutex_unlock(&c->mutex);
}

void vos_os_cond_kill(vos_cond_t** c) {
  if (!c || !*c) return;
  pthread_mutex_destroy(&(*c)->mutex);
  pthread_cond_destroy(&(*c)->condition);
  vos_os_free(c);
}

vos_condmask_t* vos_os_condmask_create(const char* name) {
  if (!name) return nullptr;
  vos_condmask_t* m = nullptr;
  if (!vos_os_calloc(&m, sizeof *m)) return nullptr;
  init_pair(&m->mutex, &m->condition);
  return m;
}

int vos_os_condmask_wait(vos_condmask_t* m, uint32_t ticks, uint32_t wanted, uint32_t* seen) {
  if (!m) return 1;
  timespec end = deadline(ticks);
  pthread_mutex_lock(&m->mutex);
  m->waiting = 1;
  int rc = 0;
  // With wanted 0x3, a signal of 0x1 wakes the waiter but the loop goes on until 0x2 has come too.
  while ((m->mask & wanted) != wanted && !m->kill_pending && rc != ETIMEDOUT)
    rc = wait_once(&m->condition, &m->mutex, ticks, end);
  m->waiting = 0;
  if (m->kill_pending) {
    pthread_mutex_unlock(&m->mutex);
    release_mask(m);
    // After a 2 the object is freed and the caller must not use it again.
    return 2;
  }
  if ((m->mask & wanted) != wanted) {
    pthread_mutex_unlock(&m->mutex);
    return 0;
  }
  if (seen) *seen = m->mask;
  // Clears the bits outside wanted as well, so seen is the caller's only sight of them.
  m->mask = 0;
  pthread_mutex_unlock(&m->mutex);
  return 1;
}

void vos_os_condmask_signal(vos_condmask_t* m, uint32_t bits) {
  if (!m) return;
  pthread_mutex_lock(&m->mutex);
  uint32_t before = m->mask;
  m->mask |= bits;
  if (m->mask != before && m->waiting) pthread_cond_signal(&m->condition);
  pthread_mutex_unlock(&m->mutex);
}

void vos_os_condmask_reset(vos_condmask_t* m, uint32_t value) {
  if (!m) return;
  pthread_mutex_lock(&m->mutex);
  if (!m->waiting) m->mask = value;
  pthread_mutex_unlock(&m->mutex);
}

void vos_os_condmask_kill(vos_condmask_t** slot) {
  if (!slot || !*slot) return;
  vos_condmask_t* m = *slot;
  *slot = nullptr;
  pthread_mutex_lock(&m->mutex);
  // A waiter still needs the mutex, so it is woken to free the object itself. Without one, the
  // killer frees it.
  if (m->waiting) {
    ++m->kill_pending;
    pthread_cond_signal(&m->condition);
    pthread_mutex_unlock(&m->mutex);
    return;
  }
  pthread_mutex_unlock(&m->mutex);
  release_mask(m);
}
