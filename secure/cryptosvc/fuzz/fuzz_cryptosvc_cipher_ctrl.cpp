// Fuzz target of the cipher family's controls (operation 9), where client sizes meet buffers the
// library writes into. Input: byte 0 picks the cipher, byte 1 bit 0 the direction, byte 2 the
// number of parameters behind the handle, byte 3 the slack the client leaves behind its command;
// the rest is those parameters' bytes. Each input gets a fresh keyed context; the control's
// command is the handle and the fuzzed parameters. Checks: nothing written outside the area, an
// answer of 0 leaves a well-formed response, and once the copies and keys the control made are
// removed again, nothing is left registered or stored.
#include "am_context.h"
#include "cryptosvc_fuzz.h"
#include "cryptosvc_test.h"
#include "ose_ciphers.h"
#include "ose_tlv.h"
#include "secure_stubs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace cryptosvc_test;

namespace {

struct Algo {
    uint8_t id;
    size_t key_length, iv_length;
};
const Algo algos[] = {{0x02, 16, 16}, {0x07, 16, 12}, {0x08, 16, 12}, {0x0A, 16, 12}, {0x0B, 16, 16},
                      {0x2B, 32, 16}, {0x0C, 16, 16}, {0x2D, 64, 16}, {0x22, 32, 16}, {0x09, 16, 16}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!start_input(size, 4))
        return 0;
    const size_t before = am_ctx_count();
    const Algo &a = algos[data[0] % (sizeof algos / sizeof algos[0])];
    Command init(2, a.id, OSE_CIPH_INIT);
    init.integer(data[1] & 1).key(Bytes(a.key_length, 0x5C)).iv(Bytes(a.iv_length, 0x36));
    Response made = run_guarded(init.wire(), 64);
    if (made.answer != 0)
        return 0; // a cipher this processor lacks
    Bytes handle = made.params.at(0).second;

    Bytes ctrl{2, a.id, 0, OSE_CIPH_CTRL};
    put32(ctrl, 0);
    put32(ctrl, 1u + data[2]);
    Bytes body{OSE_TLV_CTX_HANDLE, 8, 0, 0, 0};
    body.insert(body.end(), handle.begin(), handle.end());
    body.insert(body.end(), data + 4, data + size);
    put32(ctrl, static_cast<uint32_t>(body.size()));
    Response r = run_guarded(ctrl + body, data[3]);

    // What a successful control made: a copied context, a stored key.
    for (const auto &p : r.params) {
        if (p.first == OSE_TLV_CTX_HANDLE && p.second.size() == 8 &&
            run_guarded(Command(2, a.id, OSE_CIPH_CLEANUP).handle(p.second).wire(), 0).answer != 0)
            abort();
        if (p.first == OSE_TLV_KEY && p.second.size() == OSE_CIPH_PERSISTENT_REF_SIZE &&
            ose_ciph_is_valid_persistent_asset(p.second.data()))
            run_guarded(Command(2, a.id, OSE_CIPH_CTRL).handle(handle).integer(OSE_CIPH_CTRL_DELETE_PERSISTENT_KEY)
                            .key(p.second).wire(), 0);
    }
    if (run_guarded(Command(2, a.id, OSE_CIPH_CLEANUP).handle(handle).wire(), 0).answer != 0)
        abort();
    if (am_ctx_count() != before || !MemoryStore::blocks().empty())
        abort();
    return 0;
}
