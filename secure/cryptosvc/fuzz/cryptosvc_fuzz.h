// What the cryptosvc fuzz targets share: handles made by a counter (reproducible inputs), and a
// request run in an area between guard bytes that aborts on a write outside it or a malformed
// answer.
#pragma once

#include "am_context.h"
#include "cryptosvc_test.h"
#include "openssl_engine.h"
#include "ose_tlv.h"
#include "secure_stubs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace cryptosvc_test {

inline int counting_handles(uint8_t *buffer, size_t length)
{
    static uint64_t next;
    std::memset(buffer, 0, length);
    std::memcpy(buffer, &next, length < sizeof next ? length : sizeof next);
    ++next;
    return 0;
}

// Each input's start: counted handles and the in-memory store installed, the log of the last
// input dropped. False when the input is shorter than its header of header_size bytes.
inline bool start_input(size_t size, size_t header_size)
{
    static bool ready = am_ctx_set_id_generator(counting_handles) == 0;
    if (!ready || size < header_size)
        return false;
    am_ctx_set_store(&MemoryStore::ops());
    secure_stubs::clear_console();
    return true;
}

constexpr size_t guard = 32;

// Runs a command in an area slack bytes longer than it, between guard bytes; aborts on a write
// outside it or a malformed answer. Gives the response's parameters.
inline Response run_guarded(const Bytes &wire, size_t slack)
{
    size_t area_size = wire.size() + slack;
    std::vector<uint8_t> window(guard + area_size + guard, 0xC3);
    std::memset(window.data() + guard, 0, area_size);
    std::memcpy(window.data() + guard, wire.data(), wire.size());
    Response r;
    r.answer = ose_handle_request(window.data(), window.size(), 0, guard, area_size, 0);
    for (size_t i = 0; i < guard; ++i)
        if (window[i] != 0xC3 || window[guard + area_size + i] != 0xC3)
            abort();
    const uint8_t *resp = window.data() + guard;
    if (r.answer == 0) {
        if (std::memcmp(resp, wire.data(), 8) != 0 || ose_tlv_get_u32(resp + 8) != 0 ||
            ose_tlv_check_resp_params(resp) != 0)
            abort();
        const uint8_t *payload;
        uint32_t length;
        for (uint32_t i = 0; i < ose_tlv_get_u32(resp + 12); ++i)
            for (uint8_t type = 1; type <= 13; ++type)
                if (ose_tlv_get_param_from_resp(&payload, &length, i, type, resp) == 0)
                    r.params.emplace_back(type, Bytes(payload, payload + length));
    } else if (r.answer != 22 && r.answer != 200 && r.answer != 201) {
        abort();
    }
    return r;
}

}  // namespace cryptosvc_test
