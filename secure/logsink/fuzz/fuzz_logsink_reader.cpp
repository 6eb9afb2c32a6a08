// Fuzz target of logsink's reader request: the session's place and size in the window (as the
// normal world's configure gives it, or anything), and what a stand-in "logger" hands out for
// it: its pending indication, then per read the records (a 16-byte header whose 16-bit word at
// byte 8 is the text length, the text padded to 16 bytes; or raw bytes), the byte count it
// reports (the truth or anything) and what it says is still pending. Beyond the sanitizers:
// nothing outside the session data changes, and the result counts the text bytes written there,
// which a NUL ends.
#include "reader_log.h"
#include "ree.h"
#include "secure_stubs.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const uint64_t logger = 0x400;
const uint32_t window_size = 24 * 4096;

// One read's answer: records into the granted buffer.
int logger_read(FuzzedDataProvider &in, kernel_message &m)
{
    void *address;
    uint64_t size;
    uint32_t rights;
    if (!secure_stubs::granted(logger, &address, &size, &rights) || !(rights & KERNEL_GRANT_WRITE) ||
        ree_word(&m, 36) != size)
        std::abort();
    auto *buffer = static_cast<uint8_t *>(address);
    // What an earlier input's reads left there must not decide this input's outcome: an input
    // that fails must fail again on its own.
    std::memset(buffer, 0, size);
    size_t at = 0;
    int records = in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < records && in.remaining_bytes() > 0; ++i) {
        if (in.ConsumeIntegralInRange(0, 7) == 0) {
            std::vector<uint8_t> raw = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 48));
            size_t n = std::min(raw.size(), (size_t)size - at);
            if (n)
                std::memcpy(buffer + at, raw.data(), n);
            at += n;
            continue;
        }
        uint16_t length = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(0, 200)
                                           : in.ConsumeIntegral<uint16_t>();
        size_t whole = 16 + (length + 15u) / 16 * 16;
        if (whole > size - at)
            break;
        uint8_t header[16] = {};
        std::memcpy(header + 8, &length, sizeof length);
        std::memcpy(buffer + at, header, sizeof header);
        for (size_t k = 0; k < length; ++k)
            buffer[at + 16 + k] = (uint8_t)('a' + (at + k) % 26);
        at += whole;
    }
    ree_set_word(&m, 16, in.ConsumeIntegralInRange(0, 15) == 0 ? 5u : 0u);
    ree_set_word(&m, 20, in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegral<uint32_t>() : (uint32_t)at);
    ree_set_word(&m, 32, in.remaining_bytes() > 0 ? in.ConsumeIntegral<uint8_t>() : 0);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::vector<uint8_t> window(window_size);
    FuzzedDataProvider in(data, size);
    secure_stubs::clear_console();
    secure_stubs::reset_kernel();
    secure_stubs::add_process("logger", logger);
    secure_stubs::set_peer(logger, [&in](kernel_message &m) {
        if (m.type == 8) {
            ree_set_word(&m, 16, in.ConsumeIntegralInRange(0, 15) == 0 ? 5u : 0u);
            ree_set_word(&m, 20, in.ConsumeIntegral<uint8_t>());
            return 0;
        }
        if (m.type == 3)
            return logger_read(in, m);
        return 38;
    });
    ree_lib.window = window.data();
    ree_lib.size = window_size;

    kernel_message m;
    std::memset(&m, 0, sizeof m);
    uint32_t offset, length;
    if (in.ConsumeBool()) { // as reebridge gives it: whole pages inside the window
        offset = in.ConsumeIntegralInRange<uint32_t>(3, 23) * 4096;
        length = in.ConsumeIntegralInRange<uint32_t>(1, 24 - offset / 4096) * 4096;
    } else {
        offset = in.ConsumeIntegral<uint32_t>();
        length = in.ConsumeIntegral<uint32_t>();
    }
    uint32_t command = in.ConsumeIntegralInRange(0, 7) == 0 ? REE_COMMAND_NOTICE : in.ConsumeIntegral<uint32_t>();
    ree_set_word(&m, REE_W_COMMAND, command);
    ree_set_word(&m, REE_W_OFFSET, offset);
    ree_set_word(&m, REE_W_SIZE, length);
    ree_set_word64(&m, REE_W_KIND, REE_KIND_REQUEST);

    std::fill(window.begin(), window.end(), 0xEE);
    int result = reader_log_handle_request(&m, nullptr);
    if (std::getenv("FUZZ_CONSOLE")) // what the program logged, to follow an input by hand
        std::fputs(secure_stubs::console().c_str(), stderr);

    bool inside = command != REE_COMMAND_NOTICE && length > 0 && (uint64_t)offset + length <= window_size;
    // Compared whole (a loop over bytes would be most of the time spent here).
    static const std::vector<uint8_t> untouched(window_size, 0xEE);
    uint32_t first = inside ? offset : window_size, end = inside ? offset + length : window_size;
    if (std::memcmp(window.data(), untouched.data(), first) != 0 ||
        std::memcmp(window.data() + end, untouched.data(), window_size - end) != 0) {
        std::fprintf(stderr, "bytes outside the session data written\n");
        std::abort();
    }
    if (!inside) {
        if (result != 0)
            std::abort();
        return secure_stubs::end_of_input();
    }
    if (result < 0 || (uint32_t)result >= length || window[offset + (uint32_t)result] != 0) {
        std::fprintf(stderr, "result %d, session data of %u bytes\n", result, length);
        std::abort();
    }
    return secure_stubs::end_of_input();
}
