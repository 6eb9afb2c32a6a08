// Fuzz target of launcher's parameter block: the block the normal world writes into its session
// (magic, string-area length, string count, the strings with "--quota" pairs), at any place and
// size of the window the request names. The program folder is a folder made here holding one
// program, "/tmp/fuzz_launcher_programs/prog"; the fork is answered by a stand-in process manager
// (as the parent, or failing), so nothing is ever started. Beyond the sanitizers: a session
// notice writes nothing, and any other request whose block lies in the window gets its result
// written big-endian over the magic.
#include "launcher_request.h"
#include "ree.h"
#include "secure_stubs.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace {

const char programs[] = "/tmp/fuzz_launcher_programs";
const uint32_t window_size = 16 * 4096;

void make_programs()
{
    (void)mkdir(programs, 0700);
    std::string program = std::string(programs) + "/prog";
    if (FILE *f = std::fopen(program.c_str(), "w"))
        std::fclose(f);
    launcher_request_set_programs(programs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = (make_programs(), true);
    (void)once;
    static std::vector<uint8_t> window(window_size);
    FuzzedDataProvider in(data, size);
    secure_stubs::clear_console();
    secure_stubs::reset_kernel();
    int fork_status = in.ConsumeBool() ? 0 : 11;
    secure_stubs::set_peer(KERNEL_PM_ENDPOINT, [fork_status](kernel_message &m) {
        std::memset(&m, 0, sizeof m);
        std::memcpy(&m.type, &fork_status, sizeof fork_status);
        ree_set_word64(&m, KERNEL_PM_CHILD_WORD, 0x300); /* the parent's view */
        return 0;
    });
    ree_lib.window = window.data();
    ree_lib.size = window_size;

    kernel_message m;
    std::memset(&m, 0, sizeof m);
    uint32_t offset, length;
    if (in.ConsumeBool()) { // as reebridge gives it: whole pages inside the window
        offset = in.ConsumeIntegralInRange<uint32_t>(3, 15) * 4096;
        length = in.ConsumeIntegralInRange<uint32_t>(1, 16 - offset / 4096) * 4096;
    } else {
        offset = in.ConsumeIntegral<uint32_t>();
        length = in.ConsumeIntegral<uint32_t>();
    }
    uint32_t command = in.ConsumeBool() ? REE_COMMAND_NOTICE : in.ConsumeIntegral<uint32_t>();
    ree_set_word(&m, REE_W_COMMAND, command);
    ree_set_word(&m, REE_W_OFFSET, offset);
    ree_set_word(&m, REE_W_SIZE, length);
    ree_set_word64(&m, REE_W_KIND, REE_KIND_REQUEST);

    std::fill(window.begin(), window.end(), 0xEE);
    std::vector<uint8_t> block = in.ConsumeRemainingBytes<uint8_t>();
    bool inside = (uint64_t)offset + length <= window_size;
    if (inside && !block.empty())
        std::memcpy(window.data() + offset, block.data(), block.size() < length ? block.size() : length);
    std::vector<uint8_t> before = window;

    int status = handle_ree_message(&m, nullptr);
    if (std::getenv("FUZZ_CONSOLE")) // what launcher logged, to follow an input by hand
        std::fputs(secure_stubs::console().c_str(), stderr);
    if (command == REE_COMMAND_NOTICE) {
        if (status != 0 || window != before)
            std::abort();
    } else if (inside && length >= 12 && secure_stubs::be32(window.data() + offset) != (uint32_t)status) {
        std::fprintf(stderr, "result %d, written %#x\n", status, secure_stubs::be32(window.data() + offset));
        std::abort();
    }
    return secure_stubs::end_of_input();
}
