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
    random,       // the random function answers non-zero words
    kernel_error, // the call itself fails with 38
    absent,       // the monitor answers 0xFFFFFFFF: no such function
    zero_word,    // a word of the answer is 0
};
void set_monitor(Monitor monitor);
// Random-function calls made so far.
uint64_t monitor_calls();

}  // namespace secure_stubs
