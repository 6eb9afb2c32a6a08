// SHA-256 over 64 MiB: through the frame (request checks, command copy-out and clearing, codec,
// digest family) in requests of one session area each, against OpenSSL's EVP calls in-process.
// The area sizes are those a client may choose; the figure is bytes hashed per second.
#include "am_context.h"
#include "cryptosvc_test.h"

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <cstdlib>

using namespace cryptosvc_test;

namespace {

const size_t total = 64u << 20;

const Bytes &input()
{
    static Bytes data = [] {
        Bytes d(total);
        for (size_t i = 0; i < d.size(); ++i)
            d[i] = static_cast<uint8_t>(i * 131 + (i >> 13));
        return d;
    }();
    return data;
}

void BM_ServicePath(benchmark::State &state)
{
    const size_t area = static_cast<size_t>(state.range(0));
    const size_t chunk = area - 16 - 5 - 5 - 8; // header, handle and data parameters
    am_ctx_set_id_generator(ose_asset_id_gen);
    const Bytes &data = input();
    Bytes window(area);
    Bytes digest;
    for (auto _ : state) {
        Bytes init = Command(1, 0x21, 1).wire();
        std::memcpy(window.data(), init.data(), init.size());
        if (ose_handle_request(window.data(), area, 0, 0, area, 0) != 0)
            std::abort();
        Bytes handle(window.begin() + 25, window.begin() + 33);
        // One header and handle, written once per request as a client would; the data behind.
        Command update(1, 0x21, 2);
        update.handle(handle).data({});
        Bytes head = update.wire();
        for (size_t at = 0; at < total; at += chunk) {
            size_t n = std::min(chunk, total - at);
            // data_size (bytes 12-15) and the data parameter's length (bytes 30-33).
            for (int i = 0; i < 4; ++i) {
                head[12 + i] = static_cast<uint8_t>((13 + 5 + n) >> (8 * i));
                head[30 + i] = static_cast<uint8_t>(n >> (8 * i));
            }
            std::memcpy(window.data(), head.data(), head.size());
            std::memcpy(window.data() + head.size(), data.data() + at, n);
            if (ose_handle_request(window.data(), area, 0, 0, area, 0) != 0)
                std::abort();
        }
        Bytes final_ = Command(1, 0x21, 3).handle(handle).wire();
        std::memcpy(window.data(), final_.data(), final_.size());
        if (ose_handle_request(window.data(), area, 0, 0, area, 0) != 0)
            std::abort();
        digest.assign(window.begin() + 25, window.begin() + 57);
        Bytes cleanup = Command(1, 0x21, 5).handle(handle).wire();
        std::memcpy(window.data(), cleanup.data(), cleanup.size());
        ose_handle_request(window.data(), area, 0, 0, area, 0);
    }
    Bytes expected(32);
    unsigned int n;
    EVP_Digest(data.data(), total, expected.data(), &n, EVP_sha256(), nullptr);
    if (digest != expected)
        state.SkipWithError("the service's digest differs from OpenSSL's");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void BM_OpenSSL(benchmark::State &state)
{
    const size_t chunk = static_cast<size_t>(state.range(0));
    const Bytes &data = input();
    uint8_t digest[32];
    for (auto _ : state) {
        EVP_MD_CTX *c = EVP_MD_CTX_new();
        EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
        for (size_t at = 0; at < total; at += chunk)
            EVP_DigestUpdate(c, data.data() + at, std::min(chunk, total - at));
        unsigned int n;
        EVP_DigestFinal_ex(c, digest, &n);
        EVP_MD_CTX_free(c);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

}  // namespace

BENCHMARK(BM_ServicePath)->Arg(4096)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSL)->Arg(4096)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
