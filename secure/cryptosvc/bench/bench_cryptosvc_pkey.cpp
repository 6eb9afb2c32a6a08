// P-256 ECDSA over a SHA-256 digest: sign and verify through the frame and the public-key
// family (one request each, the command written and the response read as a client would)
// against OpenSSL's EVP calls in-process on the same key. The figure is time per operation.
#include "am_context.h"
#include "cryptosvc_test.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <benchmark/benchmark.h>

#include <cstdlib>

using namespace cryptosvc_test;

namespace {

const Bytes digest = hex("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");

Response must(const Command &c)
{
    Response r = run(c);
    if (r.status != 0)
        std::abort();
    return r;
}

// One P-256 key made by OpenSSL, in the service as well (PKCS#8), with a context each for
// signing and verifying; and the same key's EVP contexts.
struct Fixture {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    Bytes handle, sign_ctx, verify_ctx;
    EVP_PKEY_CTX *evp_sign = EVP_PKEY_CTX_new(key, nullptr), *evp_verify = EVP_PKEY_CTX_new(key, nullptr);
    Bytes signature;
    uint32_t max_size = 0; // asked once, as a client that keeps the key would

    Fixture()
    {
        am_ctx_set_id_generator(ose_asset_id_gen);
        am_ctx_set_store(&MemoryStore::ops()); // the family's first command sets up its key table
        PKCS8_PRIV_KEY_INFO *info = EVP_PKEY2PKCS8(key);
        Bytes der(i2d_PKCS8_PRIV_KEY_INFO(info, nullptr));
        uint8_t *at = der.data();
        i2d_PKCS8_PRIV_KEY_INFO(info, &at);
        PKCS8_PRIV_KEY_INFO_free(info);
        handle = must(Command(4, 1, 36).param(9, der)).handle();
        sign_ctx = must(Command(4, 1, 1).key_handle(handle)).handle();
        verify_ctx = must(Command(4, 1, 1).key_handle(handle)).handle();
        must(Command(4, 1, 16).handle(sign_ctx));
        must(Command(4, 1, 18).handle(verify_ctx));
        EVP_PKEY_sign_init(evp_sign);
        EVP_PKEY_verify_init(evp_verify);
        max_size = get32(must(Command(4, 1, 17).handle(sign_ctx)).payload(0).data());
        signature = sign();
    }
    Bytes sign() const
    {
        return must(Command(4, 1, 17).handle(sign_ctx).size(max_size).data(digest)).payload(0);
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

void BM_ServiceSign(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        Bytes sig = f.sign();
        benchmark::DoNotOptimize(sig.data());
    }
}

void BM_ServiceVerify(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        Response r = must(Command(4, 1, 19).handle(f.verify_ctx).param(12, f.signature).data(digest));
        if (r.integer(0) != 1)
            state.SkipWithError("the service refused its own signature");
    }
}

void BM_OpenSSLSign(benchmark::State &state)
{
    Fixture &f = fixture();
    uint8_t sig[80];
    for (auto _ : state) {
        size_t n = sizeof sig;
        EVP_PKEY_sign(f.evp_sign, sig, &n, digest.data(), digest.size());
        benchmark::DoNotOptimize(sig);
    }
}

void BM_OpenSSLVerify(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        if (EVP_PKEY_verify(f.evp_verify, f.signature.data(), f.signature.size(), digest.data(), digest.size()) != 1)
            state.SkipWithError("OpenSSL refused the service's signature");
    }
}

}  // namespace

BENCHMARK(BM_ServiceSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSSLSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServiceVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSSLVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
