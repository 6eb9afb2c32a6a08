// The running service, the whole road (normal world through reebridge to cryptosvc) on the
// stand-in: SHA-256 over 64 MiB in requests of one 1 MiB session area each, against OpenSSL's EVP
// calls in-process (x_openssl: how many times longer the road takes), and the round trip of an
// empty command (maintenance once the asset manager is ready: no parameters, no work). securestore
// runs beside it on images of its own, as the maintenance command needs.
#include "cryptosvc_service.h"

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

using namespace cryptosvc_test;

namespace {

constexpr size_t TOTAL = 64u << 20;
constexpr size_t PAGES = 264; // the session, and securestore's at the end
constexpr uint16_t SESSION_PAGES = 256;
constexpr uint8_t SHA256 = 0x21;

ServiceRoad road;
double openssl_seconds = 0; // per 64 MiB, from the OpenSSL benchmark that runs first

const Bytes &input()
{
    static Bytes data = [] {
        Bytes d(TOTAL);
        for (size_t i = 0; i < d.size(); ++i)
            d[i] = static_cast<uint8_t>(i * 131 + (i >> 13));
        return d;
    }();
    return data;
}

void BM_OpenSSLSha256(benchmark::State &state)
{
    const Bytes &data = input();
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
        EVP_DigestUpdate(c, data.data(), data.size());
        EVP_DigestFinal_ex(c, digest, &n);
        benchmark::DoNotOptimize(digest);
    }
    openssl_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() /
                      static_cast<double>(state.iterations());
    EVP_MD_CTX_free(c);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}
BENCHMARK(BM_OpenSSLSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServiceSha256(benchmark::State &state)
{
    const Bytes &data = input();
    const size_t chunk = road.area_size - 16 - 5 - 5 - 8; // header, handle and data parameters
    auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Response init = road.send(Command(1, SHA256, 1));
        if (init.status != 0 || init.params.size() != 1)
            std::abort();
        Bytes handle = init.handle();
        for (size_t at = 0; at < TOTAL; at += chunk) {
            size_t n = std::min(chunk, TOTAL - at);
            Command update(1, SHA256, 2);
            update.handle(handle).data({});
            Bytes head = update.wire();
            for (int i = 0; i < 4; ++i) { // data_size and the data parameter's length
                head[12 + i] = static_cast<uint8_t>((13 + 5 + n) >> (8 * i));
                head[30 + i] = static_cast<uint8_t>(n >> (8 * i));
            }
            std::memcpy(road.area(), head.data(), head.size());
            std::memcpy(road.area() + head.size(), data.data() + at, n);
            if (road.request().answer != 0)
                std::abort();
        }
        Response final_ = road.send(Command(1, SHA256, 3).handle(handle));
        if (final_.status != 0 || road.send(Command(1, SHA256, 5).handle(handle)).status != 0)
            std::abort();
        benchmark::DoNotOptimize(final_);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() /
                     static_cast<double>(state.iterations());
    if (openssl_seconds > 0)
        state.counters["x_openssl"] = seconds / openssl_seconds;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}
BENCHMARK(BM_ServiceSha256)->Unit(benchmark::kMillisecond)->UseRealTime(); // the work is in other processes

void BM_EmptyCommandRoundTrip(benchmark::State &state)
{
    const Bytes empty = Command(255, 0, 1).wire();
    for (auto _ : state) {
        std::memcpy(road.area(), empty.data(), empty.size());
        if (road.request().answer != 0)
            std::abort();
    }
}
BENCHMARK(BM_EmptyCommandRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The benchmarks on a world of their own, brought down before the library's shutdown.
int run()
{
    BenchWorld world(road, "bench-cryptosvc");
    // The first maintenance command formats the new medium and sets the asset store up.
    if (road.start(PAGES) != 0 || road.open_session(SESSION_PAGES) != 0 || road.send(Command(255, 0, 1)).answer != 0) {
        std::fprintf(stderr, "bench_cryptosvc_service: the service did not come up\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    int status = run();
    benchmark::Shutdown();
    return status;
}
