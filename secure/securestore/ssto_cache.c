/*
 * Serves the metadata from one image in memory, with a valid byte for each sector of it. The get
 * and put functions turn a file or handle number into an offset and leave the transfer to
 * read_through and write_through, which move whole sectors. The entry puts therefore read the
 * sector, change a few bytes and write it back, so that the neighbouring entries survive. File
 * entries are also checked against the header, which is read through the same cache.
 */
#include "ssto_cache.h"

#include "log.h"

#include <string.h>

static const log_module ssto_cache_log = {"ssto", 5, 0, 0xFFFFFFFF};

void ssto_cache_init(ssto_cache *cache, const ssto_media *media)
{
    cache->media = media;
    ssto_cache_invalidate(cache);
}

/* The bytes stay in memory, but changes not yet written are lost: the next read overwrites them
   from the medium. */
void ssto_cache_invalidate(ssto_cache *cache)
{
    memset(cache->valid, 0, sizeof cache->valid);
}

uint8_t *ssto_cache_staging(ssto_cache *cache)
{
    return cache->memory + SSTO_METADATA_SIZE;
}

/* The cached sectors covering [offset, offset + length): 22 when outside the metadata. */
static int ssto_cache_span(size_t offset, size_t length, uint32_t *first, uint32_t *count)
{
    /* The offset is tested first, so the subtraction cannot wrap, and no sum is formed that a huge
       length could overflow. If a sector has 512 bytes, offset 510 with length 4 ends at byte 513
       and gives first 0, count 2. */
    if (length == 0 || offset >= SSTO_METADATA_SIZE || length > SSTO_METADATA_SIZE - offset)
        return 22;
    *first = (uint32_t)(offset / SSTO_SECTOR_SIZE);
    *count = (uint32_t)((offset + length - 1) / SSTO_SECTOR_SIZE) - *first + 1;
    return 0;
}

int ssto_cache_read_through(ssto_cache *cache, size_t offset, size_t length)
{
    uint32_t first, count;
    if (ssto_cache_span(offset, length, &first, &count) != 0)
        return 22;
    /* One invalid sector makes the whole span be read again, over the valid ones too. A caller
       that changes the image without writing it must have loaded the span first. */
    int all = 1;
    for (uint32_t i = 0; i < count; ++i)
        all &= cache->valid[first + i];
    if (all)
        return 0;
    int status = ssto_media_read(cache->media, SSTO_HEADER_SECTOR + first, count,
                                 cache->memory + (size_t)first * SSTO_SECTOR_SIZE);
    if (status == 0)
        memset(cache->valid + first, 1, count);
    return status;
}

/* Does not look at the valid flags: the caller must see to it that the sectors' other bytes are
   right, since they are written too. */
int ssto_cache_write_through(ssto_cache *cache, size_t offset, size_t length)
{
    uint32_t first, count;
    if (ssto_cache_span(offset, length, &first, &count) != 0)
        return 22;
    int status = ssto_media_write(cache->media, SSTO_HEADER_SECTOR + first, count,
                                  cache->memory + (size_t)first * SSTO_SECTOR_SIZE);
    /* A failed write leaves memory ahead of the medium: forget it, the next read reloads. */
    memset(cache->valid + first, status == 0, count);
    return status;
}

int ssto_cache_header_get(ssto_cache *cache, ssto_header *header)
{
    int status = ssto_cache_read_through(cache, SSTO_HEADER_OFFSET, SSTO_SECTOR_SIZE);
    if (status != 0) {
        LOG_ERROR(&ssto_cache_log, "fatal cache read error (%d)\n", status);
        return status;
    }
    ssto_media_header_decode(cache->memory + SSTO_HEADER_OFFSET, header);
    return 0;
}

int ssto_cache_header_put(ssto_cache *cache, const ssto_header *header)
{
    ssto_media_header_encode(header, cache->memory + SSTO_HEADER_OFFSET);
    int status = ssto_cache_write_through(cache, SSTO_HEADER_OFFSET, SSTO_SECTOR_SIZE);
    if (status != 0)
        LOG_ERROR(&ssto_cache_log, "failed to update metadata (%d)\n", status);
    return status;
}

/* Gives a status, not an index. The header's count comes from the medium, so the table's own size
   is a second limit. */
static int ssto_cache_file_index(ssto_cache *cache, uint32_t file)
{
    ssto_header h;
    int status = ssto_cache_header_get(cache, &h);
    if (status != 0)
        return status;
    if (file >= h.file_count || file >= SSTO_FILES) {
        LOG_ERROR(&ssto_cache_log, "invalid file index (%u >= %u)\n", file, (unsigned)h.file_count);
        return 22;
    }
    return 0;
}

int ssto_cache_file_entry_get(ssto_cache *cache, uint32_t file, uint16_t slots[3])
{
    int status = ssto_cache_file_index(cache, file);
    if (status == 0)
        status = ssto_cache_read_through(cache, ssto_media_file_entry_offset(file), SSTO_FILE_ENTRY_SIZE);
    if (status == 0)
        ssto_media_file_entry_get(cache->memory, file, slots);
    return status;
}

int ssto_cache_file_entry_put(ssto_cache *cache, uint32_t file, const uint16_t slots[3])
{
    int status = ssto_cache_file_index(cache, file);
    if (status != 0)
        return status;
    /* The rest of the entry's sector must be the medium's before the sector goes back. */
    size_t offset = ssto_media_file_entry_offset(file);
    status = ssto_cache_read_through(cache, offset, SSTO_FILE_ENTRY_SIZE);
    if (status != 0)
        return status;
    ssto_media_file_entry_put(cache->memory, file, slots);
    return ssto_cache_write_through(cache, offset, SSTO_FILE_ENTRY_SIZE);
}

int ssto_cache_handle_entry_get(ssto_cache *cache, uint32_t handle, uint16_t *first_cluster,
                                uint16_t *cluster_count)
{
    /* Tested before the range, so that an empty slot is told apart from a bad handle. */
    if (handle == SSTO_EMPTY)
        return 2;
    if (handle >= SSTO_HANDLES)
        return 22;
    int status = ssto_cache_read_through(cache, ssto_media_handle_entry_offset(handle), SSTO_HANDLE_ENTRY_SIZE);
    if (status == 0)
        ssto_media_handle_entry_get(cache->memory, handle, first_cluster, cluster_count);
    return status;
}

/* A count of 0 is how an entry is cleared: ssto_alloc_load_handles takes such a handle as free. */
int ssto_cache_handle_entry_put(ssto_cache *cache, uint32_t handle, uint16_t first_cluster,
                                uint16_t cluster_count)
{
    if (handle >= SSTO_HANDLES)
        return 22;
    size_t offset = ssto_media_handle_entry_offset(handle);
    int status = ssto_cache_read_through(cache, offset, SSTO_HANDLE_ENTRY_SIZE);
    if (status != 0)
        return status;
    ssto_media_handle_entry_put(cache->memory, handle, first_cluster, cluster_count);
    status = ssto_cache_write_through(cache, offset, SSTO_HANDLE_ENTRY_SIZE);
    if (status != 0)
        LOG_ERROR(&ssto_cache_log, "failed to update block handle (%d)\n", status);
    return status;
}
