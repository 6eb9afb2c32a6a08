// The length of one second of wardend's periodic duties (scheduler tick, connect timer, power
// monitor), in milliseconds. The build sets it: 1000 for the program; the time tests build the
// same modules a second time with a shorter second, so that an hour of silence passes in
// seconds without any switch in the code.
#pragma once

#include <cstdint>
#include <ctime>

constexpr uint32_t APP_SECOND_MS = WARDEND_SECOND_MS;

// Sleeps seconds of the duties' clock.
inline void app_clock_sleep(uint32_t seconds) {
  uint64_t ms = uint64_t{seconds} * APP_SECOND_MS;
  struct timespec t {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}
