#include "secure_stubs.h"

#include "kernel.h"
#include "log.h"

#include <random>

namespace {
std::string console_text;
secure_stubs::Monitor monitor_mode = secure_stubs::Monitor::random;
uint64_t calls;
std::mt19937 words(20261217);
uint64_t clock_us;
}  // namespace

namespace secure_stubs {
std::string console() { return console_text; }
void clear_console() { console_text.clear(); }
void set_monitor(Monitor monitor) { monitor_mode = monitor; }
uint64_t monitor_calls() { return calls; }
}  // namespace secure_stubs

extern "C" uint64_t log_uptime_us(void) { return 0; }
extern "C" void log_console_write(const char *bytes, size_t length) { console_text.append(bytes, length); }
extern "C" void log_console_flush(void) { console_text += '\n'; }

extern "C" int kernel_smc(const uint32_t in[8], uint32_t out[4])
{
    ++calls;
    switch (monitor_mode) {
    case secure_stubs::Monitor::kernel_error:
        return 38;
    case secure_stubs::Monitor::absent:
        out[0] = 0xFFFFFFFFu; /* and the other words 0, as the stand-in's monitor answers */
        out[1] = out[2] = out[3] = 0;
        return 0;
    case secure_stubs::Monitor::zero_word:
        out[0] = 1;
        out[1] = 0;
        out[2] = out[3] = 1;
        return 0;
    case secure_stubs::Monitor::random:
        break;
    }
    if (in[0] == secure_stubs::device_words_function) {
        for (uint32_t i = 0; i < 4; ++i)
            out[i] = secure_stubs::device_word(in[1] + i);
        return 0;
    }
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint32_t>(words()) | 1u;
    return 0;
}

extern "C" int kernel_uptime_us(uint64_t *uptime)
{
    *uptime = ++clock_us;
    return 0;
}
