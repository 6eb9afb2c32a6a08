/*
 * Runs a timer as a thread that waits on its mailbox with the period as time-out: a time-out means
 * the callback is due, a message means a change of state. The calls at the end find the thread
 * through the owner's slot and post it a block, which the timer thread frees after reading.
 * Starting fills the slot, and stopping empties it before the thread has ended.
 */
#include "vos_timer.h"

#include "vos_mem.h"
#include "vos_trace.h"

#define VOS_TRACE_MODULE "src/vos_util"

namespace {

// vos_os_create_thread_stack ignores its priority argument, so this value has no effect.
constexpr unsigned kTimerPriority = 6;
constexpr size_t kTimerStack = 0x40000;

// Start-up block handed to the new thread, which copies and frees it. The slot it points to must
// outlive the timer thread, which touches it once more when ending.
struct Start {
  vos_timer_msg_t settings;
  vos_thread_t** slot;
};

vos_thread_t* load(vos_thread_t** slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }

int post(vos_thread_t** slot, uint8_t code, const vos_timer_msg_t* settings) {
  vos_thread_t* th = slot ? load(slot) : nullptr;
  if (!th) return 0;
  vos_timer_msg_t* m = nullptr;
  if (!vos_os_calloc(&m, sizeof *m)) return 0;
  if (settings) *m = *settings;
  m->code = code;
  // Once queued the block belongs to the timer thread; a refused one is still ours to free.
  if (vos_os_send_msg_to_thread(th, m) != 1) {
    vos_os_free(&m);
    return 0;
  }
  return 1;
}

uint32_t timer_thread(vos_thread_t* self, void* argument) {
  auto* start = static_cast<Start*>(argument);
  vos_timer_msg_t s = start->settings;
  vos_thread_t** slot = start->slot;
  vos_os_free(&start);
  bool running = true;
  for (;;) {
    void* word = nullptr;
    if (running) {
      // The wait starts again after the callback returns: with 50 ticks and a callback of 200 ms,
      // calls come 1.2 s apart. A period of 0 waits without limit, so the callback is not called.
      if (vos_os_wait_msg_to_thread_timeout(self, &word, s.period) == 0) {
        if (s.callback) s.callback(s.argument);
        // A message that came in during the callback is handled before another period begins, so a
        // stop posted meanwhile takes effect at once.
        if (vos_os_test_msg_to_thread(self) == 0) {
          running = s.periodic != 0;
          continue;
        }
        vos_os_wait_msg_to_thread(self, &word);
      }
    } else {
      vos_os_wait_msg_to_thread(self, &word);
    }
    auto* m = static_cast<vos_timer_msg_t*>(word);
    if (!m) {
      VOS_ERROR("Mailbox bug\n");
      continue;
    }
    uint8_t code = m->code;
    if (code == VOS_TIMER_STOP) {
      vos_os_free(&m);
      break;
    }
    if (code == VOS_TIMER_REPROGRAM) s = *m;
    // Both begin a full new period, also when the timer was already running; time elapsed before
    // the message is forgotten.
    if (code == VOS_TIMER_RESTART || code == VOS_TIMER_REPROGRAM) {
      running = true;
    } else if (code == VOS_TIMER_SUSPEND) {
      running = false;
    } else {
      VOS_ERROR("timer rec unknown msg %d", code);
      running = false;
    }
    vos_os_free(&m);
  }
  // The stop already cleared the slot; it may hold a newer timer by now.
  vos_thread_t* mine = self;
  // The record behind self is freed after this function returns, so a newer timer's handle cannot
  // equal it and is left in place.
  __atomic_compare_exchange_n(slot, &mine, nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  return 0;
}

}  // namespace

int vos_util_start_timer(vos_thread_t** slot, uint8_t periodic, uint32_t period,
                         vos_timer_callback_t callback, void* argument) {
  if (!slot || load(slot)) {
    VOS_DEBUG("vos_util_start_timer refused");
    return 0;
  }
  Start* start = nullptr;
  if (!vos_os_calloc(&start, sizeof *start)) return 0;
  start->settings = vos_timer_msg_t{0, periodic, period, callback, argument};
  start->slot = slot;
  vos_thread_t* th =
      vos_os_create_thread_stack(timer_thread, kTimerPriority, "timer", start, kTimerStack);
  if (!th) {
    // The thread never ran, so the start-up block was not taken over.
    vos_os_free(&start);
    return 0;
  }
  __atomic_store_n(slot, th, __ATOMIC_RELEASE);
  return 1;
}

// The slot is cleared here, before the stop is posted: the handle is never used after the
// timer thread may have ended, and the owner may start a new timer in the slot at once.
int vos_util_stop_timer(vos_thread_t** slot) {
  if (!slot || !load(slot)) {
    VOS_DEBUG("vos_util_stop_timer already stopped");
    return 0;
  }
  vos_timer_msg_t* m = nullptr;
  // Allocated before the slot is touched, so running out of memory leaves the timer running and
  // reachable.
  if (!vos_os_calloc(&m, sizeof *m)) {
    VOS_ERROR("Memory overflow");
    return 0;
  }
  m->code = VOS_TIMER_STOP;
  vos_thread_t* th = __atomic_exchange_n(slot, nullptr, __ATOMIC_ACQ_REL);
  // A result of 1 means the stop is queued: a callback may still be in progress, so its argument
  // must stay valid until it returns.
  if (th && vos_os_send_msg_to_thread(th, m) == 1) return 1;
  // The refused stop leaves the thread running, so its handle goes back for a later attempt.
  if (th) __atomic_store_n(slot, th, __ATOMIC_RELEASE);
  vos_os_free(&m);
  VOS_DEBUG("vos_util_stop_timer already stopped");
  return 0;
}

int vos_util_suspend_timer(vos_thread_t** slot) {
  if (post(slot, VOS_TIMER_SUSPEND, nullptr)) return 1;
  VOS_DEBUG("vos_util_suspend_timer is not started");
  return 0;
}

int vos_util_restart_timer(vos_thread_t** slot) {
  if (post(slot, VOS_TIMER_RESTART, nullptr)) return 1;
  VOS_DEBUG("vos_util_restart_timer is not started");
  return 0;
}

int vos_util_start_timer_re_prog(vos_thread_t** slot, uint8_t periodic, uint32_t period,
                                 vos_timer_callback_t callback, void* argument) {
  vos_timer_msg_t settings{VOS_TIMER_REPROGRAM, periodic, period, callback, argument};
  if (post(slot, VOS_TIMER_REPROGRAM, &settings)) return 1;
  VOS_DEBUG("vos_util_restart_timer is not started");
  return 0;
}
