// Fuzz target of cryptosvc's request path: the input's first byte is the slack the client leaves
// behind its command, the rest the command; the area sits in a window between guard bytes. Checks
// what the normal world relies on: nothing is written outside the area, and an answer of 0
// leaves a well-formed response that echoes the command. Handles are made by a counter, so that
// inputs can name contexts made by earlier inputs.
#include "am_context.h"
#include "openssl_engine.h"
#include "ose_tlv.h"
#include "secure_stubs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int counting_handles(uint8_t *buffer, size_t length)
{
    static uint8_t next;
    std::memset(buffer, 0, length);
    buffer[0] = next++;
    return 0;
}

const size_t guard = 32;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = am_ctx_set_id_generator(counting_handles) == 0;
    if (!ready || size < 1)
        return 0;
    secure_stubs::clear_console(); // the log of one input is not kept
    size_t area_size = size - 1 + data[0];
    std::vector<uint8_t> window(guard + area_size + guard, 0xC3);
    std::memset(window.data() + guard, 0, area_size);
    std::memcpy(window.data() + guard, data + 1, size - 1);
    uint8_t command_id[8] = {};
    std::memcpy(command_id, window.data() + guard, area_size < 8 ? area_size : 8);
    int answer = ose_handle_request(window.data(), window.size(), 0, guard, area_size, 0);
    for (size_t i = 0; i < guard; ++i)
        if (window[i] != 0xC3 || window[guard + area_size + i] != 0xC3)
            abort();
    if (answer == 0) {
        const uint8_t *resp = window.data() + guard;
        if (area_size < OSE_TLV_RESP_HEADER_SIZE)
            abort();
        if (std::memcmp(resp, command_id, 8) != 0)
            abort();
        if (ose_tlv_get_u32(resp + 8) != 0 || ose_tlv_get_u32(resp + 16) > area_size - OSE_TLV_RESP_HEADER_SIZE ||
            ose_tlv_check_resp_params(resp) != 0)
            abort();
    } else if (answer != 22 && answer != 200 && answer != 201) {
        abort();
    }
    return 0;
}
