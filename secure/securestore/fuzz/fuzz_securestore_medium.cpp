// Fuzz target of securestore over a medium whose metadata (header, file and handle tables) is the
// input, in the RPMB profile on a small partition: the load, slot information, reads, a write,
// an all-files copy and a reload must neither crash nor break the allocator's invariant (its
// extents cover every cluster, used and free alternating). Metadata is not signed on the medium,
// so it is what an attacker of the medium controls; blocks are signed, and the fuzzer cannot
// forge them.
#include "secure_stubs.h"
#include "ssto_file.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const uint64_t sectors = SSTO_DATA_SECTOR + 16 * 64;

struct Memory {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(sectors * SSTO_SECTOR_SIZE);
    block_device device{this, SSTO_SECTOR_SIZE, sectors, read, write};
    static int read(void *self, uint64_t first, uint32_t count, uint8_t *buffer)
    {
        auto *m = static_cast<Memory *>(self);
        std::memcpy(buffer, m->bytes.data() + first * SSTO_SECTOR_SIZE, (size_t)count * SSTO_SECTOR_SIZE);
        return 0;
    }
    static int write(void *self, uint64_t first, uint32_t count, const uint8_t *buffer)
    {
        auto *m = static_cast<Memory *>(self);
        std::memcpy(m->bytes.data() + first * SSTO_SECTOR_SIZE, buffer, (size_t)count * SSTO_SECTOR_SIZE);
        return 0;
    }
};

void check_extents(const ssto_alloc &alloc, const ssto_cache &cache)
{
    ssto_header h;
    ssto_media_header_decode(cache.memory, &h);
    uint32_t next = 0;
    for (size_t i = 0; i < alloc.extent_count; ++i) {
        const ssto_extent &e = alloc.extents[i];
        if (e.first != next || e.length == 0 || (i && alloc.extents[i - 1].used == e.used))
            abort();
        next += e.length;
    }
    if (alloc.extents && next != h.total_clusters)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    secure_stubs::clear_console();
    static Memory memory;
    std::fill(memory.bytes.begin(), memory.bytes.end(), 0);
    size_t metadata = SSTO_METADATA_SECTORS * SSTO_SECTOR_SIZE;
    std::memcpy(memory.bytes.data() + SSTO_HEADER_SECTOR * SSTO_SECTOR_SIZE, data, size < metadata ? size : metadata);

    static ssto_keys keys;
    static const uint8_t key[32] = {1};
    if (!keys.loaded && ssto_crypto_load_keys(&keys, key, key) != 0)
        abort();
    ssto_media media;
    if (ssto_media_configure(&media, &memory.device, &keys) != 0)
        abort();
    static ssto_cache cache;
    ssto_cache_init(&cache, &media);
    ssto_alloc alloc{};
    ssto_store store{&media, &cache, &alloc, 0};
    if (ssto_file_load(&store) == 0) {
        check_extents(alloc, cache);
        static uint8_t block[4 * SSTO_CLUSTER_SIZE];
        uint8_t info[SSTO_FILE_INFO_SIZE];
        size_t length;
        for (uint32_t file : {0u, 1u, 17u, SSTO_FILES - 1}) {
            (void)ssto_file_read_info(&store, file, info);
            (void)ssto_file_read(&store, file, block, sizeof block, &length);
        }
        std::memset(block, 0x5A, sizeof block);
        (void)ssto_file_write(&store, block, 2 * SSTO_CLUSTER_SIZE, 1, 0, 100, 0);
        check_extents(alloc, cache);
        (void)ssto_file_copy_all(&store, 0, 1);
        check_extents(alloc, cache);
        store.loaded = 0;
        if (ssto_file_load(&store) == 0)
            check_extents(alloc, cache);
    }
    ssto_alloc_free_all(&alloc);

    return 0;
}
