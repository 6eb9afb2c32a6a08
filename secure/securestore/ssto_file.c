/*
 * Keeps files as table entries of three slots, where a slot holds the handle of a block of
 * clusters. Reading, writing and updating a file start in ssto_file_entry, which loads the store
 * when needed and checks the file number. New data goes into fresh clusters before a slot is
 * pointed at it, and the old block is released last. Copying between slots moves no data: both
 * slots share a handle and the allocator counts them. Formatting and the copy over all files note
 * themselves in the header first, so a later load refuses or finishes what was cut.
 */
#include "ssto_file.h"

#include "log.h"

#include <string.h>

static const log_module ssto_file_log = {"ssto", 5, 0, 0xFFFFFFFF};

#define SSTO_FILE_TABLE_OFFSET ((SSTO_FILE_TABLE_SECTOR - SSTO_HEADER_SECTOR) * SSTO_SECTOR_SIZE)
#define SSTO_FILE_TABLE_SIZE (SSTO_FILES * SSTO_FILE_ENTRY_SIZE)

/* Values other than 1 and 2, for instance 7, select slot 0 rather than give an error. */
static int ssto_file_slot(uint8_t slot_byte)
{
    return slot_byte == 1 || slot_byte == 2 ? slot_byte : 0;
}

/* The handle table entries 0 to the highest, as one span. */
static int ssto_file_handles_span(const ssto_header *h, size_t *offset, size_t *length)
{
    *offset = ssto_media_handle_entry_offset(0);
    *length = ((size_t)h->highest_handle + 1) * SSTO_HANDLE_ENTRY_SIZE;
    return 0;
}

static int ssto_file_copy_slots(ssto_store *store, const ssto_header *under_way, unsigned from, unsigned to);

int ssto_file_copy_all(ssto_store *store, unsigned from, unsigned to)
{
    if (from >= SSTO_SLOT_COUNT || to >= SSTO_SLOT_COUNT)
        return 22;
    if (from == to)
        return 0;
    ssto_cache *cache = store->cache;
    ssto_header h;
    size_t handles, handles_length;
    int status = ssto_cache_header_get(cache, &h);
    /* The whole file table and the handle entries up to the highest are brought in now. From here
       the copy changes them in memory, and a later read that found an invalid sector would
       overwrite those changes. */
    if (status == 0)
        status = ssto_cache_read_through(cache, SSTO_FILE_TABLE_OFFSET, SSTO_FILE_TABLE_SIZE);
    if (status == 0 && ssto_file_handles_span(&h, &handles, &handles_length) == 0)
        status = ssto_cache_read_through(cache, handles, handles_length);
    if (status != 0)
        return status;
    /* Copying slot 0 to slot 2 gives 2 << 4 | 0 << 2 | 1 = 33; ssto_file_load shifts 0 and 2 out
       of it again. It is stored before any table changes. */
    h.operation = (uint8_t)(to << 4 | from << 2 | 1);
    if ((status = ssto_cache_header_put(cache, &h)) != 0)
        return status;
    /* From here on a failure leaves the copy half done in memory and under way on the medium: the
     * next request loads the store again, which finishes it. */
    status = ssto_file_copy_slots(store, &h, from, to);
    if (status != 0) {
        LOG_ERROR(&ssto_file_log, "copy of every file's slot %u to slot %u interrupted (%d)\n", from, to, status);
        store->loaded = 0;
        ssto_alloc_free_all(store->alloc);
    }
    return status;
}

/* The copy itself, after the header says it is under way. */
static int ssto_file_copy_slots(ssto_store *store, const ssto_header *under_way, unsigned from, unsigned to)
{
    ssto_cache *cache = store->cache;
    ssto_header h = *under_way;
    size_t handles, handles_length;
    int status = ssto_file_handles_span(&h, &handles, &handles_length);
    if (status != 0)
        return status;
    for (uint32_t file = 0; file < h.file_count && file < SSTO_FILES; ++file) {
        uint16_t slots[SSTO_SLOT_COUNT];
        ssto_media_file_entry_get(cache->memory, file, slots);
        /* An empty source slot, whose 0xFFFF lies above the highest handle, leaves the target slot
           as it was. */
        if (slots[from] > h.highest_handle)
            continue;
        uint16_t previous = slots[to];
        slots[to] = slots[from];
        ssto_media_file_entry_put(cache->memory, file, slots);
        /* Counting up comes before the release. When a copy is repeated over a file that already
           has the same handle in both slots, its count goes, for instance, 2, 3, 2 and nothing is
           freed. */
        ssto_alloc_reference(store->alloc, slots[from]);
        if (previous <= h.highest_handle && (status = ssto_alloc_release(store->alloc, previous, 1)) != 0)
            return status; /* the header still says the copy is under way */
    }
    /* The deferred releases changed the header's counters in memory: take them, clear the
     * operation, and write the tables and then the header. */
    ssto_media_header_decode(cache->memory + SSTO_HEADER_OFFSET, &h);
    h.operation = 0;
    /* The header goes last. If the power goes after either table, the operation is still set and
       the load repeats the copy; a handle that lost its last slot but kept its entry is then found
       unreferenced and counted free. */
    status = ssto_cache_write_through(cache, SSTO_FILE_TABLE_OFFSET, SSTO_FILE_TABLE_SIZE);
    if (status == 0)
        status = ssto_cache_write_through(cache, handles, handles_length);
    if (status == 0)
        status = ssto_cache_header_put(cache, &h);
    return status;
}

int ssto_file_load(ssto_store *store)
{
    if (store->loaded)
        return 0;
    ssto_cache *cache = store->cache;
    /* Drops whatever an earlier failed operation left in memory, so that the load rests on the
       medium alone. */
    ssto_cache_invalidate(cache);
    ssto_header h;
    int status = ssto_cache_header_get(cache, &h);
    if (status != 0)
        return status;
    /* ssto_file_format gets past this refusal and the next one, as it does not load the store
       first. */
    if (h.operation == SSTO_OPERATION_FORMAT) {
        LOG_ERROR(&ssto_file_log, "interrupted formatting operation\n");
        return 33;
    }
    if (h.magic != SSTO_MAGIC) {
        LOG_ERROR(&ssto_file_log, "secure storage is not initialised\n");
        return 33;
    }
    /* Needed because ssto_alloc_init keeps an existing list, with its old used runs in it. */
    ssto_alloc_free_all(store->alloc);
    status = ssto_alloc_init(store->alloc, cache);
    if (status == 0)
        status = ssto_cache_read_through(cache, SSTO_FILE_TABLE_OFFSET, SSTO_FILE_TABLE_SIZE);
    /* Must run before ssto_alloc_load_handles, which treats a handle without references as free. */
    for (uint32_t file = 0; status == 0 && file < h.file_count && file < SSTO_FILES; ++file) {
        uint16_t slots[SSTO_SLOT_COUNT];
        ssto_media_file_entry_get(cache->memory, file, slots);
        for (int s = 0; s < SSTO_SLOT_COUNT; ++s)
            if (slots[s] <= h.highest_handle)
                ssto_alloc_reference(store->alloc, slots[s]);
    }
    if (status == 0)
        status = ssto_alloc_load_handles(store->alloc);
    if (status == 0 && h.operation != 0)
        status = ssto_file_copy_all(store, (h.operation >> 2) & 3, (h.operation >> 4) & 3);
    if (status != 0) {
        ssto_alloc_free_all(store->alloc);
        return status;
    }
    store->loaded = 1;
    return 0;
}

int ssto_file_format(ssto_store *store)
{
    store->loaded = 0;
    ssto_alloc_free_all(store->alloc);
    ssto_cache *cache = store->cache;
    ssto_header h;
    ssto_media_header_formatted(store->media, &h);
    /* While this is on the medium, a load answers 33, so a format that was cut has to be run
       again. */
    h.operation = SSTO_OPERATION_FORMAT;
    int status = ssto_cache_header_put(cache, &h);
    if (status == 0)
        status = ssto_cache_handle_entry_put(cache, 0, 0, 0);
    if (status == 0) {
        /* The slots become 0xFFFF, the empty value. */
        memset(cache->memory + SSTO_FILE_TABLE_OFFSET, 0xFF, SSTO_FILE_TABLE_SIZE);
        for (uint32_t file = 0; file < SSTO_FILES; ++file)
            memset(cache->memory + ssto_media_file_entry_offset(file), 0, 2); /* the unused word */
        status = ssto_cache_write_through(cache, SSTO_FILE_TABLE_OFFSET, SSTO_FILE_TABLE_SIZE);
    }
    if (status == 0) {
        h.operation = 0;
        status = ssto_cache_header_put(cache, &h);
    }
    if (status == 0)
        status = ssto_alloc_init(store->alloc, cache);
    store->loaded = status == 0;
    return status;
}

static int ssto_file_entry(ssto_store *store, uint32_t file, uint16_t slots[SSTO_SLOT_COUNT], ssto_header *h)
{
    int status = ssto_file_load(store);
    if (status == 0)
        status = ssto_cache_header_get(store->cache, h);
    if (status == 0)
        status = ssto_cache_file_entry_get(store->cache, file, slots);
    if (status != 0)
        LOG_ERROR(&ssto_file_log, "failed to read metadata of file 0x%hx (%d)\n", (unsigned short)file, status);
    return status;
}

int ssto_file_read_info(ssto_store *store, uint32_t file, uint8_t info[SSTO_FILE_INFO_SIZE])
{
    uint16_t slots[SSTO_SLOT_COUNT];
    ssto_header h;
    int status = ssto_file_entry(store, file, slots, &h);
    if (status != 0)
        return status;
    memset(info, 0, SSTO_FILE_INFO_SIZE);
    for (int s = 0; s < SSTO_SLOT_COUNT; ++s) {
        uint16_t first, count;
        /* An entry that cannot be read is taken as an empty slot, and its record stays zero; a
           failed read of the block's own header ends the call instead, with info partly filled. */
        if (slots[s] > h.highest_handle ||
            ssto_cache_handle_entry_get(store->cache, slots[s], &first, &count) != 0 || count == 0)
            continue;
        uint8_t sector[SSTO_SECTOR_SIZE];
        if ((status = ssto_media_block_header_read(store->media, first, count, sector)) != 0)
            return status;
        uint8_t *record = info + s * SSTO_SLOT_INFO_SIZE;
        /* Byte 0 of the record is a presence flag, so the sector's own first byte is left out. */
        memcpy(record + 1, sector + 1, SSTO_SLOT_INFO_SIZE - 1);
        record[0] = 1;
    }
    return 0;
}

/* Reads slot 0 only; 2 means that this slot names no data. */
int ssto_file_read(ssto_store *store, uint32_t file, uint8_t *block, size_t block_size, size_t *data_length)
{
    uint16_t slots[SSTO_SLOT_COUNT], first, count;
    ssto_header h;
    int status = ssto_file_entry(store, file, slots, &h);
    if (status != 0)
        return status;
    if (slots[0] > h.highest_handle)
        return 2;
    status = ssto_cache_handle_entry_get(store->cache, slots[0], &first, &count);
    if (status != 0 || count == 0) {
        LOG_ERROR(&ssto_file_log, "failed to read location of block 0x%hx (%d)\n", slots[0], status);
        return status ? status : 2;
    }
    return ssto_media_block_read(store->media, first, count, block, block_size, data_length);
}

int ssto_file_write(ssto_store *store, uint8_t *block, size_t block_size, uint32_t file, uint8_t slot_byte,
                    size_t data_length, uint64_t clock)
{
    if (block == NULL || block_size == 0 || block_size % SSTO_CLUSTER_SIZE != 0) {
        LOG_ERROR(&ssto_file_log, "Provided buffer size has to be a multiple of CLUSTER_SIZE.\n");
        return 22;
    }
    /* The cluster count is passed on as 16 bits, where 65536 clusters would turn into 0. */
    if (block_size < data_length + SSTO_BLOCK_DATA || block_size / SSTO_CLUSTER_SIZE > 0xFFFF) {
        LOG_ERROR(&ssto_file_log, "Provided buffer cannot be used to store file and header.\n");
        return 22;
    }
    uint16_t slots[SSTO_SLOT_COUNT];
    ssto_header h;
    int status = ssto_file_entry(store, file, slots, &h);
    if (status != 0)
        return status;
    uint16_t handle, first, count;
    status = ssto_alloc_allocate(store->alloc, (uint16_t)(block_size / SSTO_CLUSTER_SIZE), &handle);
    if (status != 0) {
        LOG_ERROR(&ssto_file_log, "failed to alloc blocks (%d)\n", status);
        return status;
    }
    status = ssto_cache_handle_entry_get(store->cache, handle, &first, &count);
    if (status == 0)
        status = ssto_media_block_write(store->media, first, count, block, block_size, data_length, clock);
    if (status != 0) {
        LOG_ERROR(&ssto_file_log, "failed to write blocks (%d)\n", status);
        (void)ssto_alloc_release(store->alloc, handle, 0);
        return status;
    }
    int slot = ssto_file_slot(slot_byte);
    uint16_t previous = slots[slot];
    slots[slot] = handle;
    /* The switch: until this entry is on the medium, the file still names its previous block. */
    status = ssto_cache_file_entry_put(store->cache, file, slots);
    if (status != 0) {
        LOG_ERROR(&ssto_file_log, "failed to update file %hu metadata (%d)\n", (unsigned short)file, status);
        (void)ssto_alloc_release(store->alloc, handle, 0);
        return status;
    }
    /* The new contents are in place, so a failed release is logged and the write still succeeds. A
       handle left without a slot is found free at the next load. */
    if (previous != SSTO_EMPTY) {
        int released = ssto_alloc_release(store->alloc, previous, 0);
        if (released != 0)
            LOG_ERROR(&ssto_file_log, "failed to destroy previous contents of file %hx ; at handle %hx (%d)\n",
                      (unsigned short)file, previous, released);
    }
    return 0;
}

int ssto_file_update(ssto_store *store, uint32_t file, unsigned from, unsigned to)
{
    if (from >= SSTO_SLOT_COUNT || to >= SSTO_SLOT_COUNT)
        return 22;
    if (from == to)
        return 0;
    uint16_t slots[SSTO_SLOT_COUNT];
    ssto_header h;
    int status = ssto_file_entry(store, file, slots, &h);
    /* Errors other than 33 are folded into 22, including those of the medium. */
    if (status != 0)
        return status == 33 ? 33 : 22;
    if (slots[from] > h.highest_handle)
        return 0;
    uint16_t previous = slots[to];
    slots[to] = slots[from];
    status = ssto_cache_file_entry_put(store->cache, file, slots);
    if (status != 0) {
        LOG_ERROR(&ssto_file_log, "failed to update file #%hu metadata (%d)\n", (unsigned short)file, status);
        return status;
    }
    /* Counted after the entry is stored, so a failure there needs no undoing, and before the
       release, so a handle that both slots already share keeps its count. */
    ssto_alloc_reference(store->alloc, slots[from]);
    if (previous <= h.highest_handle) {
        status = ssto_alloc_release(store->alloc, previous, 0);
        if (status != 0)
            LOG_ERROR(&ssto_file_log, "failed to destroy previous contents of file #%hu ; at handle %hu (%d)\n",
                      (unsigned short)file, previous, status);
    }
    return status;
}
