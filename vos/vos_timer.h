// Timers, each served by a vos thread of its own ("timer", stack 0x40000).
//
// The owner keeps the timer's thread handle in a slot that is null while no timer runs.
// vos_util_stop_timer clears the slot at once and the timer thread ends after it; the slot is
// read and written atomically. The timer calls run from one owner thread. A one-shot timer calls its callback once per period
// and then waits suspended until it is restarted or re-programmed.
#pragma once

#include "vos_thread.h"

#include <cstdint>

typedef void (*vos_timer_callback_t)(void* argument);

enum : uint8_t {
  VOS_TIMER_STOP = 1,
  VOS_TIMER_RESTART = 2,
  VOS_TIMER_SUSPEND = 3,
  VOS_TIMER_REPROGRAM = 4,
};

// A timer message; the new settings are read for VOS_TIMER_REPROGRAM.
struct vos_timer_msg_t {
  uint8_t code;
  uint8_t periodic;
  uint32_t period;   // ticks
  vos_timer_callback_t callback;
  void* argument;
};

int vos_util_start_timer(vos_thread_t** slot, uint8_t periodic, uint32_t period,
                         vos_timer_callback_t callback, void* argument);
int vos_util_stop_timer(vos_thread_t** slot);
int vos_util_suspend_timer(vos_thread_t** slot);
int vos_util_restart_timer(vos_thread_t** slot);
int vos_util_start_timer_re_prog(vos_thread_t** slot, uint8_t periodic, uint32_t period,
                                 vos_timer_callback_t callback, void* argument);
