// vos threads: detached POSIX threads, each owning a queue of message words.
//
// The creator gets the thread's handle; the thread receives the same handle as the first
// argument of its entry and waits on its own queue with it. Any thread may post. The thread
// ends by returning from its entry; its record (and any message still queued, released with
// vos_os_free) goes with it, so the handle is invalid from then on.
// Waits count in ticks of 20 ms (50 per second) and run on the monotonic clock: setting the
// system date does not move a pending time-out.
#pragma once

#include "vos_queue.h"

#include <cstddef>
#include <cstdint>
#include <pthread.h>

constexpr uint32_t VOS_TICK_MS = 20;
constexpr uint32_t VOS_TICKS_PER_SECOND = 50;
constexpr long VOS_MIN_STACK_SIZE = 16384;

struct vos_thread_t;
typedef uint32_t (*vos_thread_entry_t)(vos_thread_t* self, void* argument);

struct vos_thread_t {
  vos_thread_entry_t entry;
  void* argument;
  pthread_t thread_id;
  pthread_mutex_t mutex;   // guards queue and quota
  pthread_cond_t condition;
  vos_queue_t queue;       // pending message words, oldest first
  uint32_t quota;          // limit of vos_os_send_msg_to_thread_with_quota; 0 at creation
};

// Null when the thread cannot be started. priority is not used; name only appears in the log.
vos_thread_t* vos_os_create_thread_stack(vos_thread_entry_t entry, unsigned priority,
                                         const char* name, void* argument, size_t stack_size);
vos_thread_t* vos_os_create_thread(vos_thread_entry_t entry, unsigned priority, const char* name,
                                   void* argument);

// The message word is by convention a counted block whose first byte is a message code; the
// receiver frees it with vos_os_free. 1 when queued; 0 when the queue cannot take it (full or
// memory exhausted: the sender keeps the block).
int vos_os_send_msg_to_thread(vos_thread_t* thread, void* message);
// 0 also when the queue already holds quota or more messages.
int vos_os_send_msg_to_thread_with_quota(vos_thread_t* thread, void* message);
void vos_os_set_thread_quota(vos_thread_t* thread, uint32_t quota);
// Called by the thread itself with its own handle. 1 with the oldest word stored.
int vos_os_wait_msg_to_thread(vos_thread_t* self, void** message);
// 1 with the word stored, 0 on time-out (nothing stored); a time-out of 0 waits without limit.
int vos_os_wait_msg_to_thread_timeout(vos_thread_t* self, void** message, uint32_t ticks);
int vos_os_wait_msg_to_thread_timeout_ms(vos_thread_t* self, void** message, uint32_t ms);
// Queued messages, modulo 256.
uint8_t vos_os_test_msg_to_thread(vos_thread_t* thread);
// Live vos threads plus the main thread.
uint32_t vos_os_nb_thread();
// Does nothing: threads end by returning from their entry.
int vos_os_terminate_thread();
// Sleeps ticks x 20 ms: 0, or -1 when a signal cut the sleep short.
int vos_os_wait_delay(uint32_t ticks);
