// Stand-ins for what a secure program's library gets from below it, for unit tests and fuzz
// targets that run the library in-process: the logger's console (kept as text) and the kernel's
// monitor call and clock (a monitor whose random function can be made to fail). Link
// secure_test_stubs instead of secure_console and secure_kernel.
#pragma once

#include <cstdint>
#include <string>

namespace secure_stubs {

// Everything the logger wrote since the last clear.
std::string console();
void clear_console();

enum class Monitor {
    random,       // the random function answers non-zero words, the device words theirs
    kernel_error, // the call itself fails with 38
    absent,       // the monitor answers 0xFFFFFFFF, 0, 0, 0: no such function
    zero_word,    // a word of the answer is 0
};
void set_monitor(Monitor monitor);
// Monitor calls made so far.
uint64_t monitor_calls();

// The monitor's device words (function 0xBF001000, word 1 the first word index): word n reads
// device_word(n), so that a test can tell which words a caller took.
constexpr uint32_t device_words_function = 0xBF001000u;
inline uint32_t device_word(uint32_t n) { return 0xD0000000u | n * 0x01010101u; }

}  // namespace secure_stubs
