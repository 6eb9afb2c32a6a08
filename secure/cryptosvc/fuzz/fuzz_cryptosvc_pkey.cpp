// Fuzz target of the elliptic-curve family's commands, where client encodings, sizes and labels
// meet OpenSSL. Input: byte 0 picks the operation, byte 1 the slack the client leaves behind its
// command, byte 2 which handles lead the parameters (bit 0 a context on a P-256 key, bit 1 that
// key), byte 3 the number of parameters behind them; the rest is those parameters' bytes. Checks:
// nothing written outside the area, an answer of 0 leaves a well-formed response, and once the
// contexts, keys and stored keys the command made are removed again, nothing is left registered
// and only the table of stored keys is stored.
#include "am_context.h"
#include "cryptosvc_fuzz.h"
#include "ose_pkey_pers_keys.h"
#include "ose_pub_key.h"
#include "secure_stubs.h"

using namespace cryptosvc_test;

namespace {

constexpr uint8_t EC = 0x01;
const uint8_t ops[] = {
    OSE_PKEY_INIT, OSE_PKEY_COPY, OSE_PKEY_CTRL, OSE_PKEY_PARAMGEN_INIT, OSE_PKEY_PARAMGEN, OSE_PKEY_KEYGEN_INIT,
    OSE_PKEY_KEYGEN, OSE_PKEY_SIGN_INIT, OSE_PKEY_SIGN, OSE_PKEY_VERIFY_INIT, OSE_PKEY_VERIFY,
    OSE_PKEY_SIGNCTX_INIT, OSE_PKEY_SIGNCTX, OSE_PKEY_VERIFYCTX_INIT, OSE_PKEY_VERIFYCTX, OSE_PKEY_DERIVE_INIT,
    OSE_PKEY_DERIVE, OSE_PKEY_PUB_ENCODE, OSE_PKEY_PUB_CMP, OSE_PKEY_PRIV_DECODE, OSE_PKEY_PRIV_ENCODE,
    OSE_PKEY_SIZE, OSE_PKEY_BITS, OSE_PKEY_SECURITY_BITS, OSE_PKEY_PARAM_MISSING, OSE_PKEY_PARAM_COPY,
    OSE_PKEY_PARAM_CMP, OSE_PKEY_CHECK, OSE_PKEY_PUB_CHECK, OSE_PKEY_PARAM_CHECK, OSE_PKEY_IMPORT_PUB_KEY,
    OSE_PKEY_EXPORT_PUB_KEY, OSE_PKEY_PERS_STORE_KEY, OSE_PKEY_LOAD_PERS_KEY, OSE_PKEY_DELETE_PERS_KEY,
};

// A fixed P-256 key (PKCS#8), so that an input means the same on every run.
const Bytes key_pkcs8 = hex("308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420d62b08a84839"
                            "9359cf953c0382e41225bef01f50f68cffa4b027823dd93d2c34a1440342"
                            "0004fa756799a14ee3ef67793cde03eb980ffe76168db21eb141e30c3277ff4efb0be6dad458142793"
                            "e02f819f41ad7d261928b159bc705460740a1823d1ecbf1ded");

const uint8_t digests[] = {0x01, 0x10, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35};

// A context handle a command gave: a key context, or the digest context a sign context made.
void clean_up_context(const Bytes &handle)
{
    if (run_guarded(Command(4, EC, OSE_PKEY_CLEANUP).handle(handle).wire(), 0).answer == 0)
        return;
    for (uint8_t algo : digests) // the digest family's cleanup names the context's digest
        if (run_guarded(Command(1, algo, 5).handle(handle).wire(), 0).answer == 0)
            return;
}

Bytes made_handle(const Response &r)
{
    return r.answer == 0 && !r.params.empty() ? r.params[0].second : Bytes();
}

// Every label in the table of stored keys, deleted.
void delete_stored_keys()
{
    uint8_t *table = nullptr;
    if (ose_pkey_load_pers_keys_table(&table) != 0)
        abort();
    std::vector<Bytes> labels;
    for (uint32_t i = 0; i < get32(table + 1288); ++i) {
        const char *label = reinterpret_cast<const char *>(table + 8 + 40 * i);
        labels.emplace_back(label, label + strnlen(label, 31) + 1);
    }
    free(table);
    for (const auto &l : labels)
        if (run_guarded(Command(4, EC, OSE_PKEY_DELETE_PERS_KEY).param(13, l).wire(), 0).answer != 0)
            abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!start_input(size, 4))
        return 0;
    Bytes key = made_handle(run_guarded(Command(4, EC, OSE_PKEY_PRIV_DECODE).param(9, key_pkcs8).wire(), 64));
    Bytes context = made_handle(run_guarded(Command(4, EC, OSE_PKEY_INIT).key_handle(key).wire(), 64));
    if (key.empty() || context.empty())
        abort();
    const size_t before = am_ctx_count() - 2; // the table of stored keys is set up by now

    Bytes cmd{4, EC, 0, ops[data[0] % sizeof ops]};
    put32(cmd, 0);
    Bytes body;
    uint32_t count = data[3];
    for (const auto &[bit, type, handle] : {std::tuple{1, uint8_t{1}, &context}, {2, uint8_t{10}, &key}})
        if (data[2] & bit) {
            body.push_back(type);
            put32(body, 8);
            body.insert(body.end(), handle->begin(), handle->end());
            ++count;
        }
    body.insert(body.end(), data + 4, data + size);
    put32(cmd, count);
    put32(cmd, static_cast<uint32_t>(body.size()));
    Response r = run_guarded(cmd + body, data[1]);

    // What a successful command made: contexts and keys; then the two made here, and stored keys.
    for (const auto &p : r.params) {
        if (p.second.size() == 8 && p.first == 1)
            clean_up_context(p.second);
        if (p.second.size() == 8 && p.first == 10)
            run_guarded(Command(4, EC, OSE_PKEY_FREE).key_handle(p.second).wire(), 0);
    }
    run_guarded(Command(4, EC, OSE_PKEY_CLEANUP).handle(context).wire(), 0);
    run_guarded(Command(4, EC, OSE_PKEY_FREE).key_handle(key).wire(), 0);
    delete_stored_keys();
    if (am_ctx_count() != before || MemoryStore::blocks().size() != 1)
        abort();
    return 0;
}
