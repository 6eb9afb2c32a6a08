// Condition objects (one waiter, a signal that is lost when nobody waits) and condition masks
// (a waiter waits for a set of bits). Time-outs count in ticks of 20 ms, 0 meaning no limit,
// on the monotonic clock.
#pragma once

#include <cstdint>
#include <pthread.h>

struct vos_cond_t {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  uint8_t waiting;     // 1 while a thread waits in vos_os_cond_lock
  uint8_t signalled;   // a signal given to the waiter and not yet taken (spurious wake-ups)
};

struct vos_condmask_t {
  uint8_t kill_pending;
  uint8_t waiting;
  uint32_t mask;
  pthread_mutex_t mutex;
  pthread_cond_t condition;
};

vos_cond_t* vos_os_cond_create(const char* name);
// 1 when signalled, 0 on time-out; a null object returns 1 at once.
int vos_os_cond_lock(vos_cond_t* cond, uint32_t ticks);
void vos_os_cond_unlock(vos_cond_t* cond);
void vos_os_cond_kill(vos_cond_t** cond);

vos_condmask_t* vos_os_condmask_create(const char* name);
// Waits until every wanted bit is set, then stores the mask in *seen, clears it: 1.
// 0 on time-out; 2 when the mask was killed while waiting (the waiter released it).
int vos_os_condmask_wait(vos_condmask_t* mask, uint32_t ticks, uint32_t wanted, uint32_t* seen);
void vos_os_condmask_signal(vos_condmask_t* mask, uint32_t bits);
void vos_os_condmask_reset(vos_condmask_t* mask, uint32_t value);
// Clears *mask in every case: with a waiter, the waiter releases the object when it wakes.
void vos_os_condmask_kill(vos_condmask_t** mask);
