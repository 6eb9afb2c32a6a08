// Throughput of securestore's file layer in the profile this program is built for, over a medium
// in a memory file (so the figures are the store's own work, not a device's): writes and reads of
// whole blocks of 1 and 4 clusters, against
//   - raw writes of the same sectors (the block's sectors and the metadata sectors a write
//     touches: handle entry, header, file entry, the released handle's entry, the header again),
//   - the block's encryption and HMAC alone, in-process.
// x_raw and x_crypto: how many times longer a store write takes than each.
#include "ssto_alloc.h"
#include "ssto_cache.h"
#include "ssto_file.h"
#include "ssto_media.h"

#include <sys/mman.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

#ifdef SSTO_PROFILE_RPMB
constexpr uint64_t MEDIUM_SECTORS = 16384;
#else
constexpr uint64_t MEDIUM_SECTORS = SSTO_WINDOW_FIRST + SSTO_WINDOW_SECTORS;
#endif
constexpr uint32_t METADATA_WRITES = 5; // sectors of metadata one replacing write touches

// An image in a memory file, read and written as the "mmc" stand-in does its images.
struct MemoryDevice {
    int fd = memfd_create("securestore-bench", MFD_CLOEXEC);
    block_device device{this, SSTO_SECTOR_SIZE, MEDIUM_SECTORS,
                        [](void *self, uint64_t first, uint32_t count, uint8_t *buffer) {
                            auto *d = static_cast<MemoryDevice *>(self);
                            ssize_t n = static_cast<ssize_t>(count) * SSTO_SECTOR_SIZE;
                            return pread(d->fd, buffer, n, static_cast<off_t>(first * SSTO_SECTOR_SIZE)) == n ? 0 : 5;
                        },
                        [](void *self, uint64_t first, uint32_t count, const uint8_t *buffer) {
                            auto *d = static_cast<MemoryDevice *>(self);
                            ssize_t n = static_cast<ssize_t>(count) * SSTO_SECTOR_SIZE;
                            return pwrite(d->fd, buffer, n, static_cast<off_t>(first * SSTO_SECTOR_SIZE)) == n ? 0 : 5;
                        }};
    MemoryDevice()
    {
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(MEDIUM_SECTORS * SSTO_SECTOR_SIZE)) != 0)
            std::abort();
    }
    ~MemoryDevice() { close(fd); }
};

// A formatted store over the memory device, with fixed keys.
struct Store {
    MemoryDevice medium;
    ssto_keys keys{};
    ssto_media media{};
    ssto_cache cache{};
    ssto_alloc alloc{};
    ssto_store store{};
    Store()
    {
        uint8_t enc[32], sign[32];
        for (int i = 0; i < 32; ++i) {
            enc[i] = static_cast<uint8_t>(i);
            sign[i] = static_cast<uint8_t>(0x80 + i);
        }
        if (ssto_crypto_load_keys(&keys, enc, sign) != 0 || ssto_media_configure(&media, &medium.device, &keys) != 0)
            std::abort();
        ssto_cache_init(&cache, &media);
        store = {&media, &cache, &alloc, 0};
        if (ssto_file_format(&store) != 0)
            std::abort();
    }
    ~Store()
    {
        ssto_alloc_free_all(&alloc);
        ssto_crypto_forget_keys(&keys);
    }
};

size_t data_length(int clusters)
{
    return static_cast<size_t>(clusters) * SSTO_CLUSTER_SIZE - SSTO_BLOCK_DATA;
}

Bytes block(int clusters)
{
    Bytes b(static_cast<size_t>(clusters) * SSTO_CLUSTER_SIZE);
    for (size_t i = SSTO_BLOCK_DATA; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i * 7);
    return b;
}

std::map<int, double> write_seconds; // per write, by clusters: the store's, for the ratios

void BM_StoreWrite(benchmark::State &state)
{
    const int clusters = static_cast<int>(state.range(0));
    Store s;
    Bytes b = block(clusters), work(b.size());
    auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        work = b; // the block is encrypted in place
        if (ssto_file_write(&s.store, work.data(), work.size(), 1, 0, data_length(clusters), 1) != 0)
            state.SkipWithError("write failed");
    }
    write_seconds[clusters] = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() /
                              static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data_length(clusters)));
}

void BM_StoreRead(benchmark::State &state)
{
    const int clusters = static_cast<int>(state.range(0));
    Store s;
    Bytes b = block(clusters), out(b.size());
    if (ssto_file_write(&s.store, b.data(), b.size(), 1, 0, data_length(clusters), 1) != 0)
        state.SkipWithError("write failed");
    size_t length = 0;
    for (auto _ : state) {
        if (ssto_file_read(&s.store, 1, out.data(), out.size(), &length) != 0)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data_length(clusters)));
}

void ratio(benchmark::State &state, int clusters, std::chrono::steady_clock::time_point begin, const char *name)
{
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() /
                     static_cast<double>(state.iterations());
    if (write_seconds.count(clusters) && seconds > 0)
        state.counters[name] = write_seconds[clusters] / seconds;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data_length(clusters)));
}

// The sectors a store write puts on the medium, written as they are.
void BM_RawWrite(benchmark::State &state)
{
    const int clusters = static_cast<int>(state.range(0));
    MemoryDevice medium;
    Bytes b = block(clusters), sector(SSTO_SECTOR_SIZE);
    const uint32_t sectors = static_cast<uint32_t>(b.size() / SSTO_SECTOR_SIZE);
    auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        medium.device.write(&medium, SSTO_WINDOW_FIRST + SSTO_DATA_SECTOR, sectors, b.data());
        for (uint32_t i = 0; i < METADATA_WRITES; ++i)
            medium.device.write(&medium, SSTO_WINDOW_FIRST + SSTO_HEADER_SECTOR + i, 1, sector.data());
        benchmark::ClobberMemory();
    }
    ratio(state, clusters, begin, "x_raw");
}

// What makes a block out of data: AES-256-CBC over all but the MAC, and the HMAC over that.
void BM_EncryptAndSign(benchmark::State &state)
{
    const int clusters = static_cast<int>(state.range(0));
    Store s;
    Bytes b = block(clusters);
    uint8_t iv[16];
    ssto_crypto_iv(iv, SSTO_DATA_SECTOR, static_cast<uint32_t>(b.size()));
    auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ssto_crypto_encrypt(&s.keys, b.data() + 32, b.data() + 32, b.size() - 32, iv);
        ssto_crypto_sign(&s.keys, b.data() + 32, b.size() - 32, b.data());
        benchmark::DoNotOptimize(b.data());
    }
    ratio(state, clusters, begin, "x_crypto");
}

BENCHMARK(BM_StoreWrite)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreRead)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawWrite)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncryptAndSign)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
